// The FTP source against the real pure-ftpd on loopback (MLSD, explicit TLS) and against a fake server for
// what no real server does on demand (no MLSD, odd listings, dropped connections, stalled transfers).
#include "sources/ftp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <thread>

#include "support/fake_http.h"
#include "support/file_source_checks.h"
#include "support/ftp_servers.h"
#include "support/ports.h"
#include "support/remote_servers.h"
#include "support/temp_dir.h"

namespace vidloom::sources {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vidloom::testing::FakeFtp;
using vidloom::testing::io_message;
using vidloom::testing::pattern_bytes;
using vidloom::testing::PureFtpd;
using vidloom::testing::read_n;
using vidloom::testing::same_bytes;
using vidloom::testing::TempDir;
using vidloom::testing::walk;

struct Share {
    TempDir dir;
    fs::path root = dir / "share";
    std::string film = "Films/Été (2019) A B.mkv";
    std::string content = pattern_bytes(0, 3 * 1024 * 1024 + 17);

    Share() {
        dir.write("share/" + film, content);
        dir.write("share/Films/Été (2019) A B.srt", "1\n");
        dir.write("share/Shows/S01/e1.mkv", "xyz");
        dir.write("share/top.mkv", "12345");
        fs::create_directories(root / "Empty");
    }
};

FtpOptions user_options(const PureFtpd& server) {
    return {.host = "127.0.0.1", .username = PureFtpd::USER, .password = server.password(), .port = server.port()};
}

class FtpRealServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!PureFtpd::available()) GTEST_SKIP() << "pure-ftpd needs root and the pure-ftpd package";
    }
};

// Walks, reads, seeks and sizes against the real server. The film is 3,145,745 bytes (3 MiB + 17),
// so seeks land off any round boundary.
TEST_F(FtpRealServerTest, WalksReadsSeeksAndSizesOverMlsd) {
    Share share;
    PureFtpd server(share.root);
    FtpSource source(user_options(server));

    // walk maps each relative file path to its size. Folders never appear, so Empty adds nothing,
    // and the four files come from Films, Shows/S01 and the root.
    EXPECT_EQ(walk(source), (std::map<std::string, int64_t>{{share.film, static_cast<int64_t>(share.content.size())},
                                                            {"Films/Été (2019) A B.srt", 2},
                                                            {"Shows/S01/e1.mkv", 3},
                                                            {"top.mkv", 5}}));
    // At the root there are Films, Shows and Empty (3 folders) and top.mkv (1 file); files deeper
    // down are not counted.
    EXPECT_EQ(source.test(), "connected — 3 folders, 1 files at the root");
    EXPECT_EQ(source.size(share.film), static_cast<int64_t>(share.content.size()));

    auto stream = source.open(share.film);
    EXPECT_TRUE(same_bytes(stream->read_all(), share.content));
    // seek returns the new absolute position, here an offset that falls inside the file rather
    // than on a chunk edge.
    EXPECT_EQ(stream->seek(2'000'003), 2'000'003);
    EXPECT_TRUE(same_bytes(read_n(*stream, 100'000), share.content.substr(2'000'003, 100'000)));
    // From the end, -10 gives 3,145,745 − 10 = 3,145,735, and the read that follows yields exactly
    // the last ten bytes.
    EXPECT_EQ(stream->seek(-10, ByteStream::Origin::End), static_cast<int64_t>(share.content.size() - 10));
    EXPECT_TRUE(same_bytes(stream->read_all(), share.content.substr(share.content.size() - 10)));
    // At the end of the file a read returns an empty string instead of throwing.
    EXPECT_EQ(stream->read(10), "");
    // A negative target is clamped to 0 rather than rejected, so the next read starts again from
    // the first byte.
    EXPECT_EQ(stream->seek(-5), 0);
    EXPECT_EQ(read_n(*stream, 10), share.content.substr(0, 10));
    stream->close();
    // Once closed, a stream refuses reads with IoError instead of reopening a transfer.
    EXPECT_THROW(stream->read(1), IoError);

    // The control connection left behind by the abandoned transfers still serves.
    EXPECT_EQ(source.size("Shows/S01/e1.mkv"), 3);
    // siblings gives bare names of the files in the same folder as the given path. The result is
    // sorted here because the test does not rely on listing order.
    auto siblings = source.siblings(share.film);
    std::sort(siblings.begin(), siblings.end());
    EXPECT_EQ(siblings, (std::vector<std::string>{"Été (2019) A B.mkv", "Été (2019) A B.srt"}));
    // Folders at the root (Films, Shows, Empty) are not siblings, so top.mkv is alone.
    EXPECT_EQ(source.siblings("top.mkv"), std::vector<std::string>{"top.mkv"});

    // With a root option, paths are relative to that folder; the leading and trailing slashes in
    // "/Films/" are accepted.
    FtpSource rooted({.host = "127.0.0.1",
                      .root = "/Films/",
                      .username = PureFtpd::USER,
                      .password = server.password(),
                      .port = server.port()});
    EXPECT_EQ(rooted.open("Été (2019) A B.srt")->read_all(), "1\n");
}

