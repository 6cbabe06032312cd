#include "sources/factory.h"

#include <nlohmann/json.hpp>

#include "sources/local.h"
#include "sources/sftp.h"
#include "sources/webdav.h"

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

namespace {

// The first of the values that is present and not empty.
std::string first_of(const std::optional<std::string>& value, const std::string& otherwise = {}) {
    return value && !value->empty() ? *value : otherwise;
}

}  // namespace

std::unique_ptr<FileSource> build_source(const catalogue::Source& row) { return build_source(row, {}); }

std::unique_ptr<FileSource> build_source(const catalogue::Source& row, const SourceEnvironment& environment) {
    const auto kind = parse_kind(row.kind);
    if (!kind) throw SourceError("unknown source kind: " + row.kind);
    switch (*kind) {
        case SourceKind::Local:
            return std::make_unique<LocalSource>(row.path);
        case SourceKind::Sftp: {
            SftpOptions options;
            options.host = first_of(row.host);
            options.root = row.path.empty() ? "/" : row.path;
            options.username = first_of(row.username);
            options.password = first_of(row.password);
            options.port = row.port && *row.port > 0 ? static_cast<int>(*row.port) : 22;
            options.key_file = cfg_text(source_config(row), "key_path");
            if (!environment.data_dir.empty()) options.known_hosts = environment.data_dir / "sftp_known_hosts";
            return std::make_unique<SftpSource>(std::move(options));
        }
        case SourceKind::WebDav: {
            WebDavOptions options;
            options.base_url = first_of(row.url);
            options.root = row.path;
            options.username = first_of(row.username);
            options.password = first_of(row.password);
            options.verify = !cfg_flag(source_config(row), "insecure");
            return std::make_unique<WebDavSource>(std::move(options));
        }
        // The network adapters are built here as they become available.
        case SourceKind::Smb:
        case SourceKind::Nfs:
        case SourceKind::Ftp:
        case SourceKind::Ftps:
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
    if (kind && is_library_kind(*kind)) throw SourceError(row.kind + " sources are not supported by this server yet");
    throw SourceError("not a library source: " + row.kind);
}

}  // namespace vidloom::sources
