/*
 * Tests the HTTP router and the request, response and error types around it. Routes pair a method
 * with a pattern of literal segments and typed parameters; dispatch fills request.params and
 * returns the handler's response, returns nothing when no pattern matches, answers 405 with an
 * Allow header when only the method differs, and throws ValidationError when an int parameter does
 * not parse. Every route in the sample router uses a handler from named, so the JSON body tells
 * which route ran and what it saw.
 */
#include "http/router.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <nlohmann/json.hpp>

namespace vidloom::http {
namespace {

// Each handler answers with its own name and the parameters it saw, so a test can tell which route ran.
Handler named(std::string name) {
    // The lambda holds its own copy of name, so the handler stays valid after named returns;
    // ordered_json keeps route before params in the body.
    return [name](Request& request) {
        nlohmann::ordered_json body;
        body["route"] = name;
        body["params"] = request.params;
        return Response::json(body);
    };
}

// target is set to the bare path because these requests carry no query.
Request make(std::string method, std::string path) {
    Request request;
    request.method = std::move(method);
    request.path = std::move(path);
    request.target = request.path;
    return request;
}

// Reads the body as its std::string alternative; std::get throws if a response holds another kind
// of body.
nlohmann::json body_of(const Response& response) { return nlohmann::json::parse(std::get<std::string>(response.body)); }

Router sample_router() {
    Router router;
    router.get("/api/health", named("health"));
    // Added before the literal search route, yet the cases below expect /api/items/search to reach
    // search rather than fail as a bad id.
    router.get("/api/items/{id:int}", named("item"));
    router.get("/api/items/search", named("search"));
    router.del("/api/items/{id:int}", named("delete-item"));
    router.get("/api/shows/{show}/seasons/{season:int}", named("season"));
    router.get("/files/{rest:path}", named("files"));
    // A second method on /api/health, which makes its Allow header "GET, POST, HEAD".
    router.post("/api/health", named("health-post"));
    // An explicit HEAD route beside a GET route on one path; on other paths HEAD is answered by
    // the GET route.
    router.add("HEAD", "/api/only-head", named("only-head"));
    router.get("/api/only-head", named("only-head-get"));
    return router;
}

struct MatchCase {
    std::string name;
    std::string method;
    std::string path;
    std::string route;                          // expected route name
    std::map<std::string, std::string> params;  // expected parameters
};

TEST(RouterTest, RunsTheRouteWhosePatternAndMethodMatch) {
    const std::vector<MatchCase> cases = {
        {"literal", "GET", "/api/health", "health", {}},
        {"same path other method", "POST", "/api/health", "health-post", {}},
        {"int parameter", "GET", "/api/items/42", "item", {{"id", "42"}}},
        {"negative int", "GET", "/api/items/-7", "item", {{"id", "-7"}}},
        {"literal beside typed route", "GET", "/api/items/search", "search", {}},
        {"delete with int", "DELETE", "/api/items/3", "delete-item", {{"id", "3"}}},
        {"text and int", "GET", "/api/shows/the%20wire/seasons/2", "season", {{"show", "the%20wire"}, {"season", "2"}}},
        {"rest with slashes", "GET", "/files/a/b/c.mkv", "files", {{"rest", "a/b/c.mkv"}}},
        {"rest may be empty", "GET", "/files/", "files", {{"rest", ""}}},
        {"head falls back to get", "HEAD", "/api/items/5", "item", {{"id", "5"}}},
        {"explicit head route wins", "HEAD", "/api/only-head", "only-head", {}},
    };
    Router router = sample_router();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Request request = make(c.method, c.path);
        auto response = router.dispatch(request);
        // ASSERT ends the case at once when no route answered, before the response is
        // dereferenced.
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->status, 200);
        auto body = body_of(*response);
        EXPECT_EQ(body["route"], c.route);
        auto params = body["params"].get<std::map<std::string, std::string>>();
        EXPECT_EQ(params, c.params);
        // The parameters are both echoed by the handler and left on the request after dispatch
        // returns.
        EXPECT_EQ(request.params, c.params);
    }
}

TEST(RouterTest, PathsThatMatchNoPatternAreLeftToTheCaller) {
    // A trailing slash, too few or too many segments, /files without the slash its rest parameter
    // needs, an empty show segment, and upper case: literal segments match exactly and with case.
    const std::vector<std::string> paths = {
        "/",           "/api", "/api/health/", "/api/items", "/api/items/1/extra", "/files", "/api/shows//seasons/1",
        "/API/HEALTH",
    };
    Router router = sample_router();
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        Request request = make("GET", path);
        EXPECT_FALSE(router.dispatch(request).has_value());
    }
}

