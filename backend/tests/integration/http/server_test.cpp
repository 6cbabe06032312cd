#include "http/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "http/router.h"
#include "sources/local.h"
#include "support/fake_http.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace vidloom::http {
namespace {

using vidloom::testing::make_request;
using vidloom::testing::raw_exchange;
using vidloom::testing::RawConnection;
using vidloom::testing::TempDir;
using namespace std::chrono_literals;

using vidloom::testing::pattern_byte;
using vidloom::testing::pattern_bytes;

// A stream of `total` pattern bytes, read in odd-sized pieces; counts its own destruction.
class PatternStream : public BodyStream {
public:
    PatternStream(uint64_t total, std::atomic<int>& released, std::chrono::milliseconds delay = 0ms)
        : total_(total), released_(released), delay_(delay) {}
    ~PatternStream() override { ++released_; }
    size_t read(std::span<char> buffer) override {
        if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
        size_t count = static_cast<size_t>(std::min<uint64_t>({buffer.size(), total_ - position_, 100'003}));
        for (size_t i = 0; i < count; ++i) buffer[i] = pattern_byte(position_ + i);
        position_ += count;
        return count;
    }

private:
    uint64_t total_;
    uint64_t position_ = 0;
    std::atomic<int>& released_;
    std::chrono::milliseconds delay_;
};

// Fails after its first piece, as a remote source that drops mid-transfer would.
class FailingStream : public BodyStream {
public:
    explicit FailingStream(std::atomic<int>& released) : released_(released) {}
    ~FailingStream() override { ++released_; }
    size_t read(std::span<char> buffer) override {
        if (calls_++ > 0) throw std::runtime_error("source went away");
        std::fill(buffer.begin(), buffer.begin() + 1000, 'f');
        return 1000;
    }

private:
    std::atomic<int>& released_;
    int calls_ = 0;
};

// A stream whose reads hang until `go` is set, as a read from a share that stopped answering does.
class StuckStream : public BodyStream {
public:
    StuckStream(std::atomic<bool>& go, std::atomic<int>& stuck) : go_(go), stuck_(stuck) {}
    size_t read(std::span<char> buffer) override {
        if (done_) return 0;
        ++stuck_;
        for (int i = 0; i < 2000 && !go_; ++i) std::this_thread::sleep_for(5ms);
        --stuck_;
        done_ = true;
        std::fill(buffer.begin(), buffer.begin() + 10, 's');
        return 10;
    }
    bool reads_remote() const override { return true; }

private:
    std::atomic<bool>& go_;
    std::atomic<int>& stuck_;
    bool done_ = false;
};

class ServerTest : public ::testing::Test {
protected:
    static constexpr uint64_t FILE_SIZE = 5 * 1000 * 1000;

    void SetUp() override {
        file_path_ = temp_.path() / "movie.bin";
        {
            std::ofstream out(file_path_, std::ios::binary);
            out << pattern_bytes(0, FILE_SIZE);
        }
        add_routes();
    }

    void TearDown() override {
        unblock_ = true;  // a test that failed half-way must not leave handlers waiting
        if (server_) {
            server_->stop();
            if (runner_.joinable()) runner_.join();
            server_.reset();
        }
    }

    void start(ServerOptions options = {}) {
        options.host = "127.0.0.1";
        options.port = 0;
        options.workers = 4;
        options.background_threads = 1;
        server_ = std::make_unique<Server>(options, [this](Request& request) -> Response {
            if (auto response = router_.dispatch(request)) return std::move(*response);
            return Response::detail(404, "Not Found");
        });
        server_->on_shutdown([this] { ++shutdown_hooks_; });
        server_->start();
        runner_ = std::thread([this] { server_->run(false); });
    }

    uint16_t port() const { return server_->port(); }

    void add_routes() {
        router_.get("/hello", [](Request&) { return Response::text(200, "hello"); });
        router_.post("/echo", [](Request& request) {
            return Response::text(200, request.body, request.headers.value("content-type"));
        });
        router_.get("/inspect/{rest:path}", [](Request& request) {
            nlohmann::ordered_json body;
            body["method"] = request.method;
            body["target"] = request.target;
            body["path"] = request.path;
            body["rest"] = request.param("rest");
            auto query = nlohmann::ordered_json::array();
            for (const auto& [key, value] : request.query) query.push_back({key, value});
            body["query"] = query;
            body["x_test"] = request.headers.value("x-test");
            body["local"] = request.local_address;
            body["local_port"] = request.local_port;
            body["remote"] = request.remote_address;
            body["remote_port"] = request.remote_port;
            return Response::json(body);
        });
        router_.get("/items/{id:int}", [](Request& request) {
            return Response::json(nlohmann::ordered_json{{"id", request.int_param("id")}});
        });
        // Holds a worker until the test sets unblock_.
        router_.get("/block", [this](Request&) {
            ++blocked_;
            for (int i = 0; i < 2000 && !unblock_; ++i) std::this_thread::sleep_for(5ms);
            return Response::text(200, "done");
        });
        router_.get("/error", [](Request&) -> Response { throw Error(409, "scan already running"); });
        router_.get("/crash", [](Request&) -> Response { throw std::runtime_error("disk on fire"); });
        router_.get("/file", [this](Request& request) {
            core::UniqueFd fd(::open(file_path_.c_str(), O_RDONLY | O_CLOEXEC));
            if (!fd) throw std::runtime_error("cannot open test file");
            Response response;
            response.headers.set("Content-Type", "application/octet-stream");
            response.body = FileRegion::owning(std::move(fd), std::stoull(*request.query_value("offset")),
                                               std::stoull(*request.query_value("length")));
            return response;
        });
        router_.get("/stream", [this](Request& request) {
            uint64_t total = std::stoull(request.query_value("size").value_or("0"));
            auto delay = std::chrono::milliseconds(std::stoi(request.query_value("delay_ms").value_or("0")));
            Response response;
            response.headers.set("Content-Type", "application/octet-stream");
            if (request.query_value("declare")) response.headers.set("Content-Length", std::to_string(total));
            response.body = std::make_unique<PatternStream>(total, streams_released_, delay);
            return response;
        });
        router_.get("/stuck-stream", [this](Request&) {
            Response response;
            response.body = std::make_unique<StuckStream>(unblock_, stuck_);
            return response;
        });
        router_.get("/failing-stream", [this](Request&) {
            Response response;
            response.body = std::make_unique<FailingStream>(streams_released_);
            return response;
        });
        router_.post("/background", [this](Request&) {
            Response response = Response::text(200, "accepted");
            response.background.push_back([this] {
                // Waits for the test to say it holds the whole answer; an engine that ran this task
                // before (or instead of) sending the answer never gets the signal.
                std::unique_lock lock(mutex_);
                bool signalled = changed_.wait_for(lock, 10s, [this] { return answer_received_; });
                background_saw_answer_ = signalled;
                background_done_ = true;
                changed_.notify_all();
            });
            return response;
        });
    }

    // Waits until the predicate holds; some of what it watches (stream releases) changes without a
    // notification, so it also looks again every few milliseconds.
    template <typename Predicate>
    bool wait_for(Predicate predicate, std::chrono::seconds limit = 10s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        std::unique_lock lock(mutex_);
        while (!predicate()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            changed_.wait_for(lock, 5ms);
        }
        return true;
    }

    TempDir temp_;
    std::filesystem::path file_path_;
    Router router_;
    std::unique_ptr<Server> server_;
    std::thread runner_;
    std::atomic<int> shutdown_hooks_{0};
    std::atomic<int> streams_released_{0};
    std::atomic<bool> unblock_{false};
    std::atomic<int> blocked_{0};
    std::atomic<int> stuck_{0};

    std::mutex mutex_;
    std::condition_variable changed_;
    bool answer_received_ = false;
    bool background_saw_answer_ = false;
    bool background_done_ = false;
};

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
    start();
    RawConnection connection(port());
    std::vector<uint16_t> remote_ports;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(connection.send(make_request("GET", "/inspect/x")));
        auto response = connection.read_response();
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->header("Connection"), "keep-alive");
        remote_ports.push_back(nlohmann::json::parse(response->body)["remote_port"].get<uint16_t>());
    }
    // The server saw the same client port each time: one connection, reused.
    EXPECT_EQ(remote_ports[0], remote_ports[1]);
    EXPECT_EQ(remote_ports[1], remote_ports[2]);

