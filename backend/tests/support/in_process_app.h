#pragma once
// The application without a listening socket: a context over a fresh data directory with one local source, and
// requests handed straight to the router, so endpoint tests can reach into the context between calls.
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "api/context.h"
#include "catalogue/models.h"
#include "core/config.h"
#include "http/http.h"
#include "support/temp_dir.h"

namespace vidloom::testing {

struct InProcessAnswer {
    int status = 0;
    std::string content_type, cache_control, body;
    http::Headers headers;
    nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

class InProcessApp {
public:
    InProcessApp();

    // Built on first use, so a test can change `settings` before.
    api::Context& context();
    // The next call builds a new context from `settings`, over the same data directory.
    void reset_context() { context_.reset(); }
    // A movie row of the local source, or of `item.source_id` when that is set; returns its id.
    int64_t add_item(catalogue::MediaItem item);
    InProcessAnswer get(const std::string& path, std::multimap<std::string, std::string> query = {});
    InProcessAnswer send(const std::string& method, const std::string& path,
                         std::multimap<std::string, std::string> query = {});

    TempDir data, media;
    config::Settings settings;
    int64_t source_id = 0;

private:
    std::unique_ptr<api::Context> context_;
};

}  // namespace vidloom::testing
