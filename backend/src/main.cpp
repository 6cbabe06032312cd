// The vidloom command line.
#include <CLI/CLI.hpp>

#include <iostream>

int main(int argc, char** argv) {
    CLI::App app{"VidLoom media library server"};
    app.set_version_flag("--version", std::string("vidloom ") + VIDLOOM_VERSION);
    app.require_subcommand(1);
    CLI11_PARSE(app, argc, argv);
    return 0;
}
