/*
 * Holds scoped guards that take file access away from the calling thread: one clears the two DAC
 * override capabilities with raw capget/capset and puts the saved effective set back later, the
 * other sets a folder's mode to none and gives owner permissions back.
 */
#include "support/file_access.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <stdexcept>

namespace vidloom::testing {

namespace {

// Both capability numbers are below 32, so their bits sit in the first of the two data words.
constexpr unsigned OVERRIDES = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);

bool capabilities(__user_cap_data_struct (&data)[2], bool set) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};  // pid 0: this thread
    return ::syscall(set ? SYS_capset : SYS_capget, &header, data) == 0;
}

}  // namespace

WithoutFileAccessOverride::WithoutFileAccessOverride() {
    __user_cap_data_struct data[2] = {};
    if (!capabilities(data, false)) throw std::runtime_error("capget failed");
    // Both words are saved, though only data[0] is changed below.
    effective_[0] = data[0].effective;
    effective_[1] = data[1].effective;
    // Nothing to drop: changed_ stays false, so the destructor leaves the set as it is.
    if ((data[0].effective & OVERRIDES) == 0) return;
    data[0].effective &= ~OVERRIDES;
    if (!capabilities(data, true)) throw std::runtime_error("capset failed");
    changed_ = true;
}

WithoutFileAccessOverride::~WithoutFileAccessOverride() {
    if (!changed_) return;
    __user_cap_data_struct data[2] = {};
    // Re-reads the current set so only the effective words are restored and the other fields keep
    // their present values; a failed read skips the restore, since a destructor cannot throw.
    if (!capabilities(data, false)) return;
    data[0].effective = effective_[0];
    data[1].effective = effective_[1];
    capabilities(data, true);
}

UnreadableFolder::UnreadableFolder(std::filesystem::path folder) : folder_(std::move(folder)) {
    std::filesystem::permissions(folder_, std::filesystem::perms::none);
}

UnreadableFolder::~UnreadableFolder() {
    std::error_code ignored;
    // Gives back owner_all rather than the earlier mode; errors are ignored because this runs in a
    // destructor.
    std::filesystem::permissions(folder_, std::filesystem::perms::owner_all, ignored);
}

}  // namespace vidloom::testing
