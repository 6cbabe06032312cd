/*
 * Parses JSON request bodies for sources into SourceCreate and SourceUpdate, and turns source,
 * item and show rows into JSON answers. A FieldReader reads one named field at a time, records an
 * issue for each missing, null or mistyped field, and throws them all at once in finish(), so one
 * answer lists every problem of a body. Each parse reads every field before finish() and uses the
 * values only afterwards. The answer builders write keys in a fixed order through ordered_json and
 * turn an absent optional into null.
 */
#include "catalogue/records.h"

#include <cmath>

#include "http/http.h"

namespace vidloom::catalogue {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Required must be present and not null; NotNull may be absent but not null; Optional may be
// absent or null.
enum class Need { Required, NotNull, Optional };

// The text members a partial update may carry; "kind" is not listed, so an update body cannot
// change it.
const char* const TEXT_FIELDS[] = {"name",     "path",     "host",   "url",      "username",     "password",
                                   "token",    "config",   "smb_host", "smb_share", "smb_username", "smb_password",
                                   "smb_domain"};

// Reads body fields into Values, collecting every failure before throwing.
class FieldReader {
public:
    // A body that is not an object fails at once with a single issue, since no field could be read
    // from it.
    explicit FieldReader(const json& body) : body_(body) {
        if (!body.is_object()) {
            issues_.push_back({{"body"}, "Input should be a valid dictionary", "dict_type"});
            throw http::ValidationError(issues_);
        }
    }

    // nullopt: absent. A present null is an empty Value.
    std::optional<Value> text(const char* name, Need need) { return read(name, need, false); }
    std::optional<Value> integer(const char* name, Need need) { return read(name, need, true); }

    // Must follow every read: issues recorded by reads after it are never thrown.
    void finish() const {
        if (!issues_.empty()) throw http::ValidationError(issues_);
    }

private:
    // A failed read still returns an empty Value instead of throwing, so the caller can go on
    // reading and every issue of the body is collected.
    std::optional<Value> read(const char* name, Need need, bool as_integer) {
        auto it = body_.find(name);
        if (it == body_.end()) {
            if (need == Need::Required) issues_.push_back({{"body", name}, "Field required", "missing"});
            return std::nullopt;
        }
        if (it->is_null()) {
            if (need != Need::Optional)
                issues_.push_back({{"body", name},
                                   as_integer ? "Input should be a valid integer" : "Input should be a valid string",
                                   as_integer ? "int_type" : "string_type"});
            return Value{};
        }
        if (!as_integer) {
            if (it->is_string()) return Value{it->get<std::string>()};
            issues_.push_back({{"body", name}, "Input should be a valid string", "string_type"});
            return Value{};
        }
        if (auto v = to_integer(*it)) return Value{*v};
        issues_.push_back({{"body", name}, "Input should be a valid integer", "int_type"});
        return Value{};
    }

    // Integers may also come as whole floats (21.0) or as decimal text ("21").
    static std::optional<int64_t> to_integer(const json& v) {
        if (v.is_number_integer()) {
            // An unsigned JSON number above INT64_MAX would not fit in int64_t, so it is refused.
            if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
            return v.get<int64_t>();
        }
        if (v.is_number_float()) {
            const double d = v.get<double>();
            // Only whole, finite floats below 9.0e15 are taken, within the range where a double
            // holds every integer exactly: 21.0 gives 21, while 21.5 and 1e16 are refused.
            if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9.0e15) return static_cast<int64_t>(d);
            return std::nullopt;
        }
        if (v.is_string()) {
            const auto& s = v.get_ref<const std::string&>();
            // At most 18 characters means at most 18 digits, always below INT64_MAX, so std::stoll
            // cannot overflow; empty text is refused.
            if (s.empty() || s.size() > 18) return std::nullopt;
            // One leading sign is allowed: "+21" gives 21, while "-" alone and "2a" are refused.
            size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
            if (i == s.size()) return std::nullopt;
            for (size_t j = i; j < s.size(); ++j)
                if (s[j] < '0' || s[j] > '9') return std::nullopt;
            return std::stoll(s);
        }
        return std::nullopt;
    }

