/*
 * Gives this installation a stable id, kept in a small file in the data directory, along with the
 * host names it goes by. server_id reads the file through read_id. It makes and stores a new
 * random id only when the file is missing or blank. It falls back to a hash of host and directory
 * when the file cannot be used or written. read_id's Missing or Unusable verdict decides between
 * writing a new id and leaving the file untouched.
 */
#include "account/server_id.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>

#include "core/text.h"
#include "core/unique_fd.h"

namespace fs = std::filesystem;

namespace vidloom::account {

namespace {

constexpr const char* FILE_NAME = "server-id";
// An id is 16 characters; a longer file is not one of ours.
constexpr size_t MAX_ID_LENGTH = 64;

std::string hex(const unsigned char* bytes, size_t count) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        out += DIGITS[bytes[i] >> 4];
        out += DIGITS[bytes[i] & 0x0f];
    }
    return out;
}

bool visible_ascii(std::string_view s) {
    for (const char c : s)
        if (c < 0x21 || c > 0x7e) return false;
    return true;
}

enum class Stored { Missing, Unusable };

// The trimmed text of the file, or why there is none.
struct ReadResult {
    std::optional<std::string> id;
    Stored why = Stored::Missing;
};

ReadResult read_id(const fs::path& file) {
    // O_NONBLOCK keeps the open from waiting when the path is a FIFO, and fstat then rejects
    // anything that is not a regular file. An open failure other than ENOENT marks the file
    // unusable.
    core::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return {std::nullopt, errno == ENOENT ? Stored::Missing : Stored::Unusable};
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {std::nullopt, Stored::Unusable};
    // The buffer is 256 bytes, four times the longest id. Filling it means the file is too long,
    // while stopping short leaves room to trim white space around an id.
    std::string content(MAX_ID_LENGTH * 4, '\0');
    size_t got = 0;
    while (got < content.size()) {
        const ssize_t n = ::read(fd.get(), content.data() + got, content.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {std::nullopt, Stored::Unusable};
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    if (got == content.size()) return {std::nullopt, Stored::Unusable};  // far too long to be an id
    content.resize(got);
    const std::string_view id = text::trim(content);
    // A blank file counts as missing, so a new id gets written over it.
    if (id.empty()) return {std::nullopt, Stored::Missing};
    if (id.size() > MAX_ID_LENGTH || !visible_ascii(id)) return {std::nullopt, Stored::Unusable};
    // why is only consulted when id is empty.
    return {std::string(id), Stored::Missing};
}

std::optional<std::string> new_id() {
    std::array<unsigned char, 16> uuid{};
    if (RAND_bytes(uuid.data(), static_cast<int>(uuid.size())) != 1) return std::nullopt;
    // Only the first 8 of the 16 random bytes become hex. The version nibble shows as the 13th
    // digit, which is always "4".
    uuid[6] = static_cast<unsigned char>((uuid[6] & 0x0f) | 0x40);  // version 4
    uuid[8] = static_cast<unsigned char>((uuid[8] & 0x3f) | 0x80);  // RFC 4122 variant
    return hex(uuid.data(), 8);
}

// Writes beside the file and renames over it, so a reader never sees half an id.
bool write_id(const fs::path& file, const std::string& id) {
    const fs::path temporary = file.string() + ".tmp";
    core::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return false;
    // A short write counts as failure, and the temporary file is then removed instead of renamed.
    const bool written = ::write(fd.get(), id.data(), id.size()) == static_cast<ssize_t>(id.size());
    // Closes the descriptor before the rename.
    fd = core::UniqueFd();
    if (!written || ::rename(temporary.c_str(), file.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace

std::string host_name() {
    char name[256] = {};
    // The zeroed buffer and the byte held back keep the name terminated.
    if (::gethostname(name, sizeof(name) - 1) != 0) return {};
    return name;
}

std::string short_host_name() {
    const std::string name = host_name();
    // For example, "nas.home.lan" gives "nas"; a name without a dot comes back whole.
    return name.substr(0, name.find('.'));
}

std::string fallback_server_id(const fs::path& data_dir, const std::string& host) {
    const std::string text = host + ":" + data_dir.string();
    unsigned char digest[SHA_DIGEST_LENGTH];
    // The same host and directory give the same 16 hex digits on every start, so the fallback id
    // stays stable without being stored.
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return hex(digest, 8);
}

std::string server_id(const fs::path& data_dir, const std::string& host) {
    const fs::path file = data_dir / FILE_NAME;
    const ReadResult stored = read_id(file);
    if (stored.id) return *stored.id;
    // An unusable file is never overwritten; only a missing or blank one gets a new id. A failed
    // write also ends in the fallback.
    if (stored.why == Stored::Missing) {
        if (auto id = new_id(); id && write_id(file, *id)) return *id;
    }
    return fallback_server_id(data_dir, host);
}

}  // namespace vidloom::account
