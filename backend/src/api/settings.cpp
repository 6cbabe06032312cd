#include "api/settings.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "api/body_reader.h"
#include "core/unicode.h"
#include "library/metadata.h"

namespace vidloom::api {

namespace {

using catalogue::EditableSetting;
using catalogue::SettingsStore;
using catalogue::SettingValue;
using nlohmann::json;
using nlohmann::ordered_json;

// A secret shows this many of its last characters, and only when it is longer.
constexpr size_t SHOWN_CHARACTERS = 4;

ordered_json value_json(const SettingValue& value) {
    return std::visit([](const auto& v) { return ordered_json(v); }, value);
}

ordered_json setting_out(const Context& ctx, const config::Settings& live, const EditableSetting& setting) {
    ordered_json out;
    const SettingValue value = catalogue::setting_value(setting, live);
    if (setting.secret())
        out["value"] = nullptr;
    else if (setting.kind == catalogue::SettingKind::Address)
        out["value"] = catalogue::address_without_login(std::get<std::string>(value));
    else
        out["value"] = value_json(value);
    out["source"] = catalogue::origin_name(ctx.settings_store.origin(setting));
    out["locked"] = ctx.settings_store.locked(setting);
    out["secret"] = setting.secret();
    out["variable"] = setting.variable;
    if (setting.secret()) {
        const auto& secret = std::get<std::string>(value);
        out["set"] = !secret.empty();
        out["last4"] = unicode::count_code_points(secret) > SHOWN_CHARACTERS
                           ? ordered_json(std::string(unicode::last_code_points(secret, SHOWN_CHARACTERS)))
                           : ordered_json(nullptr);
    }
    if (!setting.choices.empty()) {
        out["choices"] = ordered_json::array();
        for (const char* choice : setting.choices) out["choices"].push_back(choice);
    }
    if (setting.low != setting.high) {
        out["min"] = setting.low;
        out["max"] = setting.high;
    }
    return out;
}

// A JSON value as the checks take it; nothing for a list or an object, which no setting takes.
std::optional<SettingValue> setting_input(const json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<long long>();
    if (value.is_number()) return value.get<double>();
    return std::nullopt;
}

const SettingsStore::Edit* edit_of(const std::vector<SettingsStore::Edit>& edits, const char* name) {
    for (const auto& edit : edits)
        if (std::string_view(edit.setting->name) == name) return &edit;
    return nullptr;
}

// An address whose service is handed a secret. Moving the address would send that secret to whatever the new
// address names, so a move must bring the secret again (or clear it) in the same edit, and cannot happen while the
// secret comes from the environment. The relay is handed the server's sign-in, which only signing out forgets.
struct GuardedAddress {
    const char* address;
    const char* secret_setting;   // the editable secret, or nullptr
    const char* secret_variable;  // the variable that gives it
    std::string config::Settings::*secret;
};
constexpr GuardedAddress kGuardedAddresses[] = {
    {"tmdb_base", "tmdb_api_key", "TMDB_API_KEY", &config::Settings::tmdb_api_key},
    {"transmission_url", "transmission_password", "TRANSMISSION_PASSWORD", &config::Settings::transmission_password},
    {"openlist_url", nullptr, "OPENLIST_PASSWORD", &config::Settings::openlist_password},
    {"cloud_base", nullptr, nullptr, nullptr},
};

void refuse_unguarded_addresses(const Context& ctx, const std::vector<SettingsStore::Edit>& edits, BodyReader& reader) {
    const auto live = ctx.live_settings();
    for (const auto& guard : kGuardedAddresses) {
        const auto* edit = edit_of(edits, guard.address);
        if (!edit) continue;
        const auto current = std::get<std::string>(catalogue::setting_value(*edit->setting, *live));
        const auto next = edit->stored ? *edit->stored
                                       : std::get<std::string>(catalogue::setting_value(*edit->setting, ctx.settings));
        if (next == current) continue;
        std::string why;
        if (!guard.secret) {
            if (ctx.catalogue->session().server_auth())
                why = " cannot change while the server is signed in at the relay: sign out first";
        } else if (!((*live).*guard.secret).empty()) {
            const auto* secret = guard.secret_setting ? catalogue::find_editable(guard.secret_setting) : nullptr;
            if (!secret || ctx.settings_store.locked(*secret))
                why = std::string(" cannot change while ") + guard.secret_variable +
                      " is set by the environment: it would be sent to the new address";
            else if (!edit_of(edits, guard.secret_setting))
                why = std::string(" cannot change while a ") + guard.secret_setting + " is kept: give " +
                      guard.secret_setting + " again in the same change, or clear it";
        }
        if (!why.empty()) reader.add({{"body", guard.address}, guard.address + why, "value_error"});
    }
}

// The body's edits, every one checked; throws the 422 of all that are refused, and then nothing is stored.
std::vector<SettingsStore::Edit> read_edits(const Context& ctx, const json& body) {
    BodyReader reader(body);
    std::vector<SettingsStore::Edit> edits;
    for (const auto& [name, value] : body.items()) {
        const EditableSetting* setting = catalogue::find_editable(name);
        if (!setting) {
            reader.add({{"body", name}, name + " is not a setting", "extra_forbidden"});
            continue;
        }
        if (ctx.settings_store.locked(*setting)) {
            reader.add({{"body", name},
                        name + " is set by the environment (" + setting->variable + ") and cannot be changed here",
                        "locked"});
            continue;
        }
        if (value.is_null()) {
            edits.push_back({setting, std::nullopt});
            continue;
        }
        const auto input = setting_input(value);
        const auto checked = input ? catalogue::check_setting(*setting, *input)
                                   : catalogue::CheckedValue{std::nullopt, "must be a single value"};
        if (!checked.stored) {
            reader.add({{"body", name}, name + " " + checked.refusal, "value_error"});
            continue;
        }
        edits.push_back({setting, checked.stored});
    }
    refuse_unguarded_addresses(ctx, edits, reader);
    reader.finish();
    return edits;
}

http::Response get_settings(Context& ctx, http::Request&) { return http::Response::json(settings_out(ctx)); }

// Access: every caller the gate lets through may edit them, as every other part of the API; once household
// profiles have roles, this is where an administrator is required.
http::Response patch_settings(Context& ctx, http::Request& request) {
    std::vector<SettingsStore::Edit> edits = read_edits(ctx, http::parse_json_body(request));
    std::optional<library::KeyCheck> key_check;
    if (const auto* key = edit_of(edits, "tmdb_api_key"); key && key->stored && !key->stored->empty()) {
        // The key is tried where lookups will go: the address of this same edit when it has one (its default when
        // the edit puts it back).
        const auto* base = edit_of(edits, "tmdb_base");
        const std::string address = !base          ? ctx.live_settings()->tmdb_base
                                    : base->stored ? *base->stored
                                                   : ctx.settings.tmdb_base;
        key_check = library::check_tmdb_key(address, *key->stored);
        // A refused key is not kept; one that could not be tried is, since it may well work later. When the same
        // edit moves the address, the key kept so far is cleared instead: it never goes to an address that came
        // without it.
        if (key_check->result == library::KeyCheck::Result::Refused) {
            const bool moves = base != nullptr;
            for (auto it = edits.begin(); it != edits.end(); ++it)
                if (std::string_view(it->setting->name) == "tmdb_api_key") {
                    if (moves)
                        it->stored.reset();
                    else
                        edits.erase(it);
                    break;
                }
        }
    }
    if (!edits.empty()) ctx.edit_settings(edits);
    ordered_json out = settings_out(ctx);
    if (key_check)
        out["tmdb_key_check"] = {{"result", library::result_name(key_check->result)}, {"message", key_check->message}};
    return http::Response::json(out);
}

}  // namespace

ordered_json settings_out(const Context& ctx) {
    const auto live = ctx.live_settings();
    ordered_json settings = ordered_json::object();
    for (const auto& setting : catalogue::editable_settings())
        settings[setting.name] = setting_out(ctx, *live, setting);
    return {{"settings", settings}};
}

http::Router settings_routes(Context& ctx) {
    auto with = [&ctx](ContextHandler handler) { return with_context(ctx, handler); };
    http::Router r;
    r.get("", with(get_settings));
    r.patch("", with(patch_settings));
    return r;
}

}  // namespace vidloom::api
