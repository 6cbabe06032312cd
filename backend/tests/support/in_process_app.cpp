/*
 * Runs the application inside the test process. The context is built lazily over the temporary
 * data directory, and that build adds a local source whose id becomes the default for added rows.
 * Each request goes to a fresh router over the shared context, and its body comes back as text or
 * as the bytes of its file region.
 */
#include "support/in_process_app.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <variant>

#include "api/app.h"
#include "http/http.h"

namespace vidloom::testing {

InProcessApp::InProcessApp() {
    // Keeping the database inside the data directory lets a context rebuilt after reset_context
    // open the same catalogue.
    settings.data_dir = data.path();
    settings.database_url = data / "vidloom.db";
}

api::Context& InProcessApp::context() {
    // Each build, including one after reset_context, adds another local source row and points
    // source_id at the newest one.
    if (!context_) {
        context_ = std::make_unique<api::Context>(settings);
        catalogue::Source s;
        s.name = s.kind = "local";
        s.path = media.path().string();
        auto db = context_->catalogue->session();
        db.add(s);
        source_id = db.commit().at(0);
    }
    return *context_;
}

int64_t InProcessApp::add_item(catalogue::MediaItem item) {
    auto& ctx = context();
    if (item.source_id == 0) item.source_id = source_id;
    if (item.container.empty()) item.container = "mkv";
    if (item.media_type.empty()) item.media_type = "movie";
    auto db = ctx.catalogue->session();
    db.add(item);
    return db.commit().at(0);
}

InProcessAnswer InProcessApp::get(const std::string& path, std::multimap<std::string, std::string> query) {
    return send("GET", path, std::move(query));
}

InProcessAnswer InProcessApp::send(const std::string& method, const std::string& path,
                                   std::multimap<std::string, std::string> query) {
    api::Application app(context(), std::nullopt);
    http::Request request;
    request.method = method;
    request.path = request.target = path;
    request.query = std::move(query);
    request.remote_address = "127.0.0.1";
    auto r = app.handle(request);
    InProcessAnswer a{r.status, r.headers.value("Content-Type"), r.headers.value("Cache-Control"), {}, r.headers};
    if (auto* text = std::get_if<std::string>(&r.body)) {
        a.body = *text;
    } else if (auto* region = std::get_if<http::FileRegion>(&r.body)) {
        a.body.resize(region->length);
        EXPECT_EQ(::pread(region->fd(), a.body.data(), a.body.size(), static_cast<off_t>(region->offset)),
                  static_cast<ssize_t>(region->length));
    }
    return a;
}

}  // namespace vidloom::testing
