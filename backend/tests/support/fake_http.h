#pragma once
// A local stand-in for an outside HTTP service (TMDB, an indexer, a media server...), on our own server engine
// at 127.0.0.1 on a free port. It records every request it receives and answers through handlers registered per
// method and path; anything unregistered is answered 404. Service-specific fakes build on it.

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
    std::string path;    // percent-decoded, without the query
    std::string target;  // as sent on the wire
    std::multimap<std::string, std::string> query;  // decoded; keys may repeat, in arrival order
    http::Headers headers;
    std::string body;
    std::string remote_address;
    uint16_t remote_port = 0;

    std::optional<std::string> header(std::string_view name) const { return headers.get(name); }
    std::vector<std::string> query_values(const std::string& key) const;
    nlohmann::json json() const;  // the body parsed as JSON
};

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
