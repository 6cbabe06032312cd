/*
 * Implements the handler-side HTTP types declared in http.h. It covers case-insensitive header
 * fields kept in arrival order, query and path-parameter accessors on a Request, JSON and text
 * Response builders, and FileRegion's owning and borrowing constructors. It also maps statuses to
 * error kinds and parses JSON bodies, turning malformed input or text holding NUL into a 422
 * ValidationError. Error answers are built through Response::json, so their body is {"detail":
 * ...} sent as application/json.
 */
#include "http/http.h"

#include <unistd.h>

#include <charconv>

#include "core/text.h"

namespace vidloom::http {

// The first field whose name matches wins, so when add() has stored several fields of one name,
// the earliest one is returned.
std::optional<std::string> Headers::get(std::string_view name) const {
    for (const auto& [field, value] : fields_) {
        if (text::iequals(field, name)) return value;
    }
    return std::nullopt;
}

// Removing before appending means the new field moves to the end of the arrival order rather than
// keeping the old field's place.
void Headers::set(std::string name, std::string value) {
    remove(name);
    fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::remove(std::string_view name) {
    std::erase_if(fields_, [&](const auto& field) { return text::iequals(field.first, name); });
}

std::optional<std::string> Request::query_value(std::string_view key) const {
    auto it = query.find(std::string(key));
    if (it == query.end()) return std::nullopt;
    return it->second;
}

// A multimap inserts equal keys after the ones already present, so the values come back in the
// order they were inserted.
std::vector<std::string> Request::query_values(std::string_view key) const {
    std::vector<std::string> values;
    auto [first, last] = query.equal_range(std::string(key));
    for (auto it = first; it != last; ++it) values.push_back(it->second);
    return values;
}

const std::string& Request::param(const std::string& name) const {
    auto it = params.find(name);
    // A missing name means the handler asked for a parameter its route pattern does not declare;
    // it surfaces as std::out_of_range, not as a 422.
    if (it == params.end()) throw std::out_of_range("no path parameter named " + name);
    return it->second;
}

long long Request::int_param(const std::string& name) const {
    const std::string& value = param(name);
    long long result = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), result);
    // The end check refuses trailing text ("12a"), and from_chars reports a value beyond long long
    // as an error, so both become the same 422 the router gives.
    if (error != std::errc() || end != value.data() + value.size()) {
        throw ValidationError({{{"path", name}, "value is not a valid integer", "type_error.integer"}});
    }
    return result;
}

Response Error::answer() const {
    nlohmann::ordered_json value;
    value["detail"] = nlohmann::ordered_json(detail_);
    // A status that could not appear on a status line (0, 1200) is answered as 500, while the
    // detail keeps the original message.
    return Response::json(status_ >= 100 && status_ <= 999 ? status_ : 500, value);
}

ErrorKind kind_of_status(int status) {
    switch (status) {
        case 400:
        case 422:
            return ErrorKind::InvalidInput;
        case 401:
        case 403:
            return ErrorKind::Forbidden;
        case 404:
            return ErrorKind::NotFound;
        case 409:
            return ErrorKind::Conflict;
        case 502:
            return ErrorKind::BadGateway;
        case 504:
            return ErrorKind::TimedOut;
        case 503:
            return ErrorKind::Unavailable;
        default:
            // Unlisted 4xx statuses (for example 418) count as bad input; everything else, 500 as
            // well as any 2xx or 3xx passed in, counts as Internal.
            return status >= 400 && status < 500 ? ErrorKind::InvalidInput : ErrorKind::Internal;
    }
}

FileRegion FileRegion::owning(core::UniqueFd fd, uint64_t offset, uint64_t length) {
    FileRegion region;
    // borrowed_ stays -1 here, and fd() prefers owned_ anyway.
    region.owned_ = std::move(fd);
    region.offset = offset;
    region.length = length;
    return region;
}

FileRegion FileRegion::borrowing(int fd, std::shared_ptr<const void> lender, uint64_t offset, uint64_t length) {
    FileRegion region;
    region.borrowed_ = fd;
    region.lender_ = std::move(lender);
    region.offset = offset;
    region.length = length;
    return region;
}

FileRegion FileRegion::borrowing(std::shared_ptr<core::ByteStream> stream, uint64_t offset, uint64_t length) {
    // A negative native_fd() means the stream is not over a local file. Otherwise the stream
    // itself becomes the lender, keeping its descriptor open while the region lives.
    const int fd = stream ? stream->native_fd() : -1;
    if (fd < 0) throw std::invalid_argument("the stream has no file descriptor to lend");
    return borrowing(fd, std::move(stream), offset, length);
}

