// The HTTP/1.1 engine on Boost.Beast. This is the only translation unit that
// includes Beast or Asio; everything above it speaks http::Request/Response.
//
// Threads: an io_context on `io_threads` threads accepts, parses and writes;
// every connection is bound to a strand so its handlers never run
// concurrently. The application handler and stream reads run on a fixed
// worker pool; background tasks run on their own pool.

#include "http/server.h"

#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "core/log.h"
#include "core/text.h"

namespace vidloom::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t STREAM_CHUNK_SIZE = 256 * 1024;
// sendfile reads the file on the I/O thread. A slow disk (a spun-down drive, a network mount) stalls every
// connection of that thread while it reads, so each call asks for little and each turn yields early.
constexpr size_t SENDFILE_CALL = 256 * 1024;
constexpr uint64_t SENDFILE_TURN = 512 * 1024;
constexpr auto SHUTDOWN_GRACE = std::chrono::milliseconds(1500);
constexpr auto BACKGROUND_GRACE = std::chrono::seconds(4);
// How long a connection closed after an error keeps swallowing what the client still sends, so the
// kernel does not reset the connection before the client has read our answer.
constexpr auto LINGER_TIME = std::chrono::seconds(1);
constexpr size_t LINGER_BYTES = 16 * 1024 * 1024;
constexpr size_t MAX_CONNECTIONS_CEILING = 10000;

std::shared_ptr<spdlog::logger> logger() {
    static auto instance = vidloom::log::get("http");
    return instance;
}

// A fixed set of threads over a queue. stop() refuses new work, drops what
// has not started when asked to, and joins.
//
// Waking a sleeping thread costs a futex call and a context switch on each side, and rotating work over
// many threads keeps each of them cold; under load that is most of what a small request costs. So:
// - while few workers are awake (fewer than `active_target`), a new task wakes one;
// - beyond that a task waits for a worker to come free, and a worker that finishes looks for the next
//   task before it sleeps (one of them stays on the look-out for a short while);
// - handlers may block, so a supervisor wakes another worker whenever the oldest task has waited longer
//   than HANDOFF_DELAY: blocked workers never hold the queue up for long.
class ThreadPool {
public:
    ThreadPool(int threads, std::string name, int active_target)
        : name_(std::move(name)), active_target_(std::max(1, active_target)) {
        thread_count_ = static_cast<size_t>(std::max(1, threads));
        for (size_t i = 0; i < thread_count_; ++i) threads_.emplace_back([this] { work(); });
        supervisor_ = std::thread([this] { supervise(); });
    }
    ~ThreadPool() { stop(std::chrono::milliseconds(0)); }
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Every thread is running a task and at least `limit` tasks wait. Tasks may wait a moment while a thread
    // sleeps, spins or has not started yet; those are not a full queue.
    bool saturated(size_t limit) {
        std::lock_guard lock(mutex_);
        return running_ == thread_count_ && queue_.size() >= limit;
    }

    bool submit(std::function<void()> task) {
        bool wake_worker = false, wake_supervisor = false;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return false;
            queue_.push_back(Task{std::chrono::steady_clock::now(), std::move(task)});
            queued_.store(queue_.size(), std::memory_order_release);
            const size_t awake = thread_count_ - sleeping_;
            if (sleeping_ > 0 && (queue_.size() > (spinning_ ? 1u : 0u)) && awake < active_target_) {
                wake_worker = true;
            } else if (supervisor_asleep_) {
                supervisor_asleep_ = false;
                wake_supervisor = true;
            }
        }
        if (wake_worker) ready_.notify_one();
        if (wake_supervisor) supervisor_wake_.notify_one();
        return true;
    }

    // Waits up to `drain` for queued work to start, drops the rest, then joins the threads
    // (a task already running is always allowed to finish).
    void stop(std::chrono::milliseconds drain) {
        std::deque<Task> dropped;
        {
            std::unique_lock lock(mutex_);
            if (joined_) return;
            stopping_ = true;
            idle_.wait_for(lock, drain, [this] { return queue_.empty(); });
            dropped.swap(queue_);
            queued_.store(0, std::memory_order_release);
            finishing_ = true;
        }
        ready_.notify_all();
        supervisor_wake_.notify_all();
        if (!dropped.empty()) logger()->warn("{} pool dropped {} unstarted task(s) at shutdown", name_, dropped.size());
        dropped.clear();
        for (auto& thread : threads_) {
            if (thread.joinable()) thread.join();
        }
        if (supervisor_.joinable()) supervisor_.join();
        std::lock_guard lock(mutex_);
        joined_ = true;
    }