TEST(RouterTest, IntegerParameterThatDoesNotParseIsA422OnItsLocation) {
    // Letters, trailing junk, a decimal, a value past int range and a lone sign; the -7 case above
    // shows a leading minus is accepted.
    const std::vector<std::string> values = {"abc", "4x", "1.5", "99999999999999999999999", "+"};
    Router router = sample_router();
    for (const auto& value : values) {
        SCOPED_TRACE(value);
        // Only the season route has this shape, so the bad integer surfaces as an exception
        // instead of falling through to the caller.
        Request request = make("GET", "/api/shows/lost/seasons/" + value);
        try {
            router.dispatch(request);
            ADD_FAILURE() << "no validation error";
        } catch (const ValidationError& e) {
            EXPECT_EQ(e.status(), 422);
            ASSERT_EQ(e.issues().size(), 1u);
            EXPECT_EQ(e.issues()[0].loc, (std::vector<std::string>{"path", "season"}));
            // detail() is the JSON form of issues, with loc naming the source and the parameter
            // and a message that is never empty.
            EXPECT_EQ(e.detail()[0]["loc"], nlohmann::json::array({"path", "season"}));
            EXPECT_FALSE(e.detail()[0]["msg"].get<std::string>().empty());
        }
    }
}

TEST(RouterTest, KnownPathWithAnotherMethodIs405WithAllow) {
    struct Case {
        std::string method;
        std::string path;
        std::string allow;
    };
    // Allow lists the path's methods in the order their routes were added, with HEAD last, which
    // each of these paths gets through its GET route.
    const std::vector<Case> cases = {
        {"PUT", "/api/health", "GET, POST, HEAD"},
        {"POST", "/api/items/1", "GET, DELETE, HEAD"},
        {"DELETE", "/files/x/y", "GET, HEAD"},
        // An unparsable integer on a path that has no route for the method is still a 405, not a 422.
        {"PATCH", "/api/items/abc", "GET, DELETE, HEAD"},
    };
    Router router = sample_router();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        Request request = make(c.method, c.path);
        auto response = router.dispatch(request);
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->status, 405);
        EXPECT_EQ(body_of(*response), nlohmann::json({{"detail", "Method Not Allowed"}}));
        // value finds the header whatever case it was stored in, as VocabularyTest below checks.
        EXPECT_EQ(response->headers.value("allow"), c.allow);
    }
}