    // "Connection: close" is honoured: the answer says so and the server closes.
    ASSERT_TRUE(connection.send(make_request("GET", "/hello", {"Connection: close"})));
    auto last = connection.read_response();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->header("Connection"), "close");
    EXPECT_TRUE(connection.wait_closed());
}

TEST_F(ServerTest, RequestCarriesDecodedPathQueryHeadersAndEndpoints) {
    start();
    auto response = raw_exchange(port(), make_request("GET", "/inspect/a%20b/c%2Bd?tag=x&tag=y+z&q=%C3%A9t%C3%A9&flag",
                                                      {"X-Test: hello there"}));
    ASSERT_TRUE(response.has_value());
    ASSERT_EQ(response->status, 200);
    auto body = nlohmann::json::parse(response->body);
    EXPECT_EQ(body["method"], "GET");
    EXPECT_EQ(body["target"], "/inspect/a%20b/c%2Bd?tag=x&tag=y+z&q=%C3%A9t%C3%A9&flag");
    EXPECT_EQ(body["path"], "/inspect/a b/c+d");
    EXPECT_EQ(body["rest"], "a b/c+d");
    EXPECT_EQ(body["query"], nlohmann::json::parse(R"([["flag",""],["q","été"],["tag","x"],["tag","y z"]])"));
    EXPECT_EQ(body["x_test"], "hello there");
    EXPECT_EQ(body["local"], "127.0.0.1");
    EXPECT_EQ(body["local_port"], port());
    EXPECT_EQ(body["remote"], "127.0.0.1");
    EXPECT_NE(body["remote_port"], 0);
}