private:
    static constexpr auto SPIN_TIME = std::chrono::microseconds(50);
    static constexpr auto HANDOFF_DELAY = std::chrono::milliseconds(1);

    struct Task {
        std::chrono::steady_clock::time_point queued_at;
        std::function<void()> run;
    };

    void work() {
        std::unique_lock lock(mutex_);
        while (true) {
            if (queue_.empty() && !finishing_ && !spinning_) {
                spinning_ = true;
                lock.unlock();
                const auto until = std::chrono::steady_clock::now() + SPIN_TIME;
                while (queued_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until) {
                    std::this_thread::yield();
                }
                lock.lock();
                spinning_ = false;
            }
            // The queue is looked at again under the lock before sleeping, so a task submitted while this
            // thread was on the look-out is never left without a worker.
            if (queue_.empty() && !finishing_) {
                ++sleeping_;
                ready_.wait(lock, [this] { return finishing_ || !queue_.empty(); });
                --sleeping_;
            }
            if (queue_.empty()) {
                if (finishing_) return;
                continue;
            }
            std::function<void()> task = std::move(queue_.front().run);
            queue_.pop_front();
            queued_.store(queue_.size(), std::memory_order_release);
            if (queue_.empty()) idle_.notify_all();
            ++running_;
            lock.unlock();
            try {
                task();
            } catch (const std::exception& e) {
                logger()->error("{} task failed: {}", name_, e.what());
            } catch (...) {
                logger()->error("{} task failed with an unknown exception", name_);
            }
            task = nullptr;  // captured state is released outside the lock
            lock.lock();
            --running_;
        }
    }

    // Watches the queue only while a task waits and a sleeping worker could take it. Otherwise it sleeps
    // until submit() leaves a task queued without waking a worker, so neither an idle server nor one whose
    // workers are all busy (a long scan on the background pool) wakes it a thousand times a second. A
    // worker never sleeps while tasks wait, so with none asleep the queue drains by itself.
    void supervise() {
        std::unique_lock lock(mutex_);
        while (!finishing_) {
            if (queue_.empty() || sleeping_ == 0) {
                supervisor_asleep_ = true;
                supervisor_wake_.wait(lock, [this] { return finishing_ || !supervisor_asleep_; });
                supervisor_asleep_ = false;
                continue;
            }
            if (!queue_.empty() && sleeping_ > 0 &&
                std::chrono::steady_clock::now() - queue_.front().queued_at >= HANDOFF_DELAY) {
                ready_.notify_one();
            }
            supervisor_wake_.wait_for(lock, HANDOFF_DELAY);
        }
    }

    std::string name_;
    size_t active_target_;
    size_t thread_count_ = 0;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable idle_;
    std::condition_variable supervisor_wake_;
    std::deque<Task> queue_;
    std::atomic<size_t> queued_{0};
    std::vector<std::thread> threads_;
    std::thread supervisor_;
    size_t sleeping_ = 0;
    size_t running_ = 0;  // threads running a task
    bool spinning_ = false;
    bool supervisor_asleep_ = false;
    bool stopping_ = false;
    bool finishing_ = false;
    bool joined_ = false;
};

struct ParsedTarget {
    std::string path;
    std::multimap<std::string, std::string> query;
    // The host of an absolute-form target ("http://host/path"), which takes the place of the Host header.
    std::optional<std::string> authority;
};

ParsedTarget parse_target(std::string_view target) {
    ParsedTarget parsed;
    // Absolute-form targets ("http://host/path") carry the path after the authority.
    if (text::starts_with_icase(target, "http://") || text::starts_with_icase(target, "https://")) {
        size_t authority = target.find("//") + 2;
        size_t slash = target.find_first_of("/?", authority);
        parsed.authority =
            std::string(target.substr(authority, slash == std::string_view::npos ? slash : slash - authority));
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    size_t question = target.find('?');
    parsed.path = text::percent_decode(target.substr(0, question));
    if (parsed.path.empty()) parsed.path = "/";
    if (question == std::string_view::npos) return parsed;
    std::string_view query = target.substr(question + 1);
    if (size_t hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) continue;
        size_t equals = pair.find('=');
        std::string_view key = pair.substr(0, equals);
        std::string_view value = equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
        parsed.query.emplace(text::percent_decode(key, true), text::percent_decode(value, true));
    }
    return parsed;
}

bool header_safe(std::string_view text) {
    return text.find_first_of("\r\n") == std::string_view::npos && text.find('\0') == std::string_view::npos;
}

bool status_without_body(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// A server started with the common default of 1024 descriptors runs out long before the machine does; the
// hard limit is what the administrator allows, so take all of it.
void raise_open_file_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0)
        logger()->warn("cannot raise the open-file limit: {}", std::strerror(errno));
}

size_t connection_cap() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return MAX_CONNECTIONS_CEILING;
    // Leave room for the files, databases and child pipes the handlers open.
    size_t usable = limit.rlim_cur > 128 ? static_cast<size_t>(limit.rlim_cur) * 3 / 4 : 32;
    return std::min(usable, MAX_CONNECTIONS_CEILING);
}

}  // namespace

class Session;

// Everything the server shares between its threads.
struct Engine {
    ServerOptions options;
    Handler application;

    std::mutex mutex;
    std::condition_variable changed;
    std::unordered_map<uint64_t, std::weak_ptr<Session>> sessions;
    // Open connections per peer address.
    std::unordered_map<std::string, size_t> peer_connections;
    uint64_t next_session_id = 0;
    size_t max_connections = 0;  // set by start(), once the open-file limit has been raised

    bool started = false;
    bool stop_requested = false;
    bool shut_down = false;
    std::atomic<bool> stopping{false};
    std::vector<std::function<void()>> hooks;
    std::vector<std::function<void()>> stopping_hooks;

