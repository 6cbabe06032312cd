#include "support/checks.h"

namespace vidloom::testing {

std::vector<std::string> keys(const nlohmann::ordered_json& object) {
    std::vector<std::string> out;
    for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
    return out;
}

std::filesystem::path script(const TempDir& dir, const std::string& name, const std::string& body) {
    const auto file = dir.write(name, "#!/bin/sh\n" + body + "\n");
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    return file;
}

}  // namespace vidloom::testing
