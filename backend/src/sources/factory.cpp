/*
 * Builds source adapters from catalogue rows, combining the row's columns with settings from its
 * optional JSON config text. source_config turns that text into an object, and cfg_flag and
 * cfg_text read single settings from it. The SMB and NFS helpers and build_source pick each value
 * as the first non-empty one among a column and a config setting. build_source rejects unknown
 * kinds and hosts holding control characters before choosing a file adapter by kind, and refuses
 * the media-server kinds, which only build_library makes.
 */
#include "sources/factory.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "sources/ftp.h"
#include "sources/local.h"
#include "sources/media_servers.h"
#include "sources/nfs.h"
#include "sources/sftp.h"
#include "sources/smb.h"
#include "sources/webdav.h"

namespace vidloom::sources {

nlohmann::json source_config(const catalogue::Source& row) {
    if (!row.config || row.config->empty()) return nlohmann::json::object();
    // With exceptions off, invalid text parses to a discarded value, which is not an object, so
    // the check below also turns it into an empty object.
    auto parsed = nlohmann::json::parse(*row.config, nullptr, /*allow_exceptions=*/false);
    // Only an object carries settings; anything else reads as none.
    if (!parsed.is_object()) return nlohmann::json::object();
    return parsed;
}

bool cfg_flag(const nlohmann::json& cfg, const char* key) {
    auto it = cfg.find(key);
    if (it == cfg.end()) return false;
    if (it->is_boolean()) return it->get<bool>();
    // Any non-zero number counts as set: 0.5 is true, 0 is false.
    if (it->is_number()) return it->get<double>() != 0.0;
    // Only emptiness is checked, so any non-empty text counts as set, whatever it says.
    if (it->is_string()) return !it->get_ref<const std::string&>().empty();
    return false;
}

std::string cfg_text(const nlohmann::json& cfg, const char* key) {
    auto it = cfg.find(key);
    // A value of another type, such as a number, gives empty text, the same as an absent key.
    return it != cfg.end() && it->is_string() ? it->get<std::string>() : std::string();
}

namespace {

// The first of the values that is present and not empty.
std::optional<std::string> first_of(std::initializer_list<const std::optional<std::string>*> values) {
    // Values are tried in the order given: a present but empty host followed by "nas" gives "nas".
    for (const auto* value : values)
        if (*value && !(*value)->empty()) return **value;
    return std::nullopt;
}

SmbSettings smb_settings(const catalogue::Source& row) {
    SmbSettings s;
    // The generic host column wins over the SMB-specific one when both are filled.
    s.host = first_of({&row.host, &row.smb_host}).value_or("");
    // Wrapped in an optional so first_of can take it; empty text becomes a present empty value,
    // which first_of skips.
    const std::optional<std::string> config_share = cfg_text(source_config(row), "share");
    s.share = first_of({&row.smb_share, &config_share}).value_or("");
    s.root = row.path;
    s.username = first_of({&row.username, &row.smb_username});
    s.password = first_of({&row.password, &row.smb_password});
    s.domain = row.smb_domain;
    // Shares answer on 445; a port on the row is for servers that listen elsewhere.
    if (row.port && *row.port > 0 && *row.port <= 65535) s.port = static_cast<uint16_t>(*row.port);
    return s;
}

NfsSettings nfs_settings(const catalogue::Source& row) {
    // Parsed once and read for both the export and the options.
    const nlohmann::json cfg = source_config(row);
    const std::optional<std::string> config_export = cfg_text(cfg, "export");
    NfsSettings s;
    s.host = row.host.value_or("");
    // For NFS the config's export comes before the share column, the opposite of the SMB order.
    s.export_path = first_of({&config_export, &row.smb_share}).value_or("");
    s.root = row.path;
    s.options = cfg_text(cfg, "options");
    return s;
}

}  // namespace

std::unique_ptr<FileSource> build_source(const catalogue::Source& row, const SourceEnvironment& environment) {
    const auto kind = parse_kind(row.kind);
    if (!kind) throw SourceError("unknown source kind: " + row.kind);
    // A host names a machine: a line break or another control character in it reaches no server, and could only
    // forge a line of the mount table, of a mount point's name or of a protocol exchange.
    for (const std::optional<std::string>* host : {&row.host, &row.smb_host}) {
        // Both host columns are checked for every kind. The cast keeps bytes of 0x80 and above, as
        // in UTF-8 names, from reading as negative and being refused.
        if (*host &&
            std::any_of((*host)->begin(), (*host)->end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
            throw SourceError("invalid host: it holds a control character");
    }
    switch (*kind) {
        case SourceKind::Local:
            return std::make_unique<LocalSource>(row.path);
        case SourceKind::Sftp: {
            SftpOptions options;
            options.host = first_of({&row.host}).value_or("");
            // Only SFTP turns an empty folder into the server's root "/".
            options.root = row.path.empty() ? "/" : row.path;
            options.username = first_of({&row.username}).value_or("");
            options.password = first_of({&row.password}).value_or("");
            // An absent, zero or negative port gives 22.
            options.port = row.port && *row.port > 0 ? static_cast<int>(*row.port) : 22;
            options.key_file = cfg_text(source_config(row), "key_path");
            // Without a data directory, known_hosts keeps SftpOptions' default.
            if (!environment.data_dir.empty()) options.known_hosts = environment.data_dir / "sftp_known_hosts";
            return std::make_unique<SftpSource>(std::move(options));
        }
        case SourceKind::WebDav: {
            WebDavOptions options;
            options.base_url = first_of({&row.url}).value_or("");
            options.root = row.path;
            options.username = first_of({&row.username}).value_or("");
            options.password = first_of({&row.password}).value_or("");
            // Certificates are checked unless the config's "insecure" flag is set by cfg_flag's
            // rules.
            options.verify = !cfg_flag(source_config(row), "insecure");
            return std::make_unique<WebDavSource>(std::move(options));
        }
        case SourceKind::Smb:
            return std::make_unique<SmbSource>(smb_settings(row));
        case SourceKind::Nfs:
            return std::make_unique<NfsSource>(nfs_settings(row), environment.mount_root, environment.mount_locks);
        case SourceKind::Ftp:
        case SourceKind::Ftps: {
            FtpOptions options;
            options.host = first_of({&row.host}).value_or("");
            options.root = row.path;
            options.username = first_of({&row.username}).value_or("");
            options.password = first_of({&row.password}).value_or("");
            options.port = row.port && *row.port > 0 ? static_cast<int>(*row.port) : 21;
            // FTPS always uses TLS; plain FTP does so only when the config's "tls" flag is set.
            options.tls = *kind == SourceKind::Ftps || cfg_flag(source_config(row), "tls");
            return std::make_unique<FtpSource>(std::move(options));
        }
        case SourceKind::Jellyfin:
        case SourceKind::Emby:
        case SourceKind::Plex:
            // Leaving the switch falls through to the throw below.
            break;
    }
    throw SourceError(row.kind + " is a library source — use build_library()");
}

std::unique_ptr<LibrarySource> build_library(const catalogue::Source& row) {
    const auto kind = parse_kind(row.kind);
    // Jellyfin and Emby share one adapter; the row's kind is handed to it, together with the
    // config's "user_id".
    if (kind == SourceKind::Jellyfin || kind == SourceKind::Emby)
        return std::make_unique<JellyfinSource>(row.url.value_or(""), row.token.value_or(""),
                                                cfg_text(source_config(row), "user_id"), row.kind);
    if (kind == SourceKind::Plex) return std::make_unique<PlexSource>(row.url.value_or(""), row.token.value_or(""));
    // File kinds and unknown kinds are both refused here.
    throw SourceError("not a library source: " + row.kind);
}

}  // namespace vidloom::sources
