/*
 * Holds a minimal HTTP/1.1 client over raw loopback sockets for tests. RawConnection buffers
 * received bytes in buffer_, and read_line, read_exact and read_response take from that buffer,
 * pulling more with fill() as needed. A response body is framed by chunked encoding, then
 * Content-Length, then end of connection, in that order. raw_exchange opens a connection, sends
 * one request and parses one response; make_request builds the request text.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <stdexcept>

#include "core/text.h"

namespace vidloom::testing {

std::optional<std::string> RawResponse::header(std::string_view name) const {
    for (const auto& [field, value] : headers) {
        // Header names compare case-insensitively and the first matching field wins; duplicates
        // after it are ignored.
        if (text::iequals(field, name)) return value;
    }
    return std::nullopt;
}

bool RawResponse::chunked() const {
    auto encoding = header("Transfer-Encoding");
    // A substring match on the lowercased value, so "gzip, Chunked" also counts as chunked.
    return encoding && text::lower(*encoding).find("chunked") != std::string::npos;
}

RawConnection::RawConnection(uint16_t port, std::chrono::milliseconds timeout) {
    fd_ = core::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd_) throw std::runtime_error("socket() failed");
    timeval tv{};
    // The millisecond timeout is split for timeval: 2500 ms gives tv_sec 2 and tv_usec 500000; it
    // bounds each recv and send below.
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("connect to 127.0.0.1:" + std::to_string(port) + " failed");
    }
}

bool RawConnection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        // A send interrupted by a signal is retried; any other failure or a zero send returns
        // false with part of the bytes maybe sent.
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
}

// Appends one recv's worth; false on end of stream, on error, or once the receive timeout passes.
bool RawConnection::fill() {
    char chunk[64 * 1024];
    while (true) {
        ssize_t count = ::recv(fd_.get(), chunk, sizeof chunk, 0);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        buffer_.append(chunk, static_cast<size_t>(count));
        return true;
    }
}

std::optional<std::string> RawConnection::read_line() {
    while (true) {
        size_t end = buffer_.find("\r\n");
        if (end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 2);
            return line;
        }
        // Without a CRLF in the first 1 MiB the line is abandoned, so a stream with no line ends
        // cannot grow the buffer without bound.
        if (buffer_.size() > 1024 * 1024 || !fill()) return std::nullopt;
    }
}

// Appends to out, so successive chunks accumulate in response.body; on failure out is untouched
// while buffer_ keeps what arrived.
bool RawConnection::read_exact(size_t count, std::string& out) {
    while (buffer_.size() < count) {
        if (!fill()) return false;
    }
    out.append(buffer_, 0, count);
    buffer_.erase(0, count);
    return true;
}

std::optional<RawResponse> RawConnection::read_response(bool head) {
    RawResponse response;
    auto status_line = read_line();
    if (!status_line || !status_line->starts_with("HTTP/1.")) return std::nullopt;
    // "HTTP/1.1 200 OK"
    if (status_line->size() < 12) return std::nullopt;
    // The code is the three characters after "HTTP/1.x ": "HTTP/1.1 200 OK" gives 200, and the
    // reason from offset 13 is "OK"; a line shorter than 12 characters cannot hold the code.
    std::string_view code = std::string_view(*status_line).substr(9, 3);
    if (std::from_chars(code.data(), code.data() + code.size(), response.status).ec != std::errc()) {
        return std::nullopt;
    }
    response.reason = status_line->size() > 13 ? status_line->substr(13) : "";
    while (true) {
        auto line = read_line();
        if (!line) return std::nullopt;
        if (line->empty()) break;
        size_t colon = line->find(':');
        if (colon == std::string::npos) return std::nullopt;
        // Values are trimmed; a header line with no colon makes the whole response fail.
        response.headers.emplace_back(line->substr(0, colon), std::string(text::trim(line->substr(colon + 1))));
    }
    // These responses carry no body, so the body is left empty and nothing more is read.
    if (head || response.status == 204 || response.status == 304 || response.status / 100 == 1) return response;

    if (response.chunked()) {
        while (true) {
            auto size_line = read_line();
            if (!size_line) return std::nullopt;
            size_t size = 0;
            // The size is hex, so "1a" means 26 bytes; parsing stops at any chunk extension after
            // the digits, and a line with no digit fails.
            auto [end, error] = std::from_chars(size_line->data(), size_line->data() + size_line->size(), size, 16);
            if (error != std::errc() || end == size_line->data()) return std::nullopt;
            if (size == 0) {
                // Trailers, then the empty line.
                while (true) {
                    auto trailer = read_line();
                    if (!trailer) return std::nullopt;
                    if (trailer->empty()) return response;
                }
            }
            if (!read_exact(size, response.body)) return std::nullopt;
            std::string crlf;
            // Each chunk's data must be followed by CRLF; anything else fails the response.
            if (!read_exact(2, crlf) || crlf != "\r\n") return std::nullopt;
        }
    }
    // Used only when the body is not chunked; a malformed length fails rather than falling through
    // to end-of-connection framing.
    if (auto length = response.header("Content-Length")) {
        size_t size = 0;
        if (std::from_chars(length->data(), length->data() + length->size(), size).ec != std::errc()) {
            return std::nullopt;
        }
        if (!read_exact(size, response.body)) return std::nullopt;
        return response;
    }
    // Delimited by the end of the connection.
    while (fill()) {}
    response.body = std::move(buffer_);
    buffer_.clear();
    return response;
}

size_t RawConnection::read_some(size_t limit) {
    // Buffered bytes count toward the limit and are dropped; the answer is the number of bytes
    // consumed, not their content.
    size_t total = std::min(buffer_.size(), limit);
    buffer_.erase(0, total);
    char chunk[64 * 1024];
    while (total < limit) {
        ssize_t count = ::recv(fd_.get(), chunk, std::min(sizeof chunk, limit - total), 0);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        total += static_cast<size_t>(count);
    }
    return total;
}

bool RawConnection::wait_closed() {
    char chunk[64 * 1024];
    buffer_.clear();
    while (true) {
        ssize_t count = ::recv(fd_.get(), chunk, sizeof chunk, 0);
        if (count > 0) continue;
        if (count < 0 && errno == EINTR) continue;
        if (count == 0) return true;
        return errno == ECONNRESET || errno == EPIPE;  // EAGAIN: the timeout passed with the peer still there
    }
}

// The connection closes when this returns, so each call uses a fresh TCP connection.
std::optional<RawResponse> raw_exchange(uint16_t port, std::string_view request, bool head) {
    RawConnection connection(port);
    if (!connection.send(request)) return std::nullopt;
    return connection.read_response(head);
}

std::string make_request(std::string_view method, std::string_view target,
                         const std::vector<std::string>& extra_headers, std::string_view body) {
    std::string out;
    out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    for (const auto& line : extra_headers) out.append(line).append("\r\n");
    // Content-Length is added only for a non-empty body; extra_headers must not carry it too.
    if (!body.empty()) out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    out.append("\r\n").append(body);
    return out;
}

}  // namespace vidloom::testing
