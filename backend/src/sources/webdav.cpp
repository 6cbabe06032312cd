#include "sources/webdav.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "core/text.h"
#include "core/xml.h"
#include "http/client.h"

namespace vidloom::sources {
namespace {

constexpr std::string_view DAV = "DAV:";
constexpr const char* PROPFIND_BODY =
    R"(<?xml version="1.0"?><d:propfind xmlns:d="DAV:"><d:prop><d:resourcetype/><d:getcontentlength/></d:prop></d:propfind>)";
// A walk deeper than this is taken for a loop the server builds out of links (a folder holding a link to its
// parent gives ever longer paths to the same folder), and the folder is reported instead of entered.
constexpr size_t MAX_DEPTH = 64;

std::vector<std::string_view> segments(std::string_view path) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start <= path.size()) {
        const size_t end = std::min(path.find('/', start), path.size());
        if (end > start) out.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

bool has_dot_segment(std::string_view path) {
    const auto parts = segments(path);
    return std::any_of(parts.begin(), parts.end(), [](std::string_view s) { return s == "." || s == ".."; });
}

// The path of an href: an absolute URL loses its scheme and authority, and anything from "?" or "#" on goes.
std::string_view href_path(std::string_view href) {
    if (const auto scheme = href.find("://"); scheme != std::string_view::npos && scheme < href.find('/')) {
        const auto path = href.find('/', scheme + 3);
        href = path == std::string_view::npos ? std::string_view() : href.substr(path);
    }
    return href.substr(0, std::min(href.find('?'), href.find('#')));
}

// `path` without the leading folder `prefix` (whole segments only), or nullopt when it is not below it.
std::optional<std::string> below(std::string_view path, std::string_view prefix) {
    if (prefix.empty()) return std::string(path);
    if (!path.starts_with(prefix)) return std::nullopt;
    const std::string_view rest = path.substr(prefix.size());
    if (!rest.empty() && rest.front() != '/') return std::nullopt;
    return std::string(rest);
}

std::string encode_path(std::string_view path) {
    std::string out;
    for (size_t start = 0; start <= path.size();) {
        const size_t end = std::min(path.find('/', start), path.size());
        if (start > 0) out.push_back('/');
        out += text::percent_encode(path.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::string last_segment(std::string_view path) {
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A file the server says is not there (404, 410) is missing; any other refusal, and a folder that is not there,
// is the server's.
[[noreturn]] void throw_status_error(const std::string& method, const std::string& url, int status, bool file = true) {
    const std::string text = method + " " + http::redact_url(url) + ": HTTP " + std::to_string(status);
    if (file && (status == 404 || status == 410)) throw FileMissing(text);
    throw IoError(text);
}

// Every failure to get an answer is an I/O error for our callers, with the client's message.
template <typename Call>
auto io(Call&& call) {
    try {
        return call();
    } catch (const http::ClientError& e) {
        throw IoError(e.what());
    }
}

// Reads a file by byte ranges. A sequential reader keeps one open-ended ranged GET and reads on from it (one
// request per read would cost a round trip every block); a seek drops it and the next read asks for a new range.
// Seeks send nothing.
class RangeReader : public ByteStream {
public:
    RangeReader(std::shared_ptr<http::Client> client, std::string path, std::string url, int64_t size)
        : client_(std::move(client)), path_(std::move(path)), url_(std::move(url)), size_(size) {}

    size_t read(char* buffer, size_t n) override {
        if (closed_) throw IoError("the stream is closed");
        if (position_ >= size_ || n == 0) return 0;
        n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), size_ - position_));
        // A kept answer that breaks off (a dropped connection) is asked for again once, from where it stopped.
        for (int attempt = 0;; ++attempt) {
            const bool fresh = !body_;
            if (!body_) body_ = open_at(position_);
            size_t got = 0;
            try {
                got = body_->read(buffer, n);
            } catch (const http::ClientError& e) {
                body_.reset();
                if (fresh || attempt > 0) throw IoError(e.what());
                continue;
            }
            if (got == 0) {
                // The answer ended before the size seen at opening: the file shrank, or the server stopped short.
                body_.reset();
                if (fresh || attempt > 0) return 0;
                continue;
            }
            position_ += static_cast<int64_t>(got);
            return got;
        }
    }
    using ByteStream::read;

    int64_t seek(int64_t offset, Origin origin) override {
        const int64_t from = origin == Origin::Start ? 0 : origin == Origin::Current ? position_ : size_;
        const int64_t target = std::clamp<int64_t>(from + offset, 0, size_);
        if (target != position_) body_.reset();
        position_ = target;
        return position_;
    }
    int64_t tell() const override { return position_; }
    void close() override {
        body_.reset();
        closed_ = true;
    }

private:
    std::unique_ptr<http::ClientStream> open_at(int64_t first) {
        auto body = io([&] {
            return client_->open(path_,
                                 http::ByteRange{static_cast<uint64_t>(first), static_cast<uint64_t>(size_ - 1)});
        });
        if (body->status() == 206) {
            const auto range = body->content_range();
            if (!range || range->first != static_cast<uint64_t>(first)) {
                throw IoError("GET " + http::redact_url(url_) + ": the server sent another range than asked");
            }
            return body;
        }
        // A server that ignores Range answers 200 with the whole file. From the start that is exactly what is
        // wanted; anywhere else the skipped part would have to be downloaded and thrown away, which a seek must
        // never cost, so the read fails and the connection is dropped unread.
        if (body->status() == 200 && first == 0) return body;
        if (body->ok()) throw IoError("GET " + http::redact_url(url_) + ": the server does not serve byte ranges");
        throw_status_error("GET", url_, body->status());
    }

    std::shared_ptr<http::Client> client_;
    std::string path_;
    std::string url_;
    int64_t size_;
    int64_t position_ = 0;
    std::unique_ptr<http::ClientStream> body_;
    bool closed_ = false;
};

}  // namespace

WebDavSource::WebDavSource(WebDavOptions options)
    : base_url_(text::rstrip_slashes(options.base_url)),
      root_(text::strip_slashes(options.root)),
      max_listing_entries_(options.max_listing_entries) {
    http::ClientOptions client;
    client.base_url = base_url_;
    client.timeout = options.timeout;
    client.connect_timeout = options.timeout;
    client.verify_tls = options.verify;
    if (!options.username.empty()) client.basic_auth = std::make_pair(options.username, options.password);
    try {
        base_path_ = text::rstrip_slashes(text::percent_decode(href_path(http::redact_url(base_url_))));
        client_ = std::make_shared<http::Client>(std::move(client));
    } catch (const http::ClientError& e) {
        throw SourceError(std::string("invalid WebDAV URL: ") + e.what());
    }
}

WebDavSource::~WebDavSource() = default;

std::string WebDavSource::path_of(const std::string& rel_path) const {
    const std::string joined = join_below_root(root_, rel_path);
    return joined.empty() ? std::string() : "/" + encode_path(joined);
}

std::string WebDavSource::url(const std::string& rel_path) const { return base_url_ + path_of(rel_path); }

std::string WebDavSource::rel_from_href(std::string_view href) const {
    std::string path = text::percent_decode(href_path(text::trim(href)));
    if (auto rest = below(path, base_path_)) path = *rest;
    path = text::strip_slashes(path);
    if (!root_.empty()) {
        if (path == root_) return {};
        if (path.starts_with(root_ + "/")) path = text::strip_slashes(std::string_view(path).substr(root_.size()));
    }
    return path;
}

std::vector<DavEntry> WebDavSource::propfind(const std::string& rel_path) {
    const std::string self = text::strip_slashes(rel_path);
    http::ClientRequest request;
    request.method = "PROPFIND";
    request.path = path_of(self);
    request.headers.set("Depth", "1");
    request.headers.set("Content-Type", "application/xml");
    request.body = PROPFIND_BODY;
    const std::string where = url(self);
    auto answer = io([&] { return client_->open(request); });
    if (!answer->ok()) throw_status_error("PROPFIND", where, answer->status(), false);

    // Only what an href under our folder names is kept: a listing that points elsewhere (another folder of the
    // server, "..") must not turn into paths that read something else than the server listed.
    const std::string expected_prefix = text::strip_slashes(base_path_ + "/" + root_);
    std::vector<DavEntry> entries;
    auto visit = [&](const xml::Element& response) {
        const auto href_element = response.child("href", DAV);
        const std::string href = href_element ? std::string(text::trim(href_element->text())) : std::string();
        const std::string decoded = text::strip_slashes(text::percent_decode(href_path(href)));
        if (!below(decoded, expected_prefix) || has_dot_segment(decoded)) return;
        const std::string rel = rel_from_href(href);
        if (rel == self) return;
        std::optional<xml::Element> prop;
        for (const auto& propstat : response.children("propstat", DAV)) {
            if ((prop = propstat.child("prop", DAV))) break;
        }
        if (!prop) return;
        DavEntry entry;
        entry.rel_path = rel;
        if (const auto type = prop->child("resourcetype", DAV))
            entry.is_dir = type->child("collection", DAV).has_value();
        if (const auto length = prop->child("getcontentlength", DAV)) {
            const std::string value(text::trim(length->text()));
            if (!value.empty()) {
                auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), entry.size);
                if (error != std::errc() || end != value.data() + value.size() || entry.size < 0) {
                    throw IoError("PROPFIND " + http::redact_url(where) + ": invalid content length \"" +
                                  value.substr(0, 40) + "\"");
                }
            }
        }
        if (entries.size() >= max_listing_entries_) {
            throw IoError("PROPFIND " + http::redact_url(where) + ": the listing holds more than " +
                          std::to_string(max_listing_entries_) + " entries");
        }
        entries.push_back(std::move(entry));
    };
    io([&] {
        try {
            xml::for_each_top_child([&](char* buffer, size_t n) { return answer->read(buffer, n); }, "response", DAV,
                                    visit);
        } catch (const xml::ParseError& e) {
            throw IoError("PROPFIND " + http::redact_url(where) + ": " + e.what());
        }
        return 0;
    });
    return entries;
}

