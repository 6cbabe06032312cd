/*
 * Sends the server's calls to the account relay over one HTTP client and turns every outcome into
 * either parsed JSON or a RelayError. exchange builds each request with its bearer token and JSON
 * body. It maps a missing client, a transport failure or a status of 400 and above to errors.
 * cloud adds JSON parsing, and request_code, verify, announce and sign_out are fixed calls built
 * on top. The constructor makes the client once, and only when a base URL is set.
 */
#include "account/relay.h"

#include <nlohmann/json.hpp>

#include "http/client.h"
#include "http/http.h"

namespace vidloom::account {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Our own texts (a host name, a stored user) may hold bytes that are not UTF-8; they are sent with those bytes
// replaced rather than failing the call.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// The relay's "error" text of a refusal, when it sent one.
std::string refusal_text(const http::ClientResponse& answer) {
    // Parsed without exceptions: a body that is not JSON comes back discarded, fails is_object and
    // falls through to the generic text, such as "cloud error 502".
    const ordered_json body = ordered_json::parse(answer.body, nullptr, false);
    if (body.is_object()) {
        const auto it = body.find("error");
        if (it != body.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
    }
    return "cloud error " + std::to_string(answer.status);
}

}  // namespace

RelayError RelayError::refusal(int relay_status, const std::string& message) {
    // The error kind follows from the relay's status through kind_of_status. The status itself is
    // kept for refusal_status.
    RelayError error(http::kind_of_status(relay_status), message);
    error.refusal_status_ = relay_status;
    return error;
}

bool usable_session_token(const std::string& token) {
    if (token.empty()) return false;
    // Bytes of 0x80 and above fail whether char is signed (negative, so below 0x21) or unsigned
    // (above 0x7e). So spaces, CR, LF and non-ASCII bytes are all rejected.
    for (const char c : token)
        if (c < 0x21 || c > 0x7e) return false;
    return true;
}

Relay::Relay(RelayOptions options) : options_(std::move(options)) {
    // Without a base no client exists, and exchange then throws Unavailable, so every call fails
    // the same way.
    if (!configured()) return;
    http::ClientOptions client;
    client.base_url = options_.base;
    client.timeout = options_.timeout;
    client.max_response_bytes = options_.max_answer_bytes;
    client_ = std::make_unique<http::Client>(std::move(client));
}

Relay::~Relay() = default;

http::ClientResponse Relay::exchange(const std::string& method, const std::string& path,
                                     const std::optional<json>& body, const std::optional<std::string>& token) {
    if (!client_) throw RelayError(ErrorKind::Unavailable, "no cloud configured on this server");
    http::ClientRequest request;
    request.method = method;
    request.path = path;
    if (token) request.headers.set("authorization", "Bearer " + *token);
    if (body) {
        request.body = dump(*body);
        request.headers.set("Content-Type", "application/json");
    }
    http::ClientResponse answer;
    try {
        answer = client_->request(request);
    } catch (const http::ClientError& e) {
        // The client's messages name the method, origin and path only: no header, so no token.
        throw RelayError(ErrorKind::BadGateway, std::string("cloud unreachable: ") + e.what());
    }
    // Reached only after the transport succeeded: any status of 400 or above, 5xx included,
    // becomes a refusal that carries that status.
    if (answer.status >= 400) throw RelayError::refusal(answer.status, refusal_text(answer));
    return answer;
}

ordered_json Relay::cloud(const std::string& method, const std::string& path, const std::optional<json>& body,
                          const std::optional<std::string>& token) {
    const http::ClientResponse answer = exchange(method, path, body, token);
    // A body that is empty or only white space counts as {}.
    if (answer.body.find_first_not_of(" \t\r\n") == std::string::npos) return ordered_json::object();
    ordered_json parsed = ordered_json::parse(answer.body, nullptr, false);
    if (parsed.is_discarded())
        throw RelayError(ErrorKind::BadGateway,
                         "cloud sent an answer that is not JSON (status " + std::to_string(answer.status) + ")");
    return parsed;
}

ordered_json Relay::request_code(const std::string& email, const std::string& invite) {
    json body = {{"email", email}};
    // The invite is sent only when set; an empty one leaves the field out.
    if (!invite.empty()) body["invite"] = invite;
    return cloud("POST", "/v1/auth/request-code", body);
}

RelaySession Relay::verify(const std::string& email, const std::string& code, const std::string& device) {
    const ordered_json answer =
        cloud("POST", "/v1/auth/verify", json{{"email", email}, {"code", code}, {"device", device}});
    RelaySession session;
    // Starts as an object, so user stays one when the answer lacks "user" or gives something else
    // under it.
    session.user = ordered_json::object();
    if (answer.is_object()) {
        if (const auto token = answer.find("token"); token != answer.end() && token->is_string())
            session.token = token->get<std::string>();
        if (const auto user = answer.find("user"); user != answer.end() && user->is_object()) session.user = *user;
    }
    // A missing token, a non-string token or a header-unsafe token all end here. So a returned
    // session token can always go into an authorization header.
    if (!usable_session_token(session.token)) throw RelayError(ErrorKind::BadGateway, "cloud did not return a session");
    return session;
}

void Relay::announce(const std::string& token, const Announcement& announcement) {
    // The answer body is never read; exchange has already turned any status of 400 or above into
    // an error.
    exchange("PUT", "/v1/server",
             json{{"server_id", announcement.server_id},
                  {"lan_url", announcement.lan_url},
                  {"name", announcement.name},
                  {"token", announcement.token}},
             token);
}

void Relay::sign_out(const std::string& token) { exchange("POST", "/v1/auth/signout", std::nullopt, token); }

}  // namespace vidloom::account
