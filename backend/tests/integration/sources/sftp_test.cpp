// The SFTP source against a real OpenSSH sshd on loopback.
#include "sources/sftp.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include "core/unique_fd.h"
#include "support/fake_http.h"
#include "support/file_source_checks.h"
#include "support/remote_servers.h"
#include "support/temp_dir.h"

namespace vidloom::sources {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vidloom::testing::io_message;
using vidloom::testing::pattern_bytes;
using vidloom::testing::read_n;
using vidloom::testing::same_bytes;
using vidloom::testing::SshServer;
using vidloom::testing::TempDir;
using vidloom::testing::walk;

struct Fixture {
    TempDir dir;
    fs::path share = dir / "share";
    std::string film = "Films/Été (2019) A B.mkv";
    std::string content = pattern_bytes(0, 9 * 1024 * 1024 + 123);

    Fixture() {
        dir.write("share/" + film, content);
        dir.write("share/Films/Été (2019) A B.srt", "1\n");
        dir.write("share/Shows/S01/e1.mkv", "xyz");
        fs::create_directory_symlink("..", share / "Shows" / "loop");
        fs::create_symlink(share / film, share / "Shows" / "link.mkv");
    }

    SftpOptions options(const SshServer& server) const {
        SftpOptions o;
        o.host = "127.0.0.1";
        o.port = server.port();
        o.root = share.string();
        o.username = SshServer::USER;
        o.password = server.password();
        o.known_hosts = dir / "data" / "sftp_known_hosts";
        o.default_key_dir = dir / "no-default-keys";
        return o;
    }
};

TEST(SftpRealServerTest, WalksReadsAndSeeksWithLinksLeftAlone) {
    Fixture fixture;
    SshServer server(fixture.share);
    SftpSource source(fixture.options(server));

    EXPECT_EQ(walk(source),
              (std::map<std::string, int64_t>{{fixture.film, static_cast<int64_t>(fixture.content.size())},
                                              {"Films/Été (2019) A B.srt", 2},
                                              {"Shows/S01/e1.mkv", 3}}));
    EXPECT_EQ(source.size(fixture.film), static_cast<int64_t>(fixture.content.size()));
    auto stream = source.open(fixture.film);
    EXPECT_TRUE(same_bytes(stream->read_all(), fixture.content));
    stream->seek(5'000'003);
    EXPECT_TRUE(same_bytes(read_n(*stream, 100'000), fixture.content.substr(5'000'003, 100'000)));
    EXPECT_EQ(stream->seek(-10, ByteStream::Origin::End), static_cast<int64_t>(fixture.content.size() - 10));
    EXPECT_TRUE(same_bytes(stream->read_all(), fixture.content.substr(fixture.content.size() - 10)));
    EXPECT_EQ(stream->seek(-5), 0);
    EXPECT_TRUE(same_bytes(read_n(*stream, 10), fixture.content.substr(0, 10)));
    stream->close();

    auto siblings = source.siblings("Shows/S01/e1.mkv");
    EXPECT_EQ(siblings, std::vector<std::string>{"e1.mkv"});
    siblings = source.siblings("Shows/link.mkv");
    std::sort(siblings.begin(), siblings.end());
    EXPECT_EQ(siblings, (std::vector<std::string>{"S01", "link.mkv", "loop"}));
    EXPECT_EQ(source.test(), "connected — 2 folders, 0 files at " + fixture.share.string());
    EXPECT_THROW(source.size("Films/absent.mkv"), IoError);
    EXPECT_THROW(source.open("Films/absent.mkv"), IoError);
    EXPECT_THROW(source.open("../secret"), PermissionError);
}

TEST(SftpRealServerTest, AuthenticationOrder) {
    Fixture fixture;
    SshServer server(fixture.share);
    fs::create_directories(fixture.dir / "home-keys");
    fs::copy_file(server.client_key(), fixture.dir / "home-keys" / "id_ed25519");

    struct Case {
        const char* name;
        std::string password;
        std::string key_file;
        bool default_keys;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"password", server.password(), "", false, true},
        {"wrong password", "wrong", "", false, false},
        {"key file", "", server.client_key().string(), false, true},
        {"key file, then password", server.password(), (fixture.dir / "missing-key").string(), false, true},
        {"default keys without password", "", "", true, true},
        // A configured password means the account's own keys are not offered.
        {"no default keys with a password", "wrong", "", true, false},
        {"nothing", "", "", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = fixture.options(server);
        options.password = c.password;
        options.key_file = c.key_file;
        options.default_key_dir = c.default_keys ? fixture.dir / "home-keys" : fixture.dir / "none";
        SftpSource source(options);
        if (c.accepted) {
            EXPECT_EQ(source.size("Shows/S01/e1.mkv"), 3);
        } else {
            EXPECT_NE(io_message([&] { source.test(); }).find("authentication failed"), std::string::npos);
        }
    }
}

TEST(SftpRealServerTest, FirstHostKeyIsRecordedAndAChangedOneRefused) {
    Fixture fixture;
    SshServer server(fixture.share);
    const auto options = fixture.options(server);
    {
        SftpSource source(options);
        EXPECT_EQ(source.size("Shows/S01/e1.mkv"), 3);
    }
    EXPECT_NE(vidloom::testing::read_file(options.known_hosts).find(server.host_key()), std::string::npos);

    server.restart(SshServer::HostKey::New);
    SftpSource source(options);
    const std::string message = io_message([&] { source.test(); });
    EXPECT_NE(message.find("host key has changed"), std::string::npos) << message;
    EXPECT_NE(message.find("ssh-keygen -R '[127.0.0.1]:" + std::to_string(server.port()) + "' -f '" +
                           options.known_hosts.string() + "'"),
              std::string::npos)
        << message;
    EXPECT_THROW(walk(source), IoError);
}

TEST(SftpRealServerTest, ADroppedConnectionIsReplacedAtTheNextOperation) {
    Fixture fixture;
    SshServer server(fixture.share);
    SftpSource source(fixture.options(server));
    EXPECT_EQ(source.size("Shows/S01/e1.mkv"), 3);
    server.restart();  // every connection is cut
    EXPECT_EQ(source.size("Shows/S01/e1.mkv"), 3);
    EXPECT_EQ(source.open("Shows/S01/e1.mkv")->read_all(), "xyz");
}

TEST(SftpRealServerTest, ReadsFromSeveralThreadsShareOneConnection) {
    Fixture fixture;
    SshServer server(fixture.share);
    SftpSource source(fixture.options(server));
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            auto stream = source.open(fixture.film);
            stream->seek(t * 1'000'000);
            if (same_bytes(stream->read_all(), fixture.content.substr(static_cast<size_t>(t) * 1'000'000))) ++good;
            if (source.siblings(fixture.film).size() == 2) ++good;
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(good.load(), 8);
}

// Every stream reads over a channel of its own; OpenSSH allows ten on a connection, and the streams beyond that
// read over connections of their own. All of them are open at once, their reads interleaved.
TEST(SftpRealServerTest, MoreStreamsThanTheServerAllowsChannelsAllRead) {
    Fixture fixture;
    SshServer server(fixture.share);
    SftpSource source(fixture.options(server));
    std::vector<std::unique_ptr<ByteStream>> streams;
    for (int i = 0; i < 14; ++i) {
        streams.push_back(source.open(fixture.film));
        streams.back()->seek(i * 100'000);
    }
    for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < streams.size(); ++i) {
            const size_t at = i * 100'000 + static_cast<size_t>(round) * 300'000;
            EXPECT_TRUE(same_bytes(read_n(*streams[i], 300'000), fixture.content.substr(at, 300'000))) << i;
        }
    }
    EXPECT_EQ(source.siblings(fixture.film).size(), 2u);
    streams.clear();
    EXPECT_TRUE(same_bytes(source.open(fixture.film)->read_all(), fixture.content));
}

