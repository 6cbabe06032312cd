#include "sources/factory.h"

#include <nlohmann/json.hpp>

#include "sources/local.h"
#include "sources/media_servers.h"

namespace vidloom::sources {

nlohmann::json source_config(const catalogue::Source& row) {
    if (!row.config || row.config->empty()) return nlohmann::json::object();
    auto parsed = nlohmann::json::parse(*row.config, nullptr, /*allow_exceptions=*/false);
    // Only an object carries settings; anything else reads as none.
    if (!parsed.is_object()) return nlohmann::json::object();
    return parsed;
}

bool cfg_flag(const nlohmann::json& cfg, const char* key) {
    auto it = cfg.find(key);
    if (it == cfg.end()) return false;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_number()) return it->get<double>() != 0.0;
    if (it->is_string()) return !it->get_ref<const std::string&>().empty();
    return false;
}

std::string cfg_text(const nlohmann::json& cfg, const char* key) {
    auto it = cfg.find(key);
    return it != cfg.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::unique_ptr<FileSource> build_source(const catalogue::Source& row) {
    const auto kind = parse_kind(row.kind);
    if (!kind) throw SourceError("unknown source kind: " + row.kind);
    switch (*kind) {
        case SourceKind::Local:
            return std::make_unique<LocalSource>(row.path);
        // The network adapters are built here as they become available.
        case SourceKind::Smb:
        case SourceKind::Nfs:
        case SourceKind::Ftp:
        case SourceKind::Ftps:
        case SourceKind::Sftp:
        case SourceKind::WebDav:
            throw SourceError(row.kind + " sources are not supported by this server yet");
        case SourceKind::Jellyfin:
        case SourceKind::Emby:
        case SourceKind::Plex:
            break;
    }
    throw SourceError(row.kind + " is a library source — use build_library()");
}

std::unique_ptr<LibrarySource> build_library(const catalogue::Source& row) {
    const auto kind = parse_kind(row.kind);
    if (kind == SourceKind::Jellyfin || kind == SourceKind::Emby)
        return std::make_unique<JellyfinSource>(row.url.value_or(""), row.token.value_or(""),
                                                cfg_text(source_config(row), "user_id"), row.kind);
    if (kind == SourceKind::Plex) return std::make_unique<PlexSource>(row.url.value_or(""), row.token.value_or(""));
    throw SourceError("not a library source: " + row.kind);
}

}  // namespace vidloom::sources