TEST_F(ServerTest, HeadAnswersHeadersWithoutBody) {
    start();
    RawConnection connection(port());
    struct Case {
        std::string target;
        std::string length;
    };
    const std::vector<Case> cases = {
        {"/hello", "5"},
        {"/file?offset=10&length=1000", "1000"},
        {"/stream?size=777&declare=1", "777"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        ASSERT_TRUE(connection.send(make_request("HEAD", c.target)));
        auto head = connection.read_response(true);
        ASSERT_TRUE(head.has_value());
        EXPECT_EQ(head->status, 200);
        EXPECT_EQ(head->header("Content-Length"), c.length);
    }
    // Had any body bytes followed a HEAD answer, this answer would not parse.
    ASSERT_TRUE(connection.send(make_request("GET", "/hello")));
    auto get = connection.read_response();
    ASSERT_TRUE(get.has_value());
    EXPECT_EQ(get->status, 200);
    EXPECT_EQ(get->body, "hello");
    EXPECT_TRUE(wait_for([this] { return streams_released_ == 1; }));
}

TEST_F(ServerTest, RequestBodiesArriveWhole) {
    start();
    struct Case {
        std::string name;
        std::string request;
        std::string body;
    };
    std::string big(300 * 1024, 'b');
    const std::vector<Case> cases = {
        {"content-length", make_request("POST", "/echo", {"Content-Type: text/x-test"}, "hello world"), "hello world"},
        {"chunked",
         "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/x-test\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\n",
         "hello world"},
        {"large", make_request("POST", "/echo", {"Content-Type: text/x-test"}, big), big},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto response = raw_exchange(port(), c.request);
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->header("Content-Type"), "text/x-test");
        EXPECT_EQ(response->body, c.body);
    }
}

TEST_F(ServerTest, ExpectContinueGetsTheGoAheadBeforeTheBody) {
    start();
    RawConnection connection(port());
    ASSERT_TRUE(
        connection.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: text/x-test\r\n"
                        "Expect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
    auto interim = connection.read_response();
    ASSERT_TRUE(interim.has_value());
    EXPECT_EQ(interim->status, 100);
    ASSERT_TRUE(connection.send("12345"));
    auto response = connection.read_response();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "12345");
}

TEST_F(ServerTest, ProtocolViolationsAreAnsweredAndTheConnectionClosed) {
    ServerOptions options;
    options.header_limit = 16 * 1024;
    options.body_limit = 1024 * 1024;
    start(options);
    struct Case {
        std::string name;
        std::string request;
        int status;
    };
    const std::vector<Case> cases = {
        {"header over the limit", make_request("GET", "/hello", {"X-Big: " + std::string(20 * 1024, 'a')}), 431},
        {"request line over the limit", "GET /" + std::string(100 * 1024, 'a') + " HTTP/1.1\r\n\r\n", 431},
        {"body over the limit", make_request("POST", "/echo", {}, std::string(2 * 1024 * 1024, 'x')), 413},
        {"chunked body over the limit",
         "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n200000\r\n" + std::string(0x200000, 'y') +
             "\r\n0\r\n\r\n",
         413},
        {"garbage", std::string("\x16\x03\x01\x02\x00garbage\r\n\r\n", 16), 400},
        {"bad version", "GET / HTTP/7.3\r\n\r\n", 400},
        {"bad content length", "POST /echo HTTP/1.1\r\nContent-Length: 12x\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection connection(port());
        connection.send(c.request);  // the server may stop reading early; its answer is what counts
        auto response = connection.read_response();
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->status, c.status);
        EXPECT_TRUE(nlohmann::json::parse(response->body).contains("detail"));
        EXPECT_EQ(response->header("Connection"), "close");
        EXPECT_TRUE(connection.wait_closed());
    }
}

