#include "http/client.h"

#include <curl/curl.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <new>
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
// What still goes to another origin after a redirect: fields that describe the content, nothing that could
// identify or authorize us (Authorization, Cookie, API-key and token fields of any name).
constexpr std::array<std::string_view, 4> CROSS_ORIGIN_HEADERS = {"Accept", "Accept-Language", "User-Agent",
                                                                  "Content-Type"};

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            throw ClientError(Kind::Transport, "libcurl could not be initialised");
        }
    });
}

}  // namespace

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

// What one exchange collects; the callbacks run inside curl_easy_perform, so they never throw.
struct Transfer {
    std::string body;
    Headers headers;
    size_t limit = 0;
    bool too_large = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t length = size * count;
    if (transfer->body.size() + length > transfer->limit) {
        transfer->too_large = true;
        return 0;
    }
    try {
        transfer->body.append(data, length);
    } catch (...) {
        return 0;
    }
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

ClientError transfer_error(CURLcode code, const char* details, std::string_view what,
                           std::chrono::milliseconds limit) {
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

struct Client::Impl {
    ClientOptions options;
    EasyHandle easy;
    // Lives as long as the handle, which keeps a pointer to it between transfers.
    char details[CURL_ERROR_SIZE] = {};

    ClientResponse perform(const Hop& hop, const ClientRequest& request, std::chrono::milliseconds remaining,
                           std::chrono::milliseconds limit);
};

ClientResponse Client::Impl::perform(const Hop& hop, const ClientRequest& request,
                                     std::chrono::milliseconds remaining, std::chrono::milliseconds limit) {
    CURL* handle = easy.get();
    // Back to defaults, keeping the connection cache: every hop sets exactly what it needs.
    curl_easy_reset(handle);
    Transfer transfer;
    transfer.limit = options.max_response_bytes;
    details[0] = '\0';

    set_option(handle, CURLOPT_URL, hop.target.url.c_str());
    set_option(handle, CURLOPT_NOSIGNAL, 1L);
    set_option(handle, CURLOPT_PROTOCOLS_STR, ALLOWED_PROTOCOLS);
    set_option(handle, CURLOPT_REDIR_PROTOCOLS_STR, ALLOWED_PROTOCOLS);
    set_option(handle, CURLOPT_FOLLOWLOCATION, 0L);
    set_option(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, remaining.count())));
    set_option(handle, CURLOPT_CONNECTTIMEOUT_MS,
               static_cast<long>(std::max<int64_t>(1, std::min(remaining, options.connect_timeout).count())));
    set_option(handle, CURLOPT_SSL_VERIFYPEER, options.verify_tls ? 1L : 0L);
    set_option(handle, CURLOPT_SSL_VERIFYHOST, options.verify_tls ? 2L : 0L);
    set_option(handle, CURLOPT_ACCEPT_ENCODING, "");  // every encoding curl can decode
    set_option(handle, CURLOPT_ERRORBUFFER, details);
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
        set_option(handle, CURLOPT_POSTFIELDS, body.c_str());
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
    set_option(handle, CURLOPT_HTTPHEADER, list.get());

    if (hop.credentials && options.basic_auth) {
        set_option(handle, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
        set_option(handle, CURLOPT_USERNAME, options.basic_auth->first.c_str());
        set_option(handle, CURLOPT_PASSWORD, options.basic_auth->second.c_str());
    }

    const CURLcode code = curl_easy_perform(handle);
    if (code != CURLE_OK) {
        const std::string what = describe(hop.method, hop.target.url);
        if (transfer.too_large) {
            throw ClientError(Kind::TooLarge, what + ": the answer is larger than " +
                                                  std::to_string(options.max_response_bytes) + " bytes");
        }
        throw transfer_error(code, details, what, limit);
    }

    ClientResponse response;
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int>(status);
    char* effective = nullptr;
    curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective);
    response.url = effective ? effective : hop.target.url;
    response.headers = std::move(transfer.headers);
    response.body = std::move(transfer.body);
    return response;
}

std::string resolve_url(const std::string& base, const std::string& reference) {
    return parse_target(reference, &base).url;
}

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>()) {
    init_curl_once();
    impl_->options = std::move(options);
    impl_->easy.reset(curl_easy_init());
    if (!impl_->easy) throw ClientError(Kind::Transport, "libcurl could not create a handle");
}

Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

const ClientOptions& Client::options() const { return impl_->options; }

ClientResponse Client::request(const ClientRequest& request) {
    const auto& options = impl_->options;
    const std::chrono::milliseconds limit = request.timeout.value_or(options.timeout);
    const auto deadline = std::chrono::steady_clock::now() + limit;

    Hop hop;
    hop.method = request.method.empty() ? "GET" : request.method;
    hop.target = parse_target(build_url(options.base_url, request.path, request.query));
    hop.body = request.body;

    for (int redirects = 0;; ++redirects) {
        const auto remaining =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (remaining.count() <= 0) {
            throw ClientError(Kind::Timeout, describe(hop.method, hop.target.url) + ": timed out after " +
                                                 std::to_string(limit.count()) + " ms");
        }
        ClientResponse response = impl_->perform(hop, request, remaining, limit);
        if (!options.follow_redirects || !is_redirect(response.status)) return response;
        const auto location = response.headers.get("Location");
        if (!location) return response;
        if (redirects >= options.max_redirects) {
            throw ClientError(Kind::TooManyRedirects, describe(hop.method, hop.target.url) + ": more than " +
                                                          std::to_string(options.max_redirects) + " redirects");
        }
        Target next = parse_target(*location, &hop.target.url);
        if (!next.same_origin(hop.target)) hop.credentials = false;
        // As browsers do: 303 always becomes a GET, 301/302 turn a POST into a GET; 307/308 repeat the request.
        const bool becomes_get = (response.status == 303 && hop.method != "HEAD") ||
                                 ((response.status == 301 || response.status == 302) && hop.method == "POST");
        if (becomes_get) {
            hop.method = "GET";
            hop.body.reset();
        }
        hop.target = std::move(next);
    }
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
