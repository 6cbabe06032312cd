#pragma once
// The client of the Transmission daemon's JSON RPC interface, and the resolver that turns a user's download link
// (a magnet URI or the URL of a .torrent file) into something the daemon accepts.
//
// One client per request or job, used by one thread and closed after one or two operations. The daemon's
// session id is learned on the first call (the daemon answers an unknown id with 409) and reused afterwards.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace vidloom::http {
class Client;
}

#include "core/config.h"
#include "core/error.h"

namespace vidloom::torrents {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Every failure of the daemon or of a download link; the message is meant for users.
class TransmissionError : public Error {
public:
    explicit TransmissionError(const std::string& message) : Error(ErrorKind::BadGateway, message) {}
};

// What a download link stands for.
struct ResolvedLink {
    enum class Kind { Magnet, Torrent };
    Kind kind = Kind::Magnet;
    std::string data;  // the magnet URI, or the raw bytes of the .torrent file
};

// At most this many requests (the first and the redirects) while resolving a link.
constexpr int MAX_LINK_REQUESTS = 6;
// A download link that answers with a longer magnet URI is refused: real ones, trackers and all, stay far below
// this, and the daemon is never handed megabytes to parse.
constexpr size_t MAX_MAGNET_BYTES = 64 * 1024;

// A "magnet:" link is returned as it is, without network access; any other link is fetched with redirects
// followed by hand (indexers commonly redirect to a magnet URI, which no HTTP client follows). A failure to fetch
// it (refused, timed out, an error status) is a TransmissionError like the daemon's own failures.
ResolvedLink resolve_link(const std::string& link,
                          std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));

// The API's name of the daemon's numeric torrent status; "unknown" for anything else.
std::string status_name(const Json& status);

// The record the torrent list shows for one of the daemon's torrent objects.
OrderedJson torrent_summary(const Json& torrent);

// Safe to use from several threads at once: the server keeps one for all its requests, so the session id the
// daemon hands out is learned once rather than with a refused request each time.
class TransmissionClient {
public:
    // Where the daemon is and how to sign in there: with a user name set, every call carries Basic authentication.
    struct Login {
        std::string url;
        std::string username;
        std::string password;
        static Login from(const config::Settings& settings);
        bool operator==(const Login&) const = default;
    };
    // The RPC endpoint, e.g. "http://127.0.0.1:9091/transmission/rpc"; the default is TRANSMISSION_URL.
    explicit TransmissionClient(std::string url);
    explicit TransmissionClient(Login login);
    ~TransmissionClient();
    TransmissionClient(TransmissionClient&&) noexcept;
    TransmissionClient& operator=(TransmissionClient&&) noexcept;
    TransmissionClient(const TransmissionClient&) = delete;
    TransmissionClient& operator=(const TransmissionClient&) = delete;

    // {"version", "download_dir"} of the daemon, each null when it does not say.
    OrderedJson ping();
    // Resolves the link, adds the torrent (a torrent the daemon already has is reported like a new one) and
    // turns sequential download on, best effort. Returns {"id", "name", "hash"}.
    OrderedJson add_magnet(const std::string& link, const std::optional<std::string>& download_dir = std::nullopt);
    // One summary per torrent, in the daemon's order.
    OrderedJson list_torrents();
    // The daemon's own torrent objects (all of them, or those named by `ids`: numeric ids or info hashes).
    Json detail();
    Json detail(const Json& ids);
    void set_sequential(int64_t torrent_id, bool on = true);
    void remove(int64_t torrent_id, bool delete_data = false);
    // Releases the connection; a closed client reconnects if used again.
    void close();

    const std::string& url() const { return url_; }
    std::string session_id() const;

    // One RPC with the session-id handshake (at most two attempts); returns the answer's "arguments".
    Json call(const std::string& method, const Json& arguments);

private:
    // What the calls of several threads share: the daemon's session id, learned once, and the connection.
    struct Shared;
    std::shared_ptr<http::Client> connection();

    std::string url_;
    std::string username_;
    std::string password_;
    std::unique_ptr<Shared> shared_;
};

}  // namespace vidloom::torrents
