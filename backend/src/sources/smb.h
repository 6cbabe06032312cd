#pragma once
// An SMB (Windows, Samba) share read directly through libsmbclient. Its files have no local path: ffmpeg is fed
// through a pipe or the streaming URL instead.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sources/source.h"

namespace vidloom::sources {

// Logging in failed while the adapter was being built: the share is out of reach with these settings. The
// message says why, in words the user can act on.
class SmbConnectError : public Error {
public:
    explicit SmbConnectError(const std::string& message) : Error(ErrorKind::Unavailable, message) {}
};

// The credentials that go with every request to the server.
struct SmbAuth {
    std::string username;                 // "guest" without a user name; "DOMAIN\user" when a domain applies
    std::optional<std::string> password;  // absent: no password is sent at all
    bool guest = false;                   // signs nothing; an anonymous login is tried after "guest"
};

// With a user name: the name, written "domain\name" when a domain is set and the name holds neither "\" nor
// "@", and the password only when it is not empty. Without one: the guest, with no password.
SmbAuth smb_auth(const std::optional<std::string>& username, const std::optional<std::string>& password,
                 const std::optional<std::string>& domain);

struct SmbSettings {
    std::string host;
    std::string share;
    std::string root;  // a folder below the share; outer "/" do not matter
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::optional<std::string> domain;
    uint16_t port = 0;  // 0: the standard SMB port, 445
};

class SmbSource : public FileSource {
public:
    static constexpr int CONNECT_TIMEOUT_MS = 10000;

    // Logs in to the share; throws SmbConnectError when the server cannot be reached or refuses, SourceError
    // for a host or share name that cannot be one, and PermissionError when the root folder climbs out of the
    // share.
    explicit SmbSource(SmbSettings settings);
    ~SmbSource() override;

    std::vector<SkippedFolder> iter_files(const FileVisitor& visit) override;
    // The stream shares the adapter's connection and keeps it open after the adapter is gone.
    std::unique_ptr<ByteStream> open(const std::string& rel_path) override;
    int64_t size(const std::string& rel_path) override;
    std::string test() override;
    // Every name in the folder of rel_path, folders included; empty when it cannot be listed.
    std::vector<std::string> siblings(const std::string& rel_path) override;

    // The file's UNC path (see smb_unc), as users and servers write it.
    std::string unc(std::string_view rel_path = {}) const;
    // The share with the configured root folder.
    std::string share_root() const { return unc(); }
    const SmbAuth& auth() const { return auth_; }

    class Connection;

private:
    std::string url(std::string_view rel_path) const;

    SmbSettings settings_;
    std::string root_;  // without outer "/"
    SmbAuth auth_;
    std::shared_ptr<Connection> connection_;
};

// \\host\share\root\rel\path: the parts without their outer "/", empty ones left out; what smb_segments
// refuses is refused (PermissionError).
std::string smb_unc(std::string_view host, std::string_view share, std::string_view root, std::string_view rel_path);

// Splits a relative path into its segments: "/" and "\" separate, empty and "." segments go; a path that could
// leave the root (join_below_root) is refused with PermissionError("path escapes source root").
std::vector<std::string> smb_segments(std::string_view path);

}  // namespace vidloom::sources