TEST_F(ServerTest, HandlerErrorsBecomeJsonAnswers) {
    start();
    struct Case {
        std::string target;
        int status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"/error", 409, R"({"detail":"scan already running"})"},
        {"/crash", 500, R"({"detail":"Internal Server Error"})"},
        {"/nowhere", 404, R"({"detail":"Not Found"})"},
        {"/items/12", 200, R"({"id":12})"},
    };
    RawConnection connection(port());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        ASSERT_TRUE(connection.send(make_request("GET", c.target)));
        auto response = connection.read_response();
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->status, c.status);
        EXPECT_EQ(response->header("Content-Type"), "application/json");
        EXPECT_EQ(response->body, c.body);
    }
    ASSERT_TRUE(connection.send(make_request("GET", "/items/twelve")));
    auto invalid = connection.read_response();
    ASSERT_TRUE(invalid.has_value());
    EXPECT_EQ(invalid->status, 422);
    auto detail = nlohmann::json::parse(invalid->body)["detail"];
    ASSERT_TRUE(detail.is_array());
    EXPECT_EQ(detail[0]["loc"], nlohmann::json::array({"path", "id"}));
}

TEST_F(ServerTest, FileRegionsAreSentExactly) {
    start();
    struct Case {
        uint64_t offset;
        uint64_t length;
    };
    const std::vector<Case> cases = {{0, FILE_SIZE}, {1'234'567, 3'000'001}, {FILE_SIZE - 1, 1}, {42, 0}};
    RawConnection connection(port());
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
        std::string target = "/file?offset=" + std::to_string(c.offset) + "&length=" + std::to_string(c.length);
        ASSERT_TRUE(connection.send(make_request("GET", target)));
        auto response = connection.read_response();
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->header("Content-Length"), std::to_string(c.length));
        ASSERT_EQ(response->body.size(), c.length);
        EXPECT_TRUE(response->body == pattern_bytes(c.offset, c.length));
    }
}

TEST_F(ServerTest, RegionBeyondTheEndOfTheFileCutsTheConnection) {
    start();
    RawConnection connection(port());
    ASSERT_TRUE(connection.send(make_request("GET", "/file?offset=" + std::to_string(FILE_SIZE - 10) + "&length=100")));
    // Ten bytes exist; the server must not pretend the rest arrived, nor hang.
    EXPECT_FALSE(connection.read_response().has_value());
}

// Descriptors of this process that point at the given file (the server runs in this process).
int open_descriptors_of(const std::filesystem::path& file) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        auto target = std::filesystem::read_symlink(entry.path(), error);
        if (!error && target == file) ++count;
    }
    return count;
}

