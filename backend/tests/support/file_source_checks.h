#pragma once
// What the tests of the file-source adapters check alike: a whole walk, reads of an exact length, byte strings
// compared without printing megabytes, and the message of an expected IoError.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sources/source.h"

namespace vidloom::testing {

// rel_path → size of every file the walk visits; the folders it could not list go to *skipped when asked for.
std::map<std::string, int64_t> walk(sources::FileSource& source,
                                    std::vector<sources::SkippedFolder>* skipped = nullptr);

// n bytes, or fewer at the end: read() itself may return less than asked before the end.
std::string read_n(sources::ByteStream& stream, size_t n);

// Byte strings compared without printing megabytes: the sizes and the first offset that differs.
::testing::AssertionResult same_bytes(const std::string& got, const std::string& want);

// The message of the IoError that `call` throws; a test failure when it throws none.
std::string io_message(const std::function<void()>& call);

}  // namespace vidloom::testing