    std::unique_ptr<ThreadPool> workers;
    std::unique_ptr<ThreadPool> pulls;
    std::unique_ptr<ThreadPool> background;

    asio::io_context ioc;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    // The acceptor, its pause timer and the signal set share one strand: stop() closes them from another
    // thread while an accept completion may be running.
    asio::strand<asio::io_context::executor_type> control{asio::make_strand(ioc)};
    tcp::acceptor acceptor{control};
    std::unique_ptr<asio::steady_timer> accept_pause;
    std::unique_ptr<asio::signal_set> signals;
    uint16_t bound_port = 0;
    std::vector<std::thread> io_threads;

    Engine(ServerOptions o, Handler app) : options(std::move(o)), application(std::move(app)) {}

    void accept();
    void unregister_session(uint64_t id, const std::string& peer);
    void request_stop();
    // Makes the signal set on the control strand; runs there, or before any I/O thread does.
    void watch_signals();
    void shutdown();
    void for_each_session(const std::function<void(const std::shared_ptr<Session>&)>& action);
};

// One connection: read a request, run the handler on a worker, write the
// answer (string, pulled stream or sendfile region), repeat while kept alive.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(Engine& server, tcp::socket socket, uint64_t id, std::string peer, uint16_t peer_port)
        : server_(server),
          stream_(std::move(socket)),
          id_(id),
          remote_address_(std::move(peer)),
          remote_port_(peer_port),
          timer_(stream_.get_executor()) {}

    ~Session() { server_.unregister_session(id_, remote_address_); }

    void start() {
        // The connection's two ends never change: look them up once, not per request.
        beast::error_code ec;
        if (auto local = stream_.socket().local_endpoint(ec); !ec) {
            local_address_ = local.address().to_string();
            local_port_ = local.port();
        }
        asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_request(); });
    }

    // Called on stop: an idle connection closes now, a busy one closes after its answer.
    void stop_gently() {
        asio::post(stream_.get_executor(), [self = shared_from_this()] {
            std::lock_guard handoff(self->handoff_);
            self->keep_alive_ = false;
            // Only a connection waiting for its next request is idle; one half-way through sending a
            // request gets the grace period like any other transfer.
            bool idle = self->state_ == State::Reading && self->buffer_.size() == 0 &&
                        (!self->parser_ || !self->parser_->got_some());
            if (idle) self->close();
        });
    }

    void stop_now() {
        asio::post(stream_.get_executor(), [self = shared_from_this()] {
            std::lock_guard handoff(self->handoff_);
            self->close();
        });
    }

