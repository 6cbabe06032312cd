#pragma once
// The JSON records of the API: request bodies for sources and the answer
// shapes of sources, media items and shows. Secrets never leave the server:
// answers carry has_password / has_token instead.

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>

#include "catalogue/models.h"
#include "catalogue/sqlite.h"

namespace vidloom::catalogue {

struct SourceCreate {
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

    // Throws http::ValidationError (422) for a missing field, a wrong type or
    // a null where none is allowed; unknown fields are ignored.
    static SourceCreate parse(const nlohmann::json& body);
    // The new row, holding exactly these fields.
    Source to_row() const;
};

// A partial update: only the fields the body contained, null included
// (stored as an empty Value). "kind" is not among them.
struct SourceUpdate {
    std::map<std::string, Value> fields;

    static SourceUpdate parse(const nlohmann::json& body);
    bool has(const std::string& name) const { return fields.count(name) > 0; }
};

nlohmann::ordered_json source_out(const Source& row, int64_t item_count);
nlohmann::ordered_json media_out(const MediaItem& row);

struct ShowOut {
    std::optional<int64_t> show_tmdb_id;
    std::string title;
    std::optional<std::string> poster_path;
    std::optional<std::string> backdrop_path;
    std::optional<std::string> overview;
    std::optional<double> rating;
    std::optional<std::string> genres;  // JSON text
    std::optional<std::string> cast;    // JSON text
    int64_t episode_count = 0;

    nlohmann::ordered_json to_json() const;
};

}  // namespace vidloom::catalogue
