/*
 * Talks to the Transmission daemon's JSON RPC. TransmissionClient keeps one lazily made HTTP
 * connection and the daemon's session id in a Shared block under one mutex. call wraps each
 * operation in a method/arguments envelope, retries once with the session id the daemon returns on
 * a 409, checks the HTTP status and the "result" field, and returns "arguments". ping, add_magnet,
 * list_torrents, detail, set_sequential and remove are built on call; add_magnet first turns a
 * download link into a magnet or torrent bytes with resolve_link. The free helpers read daemon
 * objects tolerantly, falling back when keys are absent or null.
 */
#include "torrents/transmission.h"

#include <nlohmann/json.hpp>

#include <mutex>

#include "core/base64.h"
#include "core/config.h"
#include "core/text.h"
#include "core/unicode.h"
#include "http/client.h"
#include "torrents/files.h"

namespace vidloom::torrents {
namespace {

constexpr const char* SESSION_HEADER = "X-Transmission-Session-Id";
// Used for both the connect and the whole-request timeout of the RPC connection.
constexpr std::chrono::milliseconds RPC_TIMEOUT{15000};

// The fields each operation asks for, in the daemon's spelling.
const char* const LIST_FIELDS[] = {"id",         "name",       "percentDone", "status", "rateDownload",
                                   "rateUpload", "totalSize",  "downloadDir", "eta",    "peersSendingToUs",
                                   "files",      "errorString"};
// Unlike LIST_FIELDS this asks for hashString, the piece map and sequential_download, raw objects
// that callers such as the library sync read themselves.
const char* const DETAIL_FIELDS[] = {"id",           "name",        "hashString",          "percentDone",
                                     "status",       "pieceCount",  "pieceSize",           "pieces",
                                     "files",        "downloadDir", "sequential_download", "totalSize",
                                     "rateDownload", "eta",         "peersSendingToUs",    "errorString"};

// Takes any range of C strings, here the field arrays above, and gives the JSON array the daemon's
// "fields" argument expects.
Json field_list(const auto& names) {
    Json list = Json::array();
    for (const char* name : names) list.push_back(name);
    return list;
}

// A value of a daemon object, or `fallback` when the key is absent or null.
Json value_or(const Json& object, const char* key, Json fallback) {
    // A non-object, such as a torrent entry that is a number, also yields the fallback rather than
    // throwing.
    if (!object.is_object()) return fallback;
    auto it = object.find(key);
    return it == object.end() || it->is_null() ? fallback : *it;
}

// The six ASCII whitespace characters, tested without std::isspace and its locale or signed-char
// pitfalls.
bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\v'; }

std::string_view trim_space(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// A magnet link is returned without any request. Redirects are followed by hand, with the client's
// own following off, so a Location pointing at a magnet URI is caught. MAX_LINK_REQUESTS bounds
// the requests, and each gets the full `timeout`, so the whole call may take up to
// MAX_LINK_REQUESTS times it.
ResolvedLink resolve_link(const std::string& link, std::chrono::milliseconds timeout) {
    if (link.starts_with("magnet:")) return {ResolvedLink::Kind::Magnet, link};

    http::ClientOptions options;
    options.timeout = timeout;
    options.connect_timeout = timeout;
    options.follow_redirects = false;
    http::Client client(std::move(options));

    std::string url = link;
    for (int attempt = 0; attempt < MAX_LINK_REQUESTS; ++attempt) {
        http::ClientResponse response;
        try {
            response = client.get(url);
        } catch (const http::ClientError& e) {
            throw TransmissionError(std::string("download link could not be fetched: ") + e.what());
        }
        if (is_redirect(response.status)) {
            const std::string location = response.headers.get("Location").value_or("");
            if (location.starts_with("magnet:")) return {ResolvedLink::Kind::Magnet, location};
            if (location.empty()) throw TransmissionError("download link redirect had no location");
            try {
                // A relative Location is resolved against the URL just fetched, so hops build on
                // each other.
                url = http::resolve_url(url, location);
            } catch (const http::ClientError& e) {
                throw TransmissionError(std::string("download link redirect is not usable: ") + e.what());
            }
            continue;
        }
        if (!response.ok()) {
            throw TransmissionError("download link answered HTTP " + std::to_string(response.status));
        }
        // Surrounding whitespace is ignored only to recognise a magnet body; torrent bytes are
        // returned untrimmed, since any byte may matter there.
        const std::string_view answered = trim_space(response.body);
        if (answered.starts_with("magnet:")) {
            if (answered.size() > MAX_MAGNET_BYTES) {
                throw TransmissionError("download link answered a magnet link longer than " +
                                        std::to_string(MAX_MAGNET_BYTES) + " bytes");
            }
            return {ResolvedLink::Kind::Magnet, unicode::repair(answered)};
        }
        return {ResolvedLink::Kind::Torrent, std::move(response.body)};
    }
    throw TransmissionError("too many redirects resolving download link");
}

std::string status_name(const Json& status) {
    static const char* const NAMES[] = {"stopped",     "check-wait", "checking", "download-wait",
                                        "downloading", "seed-wait",  "seeding"};
    if (!status.is_number_integer()) return "unknown";
    // A huge unsigned value is capped at 1000 before the conversion, so it cannot wrap to a
    // negative code; either way it ends as "unknown".
    const int64_t code = status.is_number_unsigned()
                             ? static_cast<int64_t>(std::min<uint64_t>(status.get<uint64_t>(), 1000))
                             : status.get<int64_t>();
    if (code < 0 || code > 6) return "unknown";
    return NAMES[code];
}

OrderedJson torrent_summary(const Json& torrent) {
    // A percentDone of 0.5 becomes progress 50.0, rounded to one decimal; a missing or non-numeric
    // value gives 0.
    const Json percent = value_or(torrent, "percentDone", 0);
    const double fraction = percent.is_number() ? percent.get<double>() : 0.0;

    // The longest entry of the file list, whatever its kind: what the download is mostly about.
    Json main_file = nullptr;
    int64_t longest = 0;
    const Json files = value_or(torrent, "files", Json::array());
    if (files.is_array()) {
        for (const Json& file : files) {
            const FileRef ref{0, file};
            // The first file takes the place even at length 0; later ones need a strictly greater
            // length, so ties keep the earlier file.
            if (main_file.is_null() || ref.length() > longest) {
                main_file = ref.name();
                longest = ref.length();
            }
        }
    }
    Json error = value_or(torrent, "errorString", nullptr);
    // An empty errorString is reported as null, so a healthy torrent shows no error.
    if (error.is_string() && error.get<std::string>().empty()) error = nullptr;

    return {{"id", value_or(torrent, "id", nullptr)},
            {"name", value_or(torrent, "name", nullptr)},
            {"progress", round_half_even(fraction * 100, 1)},
            {"status", status_name(value_or(torrent, "status", nullptr))},
            {"rate_down", value_or(torrent, "rateDownload", 0)},
            {"peers", value_or(torrent, "peersSendingToUs", 0)},
            {"size", value_or(torrent, "totalSize", 0)},
            {"eta", value_or(torrent, "eta", -1)},
            {"download_dir", value_or(torrent, "downloadDir", nullptr)},
            {"main_file", main_file},
            {"error", error}};
}

// Kept behind a unique_ptr so TransmissionClient stays movable despite the non-movable mutex, and
// a moved client keeps its connection and session id.
struct TransmissionClient::Shared {
    std::mutex mutex;
    std::string session_id;
    // Held by each call while it runs, so close() never takes a connection from under one.
    std::shared_ptr<http::Client> client;
};

TransmissionClient::Login TransmissionClient::Login::from(const config::Settings& settings) {
    return {settings.transmission_url, settings.transmission_username, settings.transmission_password};
}

TransmissionClient::TransmissionClient(std::string url) : TransmissionClient(Login{std::move(url), {}, {}}) {}

TransmissionClient::TransmissionClient(Login login)
    : url_(std::move(login.url)),
      username_(std::move(login.username)),
      password_(std::move(login.password)),
      shared_(std::make_unique<Shared>()) {
    // The connection is made ready at once, so the descriptors it holds are there from the start rather than from
    // the first call, whichever thread makes it. A URL it cannot take is left for the calls to report.
    try {
        connection();
    } catch (const std::exception&) {
        close();
    }
}

TransmissionClient::~TransmissionClient() = default;
TransmissionClient::TransmissionClient(TransmissionClient&&) noexcept = default;
TransmissionClient& TransmissionClient::operator=(TransmissionClient&&) noexcept = default;

// Only drops the shared pointer: a call holding the connection finishes with it, and the next
// connection() builds a new one.
void TransmissionClient::close() {
    std::lock_guard lock(shared_->mutex);
    shared_->client.reset();
}

std::string TransmissionClient::session_id() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->session_id;
}

std::shared_ptr<http::Client> TransmissionClient::connection() {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->client) {
        http::ClientOptions options;
        options.base_url = url_;
        options.timeout = RPC_TIMEOUT;
        options.connect_timeout = RPC_TIMEOUT;
        // The RPC endpoint answers directly; a redirect would be a misconfiguration, not something to follow.
        options.follow_redirects = false;
        // Basic authentication is sent only when a username is set; the password alone is never
        // used.
        if (!username_.empty())
            options.headers.set("Authorization", "Basic " + base64::encode(username_ + ":" + password_));
        shared_->client = std::make_shared<http::Client>(std::move(options));
    }
    return shared_->client;
}

Json TransmissionClient::call(const std::string& method, const Json& arguments) {
    // A null `arguments` is sent as {}.
    const Json envelope = {{"method", method}, {"arguments", arguments.is_null() ? Json::object() : arguments}};
    http::ClientRequest request;
    request.method = "POST";
    // The replace handler turns invalid UTF-8 in the arguments into replacement characters rather
    // than letting dump throw.
    request.body = envelope.dump(-1, ' ', false, Json::error_handler_t::replace);
    request.headers.set("Content-Type", "application/json");

    http::ClientResponse response;
    // The first attempt sends the stored id, empty before any 409. A second 409 is not retried and
    // fails below as an HTTP status. The stored id also serves later calls on their first attempt.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        request.headers.set(SESSION_HEADER, session_id());
        try {
            // The shared_ptr returned keeps the connection alive for this request even if close()
            // runs meanwhile.
            response = connection()->request(request);
        } catch (const http::ClientError& e) {
            throw TransmissionError("Transmission unreachable at " + http::redact_url(url_) + ": " + e.what());
        }
        if (response.status == 409 && attempt == 1) {
            // The daemon hands out its session id with the refusal; the second attempt carries it.
            std::lock_guard lock(shared_->mutex);
            shared_->session_id = response.headers.get(SESSION_HEADER).value_or("");
            continue;
        }
        break;
    }
    if (response.status != 200) throw TransmissionError("Transmission RPC HTTP " + std::to_string(response.status));

