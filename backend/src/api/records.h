#pragma once
// The JSON records of the API: request bodies for sources and the answer
// shapes of sources, media items and shows. Secrets never leave the server:
// answers carry has_password / has_token instead.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "api/body_reader.h"
#include "catalogue/models.h"

namespace vidloom::api {

// A new source. Parsing throws http::ValidationError (422) for a missing
// field, a wrong type or a null where none is allowed; unknown fields are
// ignored.
struct SourceCreate {
    catalogue::Source row;  // exactly the fields of the body; no id yet

    static SourceCreate parse(const nlohmann::json& body);
};

// A partial update of a source: only the fields the body contained. "kind"
// is not among them.
struct SourceUpdate {
    Patch<std::string> name, path, host, url, username, password, token, config, smb_host, smb_share, smb_username,
        smb_password, smb_domain;
    Patch<int64_t> port;

    static SourceUpdate parse(const nlohmann::json& body);
    bool empty() const;
    // Writes the present fields into the row. A stored share password is only
    // replaced by a real new one (a form that never shows it cannot wipe it);
    // null for the required name or path throws http::ValidationError.
    void apply_to(catalogue::Source& row) const;
};

nlohmann::ordered_json source_out(const catalogue::Source& row, int64_t item_count);
nlohmann::ordered_json media_out(const catalogue::MediaItem& row);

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

}  // namespace vidloom::api
