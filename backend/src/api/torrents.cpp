/*
 * Route handlers for torrents: indexer and daemon status, indexer search, the daemon's download
 * list, adding a magnet or .torrent URL, an item's piece map, and removal. Each handler reads the
 * catalogue in a session closed within its own scope before it talks to the network. The daemon
 * client comes from ctx.transmission() and is held only for the calls that need it. Listing and
 * adding then ask the torrent sync worker for a library sync and wait at most SYNC_WAIT. The query
 * helpers turn malformed parameters into http::ValidationError.
 */
#include "api/torrents.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <chrono>

#include "api/body_reader.h"
#include "api/errors.h"
#include "api/indexers.h"
#include "catalogue/db.h"
#include "core/log.h"
#include "core/text.h"
#include "core/unicode.h"
#include "http/client.h"
#include "torrents/files.h"
#include "torrents/indexers.h"
#include "torrents/transmission.h"

namespace vidloom::api {

namespace {

using catalogue::Session;
using nlohmann::json;
using nlohmann::ordered_json;
using torrents::TransmissionClient;

// Length is counted in code points, not bytes: with a minimum of 2, "é" alone is too short but
// "éa" passes.
std::string required_query(const http::Request& request, const char* name, size_t min_characters) {
    const auto value = request.query_value(name);
    if (!value) throw http::ValidationError({{{"query", name}, "Field required", "missing"}});
    if (unicode::count_code_points(*value) < min_characters)
        throw http::ValidationError({{{"query", name},
                                      "String should have at least " + std::to_string(min_characters) + " characters",
                                      "string_too_short"}});
    return *value;
}

// A leading '+' is dropped unless a '-' follows, so "+5" gives 5 and "+-5" fails. A value beyond
// 64 bits fails as an unparsable integer.
int64_t integer_query(const http::Request& request, const char* name, int64_t fallback) {
    const auto text = request.query_value(name);
    if (!text) return fallback;
    std::string_view digits = text::trim(*text);
    if (digits.size() > 1 && digits.front() == '+' && digits[1] != '-') digits.remove_prefix(1);
    int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
        throw http::ValidationError({{{"query", name},
                                      "Input should be a valid integer, unable to parse string as an integer",
                                      "int_parsing"}});
    return value;
}

// Matching is case-insensitive after trimming, so " Yes " is true. Empty text or any other word is
// refused.
bool boolean_query(const http::Request& request, const char* name, bool fallback) {
    const auto text = request.query_value(name);
    if (!text) return fallback;
    const std::string word = text::lower(text::trim(*text));
    for (const char* yes : {"true", "1", "yes", "on", "t", "y"})
        if (word == yes) return true;
    for (const char* no : {"false", "0", "no", "off", "f", "n"})
        if (word == no) return false;
    throw http::ValidationError(
        {{{"query", name}, "Input should be a valid boolean, unable to interpret input", "bool_parsing"}});
}

// How long a listing or an added torrent waits for the library sync it asked for: long enough for a sync that
// brings a new download in, short enough that a daemon or a TMDB lookup that hangs never holds the request.
constexpr std::chrono::seconds SYNC_WAIT{5};

// The library sync after listing or adding is side work: it runs on the sync's worker, whatever goes wrong there is
// logged there, and the request answers once it ended or once it waited SYNC_WAIT, whichever comes first.
void sync_library(Context& ctx, bool force) {
    // When the wait runs out, the request answers anyway and the sync keeps running on the worker.
    if (!ctx.torrent_sync_worker.sync_and_wait(force, SYNC_WAIT))
        log::get("torrent_library")->debug("answering without waiting longer for the library sync");
}

http::Response status(Context& ctx, http::Request&) {
    // Only enabled indexers count. They are collected in their own scope so the session is closed
    // before the daemon is pinged.
    std::vector<std::string> names;
    {
        Session db = ctx.catalogue->session();
        for (const auto& row : db.indexers())
            if (row.enabled) names.push_back(row.name);
    }
    ordered_json out;
    out["search_enabled"] = !names.empty();
    std::string provider;
    // Names are joined with ", ", for example "A, B"; with no indexer the provider is null.
    for (const auto& name : names) provider += (provider.empty() ? "" : ", ") + name;
    out["search_provider"] = names.empty() ? ordered_json(nullptr) : ordered_json(provider);
    out["indexers"] = names;
    out["transmission"] = nullptr;
    out["error"] = nullptr;
    const auto held = ctx.transmission();
    TransmissionClient& client = *held;
    // Only a TransmissionError becomes the "error" field, leaving "transmission" null; any other
    // exception propagates.
    try {
        out["transmission"] = client.ping();
    } catch (const torrents::TransmissionError& e) {
        out["error"] = e.what();
    }
    // Where the daemon is looked for, so a screen can say where it is missing; without any credentials in it.
    out["transmission_url"] = http::redact_url(client.url());
    return http::Response::json(out);
}

http::Response search(Context& ctx, http::Request& request) {
    const std::string query = required_query(request, "q", 2);
    // A missing limit takes the default; values below 1 are refused, and larger ones pass through
    // bounded_limit.
    const int64_t limit = integer_query(request, "limit", torrents::DEFAULT_SEARCH_LIMIT);
    if (limit < 1)
        throw http::ValidationError(
            {{{"query", "limit"}, "Input should be greater than or equal to 1", "greater_than_equal"}});
    std::vector<catalogue::Indexer> rows;
    {
        Session db = ctx.catalogue->session();
        // The rows are copied out so the search itself runs with the session already closed.
        if (!torrents::search_configured(db)) throw Unavailable("No indexer enabled. Add one in Settings → Indexers.");
        rows = db.indexers();
    }
    std::vector<torrents::SearchResult> results;
    try {
        results = torrents::search_torrents(std::move(rows), query, torrents::bounded_limit(limit),
                                            search_options(ctx.settings));
    } catch (const torrents::IndexerError&) {
        throw;
    } catch (const std::exception& e) {
        throw UnexpectedSearchFailure(e);
    }
    ordered_json out = ordered_json::array();
    for (const auto& result : results) out.push_back(result.to_json());
    return http::Response::json(out);
}

http::Response list(Context& ctx, http::Request&) {
    ordered_json summaries;
    {
        // The client is released when this scope ends, before the sync starts.
        const auto held = ctx.transmission();
        TransmissionClient& client = *held;
        summaries = client.list_torrents();
    }
    // So that the catalogue follows the downloads while a client watches this list.
    sync_library(ctx, false);
    return http::Response::json(summaries);
}

http::Response add(Context& ctx, http::Request& request) {
    const MagnetIn body = MagnetIn::parse(http::parse_json_body(request));
    const std::string link(text::trim(body.magnet));
    // Only the scheme prefix of the trimmed link is checked; the daemon judges the rest.
    if (!link.starts_with("magnet:") && !link.starts_with("http://") && !link.starts_with("https://"))
        throw InvalidInput("expected a magnet: link or a .torrent URL");
    ordered_json added;
    {
        const auto held = ctx.transmission();
        TransmissionClient& client = *held;
        added = client.add_magnet(link);
    }
    // Forced, so the new download shows up in the library at once.
    sync_library(ctx, true);
    ordered_json out;
    // Keys missing from the daemon's answer come out as null.
    out["id"] = added.value("id", ordered_json(nullptr));
    out["name"] = added.value("name", ordered_json(nullptr));
    out["hash"] = added.value("hash", ordered_json(nullptr));
    return http::Response::json(out);
}

// Unlike json::value, a key present with a null value also yields the fallback: {"eta": null}
// gives -1 below.
json value_or(const json& object, const char* key, json fallback) {
    const auto it = object.find(key);
    return it == object.end() || it->is_null() ? fallback : *it;
}

http::Response piece_map(Context& ctx, http::Request& request) {
    const int64_t id = request.int_param("item_id");
    std::optional<catalogue::MediaItem> item;
    {
        Session db = ctx.catalogue->session();
        item = db.item(id);
    }
    // An empty hash is treated the same as no hash.
    if (!item || !item->torrent_hash || item->torrent_hash->empty()) throw NotFound("item is not backed by a torrent");
    json torrents_found;
    {
        const auto held = ctx.transmission();
        TransmissionClient& client = *held;
        torrents_found = client.detail(json::array({*item->torrent_hash}));
    }
    // Only the first torrent of the answer is used, and it must be an object.
    if (!torrents_found.is_array() || torrents_found.empty() || !torrents_found[0].is_object())
        throw NotFound("torrent no longer present");
    const json& torrent = torrents_found[0];
    const auto file = torrents::find_file_index(torrent, item->rel_path);
    if (!file) throw NotFound("no video file in torrent");
    const auto info = torrents::file_stream_info(torrent, file->index);
    // Failing to match the file and failing to derive its stream info both answer the same
    // NotFound.
    if (!info) throw NotFound("no video file in torrent");
    ordered_json out = info->to_json();
    out["status"] = torrents::status_name(value_or(torrent, "status", nullptr));
    out["rate_down"] = value_or(torrent, "rateDownload", 0);
    out["peers"] = value_or(torrent, "peersSendingToUs", 0);
    out["eta"] = value_or(torrent, "eta", -1);
    json error = value_or(torrent, "errorString", nullptr);
    // An empty error string is reported as null, so clients see null whenever there is no error.
    if (error.is_string() && error.get_ref<const std::string&>().empty()) error = nullptr;
    out["error"] = error;
    return http::Response::json(out);
}

http::Response remove(Context& ctx, http::Request& request) {
    const int64_t id = request.int_param("torrent_id");
    // Data is kept unless delete_data is given; an unrecognised word is refused before the daemon
    // is reached.
    const bool delete_data = boolean_query(request, "delete_data", false);
    const auto held = ctx.transmission();
    TransmissionClient& client = *held;
    client.remove(id, delete_data);
    return http::Response::json({{"ok", true}});
}

}  // namespace

MagnetIn MagnetIn::parse(const json& body) {
    BodyReader r(body);
    const auto magnet = r.text("magnet", Need::Required);
    // The length bound, from 0 to MAX_LINK_LENGTH, is checked only when a value was read; finish
    // runs before that value is taken.
    if (magnet && *magnet) r.check_length("magnet", (*magnet)->size(), 0, MAX_LINK_LENGTH);
    r.finish();
    return {**magnet};
}

http::Router torrents_routes(Context& ctx) {
    auto with = [&ctx](ContextHandler handler) { return with_context(ctx, handler); };
    http::Router r;
    r.get("/status", with(status));
    r.get("/search", with(search));
    // The empty path is the router's root: GET lists downloads and POST adds one.
    r.get("", with(list));
    r.post("", with(add));
    r.get("/piecemap/{item_id:int}", with(piece_map));
    r.del("/{torrent_id:int}", with(remove));
    return r;
}

}  // namespace vidloom::api
