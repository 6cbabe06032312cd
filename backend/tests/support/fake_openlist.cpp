/*
 * Serves the FakeOpenList routes on its FakeHttpService. Login issues tokens. Every admin route
 * goes through admin(), which applies the hang and HTML modes, checks the token, and wraps the
 * handler's JSON in an envelope, turning a thrown http::Error into an error envelope. All mutable
 * state sits behind mutex_, and handlers take it themselves. forward_dav_to() adds proxy routes
 * that relay to a WebDAV client, with GET bodies streamed rather than buffered.
 */
#include "support/fake_openlist.h"

#include <algorithm>
#include <chrono>

#include "core/text.h"
#include "http/client.h"
#include "support/remote_servers.h"

namespace vidloom::testing {

using nlohmann::json;

json openlist_envelope(int code, const std::string& message, const json& data) {
    return {{"code", code}, {"message", message}, {"data", data}};
}

namespace {

// The bridge's result code travels only inside the JSON body, never as the HTTP status.
http::Response envelope_answer(int code, const std::string& message, const json& data = nullptr) {
    return http::Response::json(openlist_envelope(code, message, data));
}

// A pulled answer body read from the WebDAV server as the client asks for it.
class ForwardedBody : public http::BodyStream {
public:
    explicit ForwardedBody(std::unique_ptr<http::ClientStream> upstream) : upstream_(std::move(upstream)) {}
    // Reads go straight to the upstream stream, so bytes reach the client only as fast as it pulls
    // them.
    size_t read(std::span<char> buffer) override { return upstream_->read(buffer.data(), buffer.size()); }

private:
    std::unique_ptr<http::ClientStream> upstream_;
};

// A body that ends at once, for HEAD answers whose Content-Length must stay the upstream's.
class NoBody : public http::BodyStream {
public:
    // Ends at once, so no bytes follow even though the copied Content-Length is kept.
    size_t read(std::span<char>) override { return 0; }
};

// Names are compared case-insensitively, so "content-length" is skipped too. The same list filters
// both the forwarded request and the relayed answer.
bool hop_by_hop(std::string_view name) {
    for (std::string_view skipped :
         {"Host", "Connection", "Content-Length", "Transfer-Encoding", "Expect", "Keep-Alive", "Accept-Encoding"}) {
        if (text::iequals(name, skipped)) return true;
    }
    return false;
}

}  // namespace

FakeOpenList::FakeOpenList(std::string username, std::string password)
    : username_(std::move(username)), password_(std::move(password)) {
    service.on("POST", "/api/auth/login", [this](const http::Request& request) {
        // Hang mode applies to login as well. Html is checked only after the wait, and release()
        // has turned Hang back into Normal by then.
        wait_if_hanging();
        // The lock in the if-initializer ends with the statement, so parsing runs unlocked.
        if (std::lock_guard lock(mutex_); mode_ == Mode::Html) {
            return http::Response::text(200, "<html><body>It works!</body></html>", "text/html");
        }
        // Parsing without exceptions turns malformed JSON into a discarded value, which is not an
        // object, so bad bodies get the same 400 envelope as wrong credentials.
        const json body = json::parse(request.body, nullptr, false);
        if (!body.is_object() || body.value("username", "") != username_ || body.value("password", "") != password_) {
            return envelope_answer(400, "password is incorrect");
        }
        const std::string token = "tok-" + random_hex(8);
        std::lock_guard lock(mutex_);
        // valid_tokens_ is what expire_tokens() clears, while issued_ keeps every token in order
        // for issued_tokens().
        valid_tokens_.insert(token);
        issued_.push_back(token);
        return envelope_answer(200, "success", {{"token", token}});
    });
    service.on("GET", "/api/admin/driver/names", [this](const http::Request& request) {
        return admin(request, [this](const http::Request&) {
            // "Local" always comes first, followed by the drivers given to set_driver_fields() in
            // the map's sorted order.
            json names = json::array({"Local"});
            std::lock_guard lock(mutex_);
            for (const auto& [driver, fields] : driver_fields_) names.push_back(driver);
            return names;
        });
    });
    service.on("GET", "/api/admin/driver/info", [this](const http::Request& request) {
        return admin(request, [this](const http::Request& r) -> json {
            const std::string driver = r.query_value("driver").value_or("");
            std::lock_guard lock(mutex_);
            auto it = driver_fields_.find(driver);
            // Thrown inside the handler, so admin() turns it into an envelope with code 500.
            if (it == driver_fields_.end()) throw http::Error(500, "failed get driver info: driver not found");
            return {{"common", json::array()}, {"additional", it->second}, {"config", {{"name", driver}}}};
        });
    });
    service.on("GET", "/api/admin/storage/list", [this](const http::Request& request) {
        return admin(request, [this](const http::Request& r) -> json {
            // Both values are clamped to at least 1. With 5 storages and per_page 2, page 2 covers
            // indices 2 and 3, and page 3 covers only index 4. "total" is always the full count.
            const int64_t page = std::max(1, std::stoi(r.query_value("page").value_or("1")));
            const int64_t per_page = std::max(1, std::stoi(r.query_value("per_page").value_or("20")));
            std::lock_guard lock(mutex_);
            json content = json::array();
            const auto count = static_cast<int64_t>(storages_.size());
            for (int64_t i = (page - 1) * per_page; i < std::min(count, page * per_page); ++i) {
                const Storage& s = storages_[static_cast<size_t>(i)];
                content.push_back({{"id", s.id},
                                   {"mount_path", s.mount_path},
                                   {"driver", s.driver},
                                   {"status", s.status},
                                   {"remark", s.created.is_object() ? s.created.value("remark", "") : ""}});
            }
            return {{"content", content}, {"total", count}};
        });
    });
    service.on("POST", "/api/admin/storage/create", [this](const http::Request& request) {
        return admin(request, [this](const http::Request& r) -> json {
            const json body = json::parse(r.body);
            std::lock_guard lock(mutex_);
            // Checked before any validation, so fail_creates() wins even over an invalid body.
            if (!create_failure_.empty()) throw http::Error(500, create_failure_);
            const std::string mount_path = body.at("mount_path").get<std::string>();
            // "addition" must be a JSON string whose text itself parses to an object.
            if (!mount_path.starts_with("/") || !json::parse(body.at("addition").get<std::string>()).is_object()) {
                throw http::Error(400, "invalid storage");
            }
            for (const auto& s : storages_) {
                // Matches mount paths exactly, as a unique column would.
                if (s.mount_path == mount_path) {
                    throw http::Error(500, "failed create storage in database: UNIQUE constraint failed");
                }
            }
            Storage storage;
            // Shares the counter with add_storage(), so ids start at 1 and are never reused after
            // a delete.
            storage.id = next_id_++;
            storage.mount_path = mount_path;
            storage.driver = body.at("driver").get<std::string>();
            storage.created = body;
            storages_.push_back(storage);
            return {{"id", storage.id}};
        });
    });
    service.on("POST", "/api/admin/storage/delete", [this](const http::Request& request) {
        return admin(request, [this](const http::Request& r) -> json {
            // A missing id becomes 0, which no storage has, so the answer is "storage not found".
            const int64_t id = std::stoll(r.query_value("id").value_or("0"));
            std::lock_guard lock(mutex_);
            auto it = std::find_if(storages_.begin(), storages_.end(), [id](const Storage& s) { return s.id == id; });
            if (it == storages_.end()) throw http::Error(500, "storage not found");
            storages_.erase(it);
            return nullptr;
        });
    });
}

// Wakes hanging handlers before any member goes. The service, declared last, is destroyed first
// and waits for them to finish.
FakeOpenList::~FakeOpenList() { release(); }

http::Response FakeOpenList::admin(const http::Request& request,
                                   const std::function<json(const http::Request&)>& body) {
    // The wait happens without the lock. The Authorization header must equal a valid token
    // verbatim, with no "Bearer " prefix.
    wait_if_hanging();
    {
        std::lock_guard lock(mutex_);
        if (mode_ == Mode::Html) return http::Response::text(200, "<html><body>It works!</body></html>", "text/html");
        if (!valid_tokens_.contains(request.headers.value("Authorization"))) {
            return envelope_answer(401, "token is invalidated");
        }
    }
    try {
        // The handler runs outside mutex_ because every handler locks it itself, and std::mutex is
        // not recursive.
        return envelope_answer(200, "success", body(request));
    } catch (const http::Error& e) {
        // The bridge reports its failures inside the envelope, with HTTP 200.
        return envelope_answer(e.status(), e.detail().get<std::string>());
    }
}

void FakeOpenList::wait_if_hanging() {
    std::unique_lock lock(mutex_);
    if (mode_ != Mode::Hang) return;
    // Returns on release() or after 30 s. In either case the caller goes on as in Normal mode,
    // because only Html is checked afterwards.
    released_cv_.wait_for(lock, std::chrono::seconds(30), [this] { return released_; });
}

void FakeOpenList::expire_tokens() {
    std::lock_guard lock(mutex_);
    valid_tokens_.clear();
}

std::vector<std::string> FakeOpenList::issued_tokens() const {
    std::lock_guard lock(mutex_);
    return issued_;
}

void FakeOpenList::set_mode(Mode mode) {
    std::lock_guard lock(mutex_);
    mode_ = mode;
    // Clearing released_ makes a new Hang block again even after an earlier release().
    released_ = false;
}

void FakeOpenList::release() {
    {
        std::lock_guard lock(mutex_);
        released_ = true;
        // Later requests stop blocking, while an Html mode is left as it is.
        if (mode_ == Mode::Hang) mode_ = Mode::Normal;
    }
    // Notifies after unlocking, so woken waiters can take the mutex at once.
    released_cv_.notify_all();
}

void FakeOpenList::set_driver_fields(const std::string& driver, json additional) {
    std::lock_guard lock(mutex_);
    driver_fields_[driver] = std::move(additional);
}

// Skips every create check: there is no duplicate test, and `created` stays null.
int64_t FakeOpenList::add_storage(const std::string& mount_path, const std::string& driver) {
    std::lock_guard lock(mutex_);
    Storage storage;
    storage.id = next_id_++;
    storage.mount_path = mount_path;
    storage.driver = driver;
    storages_.push_back(storage);
    return storage.id;
}

std::vector<FakeOpenList::Storage> FakeOpenList::storages() const {
    std::lock_guard lock(mutex_);
    return storages_;
}

void FakeOpenList::fail_creates(std::string message) {
    std::lock_guard lock(mutex_);
    // A non-empty message turns the failure on, and an empty one turns it off again.
    create_failure_ = std::move(message);
}

// Redirects are not followed, so the caller sees the upstream's redirect answers as they are. Only
// these four methods get routes, and both the bare "/dav" and everything under it are covered.
void FakeOpenList::forward_dav_to(const std::string& dav_base) {
    http::ClientOptions options;
    options.base_url = dav_base;
    options.follow_redirects = false;
    options.timeout = std::chrono::seconds(30);
    dav_ = std::make_unique<http::Client>(std::move(options));
    for (const char* method : {"GET", "HEAD", "PROPFIND", "OPTIONS"}) {
        for (const char* pattern : {"/dav", "/dav/{rest:path}"}) {
            // The handlers use dav_, which is declared before `service` and so outlives it.
            service.on(method, pattern, [this](const http::Request& request) { return forward(request); });
        }
    }
}

http::Response FakeOpenList::forward(const http::Request& request) {
    http::ClientRequest upstream;
    upstream.method = request.method;
    // The path is sent unchanged, which is why the upstream must itself serve under "/dav".
    upstream.path = request.target;
    for (const auto& [name, value] : request.headers.fields()) {
        if (!hop_by_hop(name)) upstream.headers.add(name, value);
    }
    if (!request.body.empty()) upstream.body = request.body;
    http::Response response;
    auto copy_headers = [&response](const http::Headers& headers, bool keep_length) {
        for (const auto& [name, value] : headers.fields()) {
            // keep_length lets Content-Length through for GET and HEAD. Every other listed header
            // is always dropped.
            if (hop_by_hop(name) && !(keep_length && text::iequals(name, "Content-Length"))) continue;
            response.headers.add(name, value);
        }
    };
    if (request.method == "GET") {
        // Status and headers are read before the body. Ownership of the stream moves into
        // ForwardedBody, so the upstream connection lives as long as the answer body.
        auto stream = dav_->open(upstream);
        response.status = stream->status();
        copy_headers(stream->headers(), true);
        response.body = std::make_unique<ForwardedBody>(std::move(stream));
        return response;
    }
    // HEAD, PROPFIND and OPTIONS are fetched whole rather than streamed.
    const auto answer = dav_->request(upstream);
    response.status = answer.status;
    if (request.method == "HEAD") {
        copy_headers(answer.headers, true);
        response.body = std::make_unique<NoBody>();
    } else {
        // The upstream Content-Length is dropped here because the body is copied over in full.
        copy_headers(answer.headers, false);
        response.body = answer.body;
    }
    return response;
}

}  // namespace vidloom::testing
