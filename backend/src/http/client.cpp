#include "http/client.h"

#include <curl/curl.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <random>
#include <string_view>

#include "core/text.h"

namespace vidloom::http {
namespace {

using Kind = ClientError::Kind;

struct EasyDeleter {
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

struct UrlDeleter {
    void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlFree {
    void operator()(char* text) const noexcept { curl_free(text); }
};
using CurlString = std::unique_ptr<char, CurlFree>;

constexpr const char* ALLOWED_PROTOCOLS = "http,https";
// curl's receive buffer for streams (its default is 16 KiB).
constexpr long STREAM_BLOCK = 256 * 1024;
// What still goes to another origin after a redirect: fields that describe the content, nothing that could
// identify or authorize us (Authorization, Cookie, API-key and token fields of any name).
constexpr std::array<std::string_view, 5> CROSS_ORIGIN_HEADERS = {"Accept", "Accept-Language", "User-Agent",
                                                                  "Content-Type", "Range"};

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            throw ClientError(Kind::Transport, "libcurl could not be initialised");
        }
    });
}

}  // namespace

std::string_view loop_mark() {
    static const std::string mark = [] {
        std::random_device entropy;
        std::mt19937_64 generator((static_cast<uint64_t>(entropy()) << 32) ^ entropy());
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(generator()));
        return "vidloom-" + std::string(hex);
    }();
    return mark;
}

bool carries_loop_mark(std::string_view via) { return via.find(loop_mark()) != std::string_view::npos; }

std::string redact_url(std::string_view url) {
    url = url.substr(0, std::min(url.find_first_of("?#"), url.size()));
    const size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return "(malformed URL)";
    const size_t authority_start = scheme_end + 3;
    const size_t authority_end = std::min(url.find('/', authority_start), url.size());
    std::string_view authority = url.substr(authority_start, authority_end - authority_start);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string out(url.substr(0, authority_start));
    out.append(authority).append(url.substr(authority_end));
    return out;
}

namespace {

std::string describe(std::string_view method, std::string_view url) {
    std::string out(method);
    out.append(" ").append(redact_url(url));
    return out;
}

// A URL that passed curl's parser, with the parts that make its origin.
struct Target {
    std::string url;
    std::string scheme;
    std::string host;
    std::string port;

    bool same_origin(const Target& other) const {
        return scheme == other.scheme && host == other.host && port == other.port;
    }
};

std::string url_part(CURLU* handle, CURLUPart part, unsigned flags, std::string_view shown) {
    char* raw = nullptr;
    if (curl_url_get(handle, part, &raw, flags) != CURLUE_OK) {
        throw ClientError(Kind::InvalidUrl, "invalid URL " + redact_url(shown));
    }
    CurlString owned(raw);
    return owned.get();
}

// Parses `url`, resolved against `base` when it is relative; only http and https are accepted.
Target parse_target(const std::string& url, const std::string* base = nullptr) {
    UrlHandle handle(curl_url());
    if (!handle) throw std::bad_alloc();
    if (base && curl_url_set(handle.get(), CURLUPART_URL, base->c_str(), 0) != CURLUE_OK) {
        throw ClientError(Kind::InvalidUrl, "invalid URL " + redact_url(*base));
    }
    if (curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        throw ClientError(Kind::InvalidUrl, "invalid URL " + redact_url(url));
    }
    Target target;
    target.scheme = text::lower(url_part(handle.get(), CURLUPART_SCHEME, 0, url));
    if (target.scheme != "http" && target.scheme != "https") {
        throw ClientError(Kind::InvalidUrl, "unsupported scheme \"" + target.scheme + "\" (only http and https)");
    }
    target.url = url_part(handle.get(), CURLUPART_URL, 0, url);
    target.host = text::lower(url_part(handle.get(), CURLUPART_HOST, 0, url));
    target.port = url_part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT, url);
    return target;
}

