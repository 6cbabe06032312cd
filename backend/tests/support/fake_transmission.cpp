/*
 * Serves the Transmission RPC path on the embedded service: the handler copies the current session
 * id under the mutex, answers 409 when the request's header differs, and otherwise records the
 * parsed body and wraps the reply callback's result. Changing the id with set_session_id makes the
 * next request fail the handshake.
 */
#include "support/fake_transmission.h"

namespace vidloom::testing {

FakeTransmission::FakeTransmission(Reply reply) : reply_(std::move(reply)) {
    service.on("POST", RPC_PATH, [this](const http::Request& request) {
        // Copied under the lock and compared outside it, so a set_session_id call from the test
        // thread never races the read.
        std::string current;
        {
            std::lock_guard lock(mutex_);
            current = session_id_;
        }
        if (request.headers.value(SESSION_HEADER) != current) {
            http::Response refused = http::Response::text(409, "<h1>409: Conflict</h1>");
            refused.headers.set(SESSION_HEADER, current);
            return refused;
        }
        const nlohmann::json body = nlohmann::json::parse(request.body);
        {
            std::lock_guard lock(mutex_);
            // Only requests past the handshake are recorded; a refused 409 attempt leaves calls_
            // unchanged.
            calls_.push_back(body);
        }
        // The reply runs outside the lock; a missing "arguments" field reaches it as an empty
        // object.
        const nlohmann::json arguments =
            reply_(body.value("method", ""), body.value("arguments", nlohmann::json::object()));
        return http::Response::json({{"arguments", arguments}, {"result", "success"}});
    });
}

void FakeTransmission::set_session_id(std::string id) {
    std::lock_guard lock(mutex_);
    session_id_ = std::move(id);
}

std::vector<nlohmann::json> FakeTransmission::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

}  // namespace vidloom::testing