    // Parsing runs without exceptions; a parse failure or a non-object body both give the
    // malformed-JSON error.
    Json body = Json::parse(response.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) throw TransmissionError("Transmission answered with malformed JSON");
    const Json result = value_or(body, "result", nullptr);
    // Anything but exactly "success" fails: the daemon's own text when it is a string, otherwise
    // the value's JSON.
    if (result != "success") {
        throw TransmissionError("Transmission: " + (result.is_string() ? result.get<std::string>() : result.dump()));
    }
    Json args = value_or(body, "arguments", Json::object());
    if (!args.is_object()) throw TransmissionError("Transmission answered with malformed JSON");
    return args;
}

OrderedJson TransmissionClient::ping() {
    const Json args = call("session-get", Json::object());
    return {{"version", value_or(args, "version", nullptr)}, {"download_dir", value_or(args, "download-dir", nullptr)}};
}

// The link may be a magnet or an HTTP URL. A magnet goes as "filename"; fetched torrent data goes
// base64-encoded as "metainfo".
OrderedJson TransmissionClient::add_magnet(const std::string& link, const std::optional<std::string>& download_dir) {
    const ResolvedLink resolved = resolve_link(link);
    Json args = Json::object();
    if (resolved.kind == ResolvedLink::Kind::Magnet) {
        args["filename"] = resolved.data;
    } else {
        args["metainfo"] = base64::encode(resolved.data);
    }
    if (download_dir) args["download-dir"] = *download_dir;

    const Json answer = call("torrent-add", args);
    Json torrent = value_or(answer, "torrent-added", nullptr);
    // When the torrent is already present the daemon answers with torrent-duplicate instead, so
    // re-adding returns the existing torrent rather than failing.
    if (!torrent.is_object() || torrent.empty()) torrent = value_or(answer, "torrent-duplicate", nullptr);
    if (!torrent.is_object() || torrent.empty()) {
        throw TransmissionError("Transmission accepted the request but returned no torrent");
    }
    const Json id = value_or(torrent, "id", nullptr);
    if (id.is_number_integer()) {
        try {
            set_sequential(id.get<int64_t>(), true);
        } catch (const TransmissionError&) {
            // A daemon without sequential download still keeps the torrent; the order is only a preference.
        }
    }
    return {
        {"id", id}, {"name", value_or(torrent, "name", nullptr)}, {"hash", value_or(torrent, "hashString", nullptr)}};
}

