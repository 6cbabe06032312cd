// The vidloom command line.
#include <CLI/CLI.hpp>

#include <iostream>

#include "api/app.h"
#include "core/config.h"
#include "core/version.h"
#include "library/release_name.h"

// Exactly one subcommand is required. Exit status: 0 for --help or --version, 2 for a usage error,
// 1 when the settings fail to load, otherwise what the chosen subcommand returns.
int main(int argc, char** argv) {
    CLI::App app{"VidLoom media library server"};
    app.set_version_flag("--version", "vidloom " + vidloom::build_version());
    app.require_subcommand(1);

    std::string host = "0.0.0.0";
    int port = 8789;
    auto* serve_cmd = app.add_subcommand("serve", "Run the HTTP server");
    serve_cmd->add_option("--host", host, "Address to listen on")->capture_default_str();
    // The range check keeps the later cast to uint16_t from wrapping.
    serve_cmd->add_option("--port", port, "Port to listen on")->check(CLI::Range(0, 65535))->capture_default_str();

    app.add_subcommand("parse-name", "Read file names, one a line, and print how each is recognised, as JSON lines");

    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        return app.exit(e);  // --help, --version
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return 2;  // usage errors
    }
    // parse-name needs no settings and works on standard input and output alone.
    if (app.got_subcommand("parse-name")) return vidloom::library::run_parse_name(std::cin, std::cout);
    if (serve_cmd->parsed()) {
        vidloom::config::Settings settings;
        try {
            // A load failure is printed as one line and ends with status 1, before any server
            // starts.
            settings = vidloom::config::load(vidloom::config::locate_backend_dir());
        } catch (const std::exception& e) {
            std::cerr << "vidloom: " << e.what() << "\n";
            return 1;
        }
        return vidloom::api::serve(settings, host, static_cast<uint16_t>(port));
    }
    return 0;
}