TEST_F(FtpRealServerTest, FailuresAreIoErrors) {
    Share share;
    PureFtpd server(share.root);
    FtpSource source(user_options(server));
    EXPECT_THROW(source.size("Films/absent.mkv"), IoError);
    EXPECT_THROW(source.open("Films/absent.mkv"), IoError);
    // A sub-folder that cannot be listed is reported, a root that cannot is a failure.
    FtpSource missing_root({.host = "127.0.0.1",
                            .root = "nowhere",
                            .username = PureFtpd::USER,
                            .password = server.password(),
                            .port = server.port()});
    // A root that cannot be listed makes walk and test throw, while siblings under it gives an
    // empty list instead.
    EXPECT_THROW(walk(missing_root), IoError);
    EXPECT_THROW(missing_root.test(), IoError);
    EXPECT_TRUE(missing_root.siblings("a.mkv").empty());

    auto wrong = user_options(server);
    wrong.password = "wrong";
    FtpSource refused(wrong);
    // io_message captures the IoError text. It must carry the server's 530 reply but never echo
    // the password that was sent.
    const std::string message = io_message([&] { refused.test(); });
    EXPECT_NE(message.find("530"), std::string::npos) << message;
    EXPECT_EQ(message.find("wrong"), std::string::npos) << message;

    // A port nobody listens on; the 2 s timeout bounds the test if the connection attempt hangs
    // instead of being refused.
    FtpSource nobody({.host = "127.0.0.1", .port = vidloom::testing::unused_loopback_port(), .timeout = 2s});
    EXPECT_THROW(nobody.size("a.mkv"), IoError);
}

TEST_F(FtpRealServerTest, AnonymousLogin) {
    Share share;
    PureFtpd server(share.root, {.anonymous = true});
    // Options without a username still connect to an anonymous-only server.
    FtpSource source({.host = "127.0.0.1", .port = server.port()});
    EXPECT_EQ(source.size("top.mkv"), 5);
    EXPECT_EQ(source.open("Shows/S01/e1.mkv")->read_all(), "xyz");
}

// Explicit TLS, with trust chosen through OpenSSL's SSL_CERT_FILE and SSL_CERT_DIR environment
// variables; ScopedEnv puts them back when each block ends.
TEST_F(FtpRealServerTest, ExplicitTlsWithTheServersCertificateTrusted) {
    Share share;
    const auto cert = vidloom::testing::make_test_certificate(share.dir.path());
    PureFtpd server(share.root, {.tls = &cert});
    auto options = user_options(server);
    options.tls = true;

    {
        // Another authority trusted, not this one: refused, nothing read.
        fs::create_directories(share.dir / "other");
        const auto other = vidloom::testing::make_test_certificate(share.dir / "other");
        vidloom::testing::ScopedEnv env;
        env.set("SSL_CERT_FILE", other.cert.string());
        env.set("SSL_CERT_DIR", other.hash_dir.string());
        // The source is built inside the block so that it sees the foreign authority; verification
        // must fail before any listing is read.
        FtpSource source(options);
        const std::string message = io_message([&] { source.test(); });
        EXPECT_NE(message.find("certificate verification failed"), std::string::npos) << message;
    }
    // Each variable is tried alone, with the other unset, so both the single-file form and the
    // hashed-directory form of trust are shown to work.
    for (const char* variable : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) {
        SCOPED_TRACE(variable);
        vidloom::testing::ScopedEnv env;
        env.unset("SSL_CERT_FILE");
        env.unset("SSL_CERT_DIR");
        env.set(variable, std::string(variable) == "SSL_CERT_FILE" ? cert.cert.string() : cert.hash_dir.string());
        FtpSource source(options);
        // Over TLS, walking, seeking forwards and backwards, and siblings behave as they do in the
        // clear.
        EXPECT_EQ(walk(source).size(), 4u);
        auto stream = source.open(share.film);
        stream->seek(1'000'000);
        EXPECT_TRUE(same_bytes(read_n(*stream, 300'000), share.content.substr(1'000'000, 300'000)));
        stream->seek(5);
        EXPECT_TRUE(same_bytes(read_n(*stream, 5), share.content.substr(5, 5)));
        EXPECT_EQ(source.siblings("top.mkv"), std::vector<std::string>{"top.mkv"});
    }
    {
        // Reached by name: the certificate names localhost too.
        vidloom::testing::ScopedEnv env;
        env.set("SSL_CERT_FILE", cert.cert.string());
        auto by_name = options;
        // Connecting by host name checks that the name, not only the loopback address, matches the
        // certificate.
        by_name.host = "localhost";  // in the certificate
        EXPECT_EQ(FtpSource(by_name).size("top.mkv"), 5);
    }
}