TEST(RouterTest, MountAddsEveryRouteUnderThePrefix) {
    // A module router with relative patterns, including an empty one that stands for the mount
    // prefix itself.
    Router module;
    module.get("", named("list"));
    module.get("/{id:int}", named("one"));
    module.post("/{id:int}/scan", named("scan"));
    Router app;
    // One prefix ends with a slash and the other does not; both join cleanly, so /api/sources
    // reaches the empty pattern and /v2/sources/8 the int one.
    app.mount("/api/sources/", module);
    app.mount("/v2/sources", module);

    struct Case {
        std::string method;
        std::string path;
        std::optional<std::string> route;
    };
    // The last two cases show that mounting copies the routes only under each prefix: neither the
    // bare relative path nor a partial prefix matches.
    const std::vector<Case> cases = {
        {"GET", "/api/sources", "list"}, {"GET", "/api/sources/7", "one"}, {"POST", "/api/sources/7/scan", "scan"},
        {"GET", "/v2/sources/8", "one"}, {"GET", "/7", std::nullopt},      {"GET", "/sources/7", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        Request request = make(c.method, c.path);
        auto response = app.dispatch(request);
        // A response exists exactly when a route name is expected.
        ASSERT_EQ(response.has_value(), c.route.has_value());
        if (c.route) {
            EXPECT_EQ(body_of(*response)["route"], *c.route);
        }
    }
}

TEST(RouterTest, HandlerExceptionsReachTheCaller) {
    Router router;
    // An Error thrown by a handler passes out of dispatch with its status and detail intact rather
    // than being turned into a response.
    router.get("/boom", [](Request&) -> Response { throw Error(409, "already scanning"); });
    Request request = make("GET", "/boom");
    try {
        router.dispatch(request);
        ADD_FAILURE() << "no exception";
    } catch (const Error& e) {
        EXPECT_EQ(e.status(), 409);
        EXPECT_EQ(e.detail(), "already scanning");
    }
}

TEST(RouterTest, MalformedPatternsAreRefused) {
    // A pattern without a leading slash, a path parameter that is not last, an unknown parameter
    // type and an empty parameter name are each refused when the route is added.
    const std::vector<std::string> patterns = {"no-slash", "/a/{rest:path}/b", "/a/{x:float}", "/a/{}"};
    for (const auto& pattern : patterns) {
        SCOPED_TRACE(pattern);
        Router router;
        EXPECT_THROW(router.get(pattern, named("x")), std::invalid_argument);
    }
}

TEST(VocabularyTest, HeadersCompareNamesWithoutCase) {
    // Headers keeps every field added, including two with the same name in different case.
    Headers headers;
    headers.add("Set-Cookie", "a=1");
    headers.add("set-cookie", "b=2");
    headers.add("Content-Type", "text/plain");
    // For a repeated name, value gives the first field added.
    EXPECT_EQ(headers.value("SET-COOKIE"), "a=1");
    headers.set("CONTENT-type", "application/json");
    EXPECT_EQ(headers.value("content-type"), "application/json");
    // Still three fields after set, so set replaced the existing Content-Type instead of adding a
    // fourth.
    EXPECT_EQ(headers.fields().size(), 3u);
    // remove drops every field of that name in any case: both cookies go, leaving one of three.
    headers.remove("Set-cookie");
    EXPECT_FALSE(headers.has("set-cookie"));
    EXPECT_EQ(headers.fields().size(), 1u);
}

TEST(VocabularyTest, QueryAndParamHelpers) {
    Request request;
    // A query key may repeat; query_values returns all its values in order.
    request.query = {{"tag", "a"}, {"tag", "b"}, {"q", "x y"}};
    request.params = {{"id", "12"}, {"name", "x"}};
    EXPECT_EQ(request.query_value("q"), "x y");
    EXPECT_EQ(request.query_value("missing"), std::nullopt);
    EXPECT_EQ(request.query_values("tag"), (std::vector<std::string>{"a", "b"}));
    // int_param parses the named parameter; text that is not an integer throws ValidationError,
    // and a name that is absent throws std::out_of_range from param.
    EXPECT_EQ(request.int_param("id"), 12);
    EXPECT_THROW(request.int_param("name"), ValidationError);
    EXPECT_THROW(request.param("absent"), std::out_of_range);
}

TEST(VocabularyTest, ResponsesAndErrorsHaveTheirWireShape) {
    // ordered_json keeps insertion order, so the body is written b first and with no spaces.
    auto json = Response::json(201, nlohmann::ordered_json{{"b", 1}, {"a", 2}});
    EXPECT_EQ(json.status, 201);
    EXPECT_EQ(json.headers.value("content-type"), "application/json");
    EXPECT_EQ(std::get<std::string>(json.body), R"({"b":1,"a":2})");

    auto detail = Response::detail(404, "Not Found");
    EXPECT_EQ(std::get<std::string>(detail.body), R"({"detail":"Not Found"})");

    // Each issue holds a location, a message and a type; detail() renders them as an array of
    // objects with loc, msg and type keys.
    ValidationError error({{{"body", "name"}, "field required", "value_error.missing"}});
    EXPECT_EQ(error.status(), 422);
    EXPECT_EQ(error.detail(), nlohmann::json::parse(
                                  R"([{"loc":["body","name"],"msg":"field required","type":"value_error.missing"}])"));
}

TEST(VocabularyTest, JsonBodyThatDoesNotParseIsA422OnTheBody) {
    // Empty text, an unclosed object, a missing value, a truncated literal and an unclosed array
    // all give the same single issue located on the body.
    const std::vector<std::string> bad = {"", "{", "{\"a\":}", "nul", "[1,2"};
    for (const auto& body : bad) {
        SCOPED_TRACE(body);
        Request request;
        request.body = body;
        try {
            parse_json_body(request);
            ADD_FAILURE() << "parsed";
        } catch (const ValidationError& e) {
            EXPECT_EQ(e.status(), 422);
            EXPECT_EQ(e.detail()[0]["loc"], nlohmann::json::array({"body"}));
            EXPECT_EQ(e.detail()[0]["msg"], "JSON decode error");
        }
    }
    Request good;
    good.body = R"({"name":"x","n":[1,2]})";
    // A valid body comes back as parsed JSON that can be indexed directly.
    EXPECT_EQ(parse_json_body(good)["n"][1], 2);
}

TEST(VocabularyTest, UniqueFdClosesAndMoves) {
    using core::UniqueFd;
    // pipe puts the read end in fds[0] and the write end in fds[1].
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    UniqueFd write_end(fds[1]);
    {
        UniqueFd read_end(fds[0]);
        // The move leaves read_end empty, so only moved closes the descriptor when the block ends.
        UniqueFd moved(std::move(read_end));
        EXPECT_FALSE(read_end);
        EXPECT_EQ(moved.get(), fds[0]);
    }
    // The read end is closed: writing now fails with EPIPE instead of blocking or succeeding.
    ::signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(::write(write_end.get(), "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
}

}  // namespace
}  // namespace vidloom::http
