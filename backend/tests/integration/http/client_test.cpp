#include "http/client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "support/fake_http.h"
#include "support/remote_servers.h"
#include "support/temp_dir.h"

namespace vidloom::http {
namespace {

using namespace std::chrono_literals;
using vidloom::testing::FakeHttpService;
using Kind = ClientError::Kind;

Response answer_text(std::string body = "ok") { return Response::text(200, std::move(body)); }

Response redirect_to(int status, std::string location) {
    Response response = Response::text(status, "moved");
    response.headers.set("Location", std::move(location));
    return response;
}

ClientOptions options_for(const FakeHttpService& fake) {
    ClientOptions options;
    options.base_url = fake.base_url();
    options.timeout = 10s;
    return options;
}

// Runs the call, expects a ClientError and returns it.
ClientError client_error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const ClientError& error) {
        return error;
    }
    ADD_FAILURE() << "no ClientError was thrown";
    return ClientError(Kind::Transport, "none");
}

std::string decode_basic(const std::string& header) {
    const std::string prefix = "Basic ";
    if (!header.starts_with(prefix)) return "";
    const std::string encoded = header.substr(prefix.size());
    std::string decoded(encoded.size(), '\0');
    const int length =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                        reinterpret_cast<const unsigned char*>(encoded.data()), static_cast<int>(encoded.size()));
    if (length < 0) return "";
    const size_t padding = static_cast<size_t>(std::count(encoded.end() - 2, encoded.end(), '='));
    decoded.resize(static_cast<size_t>(length) - padding);
    return decoded;
}

// Lets a handler stay busy until the test lets it go (or a bounded time passes), so shutdown never hangs.
class Gate {
public:
    void wait_up_to(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        opened_.wait_for(lock, limit, [this] { return open_; });
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

TEST(ClientTest, QueryKeepsRepeatedKeysAndSpecialCharacters) {
    FakeHttpService fake;
    fake.on("GET", "/3/search/movie", [](const Request&) { return answer_text(); });
    const QueryParams query = {
        {"query", "Amélie & co = 100% + / ?#"},
        {"with_genres", "28"},
        {"with_genres", "12"},
        {"empty", ""},
        {"a key", "c+d"},
        {"with_genres", "a,b|c;d"},
    };
    ClientOptions options = options_for(fake);
    options.base_url += "/3/";  // a trailing slash on the base must not double up
    Client client(options);

    const ClientResponse response = client.get("/search/movie", query);

    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "ok");
    const auto received = fake.requests_to("/3/search/movie");
    ASSERT_EQ(received.size(), 1u);
    const std::multimap<std::string, std::string> expected(query.begin(), query.end());
    EXPECT_EQ(received[0].query, expected);
    EXPECT_EQ(received[0].query_values("with_genres"), (std::vector<std::string>{"28", "12", "a,b|c;d"}));
}

TEST(ClientTest, HeadersAndJsonBodyArriveAsSent) {
    FakeHttpService fake;
    fake.on("POST", "/items", [](const Request& request) {
        Response response = Response::json(201, {{"echo", nlohmann::json::parse(request.body)}});
        response.headers.set("X-Reply", "yes");
        return response;
    });
    ClientOptions options = options_for(fake);
    options.headers.set("Accept", "application/json");
    options.headers.set("X-Service-Key", "k1");
    options.headers.set("X-Override", "from-client");
    Client client(options);

    ClientRequest request;
    request.method = "POST";
    request.path = "/items";
    request.headers.set("X-Override", "from-request");
    request.headers.set("X-Trace", "t-1");
    const nlohmann::json payload = {
        {"title", "Amélie \"quoted\""}, {"year", 2001}, {"tags", {"a", "b"}}, {"nested", {{"k", nullptr}}}};
    request.json(payload);
    const ClientResponse response = client.request(request);

    EXPECT_EQ(response.status, 201);
    EXPECT_EQ(response.headers.value("X-Reply"), "yes");
    EXPECT_EQ(response.json().at("echo"), payload);
    const auto received = fake.requests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].method, "POST");
    EXPECT_EQ(received[0].json(), payload);
    EXPECT_EQ(received[0].headers.value("Content-Type"), "application/json");
    EXPECT_EQ(received[0].headers.value("Accept"), "application/json");
    EXPECT_EQ(received[0].headers.value("X-Service-Key"), "k1");
    EXPECT_EQ(received[0].headers.value("X-Trace"), "t-1");
    // The request's own value replaces the client's, it is not sent twice.
    const auto& fields = received[0].headers.fields();
    const auto is_override = [](const auto& field) { return field.first == "X-Override"; };
    EXPECT_EQ(std::count_if(fields.begin(), fields.end(), is_override), 1);
    EXPECT_EQ(received[0].headers.value("X-Override"), "from-request");
}