private:
    enum class State { Reading, Handling, Writing, Closed };

    void read_request() {
        if (server_.stopping) return close();
        state_ = State::Reading;
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(server_.options.header_limit, UINT32_MAX)));
        parser_->body_limit(server_.options.body_limit);
        // A new connection is opened to send a request, and a pipelined one has begun already: both get the
        // header deadline at once. A kept-alive connection may idle until its next request starts.
        if (first_request_ || buffer_.size() > 0) return read_header();
        stream_.expires_after(server_.options.idle_timeout);
        stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, size_t count) {
            if (self->state_ == State::Closed) return;
            if (ec) return self->close();  // client gone, idle timeout, or our own close
            self->buffer_.commit(count);
            self->read_header();
        });
    }

    void read_header() {
        first_request_ = false;
        stream_.expires_after(server_.options.header_timeout);
        bhttp::async_read_header(stream_, buffer_, *parser_,
                                 [self = shared_from_this()](beast::error_code ec, size_t) { self->on_header(ec); });
    }

    // Clients that announce a body with "Expect: 100-continue" (curl does for anything over 1 KiB) wait
    // for our go-ahead before sending it.
    void on_header(beast::error_code ec) {
        if (state_ == State::Closed) return;
        if (ec || parser_->is_done()) return on_read(ec);
        auto read_body = [self = shared_from_this()] {
            self->stream_.expires_after(self->server_.options.idle_timeout);
            bhttp::async_read(self->stream_, self->buffer_, *self->parser_,
                              [self](beast::error_code read_error, size_t) { self->on_read(read_error); });
        };
        const auto& header = parser_->get();
        if (text::iequals(text::trim(header[bhttp::field::expect]), "100-continue") && header.version() >= 11) {
            stream_.expires_after(server_.options.idle_timeout);
            asio::async_write(stream_, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")),
                              [self = shared_from_this(), read_body](beast::error_code write_error, size_t) {
                                  if (write_error) return self->close();
                                  read_body();
                              });
            return;
        }
        read_body();
    }

    void on_read(beast::error_code ec) {
        if (state_ == State::Closed) return;
        if (ec) {
            if (ec == bhttp::error::header_limit) return answer_error(431, "Request Header Fields Too Large");
            if (ec == bhttp::error::body_limit) return answer_error(413, "Request Entity Too Large");
            if (&ec.category() == &bhttp::make_error_code(bhttp::error::bad_target).category() &&
                ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
                return answer_error(400, "Bad Request");
            }
            return close();  // client gone, idle timeout, or our own close
        }
        state_ = State::Handling;
        stream_.expires_never();

        auto& message = parser_->get();
        // Two Host headers leave it open which host the request is for; whoever judges it by its host
        // (the access gate) must not be left to pick one.
        if (message.count(bhttp::field::host) > 1) return answer_error(400, "Bad Request");
        auto request = std::make_shared<Request>();
        request->method = std::string(message.method_string());
        request->target = std::string(message.target());
        auto parsed = parse_target(request->target);
        request->path = std::move(parsed.path);
        request->query = std::move(parsed.query);
        for (const auto& field : message) {
            request->headers.add(std::string(field.name_string()), std::string(field.value()));
        }
        // An absolute-form target names the host itself, and then the Host header is to be ignored.
        if (parsed.authority) request->headers.set("Host", *parsed.authority);
        request->body = std::move(message.body());
        request->local_address = local_address_;
        request->local_port = local_port_;
        request->remote_address = remote_address_;
        request->remote_port = remote_port_;
        head_ = message.method() == bhttp::verb::head;
        http10_ = message.version() < 11;
        keep_alive_ = message.keep_alive() && !server_.stopping;
        parser_.reset();

        if (server_.options.early) {
            std::optional<Response> answer;
            try {
                answer = server_.options.early(*request);
            } catch (const std::exception& e) {
                logger()->error("early handler for {} {} failed: {}", request->method, request->path, e.what());
                answer = Response::detail(500, "Internal Server Error");
            }
            if (answer) return write_response(std::move(*answer));
        }
        const size_t queue_limit = server_.options.max_queued_requests;
        if (queue_limit > 0 && server_.workers->saturated(queue_limit)) {
            // Every worker is busy and enough wait already: the client hears so now, not after the queue.
            Response busy = Response::detail(503, "server busy, try again shortly");
            busy.headers.set("Retry-After", "1");
            return write_response(std::move(busy));
        }
        bool queued = server_.workers->submit([self = shared_from_this(), request] {
            Response answer = self->run_handler(*request);
            if (self->answer_from_worker(answer)) return;
            auto response = std::make_shared<Response>(std::move(answer));
            asio::post(self->stream_.get_executor(), [self, response] { self->write_response(std::move(*response)); });
        });
        if (!queued) close();
    }

    // Most answers are a few hundred bytes of JSON that the socket takes at once. Handing them back to an
    // I/O thread costs a wake-up and two context switches, more than the rest of a small request, so the
    // worker sends such an answer itself and arms the read of the next request. It may: while a request
    // is being handled no operation of this connection is pending, and the only strand work that can
    // arrive meanwhile (stop_gently, stop_now) takes handoff_ as this does. Anything else (streams,
    // files, a socket that would block) goes to the strand as before. True when the answer is dealt with.
    bool answer_from_worker(Response& response) {
        auto* text_body = std::get_if<std::string>(&response.body);
        if (!text_body || server_.stopping) return false;
        std::lock_guard handoff(handoff_);
        if (state_ == State::Closed) return true;  // cut while it was handled: nothing to send
        if (!keep_alive_ || server_.stopping) return false;
        const bool no_body = head_ || status_without_body(response.status);
        header_ = render_header(response, text_body->size(), false);
        std::array<iovec, 2> parts{iovec{header_.data(), header_.size()},
                                   iovec{text_body->data(), no_body ? 0 : text_body->size()}};
        msghdr message{};
        message.msg_iov = parts.data();
        message.msg_iovlen = parts.size();
        ssize_t sent;
        do {
            sent = ::sendmsg(stream_.socket().native_handle(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        } while (sent < 0 && errno == EINTR);
        const size_t total = parts[0].iov_len + parts[1].iov_len;
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            close();  // the client went away
            return true;
        }
        if (sent < 0 || static_cast<size_t>(sent) < total) {
            // The socket is full: what is left goes out asynchronously on the strand.
            size_t done = sent < 0 ? 0 : static_cast<size_t>(sent);
            std::string rest = header_.substr(std::min(done, header_.size()));
            if (!no_body)
                rest += std::string_view(*text_body).substr(done > header_.size() ? done - header_.size() : 0);
            state_ = State::Writing;
            background_ = std::move(response.background);
            body_ = std::move(rest);
            header_.clear();
            asio::post(stream_.get_executor(), [self = shared_from_this()] {
                if (self->state_ == State::Closed) return self->finish(false);
                self->stream_.expires_after(self->server_.options.idle_timeout);
                asio::async_write(self->stream_, asio::buffer(self->body_),
                                  [self](beast::error_code ec, size_t) { self->finish(!ec); });
            });
            return true;
        }
        for (auto& task : response.background) {
            if (!server_.background->submit(std::move(task))) break;
        }
        header_.clear();
        read_request();
        return true;
    }

    Response run_handler(Request& request) {
        try {
            Response response = server_.application(request);
            if (response.status < 100 || response.status > 999) {
                logger()->error("handler for {} {} answered an invalid status {}", request.method, request.path,
                                response.status);
                return Response::detail(500, "Internal Server Error");
            }
            return response;
        } catch (const Error& e) {
            return e.answer();
        } catch (const std::exception& e) {
            logger()->error("handler for {} {} failed: {}", request.method, request.path, e.what());
        } catch (...) {
            logger()->error("handler for {} {} failed with an unknown exception", request.method, request.path);
        }
        return Response::detail(500, "Internal Server Error");
    }

    // Builds the status line and header block ourselves: the body is sent by
    // three different means, and Beast's serializer only knows one of them.
    std::string render_header(Response& response, std::optional<uint64_t> content_length, bool chunked) {
        std::string out = "HTTP/1.1 " + std::to_string(response.status) + " ";
        auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(response.status));
        out += reason.empty() || reason == "<unknown-status>" ? std::string_view("Unknown") : std::string_view(reason);
        out += "\r\n";
        for (const auto& [name, value] : response.headers.fields()) {
            if (text::iequals(name, "Content-Length") || text::iequals(name, "Transfer-Encoding") ||
                text::iequals(name, "Connection")) {
                continue;
            }
            if (name.empty() || !header_safe(name) || !header_safe(value)) {
                logger()->warn("dropped a response header with a line break in it");
                continue;
            }
            out += name;
            out += ": ";
            out += value;
            out += "\r\n";
        }
        if (content_length && !status_without_body(response.status)) {
            out += "Content-Length: " + std::to_string(*content_length) + "\r\n";
        }
        if (chunked) out += "Transfer-Encoding: chunked\r\n";
        out += keep_alive_ ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
        out += "\r\n";
        return out;
    }

    void write_response(Response response) {
        if (state_ == State::Closed) return;
        state_ = State::Writing;
        if (server_.stopping) keep_alive_ = false;
        background_ = std::move(response.background);
        bool no_body = head_ || status_without_body(response.status);

        if (auto* text_body = std::get_if<std::string>(&response.body)) {
            header_ = render_header(response, text_body->size(), false);
            if (!no_body) body_ = std::move(*text_body);
            std::array<asio::const_buffer, 2> buffers{asio::buffer(header_), asio::buffer(body_)};
            stream_.expires_after(server_.options.idle_timeout);
            asio::async_write(stream_, buffers,
                              [self = shared_from_this()](beast::error_code ec, size_t) { self->finish(!ec); });
            return;
        }

        if (auto* region = std::get_if<FileRegion>(&response.body); region && region->fd() < 0 && region->length > 0) {
            logger()->error("handler answered a file region without a file");
            Response failure = Response::detail(500, "Internal Server Error");
            failure.background = std::move(background_);
            return write_response(std::move(failure));
        }
        if (auto* region = std::get_if<FileRegion>(&response.body)) {
            file_ = std::move(*region);
            header_ = render_header(response, file_.length, false);
            if (no_body || file_.fd() < 0 || file_.length == 0) release_file();
            stream_.expires_after(server_.options.idle_timeout);
            asio::async_write(stream_, asio::buffer(header_),
                              [self = shared_from_this()](beast::error_code ec, size_t) {
                                  if (ec) return self->finish(false);
                                  if (self->file_.fd() < 0) return self->finish(true);
                                  beast::error_code mode_error;
                                  self->stream_.socket().native_non_blocking(true, mode_error);
                                  if (mode_error) return self->finish(false);
                                  self->send_file();
                              });
            return;
        }

        body_stream_ = std::move(std::get<std::unique_ptr<BodyStream>>(response.body));
        std::optional<uint64_t> declared;
        if (auto length = response.headers.get("Content-Length")) {
            uint64_t value = 0;
            auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), value);
            if (error == std::errc() && end == length->data() + length->size()) declared = value;
        }
        // An HTTP/1.0 client cannot take chunks: it reads until the connection closes.
        if (!declared && http10_) keep_alive_ = false;
        chunked_ = !declared && !http10_;
        remaining_ = declared;
        header_ = render_header(response, declared, chunked_);
        if (no_body || !body_stream_) release_stream();
        stream_.expires_after(server_.options.idle_timeout);
        asio::async_write(stream_, asio::buffer(header_), [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec) return self->finish(false);
            if (!self->body_stream_) return self->finish(true);
            self->pull_chunk();
        });
    }

    // Reads the next piece of a streamed body on a worker; the write of the previous piece has completed,
    // so exactly one piece per connection is ever in memory.
    void pull_chunk() {
        ThreadPool& pool = body_stream_->reads_remote() ? *server_.pulls : *server_.workers;
        bool queued = pool.submit([self = shared_from_this()] {
            size_t count = 0;
            bool failed = false;
            try {
                if (self->chunk_.size() != STREAM_CHUNK_SIZE) self->chunk_.resize(STREAM_CHUNK_SIZE);
                size_t want = STREAM_CHUNK_SIZE;
                if (self->remaining_) want = static_cast<size_t>(std::min<uint64_t>(want, *self->remaining_));
                count = want == 0 ? 0 : self->body_stream_->read(std::span<char>(self->chunk_.data(), want));
                count = std::min(count, want);
            } catch (const std::exception& e) {
                logger()->error("response stream failed: {}", e.what());
                failed = true;
            } catch (...) {
                logger()->error("response stream failed with an unknown exception");
                failed = true;
            }
            asio::post(self->stream_.get_executor(), [self, count, failed] { self->write_chunk(count, failed); });
        });
        if (!queued) finish(false);
    }

    void write_chunk(size_t count, bool failed) {
        if (state_ == State::Closed) return finish(false);
        if (failed) return finish(false);
        if (count == 0) {
            release_stream();
            // A stream that ends before its declared length leaves the client waiting for bytes that
            // will never come; closing tells it the answer is cut.
            if (remaining_ && *remaining_ > 0) return finish(false);
            if (!chunked_) return finish(true);
            stream_.expires_after(server_.options.idle_timeout);
            asio::async_write(stream_, asio::buffer(std::string_view("0\r\n\r\n")),
                              [self = shared_from_this()](beast::error_code ec, size_t) { self->finish(!ec); });
            return;
        }
        if (remaining_) *remaining_ -= count;
        auto on_written = [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec) return self->finish(false);
            self->pull_chunk();
        };
        stream_.expires_after(server_.options.idle_timeout);
        if (chunked_) {
            char size_line[32];
            int length = std::snprintf(size_line, sizeof size_line, "%zx\r\n", count);
            chunk_head_.assign(size_line, static_cast<size_t>(length));
            std::array<asio::const_buffer, 3> buffers{asio::buffer(chunk_head_), asio::buffer(chunk_.data(), count),
                                                      asio::buffer(std::string_view("\r\n"))};
            asio::async_write(stream_, buffers, std::move(on_written));
        } else {
            asio::async_write(stream_, asio::buffer(chunk_.data(), count), std::move(on_written));
        }
    }

    // sendfile(2) on the non-blocking socket until it would block, then wait for writability. A stalled
    // client costs a timer and an fd, never memory.
    void send_file() {
        if (state_ == State::Closed) return finish(false);
        int socket_fd = stream_.socket().native_handle();
        uint64_t sent_this_turn = 0;
        while (file_.length > 0) {
            off_t offset = static_cast<off_t>(file_.offset);
            size_t want = static_cast<size_t>(std::min<uint64_t>(file_.length, SENDFILE_CALL));
            ssize_t sent = ::sendfile(socket_fd, file_.fd(), &offset, want);
            if (sent > 0) {
                file_.offset += static_cast<uint64_t>(sent);
                file_.length -= static_cast<uint64_t>(sent);
                sent_this_turn += static_cast<uint64_t>(sent);
                if (sent_this_turn >= SENDFILE_TURN && file_.length > 0) {
                    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->send_file(); });
                    return;
                }
                continue;
            }
            if (sent == 0) {
                logger()->warn("file ended before the region sent was complete");
                return finish(false);
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return finish(false);
            timer_.expires_after(server_.options.idle_timeout);
            timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
                if (!ec) self->close();  // the client stopped reading
            });
            stream_.socket().async_wait(tcp::socket::wait_write, [self = shared_from_this()](beast::error_code ec) {
                self->timer_.cancel();
                if (ec) return self->finish(false);
                self->send_file();
            });
            return;
        }
        finish(true);
    }

    // Every way out of an answer passes here: the body source is released, background work is handed
    // over, and the connection is either reused or closed.
    void finish(bool written) {
        release_stream();
        release_file();
        body_.clear();
        body_.shrink_to_fit();
        chunk_.clear();
        chunk_.shrink_to_fit();
        for (auto& task : background_) {
            if (!server_.background->submit(std::move(task))) break;
        }
        background_.clear();
        if (state_ == State::Closed) return;
        if (!written || !keep_alive_ || server_.stopping) return close();
        read_request();
    }

    // Closing a body stream may stop a child process or end a remote transfer, which can take seconds;
    // that happens off the I/O threads that other connections share, and a remote one's off the workers too.
    void release_stream() {
        if (!body_stream_) return;
        ThreadPool& pool = body_stream_->reads_remote() ? *server_.pulls : *server_.workers;
        auto holder = std::make_shared<std::unique_ptr<BodyStream>>(std::move(body_stream_));
        if (!pool.submit([holder] { holder->reset(); })) holder->reset();
    }

    // A borrowed region keeps its lender (a source's stream) alive until here; like a body stream, the lender
    // is let go on a worker. An owned descriptor is only closed, which never blocks.
    void release_file() {
        if (auto lender = file_.take_lender()) {
            auto holder = std::make_shared<std::shared_ptr<const void>>(std::move(lender));
            if (!server_.workers->submit([holder] { holder->reset(); })) holder->reset();
        }
        file_ = {};
    }

    // An error answer, then close without resetting: the client may still be sending a body or a
    // giant header, and a reset would destroy our answer before it is read.
    void answer_error(int status, std::string_view message) {
        state_ = State::Writing;
        keep_alive_ = false;
        Response response = Response::detail(status, message);
        header_ = render_header(response, std::get<std::string>(response.body).size(), false);
        body_ = std::move(std::get<std::string>(response.body));
        std::array<asio::const_buffer, 2> buffers{asio::buffer(header_), asio::buffer(body_)};
        stream_.expires_after(server_.options.idle_timeout);
        asio::async_write(stream_, buffers, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec) return self->close();
            self->linger();
        });
    }

    void linger() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        buffer_.clear();
        linger_until_ = std::chrono::steady_clock::now() + LINGER_TIME;
        linger_bytes_ = 0;
        drain();
    }

    void drain() {
        if (state_ == State::Closed) return;
        auto now = std::chrono::steady_clock::now();
        if (now >= linger_until_ || linger_bytes_ >= LINGER_BYTES || server_.stopping) return close();
        stream_.expires_after(linger_until_ - now);
        drain_buffer_.resize(64 * 1024);
        stream_.async_read_some(asio::buffer(drain_buffer_),
                                [self = shared_from_this()](beast::error_code ec, size_t count) {
                                    if (ec) return self->close();
                                    self->linger_bytes_ += count;
                                    self->drain();
                                });
    }

    void close() {
        if (state_ == State::Closed) return;
        state_ = State::Closed;
        timer_.cancel();
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close();
    }

    Engine& server_;
    beast::tcp_stream stream_;
    uint64_t id_;
    std::string local_address_;
    uint16_t local_port_ = 0;
    std::string remote_address_;
    uint16_t remote_port_ = 0;
    asio::steady_timer timer_;
    beast::flat_buffer buffer_;
    std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
    State state_ = State::Reading;
    bool first_request_ = true;
    bool head_ = false;
    bool http10_ = false;
    bool keep_alive_ = false;
    bool chunked_ = false;
    std::optional<uint64_t> remaining_;
    std::string header_;
    std::string body_;
    std::string chunk_head_;
    std::vector<char> chunk_;
    std::vector<char> drain_buffer_;
    std::unique_ptr<BodyStream> body_stream_;
    FileRegion file_;
    // Held by a worker that answers directly, and by the stop requests that could meet it.
    std::mutex handoff_;
    std::vector<std::function<void()>> background_;
    std::chrono::steady_clock::time_point linger_until_;
    size_t linger_bytes_ = 0;
};

