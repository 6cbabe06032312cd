#include "api/auth.h"

#include <nlohmann/json.hpp>

#include "account/sign_in.h"
#include "api/app.h"
#include "api/body_reader.h"

namespace vidloom::api {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// A required text field of at least one and at most `max_length` bytes.
std::string required_text(BodyReader& reader, const char* name, size_t max_length) {
    const auto field = reader.text(name, Need::Required);
    if (!field || !*field) return {};
    reader.check_length(name, (*field)->size(), 1, max_length);
    return **field;
}

// Whoever reaches these endpoints can act as the household's account. Without an access token the gate lets
// everyone through, so the peer itself must then be at home (a tunnel on this machine needs the token).
void require_household(const Context& ctx, const http::Request& request) {
    if (ctx.settings.access_token.empty() && !is_private_peer(request.remote_address))
        throw Forbidden("sign-in is only available on the home network");
}

http::Response identity(Context& ctx, http::Request& request) {
    require_household(ctx, request);
    const account::Identity who = ctx.account.identity(*ctx.catalogue, request_origin(request));
    ordered_json out;
    out["signed_in"] = who.signed_in;
    out["cloud"] = who.cloud;
    if (who.signed_in) {
        out["user"] = who.user;
        out["token"] = who.token;
        out["since"] = who.updated_at ? ordered_json(catalogue::iso_time(*who.updated_at)) : ordered_json(nullptr);
    }
    return http::Response::json(out);
}

http::Response start(Context& ctx, http::Request& request) {
    require_household(ctx, request);
    const StartIn in = StartIn::parse(http::parse_json_body(request));
    return http::Response::json(ctx.account.start(in.email));
}

http::Response verify(Context& ctx, http::Request& request) {
    require_household(ctx, request);
    const VerifyIn in = VerifyIn::parse(http::parse_json_body(request));
    const account::RelaySession session =
        ctx.account.verify(*ctx.catalogue, in.email, in.code, request_origin(request));
    ordered_json out;
    out["signed_in"] = true;
    out["user"] = session.user;
    out["token"] = session.token;
    return http::Response::json(out);
}

http::Response sign_out(Context& ctx, http::Request& request) {
    require_household(ctx, request);
    ctx.account.sign_out(*ctx.catalogue);
    return http::Response::json({{"signed_in", false}});
}

}  // namespace

StartIn StartIn::parse(const json& body) {
    BodyReader r(body);
    StartIn in;
    in.email = required_text(r, "email", MAX_EMAIL_LENGTH);
    r.finish();
    return in;
}

VerifyIn VerifyIn::parse(const json& body) {
    BodyReader r(body);
    VerifyIn in;
    in.email = required_text(r, "email", MAX_EMAIL_LENGTH);
    in.code = required_text(r, "code", MAX_CODE_LENGTH);
    r.finish();
    return in;
}

account::RequestOrigin request_origin(const http::Request& request) {
    // The engine speaks plain HTTP; a scheme claimed by a header is the client's word only.
    return {"http", request.headers.value("Host"), request.local_port};
}

http::Router auth_routes(Context& ctx) {
    auto with = [&ctx](ContextHandler handler) { return with_context(ctx, handler); };
    http::Router r;
    r.get("", with(identity));
    r.post("/start", with(start));
    r.post("/verify", with(verify));
    r.post("/signout", with(sign_out));
    return r;
}

}  // namespace vidloom::api