TEST(ClientTest, AnyMethodReachesTheServerWithItsBody) {
    struct Case {
        std::string method;
        std::optional<std::string> body;
    };
    const std::vector<Case> cases = {
        {"PUT", R"({"name":"x"})"},  {"PATCH", "partial"},      {"DELETE", std::nullopt},
        {"PROPFIND", "<propfind/>"}, {"OPTIONS", std::nullopt}, {"GET", std::nullopt},
    };
    FakeHttpService fake;
    for (const auto& c : cases) {
        fake.on(c.method, "/resource", [](const Request& request) {
            return Response::json({{"method", request.method}, {"body", request.body}});
        });
    }
    Client client(options_for(fake));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        fake.clear();
        ClientRequest request;
        request.method = c.method;
        request.path = "/resource";
        request.body = c.body;
        const ClientResponse response = client.request(request);
        ASSERT_EQ(response.status, 200);
        EXPECT_EQ(response.json().at("method"), c.method);
        const auto received = fake.requests();
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].method, c.method);
        EXPECT_EQ(received[0].body, c.body.value_or(""));
    }

    // HEAD gets the status and fields of the GET answer, without waiting for a body that never comes.
    ClientRequest head;
    head.method = "HEAD";
    head.path = "/resource";
    const ClientResponse response = client.request(head);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "");
    EXPECT_EQ(response.headers.value("Content-Type").substr(0, 16), "application/json");
}

TEST(ClientTest, BasicAuthIsSent) {
    FakeHttpService fake;
    fake.on("GET", "/rpc", [](const Request&) { return answer_text(); });
    ClientOptions options = options_for(fake);
    options.basic_auth = std::pair<std::string, std::string>{"alice", "p@ss:wörd"};
    Client client(options);

    EXPECT_EQ(client.get("/rpc").status, 200);

    const auto received = fake.requests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(decode_basic(received[0].headers.value("Authorization")), "alice:p@ss:wörd");
}

// Each way a caller can hold a credential, and the field it travels in.
struct CredentialCase {
    std::string name;
    std::function<void(ClientOptions&)> apply;
    std::string field;
};

std::vector<CredentialCase> credential_cases() {
    return {
        {"basic auth",
         [](ClientOptions& o) {
             o.basic_auth = std::pair<std::string, std::string>{"u", "pw"};
         },
         "Authorization"},
        {"bearer header", [](ClientOptions& o) { o.headers.set("Authorization", "Bearer tok-1"); }, "Authorization"},
        {"cookie", [](ClientOptions& o) { o.headers.set("Cookie", "session=abc"); }, "Cookie"},
        {"api key header", [](ClientOptions& o) { o.headers.set("X-Api-Key", "key-1"); }, "X-Api-Key"},
    };
}

TEST(ClientTest, RedirectWithinTheOriginKeepsCredentials) {
    FakeHttpService fake;
    fake.on("GET", "/a/start", [](const Request&) { return redirect_to(301, "next"); });  // relative to /a/
    fake.on("GET", "/a/next", [](const Request&) { return redirect_to(308, "/b/final?x=1"); });
    fake.on("GET", "/b/final", [](const Request&) { return answer_text("final"); });
    for (const auto& c : credential_cases()) {
        SCOPED_TRACE(c.name);
        fake.clear();
        ClientOptions options = options_for(fake);
        c.apply(options);
        Client client(options);

        const ClientResponse response = client.get("/a/start");

        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, "final");
        EXPECT_EQ(response.url, fake.base_url() + "/b/final?x=1");
        const auto first = fake.requests_to("/a/start");
        const auto last = fake.requests_to("/b/final");
        ASSERT_EQ(first.size(), 1u);
        ASSERT_EQ(last.size(), 1u);
        ASSERT_TRUE(first[0].header(c.field));
        EXPECT_EQ(last[0].header(c.field), first[0].header(c.field));
        EXPECT_EQ(last[0].query_values("x"), std::vector<std::string>{"1"});
    }
}