std::string build_url(const std::string& base, const std::string& path, const QueryParams& query) {
    std::string url;
    if (base.empty()) {
        url = path;
    } else {
        url = text::rstrip_slashes(base);
        if (!path.empty() && path.front() != '/') url.push_back('/');
        url.append(path);
    }
    char separator = url.find('?') == std::string::npos ? '?' : '&';
    for (const auto& [key, value] : query) {
        url.push_back(separator);
        url.append(text::percent_encode(key)).append("=").append(text::percent_encode(value));
        separator = '&';
    }
    return url;
}

bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What one exchange collects. The callbacks run inside curl_multi_perform (or curl_easy_pause), so they never
// throw.
struct Transfer {
    enum class Mode {
        Whole,   // the body is kept whole, up to `limit` bytes
        Stream,  // at most about `limit` unread bytes are kept; past that the transfer pauses until they are read
    };
    Mode mode = Mode::Whole;
    size_t limit = 0;
    std::string body;
    size_t consumed = 0;  // Stream: bytes of `body` already handed to the reader
    Headers headers;
    int status = 0;
    bool headers_done = false;  // the final answer's header block is complete
    bool too_large = false;
    bool paused = false;
    uint64_t received = 0;  // body bytes taken so far
    // Stream: the reader's own buffer while a read() runs. Bytes go straight there as long as nothing older waits
    // in `body`, which saves copying every byte twice.
    char* sink = nullptr;
    size_t sink_room = 0;

    size_t unread() const { return body.size() - consumed; }
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t length = size * count;
    transfer->headers_done = true;
    try {
        if (transfer->mode == Transfer::Mode::Stream) {
            size_t direct = 0;
            if (transfer->unread() == 0 && transfer->sink_room > 0) {
                direct = std::min(length, transfer->sink_room);
                std::memcpy(transfer->sink, data, direct);
                transfer->sink += direct;
                transfer->sink_room -= direct;
            } else if (transfer->unread() >= transfer->limit) {
                // curl keeps this block and offers it again once the transfer is resumed. (A block partly
                // taken cannot be paused: what did not fit is kept below, past the limit by less than a block.)
                transfer->paused = true;
                return CURL_WRITEFUNC_PAUSE;
            }
            if (direct < length) {
                transfer->body.erase(0, transfer->consumed);
                transfer->consumed = 0;
                transfer->body.append(data + direct, length - direct);
            }
            transfer->received += length;
            return length;
        } else if (transfer->body.size() + length > transfer->limit) {
            transfer->too_large = true;
            return 0;
        }
        transfer->body.append(data, length);
    } catch (...) {
        return 0;
    }
    transfer->received += length;
    return length;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t length = size * count;
    std::string_view line(data, length);
    try {
        if (line.starts_with("HTTP/")) {
            // A new status line (after "100 Continue"): only the final answer's fields count.
            transfer->headers = Headers();
            transfer->status = 0;
            const size_t space = line.find(' ');
            if (space != std::string_view::npos) {
                std::string_view code = line.substr(space + 1, 3);
                std::from_chars(code.data(), code.data() + code.size(), transfer->status);
            }
            return length;
        }
        if (text::trim(line).empty()) {
            if (transfer->status >= 200) transfer->headers_done = true;
            return length;
        }
        const size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            transfer->headers.add(std::string(text::trim(line.substr(0, colon))),
                                  std::string(text::trim(line.substr(colon + 1))));
        }
    } catch (...) {
        return 0;
    }
    return length;
}

