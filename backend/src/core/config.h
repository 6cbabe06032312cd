#pragma once
// Process-wide settings, read once at start from the environment (filled in
// from the backend directory's .env file) and never changed afterwards.

#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <string>

namespace vidloom::config {

// Loading failed: the message names the variable or path at fault.
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Settings {
    std::filesystem::path BACKEND_DIR;
    std::filesystem::path DATA_DIR;
    std::filesystem::path DATABASE_URL;  // the catalogue file inside DATA_DIR

    std::string ACCESS_TOKEN;
    std::string CLOUD_BASE;
    std::string CLOUD_INVITE;
    std::string OPENLIST_URL;
    std::string OPENLIST_USERNAME = "admin";
    std::string OPENLIST_PASSWORD;
    std::string TMDB_API_KEY;
    std::string TMDB_LANGUAGE = "en-US";
    std::string FFMPEG_BIN = "ffmpeg";
    std::string FFPROBE_BIN = "ffprobe";
    long long DEFAULT_INTRO_END = 90;
    std::string TRANSMISSION_URL = "http://127.0.0.1:9091/transmission/rpc";
    std::string PROWLARR_URL;
    std::string PROWLARR_APIKEY;
    std::string TORZNAB_URL;
    std::string TORZNAB_APIKEY;
    std::string TRANSCODE_PRESET = "veryfast";
    std::string TRANSCODE_CRF = "23";

    std::string TMDB_BASE = "https://api.themoviedb.org/3";
    std::string ARCHIVE_BASE = "https://archive.org";
    int WORKERS = 32;
    // Connections one client address may hold at once.
    int MAX_CONNECTIONS_PER_PEER = 128;

    // Every name the backend's .env file assigns (whether or not the environment already had it): values
    // meant for this server, which child processes are not given.
    std::set<std::string> dotenv_names;
};

inline const std::string TMDB_IMAGE_BASE = "https://image.tmdb.org/t/p";
inline constexpr int HLS_SEGMENT_SECONDS = 4;

extern const std::set<std::string> VIDEO_EXTENSIONS;
extern const std::set<std::string> IGNORE_DIRS;
extern const std::set<std::string> BROWSER_FRIENDLY_EXTENSIONS;
extern const std::set<std::string> BROWSER_FRIENDLY_CONTAINERS;
extern const std::set<std::string> BROWSER_VIDEO_CODECS;
extern const std::set<std::string> BROWSER_AUDIO_CODECS;

// The backend directory: VIDLOOM_BACKEND_DIR when set; otherwise the backend/
// directory of the checkout this executable was built from, when it exists;
// otherwise the directory of the running executable.
std::filesystem::path locate_backend_dir();

// Parses .env text into assignments (later lines win). Understands comments,
// blank lines, an optional "export " prefix and single or double quotes.
std::map<std::string, std::string> parse_dotenv(const std::string& text);

// Reads BACKEND_DIR/.env into the environment without overriding variables
// that are already set, then reads every setting and creates the data
// directory. Throws ConfigError; on failure nothing has been created.
Settings load(const std::filesystem::path& backend_dir);

// Loads the process-wide settings once; later calls return the same values.
const Settings& init(const std::filesystem::path& backend_dir);
// The process-wide settings; init() must have run.
const Settings& get();
// The .env names of the process-wide settings; empty before init().
std::set<std::string> dotenv_names();
// Tests only: replace the process-wide settings.
void set_for_tests(Settings settings);

}  // namespace vidloom::config
