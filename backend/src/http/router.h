#pragma once
// Routes by method and path pattern. A pattern is a path whose segments may
// be parameters: "{name}" (one segment of text), "{name:int}" (one segment,
// a decimal integer; anything else is answered 422) or "{name:path}" (the
// rest of the path, slashes included).

#include <string>
#include <vector>

#include "http/http.h"

namespace vidloom::http {

class Router {
public:
    void add(std::string method, std::string pattern, Handler handler);
    void get(std::string pattern, Handler h) { add("GET", std::move(pattern), std::move(h)); }
    void post(std::string pattern, Handler h) { add("POST", std::move(pattern), std::move(h)); }
    void put(std::string pattern, Handler h) { add("PUT", std::move(pattern), std::move(h)); }
    void patch(std::string pattern, Handler h) { add("PATCH", std::move(pattern), std::move(h)); }
    void del(std::string pattern, Handler h) { add("DELETE", std::move(pattern), std::move(h)); }
    // Adds every route of a module under a prefix ("/api/sources").
    void mount(const std::string& prefix, const Router& module);

    // Runs the first route whose pattern and method match. No matching path:
    // nullopt. A matching path with another method: 405. HEAD falls back to a
    // GET route (the engine drops the body).
    std::optional<Response> dispatch(Request& request) const;

private:
    struct Segment {
        enum class Kind { Literal, Text, Int, Rest } kind;
        std::string value;  // literal text or parameter name
    };
    struct Route {
        std::string method;
        std::string pattern;
        std::vector<Segment> segments;
        Handler handler;
    };
    static std::vector<Segment> compile(const std::string& pattern);
    // Fills params when the path matches; collects integer parse failures.
    static bool match(const Route& route, const std::string& path, std::map<std::string, std::string>& params,
                      std::vector<ValidationIssue>& issues);

    std::vector<Route> routes_;
};

}  // namespace vidloom::http
