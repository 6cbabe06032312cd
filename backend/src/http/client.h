#pragma once
// The outgoing HTTP client every outside service goes through (TMDB, Transmission, indexers, media servers, the
// cloud bridge, the account relay). One Client talks to one service: it holds that service's base URL,
// credentials and limits, and keeps one connection cache so consecutive requests reuse the connection.
//
// Redirects are followed here rather than by libcurl, so that credentials never reach another origin: once a
// hop changes scheme, host or port, Basic auth and every header configured by the caller are left behind.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

#include "core/byte_stream.h"
#include "http/http.h"

namespace vidloom::http {

using QueryParams = std::vector<std::pair<std::string, std::string>>;

struct ClientOptions {
    std::string base_url;                      // "https://api.themoviedb.org/3"; request paths are appended
    std::chrono::milliseconds timeout{15000};  // the whole request, redirects included
    std::chrono::milliseconds connect_timeout{5000};
    Headers headers;  // sent with every request to the service's own origin
    std::optional<std::pair<std::string, std::string>> basic_auth;  // user, password
    bool verify_tls = true;
    // Certificate authorities to trust instead of the system's, for a NAS with a home CA: a PEM bundle and a
    // hashed directory (as `openssl rehash` makes). Unset, they come from SSL_CERT_FILE and SSL_CERT_DIR when
    // those are set, as with OpenSSL's own tools.
    std::optional<std::string> ca_file;
    std::optional<std::string> ca_dir;
    bool follow_redirects = true;  // false: a 3xx answer is returned as it is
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
        InvalidUrl,  // unparsable, or a scheme other than http/https (also in a redirect)
        Connect,     // refused or unreachable
        Resolve,     // the host name did not resolve
        Timeout,
        Tls,  // handshake or certificate verification
        TooManyRedirects,
        TooLarge,     // the answer body passed max_response_bytes
        BadResponse,  // a malformed answer, or a body that is not the expected JSON
        Transport,    // anything else on the way
    };
    ClientError(Kind kind, const std::string& message) : vidloom::Error(ErrorKind::BadGateway, message), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// Where the certificate authorities that TLS peers are checked against come from: the given bundle file and
// hashed directory, or else SSL_CERT_FILE and SSL_CERT_DIR when those are set, as with OpenSSL's own tools.
// Unset, a client keeps the system's defaults. Every TLS client of the server (HTTP, FTPS) asks here.
struct TrustLocations {
    std::optional<std::string> ca_file;
    std::optional<std::string> ca_dir;
};
TrustLocations trust_locations(std::optional<std::string> ca_file = std::nullopt,
                               std::optional<std::string> ca_dir = std::nullopt);

// `reference` (absolute, or relative such as "/files/a.torrent" or "b.torrent") resolved against the absolute URL
// `base`, as a browser resolves a link or a redirect. Only http and https results are accepted; throws ClientError
// (kind InvalidUrl) otherwise.
std::string resolve_url(const std::string& base, const std::string& reference);
// The mark this process puts in the "Via" field of every request it sends ("vidloom-" and random hex, new at each
// start). A request that arrives carrying it was sent by this very process: a source, a metadata service or a
// download link that names the server itself. Answering such a request by asking again would go round until every
// worker waits on another, so the application refuses it at once.
std::string_view loop_mark();
// True when the value of a received "Via" field carries this process's mark.
bool carries_loop_mark(std::string_view via);

// scheme://host:port/path of a URL, without user info, query or fragment: what a message may show of it.
std::string redact_url(std::string_view url);

// The bytes a ranged request asks for, inclusive, as in "Range: bytes=first-last"; no last: up to the end.
struct ByteRange {
    uint64_t first = 0;
    std::optional<uint64_t> last;
};

// What a Content-Range field says: "bytes first-last/total", the total unknown when the server sent "*".
struct ContentRange {
    uint64_t first = 0;
    uint64_t last = 0;
    std::optional<uint64_t> total;
};
// nullopt for anything else ("bytes */1000" of a 416 answer included).
std::optional<ContentRange> parse_content_range(std::string_view value);

// The body of one answer, pulled as it arrives: the transfer moves only while read() runs, and waits (without
// reading from the socket) whenever a small buffer is full, so memory stays bounded whatever the body's size.
// The status and header fields are known as soon as open() returns.
//
// read() throws ClientError when the body cannot be had in full: kind Timeout when no byte came for the
// request's time-out, Transport (or BadResponse) when the connection closed before the announced end. A body
// read to its end leaves its connection open for the Client's next request; a stream dropped or closed before
// its end closes its connection rather than read the rest.
//
// seek() only accepts the position the stream is at (anything else throws std::logic_error): to read elsewhere,
// open another range. tell() is the position in the resource: the first byte of a 206 answer's Content-Range
// plus what was read. The stream may outlive its Client and be used from another thread than the Client's.
class ClientStream : public core::ByteStream {
public:
    ~ClientStream() override;
    ClientStream(const ClientStream&) = delete;
    ClientStream& operator=(const ClientStream&) = delete;

    int status() const;
    bool ok() const { return status() >= 200 && status() < 300; }
    // The final answer's fields (a server that ignored Range answers 200 without Content-Range).
    const Headers& headers() const;
    std::optional<uint64_t> content_length() const;
    std::optional<ContentRange> content_range() const;
    // The URL that gave this answer (after redirects); may hold query secrets, do not log it.
    const std::string& url() const;

    size_t read(char* buffer, size_t n) override;
    using core::ByteStream::read;
    int64_t seek(int64_t offset, Origin origin = Origin::Start) override;
    int64_t tell() const override;
    void close() override;

private:
    friend class Client;
    struct Impl;
    explicit ClientStream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// request() and open() may be called from several threads at once: each exchange takes a connection of its own
// from the Client's pool and gives it back when done. Moving or destroying the Client is not concurrent-safe.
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

    // Sends the request (with "Range: bytes=..." when a range is given) and returns once the answer's header
    // block has arrived, with the same time-out, redirect and TLS rules as request(); the request's time-out
    // bounds the wait for the header block and then every wait for the next bytes of the body. Any status is an
    // answer, as with request(); max_response_bytes does not apply to a stream. Throws ClientError when no
    // answer came.
    std::unique_ptr<ClientStream> open(const ClientRequest& request, std::optional<ByteRange> range = std::nullopt);
    std::unique_ptr<ClientStream> open(std::string path, std::optional<ByteRange> range = std::nullopt);

    const ClientOptions& options() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vidloom::http