// ---- the fake: a server without MLSD ----

struct FakeFixture {
    // A scripted server with no MLSD support, whose commands and logins are recorded so tests can
    // check the exact exchange.
    FakeFtp server;
    std::string film = pattern_bytes(0, 1000);
    FakeFixture() {
        // The root listing mixes CRLF and bare LF endings and includes a "total" line, a symlink,
        // names that are not UTF-8, and "." and "..". All of these must be parsed or dropped
        // without breaking the other entries.
        server.set_listing("/",
                           "total 12\r\n"
                           "drwxr-xr-x 2 0 0 4096 Jan  1  2024 Some Show (2020)\r\n"
                           "-rw-r--r-- 1 0 0 1000 Jan  1  2024 film.mkv\n"
                           "lrwxrwxrwx 1 0 0 8 Jan  1  2024 clip.mkv -> film.mkv\r\n"
                           "-rw-r--r-- 1 0 0 4 Jan  1  2024 caf\xe9.mkv\n"
                           "drwxr-xr-x 2 0 0 4096 Jan  1  2024 d\xe9j\xe0\n"
                           "drwxr-xr-x 2 0 0 4096 Jan  1  2024 .\r\n"
                           "drwxr-xr-x 2 0 0 4096 Jan  1  2024 ..\r\n");
        // The last line has no line ending at all and must still be read.
        server.set_listing("/Some Show (2020)",
                           "-rw-r--r-- 1 0 0 3 Jan 1 2024 e 01.mkv\r\n"
                           "-rw-r--r-- 1 0 0 2 Jan 1 2024 e 01.srt");
        server.set_file("/film.mkv", film);
        // The link is served under its own name. Its listed size is 8 (the length of its target
        // text), and that is the size walk reports.
        server.set_file("/clip.mkv", film);
    }
    // No username, so these sources log in anonymously; the 5 s timeout keeps a hung exchange from
    // stalling the suite.
    FtpOptions options() const { return {.host = "127.0.0.1", .port = server.port(), .timeout = 5s}; }
};

TEST(FtpFakeServerTest, ListsThroughListWhenThereIsNoMlsd) {
    FakeFixture fake;
    FtpSource source(fake.options());
    std::vector<SkippedFolder> skipped;
    // Only the regular files and the link survive. The total line, the dot entries and the
    // non-UTF-8 file and folder are gone.
    EXPECT_EQ(
        walk(source, &skipped),
        (std::map<std::string, int64_t>{
            {"Some Show (2020)/e 01.mkv", 3}, {"Some Show (2020)/e 01.srt", 2}, {"clip.mkv", 8}, {"film.mkv", 1000}}));
    // Names that are not UTF-8 cannot be asked for again: left out, the rest of the listing kept.
    EXPECT_TRUE(skipped.empty());
    // MLSD is asked once; LIST follows the folder's CWD without an argument (which servers take as a pattern).
    EXPECT_EQ(fake.server.commands_starting("MLSD"), std::vector<std::string>{"MLSD /"});
    // The non-UTF-8 folder is never entered: only the root and the show folder get a CWD.
    EXPECT_EQ(fake.server.commands_starting("CWD"), (std::vector<std::string>{"CWD /", "CWD /Some Show (2020)"}));
    EXPECT_EQ(fake.server.commands_starting("LIST"), (std::vector<std::string>{"LIST", "LIST"}));
    // After the dropped entries, the root holds one folder (the show) and two files (film and
    // clip).
    EXPECT_EQ(source.test(), "connected — 1 folders, 2 files at the root");
    EXPECT_EQ(source.siblings("Some Show (2020)/e 01.mkv"), (std::vector<std::string>{"e 01.mkv", "e 01.srt"}));
    // Anonymous, and one login for all of it.
    EXPECT_EQ(fake.server.commands_starting("USER"), std::vector<std::string>{"USER anonymous"});
    // Walk, test and siblings all share a single anonymous login.
    EXPECT_EQ(fake.server.commands_starting("PASS"), std::vector<std::string>{"PASS anonymous@"});
    // The link is read through its own name.
    EXPECT_EQ(source.open("clip.mkv")->read_all(), fake.film);
}