TEST_F(ServerTest, StalledFileTransferIsCutAndItsFileClosed) {
    // Far larger than any socket buffers, so the transfer cannot finish without the client reading.
    constexpr uint64_t BIG_SIZE = 256ull * 1024 * 1024;
    auto big_path = temp_.path() / "big.bin";
    {
        core::UniqueFd big(::open(big_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(big);
        ASSERT_EQ(::ftruncate(big.get(), static_cast<off_t>(BIG_SIZE)), 0);  // sparse: costs no disk
    }
    router_.get("/big", [big_path, BIG_SIZE](Request&) {
        Response response;
        response.body = FileRegion::owning(core::UniqueFd(::open(big_path.c_str(), O_RDONLY | O_CLOEXEC)), 0, BIG_SIZE);
        return response;
    });
    ServerOptions options;
    options.idle_timeout = 1s;
    start(options);
    RawConnection stalled(port());
    ASSERT_TRUE(stalled.send(make_request("GET", "/big")));
    ASSERT_TRUE(wait_for([&] { return open_descriptors_of(big_path) == 1; }));

    // While that client reads nothing, the others are still served.
    auto other = raw_exchange(port(), make_request("GET", "/hello"));
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(other->body, "hello");

    // Once the idle time has passed without progress the server gives up on the client and the file.
    EXPECT_TRUE(wait_for([&] { return open_descriptors_of(big_path) == 0; }));
    EXPECT_LT(stalled.read_some(BIG_SIZE), BIG_SIZE);
}

TEST_F(ServerTest, BorrowedRegionsLeaveTheDescriptorToItsLender) {
    sources::LocalSource source(temp_.path().string());
    std::shared_ptr<core::ByteStream> held = source.open("movie.bin");
    std::weak_ptr<core::ByteStream> lender = held;
    router_.get("/lent", [&held](Request& request) {
        Response response;
        response.body = FileRegion::borrowing(held, std::stoull(*request.query_value("offset")),
                                              std::stoull(*request.query_value("length")));
        return response;
    });
    start();
    RawConnection connection(port());
    for (uint64_t offset : {uint64_t{0}, uint64_t{4'000'000}}) {
        ASSERT_TRUE(connection.send(make_request("GET", "/lent?offset=" + std::to_string(offset) + "&length=100000")));
        auto response = connection.read_response();
        ASSERT_TRUE(response.has_value());
        EXPECT_TRUE(response->body == pattern_bytes(offset, 100'000));
    }
    // Sent twice, closed never: the stream still reads from its own descriptor, from where it was.
    EXPECT_EQ(held->read(5), pattern_bytes(0, 5));
    EXPECT_EQ(open_descriptors_of(file_path_), 1);
    // Once the handler's copy is gone, the engine holds the lender no longer than the answers took.
    held.reset();
    EXPECT_TRUE(wait_for([&] { return lender.expired(); }));
    EXPECT_EQ(open_descriptors_of(file_path_), 0);
}

TEST_F(ServerTest, StreamsArePulledToTheEndAndReleased) {
    start();
    struct Case {
        std::string name;
        uint64_t size;
        bool declare;
    };
    const std::vector<Case> cases = {
        {"chunked", 1024 * 1024 + 17, false},
        {"declared length", 700'001, true},
        {"empty", 0, false},
    };
    RawConnection connection(port());
    int expected_released = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string target = "/stream?size=" + std::to_string(c.size) + (c.declare ? "&declare=1" : "");
        ASSERT_TRUE(connection.send(make_request("GET", target)));
        auto response = connection.read_response();
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->chunked(), !c.declare);
        if (c.declare) {
            EXPECT_EQ(response->header("Content-Length"), std::to_string(c.size));
        }
        ASSERT_EQ(response->body.size(), c.size);
        EXPECT_TRUE(response->body == pattern_bytes(0, c.size));
        ++expected_released;
        EXPECT_TRUE(wait_for([&] { return streams_released_ == expected_released; }));
    }
}

TEST_F(ServerTest, StreamFailingHalfWayCutsTheAnswer) {
    start();
    RawConnection connection(port());
    ASSERT_TRUE(connection.send(make_request("GET", "/failing-stream")));
    // Without a final chunk the answer is incomplete; a client must not mistake it for a whole body.
    EXPECT_FALSE(connection.read_response().has_value());
    EXPECT_TRUE(connection.wait_closed());
    EXPECT_TRUE(wait_for([this] { return streams_released_ == 1; }));
}

TEST_F(ServerTest, Http10ClientGetsAStreamDelimitedByClose) {
    start();
    RawConnection connection(port());
    ASSERT_TRUE(connection.send("GET /stream?size=300001 HTTP/1.0\r\n\r\n"));
    auto response = connection.read_response();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 200);
    EXPECT_FALSE(response->chunked());
    EXPECT_FALSE(response->header("Content-Length").has_value());
    EXPECT_EQ(response->header("Connection"), "close");
    EXPECT_TRUE(response->body == pattern_bytes(0, 300001));
}

TEST_F(ServerTest, BackgroundTasksRunAfterTheAnswerWasSent) {
    start();
    auto response = raw_exchange(port(), make_request("POST", "/background", {}, "{}"));
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->body, "accepted");
    {
        std::lock_guard lock(mutex_);
        answer_received_ = true;
    }
    changed_.notify_all();
    ASSERT_TRUE(wait_for([this] { return background_done_; }));
    EXPECT_TRUE(background_saw_answer_);
}

TEST_F(ServerTest, SurvivesHostileClientsAndKeepsServing) {
    // 500 idle connections plus this process's own ends need more descriptors than a default soft limit.
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur < 4096 && limit.rlim_max > limit.rlim_cur) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    ServerOptions options;
    options.idle_timeout = 30s;  // the idle crowd must still be connected when the last request is made
    options.header_timeout = 30s;
    options.max_connections_per_peer = 10000;  // every test client shares one address
    start(options);

    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 500; ++i) {
        idle.push_back(std::make_unique<RawConnection>(port(), 2s));
        if (i % 2) idle.back()->send("GET /hel");  // half of them stall in the middle of a request line
    }

    auto hostile = [this](const std::string& bytes) {
        RawConnection connection(port(), 2s);
        connection.send(bytes);
        connection.read_some(1024 * 1024);
    };
    std::thread garbage([&] {
        std::mt19937 random(7);
        std::string noise(64 * 1024, '\0');
        for (auto& byte : noise) byte = static_cast<char>(random());
        hostile(noise);
    });
    std::thread huge_header(
        [&] { hostile(make_request("GET", "/hello", {"X-Huge: " + std::string(10'000'000, 'h')})); });
    std::thread long_line([&] { hostile("GET /" + std::string(100 * 1024, 'l') + " HTTP/1.1\r\nHost: x\r\n\r\n"); });
    std::thread overlong_body(
        [&] { hostile("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nabcd" + std::string(50'000, 'z')); });
    std::thread stops_reading([&] {
        // Asks for far more than socket buffers hold, reads a little, then walks away.
        RawConnection connection(port(), 2s);
        connection.send(make_request("GET", "/stream?size=500000000"));
        connection.read_some(64 * 1024);
        std::this_thread::sleep_for(300ms);
    });
    for (auto* thread : {&garbage, &huge_header, &long_line, &overlong_body, &stops_reading}) thread->join();

    auto response = raw_exchange(port(), make_request("GET", "/hello"));
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "hello");
    // The abandoned transfer gave its stream back instead of buffering it.
    EXPECT_TRUE(wait_for([this] { return streams_released_ == 1; }));
    idle.clear();
}

TEST_F(ServerTest, StopCutsASlowTransferAndRunsHooksOnce) {
    start();
    RawConnection connection(port());
    ASSERT_TRUE(connection.send(make_request("GET", "/stream?size=10000000000&delay_ms=20")));
    // The transfer is under way once its first bytes arrive.
    ASSERT_GT(connection.read_some(1), 0u);

    auto stopped = std::async(std::launch::async, [this] {
        server_->stop();
        runner_.join();
    });
    // A bound against a hang, not a speed check: a cut transfer must not hold the server forever.
    ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready) << "stop() did not return";
    stopped.get();
    EXPECT_EQ(shutdown_hooks_, 1);
    EXPECT_EQ(streams_released_, 1);
    EXPECT_TRUE(connection.wait_closed());

    server_->stop();  // a second stop after shutdown changes nothing
    server_.reset();
    EXPECT_EQ(shutdown_hooks_, 1);
}

TEST_F(ServerTest, SigtermEndsTheServerDuringATransfer) {
    ServerOptions options;
    options.host = "127.0.0.1";
    options.port = 0;
    server_ = std::make_unique<Server>(options, [this](Request& request) -> Response {
        if (auto response = router_.dispatch(request)) return std::move(*response);
        return Response::detail(404, "Not Found");
    });
    server_->on_shutdown([this] { ++shutdown_hooks_; });
    server_->start();
    auto running = std::async(std::launch::async, [this] { server_->run(true); });

    // run() installs its handler before it waits; only then may the signal be raised, or it would end
    // the test process.
    bool installed = false;
    for (int i = 0; i < 1000 && !installed; ++i) {
        struct sigaction current {};
        ::sigaction(SIGTERM, nullptr, &current);
        installed = current.sa_handler != SIG_DFL;
        if (!installed) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(installed);

    RawConnection connection(port());
    ASSERT_TRUE(connection.send(make_request("GET", "/stream?size=10000000000")));
    ASSERT_GT(connection.read_some(1), 0u);
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_EQ(running.wait_for(30s), std::future_status::ready) << "SIGTERM did not end run()";
    running.get();
    EXPECT_EQ(shutdown_hooks_, 1);
    EXPECT_EQ(streams_released_, 1);
    server_.reset();
}

TEST_F(ServerTest, ASignalSentAsSoonAsItListensStopsItGently) {
    ServerOptions options;
    options.host = "127.0.0.1";
    options.port = 0;
    options.handle_signals = true;
    server_ = std::make_unique<Server>(options, [](Request&) { return Response::text(200, "ok"); });
    server_->on_shutdown([this] { ++shutdown_hooks_; });
    server_->start();
    // Whoever saw it listen may stop it at once: the handler is there before start() returns, and a stop that
    // arrives before run() is not lost.
    struct sigaction current {};
    ::sigaction(SIGTERM, nullptr, &current);
    ASSERT_NE(current.sa_handler, SIG_DFL);
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    auto running = std::async(std::launch::async, [this] { server_->run(); });
    ASSERT_EQ(running.wait_for(30s), std::future_status::ready) << "SIGTERM did not end run()";
    running.get();
    EXPECT_EQ(shutdown_hooks_, 1);
    server_.reset();
}

TEST_F(ServerTest, StopFromInsideAHandler) {
    router_.post("/shutdown", [this](Request&) {
        server_->stop();
        return Response::text(200, "bye");
    });
    start();
    auto response = raw_exchange(port(), make_request("POST", "/shutdown", {}, "now"));
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->body, "bye");
    runner_.join();
    EXPECT_EQ(shutdown_hooks_, 1);
    // Nothing listens any more.
    EXPECT_THROW(RawConnection(port(), 1s), std::runtime_error);
}

TEST_F(ServerTest, BusyAddressIsReported) {
    start();
    ServerOptions options;
    options.host = "127.0.0.1";
    options.port = port();
    Server second(options, [](Request&) { return Response::text(200, ""); });
    EXPECT_THROW(second.start(), std::runtime_error);
}

}  // namespace
}  // namespace vidloom::http

