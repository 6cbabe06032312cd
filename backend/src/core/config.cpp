#include "core/config.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <tuple>

#include "core/text.h"

namespace fs = std::filesystem;

namespace vidloom::config {

const std::set<std::string> VIDEO_EXTENSIONS = {".mpeg", ".mp4", ".m4v",  ".flv", ".avi", ".wmv",
                                                ".mpg",  ".mkv", ".webm", ".mov", ".m2ts"};
const std::set<std::string> IGNORE_DIRS = {".Trash",      ".svn",          ".gradle", "build",        ".git",
                                           "dist",        ".Trashes",      "venv",    ".next",        ".venv",
                                           "Library",     ".nuxt",         ".hg",     "node_modules", ".cache",
                                           "__pycache__", "site-packages", "target",  ".pnpm-store"};
const std::set<std::string> BROWSER_FRIENDLY_EXTENSIONS = {".mp4", ".m4v", ".webm", ".mov"};
const std::set<std::string> BROWSER_FRIENDLY_CONTAINERS = {"mp4", "m4v", "webm", "mov"};
const std::set<std::string> BROWSER_VIDEO_CODECS = {"avc1", "vp9", "av1", "h264", "vp8", "av01"};
const std::set<std::string> BROWSER_AUDIO_CODECS = {"mp3", "vorbis", "aac", "opus", "flac"};

namespace {

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

// The server's settings: the environment, then the .env file for what the environment lacks. The file's
// values stay in here and never enter the process environment, so the children we start never see them.
class SettingReader {
public:
    explicit SettingReader(std::map<std::string, std::string> file_values) : file_(std::move(file_values)) {}
    std::optional<std::string> get(const char* name) const {
        if (auto v = env(name)) return v;
        auto it = file_.find(name);
        if (it == file_.end()) return std::nullopt;
        return it->second;
    }
    std::string get_or(const char* name, const std::string& fallback) const { return get(name).value_or(fallback); }
    std::string trimmed(const char* name, const std::string& fallback) const {
        auto v = get(name);
        return v ? std::string(text::trim(*v)) : fallback;
    }

private:
    std::map<std::string, std::string> file_;
};

// A 0/1 switch: "0" turns it off, "1" on, unset or empty keeps `value` as it is.
void read_switch(const SettingReader& read, const char* name, bool& value) {
    const auto raw = read.get(name);
    if (!raw) return;
    const std::string trimmed(text::trim(*raw));
    if (trimmed == "0")
        value = false;
    else if (trimmed == "1")
        value = true;
    else if (!trimmed.empty())
        throw ConfigError(std::string(name) + " must be 0 or 1, got \"" + *raw + "\"");
}

// A decimal integer with optional white space around it and an optional sign.
std::optional<long long> parse_integer(std::string_view raw) {
    std::string_view s = text::trim(raw);
    size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    if (i == s.size() || s.size() - i > 18) return std::nullopt;
    long long value = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        value = value * 10 + (s[i] - '0');
    }
    return negative ? -value : value;
}

// A switch: "1" on, "0" off, empty or unset keeps the default; anything else is refused.
fs::path executable_dir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::current_path() : exe.parent_path();
}

}  // namespace

fs::path locate_backend_dir() {
    if (auto v = env("VIDLOOM_BACKEND_DIR"); v && !v->empty()) return fs::absolute(*v).lexically_normal();
    std::error_code ec;
    fs::path built_from = VIDLOOM_SOURCE_BACKEND_DIR;
    if (fs::is_directory(built_from, ec)) return built_from;
    return executable_dir();
}

