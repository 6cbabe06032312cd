/*
 * Builds source rows from create and update bodies, and turns source rows, media item rows and
 * show records into JSON answers. A single table, TEXT_FIELDS, drives all the text fields of a
 * source: create parsing, update parsing, the emptiness check and apply_to all walk it in the same
 * order. Adding a text column therefore takes one entry there, together with the matching
 * SourceUpdate member and Source column. Create fills a fresh row directly, while an update keeps
 * Patch values until apply_to writes them. As the code uses a Patch, its outer level says the
 * field was in the body and its inner level says it was not null.
 */
#include "api/records.h"

#include <nlohmann/json.hpp>

#include <variant>

#include "http/http.h"

namespace vidloom::api {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

using catalogue::MediaItem;
using catalogue::Source;

// The text fields of a source body: the JSON name, where an update keeps it,
// and the row member it lands in. "name" and "path" are required columns.
struct TextField {
    const char* name;
    Patch<std::string> SourceUpdate::*patch;
    // Each field points either at a required string column or at a nullable one, and the visits
    // below branch on which.
    std::variant<std::string Source::*, std::optional<std::string> Source::*> column;
};

// The order here is the order fields are read and checked, and so the order of validation errors
// and of writes in apply_to.
const TextField TEXT_FIELDS[] = {
    {"name", &SourceUpdate::name, &Source::name},
    {"path", &SourceUpdate::path, &Source::path},
    {"host", &SourceUpdate::host, &Source::host},
    {"url", &SourceUpdate::url, &Source::url},
    {"username", &SourceUpdate::username, &Source::username},
    {"password", &SourceUpdate::password, &Source::password},
    {"token", &SourceUpdate::token, &Source::token},
    {"config", &SourceUpdate::config, &Source::config},
    {"smb_host", &SourceUpdate::smb_host, &Source::smb_host},
    {"smb_share", &SourceUpdate::smb_share, &Source::smb_share},
    {"smb_username", &SourceUpdate::smb_username, &Source::smb_username},
    {"smb_password", &SourceUpdate::smb_password, &Source::smb_password},
    {"smb_domain", &SourceUpdate::smb_domain, &Source::smb_domain},
};

template <typename T>
json or_null(const std::optional<T>& v) {
    return v ? json(*v) : json(nullptr);
}

// JSON text of a list column; unreadable text shows as null.
json json_column(const std::optional<std::string>& text) {
    if (!text) return nullptr;
    // With exceptions off, bad text comes back as a discarded value instead of throwing, so one
    // broken column cannot fail a whole answer.
    auto parsed = json::parse(*text, nullptr, false);
    return parsed.is_discarded() ? json(nullptr) : parsed;
}

// An empty string counts as no secret: a token stored as "" reports has_token false.
bool non_empty(const std::optional<std::string>& v) { return v && !v->empty(); }

}  // namespace

SourceCreate SourceCreate::parse(const json& body) {
    BodyReader r(body);
    SourceCreate c;
    Source& row = c.row;
    Patch<std::string> kind;
    // Failures are listed in the order the fields are read: name, kind, path, host, port, then the rest.
    for (const auto& field : TEXT_FIELDS) {
        const std::string_view name = field.name;
        // Only "name" must be present; "path" may be left out but not sent as null; every other
        // text field may be absent or null.
        const Need need = name == "name" ? Need::Required : name == "path" ? Need::NotNull : Need::Optional;
        const Patch<std::string> value = r.text(field.name, need);
        std::visit(
            [&](auto member) {
                using Member = std::remove_reference_t<decltype(row.*member)>;
                if constexpr (std::is_same_v<Member, std::string>) {
                    // A required column takes "" when the field is absent, so a body without
                    // "path" stores an empty path.
                    row.*member = value && *value ? **value : std::string();
                } else {
                    // For a nullable column, an absent field and a null both store nullopt.
                    row.*member = value ? *value : std::nullopt;
                }
            },
            field.column);
        // Reading kind straight after name puts its error second, before path's.
        if (name == "name") kind = r.text("kind", Need::Required);
        if (name == "host") {
            // Port is read straight after host so that its error follows host's; only a port
            // present in the body is copied, and a null one copies nullopt.
            if (auto port = r.integer("port", Need::Optional)) row.port = *port;
        }
    }
    r.finish();
    row.kind = kind && *kind ? **kind : std::string();
    return c;
}

