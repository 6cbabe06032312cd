/*
 * Asks the server, over loopback HTTP with libcurl, how it is doing, and turns the answers into
 * the texts the menu, title and window show. poll_server makes up to three GETs in a fixed order:
 * health first, then sign-in and sources only when health says ok. get_json turns any transport,
 * status or parse failure into nullopt. signed_in_name and item_sum accept only the JSON shapes
 * they check for. status_texts chooses one of four states from the child flag and the polls; it
 * makes no requests itself.
 */
#include "status.h"

#include <curl/curl.h>

#include <memory>
#include <nlohmann/json.hpp>

namespace obrel {

namespace {

using nlohmann::json;

// Lets a unique_ptr own the easy handle, so each early return in get_json still releases it.
struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

// libcurl's write callback: appends each chunk to the std::string given as CURLOPT_WRITEDATA and
// returns the full byte count, which tells libcurl the chunk was taken. Any other return value
// would abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

// A GET to the server on loopback: the JSON answer of a 2xx, or nullopt for any failure.
std::optional<json> get_json(const std::string& url, std::chrono::milliseconds timeout) {
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return std::nullopt;
    std::string body;
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // A limit on the whole request in milliseconds. Each of the three polls gets its own limit, so
    // a hung server can cost three times `timeout` per tick.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    // Stops libcurl from using signals for its timeouts, which matters because this runs on a
    // thread that does not own the process's signals.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // The server is on this machine: no proxy from the environment may carry the poll elsewhere.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    // Together with the empty CURLOPT_PROXY, this means no host, loopback included, goes through a
    // proxy.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    // A redirect is not followed; its 3xx status then fails the 2xx check below.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // A body announced as larger than 4 MiB (4 × 1024 × 1024 bytes) makes the transfer fail.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE, 4L * 1024 * 1024);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    if (curl_easy_perform(h) != CURLE_OK) return std::nullopt;
    long status = 0;
    // status stays 0 when no code is available, and 0 fails the range check.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status >= 300) return std::nullopt;
    // Parses without exceptions. A malformed body comes back as a discarded value and turns into
    // nullopt below, so a bad answer cannot throw into the status tick.
    json parsed = json::parse(body, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

std::string signed_in_name(const json& auth) {
    if (!auth.is_object()) return {};
    auto signed_in = auth.find("signed_in");
    if (signed_in == auth.end() || !signed_in->is_boolean() || !signed_in->get<bool>()) return {};
    auto user = auth.find("user");
    if (user == auth.end() || !user->is_object()) return {};
    auto email = user->find("email");
    return email != user->end() && email->is_string() ? email->get<std::string>() : std::string();
}

// Adds up each source's integer "item_count" and skips entries that are not objects or whose count
// is not an integer. For example [{"item_count":3},{"item_count":"x"},{}] gives 3. An empty array
// gives 0, which shows as "no media yet"; a non-array gives nullopt.
std::optional<int64_t> item_sum(const json& sources) {
    if (!sources.is_array()) return std::nullopt;
    int64_t sum = 0;
    for (const auto& source : sources) {
        if (!source.is_object()) continue;
        auto count = source.find("item_count");
        if (count != source.end() && count->is_number_integer()) sum += count->get<int64_t>();
    }
    return sum;
}

}  // namespace

// No singular form: 1 gives "1 items" and 12 gives "12 items".
std::string items_text(std::optional<int64_t> items) {
    if (!items) return {};
    if (*items == 0) return "no media yet";
    return std::to_string(*items) + " items";
}

// The checks run in order: stopped child, then unreachable, then not ok, then serving. A stopped
// child wins even over healthy polls. Only the stopped and serving states set title_on; the other
// two leave the title as it was.
StatusTexts status_texts(bool child_running, const Polls& polls, uint16_t port, const std::string& lan_url) {
    StatusTexts out;
    if (!child_running) {
        out.menu_status = "Stopped";
        out.title_on = false;
        out.window = {"Stopped", "", "", false};
        return out;
    }
    if (polls.health == Health::Unreachable) {
        out.menu_status = "Starting…";
        out.window = {"Starting…", "", "", true};
        return out;
    }
    if (polls.health == Health::NotOk) {
        out.menu_status = "Not responding";
        out.window = {"Not responding", "", "", true};
        return out;
    }
    const std::string items = items_text(polls.items);
    out.menu_status = "Serving on :" + std::to_string(port);
    if (!items.empty()) out.menu_status += " · " + items;
    if (!polls.signed_in_name.empty()) out.menu_status += " · " + polls.signed_in_name;
    out.title_on = true;
    out.window.status = "● Serving on port " + std::to_string(port);
    // The separator is always appended, so unreadable sources leave the address ending in "   ·
    // ".
    out.window.address = lan_url + "   ·   " + items;
    out.window.account =
        polls.signed_in_name.empty() ? "Not signed in — open Obrel to sign in" : "Signed in as " + polls.signed_in_name;
    out.window.running = true;
    return out;
}

// The requests run one after another on the caller's thread. A failed auth or sources poll keeps
// its default (empty name, nullopt items) while health stays Ok.
Polls poll_server(const std::string& local_url, std::chrono::milliseconds timeout) {
    Polls polls;
    const auto health = get_json(local_url + "/api/health", timeout);
    if (!health) return polls;
    // Only a JSON object whose "ok" equals true counts as healthy; any other answer that parsed is
    // NotOk.
    const bool ok = health->is_object() && health->contains("ok") && (*health)["ok"] == true;
    polls.health = ok ? Health::Ok : Health::NotOk;
    if (!ok) return polls;
    if (const auto auth = get_json(local_url + "/api/auth", timeout)) polls.signed_in_name = signed_in_name(*auth);
    if (const auto sources = get_json(local_url + "/api/sources", timeout)) polls.items = item_sum(*sources);
    return polls;
}

}  // namespace obrel
