#include "api/sources.h"

#include "catalogue/records.h"
#include "core/log.h"
#include "library/scanner.h"
#include "sources/factory.h"

namespace vidloom::api {

namespace {

using nlohmann::ordered_json;
using catalogue::Session;

bool missing(const std::optional<std::string>& v) { return !v || v->empty(); }

bool is_known_kind(const std::string& kind) {
    const auto& f = sources::FILE_KINDS;
    return std::find(f.begin(), f.end(), kind) != f.end() || sources::is_library_kind(kind) ||
           kind == sources::FTPS_KIND;
}

// The creation checks, in order; the first failure's message, if any.
std::optional<std::string> creation_problem(const catalogue::SourceCreate& c) {
    const std::string& k = c.kind;
    if (!is_known_kind(k)) return "unknown kind '" + k + "'";
    if (k == "smb" && ((missing(c.host) && missing(c.smb_host)) || missing(c.smb_share)))
        return std::string("smb sources require a host and share");
    if ((k == "nfs" || k == "ftp" || k == "ftps" || k == "sftp") && missing(c.host)) return k + " sources require a host";
    if ((k == "webdav" || sources::is_library_kind(k)) && missing(c.url)) return k + " sources require a url";
    if (sources::is_library_kind(k) && missing(c.token)) return k + " sources require an access token";
    return std::nullopt;
}

catalogue::Source require_source(Session& db, int64_t id) {
    auto row = db.source(id);
    if (!row) throw http::Error(404, "source not found");
    return *row;
}

std::string message_of(const std::exception& e) {
    const std::string what = e.what();
    return what.empty() ? sources::error_type_name(e) : what;
}

http::Response list_sources(http::Request&) {
    Session db = catalogue::get_db();
    ordered_json out = ordered_json::array();
    for (const auto& row : db.sources()) out.push_back(_to_out(db, row));
    return http::Response::json(out);
}

http::Response create_source(http::Request& request) {
    const auto body = catalogue::SourceCreate::parse(http::parse_json_body(request));
    if (auto problem = creation_problem(body)) throw http::Error(400, *problem);
    Session db = catalogue::get_db();
    db.add(body.to_row());
    const int64_t id = db.commit().at(0);
    return http::Response::json(_to_out(db, require_source(db, id)));
}

http::Response update_source(http::Request& request) {
    const int64_t id = request.int_param("source_id");
    const auto body = catalogue::SourceUpdate::parse(http::parse_json_body(request));
    Session db = catalogue::get_db();
    require_source(db, id);
    catalogue::Changes changes;
    for (const auto& [name, value] : body.fields) {
        // A stored share password is only replaced by a real new one, so a
        // form that never shows it cannot wipe it by accident.
        if (name == "smb_password" &&
            (!std::holds_alternative<std::string>(value) || std::get<std::string>(value).empty()))
            continue;
        // name and path are required columns: null there is refused rather
        // than failing the commit.
        if ((name == "name" || name == "path") && std::holds_alternative<std::monostate>(value))
            throw http::ValidationError({{{"body", name}, "Input should be a valid string", "string_type"}});
        changes.emplace_back(name, value);
    }
    db.update_source(id, std::move(changes));
    db.commit();
    return http::Response::json(_to_out(db, require_source(db, id)));
}

http::Response delete_source(http::Request& request) {
    const int64_t id = request.int_param("source_id");
    Session db = catalogue::get_db();
    require_source(db, id);
    // Its scan is told to stop before the rows go: from here on none of its
    // commits passes, and its entry is dropped so that a later source given
    // the same id starts from "idle" rather than a stale "scanning".
    library::SCAN_STATUS().forget(id);
    db.delete_source(id);
    db.commit();
    return http::Response::json({{"ok", true}});
}

http::Response test_source(http::Request& request) {
    const int64_t id = request.int_param("source_id");
    Session db = catalogue::get_db();
    const auto row = require_source(db, id);
    ordered_json out;
    try {
        std::string message;
        if (sources::is_library_kind(row.kind)) {
            message = sources::build_library(row)->test();
        } else {
            message = sources::build_source(row)->test();
        }
        out["ok"] = true;
        out["message"] = message;
    } catch (const std::exception& e) {
        out["ok"] = false;
        out["error"] = message_of(e);
    }
    return http::Response::json(out);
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

http::Response start_scan(http::Request& request) {
    const int64_t id = request.int_param("source_id");
    {
        Session db = catalogue::get_db();
        require_source(db, id);
    }
    auto run = library::SCAN_STATUS().try_start(id);
    if (!run) throw http::Error(409, "scan already in progress");
    ordered_json out;
    out["ok"] = true;
    out["status"] = run->entry().to_json();
    http::Response response = http::Response::json(out);
    response.background.push_back([run] { _run_scan(*run); });
    return response;
}

http::Response scan_status(http::Request& request) {
    const int64_t id = request.int_param("source_id");
    if (auto entry = library::SCAN_STATUS().get(id)) return http::Response::json(entry->to_json());
    return http::Response::json({{"state", "idle"}});
}

}  // namespace

ordered_json _to_out(Session& db, const catalogue::Source& row) {
    return catalogue::source_out(row, db.item_count(row.id));
}

void _run_scan(int64_t source_id) { _run_scan(*library::SCAN_STATUS().start(source_id)); }

void _run_scan(library::ScanRun& run) {
    const int64_t source_id = run.source_id();
    auto logger = log::get("scanner");
    try {
        if (run.stop_requested()) throw library::ScanStopped(run.stop_reason());
        Session db = catalogue::SessionLocal();
        auto row = db.source(source_id);
        if (!row) throw library::ScanStopped(library::ScanStop::None);
        library::scan_source(db, *row, run);
    } catch (const library::ScanStopped& e) {
        // A deleted source's entry is gone already; the others say why the run ended.
        if (e.reason() != library::ScanStop::SourceDeleted) run.fail(e.what());
        logger->info("scan of source {} stopped: {}", source_id, e.what());
    } catch (const std::exception& e) {
        run.fail(message_of(e));
        logger->warn("scan of source {} failed: {}", source_id, message_of(e));
    }
}

http::Router sources_routes() {
    http::Router r;
    r.get("", list_sources);
    r.post("", create_source);
    r.get("/kinds", kinds);
    r.patch("/{source_id:int}", update_source);
    r.del("/{source_id:int}", delete_source);
    r.post("/{source_id:int}/test", test_source);
    r.post("/{source_id:int}/scan", start_scan);
    r.get("/{source_id:int}/scan", scan_status);
    return r;
}

}  // namespace vidloom::api
