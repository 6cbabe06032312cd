#pragma once
// The settings a user edits in the browser, and the server's settings in force.
//
// Every editable setting is described once, in editable_settings(): its name in the API and in the catalogue, the
// environment variable that sets it, whether it is a secret, how a value is checked, and where it lives in
// config::Settings. The API, the checks, the storage and the lock all read that table.
//
// The settings in force are an immutable snapshot, replaced whole by an edit: work reads the snapshot when it
// starts and keeps it, so an edit never changes a scan or a transcode under way. A setting's value is its default,
// over which the catalogue's stored value goes, over which the environment's goes: a setting its variable sets is
// locked, and the catalogue's value is kept but not used.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "catalogue/db.h"
#include "core/config.h"

namespace vidloom::catalogue {

// How a setting's value is checked and written.
enum class SettingKind {
    Text,      // any text (a user name)
    Secret,    // any text, never shown back
    Language,  // a language tag such as "en-US"
    Address,   // an http:// or https:// address with a host
    Number,    // a number from low to high, fractions allowed
    Whole,     // a whole number from low to high
    Switch,    // on or off
    Choice,    // one of `choices`
};

// Where a setting lives in the server's settings.
using SettingMember = std::variant<std::string config::Settings::*, bool config::Settings::*,
                                   double config::Settings::*, long long config::Settings::*>;

struct EditableSetting {
    const char* name;      // in the API and the catalogue
    const char* variable;  // the environment variable that sets (and locks) it
    SettingKind kind;
    SettingMember member;
    double low = 0, high = 0;                   // Number, Whole
    std::span<const char* const> choices = {};  // Choice
    bool secret() const { return kind == SettingKind::Secret; }
};

// Every editable setting, in the order the API lists them.
std::span<const EditableSetting> editable_settings();
// The setting of this name; nullptr for none.
const EditableSetting* find_editable(std::string_view name);

// A value as the API gives it or shows it.
using SettingValue = std::variant<std::string, double, long long, bool>;

// Checks a value for the setting. The text to store on success; otherwise why it is refused, in words that follow
// the setting's name ("must be ...").
struct CheckedValue {
    std::optional<std::string> stored;
    std::string refusal;
};
CheckedValue check_setting(const EditableSetting& setting, const SettingValue& value);

// An address as it may be shown: a user name and password written into it (an environment's value can hold them)
// are left out.
std::string address_without_login(std::string_view address);

// The setting's value in these settings, as the API shows it (a secret's too: callers must not show it).
SettingValue setting_value(const EditableSetting& setting, const config::Settings& settings);

class SettingsStore {
public:
    enum class Origin { Default, Catalogue, Environment };
    // One edit: the text to store, or nothing to forget the stored value (back to the default).
    struct Edit {
        const EditableSetting* setting;
        std::optional<std::string> stored;
    };
    using Snapshot = std::shared_ptr<const config::Settings>;

    // `loaded` is what config::load gave (defaults and the environment); the catalogue's stored values are read
    // now. Throws CatalogueError.
    SettingsStore(config::Settings loaded, std::shared_ptr<Catalogue> catalogue);

    // The settings in force.
    Snapshot current() const;
    // A setting's variable is set, so an edit cannot change it.
    bool locked(const EditableSetting& setting) const;
    Origin origin(const EditableSetting& setting) const;

    // Stores the edits in one commit (all or none: throws CatalogueError and nothing changes) and makes the new
    // snapshot current. Locked settings are the caller's to refuse. Returns the snapshots before and after.
    std::pair<Snapshot, Snapshot> apply(const std::vector<Edit>& edits);

private:
    // The loaded settings with the stored values of the settings no variable locks.
    Snapshot build(const std::map<std::string, std::string>& stored) const;

    const config::Settings loaded_;
    const std::shared_ptr<Catalogue> catalogue_;
    std::mutex edit_mutex_;     // one edit at a time, held across its commit
    mutable std::mutex mutex_;  // guards stored_ and current_
    std::map<std::string, std::string> stored_;
    Snapshot current_;
};

std::string_view origin_name(SettingsStore::Origin origin);

}  // namespace vidloom::catalogue
