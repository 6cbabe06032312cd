#pragma once
// A reader over one sequence of bytes: a local file, a file on a share, or the body of an HTTP answer. The
// layers that produce streams (sources, the HTTP client) and those that consume them (the scanner, the stream
// endpoints) meet here, so neither has to know the other.

#include <cstddef>
#include <cstdint>
#include <string>

namespace vidloom::core {

// read() may return fewer bytes than asked before the end; only 0 means the end, and a failure throws (a read
// that failed is never reported as an end). Closing releases the transfer; the destructor closes.
class ByteStream {
public:
    enum class Origin { Start, Current, End };
    virtual ~ByteStream() = default;
    virtual size_t read(char* buffer, size_t n) = 0;
    // Streams that cannot move (the body of an HTTP answer) throw; see each implementation.
    virtual int64_t seek(int64_t offset, Origin origin = Origin::Start) = 0;
    virtual int64_t tell() const = 0;
    virtual void close() = 0;
    // A loan, not a hand-over: the descriptor of the open local file the stream reads (so the HTTP engine can
    // send a region of it with sendfile), or -1. It stays valid while the stream is alive and not closed, and
    // only the stream closes it: whoever uses it keeps the stream alive (see http::FileRegion::borrowing).
    virtual int native_fd() const { return -1; }

    // At most n bytes as text; empty at the end.
    std::string read(size_t n);
    // Everything from the position to the end.
    std::string read_all();
};

}  // namespace vidloom::core
