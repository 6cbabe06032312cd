#include "api/auth.h"

#include <nlohmann/json.hpp>

#include "account/sign_in.h"
#include "api/app.h"

namespace vidloom::api {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// A required text field of at least one and at most `max_length` characters; failures are collected.
std::string required_text(const json& body, const char* name, size_t max_length,
                          std::vector<http::ValidationIssue>& issues) {
    const auto it = body.find(name);
    if (it == body.end()) {
        issues.push_back({{"body", name}, "Field required", "missing"});
        return {};
    }
    if (!it->is_string()) {
        issues.push_back({{"body", name}, "Input should be a valid string", "string_type"});
        return {};
    }
    std::string value = it->get<std::string>();
    if (value.empty()) {
        issues.push_back({{"body", name}, "String should have at least 1 character", "string_too_short"});
    } else if (value.size() > max_length) {
        issues.push_back({{"body", name},
                          "String should have at most " + std::to_string(max_length) + " characters",
                          "string_too_long"});
    }
    return value;
}

void require_object(const json& body) {
    if (!body.is_object()) throw http::ValidationError({{{"body"}, "Input should be a valid dictionary", "dict_type"}});
}

// Whoever reaches these endpoints can act as the household's account. Without an access token the gate lets
// everyone through, so the peer itself must then be at home (a tunnel on this machine needs the token).
void require_household(const Context& ctx, const http::Request& request) {
    if (ctx.settings.access_token.empty() && !is_private_peer(request.remote_address))
        throw http::Error(403, "sign-in is only available on the home network");
}

// The relay's refusals reach the client with the relay's own status; a missing or failing relay is answered
// by its kind, like any other error.
template <typename Call>
auto relay_call(Call&& call) {
    try {
        return call();
    } catch (const account::RelayError& e) {
        if (const auto status = e.refusal_status()) throw http::Error(*status, std::string(e.what()));
        throw;
    }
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
    return http::Response::json(relay_call([&] { return ctx.account.start(in.email); }));
}

http::Response verify(Context& ctx, http::Request& request) {
    require_household(ctx, request);
    const VerifyIn in = VerifyIn::parse(http::parse_json_body(request));
    const account::RelaySession session =
        relay_call([&] { return ctx.account.verify(*ctx.catalogue, in.email, in.code, request_origin(request)); });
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
    require_object(body);
    std::vector<http::ValidationIssue> issues;
    StartIn in;
    in.email = required_text(body, "email", MAX_EMAIL_LENGTH, issues);
    if (!issues.empty()) throw http::ValidationError(issues);
    return in;
}

VerifyIn VerifyIn::parse(const json& body) {
    require_object(body);
    std::vector<http::ValidationIssue> issues;
    VerifyIn in;
    in.email = required_text(body, "email", MAX_EMAIL_LENGTH, issues);
    in.code = required_text(body, "code", MAX_CODE_LENGTH, issues);
    if (!issues.empty()) throw http::ValidationError(issues);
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