void Engine::unregister_session(uint64_t id, const std::string& peer) {
    {
        std::lock_guard lock(mutex);
        sessions.erase(id);
        if (auto it = peer_connections.find(peer); it != peer_connections.end() && --it->second == 0) {
            peer_connections.erase(it);
        }
    }
    changed.notify_all();
}

void Engine::for_each_session(const std::function<void(const std::shared_ptr<Session>&)>& action) {
    std::vector<std::shared_ptr<Session>> alive;
    {
        std::lock_guard lock(mutex);
        for (auto& [id, weak] : sessions) {
            if (auto session = weak.lock()) alive.push_back(std::move(session));
        }
    }
    for (auto& session : alive) action(session);
}

void Engine::accept() {
    acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
        if (stopping || !acceptor.is_open()) return;
        if (ec) {
            // Out of descriptors or a transient failure: pause instead of spinning, then go on accepting.
            if (ec != asio::error::operation_aborted) logger()->warn("accept failed: {}", ec.message());
            accept_pause->expires_after(std::chrono::milliseconds(100));
            accept_pause->async_wait([this](beast::error_code wait_error) {
                if (!wait_error && !stopping) accept();
            });
            return;
        }
        // Answers are written whole (header and body, or header then sendfile); without this a small body
        // sent after its header waits for the client's delayed ACK, some 40 ms per keep-alive request.
        beast::error_code option_error;
        socket.set_option(tcp::no_delay(true), option_error);
        beast::error_code peer_error;
        const auto remote = socket.remote_endpoint(peer_error);
        std::string peer = peer_error ? std::string() : remote.address().to_string();
        const uint16_t peer_port = peer_error ? 0 : remote.port();
        std::shared_ptr<Session> session;
        {
            std::lock_guard lock(mutex);
            auto counted = peer_connections.find(peer);
            const size_t held = counted == peer_connections.end() ? 0 : counted->second;
            if (sessions.size() < max_connections && held < options.max_connections_per_peer) {
                uint64_t id = next_session_id++;
                ++peer_connections[peer];
                session = std::make_shared<Session>(*this, std::move(socket), id, std::move(peer), peer_port);
                sessions.emplace(id, session);
            }
        }
        if (session) {
            session->start();
        } else {
            // Over the total or the peer's cap: refuse rather than exhaust descriptors or let one client
            // take every slot.
            beast::error_code ignored;
            socket.close(ignored);
        }
        accept();
    });
}

