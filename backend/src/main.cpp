// The vidloom command line.
#include <CLI/CLI.hpp>

#include <csignal>
#include <iostream>

#include "catalogue/db.h"
#include "core/config.h"
#include "core/log.h"

namespace {

int serve(const std::string& host, int port) {
    using namespace vidloom;
    try {
        config::init(config::locate_backend_dir());
        catalogue::init_db();
    } catch (const std::exception& e) {
        std::cerr << "vidloom: " << e.what() << "\n";
        return 1;
    }
    log::get("main")->info("catalogue ready at {}; HTTP serving on {}:{} is not available yet", 
                           config::get().DATABASE_URL.string(), host, port);
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    int received = 0;
    sigwait(&signals, &received);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"VidLoom media library server"};
    app.set_version_flag("--version", std::string("vidloom ") + VIDLOOM_VERSION);
    app.require_subcommand(1);

    std::string host = "0.0.0.0";
    int port = 8789;
    auto* serve_cmd = app.add_subcommand("serve", "Run the HTTP server");
    serve_cmd->add_option("--host", host, "Address to listen on")->capture_default_str();
    serve_cmd->add_option("--port", port, "Port to listen on")->check(CLI::Range(0, 65535))->capture_default_str();

    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        return app.exit(e);  // --help, --version
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return 2;  // usage errors
    }
    if (serve_cmd->parsed()) return serve(host, port);
    return 0;
}
