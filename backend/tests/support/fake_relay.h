#pragma once
// A local account relay for tests: the sign-in code request, the code verification, the server announcement
// and the sign-out, answered as the relay answers them, with every request recorded (bodies and headers) for
// the test to check. Any of its calls can be made to refuse, answer garbage or hang.

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "support/fake_http.h"

namespace vidloom::testing {

class FakeAccountRelay {
public:
    static constexpr const char* REQUEST_CODE = "/v1/auth/request-code";
    static constexpr const char* VERIFY = "/v1/auth/verify";
    static constexpr const char* SERVER = "/v1/server";
    static constexpr const char* SIGNOUT = "/v1/auth/signout";

    // Codes are "123456"; each accepted verification hands out a new token, "session-1", "session-2" ...,
    // with the user {"email": <the address>, "name": "Household"}. Announcements and sign-outs need a token
    // it handed out (401 {"error": "bad token"} otherwise).
    FakeAccountRelay();
    // Releases hanging calls first, so that the server under it can stop.
    ~FakeAccountRelay();

    std::string base_url() const { return service_.base_url(); }
    FakeHttpService& service() { return service_; }
    std::vector<RecordedRequest> requests_to(std::string_view path) const { return service_.requests_to(path); }

    // From now on `method` `path` answers this, whatever was asked.
    void answer(const std::string& method, const std::string& path, int status, std::string body,
                std::string content_type = "application/json");
    // From now on `method` `path` gives no answer until the fake goes (or 30 s pass).
    void hang(const std::string& method, const std::string& path);

private:
    http::Response verify(const http::Request& request);
    http::Response with_token(const http::Request& request, const nlohmann::json& answer);

    std::mutex mutex_;
    std::condition_variable released_cv_;
    bool released_ = false;
    std::vector<std::string> tokens_;
    FakeHttpService service_;
};

}  // namespace vidloom::testing
