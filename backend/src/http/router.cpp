/*
 * Matches request paths against route patterns and calls the handler of the chosen route. Patterns
 * are compiled once into segments: literals, {name} or {name:str} text, {name:int}, and a last
 * {name:path} that takes the rest of the path. dispatch() tries routes in registration order and
 * lets a GET route answer HEAD when no HEAD route matches. It throws a 422 only when no route for
 * the method matches cleanly, and answers 405 with an Allow list when the path matches but no
 * method does. mount() copies another router's routes under a prefix.
 */
#include "http/router.h"

#include <algorithm>
#include <charconv>

namespace vidloom::http {

namespace {

// "/a/b/" -> {"a", "b", ""}; "/" -> {""}; the leading slash is dropped.
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> parts;
    // Only one leading slash is dropped: "/a//b" gives {"a", "", "b"}, and "" gives {""} just as
    // "/" does.
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    size_t start = 0;
    while (true) {
        size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) {
            parts.push_back(path.substr(start));
            break;
        }
        parts.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

bool is_integer(std::string_view text) {
    long long value = 0;
    const char* first = text.data();
    // One leading '+' is skipped, since from_chars refuses it: "+5" and "-5" pass, while "5x",
    // "+", and values beyond long long fail.
    if (!text.empty() && text.front() == '+') ++first;
    auto [end, error] = std::from_chars(first, text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && first != end;
}

}  // namespace

std::vector<Router::Segment> Router::compile(const std::string& pattern) {
    // An empty pattern is the root of a module that is meant to be mounted ("/api/sources" itself).
    if (!pattern.empty() && pattern.front() != '/') {
        throw std::invalid_argument("route pattern must start with '/': " + pattern);
    }
    std::vector<Segment> segments;
    auto parts = split_path(pattern);
    for (size_t i = 0; i < parts.size(); ++i) {
        std::string_view part = parts[i];
        // "{}" passes this test but has an empty name and throws below; an unbalanced "{id" stays
        // a literal.
        if (part.size() >= 2 && part.front() == '{' && part.back() == '}') {
            std::string_view inner = part.substr(1, part.size() - 2);
            std::string_view name = inner, type;
            // "{id:int}" gives name "id" and type "int"; "{a:b:c}" gives type "b:c", which is
            // refused as unknown.
            if (auto colon = inner.find(':'); colon != std::string_view::npos) {
                name = inner.substr(0, colon);
                type = inner.substr(colon + 1);
            }
            if (name.empty()) throw std::invalid_argument("route parameter without a name: " + pattern);
            Segment::Kind kind;
            if (type.empty() || type == "str") {
                kind = Segment::Kind::Text;
            } else if (type == "int") {
                kind = Segment::Kind::Int;
            } else if (type == "path") {
                // Keeping Rest last lets match() return as soon as it reaches it.
                if (i + 1 != parts.size()) {
                    throw std::invalid_argument("a path parameter must be the last segment: " + pattern);
                }
                kind = Segment::Kind::Rest;
            } else {
                throw std::invalid_argument("unknown route parameter type in " + pattern);
            }
            segments.push_back({kind, std::string(name)});
        } else {
            segments.push_back({Segment::Kind::Literal, std::string(part)});
        }
    }
    return segments;
}

void Router::add(std::string method, std::string pattern, Handler handler) {
    auto segments = compile(pattern);
    // Routes stay in registration order, which is the order dispatch() tries them.
    routes_.push_back({std::move(method), std::move(pattern), std::move(segments), std::move(handler)});
}

void Router::mount(const std::string& prefix, const Router& module) {
    std::string base = prefix;
    while (!base.empty() && base.back() == '/') base.pop_back();
    for (const auto& route : module.routes_) {
        add(route.method, base + route.pattern, route.handler);
    }
}

bool Router::match(const Route& route, const std::string& path, std::map<std::string, std::string>& params,
                   std::vector<ValidationIssue>& issues) {
    // A trailing slash adds an empty part, so "/items/" does not match "/items": two parts against
    // one segment fails the final count check.
    auto parts = split_path(path);
    const auto& segments = route.segments;
    size_t i = 0;
    for (; i < segments.size(); ++i) {
        const Segment& segment = segments[i];
        if (segment.kind == Segment::Kind::Rest) {
            // Rest needs a part to exist, but it may be empty: "/files/" gives "" for
            // "/files/{p:path}", while "/files" does not match.
            if (i >= parts.size()) return false;
            // The rest of the path, slashes included, exactly as it followed the previous segment.
            std::string rest(parts[i]);
            for (size_t j = i + 1; j < parts.size(); ++j) {
                rest += '/';
                rest += parts[j];
            }
            params[segment.value] = std::move(rest);
            return true;
        }
        if (i >= parts.size()) return false;
        std::string_view part = parts[i];
        switch (segment.kind) {
            case Segment::Kind::Literal:
                if (part != segment.value) return false;
                break;
            case Segment::Kind::Text:
                // An empty text or int part fails the match, so "/items//x" never reaches a
                // handler.
                if (part.empty()) return false;
                params[segment.value] = std::string(part);
                break;
            case Segment::Kind::Int:
                if (part.empty()) return false;
                // A non-integer still counts as a path match; the issue lets dispatch() prefer a
                // clean route, and the raw text is stored.
                if (!is_integer(part)) {
                    issues.push_back({{"path", segment.value}, "value is not a valid integer", "type_error.integer"});
                }
                params[segment.value] = std::string(part);
                break;
            case Segment::Kind::Rest:
                break;
        }
    }
    // Leftover parts beyond the last segment mean no match.
    return i == parts.size();
}

std::optional<Response> Router::dispatch(Request& request) const {
    // A clean match wins over one whose integer parameters do not parse, so that a literal route
    // ("/items/search") can live beside a typed one ("/items/{id:int}") in any order.
    const Route* invalid_route = nullptr;
    std::vector<ValidationIssue> invalid_issues;
    const Route* head_fallback = nullptr;
    std::map<std::string, std::string> head_params;
    std::vector<std::string> allowed;

    for (const auto& route : routes_) {
        std::map<std::string, std::string> params;
        std::vector<ValidationIssue> issues;
        if (!match(route, request.path, params, issues)) continue;
        // Methods of every path match, including those with bad integers, feed the Allow list of a
        // 405.
        if (std::find(allowed.begin(), allowed.end(), route.method) == allowed.end()) allowed.push_back(route.method);
        bool method_matches = route.method == request.method;
        bool head_on_get = request.method == "HEAD" && route.method == "GET";
        if (!method_matches && !head_on_get) continue;
        if (!issues.empty()) {
            // Only the first invalid route's issues are kept for the 422.
            if (!invalid_route) {
                invalid_route = &route;
                invalid_issues = std::move(issues);
            }
            continue;
        }
        // An exact method match answers at once; a GET route serving HEAD is only remembered, so a
        // later real HEAD route still wins.
        if (method_matches) {
            request.params = std::move(params);
            return route.handler(request);
        }
        if (!head_fallback) {
            head_fallback = &route;
            head_params = std::move(params);
        }
    }
    // A GET route standing in for HEAD is preferred over a route whose integer parameters failed
    // to parse.
    if (head_fallback) {
        request.params = std::move(head_params);
        return head_fallback->handler(request);
    }
    if (invalid_route) throw ValidationError(std::move(invalid_issues));
    // No route's path matched at all, so the caller decides the answer.
    if (allowed.empty()) return std::nullopt;

    // GET routes also answer HEAD, so HEAD is listed: routes for GET and POST give "GET, POST,
    // HEAD".
    if (std::find(allowed.begin(), allowed.end(), "GET") != allowed.end() &&
        std::find(allowed.begin(), allowed.end(), "HEAD") == allowed.end()) {
        allowed.push_back("HEAD");
    }
    std::string allow;
    for (const auto& method : allowed) {
        if (!allow.empty()) allow += ", ";
        allow += method;
    }
    Response response = Response::detail(405, "Method Not Allowed");
    response.headers.set("Allow", allow);
    return response;
}

}  // namespace vidloom::http
