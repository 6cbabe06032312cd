#include "api/server.h"

#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "core/version.h"

namespace vidloom::api {

namespace {

using nlohmann::ordered_json;

// Whether a media tool is there, where, and which version: a missing one is a visible line, not a failed play.
ordered_json tool_facts(Context& ctx, const std::string& program) {
    ordered_json out;
    const auto path = ctx.executables.find(program);
    out["found"] = path.has_value();
    out["path"] = path ? ordered_json(*path) : ordered_json(nullptr);
    const auto version = path ? ctx.program_versions.first_line(*path) : std::nullopt;
    out["version"] = version ? ordered_json(*version) : ordered_json(nullptr);
    return out;
}

// The catalogue file with its write-ahead log, which holds recent changes until they are folded in.
uint64_t catalogue_bytes(const std::filesystem::path& file) {
    std::filesystem::path wal = file;
    wal += "-wal";
    return paths::disk_usage(file) + paths::disk_usage(wal);
}

http::Response facts(Context& ctx, http::Request&) {
    const auto& settings = ctx.settings;
    ordered_json out;
    out["version"] = build_version();
    out["data_dir"] = settings.data_dir.string();
    out["catalogue_bytes"] = catalogue_bytes(settings.database_url);
    out["transcode_dir"] = ctx.transcodes.root().string();
    out["transcode_bytes"] = paths::disk_usage(ctx.transcodes.root());
    out["transcode_sessions"] = ctx.transcodes.size();
    out["ffmpeg"] = tool_facts(ctx, settings.ffmpeg_bin);
    out["ffprobe"] = tool_facts(ctx, settings.ffprobe_bin);
    return http::Response::json(out);
}

http::Response clear_transcodes(Context& ctx, http::Request&) {
    ordered_json out;
    out["freed_bytes"] = ctx.transcodes.clear_finished();
    out["transcode_bytes"] = paths::disk_usage(ctx.transcodes.root());
    return http::Response::json(out);
}

}  // namespace

http::Router server_routes(Context& ctx) {
    auto with = [&ctx](ContextHandler handler) { return with_context(ctx, handler); };
    http::Router r;
    r.get("", with(facts));
    r.post("/transcode/clear", with(clear_transcodes));
    return r;
}

}  // namespace vidloom::api
