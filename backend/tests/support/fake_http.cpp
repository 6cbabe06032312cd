#include "support/fake_http.h"

#include <nlohmann/json.hpp>

#include "http/router.h"

namespace vidloom::testing {

std::vector<std::string> RecordedRequest::query_values(const std::string& key) const {
    std::vector<std::string> values;
    auto [first, last] = query.equal_range(key);
    for (auto it = first; it != last; ++it) values.push_back(it->second);
    return values;
}

nlohmann::json RecordedRequest::json() const { return nlohmann::json::parse(body); }

FakeHttpService::FakeHttpService() {
    http::ServerOptions options;
    options.host = "127.0.0.1";
    options.port = 0;
    options.io_threads = 1;
    options.workers = 4;
    options.background_threads = 1;
    options.body_limit = 16 * 1024 * 1024;
    server_ = std::make_unique<http::Server>(options, [this](http::Request& request) { return answer(request); });
    server_->start();
    thread_ = std::thread([this] { server_->run(false); });
}

FakeHttpService::~FakeHttpService() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

void FakeHttpService::on(std::string method, std::string path, Handler handler) {
    std::lock_guard lock(mutex_);
    for (auto& route : routes_) {
        if (route.method == method && route.path == path) {
            route.handler = std::move(handler);
            return;
        }
    }
    routes_.push_back({std::move(method), std::move(path), std::move(handler)});
}

uint16_t FakeHttpService::port() const { return server_->port(); }

std::string FakeHttpService::base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::vector<RecordedRequest> FakeHttpService::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<RecordedRequest> FakeHttpService::requests_to(std::string_view path) const {
    std::lock_guard lock(mutex_);
    std::vector<RecordedRequest> matching;
    for (const auto& request : requests_) {
        if (request.path == path) matching.push_back(request);
    }
    return matching;
}

void FakeHttpService::clear() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

http::Response FakeHttpService::answer(http::Request& request) {
    http::Router router;
    {
        std::lock_guard lock(mutex_);
        // Recorded before the handler runs, so a request whose handler is still busy is already visible.
        requests_.push_back({request.method, request.path, request.target, request.query, request.headers,
                             request.body, request.remote_address, request.remote_port});
        // A router built per request keeps on() free to replace handlers while the service runs.
        for (const auto& route : routes_) {
            router.add(route.method, route.path,
                       [handler = route.handler](http::Request& matched) { return handler(matched); });
        }
    }
    if (auto response = router.dispatch(request)) return std::move(*response);
    return http::Response::detail(404, "Not Found");
}

}  // namespace vidloom::testing
