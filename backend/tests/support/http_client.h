#pragma once
// A deliberately small HTTP/1.1 client on a raw socket, for tests that must
// control every byte on the wire (malformed input, keep-alive, HEAD, chunking)
// or inspect the answer exactly as the server wrote it. Loopback only.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http.h"

namespace vidloom::testing {

struct RawResponse {
    int status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // de-chunked when the answer was chunked

    std::optional<std::string> header(std::string_view name) const;
    bool chunked() const;
};

class RawConnection {
public:
    // Connects to 127.0.0.1:port; every later read waits at most `timeout` for data.
    explicit RawConnection(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Sends everything; false when the peer closed or reset the connection first.
    bool send(std::string_view bytes);
    // Reads one complete answer: the body by Content-Length, by chunks, or until the peer closes.
    // For an answer to HEAD pass head = true (no body follows whatever the headers say).
    // nullopt when the connection ended or timed out before the answer was complete.
    std::optional<RawResponse> read_response(bool head = false);
    // Reads and discards up to `limit` bytes, then stops; returns the count.
    size_t read_some(size_t limit);
    // True when the peer closes (or resets) the connection within the timeout, discarding any bytes.
    bool wait_closed();
    void close() { fd_ = core::UniqueFd(); }
    int fd() const { return fd_.get(); }

private:
    // Appends what arrives to buffer_; false on close, error or timeout.
    bool fill();
    std::optional<std::string> read_line();
    bool read_exact(size_t count, std::string& out);

    core::UniqueFd fd_;
    std::string buffer_;
};

// One request on a fresh connection; the answer or nullopt.
std::optional<RawResponse> raw_exchange(uint16_t port, std::string_view request, bool head = false);

// "GET /path HTTP/1.1" with Host and the extra header lines given (each without CRLF).
std::string make_request(std::string_view method, std::string_view target,
                         const std::vector<std::string>& extra_headers = {}, std::string_view body = {});

}  // namespace vidloom::testing
