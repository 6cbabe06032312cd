#pragma once
// The one HTTP application: access gate, cross-origin headers, the API
// modules under /api and the front-end files for everything else.

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "api/context.h"
#include "api/errors.h"
#include "core/process.h"
#include "http/http.h"
#include "http/router.h"
#include "http/static_files.h"

namespace vidloom::api {

// Whether a Host header names the home network: localhost, 127.0.0.1, a
// private IPv4 address or a ".local" name. Bracketed IPv6 never counts.
bool is_private_host(std::string_view host);

// Whether a peer address (as the socket reports it) is on this machine or a home network: loopback,
// 10/8, 172.16/12, 192.168/16, link-local, carrier-grade shared 100.64/10, IPv6 unique-local and
// link-local, including IPv4 addresses mapped into IPv6. Anything unreadable is not.
bool is_private_peer(std::string_view address);

// The access gate: nullopt when the request may pass, otherwise the 401 refusal. An empty token lets
// everything pass.
std::optional<http::Response> access_gate(const http::Request& request, const std::string& token);

// The front-end folder: OBREL_DIST_DIR when set and not empty, otherwise
// frontend/dist beside the backend folder.
std::filesystem::path frontend_dir(const config::Settings& settings);

class Application {
public:
    // Builds the routes on the server's context; the front-end is mounted
    // when `dist` is a folder.
    Application(Context& context, std::optional<std::filesystem::path> dist);
    http::Response handle(http::Request& request) const;
    // The answers that need no worker, given on the I/O thread: the gate's
    // refusal, CORS preflights and the health probe (so a tunnel's probe is
    // answered even while every worker is busy). nullopt: queue for handle().
    std::optional<http::Response> early(http::Request& request) const;

private:
    http::Response route(http::Request& request) const;
    http::Response app_config(http::Request& request) const;

    Context& context_;
    http::Router router_;
    std::unique_ptr<http::SpaStaticFiles> spa_;
    ErrorAnswers errors_;
};

// Builds the context (opening the catalogue), then serves until
// SIGINT/SIGTERM/SIGHUP. Returns the exit code.
int serve(const config::Settings& settings, const std::string& host, uint16_t port);

}  // namespace vidloom::api