ClientError transfer_error(CURLcode code, const char* details, std::string_view what, std::chrono::milliseconds limit) {
    const std::string reason = curl_easy_strerror(code);
    switch (code) {
        case CURLE_COULDNT_CONNECT:
            return ClientError(Kind::Connect, std::string(what) + ": could not connect (" + reason + ")");
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return ClientError(Kind::Resolve, std::string(what) + ": could not resolve the host");
        case CURLE_OPERATION_TIMEDOUT:
            return ClientError(Kind::Timeout,
                               std::string(what) + ": timed out after " + std::to_string(limit.count()) + " ms");
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_USE_SSL_FAILED:
            // curl's TLS detail names the certificate problem, never a credential.
            return ClientError(Kind::Tls, std::string(what) + ": TLS failure (" +
                                              (details && *details ? std::string(details) : reason) + ")");
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            return ClientError(Kind::InvalidUrl, std::string(what) + ": " + reason);
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_GOT_NOTHING:
        case CURLE_BAD_CONTENT_ENCODING:
            return ClientError(Kind::BadResponse, std::string(what) + ": bad answer (" + reason + ")");
        default:
            return ClientError(Kind::Transport, std::string(what) + ": " + reason);
    }
}

// One request of a possibly redirected chain.
struct Hop {
    std::string method;
    Target target;
    std::optional<std::string> body;
    bool credentials = true;  // false once the chain has left the first origin, and for the rest of it
};

template <typename Value>
void set_option(CURL* handle, CURLoption option, Value value) {
    if (curl_easy_setopt(handle, option, value) != CURLE_OK) {
        throw ClientError(Kind::Transport, "libcurl refused an option");
    }
}

}  // namespace

ClientRequest& ClientRequest::json(const nlohmann::json& value) {
    body = value.dump();
    headers.set("Content-Type", "application/json");
    return *this;
}

nlohmann::json ClientResponse::json() const {
    try {
        return nlohmann::json::parse(body);
    } catch (const nlohmann::json::parse_error&) {
        throw ClientError(Kind::BadResponse, "the answer from " + redact_url(url) + " is not JSON");
    }
}

namespace {

struct MultiDeleter {
    void operator()(CURLM* handle) const noexcept { curl_multi_cleanup(handle); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

using Clock = std::chrono::steady_clock;

// One easy handle in a multi handle of its own. The multi handle holds the connection cache, so a lane
// that goes back to the pool keeps its connections open for the next request to the same origin.
struct Lane {
    MultiHandle multi;
    EasyHandle easy;
    // Lives as long as the handle, which keeps a pointer to it.
    char details[CURL_ERROR_SIZE] = {};
    bool attached = false;

    Lane() {
        multi.reset(curl_multi_init());
        easy.reset(curl_easy_init());
        if (!multi || !easy) throw ClientError(Kind::Transport, "libcurl could not create a handle");
    }
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;
    ~Lane() { detach(); }

    void attach() {
        if (curl_multi_add_handle(multi.get(), easy.get()) != CURLM_OK) {
            throw ClientError(Kind::Transport, "libcurl refused a transfer");
        }
        attached = true;
    }
    // Ends the transfer. One that had not finished loses its connection: the rest of the body is never read.
    void detach() {
        if (attached) curl_multi_remove_handle(multi.get(), easy.get());
        attached = false;
    }

    // Runs the transfer until `enough` holds or it ends, waiting at most until `deadline` in all. Returns the
    // transfer's result once it has ended, nullopt otherwise (enough, or the deadline passed).
    template <typename Enough>
    std::optional<CURLcode> drive(const Enough& enough, Clock::time_point deadline) {
        for (;;) {
            int running = 0;
            if (curl_multi_perform(multi.get(), &running) != CURLM_OK) return CURLE_FAILED_INIT;
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
                if (message->msg == CURLMSG_DONE) return message->data.result;
            }
            if (enough()) return std::nullopt;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return std::nullopt;
            curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(std::min<int64_t>(left.count(), 1000)), nullptr);
        }
    }
};

// Idle lanes of one Client, shared with its streams so that a stream may outlive the Client.
struct LanePool {
    static constexpr size_t MAX_IDLE = 4;
    std::mutex mutex;
    std::vector<std::unique_ptr<Lane>> idle;

    // The lane used last first: its connection is the likeliest to be open still.
    std::unique_ptr<Lane> take() {
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                auto lane = std::move(idle.back());
                idle.pop_back();
                return lane;
            }
        }
        return std::make_unique<Lane>();
    }
    void give(std::unique_ptr<Lane> lane) {
        lane->detach();
        std::lock_guard lock(mutex);
        if (idle.size() < MAX_IDLE) idle.push_back(std::move(lane));
    }
};

}  // namespace

