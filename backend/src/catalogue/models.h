#pragma once
// The catalogue's row types. Nullable columns are std::optional; JSON
// columns hold their JSON text.

#include <cstdint>
#include <optional>
#include <string>

#include "catalogue/time.h"

namespace vidloom::catalogue {

struct Source {
    int64_t id = 0;
    std::string name;
    std::string kind;
    std::string path;
    std::optional<std::string> host;
    std::optional<int64_t> port;
    std::optional<std::string> url;
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::optional<std::string> token;
    std::optional<std::string> config;
    std::optional<std::string> smb_host;
    std::optional<std::string> smb_share;
    std::optional<std::string> smb_username;
    std::optional<std::string> smb_password;
    std::optional<std::string> smb_domain;
    std::optional<DateTime> created_at;  // set by the database on insert
    std::optional<DateTime> last_scanned_at;
};

struct MediaItem {
    int64_t id = 0;
    int64_t source_id = 0;
    std::string rel_path;
    int64_t file_size = 0;
    std::string container;
    std::string media_type;
    std::string parsed_title;
    std::optional<int64_t> year;
    std::optional<int64_t> season;
    std::optional<int64_t> episode;
    std::optional<int64_t> tmdb_id;
    std::optional<int64_t> show_tmdb_id;
    std::optional<std::string> title;
    std::optional<std::string> overview;
    std::optional<std::string> poster_path;
    std::optional<std::string> stream_url;
    std::optional<std::string> backdrop_path;
    std::optional<double> rating;
    std::optional<std::string> release_date;
    std::optional<int64_t> runtime;
    std::optional<std::string> genres;  // JSON text: list of names
    std::optional<std::string> cast;    // JSON text: list of {name, character, profile_path}
    bool matched = false;
    std::optional<DateTime> created_at;
    std::optional<std::string> video_codec;
    std::optional<std::string> audio_codec;
    bool probed = false;
    std::optional<std::string> torrent_hash;
    bool downloading = false;
    double position_seconds = 0.0;
    double duration_seconds = 0.0;
    bool watched = false;
    std::optional<DateTime> last_watched_at;
    // The match was chosen by hand: scans and the folder watcher keep it as it is.
    bool pinned = false;

    // The last "/"-separated component of rel_path.
    std::string filename() const;
};

struct Indexer {
    int64_t id = 0;
    std::string name;
    std::string kind;
    std::string url;
    std::optional<std::string> api_key;
    bool enabled = true;
    std::optional<DateTime> created_at;
};

struct ServerAuth {
    int64_t id = 1;
    std::string email;
    std::string token;
    std::string user_json = "{}";
    std::optional<DateTime> updated_at;
};

}  // namespace vidloom::catalogue