void Engine::request_stop() {
    {
        std::lock_guard lock(mutex);
        stop_requested = true;
    }
    changed.notify_all();
}

void Engine::shutdown() {
    stopping = true;
    std::vector<std::function<void()>> first;
    {
        std::lock_guard lock(mutex);
        first.swap(stopping_hooks);
    }
    for (auto& hook : first) {
        try {
            hook();
        } catch (const std::exception& e) {
            logger()->error("stopping hook failed: {}", e.what());
        }
    }
    asio::post(control, [this] {
        beast::error_code ignored;
        acceptor.close(ignored);
        if (accept_pause) accept_pause->cancel();
        if (signals) signals->cancel(ignored);
    });
    for_each_session([](const auto& session) { session->stop_gently(); });

    // Transfers in flight get a short grace to end on their own; then they are cut.
    {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, SHUTDOWN_GRACE, [this] { return sessions.empty(); });
    }
    for_each_session([](const auto& session) { session->stop_now(); });
    {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::milliseconds(500), [this] { return sessions.empty(); });
    }

    workers->stop(std::chrono::milliseconds(0));
    pulls->stop(std::chrono::milliseconds(0));
    work.reset();
    // The io_context finishes the cancelled operations by itself; stop it if something lingers.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (!ioc.stopped() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ioc.stop();
    for (auto& thread : io_threads) {
        if (thread.joinable()) thread.join();
    }
    background->stop(std::chrono::duration_cast<std::chrono::milliseconds>(BACKGROUND_GRACE));

    std::vector<std::function<void()>> to_run;
    {
        std::lock_guard lock(mutex);
        to_run.swap(hooks);
        shut_down = true;
    }
    for (auto& hook : to_run) {
        try {
            hook();
        } catch (const std::exception& e) {
            logger()->error("shutdown hook failed: {}", e.what());
        }
    }
    changed.notify_all();
}

