#pragma once
// The one owner of a file descriptor: move-only, closes on destruction. Every descriptor the server opens
// (files, sockets, pipes to children) lives in one of these until it is handed over or closed.

#include <unistd.h>

#include <utility>

namespace vidloom::core {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it; the caller owns it from now on.
    [[nodiscard]] int release() { return std::exchange(fd_, -1); }
    // Closes the descriptor held (if any) and takes `fd` instead.
    void reset(int fd = -1) {
        // close(2) releases the descriptor even when it reports EINTR on Linux: never retry it.
        if (fd_ >= 0 && fd_ != fd) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

}  // namespace vidloom::core