std::shared_ptr<const void> FileRegion::take_lender() {
    // The descriptor is cleared before the lender leaves, so fd() never returns a number that may
    // close once the lender is released elsewhere.
    borrowed_ = -1;
    return std::move(lender_);
}

Response Response::json(int status, const nlohmann::ordered_json& value) {
    Response response;
    response.status = status;
    response.headers.set("Content-Type", "application/json");
    // Compact output, non-ASCII kept as UTF-8, and invalid UTF-8 replaced with U+FFFD instead of
    // throwing while the answer is built.
    response.body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return response;
}

Response Response::text(int status, std::string body, std::string content_type) {
    Response response;
    response.status = status;
    response.headers.set("Content-Type", std::move(content_type));
    response.body = std::move(body);
    return response;
}

Response Response::detail(int status, std::string_view message) {
    nlohmann::ordered_json value;
    value["detail"] = message;
    return json(status, value);
}

namespace {

nlohmann::json issues_to_json(const std::vector<ValidationIssue>& issues) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& issue : issues) {
        // Each issue becomes {"loc", "msg", "type"}, the shape ValidationError promises for its
        // 422 body.
        list.push_back({{"loc", issue.loc}, {"msg", issue.msg}, {"type", issue.type}});
    }
    return list;
}

}  // namespace

ValidationError::ValidationError(std::vector<ValidationIssue> issues)
    : Error(422, issues_to_json(issues)), issues_(std::move(issues)) {}

namespace {

// Text holding a NUL would be stored whole but used cut short wherever it
// reaches the C library (a path, a command argument): refused everywhere,
// keys included. Walked with a stack of its own, since a body may nest as
// deep as its size allows.
std::vector<ValidationIssue> nul_text_issues(const nlohmann::json& body) {
    struct Pending {
        // Points into the body being walked, which outlives the loop.
        const nlohmann::json* value;
        size_t depth;  // of the parent's location
        std::string key;
    };
    std::vector<ValidationIssue> issues;
    std::vector<std::string> loc;
    std::vector<Pending> stack = {{&body, 0, "body"}};
    const auto has_nul = [](const std::string& text) { return text.find('\0') != std::string::npos; };
    while (!stack.empty()) {
        Pending next = std::move(stack.back());
        stack.pop_back();
        // loc is shared across the walk: cutting it back to the parent's length before appending
        // this key rebuilds the full location. Example: after visiting body.a.b, popping body.c
        // resizes loc to ["body"] and appends "c".
        loc.resize(next.depth);
        loc.push_back(std::move(next.key));
        const nlohmann::json& value = *next.value;
        if (value.is_string()) {
            if (has_nul(value.get_ref<const std::string&>()))
                issues.push_back({loc, "Text must not contain NUL characters", "string_nul"});
        } else if (value.is_object()) {
            for (auto it = value.begin(); it != value.end(); ++it) {
                // A key holding NUL is reported at its own location, and its value is still
                // walked, so one member can yield two issues.
                if (has_nul(it.key())) {
                    auto key_loc = loc;
                    key_loc.push_back(it.key());
                    issues.push_back({std::move(key_loc), "Text must not contain NUL characters", "string_nul"});
                }
                stack.push_back({&*it, loc.size(), it.key()});
            }
        } else if (value.is_array()) {
            // Elements are pushed last-first so they pop in index order; object members, pushed in
            // iteration order, pop in reverse.
            for (size_t i = value.size(); i-- > 0;) stack.push_back({&value[i], loc.size(), std::to_string(i)});
        }
    }
    return issues;
}

}  // namespace

nlohmann::json parse_json_body(const Request& request) {
    nlohmann::json body;
    try {
        // An empty body is not valid JSON either, so it gets the decode error below.
        body = nlohmann::json::parse(request.body);
    } catch (const nlohmann::json::out_of_range&) {
        // A number beyond the range of a double ("1e400") is bad input like any other.
        throw ValidationError({{{"body"}, "Input should be a finite number", "finite_number"}});
    } catch (const nlohmann::json::exception&) {
        throw ValidationError({{{"body"}, "JSON decode error", "value_error.jsondecode"}});
    }
    // All NUL issues are reported together, not just the first.
    if (auto issues = nul_text_issues(body); !issues.empty()) throw ValidationError(std::move(issues));
    return body;
}

}  // namespace vidloom::http
