#pragma once
// Test fixtures: a fresh temporary directory, and scoped environment changes.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace vidloom::testing {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }
    // Writes a file (creating parent folders) and returns its path.
    std::filesystem::path write(const std::string& rel, const std::string& content = "") const;

private:
    std::filesystem::path path_;
};

// Sets or unsets environment variables for a scope and restores them after.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    void set(const std::string& name, const std::string& value);
    void unset(const std::string& name);

private:
    void remember(const std::string& name);
    std::map<std::string, std::optional<std::string>> saved_;
};

std::string read_file(const std::filesystem::path& file);

}  // namespace vidloom::testing
