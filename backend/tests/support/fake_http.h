#pragma once
// A local stand-in for an outside HTTP service (TMDB, an indexer, a media server...), on our own server engine
// at 127.0.0.1 on a free port. It records every request it receives and answers through handlers registered per
// method and path; anything unregistered is answered 404. Service-specific fakes build on it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "http/http.h"
#include "http/server.h"

namespace vidloom::testing {

// A request as the fake received it.
struct RecordedRequest {
    std::string method;
    std::string path;                               // percent-decoded, without the query
    std::string target;                             // as sent on the wire
    std::multimap<std::string, std::string> query;  // decoded; keys may repeat, in arrival order
    http::Headers headers;
    std::string body;
    std::string remote_address;
    uint16_t remote_port = 0;

    std::optional<std::string> header(std::string_view name) const { return headers.get(name); }
    std::vector<std::string> query_values(const std::string& key) const;
    nlohmann::json json() const;  // the body parsed as JSON
};

// Deterministic bytes, so a body can be checked at any offset without keeping a copy around.
char pattern_byte(uint64_t position);
std::string pattern_bytes(uint64_t offset, uint64_t length);

// What the server side of a served pattern body did, shared between the test and the server's stream (which may
// outlive the test's interest in it). Optionally the body goes wrong part-way.
class BodyProbe {
public:
    std::optional<uint64_t> cut_after;    // after this many bytes the connection closes, the answer unfinished
    std::optional<uint64_t> stall_after;  // after this many bytes nothing more comes until resume()

    uint64_t produced() const { return produced_; }
    // True once the server has let go of the stream (sent in full, or its connection gone).
    bool released() const { return released_; }
    // Lets a stalled body go on; a stall also ends by itself after 30 s, so shutdown never hangs.
    void resume();

private:
    friend class PatternBody;
    std::atomic<uint64_t> produced_{0};
    std::atomic<bool> released_{false};
    std::mutex mutex_;
    std::condition_variable resumed_cv_;
    bool resumed_ = false;
};

enum class RangeSupport { Honour, Ignore };
enum class Length { Announced, Chunked };

// An answer to `request` whose body is `total` pattern bytes, pulled by the engine as it sends them. With
// RangeSupport::Honour a single "bytes=first-last" or "bytes=first-" range is answered 206 with Content-Range (416
// when it starts past the end); with Ignore the whole body comes with 200, as from a server without ranges.
http::Response pattern_answer(const http::Request& request, uint64_t total, RangeSupport ranges,
                              std::shared_ptr<BodyProbe> probe = nullptr, Length length = Length::Announced);

class FakeHttpService {
public:
    using Handler = std::function<http::Response(const http::Request&)>;

    // Listens and serves at once.
    FakeHttpService();
    // Stops the server; handlers still running are waited for, so make slow ones end on their own.
    ~FakeHttpService();
    FakeHttpService(const FakeHttpService&) = delete;
    FakeHttpService& operator=(const FakeHttpService&) = delete;

    // Answers `method` on `path` (a router pattern: "/3/movie/{id:int}" matches too). Registering the same
    // method and pattern again replaces the handler. A handler may throw http::Error.
    void on(std::string method, std::string path, Handler handler);

    uint16_t port() const;
    std::string base_url() const;  // "http://127.0.0.1:PORT"

    // Copies, safe while requests arrive.
    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests_to(std::string_view path) const;
    // Connections the requests came on (distinct client address and port), in the order first seen.
    std::vector<std::pair<std::string, uint16_t>> connections() const;
    // Forgets the recorded requests (the handlers stay).
    void clear();

private:
    struct Route {
        std::string method;
        std::string path;
        Handler handler;
    };
    http::Response answer(http::Request& request);

    mutable std::mutex mutex_;
    std::vector<Route> routes_;
    std::vector<RecordedRequest> requests_;
    std::unique_ptr<http::Server> server_;
    std::thread thread_;
};

}  // namespace vidloom::testing
