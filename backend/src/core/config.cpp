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
        auto v = env(name);
        if (!v) {
            auto it = file_.find(name);
            if (it == file_.end()) return std::nullopt;
            v = it->second;
        }
        // A variable left empty sets nothing a user could not set better in the browser.
        if (!text::trim(*v).empty()) given_.insert(name);
        return v;
    }
    // Every variable read so far that had a value.
    const std::set<std::string>& given() const { return given_; }
    std::string get_or(const char* name, const std::string& fallback) const { return get(name).value_or(fallback); }
    std::string trimmed(const char* name, const std::string& fallback) const {
        auto v = get(name);
        return v ? std::string(text::trim(*v)) : fallback;
    }

private:
    std::map<std::string, std::string> file_;
    mutable std::set<std::string> given_;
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

// The folder of the running executable, or the working directory when that cannot be read.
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

namespace {

// The .env file of the backend folder, when there is one.
std::map<std::string, std::string> read_dotenv_file(const fs::path& backend_dir) {
    std::ifstream file(backend_dir / ".env");
    if (!file) return {};
    std::stringstream content;
    content << file.rdbuf();
    return parse_dotenv(content.str());
}

// A whole number from `low` to `high`; nothing when the setting is unset. A set but empty value is refused too.
std::optional<long long> read_whole_number(const SettingReader& read, const char* name, long long low, long long high,
                                           const std::string& what) {
    const auto raw = read.get(name);
    if (!raw) return std::nullopt;
    const auto value = parse_integer(*raw);
    if (!value || *value < low || *value > high)
        throw ConfigError(std::string(name) + " must be " + what + ", got \"" + *raw + "\"");
    return value;
}

// A real number that `fits`; nothing when the setting is unset or blank.
template <typename Fits>
std::optional<double> read_real_number(const SettingReader& read, const char* name, Fits fits,
                                       const std::string& what) {
    const auto raw = read.get(name);
    if (!raw || text::trim(*raw).empty()) return std::nullopt;
    const std::string value(text::trim(*raw));
    char* end = nullptr;
    const double number = std::strtod(value.c_str(), &end);
    if (end != value.c_str() + value.size() || !fits(number))
        throw ConfigError(std::string(name) + " must be " + what + ", got \"" + *raw + "\"");
    return number;
}

// The settings taken as text, never refused: the services the server talks to, their keys, and the tools it runs.
void read_texts(const SettingReader& read, Settings& s) {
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
    s.transmission_url = read.get_or("TRANSMISSION_URL", "http://127.0.0.1:9091/transmission/rpc");
    s.transmission_username = read.trimmed("TRANSMISSION_USERNAME", "");
    s.transmission_password = read.get_or("TRANSMISSION_PASSWORD", "");
    s.prowlarr_url = text::rstrip_slashes(text::trim(read.get_or("PROWLARR_URL", "")));
    s.prowlarr_apikey = read.trimmed("PROWLARR_APIKEY", "");
    s.torznab_url = read.trimmed("TORZNAB_URL", "");
    s.torznab_apikey = read.trimmed("TORZNAB_APIKEY", "");
    s.transcode_preset = read.get_or("VIDLOOM_TRANSCODE_PRESET", "veryfast");
    s.transcode_crf = read.get_or("VIDLOOM_TRANSCODE_CRF", "23");
    s.tmdb_base = text::rstrip_slashes(text::trim(read.get_or("VIDLOOM_TMDB_BASE", s.tmdb_base)));
    s.archive_base = text::rstrip_slashes(text::trim(read.get_or("VIDLOOM_ARCHIVE_BASE", s.archive_base)));
    s.lan_probe_addr = read.trimmed("VIDLOOM_LAN_PROBE_ADDR", s.lan_probe_addr);
}

long long read_intro_seconds(const SettingReader& read) {
    const std::string intro = read.get_or("VIDLOOM_INTRO_SECONDS", "90");
    const auto seconds = parse_integer(intro);
    if (!seconds) throw ConfigError("VIDLOOM_INTRO_SECONDS must be an integer, got \"" + intro + "\"");
    return *seconds;
}

void check_lan_probe_addr(const std::string& address) {
    if (address.empty()) return;
    unsigned char bytes[16];
    if (::inet_pton(AF_INET, address.c_str(), bytes) != 1 && ::inet_pton(AF_INET6, address.c_str(), bytes) != 1)
        throw ConfigError("VIDLOOM_LAN_PROBE_ADDR must be a numeric IPv4 or IPv6 address, got \"" + address + "\"");
}

// The switches and numbers: how the library keeps current, how playback waits, how many workers and connections.
void read_behaviour(const SettingReader& read, Settings& s) {
    read_switch(read, "VIDLOOM_FOLDER_HINTS", s.folder_hints);
    read_switch(read, "VIDLOOM_SYNC_ON_LISTING", s.sync_on_listing);
    read_switch(read, "VIDLOOM_LEGACY_ERROR_STATUSES", s.legacy_error_statuses);
    read_switch(read, "VIDLOOM_CHECK_NEW_FOLDERS", s.check_new_folders);
    if (auto seconds = read_real_number(
            read, "VIDLOOM_TRANSCODE_WAIT_SECONDS", [](double v) { return v > 0 && v <= 3600; },
            "a number of seconds above 0, up to 3600"))
        s.transcode_wait_seconds = *seconds;
    s.watch = true;
    read_switch(read, "VIDLOOM_WATCH", s.watch);
    if (auto minutes = read_real_number(
            read, "VIDLOOM_RESCAN_MINUTES", [](double v) { return v >= 0 && v <= 1e7; },
            "a number of minutes, 0 or more"))
        s.rescan_minutes = *minutes;
    const std::string whole = "a whole number, 0 or more";
    if (auto v = read_whole_number(read, "VIDLOOM_WATCH_SETTLE_MS", 0, 100000000, whole)) s.watch_settle_ms = *v;
    if (auto v = read_whole_number(read, "VIDLOOM_WATCH_MAX_FOLDERS", 0, 100000000, whole)) s.watch_max_folders = *v;
    read_switch(read, "VIDLOOM_TRANSCODE_REMUX", s.transcode_remux);
    if (auto v = read_whole_number(read, "VIDLOOM_WORKERS", 1, 1024, "an integer between 1 and 1024"))
        s.workers = static_cast<int>(*v);
    if (auto v =
            read_whole_number(read, "VIDLOOM_MAX_CONNECTIONS_PER_PEER", 1, 100000, "an integer between 1 and 100000"))
        s.max_connections_per_peer = static_cast<int>(*v);
}

// The data directory, created: relative paths (and the empty path) are taken from the working directory at
// start-up, once.
fs::path make_data_dir(const SettingReader& read, const fs::path& backend_dir) {
    const auto named = read.get("VIDLOOM_DATA_DIR");
    fs::path data = named ? fs::path(*named) : backend_dir / "data";
    std::error_code ec;
    data = data.empty() ? fs::current_path() : fs::absolute(data);
    fs::create_directories(data, ec);
    if (ec || !fs::is_directory(data)) {
        throw ConfigError("cannot create data directory " + data.string() +
                          " (VIDLOOM_DATA_DIR): " + (ec ? ec.message() : std::string("not a directory")));
    }
    fs::path resolved = fs::canonical(data, ec);
    if (ec) throw ConfigError("cannot resolve data directory " + data.string() + ": " + ec.message());
    return resolved;
}

}  // namespace

Settings load(const fs::path& backend_dir) {
    Settings s;
    s.backend_dir = fs::absolute(backend_dir).lexically_normal();
    const SettingReader read(read_dotenv_file(s.backend_dir));

    // Values are read and checked before the data directory is created, so a bad setting leaves nothing behind.
    // The checks run in a fixed order: of several bad settings, the first is the one named.
    read_texts(read, s);
    s.default_intro_end = read_intro_seconds(read);
    check_lan_probe_addr(s.lan_probe_addr);
    read_behaviour(read, s);

    s.data_dir = make_data_dir(read, s.backend_dir);
    s.database_url = s.data_dir / "vidloom.db";
    if (auto dist = read.get("OBREL_DIST_DIR"); dist && !dist->empty()) s.dist_dir = fs::absolute(*dist);
    s.from_environment = read.given();
    return s;
}

}  // namespace vidloom::config
