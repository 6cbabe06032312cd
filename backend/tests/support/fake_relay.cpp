/*
 * Registers the four relay routes on its FakeHttpService. request-code echoes the address, verify
 * hands out numbered tokens, and the server announcement and sign-out accept only tokens already
 * handed out. answer() and hang() register the given method and path again with a fixed or
 * blocking handler. mutex_ guards the token list and the released flag that hanging handlers wait
 * on.
 */
#include "support/fake_relay.h"

#include <chrono>

namespace vidloom::testing {

using nlohmann::json;

namespace {

// Serialized with nlohmann::json, whose keys come out sorted.
http::Response json_answer(int status, const json& body) {
    return http::Response::text(status, body.dump(), "application/json");
}

}  // namespace

FakeAccountRelay::FakeAccountRelay() {
    service_.on("POST", REQUEST_CODE, [](const http::Request& request) {
        const json body = json::parse(request.body, nullptr, false);
        // The address must be present and must be a string.
        if (!body.is_object() || !body.contains("email") || !body["email"].is_string())
            return json_answer(400, {{"error", "email required"}});
        // Not in alphabetical order, so that a client re-sorting the answer would show.
        const nlohmann::ordered_json answer = {{"sent", true}, {"email", body["email"]}};
        return http::Response::text(200, answer.dump(), "application/json");
    });
    service_.on("POST", VERIFY, [this](const http::Request& request) { return verify(request); });
    service_.on("PUT", SERVER, [this](const http::Request& request) { return with_token(request, {{"ok", true}}); });
    service_.on("POST", SIGNOUT, [this](const http::Request& request) { return with_token(request, json::object()); });
}

FakeAccountRelay::~FakeAccountRelay() {
    {
        std::lock_guard lock(mutex_);
        // Setting the flag under the lock before notifying means no hanging handler can miss the
        // wake-up, and they all end before service_ goes.
        released_ = true;
    }
    released_cv_.notify_all();
}

http::Response FakeAccountRelay::verify(const http::Request& request) {
    const json body = json::parse(request.body, nullptr, false);
    // Compared as JSON, so only the string "123456" passes. A number or a missing code does not.
    if (!body.is_object() || body.value("code", json()) != "123456")
        return json_answer(401, {{"error", "wrong or expired code"}});
    std::lock_guard lock(mutex_);
    // The number is the count plus one, giving "session-1", "session-2" and so on. Tokens are
    // never removed, so a sign-out does not invalidate one.
    tokens_.push_back("session-" + std::to_string(tokens_.size() + 1));
    return json_answer(200, {{"token", tokens_.back()}, {"user", {{"email", body["email"]}, {"name", "Household"}}}});
}

http::Response FakeAccountRelay::with_token(const http::Request& request, const json& answer) {
    const std::string authorization = request.headers.value("authorization");
    std::lock_guard lock(mutex_);
    for (const auto& token : tokens_)
        if (authorization == "Bearer " + token) return json_answer(200, answer);
    return json_answer(401, {{"error", "bad token"}});
}

void FakeAccountRelay::answer(const std::string& method, const std::string& path, int status, std::string body,
                              std::string content_type) {
    service_.on(method, path,
                [status, body = std::move(body), content_type = std::move(content_type)](const http::Request&) {
                    return http::Response::text(status, body, content_type);
                });
}

void FakeAccountRelay::hang(const std::string& method, const std::string& path) {
    service_.on(method, path, [this](const http::Request&) {
        std::unique_lock lock(mutex_);
        // After release or the 30 s timeout it answers 200 with an empty object.
        released_cv_.wait_for(lock, std::chrono::seconds(30), [this] { return released_; });
        return json_answer(200, json::object());
    });
}

}  // namespace vidloom::testing