TEST(ClientTest, RedirectToAnotherOriginDropsCredentialsForTheRestOfTheChain) {
    FakeHttpService fake;
    FakeHttpService other;  // same host, another port: another origin
    fake.on("GET", "/start", [&other](const Request&) { return redirect_to(307, other.base_url() + "/landing"); });
    other.on("GET", "/landing", [&fake](const Request&) { return redirect_to(302, fake.base_url() + "/back"); });
    fake.on("GET", "/back", [](const Request&) { return answer_text("back"); });
    for (const auto& c : credential_cases()) {
        SCOPED_TRACE(c.name);
        fake.clear();
        other.clear();
        ClientOptions options = options_for(fake);
        options.headers.set("Accept", "text/plain");
        c.apply(options);
        Client client(options);

        const ClientResponse response = client.get("/start");

        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, "back");
        const auto start = fake.requests_to("/start");
        const auto landing = other.requests_to("/landing");
        const auto back = fake.requests_to("/back");
        ASSERT_EQ(start.size(), 1u);
        ASSERT_EQ(landing.size(), 1u);
        ASSERT_EQ(back.size(), 1u);
        EXPECT_TRUE(start[0].header(c.field));
        EXPECT_FALSE(landing[0].header(c.field));
        // Coming back to the first origin does not bring them back: the other origin chose where we went.
        EXPECT_FALSE(back[0].header(c.field));
        EXPECT_FALSE(landing[0].header("Authorization"));
        EXPECT_EQ(landing[0].headers.value("Accept"), "text/plain");
    }
}

TEST(ClientTest, RedirectStatusDecidesMethodAndBody) {
    struct Case {
        int status;
        std::string method;
        std::string expected_method;
        bool keeps_body;
    };
    const std::vector<Case> cases = {
        {301, "POST", "GET", false}, {302, "POST", "GET", false}, {303, "POST", "GET", false},
        {307, "POST", "POST", true}, {308, "POST", "POST", true}, {303, "PUT", "GET", false},
        {302, "PUT", "PUT", true},
    };
    FakeHttpService fake;
    for (const char* method : {"GET", "POST", "PUT"}) {
        fake.on(method, "/to", [](const Request&) { return answer_text("arrived"); });
    }
    Client client(options_for(fake));
    const nlohmann::json payload = {{"id", 7}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.method);
        fake.clear();
        fake.on(c.method, "/from", [status = c.status](const Request&) { return redirect_to(status, "/to"); });
        ClientRequest request;
        request.method = c.method;
        request.path = "/from";
        request.json(payload);

        const ClientResponse response = client.request(request);

        EXPECT_EQ(response.body, "arrived");
        const auto received = fake.requests_to("/to");
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].method, c.expected_method);
        EXPECT_EQ(received[0].body, c.keeps_body ? payload.dump() : "");
        EXPECT_EQ(received[0].header("Content-Type").has_value(), c.keeps_body);
    }
}

TEST(ClientTest, ManualRedirectModeReturnsTheRedirect) {
    FakeHttpService fake;
    fake.on("GET", "/old", [](const Request&) { return redirect_to(302, "/new"); });
    fake.on("GET", "/new", [](const Request&) { return answer_text("new"); });
    ClientOptions options = options_for(fake);
    options.follow_redirects = false;
    Client client(options);

    const ClientResponse response = client.get("/old");

    EXPECT_EQ(response.status, 302);
    EXPECT_EQ(response.headers.value("Location"), "/new");
    EXPECT_EQ(response.body, "moved");
    EXPECT_EQ(fake.requests().size(), 1u);
}

TEST(ClientTest, EndlessRedirectsStopAtTheLimit) {
    FakeHttpService fake;
    fake.on("GET", "/loop", [](const Request&) { return redirect_to(302, "/loop"); });
    ClientOptions options = options_for(fake);
    options.max_redirects = 3;
    Client client(options);

    const ClientError error = client_error_of([&] { client.get("/loop"); });

    EXPECT_EQ(error.kind(), Kind::TooManyRedirects);
    EXPECT_EQ(fake.requests().size(), 4u);  // the request and three redirects
}

