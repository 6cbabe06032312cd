#pragma once
// The HTTP/1.1 server engine. I/O threads accept, parse and write; handlers
// run on a bounded worker pool because they may block; background tasks of a
// response run on a pool of their own after the answer was sent.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/http.h"

namespace vidloom::http {

struct ServerOptions {
    std::string host = "0.0.0.0";
    uint16_t port = 8789;  // 0 picks a free port
    int io_threads = 2;
    int workers = 32;
    int background_threads = 2;
    // Reads of pulled response bodies (files of remote sources, read piece by piece) run on a pool of their own:
    // readers stuck on a slow share wait for each other there and never hold the workers requests need.
    int pull_threads = 16;
    // When this many requests already wait for a worker, a new one is answered at once with 503 and
    // Retry-After instead of waiting without limit; 0 sets no limit.
    size_t max_queued_requests = 256;
    size_t header_limit = 16 * 1024;  // larger headers are answered 431
    size_t body_limit = 1024 * 1024;  // larger bodies are answered 413
    // How long a kept-alive connection may wait for its next request.
    std::chrono::seconds idle_timeout{60};
    // How long a request may take, from its first byte (or from the connection's opening), to deliver its
    // request line and headers; slow senders cannot hold a slot for the whole idle time.
    std::chrono::seconds header_timeout{10};
    // Connections one peer address may hold at once, so a single client cannot take every slot.
    size_t max_connections_per_peer = 128;
    // SIGINT, SIGTERM and SIGHUP stop the server gently from the moment start() returns, so a stop sent as soon
    // as it listens is never the default action that kills the process.
    bool handle_signals = false;
    // Runs on the I/O thread before a request is queued for the workers and
    // may answer it there (a refusal, a health probe): such answers never
    // wait behind busy workers. It must be quick and must never block.
    std::function<std::optional<Response>(Request&)> early;
};

class Server {
public:
    Server(ServerOptions options, Handler application);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and listens; throws std::runtime_error when the address cannot be used.
    void start();
    // The bound port (useful with port 0).
    uint16_t port() const;
    // Serves until stop() is called or, when handle_signals (here or in the
    // options), SIGINT/SIGTERM/SIGHUP arrives; then stops accepting, ends
    // transfers, drains the pools and runs the shutdown hooks once.
    void run(bool handle_signals = true);
    // Safe from any thread, including a handler.
    void stop();
    void on_shutdown(std::function<void()> hook);
    // Runs once as soon as shutdown begins, before connections are closed and
    // the pools drained: the place to tell long background work to stop, so
    // draining does not wait for it.
    void on_stopping(std::function<void()> hook);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vidloom::http