    // Only a reference is held, so the reader must not outlive the body it was given.
    const json& body_;
    std::vector<http::ValidationIssue> issues_;
};

// Absent, null and mistyped fields all come out as nullopt; only a string that was read yields
// text.
std::optional<std::string> opt_text(const std::optional<Value>& v) {
    if (!v || !std::holds_alternative<std::string>(*v)) return std::nullopt;
    return std::get<std::string>(*v);
}

template <typename T>
json or_null(const std::optional<T>& v) {
    return v ? json(*v) : json(nullptr);
}

// JSON text of a list column; unreadable text shows as null.
json json_column(const std::optional<std::string>& text) {
    if (!text) return nullptr;
    // Parsing with exceptions off gives a discarded value for bad text instead of throwing.
    auto parsed = json::parse(*text, nullptr, false);
    return parsed.is_discarded() ? json(nullptr) : parsed;
}

// An empty string counts as not set.
bool non_empty(const std::optional<std::string>& v) { return v && !v->empty(); }

}  // namespace

SourceCreate SourceCreate::parse(const json& body) {
    FieldReader r(body);
    SourceCreate c;
    auto name = r.text("name", Need::Required);
    auto kind = r.text("kind", Need::Required);
    auto path = r.text("path", Need::NotNull);
    c.host = opt_text(r.text("host", Need::Optional));
    auto port = r.integer("port", Need::Optional);
    c.url = opt_text(r.text("url", Need::Optional));
    c.username = opt_text(r.text("username", Need::Optional));
    c.password = opt_text(r.text("password", Need::Optional));
    c.token = opt_text(r.text("token", Need::Optional));
    c.config = opt_text(r.text("config", Need::Optional));
    c.smb_host = opt_text(r.text("smb_host", Need::Optional));
    c.smb_share = opt_text(r.text("smb_share", Need::Optional));
    c.smb_username = opt_text(r.text("smb_username", Need::Optional));
    c.smb_password = opt_text(r.text("smb_password", Need::Optional));
    c.smb_domain = opt_text(r.text("smb_domain", Need::Optional));
    r.finish();
    // Reached only when finish() found no issue, so name and kind hold strings here; a path that
    // was absent becomes "".
    c.name = opt_text(name).value_or("");
    c.kind = opt_text(kind).value_or("");
    c.path = opt_text(path).value_or("");
    // An absent, null or mistyped port leaves the row's port unset.
    if (port && std::holds_alternative<int64_t>(*port)) c.port = std::get<int64_t>(*port);
    return c;
}

Source SourceCreate::to_row() const {
    Source s;
    s.name = name;
    s.kind = kind;
    s.path = path;
    s.host = host;
    s.port = port;
    s.url = url;
    s.username = username;
    s.password = password;
    s.token = token;
    s.config = config;
    s.smb_host = smb_host;
    s.smb_share = smb_share;
    s.smb_username = smb_username;
    s.smb_password = smb_password;
    s.smb_domain = smb_domain;
    return s;
}

SourceUpdate SourceUpdate::parse(const json& body) {
    FieldReader r(body);
    SourceUpdate u;
    for (const char* name : TEXT_FIELDS)
        if (auto v = r.text(name, Need::Optional)) u.fields[name] = std::move(*v);
    if (auto v = r.integer("port", Need::Optional)) u.fields["port"] = std::move(*v);
    r.finish();
    return u;
}

// The password, token, smb_password, config and smb_domain columns are never written; has_token
// and has_password only say whether a non-empty secret is stored.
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
    // True when either the plain or the SMB password is set.
    o["has_password"] = non_empty(row.password) || non_empty(row.smb_password);
    o["last_scanned_at"] = row.last_scanned_at ? json(iso_time(*row.last_scanned_at)) : json(nullptr);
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
    // The stored JSON text is sent as parsed JSON, not as a string.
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

}  // namespace vidloom::catalogue
