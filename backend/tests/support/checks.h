#pragma once
// Small helpers many tests share: sizes, whether bytes are a JPEG, the text of an expected error, an object's keys in
// order, stand-in programs written as shell scripts, and waiting on a condition with a deadline.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace vidloom::testing {

inline constexpr int64_t MiB = 1024 * 1024;

// The message of the E that f throws, or a text that says none was thrown.
template <typename E = std::exception, typename F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "(no error of the expected type)";
}

// Whether the bytes look like a JPEG picture of some substance.
inline bool is_jpeg(const std::string& bytes) { return bytes.size() > 100 && bytes.rfind("\xFF\xD8\xFF", 0) == 0; }

// An object's keys in their order.
std::vector<std::string> keys(const nlohmann::ordered_json& object);

// An executable "#!/bin/sh" script of the given body in dir.
std::filesystem::path script(const TempDir& dir, const std::string& name, const std::string& body);

// Waits for `done`, asking every 20 ms; false when the deadline passed first. Tests wait on the condition they are
// about this way, never by sleeping a while and then looking.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace vidloom::testing
