#pragma once
// The server's settings, read at start from the environment (filled in from
// the backend directory's .env file). They are handed down from the start,
// never looked up from a global. Those a user may edit in the browser are
// kept in the catalogue too (catalogue/settings_store.h); what the environment
// sets wins over them.

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vidloom::config {

// Loading failed: the message names the variable or path at fault.
class ConfigError : public Error {
public:
    explicit ConfigError(const std::string& message) : Error(ErrorKind::Internal, message) {}
};

struct Settings {
    std::filesystem::path backend_dir;
    std::filesystem::path data_dir;
    std::filesystem::path database_url;  // the catalogue file inside DATA_DIR

    std::string access_token;
    std::string cloud_base;
    std::string cloud_invite;
    std::string openlist_url;
    std::string openlist_username = "admin";
    std::string openlist_password;
    std::string tmdb_api_key;
    std::string tmdb_language = "en-US";
    std::string ffmpeg_bin = "ffmpeg";
    std::string ffprobe_bin = "ffprobe";
    long long default_intro_end = 90;
    std::string transmission_url = "http://127.0.0.1:9091/transmission/rpc";
    // The daemon's RPC login (Basic authentication), sent when a user name is set.
    std::string transmission_username;
    std::string transmission_password;
    std::string prowlarr_url;
    std::string prowlarr_apikey;
    std::string torznab_url;
    std::string torznab_apikey;
    std::string transcode_preset = "veryfast";
    std::string transcode_crf = "23";
    // An HLS session copies H.264 video that browsers decode instead of encoding it again.
    bool transcode_remux = true;

    std::string tmdb_base = "https://api.themoviedb.org/3";
    std::string archive_base = "https://archive.org";
    // The address the server's announcement "connects" a UDP socket to, only to learn which local address the
    // system would send from (no packet leaves); a numeric IPv4 or IPv6 address, empty to skip that probe.
    std::string lan_probe_addr = "8.8.8.8";
    int workers = 32;
    // Connections one client address may hold at once.
    int max_connections_per_peer = 128;
    // When a file's own name yields no title, the scanner takes title, year and season from the nearest folders.
    bool folder_hints = true;
    // VIDLOOM_SYNC_ON_LISTING: run the torrent library sync on the listing's own request, before it answers,
    // instead of in the background.
    bool sync_on_listing = false;
    // VIDLOOM_LEGACY_ERROR_STATUSES: answer failures as earlier versions did, for clients written against them: a
    // source that cannot be reached looks like a missing file on /api/stream (404 "file unavailable"), every
    // transcode failure is a 500, a playlist from past the end is an empty one, and any failure of a torrent
    // search is a 502.
    bool legacy_error_statuses = false;
    // VIDLOOM_CHECK_NEW_FOLDERS: a local folder is looked at before it is stored (it must exist and be readable).
    // Off, any absolute path is stored as earlier versions did (a disk that is not mounted yet), and a missing
    // folder shows up when it is scanned.
    bool check_new_folders = true;
    // VIDLOOM_TRANSCODE_WAIT_SECONDS: how long a playlist request waits for a new transcode's first segment.
    double transcode_wait_seconds = 25;
    // VIDLOOM_WATCH (default on when the settings are loaded): local folders are watched and changes reach the
    // catalogue without a scan. Settings built in code (tests, tools) leave it off unless they ask.
    bool watch = false;
    // VIDLOOM_RESCAN_MINUTES: sources that are not watched are rescanned this often; 0 turns it off. Fractions
    // are accepted (0.05 is three seconds).
    double rescan_minutes = 360;
    // VIDLOOM_WATCH_SETTLE_MS: a new or changed file is taken in once its size stayed the same this long.
    long long watch_settle_ms = 1000;
    // VIDLOOM_WATCH_MAX_FOLDERS: most folders the server watches at once, over all sources; 0 leaves only
    // the system's own limit. A source that would go beyond it is rescanned on schedule instead.
    long long watch_max_folders = 0;
    // The front-end folder when OBREL_DIST_DIR names one; otherwise frontend/dist beside the backend folder.
    std::filesystem::path dist_dir;
    // The variables given a value by the environment or the .env file: a setting they name is "set by the
    // environment", and an edit in the browser cannot change it.
    std::set<std::string> from_environment;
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

// A decimal integer with optional white space around it and an optional sign; nothing for anything else.
std::optional<long long> parse_integer(std::string_view raw);

// Parses .env text into assignments (later lines win). Understands comments,
// blank lines, an optional "export " prefix and single or double quotes.
std::map<std::string, std::string> parse_dotenv(const std::string& text);

// Reads every setting from the environment, and from BACKEND_DIR/.env for
// the variables the environment does not set (the file's values are kept
// out of the process environment, so child processes never inherit them),
// then creates the data directory. Throws ConfigError; on failure nothing
// has been created.
Settings load(const std::filesystem::path& backend_dir);

}  // namespace vidloom::config