std::map<std::string, std::string> parse_dotenv(const std::string& content) {
    std::map<std::string, std::string> out;
    std::istringstream in(content);
    std::string raw;
    while (std::getline(in, raw)) {
        std::string_view line = text::trim(raw);
        if (line.empty() || line.front() == '#') continue;
        if (line.substr(0, 7) == "export " || line.substr(0, 7) == "export\t") line = text::trim(line.substr(7));
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = text::trim(line.substr(0, eq));
        std::string_view value = text::trim(line.substr(eq + 1));
        if (key.empty()) continue;
        if (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
            const char quote = value.front();
            const size_t close = value.find(quote, 1);
            // An unclosed quote keeps the rest of the line as the value.
            value = close == std::string_view::npos ? value.substr(1) : value.substr(1, close - 1);
        } else if (const size_t hash = value.find(" #"); hash != std::string_view::npos) {
            value = text::trim(value.substr(0, hash));
        }
        out[std::string(key)] = std::string(value);
    }
    return out;
}

Settings load(const fs::path& backend_dir) {
    Settings s;
    s.backend_dir = fs::absolute(backend_dir).lexically_normal();

    std::map<std::string, std::string> file_values;
    if (std::ifstream f(s.backend_dir / ".env"); f) {
        std::stringstream buf;
        buf << f.rdbuf();
        file_values = parse_dotenv(buf.str());
    }
    const SettingReader read(std::move(file_values));

    // Values are read and checked before the data directory is created, so a
    // bad setting leaves nothing behind.
    s.access_token = read.trimmed("OBREL_ACCESS_TOKEN", "");
    s.cloud_base = text::rstrip_slashes(read.get_or("OBREL_CLOUD_BASE", ""));
    s.cloud_invite = read.trimmed("OBREL_INVITE", "");
    s.openlist_url = read.trimmed("OPENLIST_URL", "");
    s.openlist_username = read.trimmed("OPENLIST_USERNAME", "admin");
    s.openlist_password = read.trimmed("OPENLIST_PASSWORD", "");
    s.tmdb_api_key = read.trimmed("TMDB_API_KEY", "");
    s.tmdb_language = read.get_or("TMDB_LANGUAGE", "en-US");
    s.ffmpeg_bin = read.get_or("FFMPEG_BIN", "ffmpeg");
    s.ffprobe_bin = read.get_or("FFPROBE_BIN", "ffprobe");
    const std::string intro = read.get_or("VIDLOOM_INTRO_SECONDS", "90");
    auto intro_value = parse_integer(intro);
    if (!intro_value) throw ConfigError("VIDLOOM_INTRO_SECONDS must be an integer, got \"" + intro + "\"");
    s.default_intro_end = *intro_value;
    s.transmission_url = read.get_or("TRANSMISSION_URL", "http://127.0.0.1:9091/transmission/rpc");
    s.prowlarr_url = text::rstrip_slashes(text::trim(read.get_or("PROWLARR_URL", "")));
    s.prowlarr_apikey = read.trimmed("PROWLARR_APIKEY", "");
    s.torznab_url = read.trimmed("TORZNAB_URL", "");
    s.torznab_apikey = read.trimmed("TORZNAB_APIKEY", "");
    s.transcode_preset = read.get_or("VIDLOOM_TRANSCODE_PRESET", "veryfast");
    s.transcode_crf = read.get_or("VIDLOOM_TRANSCODE_CRF", "23");
    s.tmdb_base = text::rstrip_slashes(text::trim(read.get_or("VIDLOOM_TMDB_BASE", s.tmdb_base)));
    s.archive_base = text::rstrip_slashes(text::trim(read.get_or("VIDLOOM_ARCHIVE_BASE", s.archive_base)));
    s.lan_probe_addr = read.trimmed("VIDLOOM_LAN_PROBE_ADDR", s.lan_probe_addr);
    if (!s.lan_probe_addr.empty()) {
        unsigned char address[16];
        if (::inet_pton(AF_INET, s.lan_probe_addr.c_str(), address) != 1 &&
            ::inet_pton(AF_INET6, s.lan_probe_addr.c_str(), address) != 1)
            throw ConfigError("VIDLOOM_LAN_PROBE_ADDR must be a numeric IPv4 or IPv6 address, got \"" +
                              s.lan_probe_addr + "\"");
    }
    read_switch(read, "VIDLOOM_FOLDER_HINTS", s.folder_hints);
    read_switch(read, "VIDLOOM_SYNC_ON_LISTING", s.sync_on_listing);
    read_switch(read, "VIDLOOM_LEGACY_ERROR_STATUSES", s.legacy_error_statuses);
    if (auto r = read.get("VIDLOOM_TRANSCODE_WAIT_SECONDS"); r && !text::trim(*r).empty()) {
        const std::string value(text::trim(*r));
        char* end = nullptr;
        const double seconds = std::strtod(value.c_str(), &end);
        if (end != value.c_str() + value.size() || !(seconds > 0) || seconds > 3600)
            throw ConfigError("VIDLOOM_TRANSCODE_WAIT_SECONDS must be a number of seconds above 0, up to 3600, got \"" +
                              *r + "\"");
        s.transcode_wait_seconds = seconds;
    }
    s.watch = true;
    read_switch(read, "VIDLOOM_WATCH", s.watch);
    if (auto r = read.get("VIDLOOM_RESCAN_MINUTES"); r && !text::trim(*r).empty()) {
        const std::string value(text::trim(*r));
        char* end = nullptr;
        const double minutes = std::strtod(value.c_str(), &end);
        if (end != value.c_str() + value.size() || !(minutes >= 0) || minutes > 1e7)
            throw ConfigError("VIDLOOM_RESCAN_MINUTES must be a number of minutes, 0 or more, got \"" + *r + "\"");
        s.rescan_minutes = minutes;
    }
    for (auto [name, target, low] : {std::tuple{"VIDLOOM_WATCH_SETTLE_MS", &s.watch_settle_ms, 0LL},
                                     std::tuple{"VIDLOOM_WATCH_MAX_FOLDERS", &s.watch_max_folders, 0LL}}) {
        if (auto v = read.get(name)) {
            auto n = parse_integer(*v);
            if (!n || *n < low || *n > 100000000)
                throw ConfigError(std::string(name) + " must be a whole number, 0 or more, got \"" + *v + "\"");
            *target = *n;
        }
    }
    read_switch(read, "VIDLOOM_TRANSCODE_REMUX", s.transcode_remux);
    if (auto w = read.get("VIDLOOM_WORKERS")) {
        auto n = parse_integer(*w);
        if (!n || *n < 1 || *n > 1024)
            throw ConfigError("VIDLOOM_WORKERS must be an integer between 1 and 1024, got \"" + *w + "\"");
        s.workers = static_cast<int>(*n);
    }
    if (auto m = read.get("VIDLOOM_MAX_CONNECTIONS_PER_PEER")) {
        auto n = parse_integer(*m);
        if (!n || *n < 1 || *n > 100000)
            throw ConfigError("VIDLOOM_MAX_CONNECTIONS_PER_PEER must be an integer between 1 and 100000, got \"" + *m +
                              "\"");
        s.max_connections_per_peer = static_cast<int>(*n);
    }

    // The data directory: relative paths (and the empty path) are taken from
    // the working directory at start-up, once.
    fs::path data = read.get("VIDLOOM_DATA_DIR") ? fs::path(*read.get("VIDLOOM_DATA_DIR")) : s.backend_dir / "data";
    std::error_code ec;
    data = data.empty() ? fs::current_path() : fs::absolute(data);
    fs::create_directories(data, ec);
    if (ec || !fs::is_directory(data)) {
        throw ConfigError("cannot create data directory " + data.string() +
                          " (VIDLOOM_DATA_DIR): " + (ec ? ec.message() : std::string("not a directory")));
    }
    s.data_dir = fs::canonical(data, ec);
    if (ec) throw ConfigError("cannot resolve data directory " + data.string() + ": " + ec.message());
    s.database_url = s.data_dir / "vidloom.db";
    if (auto dist = read.get("OBREL_DIST_DIR"); dist && !dist->empty()) s.dist_dir = fs::absolute(*dist);
    return s;
}

}  // namespace vidloom::config
