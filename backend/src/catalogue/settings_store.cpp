#include "catalogue/settings_store.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/log.h"
#include "core/text.h"

namespace vidloom::catalogue {

namespace {

using config::Settings;

// x264's speed presets, fastest first.
constexpr std::array<const char*, 9> kPresets = {"ultrafast", "superfast", "veryfast", "faster",  "fast",
                                                 "medium",    "slow",      "slower",   "veryslow"};

// Longest text a setting takes: keys and names are far shorter, and nothing unbounded reaches a request line.
constexpr size_t kMaxText = 2048;

const EditableSetting kEditable[] = {
    {"tmdb_api_key", "TMDB_API_KEY", SettingKind::Secret, &Settings::tmdb_api_key},
    {"tmdb_base", "VIDLOOM_TMDB_BASE", SettingKind::Address, &Settings::tmdb_base},
    {"tmdb_language", "TMDB_LANGUAGE", SettingKind::Language, &Settings::tmdb_language},
    {"transmission_url", "TRANSMISSION_URL", SettingKind::Address, &Settings::transmission_url},
    {"transmission_username", "TRANSMISSION_USERNAME", SettingKind::Text, &Settings::transmission_username},
    {"transmission_password", "TRANSMISSION_PASSWORD", SettingKind::Secret, &Settings::transmission_password},
    {"openlist_url", "OPENLIST_URL", SettingKind::Address, &Settings::openlist_url},
    {"cloud_base", "OBREL_CLOUD_BASE", SettingKind::Address, &Settings::cloud_base},
    // A week at most: a longer pause between rescans is no schedule.
    {"rescan_minutes", "VIDLOOM_RESCAN_MINUTES", SettingKind::Number, &Settings::rescan_minutes, 0, 10080},
    {"watch", "VIDLOOM_WATCH", SettingKind::Switch, &Settings::watch},
    {"transcode_preset", "VIDLOOM_TRANSCODE_PRESET", SettingKind::Choice, &Settings::transcode_preset, 0, 0, kPresets},
    // x264's constant rate factor for 8-bit video.
    {"transcode_crf", "VIDLOOM_TRANSCODE_CRF", SettingKind::Whole, &Settings::transcode_crf, 0, 51},
    {"intro_seconds", "VIDLOOM_INTRO_SECONDS", SettingKind::Whole, &Settings::default_intro_end, 0, 3600},
};

bool has_control_character(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// An http:// or https:// address with a host, and no white space.
bool is_web_address(std::string_view s) {
    std::string_view rest;
    if (text::starts_with_icase(s, "http://"))
        rest = s.substr(7);
    else if (text::starts_with_icase(s, "https://"))
        rest = s.substr(8);
    else
        return false;
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    authority = authority.substr(authority.rfind('@') == std::string_view::npos ? 0 : authority.rfind('@') + 1);
    if (authority.empty()) return false;
    const std::string_view host = authority.front() == '[' ? authority.substr(0, authority.find(']') + 1)
                                                           : authority.substr(0, authority.find(':'));
    return !host.empty() && host != "[" &&
           std::none_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t'; });
}

// The address names a user ("http://user:password@host/").
bool has_login(std::string_view s) {
    const std::string_view rest = s.substr(s.find("://") == std::string_view::npos ? 0 : s.find("://") + 3);
    return rest.substr(0, rest.find_first_of("/?#")).find('@') != std::string_view::npos;
}

// A language tag as TMDB takes it: letters first, then letters, digits and hyphens ("en-US", "pt-BR", "zh").
bool is_language_tag(std::string_view s) {
    if (s.size() < 2 || s.size() > 35 || !std::isalpha(static_cast<unsigned char>(s.front()))) return false;
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; });
}

std::string number_text(double value) {
    char buffer[64];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    return std::string(buffer, end);
}

std::string range_text(const EditableSetting& s) { return number_text(s.low) + " to " + number_text(s.high); }

CheckedValue refuse(std::string why) { return {std::nullopt, std::move(why)}; }

CheckedValue check_text(const EditableSetting& s, const std::string& raw) {
    const std::string value(text::trim(raw));
    if (value.size() > kMaxText) return refuse("must be at most " + std::to_string(kMaxText) + " characters");
    if (has_control_character(value)) return refuse("must not hold control characters");
    switch (s.kind) {
        case SettingKind::Address:
            if (!is_web_address(value)) return refuse("must be an http:// or https:// address with a host");
            // A login written into the address would be shown with it: logins have settings of their own.
            if (has_login(value))
                return refuse("must not hold a user name or password: give them in their own settings");
            return {text::rstrip_slashes(value), {}};
        case SettingKind::Language:
            if (!is_language_tag(value)) return refuse("must be a language tag such as en-US");
            return {value, {}};
        case SettingKind::Choice: {
            const auto found =
                std::find_if(s.choices.begin(), s.choices.end(), [&](const char* choice) { return value == choice; });
            if (found == s.choices.end()) {
                std::string list;
                for (const char* choice : s.choices) list += (list.empty() ? "" : ", ") + std::string(choice);
                return refuse("must be one of " + list);
            }
            return {value, {}};
        }
        default:
            return {value, {}};
    }
}

// The stored text read back as the value it was stored from; nothing when it cannot be.
std::optional<SettingValue> stored_value(const EditableSetting& s, const std::string& stored) {
    switch (s.kind) {
        case SettingKind::Number: {
            char* end = nullptr;
            const double v = std::strtod(stored.c_str(), &end);
            if (stored.empty() || end != stored.c_str() + stored.size()) return std::nullopt;
            return v;
        }
        case SettingKind::Whole:
            if (auto v = config::parse_integer(stored)) return *v;
            return std::nullopt;
        case SettingKind::Switch:
            if (stored == "1" || stored == "0") return stored == "1";
            return std::nullopt;
        default:
            return stored;
    }
}

// Writes an accepted stored text into the settings.
void put(const EditableSetting& s, const std::string& stored, Settings& settings) {
    std::visit(
        [&](auto member) {
            using Member = std::remove_reference_t<decltype(settings.*member)>;
            if constexpr (std::is_same_v<Member, std::string>)
                settings.*member = stored;
            else if constexpr (std::is_same_v<Member, bool>)
                settings.*member = stored == "1";
            else if constexpr (std::is_same_v<Member, double>)
                settings.*member = std::strtod(stored.c_str(), nullptr);
            else
                settings.*member = config::parse_integer(stored).value_or(settings.*member);
        },
        s.member);
}

}  // namespace

