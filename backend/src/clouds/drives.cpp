/*
 * Helpers with no I/O that prepare a drive's inputs and match bridge mounts to catalogue sources.
 * slug, drive_addition and clean_subfolder shape what the user entered, and drive_source_path
 * builds the source path from them. reads_bridge filters the sources before pair_drives and
 * sources_of_mount compare paths with their outer slashes stripped, so "/movies" on the bridge and
 * "movies/" on a source are the same path.
 */
#include "clouds/drives.h"

#include <nlohmann/json.hpp>

#include <map>

#include "core/paths.h"
#include "core/text.h"

namespace vidloom::clouds {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Bytes of multi-byte UTF-8 characters fail this test, so in slug "Filme Über" becomes
// "filme-ber".
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string text_member(const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

json member_or_null(const json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? json(nullptr) : *it;
}

}  // namespace

// A dash is only written before the next kept character and never into an empty result, so "  --A
// b--" gives "a-b".
std::string slug(std::string_view name) {
    std::string out;
    bool pending_dash = false;
    for (char c : text::trim(name)) {
        if (!ascii_alnum(c)) {
            pending_dash = true;
            continue;
        }
        if (pending_dash && !out.empty()) out += '-';
        pending_dash = false;
        out += ascii_lower(c);
    }
    return out.empty() ? "drive" : out;
}

json drive_addition(const json& fields) {
    json addition = json::object();
    if (fields.is_object()) {
        for (const auto& [key, value] : fields.items()) {
            // Only null and "" are dropped; false, 0 and empty objects are kept.
            if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())) continue;
            addition[key] = value;
        }
    }
    if (!addition.contains("root_folder_id")) addition["root_folder_id"] = "";
    return addition;
}

std::optional<std::string> clean_subfolder(std::string_view subfolder) {
    // The user typed it: beyond the rule of paths inside a source, anything that reads as more than a plain
    // folder name ("." parts, a backslash, a control character) is refused rather than read one way or another.
    for (unsigned char c : subfolder) {
        // The check runs over unsigned char, so UTF-8 bytes (0x80 and up) pass.
        if (c < 0x20 || c == 0x7f || c == '\\') return std::nullopt;
    }
    const std::string trimmed = text::strip_slashes(subfolder);
    // Wrapping the path in slashes lets a "." segment at either end be found too: "./a" becomes
    // "/./a/".
    if (("/" + trimmed + "/").find("/./") != std::string::npos) return std::nullopt;
    return paths::join_inside("", trimmed);
}

std::string drive_source_path(std::string_view mount_path, std::string_view clean_subfolder) {
    // Only one leading slash is removed: "/movies" with "Films" gives "movies/Films", and with no
    // subfolder just "movies".
    std::string path(mount_path.substr(mount_path.starts_with('/') ? 1 : 0));
    if (!clean_subfolder.empty()) path += "/" + std::string(clean_subfolder);
    return path;
}

bool reads_bridge(const catalogue::Source& source, std::string_view dav_url) {
    // A source without a url never reads the bridge; both URLs are compared with trailing slashes
    // removed.
    return source.kind == "webdav" && source.url && text::rstrip_slashes(*source.url) == text::rstrip_slashes(dav_url);
}

ordered_json pair_drives(const json& mounts, const std::vector<catalogue::Source>& sources, std::string_view dav_url) {
    // Path → source; the later (higher) id wins a shared path.
    std::map<std::string, const catalogue::Source*> by_path;
    for (const auto& source : sources) {
        if (!reads_bridge(source, dav_url)) continue;
        // operator[] inserts a null slot for a new path, which the next line fills.
        const catalogue::Source*& slot = by_path[text::strip_slashes(source.path)];
        if (!slot || slot->id < source.id) slot = &source;
    }
    ordered_json out = ordered_json::array();
    for (const auto& mount : mounts) {
        if (!mount.is_object()) continue;
        ordered_json entry;
        entry["mount_id"] = member_or_null(mount, "id");
        entry["mount_path"] = member_or_null(mount, "mount_path");
        entry["driver"] = member_or_null(mount, "driver");
        entry["status"] = member_or_null(mount, "status");
        auto paired = by_path.find(text::strip_slashes(text_member(mount, "mount_path")));
        if (paired != by_path.end()) {
            entry["source_id"] = paired->second->id;
            entry["source_name"] = paired->second->name;
        } else {
            entry["source_id"] = nullptr;
            entry["source_name"] = nullptr;
        }
        out.push_back(std::move(entry));
    }
    return out;
}

std::vector<int64_t> sources_of_mount(std::string_view mount_path, const std::vector<catalogue::Source>& sources,
                                      std::string_view dav_url) {
    std::vector<int64_t> ids;
    // mount_path must already have its outer slashes stripped, because it is compared with
    // stripped source paths.
    if (mount_path.empty()) return ids;
    for (const auto& source : sources) {
        if (!reads_bridge(source, dav_url)) continue;
        const std::string path = text::strip_slashes(source.path);
        if (path == mount_path ||
            (path.size() > mount_path.size() && path.starts_with(mount_path) && path[mount_path.size()] == '/')) {
            ids.push_back(source.id);
        }
    }
    return ids;
}

}  // namespace vidloom::clouds
