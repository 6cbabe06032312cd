#pragma once
// A local TMDB v3 for tests: answers the search, details and episode paths
// from small built-in fixtures and records what it received.

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "support/fake_http.h"

namespace vidloom::testing {

class FakeTmdb {
public:
    enum class Mode { Normal, ServerError, RateLimited, Garbage, KeyRefused };

    // Movies it knows: "Inception" (id 27205, 2010) and "The Matrix" (603,
    // 1999). Shows: "Breaking Bad" (1396) with every episode of seasons 1-5.
    FakeTmdb();

    // The base URL the server should use (VIDLOOM_TMDB_BASE).
    std::string base_url() const { return service_.base_url() + "/3"; }
    FakeHttpService& service() { return service_; }
    void set_mode(Mode mode) { mode_ = mode; }
    // From now on only this API key is taken; any other is refused as TMDB refuses one (401, status_code 7).
    void accept_only_key(std::string key);
    // Each answer waits this long first (to keep a scan running).
    void set_delay(std::chrono::milliseconds delay) { delay_ms_ = static_cast<int>(delay.count()); }

private:
    std::optional<http::Response> failure(const http::Request& request) const;
    FakeHttpService service_;
    std::atomic<Mode> mode_{Mode::Normal};
    std::atomic<int> delay_ms_{0};
    mutable std::mutex key_mutex_;
    std::optional<std::string> only_key_;
};

}  // namespace vidloom::testing
