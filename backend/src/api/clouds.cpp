/*
 * Connects cloud drives through the bridge and stores each one as a WebDAV source that points at
 * the bridge's own export, then exposes them under /api/clouds. Adding a drive validates the body,
 * refuses a mount path already in use, creates the mount, stores its source row and starts a scan
 * that runs after the response is sent. Removing a drive deletes the mount and then every source
 * paired with its path. The bridge and the catalogue can drift apart, so adding takes the mount
 * back when its row cannot be stored, and removing deletes sources only when the listing found the
 * mount's path.
 */
#include "api/clouds.h"

#include <algorithm>

#include "api/body_reader.h"
#include "api/sources.h"
#include "clouds/bridge.h"
#include "clouds/drives.h"
#include "core/log.h"
#include "core/text.h"
#include "core/unicode.h"

namespace vidloom::api {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The mount paths the bridge lists; a listing that fails counts as no mounts (the bridge then has the last word).
std::vector<std::string> mount_paths(clouds::Bridge& bridge) {
    std::vector<std::string> paths;
    try {
        // Entries without a string mount_path are skipped rather than treated as failures.
        for (const auto& mount : bridge.list_mounts()) {
            auto path = mount.find("mount_path");
            if (path != mount.end() && path->is_string()) paths.push_back(path->get<std::string>());
        }
    } catch (const clouds::BridgeError& e) {
        log::get("clouds")->warn("cannot list the cloud bridge's mounts: {}", e.what());
    }
    return paths;
}

http::Response status(Context& ctx, http::Request&) {
    const auto bridge = ctx.bridge();
    // The bridge's own status object is answered as is, with the provider list added to it.
    ordered_json out = bridge->status();
    out["providers"] = clouds::providers_json();
    return http::Response::json(out);
}

http::Response provider_fields(Context& ctx, http::Request& request) {
    const auto bridge = ctx.bridge();
    ordered_json out;
    out["fields"] = bridge->driver_fields(request.param("provider_id"));
    return http::Response::json(out);
}

http::Response list_clouds(Context& ctx, http::Request&) {
    const auto bridge = ctx.bridge();
    // Unlike mount_paths, a bridge failure here is not caught and reaches the error handling.
    const json mounts = bridge->list_mounts();
    catalogue::Session db = ctx.catalogue->session();
    ordered_json out;
    out["clouds"] = clouds::pair_drives(mounts, db.sources(), bridge->dav_url());
    return http::Response::json(out);
}

http::Response add_cloud(Context& ctx, http::Request& request) {
    const auto bridge = ctx.bridge();
    // The body is parsed and checked before the bridge is touched, so bad input creates no mount.
    const CloudCreate body = CloudCreate::parse(http::parse_json_body(request));
    const clouds::Provider* provider = clouds::find_provider(body.provider);
    if (!provider) throw InvalidInput("unknown provider " + body.provider);
    const auto subfolder = clouds::clean_subfolder(body.subfolder);
    if (!subfolder) throw InvalidInput("the subfolder must be a folder inside the drive");

    // The mount path comes only from the name, so two drive names whose slugs match collide and
    // the second is refused.
    const std::string mount = "/" + clouds::slug(body.name);
    const auto existing = mount_paths(*bridge);
    if (std::find(existing.begin(), existing.end(), mount) != existing.end()) {
        throw InvalidInput("a drive is already mounted at " + mount);
    }
    // Stays 0 when create_mount throws, which the undo below checks before deleting.
    int64_t mount_id = 0;
    try {
        mount_id = bridge->create_mount(mount, provider->driver, clouds::drive_addition(body.fields));
    } catch (const clouds::BridgeError& e) {
        // Rethrown with a message the client can place, keeping the bridge error's type.
        throw clouds::BridgeError("could not connect the drive: " + std::string(e.what()));
    }

    // The bridge's administrator account is the WebDAV login of its export.
    catalogue::Source row;
    row.name = body.name;
    row.kind = "webdav";
    row.url = bridge->dav_url();
    row.path = clouds::drive_source_path(mount, *subfolder);
    row.username = ctx.settings.openlist_username;
    row.password = ctx.settings.openlist_password;
    catalogue::Session db = ctx.catalogue->session();
    int64_t source_id = 0;
    try {
        db.add(row);
        // commit() is expected to return the new row's id; an empty result makes at(0) throw,
        // which also lands in the undo below.
        source_id = db.commit().at(0);
    } catch (const std::exception& e) {
        // A mount without its source would block adding the drive again ("already mounted"): take it back.
        log::get("clouds")->error("cannot store the source of the drive at {}: {}", mount, e.what());
        if (mount_id != 0) {
            try {
                bridge->delete_mount(mount_id);
            } catch (const std::exception& undo) {
                log::get("clouds")->error("cannot remove the mount {} again: {}", mount, undo.what());
            }
        }
        // The original failure is rethrown once the mount is gone, so the client still sees why.
        throw;
    }
    auto source = db.source(source_id);
    if (!source) throw InternalError("the source of the drive at " + mount + " is gone right after it was stored");

    ordered_json out;
    out["mount_id"] = mount_id;
    out["source"] = source_answer(db, *source);
    http::Response response = http::Response::json(out);
    // The scan is registered before the response leaves and runs as background work afterwards;
    // the lambda holds ctx by reference, so the context must outlive the server's background work.
    auto run = ctx.scans.start(source_id);
    response.background.push_back([&ctx, run] { run_scan(ctx, *run); });
    return response;
}

http::Response remove_cloud(Context& ctx, http::Request& request) {
    const auto bridge = ctx.bridge();
    const int64_t mount_id = request.int_param("mount_id");
    std::string mount_path;
    try {
        for (const auto& mount : bridge->list_mounts()) {
            auto id = mount.find("id");
            auto path = mount.find("mount_path");
            if (id != mount.end() && id->is_number_integer() && id->get<int64_t>() == mount_id && path != mount.end() &&
                path->is_string()) {
                // Slashes are stripped so the path matches what sources_of_mount compares against.
                mount_path = text::strip_slashes(path->get<std::string>());
                break;
            }
        }
    } catch (const clouds::BridgeError& e) {
        // Without the listing nothing is known to belong to the mount, so no source is removed.
        log::get("clouds")->warn("cannot list the cloud bridge's mounts: {}", e.what());
    }
    // Deleted even when the listing failed; a failure here propagates and leaves the sources
    // untouched.
    bridge->delete_mount(mount_id);
    if (!mount_path.empty()) {
        catalogue::Session db = ctx.catalogue->session();
        const auto ids = clouds::sources_of_mount(mount_path, db.sources(), bridge->dav_url());
        // As with a single source: their scans stop before the rows go.
        for (int64_t id : ids) {
            ctx.scans.forget(id);
            db.delete_source(id);
        }
        db.commit();
        // The in-memory sources are dropped only after the commit, so a failed commit keeps them.
        for (int64_t id : ids) ctx.sources.drop(id);
    }
    return http::Response::json({{"ok", true}});
}

}  // namespace

