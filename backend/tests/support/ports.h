#pragma once
// Loopback ports for tests that need one nobody listens on (yet).

#include <cstdint>

namespace vidloom::testing {

// A port on 127.0.0.1 that was free when asked: bound, read back and released. Nothing listens on it
// until the caller starts something there.
uint16_t unused_loopback_port();

}  // namespace vidloom::testing
