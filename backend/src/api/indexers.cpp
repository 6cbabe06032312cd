/*
 * Serves the /api/indexers routes. Each handler opens its own catalogue session, validates a JSON
 * body through IndexerIn or IndexerPatch and checks the kind against INDEXER_KINDS. It then writes
 * and commits, and reads the row back by id to answer it through indexer_out, which reports
 * has_key instead of the key itself. The connectivity test copies the row inside a short session
 * and talks to the indexer only after that session is closed.
 */
#include "api/indexers.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "api/body_reader.h"
#include "catalogue/db.h"
#include "core/text.h"

namespace vidloom::api {

namespace {

using catalogue::Indexer;
using catalogue::Session;
using nlohmann::json;
using nlohmann::ordered_json;

// Exact, case-sensitive comparison against the listed kinds: "Prowlarr" is rejected.
bool known_kind(const std::string& kind) {
    return std::any_of(std::begin(INDEXER_KINDS), std::end(INDEXER_KINDS), [&](const char* k) { return kind == k; });
}

// The message lists every kind in array order, each in single quotes and separated by ", ", so it
// stays in step with INDEXER_KINDS.
[[noreturn]] void unknown_kind() {
    std::string listed;
    for (const char* k : INDEXER_KINDS) {
        if (!listed.empty()) listed += ", ";
        listed += "'" + std::string(k) + "'";
    }
    throw InvalidInput("kind must be one of [" + listed + "]");
}

// Used both to give a 404 before acting on a missing id and to read back the stored row after a
// commit.
Indexer require_indexer(Session& db, int64_t id) {
    auto row = db.indexer(id);
    if (!row) throw NotFound("indexer not found");
    return std::move(*row);
}

std::string trimmed(const std::string& s) { return std::string(text::trim(s)); }

http::Response list_indexers(Context& ctx, http::Request&) {
    Session db = ctx.catalogue->session();
    ordered_json out = ordered_json::array();
    for (const auto& row : db.indexers()) out.push_back(indexer_out(row));
    return http::Response::json(out);
}

http::Response create_indexer(Context& ctx, http::Request& request) {
    const IndexerIn body = IndexerIn::parse(http::parse_json_body(request));
    if (!known_kind(body.kind)) unknown_kind();
    const std::string url = trimmed(body.url);
    // Only prowlarr and torznab indexers need a URL, and it is checked after trimming, so a URL of
    // spaces counts as missing; an archive indexer may have none.
    if ((body.kind == "prowlarr" || body.kind == "torznab") && url.empty())
        throw InvalidInput(body.kind + " indexers need a URL");
    Indexer row;
    row.name = trimmed(body.name);
    // A blank or all-space name falls back to the kind, e.g. "torznab".
    if (row.name.empty()) row.name = body.kind;
    row.kind = body.kind;
    row.url = url;
    // An empty key is stored as no key, so the record's has_key reads false.
    row.api_key = body.api_key && !body.api_key->empty() ? body.api_key : std::nullopt;
    row.enabled = body.enabled;
    Session db = ctx.catalogue->session();
    db.add(row);
    // The first id the commit reports is the one read back, so the answer shows the row as stored.
    const int64_t id = db.commit().at(0);
    return http::Response::json(indexer_out(require_indexer(db, id)));
}

http::Response update_indexer(Context& ctx, http::Request& request) {
    const int64_t id = request.int_param("indexer_id");
    const IndexerPatch patch = IndexerPatch::parse(http::parse_json_body(request));
    Session db = ctx.catalogue->session();
    Indexer row = require_indexer(db, id);
    if (patch.kind) {
        if (!known_kind(*patch.kind)) unknown_kind();
        row.kind = *patch.kind;
    }
    // A blank name in a patch is ignored rather than clearing the name.
    if (patch.name && !trimmed(*patch.name).empty()) row.name = trimmed(*patch.name);
    if (patch.url) row.url = trimmed(*patch.url);
    // An empty key clears the stored key, while an absent or null one leaves it as it is.
    if (patch.api_key) row.api_key = patch.api_key->empty() ? std::nullopt : patch.api_key;
    if (patch.enabled) row.enabled = *patch.enabled;
    db.update(row);
    db.commit();
    return http::Response::json(indexer_out(require_indexer(db, id)));
}

http::Response delete_indexer(Context& ctx, http::Request& request) {
    const int64_t id = request.int_param("indexer_id");
    Session db = ctx.catalogue->session();
    // Checked first, so a missing id answers 404 instead of a delete that does nothing.
    require_indexer(db, id);
    db.delete_indexer(id);
    db.commit();
    return http::Response::json({{"ok", true}});
}

http::Response test_indexer(Context& ctx, http::Request& request) {
    const int64_t id = request.int_param("indexer_id");
    Indexer row;
    {
        // The test may take as long as the indexer's time-out: no catalogue connection is held meanwhile.
        Session db = ctx.catalogue->session();
        row = require_indexer(db, id);
    }
    return http::Response::json(torrents::test_indexer(row, search_options(ctx.settings)));
}

}  // namespace

IndexerIn IndexerIn::parse(const json& body) {
    BodyReader r(body);
    IndexerIn in;
    in.name = value_or(r.text("name", Need::Required), std::string());
    in.kind = value_or(r.text("kind", Need::Required), std::string());
    in.url = value_or(r.text("url", Need::NotNull), std::string());
    // Both an absent key and a null key end up as nullopt.
    in.api_key = r.text("api_key", Need::Optional).value_or(std::nullopt);
    // A missing "enabled" makes the new indexer enabled, but an explicit null is rejected.
    in.enabled = value_or(r.boolean("enabled", Need::NotNull), true);
    r.finish();
    return in;
}

IndexerPatch IndexerPatch::parse(const json& body) {
    BodyReader r(body);
    IndexerPatch patch;
    patch.name = r.text("name", Need::Optional).value_or(std::nullopt);
    patch.kind = r.text("kind", Need::Optional).value_or(std::nullopt);
    patch.url = r.text("url", Need::Optional).value_or(std::nullopt);
    patch.api_key = r.text("api_key", Need::Optional).value_or(std::nullopt);
    patch.enabled = r.boolean("enabled", Need::Optional).value_or(std::nullopt);
    r.finish();
    return patch;
}

ordered_json indexer_out(const Indexer& row) {
    ordered_json out;
    out["id"] = row.id;
    out["name"] = row.name;
    out["kind"] = row.kind;
    out["url"] = row.url;
    out["enabled"] = row.enabled;
    // An empty stored key counts as no key.
    out["has_key"] = row.api_key.has_value() && !row.api_key->empty();
    return out;
}

torrents::SearchOptions search_options(const config::Settings& settings) {
    torrents::SearchOptions options;
    options.archive_base = settings.archive_base;
    return options;
}

http::Router indexers_routes(Context& ctx) {
    auto with = [&ctx](ContextHandler handler) { return with_context(ctx, handler); };
    http::Router r;
    r.get("", with(list_indexers));
    r.post("", with(create_indexer));
    r.patch("/{indexer_id:int}", with(update_indexer));
    r.del("/{indexer_id:int}", with(delete_indexer));
    r.post("/{indexer_id:int}/test", with(test_indexer));
    return r;
}

}  // namespace vidloom::api
