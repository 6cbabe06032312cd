/*
 * Gathers shared assertions for file-source tests: walk() collects rel_path → size through
 * iter_files, read_n loops over read() until n bytes or an empty read, same_bytes reports only
 * sizes and the first differing offset, and io_message runs a call and returns its IoError
 * message.
 */
#include "support/file_source_checks.h"

#include <algorithm>

namespace vidloom::testing {

std::map<std::string, int64_t> walk(sources::FileSource& source, std::vector<sources::SkippedFolder>* skipped) {
    std::map<std::string, int64_t> files;
    // A later file with the same rel_path overwrites the earlier size in the map.
    auto left_out = source.iter_files([&](const sources::RemoteFile& f) { files[f.rel_path] = f.size; });
    if (skipped) *skipped = std::move(left_out);
    return files;
}

std::string read_n(sources::ByteStream& stream, size_t n) {
    std::string out;
    while (out.size() < n) {
        const std::string part = stream.read(n - out.size());
        // An empty read is taken as the end of the stream, so a short result means the stream ran
        // out.
        if (part.empty()) break;
        out += part;
    }
    return out;
}

::testing::AssertionResult same_bytes(const std::string& got, const std::string& want) {
    if (got == want) return ::testing::AssertionSuccess();
    // Compared over the common length only: "abc" vs "abd" gives offset 2, and "ab" vs "abc" also
    // gives 2, the size of the shorter string.
    const auto at = std::mismatch(got.begin(), got.begin() + std::min(got.size(), want.size()), want.begin());
    return ::testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                         << ", first difference at " << (at.first - got.begin());
}

std::string io_message(const std::function<void()>& call) {
    try {
        call();
    } catch (const sources::IoError& e) {
        return e.what();
    }
    // Exceptions other than IoError pass through; with no throw the empty string is returned after
    // the test failure is recorded.
    ADD_FAILURE() << "no IoError";
    return "";
}

}  // namespace vidloom::testing
