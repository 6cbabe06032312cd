#pragma once
// A server reached over SFTP (SSH).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "sources/source.h"

namespace vidloom::sources {

struct SftpOptions {
    std::string host;
    std::string root = "/";
    std::string username;  // empty: libssh's default (the server's own account name)
    std::string password;  // empty: none
    int port = 22;         // 0: 22
    std::string key_file;  // a private key on this machine; empty: none
    // Where host keys seen for the first time are recorded and later checked. Empty: no host is trusted.
    std::filesystem::path known_hosts;
    // Connecting, the handshake, and every wait for an answer.
    std::chrono::milliseconds timeout{30000};
    // How far a reader asks ahead of what it has taken (bounded, whatever the file's size), and how much one read
    // request asks for. OpenSSH answers up to 255 KiB a request, but requests that large stream at half the speed
    // of 128 KiB ones through libssh; a server that answers less than asked is asked again for the rest.
    size_t read_ahead = 8 * 1024 * 1024;
    size_t read_block = 128 * 1024;
    // Where the default keys of the account are looked for (~/.ssh when empty).
    std::filesystem::path default_key_dir;
};

class SftpSource : public FileSource {
public:
    explicit SftpSource(SftpOptions options);
    ~SftpSource() override;

    std::vector<SkippedFolder> iter_files(const FileVisitor& visit) override;
    std::unique_ptr<ByteStream> open(const std::string& rel_path) override;
    int64_t size(const std::string& rel_path) override;
    std::string test() override;
    std::vector<std::string> siblings(const std::string& rel_path) override;

    // The path on the server: the root, then rel_path.
    std::string abs(const std::string& rel_path) const;

    struct Connection;  // an SSH session and its SFTP channel, shared by the adapter's requests and streams

private:
    // The live connection, probed with a stat of the root; a new one when there is none or it died.
    std::shared_ptr<Connection> conn();
    std::shared_ptr<Connection> connect() const;

    SftpOptions options_;
    std::mutex mutex_;  // held while the connection is probed, made or replaced
    std::shared_ptr<Connection> connection_;
};

}  // namespace vidloom::sources
