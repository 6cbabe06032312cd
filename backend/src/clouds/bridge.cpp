/*
 * Speaks the cloud bridge's admin API through one HTTP client, built in the constructor from the
 * base URL with its trailing slashes removed. Each public operation builds an http::ClientRequest
 * and hands it to call. call takes the shared token from current_token and sends the request
 * through send and exchange. If the envelope rejects the token with code 401 or 403, it repeats
 * the request once with a token from renewed_token. It returns the envelope's "data" only when the
 * envelope's "code" is 200. Transport failures, answers that are not JSON and refused envelopes
 * all surface as BridgeError.
 */
#include "clouds/bridge.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "core/log.h"
#include "core/text.h"
#include "http/client.h"

namespace vidloom::clouds {

using nlohmann::json;
using nlohmann::ordered_json;

// Each entry holds an id looked up by find_provider, a display name, the driver name that
// driver_fields sends as the "driver" query, and a note. providers_json emits the entries in this
// order. Adding an entry means changing the size 16 here and in the header's extern declaration.
const std::array<Provider, 16> PROVIDERS = {{
    {"google_drive", "Google Drive", "GoogleDrive",
     "Needs a refresh token — the bridge's Google Drive guide walks through it."},
    {"onedrive", "OneDrive", "Onedrive", "Sign in with Microsoft when prompted."},
    {"dropbox", "Dropbox", "Dropbox", "Sign in with Dropbox when prompted."},
    {"aliyun", "阿里云盘 Aliyun Drive", "AliyundriveOpen",
     "Scan the QR code in the Aliyun app to get a refresh token."},
    {"115", "115 网盘", "115 Cloud", "Paste the cookie from a signed-in 115 web session."},
    {"123", "123 云盘", "123Pan", "Your 123 account username and password."},
    {"quark", "夸克网盘 Quark", "Quark", "Paste the cookie from a signed-in Quark web session."},
    {"baidu", "百度网盘 Baidu", "BaiduNetdisk", "Needs a refresh token from Baidu's open platform."},
    {"189", "天翼云盘 189", "189CloudPC", "Your 189 account username and password."},
    {"thunder", "迅雷云盘 Thunder", "Thunder", "Your Thunder account username and password."},
    {"pikpak", "PikPak", "PikPak", "Your PikPak account username and password."},
    {"mega", "MEGA", "Mega_nz", "Your MEGA account e-mail and password."},
    {"yandex", "Yandex Disk", "YandexDisk", "Needs a refresh token from Yandex's OAuth page."},
    {"s3", "S3 / compatible", "S3", "Bucket, region, and access keys."},
    {"seafile", "Seafile", "Seafile", "Server address plus your account."},
    {"webdav_other", "Other WebDAV", "WebDav", "Any WebDAV server — Nextcloud, ownCloud, Synology."},
}};

// Linear search: for a duplicate id the first entry wins. The pointer points into the static
// table, so it stays valid for the life of the program.
const Provider* find_provider(std::string_view id) {
    auto it = std::find_if(PROVIDERS.begin(), PROVIDERS.end(), [id](const Provider& p) { return p.id == id; });
    return it == PROVIDERS.end() ? nullptr : &*it;
}

ordered_json providers_json() {
    ordered_json out = ordered_json::array();
    for (const auto& p : PROVIDERS) {
        ordered_json entry;
        entry["id"] = p.id;
        entry["name"] = p.name;
        entry["driver"] = p.driver;
        entry["note"] = p.note;
        out.push_back(std::move(entry));
    }
    return out;
}

// This is a substring match on the lower-cased name, so "refresh_token" matches and so does
// "AccessKeyID" (via "key").
bool is_secret_field(std::string_view name) {
    const std::string lowered = text::lower(name);
    for (std::string_view word : {"password", "token", "secret", "cookie", "key"}) {
        if (lowered.find(word) != std::string::npos) return true;
    }
    return false;
}

// Only the three bridge settings are copied; login_timeout and call_timeout keep their defaults of
// 20 s and 30 s.
BridgeOptions BridgeOptions::from(const config::Settings& settings) {
    BridgeOptions options;
    options.url = settings.openlist_url;
    options.username = settings.openlist_username;
    options.password = settings.openlist_password;
    return options;
}

namespace {

const char* const NOT_CONFIGURED = "cloud bridge is not configured on this server";

std::shared_ptr<spdlog::logger> logger() { return log::get("clouds"); }

// The text of a descriptor entry: a string as it is, absent or null as the fallback, anything else as JSON text.
std::string text_of(const json& entry, const char* key, const char* fallback) {
    auto it = entry.find(key);
    if (it == entry.end() || it->is_null()) return fallback;
    if (it->is_string()) return it->get<std::string>();
    // A boolean true becomes "true" and the number 30 becomes "30", so every value in a descriptor
    // is a string.
    return it->dump();
}

// The envelope's "code", when it is an integer.
std::optional<int64_t> code_of(const json& envelope) {
    if (!envelope.is_object()) return std::nullopt;
    auto it = envelope.find("code");
    // A code sent as the string "200" is not an integer, so login and call treat that envelope as
    // a failure.
    if (it == envelope.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<int64_t>();
}

std::string message_of(const json& envelope) {
    if (!envelope.is_object()) return "";
    auto it = envelope.find("message");
    if (it == envelope.end() || !it->is_string()) return "";
    return it->get<std::string>();
}

const json& data_of(const json& envelope) {
    // The static null gives callers a reference that outlives the call when "data" is missing or
    // the envelope is not an object.
    static const json none;
    if (!envelope.is_object()) return none;
    auto it = envelope.find("data");
    return it == envelope.end() ? none : *it;
}

bool rejected_token(const json& envelope) {
    const auto code = code_of(envelope);
    // An empty optional compares unequal to both numbers, so an envelope without an integer code
    // never counts as a rejection. This is the envelope's code, not the HTTP status.
    return code == 401 || code == 403;
}

// The answer as JSON; an empty body counts as an empty object. Anything else that is not JSON (an HTML error page
// of a proxy in front of the bridge, say) means the URL does not lead to the bridge's API.
json parse_answer(const http::ClientResponse& response) {
    // A blank body yields an object without "code", so call reports it as "bridge returned
    // <status>".
    if (text::trim(response.body).empty()) return json::object();
    // With exceptions turned off, bad JSON yields a discarded value instead of throwing, which
    // lets the error name the HTTP status.
    json parsed = json::parse(response.body, nullptr, false);
    if (parsed.is_discarded()) {
        throw BridgeError("the cloud bridge did not answer with JSON (HTTP " + std::to_string(response.status) +
                          "); check OPENLIST_URL");
    }
    return parsed;
}

http::ClientResponse exchange(http::Client& client, const http::ClientRequest& request) {
    // Only http::ClientError is rewrapped; any other exception passes through unchanged.
    try {
        return client.request(request);
    } catch (const http::ClientError& e) {
        // The client's message names method, origin and path only: no query, no credentials.
        throw BridgeError(std::string("cannot reach the cloud bridge: ") + e.what());
    }
}

}  // namespace

// options_ is declared before base_, so base_ reads options_.url after the move into options_.
// Swapping the two declarations would read a moved-from string.
Bridge::Bridge(BridgeOptions options) : options_(std::move(options)), base_(text::rstrip_slashes(options_.url)) {
    http::ClientOptions client;
    client.base_url = base_;
    client.timeout = options_.call_timeout;
    // The connect timeout is the smaller of the call timeout and 10 s: the default 30000 ms gives
    // 10 s, while a 5 s call timeout gives 5 s.
    client.connect_timeout = std::min<std::chrono::milliseconds>(options_.call_timeout, std::chrono::seconds(10));
    // Answers above 16 MiB are cut off by the client's limit.
    client.max_response_bytes = 16 * 1024 * 1024;
    client_ = std::make_unique<http::Client>(std::move(client));
}

Bridge::~Bridge() = default;

bool Bridge::configured() const {
    return !options_.url.empty() && !options_.username.empty() && !options_.password.empty();
}

// login takes no lock itself; current_token and renewed_token call it while holding lock_. The
// checks run in order: HTTP status, JSON body, envelope code 200, then a non-empty string token.
std::string Bridge::login() {
    http::ClientRequest request;
    request.method = "POST";
    request.path = "/api/auth/login";
    request.json({{"username", options_.username}, {"password", options_.password}});
    // Sign-in uses login_timeout, while send later applies call_timeout to every admin request.
    request.timeout = options_.login_timeout;
    const auto response = exchange(*client_, request);
    if (!response.ok()) {
        // The body of a refused sign-in is not shown: a proxy's error page may echo what was sent.
        throw BridgeError("bridge login failed (HTTP " + std::to_string(response.status) + ")");
    }
    const json envelope = parse_answer(response);
    if (code_of(envelope) != 200) {
        const std::string message = message_of(envelope);
        throw BridgeError(message.empty() ? "bridge login failed" : message);
    }
    const json& data = data_of(envelope);
    auto token = data.is_object() ? data.find("token") : data.end();
    if (!data.is_object() || token == data.end() || !token->is_string() || token->get<std::string>().empty()) {
        throw BridgeError("bridge login failed: the bridge sent no token");
    }
    logger()->info("signed in to the cloud bridge at {}", http::redact_url(base_));
    return token->get<std::string>();
}

std::string Bridge::current_token() {
    std::lock_guard guard(lock_);
    // If login throws, the assignment never happens and token_ stays empty, so the next call tries
    // to sign in again.
    if (token_.empty()) token_ = login();
    // A copy is returned, so the caller keeps a valid token after the lock is released.
    return token_;
}

std::string Bridge::renewed_token(const std::string& rejected) {
    std::lock_guard guard(lock_);
    // Another thread that met the same rejection may have signed in already; its token serves us too.
    if (token_.empty() || token_ == rejected) {
        logger()->info("the cloud bridge refused its token; signing in again");
        // Clearing first means a failed login leaves no token behind, rather than the one the
        // bridge just refused.
        token_.clear();
        token_ = login();
    }
    return token_;
}

std::pair<json, int> Bridge::send(const http::ClientRequest& request, const std::string& token) {
    // The caller's request is copied and left unsigned, so call can send it again with a renewed
    // token.
    http::ClientRequest signed_request = request;
    // The bridge takes the bare token, without a scheme word before it.
    signed_request.headers.set("authorization", token);
    // This overrides any timeout the caller set on the request.
    signed_request.timeout = options_.call_timeout;
    const auto response = exchange(*client_, signed_request);
    return {parse_answer(response), response.status};
}

json Bridge::call(const http::ClientRequest& request) {
    // The configuration check comes first, so an unconfigured bridge makes no network access.
    if (!configured()) throw BridgeError(NOT_CONFIGURED);
    const std::string token = current_token();
    auto answer = send(request, token);
    if (rejected_token(answer.first)) {
        // The token expired, or the bridge restarted and forgot it: one new sign-in, one repeat.
        answer = send(request, renewed_token(token));
    }
    const auto& [envelope, status] = answer;
    // Success is judged by the envelope code alone; the HTTP status only appears in the fallback
    // message.
    if (code_of(envelope) != 200) {
        const std::string message = message_of(envelope);
        throw BridgeError(message.empty() ? "bridge returned " + std::to_string(status) : message);
    }
    return data_of(envelope);
}

ordered_json Bridge::status() {
    ordered_json out;
    if (!configured()) {
        out["configured"] = false;
        out["reachable"] = false;
        return out;
    }
    out["configured"] = true;
    // Catching std::exception turns every failure, BridgeError or other, into "reachable": false
    // plus its message.
    try {
        http::ClientRequest probe;
        probe.path = "/api/admin/driver/names";
        // Any authenticated admin call would prove reachability; the driver-name list is used only
        // as the probe, and its data is discarded.
        call(probe);
        out["reachable"] = true;
        // User information in the configured URL, if any, stays on the server.
        out["url"] = http::redact_url(base_);
    } catch (const std::exception& e) {
        out["reachable"] = false;
        out["error"] = e.what();
    }
    return out;
}

ordered_json Bridge::driver_fields(std::string_view provider_id) {
    const Provider* provider = find_provider(provider_id);
    // An unknown provider is refused before any network access.
    if (!provider) throw BridgeError("unknown provider " + std::string(provider_id));
    http::ClientRequest request;
    request.path = "/api/admin/driver/info";
    request.query = {{"driver", provider->driver}};
    const json data = call(request);
    ordered_json fields = ordered_json::array();
    const json* additional = nullptr;
    if (data.is_object()) {
        auto it = data.find("additional");
        if (it != data.end() && it->is_array()) additional = &*it;
    }
    // A missing or non-array "additional" gives an empty field list rather than an error.
    if (!additional) return fields;
    for (const auto& entry : *additional) {
        if (!entry.is_object()) continue;
        ordered_json field;
        const std::string name = text_of(entry, "name", "");
        field["name"] = name;
        field["type"] = text_of(entry, "type", "string");
        auto required = entry.find("required");
        // Only a JSON boolean true makes a field required; "true" as a string or 1 does not.
        field["required"] = required != entry.end() && required->is_boolean() && required->get<bool>();
        field["default"] = text_of(entry, "default", "");
        field["help"] = text_of(entry, "help", "");
        field["options"] = text_of(entry, "options", "");
        // Whether a field is secret is decided from its name here, not by the bridge.
        field["secret"] = is_secret_field(name);
        fields.push_back(std::move(field));
    }
    return fields;
}

json Bridge::list_mounts() {
    http::ClientRequest request;
    request.path = "/api/admin/storage/list";
    // Only the first page is requested; a bridge with more than 100 mounts returns just the first
    // 100.
    request.query = {{"page", "1"}, {"per_page", "100"}};
    const json data = call(request);
    json mounts = json::array();
    if (!data.is_object()) return mounts;
    auto content = data.find("content");
    // A null or absent "content" means no mounts; any other non-array value is refused below.
    if (content == data.end() || content->is_null()) return mounts;
    if (!content->is_array()) throw BridgeError("the cloud bridge sent an unreadable list of mounts");
    for (const auto& mount : *content) {
        if (mount.is_object()) mounts.push_back(mount);
    }
    return mounts;
}

int64_t Bridge::create_mount(const std::string& mount_path, const std::string& driver, const json& addition) {
    ordered_json body;
    body["mount_path"] = mount_path;
    body["driver"] = driver;
    // addition is serialized to a string, so the bridge receives it as JSON text nested inside the
    // JSON body.
    body["addition"] = addition.dump();
    body["order"] = 0;
    body["cache_expiration"] = 30;
    body["web_proxy"] = false;
    body["webdav_policy"] = "native_proxy";
    body["enable_sign"] = false;
    body["remark"] = "added from Obrel";
    http::ClientRequest request;
    request.method = "POST";
    request.path = "/api/admin/storage/create";
    request.body = body.dump();
    request.headers.set("Content-Type", "application/json");
    const json data = call(request);
    if (!data.is_object()) return 0;
    auto id = data.find("id");
    // An id that is missing or not an integer gives 0, which callers cannot tell apart from a real
    // id of 0.
    if (id == data.end() || !id->is_number_integer()) return 0;
    return id->get<int64_t>();
}

void Bridge::delete_mount(int64_t mount_id) {
    http::ClientRequest request;
    request.method = "POST";
    request.path = "/api/admin/storage/delete";
    request.query = {{"id", std::to_string(mount_id)}};
    // The answer's data is ignored; a failure surfaces only as call's BridgeError.
    call(request);
}

}  // namespace vidloom::clouds