namespace vidloom::http {
namespace {

TEST_F(ServerTest, EarlyAnswersDoNotWaitForBusyWorkers) {
    ServerOptions options;
    options.early = [](Request& request) -> std::optional<Response> {
        if (request.path == "/probe") return Response::text(200, "alive");
        return std::nullopt;
    };
    start(options);  // four workers
    std::vector<std::unique_ptr<vidloom::testing::RawConnection>> busy;
    for (int i = 0; i < 4; ++i) {
        busy.push_back(std::make_unique<vidloom::testing::RawConnection>(port()));
        ASSERT_TRUE(busy.back()->send(vidloom::testing::make_request("GET", "/block")));
    }
    ASSERT_TRUE(wait_for([&] { return blocked_.load() == 4; }));
    auto probe = vidloom::testing::raw_exchange(port(), vidloom::testing::make_request("GET", "/probe"));
    ASSERT_TRUE(probe.has_value());
    EXPECT_EQ(probe->body, "alive");
    EXPECT_EQ(blocked_.load(), 4);  // the probe took no worker
    unblock_ = true;
    for (auto& connection : busy) {
        auto answer = connection->read_response();
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->body, "done");
    }
}

// Readers of a share that stopped answering wait on the pull pool; the workers stay free for requests.
TEST_F(ServerTest, StuckStreamReadsLeaveTheWorkersFree) {
    ServerOptions options;
    options.pull_threads = 2;
    start(options);  // four workers
    std::vector<std::unique_ptr<RawConnection>> readers;
    for (int i = 0; i < 6; ++i) {
        readers.push_back(std::make_unique<RawConnection>(port()));
        ASSERT_TRUE(readers.back()->send(vidloom::testing::make_request("GET", "/stuck-stream")));
    }
    ASSERT_TRUE(wait_for([&] { return stuck_.load() == 2; }));
    for (const char* path : {"/hello", "/items/7"}) {
        SCOPED_TRACE(path);
        const auto answer = vidloom::testing::raw_exchange(port(), vidloom::testing::make_request("GET", path));
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->status, 200);
    }
    EXPECT_EQ(stuck_.load(), 2);  // no more readers than the pull pool has threads
    unblock_ = true;
    for (auto& reader : readers) {
        const auto answer = reader->read_response();
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->body, "ssssssssss");
    }
}