TEST(ClientTest, OnlyHttpAndHttpsAreReached) {
    FakeHttpService fake;
    const std::vector<std::string> elsewhere = {"file:///etc/passwd", "ftp://127.0.0.1:1/x", "dict://127.0.0.1:1/x",
                                                "gopher://127.0.0.1:1/x"};
    for (const auto& url : elsewhere) {
        SCOPED_TRACE(url);
        // As the base URL.
        ClientOptions direct;
        direct.base_url = url;
        Client client(direct);
        EXPECT_EQ(client_error_of([&] { client.get(""); }).kind(), Kind::InvalidUrl);

        // As a redirect target.
        fake.clear();
        fake.on("GET", "/jump", [url](const Request&) { return redirect_to(302, url); });
        Client redirected(options_for(fake));
        EXPECT_EQ(client_error_of([&] { redirected.get("/jump"); }).kind(), Kind::InvalidUrl);
        EXPECT_EQ(fake.requests().size(), 1u);
    }
}

TEST(ClientTest, SlowAnswerTimesOut) {
    Gate gate;  // outlives the fake, whose shutdown waits for the handler
    FakeHttpService fake;
    fake.on("GET", "/slow", [&gate](const Request&) {
        gate.wait_up_to(2s);
        return answer_text();
    });
    struct Case {
        std::string name;
        std::chrono::milliseconds client_timeout;
        std::optional<std::chrono::milliseconds> request_timeout;
    };
    const std::vector<Case> cases = {{"client limit", 300ms, std::nullopt}, {"request limit", 30s, 300ms}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.clear();
        ClientOptions options = options_for(fake);
        options.timeout = c.client_timeout;
        Client client(options);
        ClientRequest request;
        request.path = "/slow";
        request.timeout = c.request_timeout;

        const ClientError error = client_error_of([&] { client.request(request); });

        EXPECT_EQ(error.kind(), Kind::Timeout) << error.what();
        EXPECT_EQ(fake.requests_to("/slow").size(), 1u);  // connected and sent: it was the answer that was late
    }
    gate.open();
}