std::string address_without_login(std::string_view address) {
    const size_t scheme = address.find("://");
    const size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
    const size_t end = std::min(address.size(), address.find_first_of("/?#", start));
    const size_t at = address.substr(0, end).rfind('@');
    if (at == std::string_view::npos || at < start) return std::string(address);
    return std::string(address.substr(0, start)) + std::string(address.substr(at + 1));
}

std::span<const EditableSetting> editable_settings() { return kEditable; }

const EditableSetting* find_editable(std::string_view name) {
    for (const auto& s : kEditable)
        if (name == s.name) return &s;
    return nullptr;
}

CheckedValue check_setting(const EditableSetting& s, const SettingValue& value) {
    switch (s.kind) {
        case SettingKind::Number:
        case SettingKind::Whole: {
            double number = 0;
            if (const auto* whole = std::get_if<long long>(&value))
                number = static_cast<double>(*whole);
            else if (const auto* real = std::get_if<double>(&value))
                number = *real;
            else
                return refuse("must be a number");
            if (!std::isfinite(number)) return refuse("must be a number");
            if (s.kind == SettingKind::Whole && std::floor(number) != number) return refuse("must be a whole number");
            if (number < s.low || number > s.high) return refuse("must be from " + range_text(s));
            return {s.kind == SettingKind::Whole ? std::to_string(static_cast<long long>(number)) : number_text(number),
                    {}};
        }
        case SettingKind::Switch:
            if (const auto* on = std::get_if<bool>(&value)) return {*on ? "1" : "0", {}};
            return refuse("must be true or false");
        default:
            if (const auto* text_value = std::get_if<std::string>(&value)) return check_text(s, *text_value);
            return refuse("must be a text");
    }
}

SettingValue setting_value(const EditableSetting& s, const Settings& settings) {
    return std::visit(
        [&](auto member) -> SettingValue {
            const auto& value = settings.*member;
            using Member = std::remove_cvref_t<decltype(value)>;
            if constexpr (std::is_same_v<Member, std::string>) {
                // A whole number kept as text (the environment's text is passed on as it is) shows as a number
                // when it is one.
                if (s.kind == SettingKind::Whole)
                    if (auto number = config::parse_integer(value)) return *number;
                return value;
            } else {
                return value;
            }
        },
        s.member);
}

std::string_view origin_name(SettingsStore::Origin origin) {
    switch (origin) {
        case SettingsStore::Origin::Catalogue:
            return "catalogue";
        case SettingsStore::Origin::Environment:
            return "environment";
        default:
            return "default";
    }
}

SettingsStore::SettingsStore(config::Settings loaded, std::shared_ptr<Catalogue> catalogue)
    : loaded_(std::move(loaded)), catalogue_(std::move(catalogue)) {
    stored_ = catalogue_->session().stored_settings();
    current_ = build(stored_);
}

SettingsStore::Snapshot SettingsStore::current() const {
    std::lock_guard lock(mutex_);
    return current_;
}

bool SettingsStore::locked(const EditableSetting& s) const { return loaded_.from_environment.count(s.variable) > 0; }

SettingsStore::Origin SettingsStore::origin(const EditableSetting& s) const {
    if (locked(s)) return Origin::Environment;
    std::lock_guard lock(mutex_);
    return stored_.count(s.name) ? Origin::Catalogue : Origin::Default;
}

SettingsStore::Snapshot SettingsStore::build(const std::map<std::string, std::string>& stored) const {
    auto settings = std::make_shared<Settings>(loaded_);
    for (const auto& s : kEditable) {
        const auto it = stored.find(s.name);
        if (it == stored.end() || locked(s)) continue;
        // A stored text that no longer passes (edited by hand, a narrower rule) is left out, not obeyed.
        const auto value = stored_value(s, it->second);
        const auto checked = value ? check_setting(s, *value) : refuse("cannot be read");
        if (!checked.stored) {
            log::get("settings")->warn("stored setting {} is ignored: it {}", s.name, checked.refusal);
            continue;
        }
        put(s, *checked.stored, *settings);
    }
    return settings;
}

std::pair<SettingsStore::Snapshot, SettingsStore::Snapshot> SettingsStore::apply(const std::vector<Edit>& edits) {
    std::lock_guard edit_lock(edit_mutex_);
    std::map<std::string, std::string> stored;
    {
        std::lock_guard lock(mutex_);
        stored = stored_;
    }
    Session db = catalogue_->session();
    for (const auto& edit : edits) {
        if (edit.stored) {
            db.save_setting(edit.setting->name, *edit.stored);
            stored[edit.setting->name] = *edit.stored;
        } else {
            db.delete_setting(edit.setting->name);
            stored.erase(edit.setting->name);
        }
    }
    db.commit();
    Snapshot after = build(stored);
    std::lock_guard lock(mutex_);
    Snapshot before = std::exchange(current_, after);
    stored_ = std::move(stored);
    return {std::move(before), std::move(after)};
}

}  // namespace vidloom::catalogue