// A reader keeps read requests in flight between reads. Whatever the request size and window, and also when the
// server answers less than asked (OpenSSH caps a request at 255 KiB), the bytes are those of the file at every
// position: after reads that end inside a block, seeks forward into what is in flight, seeks back, the end, and
// another stream and a listing on the same connection in between; a stream closed with requests in flight leaves
// nothing behind that another request could take for its own answer.
TEST(SftpRealServerTest, ReadAheadGivesTheFileBytesAcrossSeeksShortAnswersAndOtherStreams) {
    Fixture fixture;
    SshServer server(fixture.share);
    const std::string& content = fixture.content;
    struct Case {
        const char* name;
        size_t block;
        size_t window;
    };
    const std::vector<Case> cases = {
        {"defaults", SftpOptions{}.read_block, SftpOptions{}.read_ahead},
        {"requests larger than the server answers", 1024 * 1024, 4 * 1024 * 1024},
        {"small requests, odd sizes", 10'000, 100'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = fixture.options(server);
        options.read_block = c.block;
        options.read_ahead = c.window;
        SftpSource source(options);
        auto stream = source.open(fixture.film);
        EXPECT_TRUE(same_bytes(read_n(*stream, 100), content.substr(0, 100)));
        EXPECT_TRUE(same_bytes(read_n(*stream, 3'000'000), content.substr(100, 3'000'000)));
        stream->seek(3'300'000);  // ahead, inside what was asked for
        EXPECT_TRUE(same_bytes(read_n(*stream, 50'000), content.substr(3'300'000, 50'000)));
        stream->seek(1'000);  // back
        EXPECT_TRUE(same_bytes(read_n(*stream, 10), content.substr(1'000, 10)));

        auto other = source.open(fixture.film);
        other->seek(7'000'000);
        EXPECT_TRUE(same_bytes(read_n(*other, 200'000), content.substr(7'000'000, 200'000)));
        EXPECT_EQ(source.siblings(fixture.film).size(), 2u);
        EXPECT_TRUE(same_bytes(read_n(*stream, 1'000'000), content.substr(1'010, 1'000'000)));
        stream->close();  // with requests in flight

        EXPECT_EQ(source.size("Shows/S01/e1.mkv"), 3);
        EXPECT_TRUE(same_bytes(other->read_all(), content.substr(7'200'000)));
        EXPECT_EQ(other->read(10), "");
        other->seek(-10, ByteStream::Origin::End);
        EXPECT_TRUE(same_bytes(other->read_all(), content.substr(content.size() - 10)));
    }
}

// A file that shrinks while it is read ends where it now ends; the answers still due for the part that is gone are
// taken in, so the next requests on the connection get their own answers.
TEST(SftpRealServerTest, AFileThatShrinksWhileReadEndsThere) {
    Fixture fixture;
    SshServer server(fixture.share);
    auto options = fixture.options(server);
    options.read_block = 64 * 1024;
    SftpSource source(options);
    auto stream = source.open(fixture.film);
    EXPECT_TRUE(same_bytes(read_n(*stream, 100), fixture.content.substr(0, 100)));
    const size_t shrunk = 1024 * 1024 + 5;
    fs::resize_file(fixture.share / fixture.film, shrunk);
    EXPECT_TRUE(same_bytes(stream->read_all(), fixture.content.substr(100, shrunk - 100)));
    EXPECT_EQ(stream->read(10), "");
    EXPECT_EQ(source.size(fixture.film), static_cast<int64_t>(shrunk));
    EXPECT_TRUE(same_bytes(source.open(fixture.film)->read_all(), fixture.content.substr(0, shrunk)));
}

// OpenSSH answers at most 261120 bytes a request, so 1 MiB requests come back short: one read() then takes a short
// answer through the reader's own buffer and the smaller requests after it straight into the caller's room. A
// seek back a little must find the bytes of that position, not those of the earlier answer.
TEST(SftpRealServerTest, ASeekBackAfterShortAnswersReadsTheBytesOfThatPosition) {
    Fixture fixture;
    SshServer server(fixture.share);
    auto options = fixture.options(server);
    options.read_block = 1024 * 1024;
    options.read_ahead = 4 * 1024 * 1024;
    SftpSource source(options);
    for (const size_t n : {size_t{2 * 261120}, size_t{3 * 261120}}) {
        SCOPED_TRACE(n);
        auto stream = source.open(fixture.film);
        std::string buffer(n, '\0');
        size_t got = 0;
        while (got < n) {
            const size_t part = stream->read(buffer.data() + got, n - got);
            if (part == 0) break;
            got += part;
        }
        EXPECT_TRUE(same_bytes(buffer.substr(0, got), fixture.content.substr(0, n)));
        const auto back = static_cast<int64_t>(n) - 1000;
        EXPECT_EQ(stream->seek(back), back);
        EXPECT_TRUE(same_bytes(read_n(*stream, 1000), fixture.content.substr(static_cast<size_t>(back), 1000)));
    }
}

std::vector<pid_t> processes_of(uid_t uid) {
    std::vector<pid_t> pids;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        struct stat info {};
        if (::stat(entry.path().c_str(), &info) == 0 && info.st_uid == uid) pids.push_back(std::stoi(name));
    }
    return pids;
}

// A server that goes silent in the middle of a stream, its connection still up (its session's processes stopped):
// the read fails once the time-out has passed without an answer, and the source reconnects for what comes next.
TEST(SftpRealServerTest, AServerThatGoesSilentMidStreamTimesOutAndTheSourceReconnects) {
    Fixture fixture;
    SshServer server(fixture.share);
    auto options = fixture.options(server);
    options.timeout = 2s;
    SftpSource source(options);
    auto stream = source.open(fixture.film);
    EXPECT_TRUE(same_bytes(read_n(*stream, 100), fixture.content.substr(0, 100)));
    const passwd* account = ::getpwnam(SshServer::USER);
    ASSERT_NE(account, nullptr);
    const auto stopped = processes_of(account->pw_uid);  // the session's unprivileged half, which serves SFTP
    ASSERT_FALSE(stopped.empty());
    for (const pid_t pid : stopped) ::kill(pid, SIGSTOP);
    auto reading = std::async(std::launch::async, [&] {
        try {
            read_n(*stream, 5'000'000);
            return std::string("no error");
        } catch (const IoError& e) {
            return std::string(e.what());
        }
    });
    // A deadline for the test itself, far beyond the time-out: without one a hang would stop the whole run.
    const bool ended = reading.wait_for(60s) == std::future_status::ready;
    std::optional<int64_t> size_after;
    if (ended) size_after = source.size("Shows/S01/e1.mkv");
    for (const pid_t pid : stopped) ::kill(pid, SIGCONT);
    ASSERT_TRUE(ended) << "the read still waits, long after the server went silent";
    EXPECT_NE(reading.get().find("did not answer within 2 s"), std::string::npos);
    EXPECT_EQ(size_after, 3);
}

// A server that accepts the connection and then says nothing: the handshake waits out the time-out.
TEST(SftpFailureTest, AServerThatHangsTimesOut) {
    core::UniqueFd listener(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
    TempDir dir;
    SftpOptions options;
    options.host = "127.0.0.1";
    options.port = ntohs(address.sin_port);
    options.password = "x";
    options.known_hosts = dir / "known_hosts";
    options.timeout = 1s;
    SftpSource source(options);
    EXPECT_THROW(source.iter_files([](const RemoteFile&) {}), IoError);
    EXPECT_THROW(source.test(), IoError);
    EXPECT_TRUE(source.siblings("a.mkv").empty());
}

}  // namespace
}  // namespace vidloom::sources
