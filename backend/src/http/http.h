#pragma once
// Our HTTP vocabulary. Handlers see only these types; the engine that speaks
// the protocol (Beast) lives in one translation unit, server.cpp.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/byte_stream.h"
#include "core/error.h"
#include "core/unique_fd.h"

namespace vidloom::http {

// Header fields in arrival order; names compare case-insensitively.
class Headers {
public:
    std::optional<std::string> get(std::string_view name) const;
    std::string value(std::string_view name) const { return get(name).value_or(""); }
    bool has(std::string_view name) const { return get(name).has_value(); }
    // Replaces every field of that name.
    void set(std::string name, std::string value);
    void add(std::string name, std::string value);
    void remove(std::string_view name);
    const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
    std::string method;                             // upper case, as sent
    std::string target;                             // the raw request target, query included
    std::string path;                               // percent-decoded path without the query
    std::multimap<std::string, std::string> query;  // decoded; keys may repeat
    Headers headers;
    std::string body;
    std::map<std::string, std::string> params;  // path parameters of the matched route
    std::string local_address;
    uint16_t local_port = 0;
    std::string remote_address;
    uint16_t remote_port = 0;

    // First value of a query key.
    std::optional<std::string> query_value(std::string_view key) const;
    std::vector<std::string> query_values(std::string_view key) const;
    // A path parameter by name (the router has already checked its type).
    const std::string& param(const std::string& name) const;
    long long int_param(const std::string& name) const;
};

// A body produced piece by piece. read() fills the buffer with at most its
// size and returns the count; 0 means the end. The engine destroys the stream
// on every way out (finished, failed, client gone), which must release it.
class BodyStream {
public:
    virtual ~BodyStream() = default;
    virtual size_t read(std::span<char> buffer) = 0;
    // True when a read may wait on another machine (a file of a share or a remote server): such reads, and the
    // stream's release, run on a pool of their own, away from the workers that answer requests.
    virtual bool reads_remote() const { return false; }
};

// A region of an open file, sent by the engine with sendfile(2). A region either owns its descriptor (and
// closes it once sent) or borrows one from a lender it keeps alive until it is sent, never closing it: a
// ByteStream over a local file lends its descriptor this way, and closing it under the stream would hand the
// stream a number that may by then name another file.
class FileRegion {
public:
    FileRegion() = default;
    static FileRegion owning(core::UniqueFd fd, uint64_t offset, uint64_t length);
    // `fd` must stay open while `lender` lives; the region holds `lender` until the engine is done with it.
    static FileRegion borrowing(int fd, std::shared_ptr<const void> lender, uint64_t offset, uint64_t length);
    // Borrows the descriptor of a stream over a local file (native_fd()); a stream without one throws
    // std::invalid_argument.
    static FileRegion borrowing(std::shared_ptr<core::ByteStream> stream, uint64_t offset, uint64_t length);

    FileRegion(FileRegion&&) noexcept = default;
    FileRegion& operator=(FileRegion&&) noexcept = default;
    FileRegion(const FileRegion&) = delete;
    FileRegion& operator=(const FileRegion&) = delete;

    // The descriptor to send from, or -1 for none.
    int fd() const { return owned_ ? owned_.get() : borrowed_; }
    bool owns_fd() const { return static_cast<bool>(owned_); }
    // Hands the lender over (for a release elsewhere); the region then has no descriptor.
    std::shared_ptr<const void> take_lender();

    uint64_t offset = 0;
    uint64_t length = 0;

private:
    core::UniqueFd owned_;
    int borrowed_ = -1;
    std::shared_ptr<const void> lender_;
};

struct Response {
    int status = 200;
    Headers headers;
    std::variant<std::string, std::unique_ptr<BodyStream>, FileRegion> body;
    // Work that runs on the background pool once the answer has been sent.
    std::vector<std::function<void()>> background;

    static Response json(int status, const nlohmann::ordered_json& value);
    static Response json(const nlohmann::ordered_json& value) { return json(200, value); }
    static Response text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
    // {"detail": message}
    static Response detail(int status, std::string_view message);
};

// The kind closest to an HTTP status, for code that only looks at kinds.
ErrorKind kind_of_status(int status);

// Thrown by handlers that must answer one particular status; the application
// answers it with {"detail": detail}. Everything else throws a domain error
// and lets its kind choose the status.
class Error : public vidloom::Error {
public:
    Error(int status, std::string message)
        : vidloom::Error(kind_of_status(status), message), status_(status), detail_(std::move(message)) {}
    // Without this, a string literal is ambiguous between the text and the JSON constructor.
    Error(int status, const char* message) : Error(status, std::string(message)) {}
    Error(int status, nlohmann::json detail)
        : vidloom::Error(kind_of_status(status), detail.dump()), status_(status), detail_(std::move(detail)) {}
    int status() const { return status_; }
    const nlohmann::json& detail() const { return detail_; }
    // {"detail": detail} with the status (500 when the status is not a valid one).
    Response answer() const;

private:
    int status_;
    nlohmann::json detail_;
};

// One failed validation: where (e.g. ["body","name"]) and why.
struct ValidationIssue {
    std::vector<std::string> loc;
    std::string msg;
    std::string type;
};

// Answered 422 with {"detail": [{"loc": [...], "msg": ..., "type": ...}, ...]}.
class ValidationError : public Error {
public:
    explicit ValidationError(std::vector<ValidationIssue> issues);
    const std::vector<ValidationIssue>& issues() const { return issues_; }

private:
    std::vector<ValidationIssue> issues_;
};

// Parses a request body as JSON; an unparsable body is a 422 on ["body"].
nlohmann::json parse_json_body(const Request& request);

using Handler = std::function<Response(Request&)>;

}  // namespace vidloom::http
