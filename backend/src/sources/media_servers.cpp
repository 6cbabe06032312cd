/*
 * Reads the film and episode catalogues of Jellyfin or Emby servers and of Plex servers over their
 * JSON HTTP APIs, and hands each playable entry to a visitor as a LibraryItem. Each source builds
 * one http::Client in its constructor with the access token among its default headers, and every
 * request goes through get and fetch. Answers are read through lenient helpers that turn missing,
 * null or wrongly typed values into empty text, nullopt or 0 instead of throwing. The stream and
 * poster URLs handed on carry the token as a query parameter, so they work without the headers.
 * The Jellyfin source caches the user id it resolves, under its mutex, for later walks and tests.
 */
#include "sources/media_servers.h"

#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "http/client.h"

namespace vidloom::sources {

namespace {

using nlohmann::json;

// Applied to every request of both clients through make_client.
constexpr std::chrono::seconds REQUEST_TIMEOUT{30};

// A token goes into a header field and into URLs; one that would end the field or the quoted form early is
// refused rather than sent.
void check_token(const std::string& token) {
    // Bytes are read as unsigned, so UTF-8 bytes above 0x7f pass, while control characters, DEL
    // and the double quote that would close MediaBrowser Token="..." are refused.
    for (unsigned char c : token) {
        if (c < 0x20 || c == 0x7f || c == '"')
            throw SourceError("the access token contains characters that cannot be sent");
    }
}

// Null for a non-object, a missing key or an explicit JSON null, so callers treat all three alike.
const json* field(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

// Integer values are turned into their decimal text, so an Id of 42 reads as "42"; floats,
// booleans, arrays and objects read as empty.
std::string text_of(const json& object, const char* key) {
    const json* value = field(object, key);
    if (!value) return {};
    if (value->is_string()) return value->get<std::string>();
    if (value->is_number_integer()) return value->dump();
    return {};
}

std::optional<int64_t> int_of(const json& object, const char* key) {
    const json* value = field(object, key);
    if (!value) return std::nullopt;
    // Unsigned values above INT64_MAX, such as 2^63, give nullopt rather than wrapping to a
    // negative number.
    if (value->is_number_unsigned()) {
        const auto v = value->get<uint64_t>();
        if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(v);
    }
    if (value->is_number_integer()) return value->get<int64_t>();
    // Floats are truncated toward zero, so 2024.7 gives 2024; the 9.0e18 bound stays below
    // INT64_MAX (about 9.22e18), so the cast cannot overflow.
    if (value->is_number_float()) {
        const double v = value->get<double>();
        if (!std::isfinite(v) || std::fabs(v) >= 9.0e18) return std::nullopt;
        return static_cast<int64_t>(v);
    }
    return std::nullopt;
}

// A byte count or a length of time: what is missing, negative or not a number reads as 0.
int64_t count_of(const json& object, const char* key) {
    const auto v = int_of(object, key);
    return v && *v > 0 ? *v : 0;
}

// The raw number divided by its units per second: Jellyfin RunTimeTicks of 72,000,000,000 at
// 10,000,000 per second give 7200 s, and Plex milliseconds use 1000. Zero, negative, NaN or
// infinite results read as 0.
double seconds_of(const json& object, const char* key, double per_second) {
    const json* value = field(object, key);
    if (!value || !value->is_number()) return 0.0;
    const double v = value->get<double>() / per_second;
    return std::isfinite(v) && v > 0.0 ? v : 0.0;
}

// The entries of a list field; a missing field, or one that is not a list, has none.
const json& list_of(const json& object, const char* key) {
    // A static empty array lets the function return a reference in every case, valid for the
    // program's whole life.
    static const json empty = json::array();
    const json* value = field(object, key);
    return value && value->is_array() ? *value : empty;
}

// The first entry of a list field, when it is an object.
const json* first_of(const json& object, const char* key) {
    const json& list = list_of(object, key);
    // Only the first entry is looked at; a first entry that is not an object gives null even when
    // later ones are objects.
    if (list.empty() || !list.front().is_object()) return nullptr;
    return &list.front();
}

std::unique_ptr<http::Client> make_client(const std::string& base_url, http::Headers headers) {
    http::ClientOptions options;
    options.base_url = base_url;
    options.timeout = REQUEST_TIMEOUT;
    options.follow_redirects = true;
    // The token headers become defaults of the client and go with every request it makes.
    options.headers = std::move(headers);
    return std::make_unique<http::Client>(std::move(options));
}

// With `ok_only`, an answer outside 2xx fails the operation; the message names the path, never the query. The
// client's connection pool serves several threads at once, so no lock is taken around it.
http::ClientResponse fetch(http::Client& client, const std::string& server, const std::string& path,
                           const http::QueryParams& query, bool ok_only) {
    auto response = client.get(path, query);
    // Without ok_only the caller gets any status back and judges it itself, as resolve_user and
    // the Plex section listing do.
    if (ok_only && !response.ok())
        throw IoError(server + " answered HTTP " + std::to_string(response.status) + " to GET " + path);
    return response;
}

// A path the media server handed us, appended to its base URL. Only a path of that server is accepted: one
// that does not start with "/" could change the host the URL names ("@other-host/...").
std::optional<std::string> server_url(const std::string& base_url, const std::string& path,
                                      const std::string& token_key, const std::string& token) {
    if (path.empty() || path.front() != '/') return std::nullopt;
    std::string url = base_url + path;
    // A path that already has a query gets the token after '&': "/library/parts/1/file.mkv" gains
    // "?X-Plex-Token=…", while "/photo?w=1" gains "&X-Plex-Token=…".
    url += path.find('?') == std::string::npos ? '?' : '&';
    url += token_key + "=" + text::percent_encode(token);
    return url;
}

}  // namespace

// ---- Jellyfin and Emby ----

JellyfinSource::JellyfinSource(std::string base_url, std::string token, std::string user_id, std::string flavour)
    : base_url_(text::rstrip_slashes(base_url)),
      token_(std::move(token)),
      flavour_(flavour.empty() ? "jellyfin" : std::move(flavour)),
      user_id_(std::move(user_id)) {
    // Checked before the token goes into any header, so a constructor that throws builds no
    // client.
    check_token(token_);
    http::Headers headers;
    headers.set("X-Emby-Token", token_);
    // The token is sent twice, as X-Emby-Token and in the MediaBrowser Authorization form.
    headers.set("Authorization", "MediaBrowser Token=\"" + token_ + "\"");
    headers.set("Accept", "application/json");
    client_ = make_client(base_url_, std::move(headers));
}

JellyfinSource::~JellyfinSource() = default;

http::ClientResponse JellyfinSource::get(const std::string& path, const http::QueryParams& query, bool ok_only) {
    return fetch(*client_, flavour_, path, query, ok_only);
}

// The lock is held only around reading and writing user_id_, not during the HTTP requests: two
// threads may both ask the server, and the later answer is the one kept.
std::string JellyfinSource::resolve_user() {
    {
        std::lock_guard lock(mutex_);
        if (!user_id_.empty()) return user_id_;
    }
    std::string uid;
    // The status of /Users/Me is not enforced; when it gives no Id, the first entry of /Users is
    // used instead, and that request must succeed.
    auto me = get("/Users/Me", {}, false);
    if (me.status == 200) uid = text_of(me.json(), "Id");
    if (uid.empty()) {
        const json users = get("/Users", {}, true).json();
        if (users.is_array() && !users.empty()) uid = text_of(users.front(), "Id");
    }
    if (uid.empty()) throw IoError("could not determine a user id");
    std::lock_guard lock(mutex_);
    user_id_ = uid;
    return uid;
}

void JellyfinSource::iter_items(const LibraryVisitor& visit) {
    const std::string uid = resolve_user();
    const std::string path = "/Users/" + text::percent_encode(uid) + "/Items";
    // StartIndex counts items received, not pages.
    int64_t start = 0;
    while (true) {
        const json page = get(path,
                              {{"Recursive", "true"},
                               {"IncludeItemTypes", "Movie,Episode"},
                               {"Fields", "Path,MediaSources,Overview,ProductionYear,RunTimeTicks"},
                               {"StartIndex", std::to_string(start)},
                               {"Limit", std::to_string(PAGE_SIZE)}},
                              true)
                              .json();
        const json& items = list_of(page, "Items");
        // An empty page ends the walk even if TotalRecordCount promises more, so a library that
        // shrinks during the walk cannot make it loop forever.
        if (items.empty()) return;
        for (const json& entry : items) {
            const std::string id = text_of(entry, "Id");
            if (id.empty()) continue;
            const std::string id_part = text::percent_encode(id);
            // The stream and poster URLs carry the token as api_key, so a player can fetch them
            // without the client's headers.
            const std::string key = text::percent_encode(token_);
            LibraryItem item;
            item.external_id = id;
            item.title = text_of(entry, "Name");
            // Any type other than Episode is stored as a movie.
            item.media_type = text_of(entry, "Type") == "Episode" ? "episode" : "movie";
            item.stream_url = base_url_ + "/Videos/" + id_part + "/stream?Static=true&api_key=" + key;
            item.poster_url = base_url_ + "/Items/" + id_part + "/Images/Primary?api_key=" + key;
            if (const json* media = first_of(entry, "MediaSources")) {
                item.container = text::lower(text_of(*media, "Container"));
                item.size = count_of(*media, "Size");
            }
            item.year = int_of(entry, "ProductionYear");
            item.season = int_of(entry, "ParentIndexNumber");
            item.episode = int_of(entry, "IndexNumber");
            item.show_title = text_of(entry, "SeriesName");
            item.overview = text_of(entry, "Overview");
            item.duration = seconds_of(entry, "RunTimeTicks", 10'000'000.0);
            visit(item);
        }
        // With a TotalRecordCount of 250 and pages of 100, 100 and 50 items, start reaches 250 and
        // the loop stops; a missing total reads as 0 and ends the walk after the first page.
        start += static_cast<int64_t>(items.size());
        const auto total = int_of(page, "TotalRecordCount").value_or(0);
        if (start >= total) return;
    }
}

std::string JellyfinSource::test() {
    const json info = get("/System/Info/Public", {}, true).json();
    std::string name = text_of(info, "ServerName");
    if (name.empty()) name = flavour_;
    const std::string version = text_of(info, "Version");
    const std::string uid = resolve_user();
    // Only the first 8 characters of the user id are shown; a shorter id is shown whole.
    return "connected to " + name + " " + version + " (user " + uid.substr(0, 8) + "…)";
}

// ---- Plex ----

PlexSource::PlexSource(std::string base_url, std::string token)
    : base_url_(text::rstrip_slashes(base_url)), token_(std::move(token)) {
    check_token(token_);
    http::Headers headers;
    headers.set("X-Plex-Token", token_);
    headers.set("Accept", "application/json");
    client_ = make_client(base_url_, std::move(headers));
}

PlexSource::~PlexSource() = default;

http::ClientResponse PlexSource::get(const std::string& path, const http::QueryParams& query, bool ok_only) {
    return fetch(*client_, "plex", path, query, ok_only);
}

namespace {

// Plex wraps every answer in MediaContainer; when that is missing, the static empty object yields
// an empty list.
const json& plex_list(const json& answer, const char* key) {
    static const json none = json::object();
    const json* container = field(answer, "MediaContainer");
    return list_of(container ? *container : none, key);
}

}  // namespace

void PlexSource::iter_items(const LibraryVisitor& visit) {
    const json sections = get("/library/sections", {}, true).json();
    for (const json& library : plex_list(sections, "Directory")) {
        const std::string type = text_of(library, "type");
        // Only movie and show libraries are walked; libraries of any other type are skipped.
        if (type != "movie" && type != "show") continue;
        const bool shows = type == "show";
        const std::string key = text_of(library, "key");
        if (key.empty()) continue;
        // Type 4 asks a show library for its episodes and type 1 asks for movies, so each entry
        // carries its own Media and Part.
        const auto listing =
            get("/library/sections/" + text::percent_encode(key) + "/all", {{"type", shows ? "4" : "1"}}, false);
        // A library that cannot be listed is left out of this walk.
        if (listing.status != 200) continue;
        const json answer = listing.json();
        for (const json& entry : plex_list(answer, "Metadata")) {
            const json* media = first_of(entry, "Media");
            const json* part = media ? first_of(*media, "Part") : nullptr;
            // Entries without a file part have nothing to stream and are skipped.
            if (!part) continue;
            const std::string external_id = text_of(entry, "ratingKey");
            // Without its rating key an entry cannot be told apart from the others, nor found again.
            if (external_id.empty()) continue;
            // An entry whose part key is not a path on this server is dropped, since its stream
            // URL could name another host.
            auto stream_url = server_url(base_url_, text_of(*part, "key"), "X-Plex-Token", token_);
            if (!stream_url) continue;
            LibraryItem item;
            item.external_id = external_id;
            item.title = text_of(entry, "title");
            item.media_type = shows ? "episode" : "movie";
            item.stream_url = std::move(*stream_url);
            std::string thumb = text_of(entry, "thumb");
            // When an entry has no thumb of its own, parentThumb is used; a poster that fails
            // server_url leaves the poster URL empty instead of dropping the item.
            if (thumb.empty()) thumb = text_of(entry, "parentThumb");
            item.poster_url = server_url(base_url_, thumb, "X-Plex-Token", token_).value_or("");
            item.container = text::lower(text_of(*media, "container"));
            // The size comes from the part, while the container comes from the media entry above
            // it.
            item.size = count_of(*part, "size");
            item.year = int_of(entry, "year");
            item.season = int_of(entry, "parentIndex");
            item.episode = int_of(entry, "index");
            item.show_title = text_of(entry, "grandparentTitle");
            item.overview = text_of(entry, "summary");
            item.duration = seconds_of(entry, "duration", 1000.0);
            visit(item);
        }
    }
}

std::string PlexSource::test() {
    const json root = get("/", {}, true).json();
    const json* container = field(root, "MediaContainer");
    std::string name = container ? text_of(*container, "friendlyName") : "";
    if (name.empty()) name = "Plex";
    const std::string version = container ? text_of(*container, "version") : "";
    const json sections = get("/library/sections", {}, true).json();
    const json& libraries = plex_list(sections, "Directory");
    std::string names;
    // At most four library titles are named, though the count covers all of them; an untitled
    // library shows as "?".
    for (size_t i = 0; i < libraries.size() && i < 4; ++i) {
        if (i > 0) names += ", ";
        const std::string title = text_of(libraries[i], "title");
        names += title.empty() ? "?" : title;
    }
    return "connected to " + name + " " + version + " — " + std::to_string(libraries.size()) + " libraries: " + names;
}

}  // namespace vidloom::sources
