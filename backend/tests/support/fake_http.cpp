/*
 * Runs the fake HTTP service: a server on its own thread records each request and dispatches it to
 * handlers registered with on(). Tests then read copies of the recorded requests while the server
 * keeps running. It also serves pattern bodies. Each byte is a function of its absolute position,
 * so a 206 slice can be checked without storing the whole body. A shared BodyProbe lets a test cut
 * or stall such a body part-way and see how much was produced and whether the stream was released.
 */
#include "support/fake_http.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "http/router.h"

namespace vidloom::testing {

std::vector<std::string> RecordedRequest::query_values(const std::string& key) const {
    std::vector<std::string> values;
    // A multimap keeps equal keys in insertion order, so repeated query keys come back in the
    // order they arrived.
    auto [first, last] = query.equal_range(key);
    for (auto it = first; it != last; ++it) values.push_back(it->second);
    return values;
}

// Throws when the body is not valid JSON, which fails the test at the point of use.
nlohmann::json RecordedRequest::json() const { return nlohmann::json::parse(body); }

// Depends only on the absolute position, so any slice can be checked on its own. For example,
// position 10 gives (1310 + 1) & 0xff = 31.
char pattern_byte(uint64_t position) { return static_cast<char>((position * 131 + position / 7) & 0xff); }

std::string pattern_bytes(uint64_t offset, uint64_t length) {
    std::string out(length, '\0');
    for (uint64_t i = 0; i < length; ++i) out[i] = pattern_byte(offset + i);
    return out;
}

void BodyProbe::resume() {
    {
        // Set under the mutex so a reader checking the predicate in wait_for cannot miss it
        // between the check and the wait.
        std::lock_guard lock(mutex_);
        resumed_ = true;
    }
    resumed_cv_.notify_all();
}

class PatternBody : public http::BodyStream {
public:
    PatternBody(uint64_t first, uint64_t count, std::shared_ptr<BodyProbe> probe)
        : position_(first), end_(first + count), probe_(std::move(probe)) {}
    // Runs whenever the engine drops the stream, whether the body was sent in full or not.
    ~PatternBody() override { probe_->released_ = true; }