std::vector<SkippedFolder> WebDavSource::iter_files(const FileVisitor& visit) {
    std::set<std::string> visited;
    const auto list_folder = [&](const std::string& dir) -> std::vector<DavEntry> {
        // Two hrefs may name one folder: it is listed once.
        if (!visited.insert(dir).second) return {};
        // Never true of the root, which has no segments: only a folder below it is reported as too deep.
        if (segments(dir).size() > MAX_DEPTH) throw IoError("folder nesting too deep (a loop of links?)");
        return propfind(dir);
    };
    return walk_tree(list_folder, visit);
}

int64_t WebDavSource::size(const std::string& rel_path) {
    http::ClientRequest request;
    request.method = "HEAD";
    request.path = path_of(rel_path);
    const auto answer = io([&] { return client_->request(request); });
    if (!answer.ok()) throw_status_error("HEAD", url(rel_path), answer.status);
    const auto length = answer.headers.get("Content-Length");
    if (!length) return 0;
    int64_t value = 0;
    const std::string_view textual = text::trim(*length);
    auto [end, error] = std::from_chars(textual.data(), textual.data() + textual.size(), value);
    if (error != std::errc() || end != textual.data() + textual.size() || value < 0) {
        throw IoError("HEAD " + http::redact_url(url(rel_path)) + ": invalid content length");
    }
    return value;
}

std::unique_ptr<ByteStream> WebDavSource::open(const std::string& rel_path) {
    const int64_t length = size(rel_path);
    return std::make_unique<RangeReader>(client_, path_of(rel_path), url(rel_path), length);
}

std::string WebDavSource::test() {
    const auto entries = propfind("");
    const auto dirs = std::count_if(entries.begin(), entries.end(), [](const DavEntry& e) { return e.is_dir; });
    return "connected — " + std::to_string(dirs) + " folders, " + std::to_string(entries.size() - dirs) +
           " files at the root";
}

std::vector<std::string> WebDavSource::siblings(const std::string& rel_path) {
    std::vector<std::string> names;
    try {
        for (const auto& entry : propfind(text::parent_of(text::strip_slashes(rel_path)))) {
            if (!entry.is_dir) names.push_back(last_segment(entry.rel_path));
        }
    } catch (const std::exception&) {
        return {};
    }
    return names;
}

}  // namespace vidloom::sources
