#include "api/app.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "api/auth.h"
#include "api/clouds.h"
#include "api/hls.h"
#include "api/indexers.h"
#include "api/library.h"
#include "api/playback.h"
#include "api/progress.h"
#include "api/server.h"
#include "api/settings.h"
#include "api/sources.h"
#include "api/stream.h"
#include "api/subtitles.h"
#include "api/thumb.h"
#include "api/torrents.h"
#include "catalogue/db.h"
#include "catalogue/sqlite.h"
#include "core/config.h"
#include "core/log.h"
#include "core/process.h"
#include "core/text.h"
#include "core/version.h"
#include "http/client.h"
#include "http/server.h"
#include "library/metadata.h"
#include "library/scanner.h"

namespace fs = std::filesystem;

namespace vidloom::api {

namespace {

const char* const EXPOSED_HEADERS = "Content-Range, Accept-Ranges, Content-Length";

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// The decimal value of a digit run ("010" is 10), capped so long runs cannot overflow.
int octet(std::string_view s) {
    int v = 0;
    for (char c : s) v = std::min(v * 10 + (c - '0'), 100000);
    return v;
}

http::Response health(http::Request&) {
    nlohmann::ordered_json out;
    out["ok"] = true;
    out["version"] = build_version();
    return http::Response::json(out);
}

}  // namespace

http::Response Application::app_config(http::Request&) const {
    const auto live = context_.live_settings();
    const auto& cfg = *live;
    // The sign-in row only matters for relay lookups: without a relay, or with a key of our own, the
    // answer is known without reading the catalogue.
    const bool relay_decides = cfg.tmdb_api_key.empty() && !cfg.cloud_base.empty();
    std::optional<std::string> cloud_token;
    if (relay_decides) {
        catalogue::Session db = context_.catalogue->session();
        cloud_token = library::server_cloud_token(db);
    }
    nlohmann::ordered_json out;
    out["tmdb_enabled"] = library::lookups_possible(cfg, cloud_token);
    out["transcode_available"] = context_.executables.find(cfg.ffmpeg_bin).has_value();
    out["image_base"] = config::TMDB_IMAGE_BASE;
    out["poster_size"] = "w500";
    out["backdrop_size"] = "w1280";
    out["profile_size"] = "w185";
    return http::Response::json(out);
}

namespace {

void add_cors(const http::Request& request, http::Response& response) {
    auto origin = request.headers.get("Origin");
    if (!origin) return;
    // Credentials are allowed, so the origin is echoed rather than "*".
    response.headers.set("Access-Control-Allow-Origin", *origin);
    response.headers.set("Access-Control-Allow-Credentials", "true");
    response.headers.set("Access-Control-Expose-Headers", EXPOSED_HEADERS);
    response.headers.add("Vary", "Origin");
}

std::optional<http::Response> preflight(const http::Request& request) {
    if (request.method != "OPTIONS" || !request.headers.has("Origin") ||
        !request.headers.has("Access-Control-Request-Method"))
        return std::nullopt;
    http::Response r = http::Response::text(200, "OK");
    r.headers.set("Access-Control-Allow-Methods", "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
    const std::string asked = request.headers.value("Access-Control-Request-Headers");
    if (!asked.empty()) r.headers.set("Access-Control-Allow-Headers", asked);
    r.headers.set("Access-Control-Max-Age", "600");
    return r;
}

}  // namespace

bool is_private_host(std::string_view host_header) {
    const std::string_view host = host_header.substr(0, host_header.find(':'));
    if (host == "localhost" || host == "127.0.0.1") return true;
    std::string_view parts[4];
    size_t count = 0, start = 0;
    bool too_many = false;
    while (true) {
        const size_t dot = host.find('.', start);
        const std::string_view part = host.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (count == 4) {
            too_many = true;
            break;
        }
        parts[count++] = part;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (!too_many && count == 4 && all_digits(parts[0]) && all_digits(parts[1]) && all_digits(parts[2]) &&
        all_digits(parts[3])) {
        const int a = octet(parts[0]), b = octet(parts[1]);
        return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) || a == 127;
    }
    return host.size() >= 6 && host.substr(host.size() - 6) == ".local";
}

namespace {

bool private_ipv4(const std::array<uint8_t, 4>& a) {
    return a[0] == 127 || a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168) ||
           (a[0] == 169 && a[1] == 254) || (a[0] == 100 && (a[1] & 0xc0) == 64);
}

}  // namespace

bool is_private_peer(std::string_view address) {
    const std::string text(address);
    std::array<uint8_t, 4> v4{};
    if (::inet_pton(AF_INET, text.c_str(), v4.data()) == 1) return private_ipv4(v4);
    std::array<uint8_t, 16> v6{};
    if (::inet_pton(AF_INET6, text.c_str(), v6.data()) != 1) return false;
    // An IPv4 client of a dual-stack listener arrives as ::ffff:a.b.c.d.
    static constexpr std::array<uint8_t, 12> MAPPED = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(MAPPED.begin(), MAPPED.end(), v6.begin())) {
        std::copy(v6.begin() + 12, v6.end(), v4.begin());
        return private_ipv4(v4);
    }
    static constexpr std::array<uint8_t, 16> LOOPBACK = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return v6 == LOOPBACK || (v6[0] & 0xfe) == 0xfc || (v6[0] == 0xfe && (v6[1] & 0xc0) == 0x80);
}

fs::path frontend_dir(const config::Settings& settings) {
    if (!settings.dist_dir.empty()) return settings.dist_dir;
    return settings.backend_dir.parent_path() / "frontend" / "dist";
}

