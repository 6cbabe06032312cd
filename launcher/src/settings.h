#pragma once
// What the launcher knows at start-up: its port, where its files live, how the server is found and started,
// and the environment the server runs with. Fixed for the life of the launcher.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace obrel {

inline constexpr const char* APPLICATION_NAME = "Obrel Server";
inline constexpr uint16_t DEFAULT_PORT = 8789;

enum class BuildMode {
    Packaged,     // run from an installed bundle that carries the server in its Resources folder
    Development,  // run from the build folder of a checkout
};

// The launcher's own environment, by name. Tests hand in their own; the executable reads the process's.
using EnvironmentMap = std::map<std::string, std::string>;
EnvironmentMap process_environment();

struct Settings {
    uint16_t port = DEFAULT_PORT;
    // The address the server listens on. Everyone at home reaches it by default; tests keep it on loopback.
    std::string host = "0.0.0.0";
    BuildMode mode = BuildMode::Development;
    std::filesystem::path support_dir;  // the launcher's own folder
    std::filesystem::path log_file;     // support_dir/server.log
    std::filesystem::path data_dir;     // support_dir/data, the server's data directory
    std::filesystem::path backend_dir;  // the server's installation directory and working directory
    std::filesystem::path dist_dir;     // the front-end files
    std::filesystem::path server_program;
    std::filesystem::path icon_dir;                    // holds the tray icon, "obrel-launcher.svg"
    std::optional<std::filesystem::path> ffmpeg_bin;   // packaged mode, when the bundle carries ffmpeg
    std::optional<std::filesystem::path> ffprobe_bin;  // likewise
    std::string cloud_base;                            // launcher's OBREL_CLOUD_BASE, else the built-in default
    std::string invite;                                // launcher's OBREL_INVITE, else the built-in default

    std::string local_url() const;  // "http://127.0.0.1:{port}"
    // The server's command line: program, "serve", host and port.
    std::vector<std::string> server_command() const;
};

// Works out the settings from the launcher's environment and the resolved path of its executable.
// Throws std::runtime_error when OBREL_MAC_PORT or OBREL_SERVER_HOST cannot be used.
Settings load_settings(const EnvironmentMap& env, const std::filesystem::path& launcher_executable);

// The server's environment: the launcher's own, with the data directory, the front-end folder, the relay
// settings and, in packaged mode, the bundle's ffmpeg tools set over it. Entries are "NAME=value", sorted.
std::vector<std::string> server_environment(const Settings& settings, const EnvironmentMap& launcher_env);

// The built-in relay defaults, fixed when the launcher is built.
std::string default_cloud_base();
std::string default_invite();

}  // namespace obrel