CloudCreate CloudCreate::parse(const json& body) {
    BodyReader r(body);
    CloudCreate c;
    c.provider = value_or(r.text("provider", Need::Required), std::string());
    if (const auto name = r.text("name", Need::Required); name && *name) {
        c.name = **name;
        // An all-whitespace name counts as length 0 and fails the minimum; other names are counted
        // in code points, so "  " is too short but a one-character accented name passes.
        r.check_length("name", text::trim(c.name).empty() ? 0 : unicode::count_code_points(c.name), 1, MAX_DRIVE_NAME);
    }
    if (const json* fields = r.raw("fields"); fields && !fields->is_null()) {
        if (!fields->is_object()) {
            r.add({{"body", "fields"}, "Input should be a valid dictionary", "dict_type"});
        } else {
            for (const auto& [key, value] : fields->items()) {
                // Each nested value is reported under its own key, so several bad keys give
                // several issues; the fields are still kept, since finish() refuses the whole body
                // anyway.
                if (value.is_object() || value.is_array() || value.is_binary())
                    r.add(
                        {{"body", "fields", key}, "Input should be a valid string, number or boolean", "scalar_type"});
            }
            c.fields = *fields;
        }
    }
    // Absent and null both become an empty subfolder, which clean_subfolder judges later.
    c.subfolder = value_or(r.text("subfolder", Need::Optional), std::string());
    r.finish();
    return c;
}

http::Router clouds_routes(Context& ctx) {
    auto with = [&ctx](ContextHandler handler) { return with_context(ctx, handler); };
    http::Router r;
    r.get("/status", with(status));
    r.get("/providers/{provider_id}/fields", with(provider_fields));
    r.get("", with(list_clouds));
    r.post("", with(add_cloud));
    r.del("/{mount_id:int}", with(remove_cloud));
    return r;
}

}  // namespace vidloom::api