// With every worker busy and the queue at its limit, a new request hears 503 and when to come back at once.
TEST_F(ServerTest, AFullQueueAnswersBusyAtOnce) {
    ServerOptions options;
    options.max_queued_requests = 2;
    start(options);  // four workers
    std::vector<std::unique_ptr<RawConnection>> working;
    for (int i = 0; i < 4; ++i) {
        working.push_back(std::make_unique<RawConnection>(port()));
        ASSERT_TRUE(working.back()->send(vidloom::testing::make_request("GET", "/block")));
    }
    ASSERT_TRUE(wait_for([&] { return blocked_.load() == 4; }));
    // Requests now wait in the queue: the first two get no answer in time (and stay queued), the next is turned
    // away.
    std::optional<vidloom::testing::RawResponse> busy;
    int asked = 0;
    ASSERT_TRUE(wait_for([&] {
        ++asked;
        RawConnection probe(port(), 300ms);
        if (!probe.send(vidloom::testing::make_request("GET", "/hello"))) return false;
        busy = probe.read_response();
        return busy && busy->status == 503;
    }));
    EXPECT_GE(asked, 3);
    EXPECT_EQ(busy->header("Retry-After"), "1");
    EXPECT_EQ(nlohmann::json::parse(busy->body), nlohmann::json({{"detail", "server busy, try again shortly"}}));
    EXPECT_EQ(blocked_.load(), 4);
    unblock_ = true;
    for (auto& connection : working) {
        const auto answer = connection->read_response();
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->body, "done");
    }
}

// A connection must deliver its request line and headers within the header deadline; only a kept-alive
// connection between two requests may idle for the longer idle time.
TEST_F(ServerTest, HeaderDeadlineIsSeparateFromIdleTime) {
    ServerOptions options;
    options.idle_timeout = 30s;
    options.header_timeout = 1s;
    start(options);
    RawConnection silent(port(), 6s);
    RawConnection half_line(port(), 6s);
    ASSERT_TRUE(half_line.send("GET /hello HTTP/1.1\r\nHost: x\r\n"));
    RawConnection kept(port(), 6s);
    ASSERT_TRUE(kept.send(make_request("GET", "/hello")));
    ASSERT_TRUE(kept.read_response().has_value());

    EXPECT_TRUE(silent.wait_closed());
    EXPECT_TRUE(half_line.wait_closed());
    // Idle for longer than the header deadline between requests: still served.
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(kept.send(make_request("GET", "/hello")));
    auto again = kept.read_response();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->body, "hello");
}