TEST(FtpFakeServerTest, SeeksOpenTransfersWithRestOnlyWhenThePositionMoves) {
    FakeFixture fake;
    FtpSource source(fake.options());
    auto stream = source.open("film.mkv");
    // open only prepares the stream; the first read starts the transfer.
    EXPECT_TRUE(fake.server.commands_starting("RETR").empty());  // opening transfers nothing

    stream->seek(400);
    EXPECT_EQ(stream->read_all(), fake.film.substr(400));
    // The seek to 400 turns into REST 400 before the transfer that read_all uses.
    EXPECT_EQ(fake.server.commands_starting("REST"), std::vector<std::string>{"REST 400"});

    stream->seek(0);
    EXPECT_EQ(stream->read(100), fake.film.substr(0, 100));
    // A seek to the position already reached keeps the running transfer, and no REST is sent.
    EXPECT_EQ(stream->seek(100), 100);  // where it is: the transfer goes on
    EXPECT_EQ(stream->read(50), fake.film.substr(100, 50));
    stream->seek(0);  // elsewhere: a new transfer
    EXPECT_EQ(stream->read(10), fake.film.substr(0, 10));
    // REST 400 comes from the first seek and the two REST 0 from the seeks back to 0; the seek to
    // 100 adds none.
    EXPECT_EQ(fake.server.commands_starting("REST"), (std::vector<std::string>{"REST 400", "REST 0", "REST 0"}));

    EXPECT_EQ(stream->seek(995), 995);
    // Asking for 10 bytes at 995 returns the 5 that remain.
    EXPECT_EQ(stream->read(10), fake.film.substr(995));
    const size_t transfers = fake.server.commands_starting("RETR").size();
    EXPECT_EQ(stream->read(10), "");
    // At end of file a read returns empty without opening another transfer.
    EXPECT_EQ(fake.server.commands_starting("RETR").size(), transfers);
    // Seeks past the end clamp to the size (1000), and seeks before the start clamp to 0.
    EXPECT_EQ(stream->seek(5000), 1000);
    EXPECT_EQ(stream->seek(-5000, ByteStream::Origin::Current), 0);
    // All the transfers reuse the control connection of one login.
    EXPECT_EQ(fake.server.logins(), 1);

    // Every step of a transfer in order, probe included.
    const auto commands = fake.server.commands();
    // The five commands before the first RETR are NOOP (a check of the reused control connection),
    // TYPE I, EPSV, PASV and the REST for the position. The login commands come earlier, so
    // first_retr − 5 stays in range.
    const auto first_retr = std::find(commands.begin(), commands.end(), "RETR /film.mkv");
    ASSERT_NE(first_retr, commands.end());
    EXPECT_EQ(std::vector<std::string>(first_retr - 5, first_retr + 1),
              (std::vector<std::string>{"NOOP", "TYPE I", "EPSV", "PASV", "REST 400", "RETR /film.mkv"}));
}

TEST(FtpFakeServerTest, ADroppedControlConnectionIsReplacedWithoutAnError) {
    FakeFixture fake;
    FtpSource source(fake.options());
    EXPECT_EQ(source.size("film.mkv"), 1000);
    fake.server.drop_connections();
    // After each drop the source reconnects and answers without an error. One first login plus
    // three replacements gives the 4 logins counted below.
    EXPECT_EQ(source.size("film.mkv"), 1000);
    fake.server.drop_connections();
    EXPECT_EQ(source.open("film.mkv")->read(20), fake.film.substr(0, 20));
    fake.server.drop_connections();
    EXPECT_EQ(walk(source).size(), 4u);
    EXPECT_EQ(fake.server.logins(), 4);
}