struct Server::Impl : Engine {
    using Engine::Engine;
};

Server::Server(ServerOptions options, Handler application)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(application))) {}

Server::~Server() {
    bool needs_shutdown = false;
    {
        std::lock_guard lock(impl_->mutex);
        needs_shutdown = impl_->started && !impl_->shut_down;
    }
    if (needs_shutdown) {
        impl_->request_stop();
        impl_->shutdown();
    }
}

void Server::start() {
    auto& impl = *impl_;
    {
        std::lock_guard lock(impl.mutex);
        if (impl.started) throw std::logic_error("server already started");
    }
    beast::error_code ec;
    auto address = asio::ip::make_address(impl.options.host, ec);
    if (ec) throw std::runtime_error("invalid listen address " + impl.options.host);
    tcp::endpoint endpoint(address, impl.options.port);
    impl.acceptor.open(endpoint.protocol(), ec);
    if (!ec) impl.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) impl.acceptor.bind(endpoint, ec);
    if (!ec) impl.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        beast::error_code ignored;
        impl.acceptor.close(ignored);
        throw std::runtime_error("cannot listen on " + impl.options.host + ":" + std::to_string(impl.options.port) +
                                 ": " + ec.message());
    }
    impl.bound_port = impl.acceptor.local_endpoint().port();
    // A client that goes away while we write is an ordinary closed connection (EPIPE), never a reason for
    // the process to die; sendfile has no flag to ask for that per call.
    ::signal(SIGPIPE, SIG_IGN);
    raise_open_file_limit();
    {
        std::lock_guard lock(impl.mutex);
        impl.max_connections = connection_cap();
    }
    // As many awake workers as cores keep the cores busy; more only add switching.
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    impl.workers = std::make_unique<ThreadPool>(impl.options.workers, "worker", cores);
    impl.pulls = std::make_unique<ThreadPool>(impl.options.pull_threads, "pull", cores);
    impl.background =
        std::make_unique<ThreadPool>(impl.options.background_threads, "background", impl.options.background_threads);
    impl.accept_pause = std::make_unique<asio::steady_timer>(impl.control);
    // No I/O thread runs yet, so the control strand is ours alone here.
    if (impl.options.handle_signals) impl.watch_signals();
    impl.work.emplace(impl.ioc.get_executor());
    impl.accept();
    for (int i = 0; i < std::max(1, impl.options.io_threads); ++i) {
        impl.io_threads.emplace_back([&impl] {
            while (true) {
                try {
                    impl.ioc.run();
                    return;
                } catch (const std::exception& e) {
                    logger()->error("I/O thread caught: {}", e.what());
                }
            }
        });
    }
    {
        std::lock_guard lock(impl.mutex);
        impl.started = true;
    }
    std::string shown_host = address.is_v6() ? "[" + impl.options.host + "]" : impl.options.host;
    logger()->info("listening on http://{}:{}", shown_host, impl.bound_port);
}