    size_t read(std::span<char> buffer) override {
        const uint64_t produced = probe_->produced_;
        // Once `produced` has reached the cut point, every further read throws, so the answer ends
        // short of its length.
        if (probe_->cut_after && produced >= *probe_->cut_after) throw std::runtime_error("connection cut on purpose");
        if (probe_->stall_after && produced >= *probe_->stall_after) {
            std::unique_lock lock(probe_->mutex_);
            // The wait ends on resume() or after 30 s, whichever comes first; either way the body
            // then carries on.
            probe_->resumed_cv_.wait_for(lock, std::chrono::seconds(30), [this] { return probe_->resumed_; });
        }
        // Up to the point of failure exactly, so the test knows which bytes were sent.
        uint64_t count = std::min<uint64_t>(buffer.size(), end_ - position_);
        // Counts are clamped so production stops exactly at the cut or stall point. With
        // stall_after 100, produced 60 and a 4096-byte buffer, this read gives 40 bytes and the
        // next one stalls.
        if (probe_->cut_after) count = std::min(count, *probe_->cut_after - produced);
        // Applied only before the stall point, so once a stall has ended reads are no longer
        // clamped by it.
        if (probe_->stall_after && produced < *probe_->stall_after)
            count = std::min(count, *probe_->stall_after - produced);
        for (uint64_t i = 0; i < count; ++i) buffer[i] = pattern_byte(position_ + i);
        position_ += count;
        probe_->produced_ += count;
        return static_cast<size_t>(count);
    }

private:
    uint64_t position_;
    uint64_t end_;
    std::shared_ptr<BodyProbe> probe_;
};

namespace {

// A single "bytes=first-last" or "bytes=first-" range; nullopt for anything else.
std::optional<std::pair<uint64_t, std::optional<uint64_t>>> parse_range(const std::string& value) {
    // Rejects suffix ranges ("bytes=-500"), several ranges and non-numbers; pattern_answer then
    // sends the whole body with 200.
    if (!value.starts_with("bytes=")) return std::nullopt;
    const std::string spec = value.substr(6);
    const size_t dash = spec.find('-');
    if (dash == std::string::npos || dash == 0 || spec.find(',') != std::string::npos) return std::nullopt;
    try {
        const uint64_t first = std::stoull(spec.substr(0, dash));
        // "bytes=100-" leaves the end open; "bytes=100-199" gives 199 as the last byte, inclusive.
        if (dash + 1 == spec.size()) return std::pair{first, std::optional<uint64_t>()};
        return std::pair{first, std::optional<uint64_t>(std::stoull(spec.substr(dash + 1)))};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

http::Response pattern_answer(const http::Request& request, uint64_t total, RangeSupport ranges,
                              std::shared_ptr<BodyProbe> probe, Length length) {
    // Without a probe from the test, a private one is made so the stream always has a probe to
    // update.
    if (!probe) probe = std::make_shared<BodyProbe>();
    http::Response response;
    response.status = 200;
    uint64_t first = 0;
    uint64_t count = total;
    const auto range = request.headers.get("Range");
    if (ranges == RangeSupport::Honour && range) {
        if (auto parsed = parse_range(*range)) {
            // A start at or past the end is answered 416. With total 0, every range gets this
            // answer.
            if (parsed->first >= total) {
                response = http::Response::text(416, "");
                response.headers.set("Content-Range", "bytes */" + std::to_string(total));
                return response;
            }
            first = parsed->first;
            // The end is clamped to the last byte. For total 1000 and "bytes=900-2000", last is
            // 999, count is 100 and the header reads "bytes 900-999/1000".
            const uint64_t last = std::min(parsed->second.value_or(total - 1), total - 1);
            count = last - first + 1;
            response.status = 206;
            response.headers.set("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                                      std::to_string(total));
        }
    }
    response.headers.set("Content-Type", "application/octet-stream");
    // With Length::Chunked there is no Content-Length, so the engine has to send the body without
    // announcing its size.
    if (length == Length::Announced) response.headers.set("Content-Length", std::to_string(count));
    response.body = std::make_unique<PatternBody>(first, count, std::move(probe));
    return response;
}

FakeHttpService::FakeHttpService() {
    http::ServerOptions options;
    options.host = "127.0.0.1";
    // Port 0 lets the system choose a free port, which port() reads back from the server.
    options.port = 0;
    options.io_threads = 1;
    options.workers = 4;
    options.background_threads = 1;
    options.body_limit = 16 * 1024 * 1024;
    server_ = std::make_unique<http::Server>(options, [this](http::Request& request) { return answer(request); });
    // Started on this thread before run() goes to the background thread, so the port exists once
    // the constructor returns.
    server_->start();
    thread_ = std::thread([this] { server_->run(false); });
}

FakeHttpService::~FakeHttpService() {
    // stop() comes before join(), or run() would never return and join() would block forever.
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

void FakeHttpService::on(std::string method, std::string path, Handler handler) {
    std::lock_guard lock(mutex_);
    // Routes keep the order of first registration; replacing a handler keeps its place in that
    // order.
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

std::vector<std::pair<std::string, uint16_t>> FakeHttpService::connections() const {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, uint16_t>> seen;
    for (const auto& request : requests_) {
        std::pair<std::string, uint16_t> connection{request.remote_address, request.remote_port};
        // Linear search keeps first-seen order; a repeated address and port pair from a kept-alive
        // connection is listed once.
        if (std::find(seen.begin(), seen.end(), connection) == seen.end()) seen.push_back(std::move(connection));
    }
    return seen;
}

void FakeHttpService::clear() {
    std::lock_guard lock(mutex_);
    // Only the requests are forgotten; routes stay as registered.
    requests_.clear();
}

http::Response FakeHttpService::answer(http::Request& request) {
    http::Router router;
    {
        std::lock_guard lock(mutex_);
        // Recorded before the handler runs, so a request whose handler is still busy is already visible.
        requests_.push_back({request.method, request.path, request.target, request.query, request.headers, request.body,
                             request.remote_address, request.remote_port});
        // A router built per request keeps on() free to replace handlers while the service runs.
        for (const auto& route : routes_) {
            // The handler is copied into each route. A request already being dispatched keeps the
            // handler it started with even if on() replaces it meanwhile.
            router.add(route.method, route.path,
                       [handler = route.handler](http::Request& matched) { return handler(matched); });
        }
    }
    // Dispatch runs outside the mutex, so a slow or stalled handler neither blocks other requests
    // nor stops the test from reading requests().
    if (auto response = router.dispatch(request)) return std::move(*response);
    return http::Response::detail(404, "Not Found");
}

}  // namespace vidloom::testing