Application::Application(Context& context, std::optional<fs::path> dist)
    : context_(context), errors_(context.settings.legacy_error_statuses) {
    router_.get("/api/config", [this](http::Request& request) { return app_config(request); });
    router_.get("/api/health", health);
    // The endpoint modules, each under its own prefix; the front-end comes last.
    router_.mount("/api/sources", sources_routes(context_));
    router_.mount("/api/library", library_routes(context_));
    router_.mount("/api/progress", progress_routes(context_));
    router_.mount("/api/stream", stream_routes(context_));
    router_.mount("/api/subtitles", subtitles_routes(context_));
    router_.mount("/api/playback", playback_routes(context_, next_episode_item));
    router_.mount("/api/indexers", indexers_routes(context_));
    router_.mount("/api/torrents", torrents_routes(context_));
    router_.mount("/api/hls", hls_routes(context_));
    router_.mount("/api/thumb", thumb_routes(context_));
    router_.mount("/api/clouds", clouds_routes(context_));
    router_.mount("/api/auth", auth_routes(context_));
    router_.mount("/api/server", server_routes(context_));
    router_.mount("/api/settings", settings_routes(context_));
    std::error_code ec;
    if (dist && fs::is_directory(*dist, ec)) spa_ = std::make_unique<http::SpaStaticFiles>(*dist);
}

std::optional<http::Response> access_gate(const http::Request& request, const std::string& token) {
    if (token.empty()) return std::nullopt;
    const std::string& path = request.path;
    if (path.rfind("/api", 0) != 0 || path == "/api/health") return std::nullopt;
    // The Host header is the client's to choose: it only counts for a peer that is itself at home (a LAN
    // device, or a tunnel running on this machine). A peer on the internet always needs the token.
    if (is_private_peer(request.remote_address) && is_private_host(request.headers.value("Host"))) return std::nullopt;

    std::string presented;
    const std::string authorization = request.headers.value("Authorization");
    if (text::starts_with_icase(authorization, "bearer ")) {
        presented = std::string(text::trim(std::string_view(authorization).substr(7)));
    } else {
        presented = request.query_value("token").value_or("");
    }
    if (text::constant_time_equals(presented, token)) return std::nullopt;
    nlohmann::ordered_json body;
    body["error"] = "access token required";
    http::Response refusal = http::Response::json(401, body);
    // The challenge says who refused: a client tells the gate from any other 401 (a relay refusing a
    // sign-in code) by this header, never by the body's words.
    refusal.headers.set("WWW-Authenticate", R"(Bearer realm="vidloom")");
    return refusal;
}

http::Response Application::route(http::Request& request) const {
    if (auto answer = router_.dispatch(request)) return std::move(*answer);
    // A client that asks the API for something it does not have gets the API's 404, whatever the method, rather
    // than the front-end's page with 200; earlier versions served the page, and the legacy setting brings it back.
    const bool api_path = request.path == "/api" || request.path.starts_with("/api/");
    if (spa_ && (!api_path || errors_.legacy_statuses())) return spa_->serve(request);
    throw NotFound("Not Found");
}

std::optional<http::Response> Application::early(http::Request& request) const {
    // The gate comes before everything, cross-origin handling included, so
    // its refusal carries no CORS headers.
    if (auto refused = access_gate(request, context_.settings.access_token)) return refused;
    std::optional<http::Response> answer = preflight(request);
    if (!answer && http::carries_loop_mark(request.headers.value("Via")))
        answer = http::Response::detail(508, "request loop: the server reached itself through one of its sources");
    if (!answer && request.path == "/api/health" && (request.method == "GET" || request.method == "HEAD"))
        answer = health(request);
    if (answer) add_cors(request, *answer);
    return answer;
}

http::Response Application::handle(http::Request& request) const {
    // The engine normally gives these answers on its I/O thread already;
    // running them here too keeps handle() complete (the gate first) on its own.
    if (auto answer = early(request)) return std::move(*answer);
    http::Response response;
    try {
        response = route(request);
    } catch (const std::exception& e) {
        response = errors_.answer(e, request);
    }
    add_cors(request, response);
    return response;
}

int serve(const config::Settings& settings, const std::string& host, uint16_t port) {
    std::unique_ptr<Context> context;
    try {
        context = std::make_unique<Context>(settings);
    } catch (const std::exception& e) {
        log::get("main")->error("{}", e.what());
        return 1;
    }
    const Application app(*context, frontend_dir(settings));
    http::ServerOptions options;
    options.host = host;
    options.port = port;
    options.workers = settings.workers;
    options.max_connections_per_peer = static_cast<size_t>(settings.max_connections_per_peer);
    options.early = [&app](http::Request& request) { return app.early(request); };
    options.handle_signals = true;
    http::Server server(options, [&app](http::Request& request) { return app.handle(request); });
    // Running scans stop between files as soon as shutdown begins, so the
    // background pool's drain does not wait for a long walk to end.
    server.on_stopping([&context] { context->scans.stop_all(); });
    // Every ffmpeg child is stopped and its files removed as soon as shutdown begins; playlist requests still
    // waiting for a first segment then give up at once instead of holding the drain.
    server.on_stopping([&context] { context->transcodes.stop_all(); });
    server.on_stopping([&context] { context->torrent_sync_worker.stop(); });
    server.on_stopping([&context] {
        context->watcher.stop();
        context->scheduler.stop();
    });
    try {
        server.start();
    } catch (const std::exception& e) {
        log::get("main")->error("cannot listen on {}:{}: {}", host, port, e.what());
        return 1;
    }
    server.run();
    return 0;
}

}  // namespace vidloom::api
