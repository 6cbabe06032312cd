#pragma once
// An OpenList bridge stand-in at 127.0.0.1 speaking its admin API's wire format: every answer is an envelope
// {"code", "message", "data"} with HTTP 200, code 200 meaning success. It signs the administrator in with a fresh
// token per login, refuses unknown or expired tokens with code 401, keeps a list of storages (mounts) that
// create and delete change, and describes the drivers it is given. Optionally it forwards everything under "/dav"
// to a real WebDAV server (rclone serving with base path "/dav"), as the bridge exports its mounts there.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_http.h"

namespace vidloom::http {
class Client;
}

namespace vidloom::testing {

class FakeOpenList {
public:
    struct Storage {
        int64_t id = 0;
        std::string mount_path;
        std::string driver;
        std::string status = "work";
        nlohmann::json created;  // the create body as received ("addition" still a JSON text)
    };
    // How admin requests are answered.
    enum class Mode {
        Normal,
        Html,  // an HTML page with 200, as from a web server that is not the bridge
        Hang,  // no answer until release() or the fake goes (at most 30 s)
    };

    explicit FakeOpenList(std::string username = "admin", std::string password = "bridge-secret-1");
    ~FakeOpenList();
    FakeOpenList(const FakeOpenList&) = delete;
    FakeOpenList& operator=(const FakeOpenList&) = delete;

    std::string url() const { return service.base_url(); }
    const std::string& username() const { return username_; }
    const std::string& password() const { return password_; }

    // The bridge "restarts": every token issued so far is refused from now on.
    void expire_tokens();
    // Tokens handed out, in order.
    std::vector<std::string> issued_tokens() const;
    void set_mode(Mode mode);
    // Lets hanging requests end (answered as in Normal mode).
    void release();

    // The driver form of `driver` ("additional" entries as the bridge sends them).
    void set_driver_fields(const std::string& driver, nlohmann::json additional);
    // A storage that exists before the test; returns its id.
    int64_t add_storage(const std::string& mount_path, const std::string& driver = "Local");
    std::vector<Storage> storages() const;
    // Storage creation answers code 500 with this message (the driver refused the credentials, say).
    void fail_creates(std::string message);

    // Forwards every request under "/dav" (method, headers, body; status, headers and a streamed body back) to
    // the WebDAV server at `dav_base` (which serves under "/dav" itself).
    void forward_dav_to(const std::string& dav_base);

private:
    http::Response admin(const http::Request& request, const std::function<nlohmann::json(const http::Request&)>& body);
    void wait_if_hanging();
    http::Response forward(const http::Request& request);

    std::string username_;
    std::string password_;
    mutable std::mutex mutex_;
    std::condition_variable released_cv_;
    bool released_ = false;
    Mode mode_ = Mode::Normal;
    std::set<std::string> valid_tokens_;
    std::vector<std::string> issued_;
    std::vector<Storage> storages_;
    int64_t next_id_ = 1;
    std::string create_failure_;
    std::map<std::string, nlohmann::json> driver_fields_;
    std::unique_ptr<http::Client> dav_;

public:
    // Last, so that it stops (and waits for running handlers) before the state they use goes.
    FakeHttpService service;
};

// The envelope the bridge answers with.
nlohmann::json openlist_envelope(int code, const std::string& message, const nlohmann::json& data = nullptr);

}  // namespace vidloom::testing
