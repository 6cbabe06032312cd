#pragma once
// The outgoing HTTP client every outside service goes through (TMDB, Transmission, indexers, media servers, the
// cloud bridge, the account relay). One Client talks to one service: it holds that service's base URL,
// credentials and limits, and keeps one connection cache so consecutive requests reuse the connection.
//
// Redirects are followed here rather than by libcurl, so that credentials never reach another origin: once a
// hop changes scheme, host or port, Basic auth and every header configured by the caller are left behind.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

#include "http/http.h"

namespace vidloom::http {

using QueryParams = std::vector<std::pair<std::string, std::string>>;

struct ClientOptions {
    std::string base_url;                          // "https://api.themoviedb.org/3"; request paths are appended
    std::chrono::milliseconds timeout{15000};      // the whole request, redirects included
    std::chrono::milliseconds connect_timeout{5000};
    Headers headers;                               // sent with every request to the service's own origin
    std::optional<std::pair<std::string, std::string>> basic_auth;  // user, password
    bool verify_tls = true;
    bool follow_redirects = true;                  // false: a 3xx answer is returned as it is
    int max_redirects = 5;
    size_t max_response_bytes = 64 * 1024 * 1024;  // a larger answer body fails the request
};

struct ClientRequest {
    std::string method = "GET";  // any token: GET, POST, PROPFIND, ...
    std::string path;            // appended to the base URL, e.g. "/search/movie"
    QueryParams query;           // keys may repeat; percent-encoded by the client
    Headers headers;             // added to (and overriding by name) the client's headers
    std::optional<std::string> body;
    std::optional<std::chrono::milliseconds> timeout;  // replaces the client's timeout for this request

    // Sets the body to the serialized value and Content-Type to application/json.
    ClientRequest& json(const nlohmann::json& value);
};

struct ClientResponse {
    int status = 0;
    Headers headers;
    std::string body;
    std::string url;  // the URL that gave this answer (after redirects); may hold query secrets, do not log it

    bool ok() const { return status >= 200 && status < 300; }
    // Parses the body; a body that is not JSON throws ClientError (kind BadResponse).
    nlohmann::json json() const;
};

// A request that got no usable HTTP answer. The message names the method, the origin and the path, never a query,
// a user name or a password, so it can be logged and shown.
class ClientError : public vidloom::Error {
public:
    enum class Kind {
        InvalidUrl,        // unparsable, or a scheme other than http/https (also in a redirect)
        Connect,           // refused or unreachable
        Resolve,           // the host name did not resolve
        Timeout,
        Tls,               // handshake or certificate verification
        TooManyRedirects,
        TooLarge,          // the answer body passed max_response_bytes
        BadResponse,       // a malformed answer, or a body that is not the expected JSON
        Transport,         // anything else on the way
    };
    ClientError(Kind kind, const std::string& message) : vidloom::Error(ErrorKind::BadGateway, message), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// `reference` (absolute, or relative such as "/files/a.torrent" or "b.torrent") resolved against the absolute URL
// `base`, as a browser resolves a link or a redirect. Only http and https results are accepted; throws ClientError
// (kind InvalidUrl) otherwise.
std::string resolve_url(const std::string& base, const std::string& reference);
// scheme://host:port/path of a URL, without user info, query or fragment: what a message may show of it.
std::string redact_url(std::string_view url);

// Used by one thread at a time; move it between threads if needed.
class Client {
public:
    explicit Client(ClientOptions options);
    ~Client();
    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Throws ClientError when no HTTP answer came; any status (404, 500) is an answer and is returned.
    ClientResponse request(const ClientRequest& request);
    ClientResponse get(std::string path, QueryParams query = {});
    ClientResponse post_json(std::string path, const nlohmann::json& body);
    ClientResponse put_json(std::string path, const nlohmann::json& body);
    ClientResponse del(std::string path, QueryParams query = {});

    const ClientOptions& options() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vidloom::http