struct Client::Impl {
    ClientOptions options;
    std::shared_ptr<LanePool> lanes = std::make_shared<LanePool>();

    // Sets up `lane` for one hop: every option the hop needs, and nothing left from the last one.
    // `timeout`: the whole exchange's limit (Whole), or none (Stream: the stream watches stalls itself).
    HeaderList configure(Lane& lane, Transfer& transfer, const Hop& hop, const ClientRequest& request,
                         std::optional<std::chrono::milliseconds> timeout, std::chrono::milliseconds remaining);
    ClientResponse perform(const Hop& hop, const ClientRequest& request, std::chrono::milliseconds remaining,
                           std::chrono::milliseconds limit);
};

HeaderList Client::Impl::configure(Lane& lane, Transfer& transfer, const Hop& hop, const ClientRequest& request,
                                   std::optional<std::chrono::milliseconds> timeout,
                                   std::chrono::milliseconds remaining) {
    CURL* handle = lane.easy.get();
    // Back to defaults; the connections stay in the lane's multi handle.
    curl_easy_reset(handle);
    lane.details[0] = '\0';

    set_option(handle, CURLOPT_URL, hop.target.url.c_str());
    set_option(handle, CURLOPT_NOSIGNAL, 1L);
    set_option(handle, CURLOPT_PROTOCOLS_STR, ALLOWED_PROTOCOLS);
    set_option(handle, CURLOPT_REDIR_PROTOCOLS_STR, ALLOWED_PROTOCOLS);
    set_option(handle, CURLOPT_FOLLOWLOCATION, 0L);
    if (timeout) set_option(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, timeout->count())));
    set_option(handle, CURLOPT_CONNECTTIMEOUT_MS,
               static_cast<long>(std::max<int64_t>(1, std::min(remaining, options.connect_timeout).count())));
    set_option(handle, CURLOPT_SSL_VERIFYPEER, options.verify_tls ? 1L : 0L);
    set_option(handle, CURLOPT_SSL_VERIFYHOST, options.verify_tls ? 2L : 0L);
    if (options.ca_file) set_option(handle, CURLOPT_CAINFO, options.ca_file->c_str());
    if (options.ca_dir) set_option(handle, CURLOPT_CAPATH, options.ca_dir->c_str());
    // A streamed body is read as the server stores it: byte ranges of an encoded answer would mean nothing.
    if (transfer.mode == Transfer::Mode::Whole) set_option(handle, CURLOPT_ACCEPT_ENCODING, "");
    // A stream takes in large blocks: a film comes through in fewer receive calls and callbacks.
    if (transfer.mode == Transfer::Mode::Stream)
        set_option(handle, CURLOPT_BUFFERSIZE, static_cast<long>(STREAM_BLOCK));
    set_option(handle, CURLOPT_ERRORBUFFER, lane.details);
    set_option(handle, CURLOPT_WRITEFUNCTION, &on_body);
    set_option(handle, CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
    set_option(handle, CURLOPT_HEADERFUNCTION, &on_header);
    set_option(handle, CURLOPT_HEADERDATA, static_cast<void*>(&transfer));

    if (hop.method == "HEAD") {
        set_option(handle, CURLOPT_NOBODY, 1L);
    } else {
        set_option(handle, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }
    static const std::string EMPTY;
    const bool sends_body = hop.body || hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH";
    if (sends_body) {
        // Without a body these methods still announce "Content-Length: 0", which some servers insist on.
        const std::string& body = hop.body ? *hop.body : EMPTY;
        set_option(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        // Copied: a stream's transfer goes on after the request that started it is gone.
        set_option(handle, CURLOPT_COPYPOSTFIELDS, body.c_str());
    }

    Headers fields = options.headers;
    for (const auto& [name, value] : request.headers.fields()) fields.remove(name);
    for (const auto& [name, value] : request.headers.fields()) fields.add(name, value);
    if (!hop.body) fields.remove("Content-Type");
    HeaderList list;
    auto append = [&list](const std::string& line) {
        curl_slist* head = curl_slist_append(list.get(), line.c_str());
        if (!head) throw std::bad_alloc();
        (void)list.release();
        list.reset(head);
    };
    for (const auto& [name, value] : fields.fields()) {
        if (!hop.credentials && std::none_of(CROSS_ORIGIN_HEADERS.begin(), CROSS_ORIGIN_HEADERS.end(),
                                             [&](std::string_view kept) { return text::iequals(kept, name); })) {
            continue;
        }
        // "Name;" is curl's way to send a field with an empty value.
        append(value.empty() ? name + ";" : name + ": " + value);
    }
    append("Expect:");  // no "100-continue" round trip before a body
    append("Via: 1.1 " + std::string(loop_mark()));
    set_option(handle, CURLOPT_HTTPHEADER, list.get());

    if (hop.credentials && options.basic_auth) {
        set_option(handle, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
        set_option(handle, CURLOPT_USERNAME, options.basic_auth->first.c_str());
        set_option(handle, CURLOPT_PASSWORD, options.basic_auth->second.c_str());
    }
    return list;
}

std::string effective_url(Lane& lane, const Hop& hop) {
    char* effective = nullptr;
    curl_easy_getinfo(lane.easy.get(), CURLINFO_EFFECTIVE_URL, &effective);
    return effective ? effective : hop.target.url;
}

ClientResponse Client::Impl::perform(const Hop& hop, const ClientRequest& request, std::chrono::milliseconds remaining,
                                     std::chrono::milliseconds limit) {
    std::unique_ptr<Lane> lane = lanes->take();
    Transfer transfer;
    transfer.limit = options.max_response_bytes;
    HeaderList fields = configure(*lane, transfer, hop, request, remaining, remaining);
    lane->attach();
    // curl ends the transfer at its time limit; the extra second only guards against a transfer that never
    // reports its end.
    const auto code = lane->drive([] { return false; }, Clock::now() + remaining + std::chrono::seconds(1));
    const std::string what = describe(hop.method, hop.target.url);
    if (!code) {
        lanes->give(std::move(lane));
        throw ClientError(Kind::Timeout, what + ": timed out after " + std::to_string(limit.count()) + " ms");
    }
    if (*code != CURLE_OK) {
        ClientError error = transfer.too_large
                                ? ClientError(Kind::TooLarge, what + ": the answer is larger than " +
                                                                  std::to_string(options.max_response_bytes) + " bytes")
                                : transfer_error(*code, lane->details, what, limit);
        lanes->give(std::move(lane));
        throw error;
    }

    ClientResponse response;
    long status = 0;
    curl_easy_getinfo(lane->easy.get(), CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int>(status);
    response.url = effective_url(*lane, hop);
    response.headers = std::move(transfer.headers);
    response.body = std::move(transfer.body);
    lanes->give(std::move(lane));
    return response;
}

// The answer's body as it arrives: the transfer runs only inside read(), and pauses whenever STREAM_BUFFER
// bytes wait unread, so a stream holds one small buffer whatever the body's size.
struct ClientStream::Impl {
    static constexpr size_t STREAM_BUFFER = 256 * 1024;

    std::shared_ptr<LanePool> lanes;
    std::unique_ptr<Lane> lane;
    HeaderList fields;  // curl reads the header list while the transfer runs
    Transfer transfer;
    std::string what;  // method and redacted URL, for messages
    std::string url;
    std::chrono::milliseconds stall_limit{0};
    std::optional<ClientError> failure;
    bool ended = false;  // the transfer is over (completely, or with `failure`)
    bool closed = false;
    uint64_t delivered = 0;
    uint64_t first_byte = 0;  // where the body starts in the resource

    ~Impl() { release(); }

    void release() {
        if (lane) lanes->give(std::move(lane));
    }

    void finish(CURLcode code) {
        ended = true;
        if (code != CURLE_OK) failure = transfer_error(code, lane->details, what, stall_limit);
        // A complete transfer leaves its connection open in the lane, ready for the next request.
        release();
    }

    void fail(ClientError error) {
        ended = true;
        failure = std::move(error);
        transfer.body.clear();
        transfer.consumed = 0;
        release();
    }
};

TrustLocations trust_locations(std::optional<std::string> ca_file, std::optional<std::string> ca_dir) {
    auto from_environment = [](std::optional<std::string>& setting, const char* name) {
        const char* value = std::getenv(name);
        if (!setting && value && *value) setting = value;
    };
    from_environment(ca_file, "SSL_CERT_FILE");
    from_environment(ca_dir, "SSL_CERT_DIR");
    return {std::move(ca_file), std::move(ca_dir)};
}

std::string resolve_url(const std::string& base, const std::string& reference) {
    return parse_target(reference, &base).url;
}

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>()) {
    init_curl_once();
    impl_->options = std::move(options);
    auto trust = trust_locations(impl_->options.ca_file, impl_->options.ca_dir);
    impl_->options.ca_file = std::move(trust.ca_file);
    impl_->options.ca_dir = std::move(trust.ca_dir);
    // One lane up front, so that a client that cannot get a handle fails here rather than on first use.
    impl_->lanes->give(std::make_unique<Lane>());
}

Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

const ClientOptions& Client::options() const { return impl_->options; }

namespace {

Hop first_hop(const ClientOptions& options, const ClientRequest& request) {
    Hop hop;
    hop.method = request.method.empty() ? "GET" : request.method;
    hop.target = parse_target(build_url(options.base_url, request.path, request.query));
    hop.body = request.body;
    return hop;
}

std::chrono::milliseconds time_left(Clock::time_point deadline) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
}

ClientError timed_out(const Hop& hop, std::chrono::milliseconds limit) {
    return ClientError(Kind::Timeout, describe(hop.method, hop.target.url) + ": timed out after " +
                                          std::to_string(limit.count()) + " ms");
}

// Moves `hop` on to where an answer redirects it; false when the answer is the final one.
bool follow_redirect(const ClientOptions& options, Hop& hop, int status, const Headers& headers, int redirects) {
    if (!options.follow_redirects || !is_redirect(status)) return false;
    const auto location = headers.get("Location");
    if (!location) return false;
    if (redirects >= options.max_redirects) {
        throw ClientError(Kind::TooManyRedirects, describe(hop.method, hop.target.url) + ": more than " +
                                                      std::to_string(options.max_redirects) + " redirects");
    }
    Target next = parse_target(*location, &hop.target.url);
    if (!next.same_origin(hop.target)) hop.credentials = false;
    // As browsers do: 303 always becomes a GET, 301/302 turn a POST into a GET; 307/308 repeat the request.
    const bool becomes_get =
        (status == 303 && hop.method != "HEAD") || ((status == 301 || status == 302) && hop.method == "POST");
    if (becomes_get) {
        hop.method = "GET";
        hop.body.reset();
    }
    hop.target = std::move(next);
    return true;
}

}  // namespace

ClientResponse Client::request(const ClientRequest& request) {
    const auto& options = impl_->options;
    const std::chrono::milliseconds limit = request.timeout.value_or(options.timeout);
    const auto deadline = Clock::now() + limit;
    Hop hop = first_hop(options, request);
    for (int redirects = 0;; ++redirects) {
        const auto remaining = time_left(deadline);
        if (remaining.count() <= 0) throw timed_out(hop, limit);
        ClientResponse response = impl_->perform(hop, request, remaining, limit);
        if (!follow_redirect(options, hop, response.status, response.headers, redirects)) return response;
    }
}

std::unique_ptr<ClientStream> Client::open(const ClientRequest& request, std::optional<ByteRange> range) {
    const auto& options = impl_->options;
    const std::chrono::milliseconds limit = request.timeout.value_or(options.timeout);
    const auto deadline = Clock::now() + limit;
    ClientRequest ranged = request;
    if (range) {
        if (range->last && *range->last < range->first)
            throw std::invalid_argument("a byte range ends before it starts");
        ranged.headers.set("Range", "bytes=" + std::to_string(range->first) + "-" +
                                        (range->last ? std::to_string(*range->last) : std::string()));
    }
    Hop hop = first_hop(options, ranged);
    for (int redirects = 0;; ++redirects) {
        const auto remaining = time_left(deadline);
        if (remaining.count() <= 0) throw timed_out(hop, limit);
        auto stream = std::unique_ptr<ClientStream>(new ClientStream(std::make_unique<ClientStream::Impl>()));
        ClientStream::Impl& state = *stream->impl_;
        state.lanes = impl_->lanes;
        state.lane = state.lanes->take();
        state.what = describe(hop.method, hop.target.url);
        state.stall_limit = limit;
        state.transfer.mode = Transfer::Mode::Stream;
        state.transfer.limit = ClientStream::Impl::STREAM_BUFFER;
        state.fields = impl_->configure(*state.lane, state.transfer, hop, ranged, std::nullopt, remaining);
        state.lane->attach();
        // Up to the end of the answer's header block; the body waits for read().
        const auto code = state.lane->drive([&state] { return state.transfer.headers_done; }, deadline);
        if (code) {
            state.url = effective_url(*state.lane, hop);
            if (*code != CURLE_OK) throw transfer_error(*code, state.lane->details, state.what, limit);
            state.finish(CURLE_OK);
        } else if (!state.transfer.headers_done) {
            throw timed_out(hop, limit);
        } else {
            state.url = effective_url(*state.lane, hop);
        }
        if (follow_redirect(options, hop, state.transfer.status, state.transfer.headers, redirects)) continue;
        if (state.transfer.status == 206) {
            if (auto content_range = stream->content_range()) state.first_byte = content_range->first;
        }
        return stream;
    }
}

std::unique_ptr<ClientStream> Client::open(std::string path, std::optional<ByteRange> range) {
    ClientRequest request;
    request.path = std::move(path);
    return open(request, range);
}

ClientStream::ClientStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ClientStream::~ClientStream() = default;

int ClientStream::status() const { return impl_->transfer.status; }
const Headers& ClientStream::headers() const { return impl_->transfer.headers; }
const std::string& ClientStream::url() const { return impl_->url; }

std::optional<uint64_t> ClientStream::content_length() const {
    const auto value = impl_->transfer.headers.get("Content-Length");
    if (!value) return std::nullopt;
    uint64_t length = 0;
    const std::string_view text = text::trim(*value);
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return length;
}

std::optional<ContentRange> ClientStream::content_range() const {
    const auto value = impl_->transfer.headers.get("Content-Range");
    return value ? parse_content_range(*value) : std::nullopt;
}

size_t ClientStream::read(char* buffer, size_t n) {
    Impl& state = *impl_;
    if (state.closed) throw ClientError(Kind::Transport, state.what + ": the stream is closed");
    if (n == 0) return 0;
    Transfer& transfer = state.transfer;
    // The caller's buffer is filled with what is here, then with what arrives without a wait; only an empty
    // buffer waits for the next bytes. Fewer, larger reads let a relay of the body hand on larger pieces.
    transfer.sink = buffer;
    transfer.sink_room = n;
    struct SinkGone {
        Transfer& transfer;
        ~SinkGone() {
            transfer.sink = nullptr;
            transfer.sink_room = 0;
        }
    } sink_gone{transfer};
    auto filled = [&] { return n - transfer.sink_room; };
    auto stall_deadline = Clock::now() + state.stall_limit;
    for (;;) {
        if (transfer.unread() > 0) {
            const size_t count = std::min(transfer.sink_room, transfer.unread());
            std::memcpy(transfer.sink, transfer.body.data() + transfer.consumed, count);
            transfer.consumed += count;
            transfer.sink += count;
            transfer.sink_room -= count;
        }
        if (transfer.sink_room == 0 || state.ended) break;
        if (transfer.paused) {
            // Resuming hands curl's kept block to on_body at once, which may pause again.
            transfer.paused = false;
            if (curl_easy_pause(state.lane->easy.get(), CURLPAUSE_CONT) != CURLE_OK) {
                state.fail(ClientError(Kind::Transport, state.what + ": the transfer could not resume"));
            }
            continue;
        }
        const uint64_t before = transfer.received;
        if (filled() > 0) {
            // One look at the socket without waiting; nothing new ends the read.
            if (const auto code = state.lane->drive([] { return true; }, stall_deadline)) state.finish(*code);
            if (transfer.received == before && transfer.unread() == 0 && !transfer.paused) break;
            continue;
        }
        const auto code = state.lane->drive(
            [&transfer, before] { return transfer.received != before || transfer.paused; }, stall_deadline);
        if (code) {
            state.finish(*code);
        } else if (transfer.received != before) {
            stall_deadline = Clock::now() + state.stall_limit;
        } else if (!transfer.paused && Clock::now() >= stall_deadline) {
            state.fail(ClientError(Kind::Timeout,
                                   state.what + ": no data for " + std::to_string(state.stall_limit.count()) + " ms"));
        }
    }
    const size_t count = filled();
    state.delivered += count;
    if (count == 0 && state.failure) throw *state.failure;
    return count;
}

int64_t ClientStream::seek(int64_t offset, Origin origin) {
    const int64_t here = tell();
    if ((origin == Origin::Start && offset == here) || (origin == Origin::Current && offset == 0)) return here;
    throw std::logic_error("an HTTP answer is read in order: open another range instead of seeking");
}

int64_t ClientStream::tell() const { return static_cast<int64_t>(impl_->first_byte + impl_->delivered); }

void ClientStream::close() {
    Impl& state = *impl_;
    state.closed = true;
    state.transfer.body.clear();
    state.transfer.body.shrink_to_fit();
    state.transfer.consumed = 0;
    state.release();
}

std::optional<ContentRange> parse_content_range(std::string_view value) {
    value = text::trim(value);
    if (value.size() < 6 || !text::iequals(value.substr(0, 6), "bytes ")) return std::nullopt;
    value = text::trim(value.substr(6));
    auto number = [&value](uint64_t& out) {
        auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), out);
        if (error != std::errc() || end == value.data()) return false;
        value.remove_prefix(static_cast<size_t>(end - value.data()));
        return true;
    };
    ContentRange range;
    uint64_t total = 0;
    if (!number(range.first) || value.empty() || value.front() != '-') return std::nullopt;
    value.remove_prefix(1);
    if (!number(range.last) || value.empty() || value.front() != '/' || range.last < range.first) return std::nullopt;
    value.remove_prefix(1);
    if (value == "*") return range;
    if (!number(total) || !value.empty() || total <= range.last) return std::nullopt;
    range.total = total;
    return range;
}

ClientResponse Client::get(std::string path, QueryParams query) {
    ClientRequest request;
    request.path = std::move(path);
    request.query = std::move(query);
    return this->request(request);
}

ClientResponse Client::post_json(std::string path, const nlohmann::json& body) {
    ClientRequest request;
    request.method = "POST";
    request.path = std::move(path);
    request.json(body);
    return this->request(request);
}

ClientResponse Client::put_json(std::string path, const nlohmann::json& body) {
    ClientRequest request;
    request.method = "PUT";
    request.path = std::move(path);
    request.json(body);
    return this->request(request);
}

ClientResponse Client::del(std::string path, QueryParams query) {
    ClientRequest request;
    request.method = "DELETE";
    request.path = std::move(path);
    request.query = std::move(query);
    return this->request(request);
}

}  // namespace vidloom::http
