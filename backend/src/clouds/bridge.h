#pragma once
// The client of the cloud bridge (an OpenList server run beside ours). The bridge holds each cloud drive's
// credentials and re-exports every mounted drive over WebDAV under its base URL + "/dav"; this client speaks its
// admin API: it signs in with the configured administrator account, keeps the bridge's token, reads the drivers'
// form fields, and lists, creates and deletes mounts (the bridge calls them storages).
//
// One Bridge serves the whole process. Its token is shared by every request thread under one lock, held only
// while the token is read or replaced (a sign-in happens under it, so concurrent first calls sign in once);
// admin requests themselves run outside it.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/config.h"
#include "core/error.h"

namespace vidloom::http {
class Client;
struct ClientRequest;
}  // namespace vidloom::http

namespace vidloom::clouds {

// Every failure to use the bridge: not configured, unreachable, refused, or an answer that is not the bridge's.
// The message is meant for users and never holds the bridge's password or token.
class BridgeError : public Error {
public:
    explicit BridgeError(const std::string& message) : Error(ErrorKind::BadGateway, message) {}
};

// A cloud-drive service the settings screen offers, and the bridge driver that mounts it.
struct Provider {
    const char* id;
    const char* name;    // shown to users
    const char* driver;  // the bridge's driver name
    const char* note;    // a hint shown with the form
};

extern const std::array<Provider, 16> PROVIDERS;
// nullptr for an id that is not in PROVIDERS.
const Provider* find_provider(std::string_view id);

// {"id", "name", "driver", "note"} of every provider, in table order.
nlohmann::ordered_json providers_json();

// True when a driver field with this name holds a secret (the settings screen masks it).
bool is_secret_field(std::string_view name);

struct BridgeOptions {
    std::string url;  // the bridge's base URL; empty: no bridge
    std::string username;
    std::string password;
    std::chrono::milliseconds login_timeout{20000};
    std::chrono::milliseconds call_timeout{30000};

    static BridgeOptions from(const config::Settings& settings);
};

class Bridge {
public:
    explicit Bridge(BridgeOptions options);
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // URL, user name and password are all set.
    bool configured() const;
    // The base URL without trailing "/".
    const std::string& base() const { return base_; }
    // Where the bridge serves its mounts over WebDAV.
    std::string dav_url() const { return base_ + "/dav"; }

    // {"configured": false, "reachable": false} without any network access when not configured; otherwise
    // {"configured": true, "reachable": true, "url"} or {"configured": true, "reachable": false, "error"}.
    // Never throws a BridgeError.
    nlohmann::ordered_json status();
    // One descriptor per field of the provider's driver form, in the bridge's order:
    // {"name", "type", "required", "default", "help", "options", "secret"}.
    nlohmann::ordered_json driver_fields(std::string_view provider_id);
    // The bridge's mount objects ("id", "mount_path", "driver", "status", ...) of the first page of 100.
    nlohmann::json list_mounts();
    // Creates a mount; returns its id (0 when the bridge names none). `addition` holds the driver field values
    // and travels as a JSON text inside the body, as the bridge expects.
    int64_t create_mount(const std::string& mount_path, const std::string& driver, const nlohmann::json& addition);
    void delete_mount(int64_t mount_id);

private:
    // One admin call: signs in when no token is held, and once more when the bridge rejects the token. Returns
    // the envelope's "data".
    nlohmann::json call(const http::ClientRequest& request);
    // Signs in and returns the new token. Throws BridgeError.
    std::string login();
    // The held token, signing in first when there is none.
    std::string current_token();
    // A new token after `rejected` was refused; a token another thread got meanwhile is taken as it is.
    std::string renewed_token(const std::string& rejected);
    // Sends the request with the token; the parsed answer and its HTTP status.
    std::pair<nlohmann::json, int> send(const http::ClientRequest& request, const std::string& token);

    BridgeOptions options_;
    std::string base_;
    std::unique_ptr<http::Client> client_;

    std::mutex lock_;  // guards token_
    std::string token_;
};

}  // namespace vidloom::clouds
