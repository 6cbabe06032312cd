#include "settings.h"

#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <stdexcept>

extern char** environ;

namespace obrel {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> lookup(const EnvironmentMap& env, const std::string& name) {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

uint16_t parse_port(const std::string& raw) {
    const std::string text = trimmed(raw);
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535) {
        throw std::runtime_error("OBREL_MAC_PORT must be a port number from 1 to 65535, not \"" + raw + "\"");
    }
    return static_cast<uint16_t>(value);
}

fs::path home_dir(const EnvironmentMap& env) {
    if (auto home = lookup(env, "HOME"); home && !home->empty()) return *home;
    if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) return entry->pw_dir;
    return fs::current_path();
}

// The desktop's per-user data folder: XDG_DATA_HOME when it holds an absolute path (a relative one is to be
// ignored), else ~/.local/share.
fs::path user_data_dir(const EnvironmentMap& env) {
    if (auto xdg = lookup(env, "XDG_DATA_HOME"); xdg && !xdg->empty() && fs::path(*xdg).is_absolute()) return *xdg;
    return home_dir(env) / ".local" / "share";
}

bool is_executable_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

EnvironmentMap process_environment() {
    EnvironmentMap out;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const auto eq = text.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        out.emplace(text.substr(0, eq), text.substr(eq + 1));
    }
    return out;
}

std::string default_cloud_base() { return OBREL_DEFAULT_CLOUD_BASE; }
std::string default_invite() { return OBREL_DEFAULT_INVITE; }

std::string Settings::local_url() const { return "http://127.0.0.1:" + std::to_string(port); }

std::vector<std::string> Settings::server_command() const {
    return {server_program.string(), "serve", "--host", host, "--port", std::to_string(port)};
}

Settings load_settings(const EnvironmentMap& env, const fs::path& launcher_executable) {
    Settings s;
    if (auto port = lookup(env, "OBREL_MAC_PORT")) s.port = parse_port(*port);
    if (auto host = lookup(env, "OBREL_SERVER_HOST")) {
        s.host = trimmed(*host);
        if (s.host.empty()) throw std::runtime_error("OBREL_SERVER_HOST must name an address to listen on");
    }
    s.support_dir = user_data_dir(env) / APPLICATION_NAME;
    s.log_file = s.support_dir / "server.log";
    s.data_dir = s.support_dir / "data";

    // An installed bundle keeps the server two levels above the launcher, in "Resources"
    // (prefix/bin/obrel-launcher next to prefix/Resources).
    std::error_code ec;
    fs::path executable = fs::canonical(launcher_executable, ec);
    if (ec) executable = fs::absolute(launcher_executable);
    const fs::path resources = executable.parent_path().parent_path() / "Resources";
    if (fs::is_directory(resources / "backend", ec)) {
        s.mode = BuildMode::Packaged;
        s.backend_dir = resources / "backend";
        s.dist_dir = resources / "dist";
        s.server_program = resources / "bin" / "vidloom";
        s.icon_dir = resources / "icons";
        // A Linux bundle normally leaves ffmpeg to the system; the tools are named only when it carries them.
        if (is_executable_file(resources / "bin" / "ffmpeg")) s.ffmpeg_bin = resources / "bin" / "ffmpeg";
        if (is_executable_file(resources / "bin" / "ffprobe")) s.ffprobe_bin = resources / "bin" / "ffprobe";
    } else {
        // The checkout the launcher was built from, and the server built beside the launcher.
        const fs::path source_root = OBREL_SOURCE_ROOT;
        s.mode = BuildMode::Development;
        s.backend_dir = source_root / "backend";
        s.dist_dir = source_root / "frontend" / "dist";
        s.server_program = executable.parent_path() / "vidloom";
        s.icon_dir = source_root / "packaging";
    }

    s.cloud_base = lookup(env, "OBREL_CLOUD_BASE").value_or(default_cloud_base());
    s.invite = lookup(env, "OBREL_INVITE").value_or(default_invite());
    return s;
}

std::vector<std::string> server_environment(const Settings& settings, const EnvironmentMap& launcher_env) {
    EnvironmentMap env = launcher_env;
    env["VIDLOOM_DATA_DIR"] = settings.data_dir.string();
    env["OBREL_DIST_DIR"] = settings.dist_dir.string();
    // An empty relay address means no relay: it is then left to the server's own .env instead of hiding it.
    if (!settings.cloud_base.empty()) env["OBREL_CLOUD_BASE"] = settings.cloud_base;
    env["OBREL_INVITE"] = settings.invite;
    if (settings.mode == BuildMode::Packaged) {
        // The bundle's server is not where its build put it: name its installation directory.
        env["VIDLOOM_BACKEND_DIR"] = settings.backend_dir.string();
        if (settings.ffmpeg_bin) env["FFMPEG_BIN"] = settings.ffmpeg_bin->string();
        if (settings.ffprobe_bin) env["FFPROBE_BIN"] = settings.ffprobe_bin->string();
    }
    std::vector<std::string> out;
    out.reserve(env.size());
    for (const auto& [name, value] : env) out.push_back(name + "=" + value);
    return out;
}

}  // namespace obrel