// One client address cannot take every connection slot: beyond its cap it is refused, and its
// connections already open keep working.
TEST_F(ServerTest, ConnectionsPerPeerAreCapped) {
    ServerOptions options;
    options.max_connections_per_peer = 4;
    start(options);
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<RawConnection>(port(), 5s));
        // A served request proves the connection was accepted before the next one is opened.
        ASSERT_TRUE(held.back()->send(make_request("GET", "/hello")));
        ASSERT_TRUE(held.back()->read_response().has_value());
    }
    RawConnection refused(port(), 5s);
    refused.send(make_request("GET", "/hello"));
    EXPECT_FALSE(refused.read_response().has_value());

    ASSERT_TRUE(held.front()->send(make_request("GET", "/hello")));
    ASSERT_TRUE(held.front()->read_response().has_value());

    // A slot given back is available again.
    held.pop_back();
    bool served = false;
    for (int attempt = 0; attempt < 100 && !served; ++attempt) {
        served = raw_exchange(port(), make_request("GET", "/hello")).has_value();
        if (!served) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(served);
}

// Releasing a body stream may block (a remote reader closing, a child process stopping). It must not
// happen on an I/O thread, which every other connection of that thread waits for.
TEST_F(ServerTest, StreamsAreReleasedOffTheIoThreads) {
    // Shared with the stream, whose release may still be finishing when the test body returns.
    auto release = std::make_shared<std::atomic<bool>>(false);
    class SlowToRelease : public BodyStream {
    public:
        explicit SlowToRelease(std::shared_ptr<std::atomic<bool>> release) : release_(std::move(release)) {}
        ~SlowToRelease() override {
            for (int i = 0; i < 1000 && !*release_; ++i) std::this_thread::sleep_for(10ms);
        }
        size_t read(std::span<char> buffer) override {
            if (done_) return 0;
            done_ = true;
            buffer[0] = 'x';
            return 1;
        }

    private:
        std::shared_ptr<std::atomic<bool>> release_;
        bool done_ = false;
    };
    router_.get("/slow-release", [release](Request&) {
        Response response;
        response.body = std::make_unique<SlowToRelease>(release);
        return response;
    });
    ServerOptions options;
    options.io_threads = 1;  // every connection shares the thread a blocked release would hold
    start(options);
    auto streamed = raw_exchange(port(), make_request("GET", "/slow-release"));
    ASSERT_TRUE(streamed.has_value());
    EXPECT_EQ(streamed->body, "x");
    RawConnection other(port(), 3s);
    ASSERT_TRUE(other.send(make_request("GET", "/hello")));
    auto answer = other.read_response();
    *release = true;
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->body, "hello");
}

// Small answers are sent by the worker that made them; one larger than the socket takes at once is
// finished asynchronously. Both must arrive whole and in order on a kept-alive connection.
TEST_F(ServerTest, TextAnswersLargerThanTheSocketBufferArriveWhole) {
    const std::string big = pattern_bytes(0, 8 * 1000 * 1000);
    router_.get("/big-text", [&big](Request&) { return Response::text(200, big, "application/octet-stream"); });
    start();
    RawConnection connection(port());
    for (const char* target : {"/big-text", "/hello", "/big-text", "/hello"}) {
        SCOPED_TRACE(target);
        ASSERT_TRUE(connection.send(make_request("GET", target)));
        auto response = connection.read_response();
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->status, 200);
        if (std::string_view(target) == "/hello") {
            EXPECT_EQ(response->body, "hello");
        } else {
            EXPECT_TRUE(response->body == big);
        }
    }
    // HEAD of the same answer: the length, no body, and the connection stays usable.
    ASSERT_TRUE(connection.send(make_request("HEAD", "/big-text")));
    auto head = connection.read_response(/*head=*/true);
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->header("Content-Length"), std::to_string(big.size()));
    ASSERT_TRUE(connection.send(make_request("GET", "/hello")));
    auto after = connection.read_response();
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->body, "hello");
}

// Only a few workers are kept awake, for speed; handlers that block must still never hold up the others
// while idle workers exist.
TEST_F(ServerTest, BlockedHandlersDoNotHoldUpTheQueue) {
    ServerOptions options;
    start(options);  // four workers, more than the cores kept awake on this machine
    const int busy_count = 3;
    std::vector<std::unique_ptr<RawConnection>> busy;
    for (int i = 0; i < busy_count; ++i) {
        busy.push_back(std::make_unique<RawConnection>(port()));
        ASSERT_TRUE(busy.back()->send(make_request("GET", "/block")));
    }
    ASSERT_TRUE(wait_for([&] { return blocked_.load() == busy_count; }));
    RawConnection other(port(), 3s);
    ASSERT_TRUE(other.send(make_request("GET", "/hello")));
    auto answer = other.read_response();
    unblock_ = true;
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->body, "hello");
    for (auto& connection : busy) EXPECT_TRUE(connection->read_response().has_value());
}

}  // namespace
}  // namespace vidloom::http