TEST(FtpFakeServerTest, UnknownFilesAndBrokenTransfers) {
    FakeFixture fake;
    auto options = fake.options();
    // A short timeout so that the stalled transfer fails quickly.
    options.timeout = 300ms;  // instead of 30 s
    FtpSource source(options);
    // The server's 550 reply code is kept in the error text.
    EXPECT_NE(io_message([&] { source.size("absent.mkv"); }).find("550"), std::string::npos);
    EXPECT_THROW(source.open("absent.mkv"), IoError);

    fake.server.stall_transfers(true);
    auto stalled = source.open("film.mkv");
    // A transfer that sends nothing fails the read with a timeout instead of blocking forever.
    EXPECT_NE(io_message([&] { stalled->read(10); }).find("timed out"), std::string::npos);
    fake.server.stall_transfers(false);
    // The adapter is still usable afterwards.
    EXPECT_EQ(source.size("film.mkv"), 1000);

    // The data connection closes after 300 bytes. The stream hands out what arrived, stays at 300
    // and returns empty from then on, with no silent resume.
    fake.server.cut_transfers_after(300);
    auto cut = source.open("film.mkv");
    EXPECT_EQ(read_n(*cut, 1000), fake.film.substr(0, 300));  // what arrived
    EXPECT_EQ(cut->tell(), 300);
    EXPECT_EQ(cut->read(10), "");  // the ended transfer gives nothing more
    fake.server.cut_transfers_after(std::nullopt);
    // An explicit seek starts a fresh transfer, which recovers the rest of the file.
    cut->seek(700);
    EXPECT_EQ(cut->read_all(), fake.film.substr(700));
}

TEST(FtpFakeServerTest, SiblingsTryASecondConnectionOnce) {
    FakeFixture fake;
    FtpSource source(fake.options());
    // With one failing listing, siblings retries on a second connection, which shows up as a
    // second login; with two failures it gives up and returns an empty list.
    fake.server.fail_lists(1);
    EXPECT_EQ(source.siblings("Some Show (2020)/e 01.mkv"), (std::vector<std::string>{"e 01.mkv", "e 01.srt"}));
    EXPECT_EQ(fake.server.logins(), 2);
    fake.server.fail_lists(2);
    EXPECT_TRUE(source.siblings("Some Show (2020)/e 01.mkv").empty());
    // A walk whose root cannot be listed fails; a sub-folder that cannot is reported.
    fake.server.fail_lists(1);
    // The walk does not retry the root listing: a single failure throws.
    EXPECT_THROW(walk(source), IoError);
    // "gone" is listed but has no listing of its own, so the walk records it in skipped and keeps
    // film.mkv.
    fake.server.set_listing("/",
                            "drwxr-xr-x 2 0 0 4096 Jan 1 2024 gone\r\n-rw-r--r-- 1 0 0 1000 Jan 1 2024 film.mkv\r\n");
    std::vector<SkippedFolder> skipped;
    EXPECT_EQ(walk(source, &skipped), (std::map<std::string, int64_t>{{"film.mkv", 1000}}));
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].rel_path, "gone");
}

// Two streams of one source read a 2,000,000-byte file in turns while size calls run between
// reads. Each stream must keep its own transfer and position: ten rounds of 50,000 bytes give each
// of them 500,000 bytes from where it started.
TEST(FtpFakeServerTest, TwoStreamsOfOneAdapterReadAtTheSameTime) {
    FakeFixture fake;
    fake.server.set_file("/big.mkv", pattern_bytes(0, 2'000'000));
    FtpSource source(fake.options());
    auto a = source.open("big.mkv");
    auto b = source.open("big.mkv");
    b->seek(1'000'000);
    std::string got_a, got_b;
    for (int i = 0; i < 10; ++i) {
        got_a += read_n(*a, 50'000);
        got_b += read_n(*b, 50'000);
        EXPECT_EQ(source.size("film.mkv"), 1000);
    }
    EXPECT_TRUE(same_bytes(got_a, pattern_bytes(0, 500'000)));
    EXPECT_TRUE(same_bytes(got_b, pattern_bytes(1'000'000, 500'000)));
}

TEST(FtpFakeServerTest, FtpsAgainstAServerWithoutTlsFails) {
    FakeFixture fake;
    auto options = fake.options();
    options.tls = true;
    // The fake does not answer AUTH TLS, so test() fails and the message names that command.
    FtpSource source(options);
    const std::string message = io_message([&] { source.test(); });
    EXPECT_NE(message.find("AUTH TLS"), std::string::npos) << message;
    // Nothing secret went out in the clear.
    EXPECT_TRUE(fake.server.commands_starting("USER").empty());
    // No USER or PASS is sent once TLS could not be set up.
    EXPECT_TRUE(fake.server.commands_starting("PASS").empty());
}

}  // namespace
}  // namespace vidloom::sources
