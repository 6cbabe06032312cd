/*
 * Implements the shared helpers declared in the header: listing an object's keys in order, writing
 * an executable shell script, and polling a condition until a deadline.
 */
#include "support/checks.h"

#include <thread>

namespace vidloom::testing {

std::vector<std::string> keys(const nlohmann::ordered_json& object) {
    std::vector<std::string> out;
    for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
    return out;
}

std::filesystem::path script(const TempDir& dir, const std::string& name, const std::string& body) {
    const auto file = dir.write(name, "#!/bin/sh\n" + body + "\n");
    // owner_all replaces the file's whole permission set, so only the owner may read, write or run
    // the script.
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    return file;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Checked once more after the deadline, so a condition that came true during the last sleep
    // still counts.
    return done();
}

}  // namespace vidloom::testing
