#pragma once
// The account relay: the cloud account service the server signs in to on behalf of the household. One client
// for the whole process; its calls may run from several request threads at once.
//
// Every failure is a RelayError: of kind Unavailable when no relay is configured, BadGateway when it cannot be
// reached or answers something unusable, and a refusal that keeps the relay's own status when it says no.

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"

namespace vidloom::http {
class Client;
struct ClientResponse;
}  // namespace vidloom::http

namespace vidloom::account {

class RelayError : public vidloom::Error {
public:
    RelayError(ErrorKind kind, const std::string& message) : vidloom::Error(kind, message) {}
    // The relay answered with this status, 400 or above.
    static RelayError refusal(int relay_status, const std::string& message);
    // The relay's status when it refused the call; nothing when it was missing, unreachable or unusable.
    std::optional<int> refusal_status() const { return refusal_status_; }

private:
    std::optional<int> refusal_status_;
};

struct RelayOptions {
    std::string base;  // the relay's base URL without a trailing "/"; empty: no relay configured
    std::chrono::milliseconds timeout{20000};
    // A larger answer is not the relay's: the call fails rather than hold it.
    size_t max_answer_bytes = 1024 * 1024;
};

// What the server tells the relay about itself so the account's other devices can find it.
struct Announcement {
    std::string server_id;
    std::string lan_url;
    std::string name;   // the host's short name
    std::string token;  // the server's public access token (empty when it has none)
};

// A signed-in session as the relay handed it out.
struct RelaySession {
    std::string token;
    nlohmann::ordered_json user;  // always an object
};

class Relay {
public:
    explicit Relay(RelayOptions options);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    bool configured() const { return !options_.base.empty(); }

    // One call to base + path, with "authorization: Bearer <token>" when a token is given. The answer's JSON
    // (an empty body counts as {}), or RelayError: Unavailable without a relay, BadGateway when unreachable or
    // when a successful answer is not JSON, a refusal with the relay's status (and its "error" text, else
    // "cloud error <status>") when it answers 400 or above.
    nlohmann::ordered_json cloud(const std::string& method, const std::string& path,
                                 const std::optional<nlohmann::json>& body,
                                 const std::optional<std::string>& token = std::nullopt);

    // Asks the relay to send a sign-in code to the address; its answer, unchanged.
    nlohmann::ordered_json request_code(const std::string& email, const std::string& invite);
    // Trades the code for a session. An answer without a usable token: BadGateway "cloud did not return a
    // session".
    RelaySession verify(const std::string& email, const std::string& code, const std::string& device);
    // Only the status counts: anything below 400 is an accepted announcement.
    void announce(const std::string& token, const Announcement& announcement);
    void sign_out(const std::string& token);

private:
    // Steps shared by every call: send, and turn a missing relay, a transport failure or an error status into
    // RelayError.
    http::ClientResponse exchange(const std::string& method, const std::string& path,
                                  const std::optional<nlohmann::json>& body, const std::optional<std::string>& token);

    RelayOptions options_;
    std::unique_ptr<http::Client> client_;
};

// Whether a session token can travel in an HTTP header as it is: visible ASCII only, so a relay's answer can
// never add a header line to our later requests.
bool usable_session_token(const std::string& token);

}  // namespace vidloom::account