TEST(ClientTest, RefusedConnectionRaisesWithoutSecrets) {
    // A bound socket that does not listen: connecting to its port is refused, and nobody else can take the port.
    core::UniqueFd socket_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(socket_fd);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(socket_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(socket_fd.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string port = std::to_string(ntohs(address.sin_port));

    ClientOptions options;
    options.base_url = "http://user-in-url:url-secret@127.0.0.1:" + port;
    options.basic_auth = std::pair<std::string, std::string>{"alice", "auth-secret"};
    options.headers.set("Authorization", "Bearer header-secret");
    Client client(options);

    const ClientError error = client_error_of([&] { client.get("/3/movie/1", {{"api_key", "query-secret"}}); });

    EXPECT_EQ(error.kind(), Kind::Connect);
    const std::string message = error.what();
    EXPECT_NE(message.find("127.0.0.1:" + port + "/3/movie/1"), std::string::npos) << message;
    for (const char* secret : {"url-secret", "user-in-url", "auth-secret", "header-secret", "query-secret"}) {
        EXPECT_EQ(message.find(secret), std::string::npos) << message;
    }
}

TEST(ClientTest, ConsecutiveRequestsReuseTheConnection) {
    FakeHttpService fake;
    fake.on("GET", "/a", [](const Request&) { return answer_text(); });
    fake.on("POST", "/b", [](const Request&) { return Response::json(201, {{"ok", true}}); });
    Client client(options_for(fake));

    EXPECT_EQ(client.get("/a").status, 200);
    EXPECT_EQ(client.post_json("/b", {{"x", 1}}).status, 201);
    EXPECT_EQ(client.get("/missing").status, 404);  // an error status is an answer, not a failure

    const auto received = fake.requests();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_NE(received[0].remote_port, 0);
    EXPECT_EQ(received[1].remote_port, received[0].remote_port);
    EXPECT_EQ(received[2].remote_port, received[0].remote_port);
}

TEST(ClientTest, AnswerThatIsNotJsonThrowsOnlyWhenParsed) {
    FakeHttpService fake;
    fake.on("GET", "/broken", [](const Request&) { return Response::text(500, "<html>oops</html>"); });
    Client client(options_for(fake));
    ClientResponse response;
    ASSERT_NO_THROW(response = client.get("/broken", {{"api_key", "query-secret"}}));

    EXPECT_EQ(response.status, 500);
    EXPECT_FALSE(response.ok());
    const ClientError error = client_error_of([&] { (void)response.json(); });
    EXPECT_EQ(error.kind(), Kind::BadResponse);
    EXPECT_EQ(std::string(error.what()).find("query-secret"), std::string::npos) << error.what();
}

// ---- Streams ----

using vidloom::testing::BodyProbe;
using vidloom::testing::Length;
using vidloom::testing::pattern_answer;
using vidloom::testing::pattern_bytes;
using vidloom::testing::RangeSupport;

// Polls until the condition holds or the limit passes; whether it held.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Reads a stream to its end in pieces of `piece` bytes.
std::string read_through(ClientStream& stream, size_t piece = 4096) {
    std::string out;
    std::string buffer(piece, '\0');
    while (const size_t got = stream.read(buffer.data(), buffer.size())) out.append(buffer.data(), got);
    return out;
}

TEST(ClientStreamTest, RangedReadsReportWhatTheServerSent) {
    constexpr uint64_t TOTAL = 1'000'000;
    FakeHttpService fake;
    fake.on("GET", "/ranged", [](const Request& r) { return pattern_answer(r, TOTAL, RangeSupport::Honour); });
    fake.on("GET", "/whole", [](const Request& r) { return pattern_answer(r, TOTAL, RangeSupport::Ignore); });
    fake.on("GET", "/moved", [](const Request&) { return redirect_to(302, "/ranged"); });
    struct Case {
        const char* name;
        std::string path;
        std::optional<ByteRange> range;
        std::string range_sent;  // as the server received it
        int status;
        std::optional<ContentRange> content_range;
        uint64_t first;  // where the body starts in the file
        uint64_t count;
    };
    const std::vector<Case> cases = {
        {"closed range", "/ranged", ByteRange{100, 1099}, "bytes=100-1099", 206, ContentRange{100, 1099, TOTAL}, 100,
         1000},
        {"open-ended range", "/ranged", ByteRange{TOTAL - 10, std::nullopt}, "bytes=999990-", 206,
         ContentRange{TOTAL - 10, TOTAL - 1, TOTAL}, TOTAL - 10, 10},
        {"range ignored by the server", "/whole", ByteRange{5000, 5999}, "bytes=5000-5999", 200, std::nullopt, 0,
         TOTAL},
        {"no range", "/ranged", std::nullopt, "", 200, std::nullopt, 0, TOTAL},
        {"range kept through a redirect", "/moved", ByteRange{7, 8}, "bytes=7-8", 206, ContentRange{7, 8, TOTAL}, 7, 2},
    };
    Client client(options_for(fake));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.clear();
        auto stream = client.open(c.path, c.range);
        EXPECT_EQ(stream->status(), c.status);
        EXPECT_EQ(stream->content_length(), c.count);
        const auto content_range = stream->content_range();
        ASSERT_EQ(content_range.has_value(), c.content_range.has_value());
        if (content_range) {
            EXPECT_EQ(content_range->first, c.content_range->first);
            EXPECT_EQ(content_range->last, c.content_range->last);
            EXPECT_EQ(content_range->total, c.content_range->total);
        }
        EXPECT_EQ(stream->tell(), static_cast<int64_t>(c.first));
        const std::string body = read_through(*stream, 3001);
        EXPECT_TRUE(body == pattern_bytes(c.first, c.count)) << body.size() << " bytes";
        EXPECT_EQ(stream->tell(), static_cast<int64_t>(c.first + c.count));
        EXPECT_EQ(stream->read(16), "");  // the end stays the end
        const auto received = fake.requests();
        ASSERT_FALSE(received.empty());
        EXPECT_EQ(received.back().header("Range").value_or(""), c.range_sent);
    }
}

TEST(ClientStreamTest, ABodyCutShortIsAnErrorNotAnEnd) {
    constexpr uint64_t TOTAL = 4'000'000;
    constexpr uint64_t CUT = 1'500'000;
    for (const Length length : {Length::Announced, Length::Chunked}) {
        SCOPED_TRACE(length == Length::Announced ? "Content-Length" : "chunked");
        FakeHttpService fake;
        auto probe = std::make_shared<BodyProbe>();
        probe->cut_after = CUT;
        fake.on("GET", "/cut",
                [&](const Request& r) { return pattern_answer(r, TOTAL, RangeSupport::Ignore, probe, length); });
        Client client(options_for(fake));
        auto stream = client.open("/cut");
        ASSERT_EQ(stream->status(), 200);

        std::string body;
        char buffer[8192];
        const ClientError error = client_error_of([&] {
            while (const size_t got = stream->read(buffer, sizeof buffer)) body.append(buffer, got);
        });
        EXPECT_NE(error.kind(), Kind::Timeout) << error.what();
        // Everything sent before the cut was handed over, and nothing else.
        EXPECT_EQ(body.size(), CUT);
        EXPECT_TRUE(body == pattern_bytes(0, CUT));
        // Asked again, the stream says the same: a failed read never turns into an end.
        EXPECT_THROW(stream->read(buffer, sizeof buffer), ClientError);
    }
}

TEST(ClientStreamTest, AStallIsAnErrorNotAnEnd) {
    FakeHttpService fake;
    auto probe = std::make_shared<BodyProbe>();
    probe->stall_after = 100'000;
    fake.on("GET", "/stall",
            [&](const Request& r) { return pattern_answer(r, 1'000'000, RangeSupport::Ignore, probe); });
    ClientOptions options = options_for(fake);
    options.timeout = 400ms;
    Client client(options);
    auto stream = client.open("/stall");

    std::string body;
    char buffer[8192];
    const ClientError error = client_error_of([&] {
        while (const size_t got = stream->read(buffer, sizeof buffer)) body.append(buffer, got);
    });
    EXPECT_EQ(error.kind(), Kind::Timeout) << error.what();
    EXPECT_EQ(body.size(), 100'000u);
    EXPECT_THROW(stream->read(buffer, sizeof buffer), ClientError);
    stream.reset();
    probe->resume();
}

TEST(ClientStreamTest, ConnectionIsReusedAfterAFullReadAndClosedAfterAnEarlyStop) {
    constexpr uint64_t BIG = 64ull * 1024 * 1024;
    FakeHttpService fake;
    auto big_probe = std::make_shared<BodyProbe>();
    fake.on("GET", "/small", [](const Request& r) { return pattern_answer(r, 50'000, RangeSupport::Honour); });
    fake.on("GET", "/big", [&](const Request& r) { return pattern_answer(r, BIG, RangeSupport::Honour, big_probe); });
    Client client(options_for(fake));

    // Read to the end: the next open and the next request go over the same connection.
    EXPECT_EQ(read_through(*client.open("/small")).size(), 50'000u);
    EXPECT_EQ(read_through(*client.open("/small", ByteRange{10, 19})), pattern_bytes(10, 10));
    EXPECT_EQ(client.get("/small").body.size(), 50'000u);
    ASSERT_EQ(fake.connections().size(), 1u);

    // Stopped early: the rest is not read, the connection is closed rather than left half-read, and the server
    // sees its transfer end.
    {
        auto stream = client.open("/big");
        // A read may hand over less than asked before the end; take 64 KiB in as many reads as it needs.
        size_t taken = 0;
        while (taken < 65536) {
            const size_t got = stream->read(65536 - taken).size();
            ASSERT_GT(got, 0u);
            taken += got;
        }
        EXPECT_EQ(taken, 65536u);
    }
    ASSERT_TRUE(eventually([&] { return big_probe->released(); }, 10s));
    EXPECT_LT(big_probe->produced(), BIG);

    // A new connection for what comes next, itself reused once read to the end.
    EXPECT_EQ(read_through(*client.open("/small", ByteRange{0, 99})), pattern_bytes(0, 100));
    EXPECT_EQ(read_through(*client.open("/small", ByteRange{100, 199})), pattern_bytes(100, 100));
    const auto connections = fake.connections();
    ASSERT_EQ(connections.size(), 2u);
    const auto received = fake.requests();
    ASSERT_EQ(received.size(), 6u);
    EXPECT_EQ(received[3].remote_port, connections[0].second);  // the stopped stream used the reused connection
    EXPECT_EQ(received[4].remote_port, connections[1].second);
    EXPECT_EQ(received[5].remote_port, connections[1].second);
}

// The reader's buffer is filled straight from the transfer while nothing older waits, and the rest of a block that
// does not fit waits in the stream's own buffer: with a buffer smaller than a block and with one larger than what
// the stream keeps, every byte arrives once, in order, and the server is held back while nobody reads.
TEST(ClientStreamTest, ALargeBodyPassesThroughBuffersOfAnySize) {
    constexpr uint64_t TOTAL = 48ull * 1024 * 1024;
    for (const size_t size : {size_t{4096}, size_t{3} * 1024 * 1024 + 7}) {
        SCOPED_TRACE(size);
        FakeHttpService fake;
        auto probe = std::make_shared<BodyProbe>();
        fake.on("GET", "/large",
                [&](const Request& r) { return pattern_answer(r, TOTAL, RangeSupport::Ignore, probe); });
        Client client(options_for(fake));
        auto stream = client.open("/large");
        ASSERT_EQ(stream->status(), 200);

        std::vector<char> buffer(size);
        uint64_t position = 0;
        size_t got = stream->read(buffer.data(), buffer.size());
        ASSERT_GT(got, 0u);
        // The server could not have sent the whole body yet: nobody has taken it.
        EXPECT_LT(probe->produced(), TOTAL);
        bool matches = true;
        while (got > 0) {
            for (size_t i = 0; i < got && matches; ++i)
                matches = buffer[i] == vidloom::testing::pattern_byte(position + i);
            position += got;
            got = stream->read(buffer.data(), buffer.size());
        }
        EXPECT_TRUE(matches);
        EXPECT_EQ(position, TOTAL);
        EXPECT_EQ(stream->tell(), static_cast<int64_t>(TOTAL));
    }
}

TEST(ClientStreamTest, AStreamMayOutliveItsClient) {
    FakeHttpService fake;
    fake.on("GET", "/file", [](const Request& r) { return pattern_answer(r, 300'000, RangeSupport::Honour); });
    std::unique_ptr<ClientStream> stream;
    {
        Client client(options_for(fake));
        stream = client.open("/file", ByteRange{1000, std::nullopt});
    }
    EXPECT_EQ(read_through(*stream), pattern_bytes(1000, 299'000));
}

// A server whose certificate a home CA signed is trusted through the settings OpenSSL's tools read, without
// turning verification off; with none of them it is refused as a TLS failure.
TEST(ClientTlsTest, HomeCertificateAuthorityIsTrustedWhenConfigured) {
    vidloom::testing::TempDir dir;
    const auto cert = vidloom::testing::make_test_certificate(dir.path());
    dir.write("share/hello.txt", "hello");
    vidloom::testing::RcloneWebDav server(dir / "share", {.user = "", .password = "", .tls = &cert});

    struct Case {
        const char* name;
        std::optional<std::string> ca_file, ca_dir, env_file, env_dir;
        bool verify;
        bool trusted;
    };
    const std::vector<Case> cases = {
        {"system roots only", {}, {}, {}, {}, true, false},
        {"ca_file option", cert.cert.string(), {}, {}, {}, true, true},
        {"SSL_CERT_FILE", {}, {}, cert.cert.string(), {}, true, true},
        {"SSL_CERT_DIR", {}, {}, {}, cert.hash_dir.string(), true, true},
        {"option wins over environment", dir.path().string() + "/none.pem", {}, cert.cert.string(), {}, true, false},
        {"verification off", {}, {}, {}, {}, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vidloom::testing::ScopedEnv env;
        env.unset("SSL_CERT_FILE");
        env.unset("SSL_CERT_DIR");
        if (c.env_file) env.set("SSL_CERT_FILE", *c.env_file);
        if (c.env_dir) env.set("SSL_CERT_DIR", *c.env_dir);
        ClientOptions options;
        options.base_url = server.url();
        options.timeout = 10s;
        options.ca_file = c.ca_file;
        options.ca_dir = c.ca_dir;
        options.verify_tls = c.verify;
        Client client(options);
        if (c.trusted) {
            auto answer = client.get("/hello.txt");
            EXPECT_EQ(answer.status, 200);
            EXPECT_EQ(answer.body, "hello");
        } else {
            EXPECT_EQ(client_error_of([&] { client.get("/hello.txt"); }).kind(), Kind::Tls);
        }
    }
}

}  // namespace
}  // namespace vidloom::http