SourceUpdate SourceUpdate::parse(const json& body) {
    BodyReader r(body);
    SourceUpdate u;
    // Every field is Optional here, so a null name or path passes parsing; apply_to is where it is
    // refused.
    for (const auto& field : TEXT_FIELDS) u.*field.patch = r.text(field.name, Need::Optional);
    u.port = r.integer("port", Need::Optional);
    r.finish();
    return u;
}

// A body with no known field, for example one with only unknown keys, reads as empty.
bool SourceUpdate::empty() const {
    for (const auto& field : TEXT_FIELDS)
        if (this->*field.patch) return false;
    return !port;
}

void SourceUpdate::apply_to(Source& row) const {
    for (const auto& field : TEXT_FIELDS) {
        const Patch<std::string>& patch = this->*field.patch;
        if (!patch) continue;
        // A null or "" smb_password leaves the row's share password as it is; "password" has no
        // such rule, and a null for it clears the column.
        if (field.patch == &SourceUpdate::smb_password && (!*patch || (*patch)->empty())) continue;
        std::visit(
            [&](auto member) {
                using Member = std::remove_reference_t<decltype(row.*member)>;
                if constexpr (std::is_same_v<Member, std::string>) {
                    // Fields are written in table order, so a null path throws after a new name
                    // has already been written into row.
                    if (!*patch)
                        throw http::ValidationError(
                            {{{"body", field.name}, "Input should be a valid string", "string_type"}});
                    row.*member = **patch;
                } else {
                    row.*member = *patch;
                }
            },
            field.column);
    }
    // A present port is written even when it is null, which clears it.
    if (port) row.port = *port;
}

// item_count comes from the caller; the row itself does not carry it.
ordered_json source_out(const Source& row, int64_t item_count) {
    ordered_json o;
    o["id"] = row.id;
    o["name"] = row.name;
    o["kind"] = row.kind;
    o["path"] = row.path;
    o["host"] = or_null(row.host);
    o["port"] = or_null(row.port);
    o["url"] = or_null(row.url);
    o["username"] = or_null(row.username);
    o["has_token"] = non_empty(row.token);
    o["smb_host"] = or_null(row.smb_host);
    o["smb_share"] = or_null(row.smb_share);
    o["smb_username"] = or_null(row.smb_username);
    // One flag covers both the source password and the share password.
    o["has_password"] = non_empty(row.password) || non_empty(row.smb_password);
    // Null when the source has never been scanned; otherwise ISO text from catalogue::iso_time.
    o["last_scanned_at"] = row.last_scanned_at ? json(catalogue::iso_time(*row.last_scanned_at)) : json(nullptr);
    o["item_count"] = item_count;
    return o;
}

ordered_json media_out(const MediaItem& row) {
    ordered_json o;
    o["id"] = row.id;
    o["source_id"] = row.source_id;
    o["media_type"] = row.media_type;
    o["parsed_title"] = row.parsed_title;
    o["title"] = or_null(row.title);
    o["year"] = or_null(row.year);
    o["season"] = or_null(row.season);
    o["episode"] = or_null(row.episode);
    o["overview"] = or_null(row.overview);
    o["poster_path"] = or_null(row.poster_path);
    o["backdrop_path"] = or_null(row.backdrop_path);
    o["rating"] = or_null(row.rating);
    o["release_date"] = or_null(row.release_date);
    o["runtime"] = or_null(row.runtime);
    o["genres"] = json_column(row.genres);
    o["cast"] = json_column(row.cast);
    o["container"] = row.container;
    o["filename"] = row.filename();
    o["matched"] = row.matched;
    o["downloading"] = row.downloading;
    o["torrent_hash"] = or_null(row.torrent_hash);
    o["position_seconds"] = row.position_seconds;
    o["duration_seconds"] = row.duration_seconds;
    o["watched"] = row.watched;
    return o;
}

// Genres and cast are held as JSON text and parsed the same way as on a media row, with unreadable
// text shown as null.
ordered_json ShowOut::to_json() const {
    ordered_json o;
    o["show_tmdb_id"] = or_null(show_tmdb_id);
    o["title"] = title;
    o["poster_path"] = or_null(poster_path);
    o["backdrop_path"] = or_null(backdrop_path);
    o["overview"] = or_null(overview);
    o["rating"] = or_null(rating);
    o["genres"] = json_column(genres);
    o["cast"] = json_column(cast);
    o["episode_count"] = episode_count;
    return o;
}

}  // namespace vidloom::api
