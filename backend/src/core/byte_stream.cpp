/*
 * Text reads built on the virtual buffer read: read(n) shrinks its string to what arrived, and
 * read_all loops until read returns 0.
 */
#include "core/byte_stream.h"

namespace vidloom::core {

std::string ByteStream::read(size_t n) {
    std::string out(n, '\0');
    const size_t got = read(out.data(), n);
    out.resize(got);
    return out;
}

std::string ByteStream::read_all() {
    std::string out;
    char buffer[65536];
    while (const size_t got = read(buffer, sizeof buffer)) out.append(buffer, got);
    return out;
}

}  // namespace vidloom::core
