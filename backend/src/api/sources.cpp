#include "api/sources.h"

#include "api/records.h"
#include "catalogue/time.h"
#include "core/log.h"
#include "library/scanner.h"
#include "sources/factory.h"
#include "sources/local.h"

namespace vidloom::api {

namespace {

using catalogue::Session;
using nlohmann::ordered_json;

bool missing(const std::optional<std::string>& v) { return !v || v->empty(); }

// The creation checks, in order; the first failure's message, if any.
std::optional<std::string> creation_problem(const catalogue::Source& c) {
    const std::string& k = c.kind;
    if (!sources::parse_kind(k)) return "unknown kind '" + k + "'";
    if (k == "smb" && ((missing(c.host) && missing(c.smb_host)) || missing(c.smb_share)))
        return std::string("smb sources require a host and share");
    if ((k == "nfs" || k == "ftp" || k == "ftps" || k == "sftp") && missing(c.host))
        return k + " sources require a host";
    if ((k == "webdav" || sources::is_library_kind(k)) && missing(c.url)) return k + " sources require a url";
    if (sources::is_library_kind(k) && missing(c.token)) return k + " sources require an access token";
    return std::nullopt;
}

// A local source's folder is looked at before it is stored: a fault is told when the folder is added, not by a
// failed scan later.
std::optional<std::string> folder_problem(const Context& ctx, const std::string& path) {
    return ctx.settings.check_new_folders ? sources::local_folder_problem(path) : sources::local_path_problem(path);
}
std::optional<std::string> folder_problem(const Context& ctx, const catalogue::Source& c) {
    if (c.kind != "local") return std::nullopt;
    return folder_problem(ctx, c.path);
}

catalogue::Source require_source(Session& db, int64_t id) {
    auto row = db.source(id);
    if (!row) throw NotFound("source not found");
    return *row;
}

std::string message_of(const std::exception& e) {
    const std::string what = e.what();
    return what.empty() ? sources::error_type_name(e) : what;
}

http::Response list_sources(Context& ctx, http::Request&) {
    Session db = ctx.catalogue->session();
    ordered_json out = ordered_json::array();
    for (const auto& row : db.sources()) out.push_back(source_answer(db, row));
    return http::Response::json(out);
}

http::Response create_source(Context& ctx, http::Request& request) {
    const auto body = SourceCreate::parse(http::parse_json_body(request));
    if (auto problem = creation_problem(body.row)) throw InvalidInput(*problem);
    if (auto problem = folder_problem(ctx, body.row)) throw InvalidInput(*problem);
    Session db = ctx.catalogue->session();
    db.add(body.row);
    const int64_t id = db.commit().at(0);
    ctx.watcher.refresh();
    return http::Response::json(source_answer(db, require_source(db, id)));
}

http::Response update_source(Context& ctx, http::Request& request) {
    const int64_t id = request.int_param("source_id");
    const auto body = SourceUpdate::parse(http::parse_json_body(request));
    Session db = ctx.catalogue->session();
    catalogue::Source row = require_source(db, id);
    // A local source moved to another folder is held to the rules of a new one; a stored path left as it is keeps
    // working whatever it is.
    if (row.kind == "local" && body.path && *body.path && **body.path != row.path)
        if (auto problem = folder_problem(ctx, **body.path)) throw InvalidInput(*problem);
    if (!body.empty()) {
        body.apply_to(row);
        db.update(row);
        db.commit();
        ctx.watcher.refresh();
    }
    return http::Response::json(source_answer(db, require_source(db, id)));
}

http::Response delete_source(Context& ctx, http::Request& request) {
    const int64_t id = request.int_param("source_id");
    Session db = ctx.catalogue->session();
    require_source(db, id);
    // Its scan is told to stop before the rows go: from here on none of its
    // commits passes, and its entry is dropped so that a later source given
    // the same id starts from "idle" rather than a stale "scanning".
    ctx.scans.forget(id);
    db.delete_source(id);
    db.commit();
    ctx.sources.drop(id);
    ctx.watcher.refresh();
    return http::Response::json({{"ok", true}});
}

// A test's outcome as the client sees it: adapter failures are answers, never HTTP errors.
template <typename Test>
ordered_json test_answer(Test&& test) {
    ordered_json out;
    try {
        std::string message = test();
        out["ok"] = true;
        out["message"] = message;
    } catch (const std::exception& e) {
        out["ok"] = false;
        out["error"] = message_of(e);
    }
    return out;
}

http::Response test_source(Context& ctx, http::Request& request) {
    const int64_t id = request.int_param("source_id");
    Session db = ctx.catalogue->session();
    const auto row = require_source(db, id);
    return http::Response::json(test_answer([&] {
        if (sources::is_library_kind(row.kind)) return ctx.sources.library_source(row)->test();
        return ctx.sources.file_source(row)->test();
    }));
}

// A source the user has not saved yet: the same checks as creation, then an adapter of its own that is
// closed when the test ends. Nothing is stored and no live adapter is kept, so a form may test as often
// as it likes without leaving anything behind.
http::Response test_unsaved_source(Context& ctx, http::Request& request) {
    const auto body = SourceCreate::parse(http::parse_json_body(request));
    if (auto problem = creation_problem(body.row)) throw InvalidInput(*problem);
    const catalogue::Source& row = body.row;
    return http::Response::json(test_answer([&] {
        // The folder a form names is judged as adding it would judge it, and told as a failed test.
        if (auto problem = folder_problem(ctx, row)) throw sources::SourceError(*problem);
        if (sources::is_library_kind(row.kind)) return sources::build_library(row)->test();
        return sources::build_source(row, ctx.source_environment())->test();
    }));
}

ordered_json form(const char* id, const char* name, std::initializer_list<const char*> fields) {
    ordered_json o;
    o["id"] = id;
    o["name"] = name;
    o["fields"] = ordered_json::array();
    for (const char* f : fields) o["fields"].push_back(f);
    return o;
}

http::Response kinds(http::Request&) {
    ordered_json out;
    out["file_kinds"] = ordered_json::array({
        form("local", "Local folder", {"path"}),
        form("smb", "SMB / Windows share", {"host", "smb_share", "path", "username", "password"}),
        form("nfs", "NFS export", {"host", "export", "path"}),
        form("ftp", "FTP / FTPS", {"host", "port", "path", "username", "password", "tls"}),
        form("sftp", "SFTP (SSH)", {"host", "port", "path", "username", "password"}),
        form("webdav", "WebDAV / Nextcloud / cloud drive", {"url", "path", "username", "password"}),
    });
    out["library_kinds"] = ordered_json::array({
        form("jellyfin", "Jellyfin", {"url", "token"}),
        form("emby", "Emby", {"url", "token"}),
        form("plex", "Plex", {"url", "token"}),
    });
    out["cloud_drives"] = ordered_json::array();
    for (const auto& d : sources::CLOUD_DRIVES) {
        ordered_json o;
        o["id"] = d.id;
        o["name"] = d.name;
        o["via"] = d.via;
        out["cloud_drives"].push_back(o);
    }
    return http::Response::json(out);
}

http::Response start_scan(Context& ctx, http::Request& request) {
    const int64_t id = request.int_param("source_id");
    {
        Session db = ctx.catalogue->session();
        require_source(db, id);
    }
    auto run = ctx.scans.try_start(id);
    if (!run) throw Conflict("scan already in progress");
    ordered_json out;
    out["ok"] = true;
    out["status"] = run->entry().to_json();
    http::Response response = http::Response::json(out);
    response.background.push_back([&ctx, run] { run_scan(ctx, *run); });
    return response;
}

http::Response scan_status(Context& ctx, http::Request& request) {
    const int64_t id = request.int_param("source_id");
    if (auto entry = ctx.scans.get(id)) return http::Response::json(entry->to_json());
    return http::Response::json({{"state", "idle"}});
}

// How the source keeps current: "watching" (its folders are watched), or the next scheduled scan.
http::Response watch_status(Context& ctx, http::Request& request) {
    const int64_t id = request.int_param("source_id");
    Session db = ctx.catalogue->session();
    const auto row = require_source(db, id);
    const bool watching = ctx.watcher.watching(id);
    ordered_json out;
    out["watching"] = watching;
    const auto failure = ctx.watcher.failure(id);
    out["watch_error"] = failure ? ordered_json(*failure) : ordered_json(nullptr);
    const auto next = watching ? std::nullopt : ctx.scheduler.next_scan(id, row.last_scanned_at);
    out["next_scan_at"] = next ? ordered_json(catalogue::iso_time(*next)) : ordered_json(nullptr);
    return http::Response::json(out);
}

// What the folder watcher holds: sources and folders watched, its own memory, catalogue changes written.
http::Response watcher_stats(Context& ctx, http::Request&) {
    const auto stats = ctx.watcher.stats();
    ordered_json out;
    out["sources"] = stats.sources;
    out["folders"] = stats.folders;
    out["bytes"] = stats.bytes;
    out["changes"] = stats.changes;
    return http::Response::json(out);
}

}  // namespace

ordered_json source_answer(Session& db, const catalogue::Source& row) { return source_out(row, db.item_count(row.id)); }

void run_scan(Context& ctx, library::ScanRun& run) {
    const int64_t source_id = run.source_id();
    auto logger = log::get("scanner");
    try {
        if (run.stop_requested()) throw library::ScanStopped(run.stop_reason());
        Session db = ctx.catalogue->session();
        auto row = db.source(source_id);
        if (!row) throw library::ScanStopped(library::ScanStop::None);
        library::scan_source(db, *row, run, ctx.scan_services());
    } catch (const library::ScanStopped& e) {
        // A deleted source's entry is gone already; the others say why the run ended.
        if (e.reason() != library::ScanStop::SourceDeleted) run.fail(e.what());
        logger->info("scan of source {} stopped: {}", source_id, e.what());
    } catch (const std::exception& e) {
        run.fail(message_of(e));
        logger->warn("scan of source {} failed: {}", source_id, message_of(e));
    }
}

http::Router sources_routes(Context& ctx) {
    auto with = [&ctx](ContextHandler handler) { return with_context(ctx, handler); };
    http::Router r;
    r.get("", with(list_sources));
    r.post("", with(create_source));
    r.get("/kinds", kinds);
    r.get("/watching", with(watcher_stats));
    r.post("/test", with(test_unsaved_source));
    r.patch("/{source_id:int}", with(update_source));
    r.del("/{source_id:int}", with(delete_source));
    r.post("/{source_id:int}/test", with(test_source));
    r.post("/{source_id:int}/scan", with(start_scan));
    r.get("/{source_id:int}/scan", with(scan_status));
    r.get("/{source_id:int}/watch", with(watch_status));
    return r;
}

}  // namespace vidloom::api
