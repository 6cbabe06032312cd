#pragma once
// A Transmission daemon stand-in speaking the RPC wire format at 127.0.0.1: a request without the current
// session id is refused with 409 and the id in "X-Transmission-Session-Id"; a request with it is answered
// {"arguments": reply(method, arguments), "result": "success"}. The reply may throw http::Error to fail a call.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_http.h"

namespace vidloom::testing {

class FakeTransmission {
public:
    using Reply = std::function<nlohmann::json(const std::string& method, const nlohmann::json& arguments)>;
    static constexpr const char* RPC_PATH = "/transmission/rpc";
    static constexpr const char* SESSION_HEADER = "X-Transmission-Session-Id";

    explicit FakeTransmission(Reply reply);

    std::string url() const { return service.base_url() + RPC_PATH; }
    // The daemon "restarts": later requests with the old id are refused.
    void set_session_id(std::string id);
    // The bodies of the calls that passed the handshake, in arrival order.
    std::vector<nlohmann::json> calls() const;

    FakeHttpService service;

private:
    mutable std::mutex mutex_;
    std::string session_id_ = "abc123";
    std::vector<nlohmann::json> calls_;
    Reply reply_;
};

}  // namespace vidloom::testing
