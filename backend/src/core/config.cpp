#include "core/config.h"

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

std::string env_or(const char* name, const std::string& fallback) { return env(name).value_or(fallback); }
std::string env_trimmed(const char* name, const std::string& fallback) {
    auto v = env(name);
    return v ? std::string(text::trim(*v)) : fallback;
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

fs::path executable_dir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::current_path() : exe.parent_path();
}

std::mutex g_mutex;
std::unique_ptr<Settings> g_settings;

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
    s.BACKEND_DIR = fs::absolute(backend_dir).lexically_normal();

    if (std::ifstream f(s.BACKEND_DIR / ".env"); f) {
        std::stringstream buf;
        buf << f.rdbuf();
        for (const auto& [key, value] : parse_dotenv(buf.str())) {
            ::setenv(key.c_str(), value.c_str(), /*overwrite=*/0);
            s.dotenv_names.insert(key);
        }
    }

    // Values are read and checked before the data directory is created, so a
    // bad setting leaves nothing behind.
    s.ACCESS_TOKEN = env_trimmed("OBREL_ACCESS_TOKEN", "");
    s.CLOUD_BASE = text::rstrip_slashes(env_or("OBREL_CLOUD_BASE", ""));
    s.CLOUD_INVITE = env_trimmed("OBREL_INVITE", "");
    s.OPENLIST_URL = env_trimmed("OPENLIST_URL", "");
    s.OPENLIST_USERNAME = env_trimmed("OPENLIST_USERNAME", "admin");
    s.OPENLIST_PASSWORD = env_trimmed("OPENLIST_PASSWORD", "");
    s.TMDB_API_KEY = env_trimmed("TMDB_API_KEY", "");
    s.TMDB_LANGUAGE = env_or("TMDB_LANGUAGE", "en-US");
    s.FFMPEG_BIN = env_or("FFMPEG_BIN", "ffmpeg");
    s.FFPROBE_BIN = env_or("FFPROBE_BIN", "ffprobe");
    const std::string intro = env_or("VIDLOOM_INTRO_SECONDS", "90");
    auto intro_value = parse_integer(intro);
    if (!intro_value) throw ConfigError("VIDLOOM_INTRO_SECONDS must be an integer, got \"" + intro + "\"");
    s.DEFAULT_INTRO_END = *intro_value;
    s.TRANSMISSION_URL = env_or("TRANSMISSION_URL", "http://127.0.0.1:9091/transmission/rpc");
    s.PROWLARR_URL = text::rstrip_slashes(text::trim(env_or("PROWLARR_URL", "")));
    s.PROWLARR_APIKEY = env_trimmed("PROWLARR_APIKEY", "");
    s.TORZNAB_URL = env_trimmed("TORZNAB_URL", "");
    s.TORZNAB_APIKEY = env_trimmed("TORZNAB_APIKEY", "");
    s.TRANSCODE_PRESET = env_or("VIDLOOM_TRANSCODE_PRESET", "veryfast");
    s.TRANSCODE_CRF = env_or("VIDLOOM_TRANSCODE_CRF", "23");
    s.TMDB_BASE = text::rstrip_slashes(text::trim(env_or("VIDLOOM_TMDB_BASE", s.TMDB_BASE)));
    s.ARCHIVE_BASE = text::rstrip_slashes(text::trim(env_or("VIDLOOM_ARCHIVE_BASE", s.ARCHIVE_BASE)));
    if (auto w = env("VIDLOOM_WORKERS")) {
        auto n = parse_integer(*w);
        if (!n || *n < 1 || *n > 1024)
            throw ConfigError("VIDLOOM_WORKERS must be an integer between 1 and 1024, got \"" + *w + "\"");
        s.WORKERS = static_cast<int>(*n);
    }
    if (auto m = env("VIDLOOM_MAX_CONNECTIONS_PER_PEER")) {
        auto n = parse_integer(*m);
        if (!n || *n < 1 || *n > 100000)
            throw ConfigError("VIDLOOM_MAX_CONNECTIONS_PER_PEER must be an integer between 1 and 100000, got \"" + *m +
                              "\"");
        s.MAX_CONNECTIONS_PER_PEER = static_cast<int>(*n);
    }

    // The data directory: relative paths (and the empty path) are taken from
    // the working directory at start-up, once.
    fs::path data = env("VIDLOOM_DATA_DIR") ? fs::path(*env("VIDLOOM_DATA_DIR")) : s.BACKEND_DIR / "data";
    std::error_code ec;
    data = data.empty() ? fs::current_path() : fs::absolute(data);
    fs::create_directories(data, ec);
    if (ec || !fs::is_directory(data)) {
        throw ConfigError("cannot create data directory " + data.string() +
                          " (VIDLOOM_DATA_DIR): " + (ec ? ec.message() : std::string("not a directory")));
    }
    s.DATA_DIR = fs::canonical(data, ec);
    if (ec) throw ConfigError("cannot resolve data directory " + data.string() + ": " + ec.message());
    s.DATABASE_URL = s.DATA_DIR / "vidloom.db";
    return s;
}

const Settings& init(const fs::path& backend_dir) {
    std::lock_guard lock(g_mutex);
    if (!g_settings) g_settings = std::make_unique<Settings>(load(backend_dir));
    return *g_settings;
}

const Settings& get() {
    std::lock_guard lock(g_mutex);
    if (!g_settings) throw std::logic_error("configuration used before it was loaded");
    return *g_settings;
}

std::set<std::string> dotenv_names() {
    std::lock_guard lock(g_mutex);
    return g_settings ? g_settings->dotenv_names : std::set<std::string>();
}

void set_for_tests(Settings settings) {
    std::lock_guard lock(g_mutex);
    g_settings = std::make_unique<Settings>(std::move(settings));
}

}  // namespace vidloom::config