uint16_t Server::port() const { return impl_->bound_port; }

void Engine::watch_signals() {
    signals = std::make_unique<asio::signal_set>(control, SIGINT, SIGTERM, SIGHUP);
    signals->async_wait([this](beast::error_code ec, int signal_number) {
        if (ec) return;
        logger()->info("signal {} received, shutting down", signal_number);
        request_stop();
    });
}

void Server::run(bool handle_signals) {
    auto& impl = *impl_;
    {
        std::lock_guard lock(impl.mutex);
        if (!impl.started) throw std::logic_error("server not started");
        if (impl.shut_down) return;
    }
    if (handle_signals && !impl.options.handle_signals) {
        std::promise<void> installed;
        asio::post(impl.control, [&impl, &installed] {
            impl.watch_signals();
            installed.set_value();
        });
        installed.get_future().wait();
    }
    {
        std::unique_lock lock(impl.mutex);
        impl.changed.wait(lock, [&impl] { return impl.stop_requested; });
        if (impl.shut_down) return;
    }
    impl.shutdown();
}

void Server::stop() { impl_->request_stop(); }

void Server::on_shutdown(std::function<void()> hook) {
    std::lock_guard lock(impl_->mutex);
    impl_->hooks.push_back(std::move(hook));
}

void Server::on_stopping(std::function<void()> hook) {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping_hooks.push_back(std::move(hook));
}

}  // namespace vidloom::http
