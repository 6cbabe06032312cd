#pragma once
// Makes folders unreadable for the calling thread, even when the tests run as root: root reads a
// chmod 000 folder through its capabilities, so those are set aside for the scope.

#include <filesystem>

namespace vidloom::testing {

// Drops CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH from the calling thread's effective set (a no-op
// for an ordinary user, who never had them) and restores the set on destruction.
class WithoutFileAccessOverride {
public:
    WithoutFileAccessOverride();
    ~WithoutFileAccessOverride();
    WithoutFileAccessOverride(const WithoutFileAccessOverride&) = delete;
    WithoutFileAccessOverride& operator=(const WithoutFileAccessOverride&) = delete;

private:
    unsigned effective_[2] = {0, 0};
    bool changed_ = false;
};

// chmod 000 for the scope; the mode is given back on destruction so the temp dir can be removed.
class UnreadableFolder {
public:
    explicit UnreadableFolder(std::filesystem::path folder);
    ~UnreadableFolder();
    UnreadableFolder(const UnreadableFolder&) = delete;
    UnreadableFolder& operator=(const UnreadableFolder&) = delete;

private:
    std::filesystem::path folder_;
};

}  // namespace vidloom::testing