OrderedJson TransmissionClient::list_torrents() {
    const Json args = call("torrent-get", {{"fields", field_list(LIST_FIELDS)}});
    OrderedJson out = OrderedJson::array();
    // A missing or null "torrents" gives an empty list; any other non-array is malformed.
    const Json torrents = value_or(args, "torrents", Json::array());
    if (!torrents.is_array()) throw TransmissionError("Transmission answered with malformed JSON");
    for (const Json& torrent : torrents) out.push_back(torrent_summary(torrent));
    return out;
}

Json TransmissionClient::detail() {
    const Json args = call("torrent-get", {{"fields", field_list(DETAIL_FIELDS)}});
    Json torrents = value_or(args, "torrents", Json::array());
    if (!torrents.is_array()) throw TransmissionError("Transmission answered with malformed JSON");
    return torrents;
}

// The same query as detail() restricted to `ids`, which are passed to the daemon as given.
Json TransmissionClient::detail(const Json& ids) {
    const Json args = call("torrent-get", {{"fields", field_list(DETAIL_FIELDS)}, {"ids", ids}});
    Json torrents = value_or(args, "torrents", Json::array());
    if (!torrents.is_array()) throw TransmissionError("Transmission answered with malformed JSON");
    return torrents;
}

void TransmissionClient::set_sequential(int64_t torrent_id, bool on) {
    call("torrent-set", {{"ids", Json::array({torrent_id})}, {"sequential_download", on}});
}

// delete_data decides whether the downloaded files are removed along with the torrent.
void TransmissionClient::remove(int64_t torrent_id, bool delete_data) {
    call("torrent-remove", {{"ids", Json::array({torrent_id})}, {"delete-local-data", delete_data}});
}

}  // namespace vidloom::torrents
