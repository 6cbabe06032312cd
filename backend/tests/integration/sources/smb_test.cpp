// The SMB adapter against a real Samba smbd on loopback: walks, reads at any offset, logins that are refused,
// shares with awkward names, and files or servers that go away.
#include "sources/smb.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "core/unique_fd.h"
#include "sources/factory.h"
#include "support/checks.h"
#include "support/fake_http.h"
#include "support/ports.h"
#include "support/smb_server.h"

namespace vidloom::sources {
namespace {

namespace fs = std::filesystem;
using vidloom::testing::pattern_bytes;
using vidloom::testing::SmbServer;

using vidloom::testing::MiB;

using vidloom::testing::error_of;

// Every test has its own smbd with three shares: "media" needs a user, "public" accepts guests,
// and the third has spaces and non-ASCII letters in its name.
class Smb : public ::testing::Test {
protected:
    void SetUp() override {
        if (!SmbServer::available()) GTEST_SKIP() << "smbd needs root and the samba package";
        server = std::make_unique<SmbServer>(
            std::vector<SmbServer::Share>{{"media", false}, {"public", true}, {"Films ünï 2", false}});
    }

    // Settings for the fixture's real user on a given share and root. guest() below starts from
    // these and drops the credentials.
    SmbSettings user(const std::string& share = "media", const std::string& root = "") const {
        SmbSettings s;
        s.host = "127.0.0.1";
        s.port = server->port();
        s.share = share;
        s.root = root;
        s.username = SmbServer::USER;
        s.password = server->password();
        return s;
    }
    SmbSettings guest(const std::string& share = "public") const {
        SmbSettings s = user(share);
        s.username.reset();
        s.password.reset();
        return s;
    }

    // Collects each file's rel_path and size through the iter_files callback. Folders that could
    // not be listed come back from iter_files and reach the caller only when it asks for them.
    static std::map<std::string, int64_t> walk(FileSource& source, std::vector<SkippedFolder>* skipped = nullptr) {
        std::map<std::string, int64_t> files;
        auto left_out = source.iter_files([&](const RemoteFile& f) { files.emplace(f.rel_path, f.size); });
        if (skipped) *skipped = std::move(left_out);
        return files;
    }

    // Loops because one read may return fewer bytes than asked. It stops on an empty read at end
    // of file, so the result can be shorter than length.
    static std::string read_at(ByteStream& stream, int64_t offset, size_t length) {
        stream.seek(offset);
        std::string out;
        while (out.size() < length) {
            std::string part = stream.read(length - out.size());
            if (part.empty()) break;
            out += part;
        }
        return out;
    }

    std::unique_ptr<SmbServer> server;
};

TEST_F(Smb, WalkKeepsVideoFilesAndSkipsHiddenAndIgnoredFolders) {
    // Each file holds as many 'x' bytes as its full path has characters. So the expected size is
    // strlen(rel): "Library/Film.MKV" is 16 and "Library/Extras/c.m2ts" is 21.
    for (const char* rel :
         {"Library/Film.MKV", "Library/notes.txt", "Library/.hidden/a.mp4", "Library/node_modules/b.mp4",
          "Library/.git/c.mkv", "Library/Extras/c.m2ts", "Library/sub/d.part",
          "Library/Amélie (2001)/Amélie 100% #1.mkv", "Library/Shows/S01/e01.mkv", "Library/Shows/S01/e01.en.srt",
          "Library/Shows/S01/Featurettes/f.mp4", "Library/.mkv", "Outside.mkv"})
        server->write("media", rel, std::string(std::strlen(rel), 'x'));

    // The root "/Library/" has its slashes trimmed, and the share root is shown as a UNC path with
    // backslashes.
    SmbSource source(user("media", "/Library/"));
    EXPECT_EQ(source.share_root(), "\\\\127.0.0.1\\media\\Library");
    std::vector<SkippedFolder> skipped;
    const auto files = walk(source, &skipped);
    // What is left out: a non-video file, the .hidden, .git and node_modules folders, a .part
    // file, a name that is only ".mkv", the .srt sidecar, and a file above the root. The uppercase
    // .MKV extension is still kept.
    const std::map<std::string, int64_t> expected = {
        {"Film.MKV", 16},
        {"Extras/c.m2ts", 21},
        {"Amélie (2001)/Amélie 100% #1.mkv", 42},
        {"Shows/S01/e01.mkv", 25},
        {"Shows/S01/Featurettes/f.mp4", 35},
    };
    EXPECT_EQ(files, expected);
    EXPECT_TRUE(skipped.empty());

    // Siblings lists every name in the file's folder: the file itself, its subtitle and the
    // subfolder too.
    const auto names = source.siblings("Shows/S01/e01.mkv");
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
              (std::set<std::string>{"e01.mkv", "e01.en.srt", "Featurettes"}));
    // A path with backslashes is treated the same as one with slashes.
    EXPECT_EQ(source.siblings("Shows\\S01\\e01.mkv"), names);
    // A folder that does not exist gives an empty list, not an error.
    EXPECT_EQ(source.siblings("Nowhere/x.mkv"), std::vector<std::string>());
    // A path that climbs out of the root is refused with PermissionError before anything is read.
    EXPECT_THROW(source.siblings("../media/Outside.mkv"), PermissionError);

    // Ten names in the root folder: the count is that of the root, the message names host and share only.
    EXPECT_EQ(source.test(), "OK — connected to //127.0.0.1/media, 10 entries");
}

TEST_F(Smb, AFolderThatCannotBeListedIsReportedAndARootThatCannotFails) {
    server->write("media", "A/one.mkv", "1");
    server->write("media", "Locked/two.mkv", "2");
    // The folder is made unreadable on the server's disk, so smbd cannot list it.
    fs::permissions(server->folder("media") / "Locked", fs::perms::none);
    SmbSource source(user());
    std::vector<SkippedFolder> skipped;
    // The walk carries on past the locked folder and reports it as skipped, with a non-empty
    // reason.
    EXPECT_EQ(walk(source, &skipped), (std::map<std::string, int64_t>{{"A/one.mkv", 1}}));
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].rel_path, "Locked");
    EXPECT_FALSE(skipped[0].reason.empty());

    SmbSource missing_root(user("media", "Nowhere"));
    bool visited = false;
    // When the root itself is missing, iter_files throws before calling the callback once. This
    // differs from a subfolder, which is only skipped.
    EXPECT_THROW(missing_root.iter_files([&](const RemoteFile&) { visited = true; }), IoError);
    EXPECT_FALSE(visited);
    EXPECT_EQ(error_of([&] { missing_root.test(); }), "\\\\127.0.0.1\\media\\Nowhere: No such file or directory");
}

TEST_F(Smb, ReadsAtAnyOffsetAndTheStreamOutlivesTheAdapter) {
    // 3 MiB + 17 bytes, so the end of the file does not fall on a MiB boundary.
    const std::string content = pattern_bytes(0, 3 * MiB + 17);
    server->write("media", "Films/big.mkv", content);
    auto source = std::make_unique<SmbSource>(user());
    EXPECT_EQ(source->size("Films/big.mkv"), 3 * MiB + 17);

    auto stream = source->open("Films/big.mkv");
    EXPECT_EQ(read_at(*stream, 100, 100), content.substr(100, 100));
    EXPECT_EQ(read_at(*stream, 2 * MiB + 5, 300000), content.substr(2 * MiB + 5, 300000));
    EXPECT_EQ(read_at(*stream, 0, 10), content.substr(0, 10));
    EXPECT_EQ(stream->tell(), 10);
    // Seeking 7 back from the end gives (3 MiB + 17) − 7 = 3 MiB + 10, so read_all returns the
    // last 7 bytes.
    EXPECT_EQ(stream->seek(-7, ByteStream::Origin::End), 3 * MiB + 10);
    EXPECT_EQ(stream->read_all(), content.substr(3 * MiB + 10));
    EXPECT_EQ(stream->read(10), "");
    // Positions outside the file are clamped to it.
    EXPECT_EQ(stream->seek(10 * MiB), 3 * MiB + 17);
    // A negative position clamps to 0. The next seek then moves 4 forward from there, to 4.
    EXPECT_EQ(stream->seek(-5), 0);
    EXPECT_EQ(stream->seek(4, ByteStream::Origin::Current), 4);

    // The adapter goes (its session owner let it go while a film plays): the stream still reads.
    source.reset();
    // The stream still reads after its adapter has been destroyed.
    EXPECT_EQ(read_at(*stream, 1 * MiB, 1 * MiB), content.substr(1 * MiB, 1 * MiB));
    stream->close();
    // Once the stream is closed, a read throws instead of returning empty.
    EXPECT_THROW(stream->read(1), IoError);
}

TEST_F(Smb, TwoReadersOfOneAdapterAtOnce) {
    const std::string a = pattern_bytes(0, 6 * MiB);
    // Starting b's pattern at 12345 makes its bytes differ from a's at every offset, so reads
    // answered from the wrong file would show.
    const std::string b = pattern_bytes(12345, 6 * MiB);
    server->write("media", "a.mkv", a);
    server->write("media", "b.mkv", b);
    SmbSource source(user());
    // Atomic because both reader threads increment it.
    std::atomic<int> mismatches{0};
    auto reader = [&](const std::string& name, const std::string& expected) {
        auto stream = source.open(name);
        // Chunks out of order, so each read depends on its own position.
        for (int64_t chunk : {3, 0, 5, 1, 4, 2}) {
            if (read_at(*stream, chunk * MiB, MiB) != expected.substr(chunk * MiB, MiB)) ++mismatches;
            // Size lookups on the shared adapter run at the same time as the two reads and the
            // walks below.
            if (source.size(name) != 6 * MiB) ++mismatches;
        }
    };
    std::thread first(reader, "a.mkv", a);
    std::thread second(reader, "b.mkv", b);
    std::map<std::string, int64_t> listed;
    // The main thread walks the same adapter five times while both readers are running.
    for (int i = 0; i < 5; ++i) listed = walk(source);
    first.join();
    second.join();
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(listed.size(), 2u);
}

TEST_F(Smb, MissingFilesAndClimbingPaths) {
    server->write("media", "Films/gone.mkv", "soon gone");
    SmbSource source(user());
    // 9 is the length of "soon gone".
    EXPECT_EQ(walk(source), (std::map<std::string, int64_t>{{"Films/gone.mkv", 9}}));
    // Deleted between the listing and the read: an I/O error, which streaming answers as "file unavailable".
    fs::remove(server->folder("media") / "Films/gone.mkv");
    EXPECT_THROW(source.size("Films/gone.mkv"), IoError);
    EXPECT_THROW(source.open("Films/gone.mkv"), IoError);
    // Opening a folder as if it were a file is an IoError as well.
    EXPECT_THROW(source.open("Films"), IoError);
    // The message is the UNC path, with backslashes, followed by the system's error text.
    EXPECT_EQ(error_of([&] { source.size("Films/gone.mkv"); }),
              "\\\\127.0.0.1\\media\\Films\\gone.mkv: No such file or directory");

    server->write("public", "secret.mkv", "not below the root");
    // Rooted at "Films", each path below leads above the root: one level up, up through a folder,
    // or with backslashes into another share. open and size both refuse all three.
    SmbSource rooted(user("media", "Films"));
    for (const char* path : {"../gone.mkv", "a/../../x.mkv", "..\\..\\public\\secret.mkv"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(error_of([&] { rooted.open(path); }), "path escapes source root");
        EXPECT_THROW(rooted.size(path), PermissionError);
    }
    // A root that itself climbs out of the share is refused when the adapter is built.
    EXPECT_THROW(SmbSource(user("media", "../public")), PermissionError);
}

TEST_F(Smb, GuestsAndLogins) {
    server->write("public", "Open/film.mp4", "guest bytes");
    server->write("Films ünï 2", "Amélie 100%.mkv", "unicode share");

    SmbSource as_guest(guest());
    // Without credentials, the adapter logs in under the name "guest".
    EXPECT_EQ(as_guest.auth().username, "guest");
    EXPECT_EQ(walk(as_guest), (std::map<std::string, int64_t>{{"Open/film.mp4", 11}}));
    EXPECT_EQ(as_guest.open("Open/film.mp4")->read_all(), "guest bytes");

    SmbSource odd_share(user("Films ünï 2"));
    // A share name with spaces and non-ASCII letters is walked, read and tested like any other.
    EXPECT_EQ(walk(odd_share), (std::map<std::string, int64_t>{{"Amélie 100%.mkv", 13}}));
    EXPECT_EQ(odd_share.open("Amélie 100%.mkv")->read_all(), "unicode share");
    // The test message gives the share name as it is, without escaping.
    EXPECT_EQ(odd_share.test(), "OK — connected to //127.0.0.1/Films ünï 2, 1 entries");

    SmbSettings wrong_password = user();
    wrong_password.password = "not-" + server->password();
    SmbSettings domain_user = user();
    domain_user.domain = "WORKGROUP";
    SmbSettings no_share = user("nothing-here");
    SmbSettings closed_port = user();
    // A loopback port with nothing listening, so the connection is refused.
    closed_port.port = vidloom::testing::unused_loopback_port();
    SmbSettings bad_host = user();
    bad_host.host = "127.0.0.1/other@evil";

    struct Case {
        const char* name;
        SmbSettings settings;
        std::string message;  // empty: the login works
    };
    const std::string guest_refused =
        "Could not connect to 127.0.0.1: anonymous and guest access were both rejected. Add a username and "
        "password to this source. (Permission denied)";
    const Case cases[] = {
        {"guest on a user share", guest("media"), guest_refused},
        {"wrong password", wrong_password, "SMB connection to 127.0.0.1 failed: Permission denied"},
        {"user with a domain", domain_user, ""},
        {"share that does not exist", no_share, "SMB connection to 127.0.0.1 failed: No such file or directory"},
        {"nothing listening", closed_port, "SMB connection to 127.0.0.1 failed: Connection refused"},
    };
    // Building an SmbSource connects straight away. A case with an empty message must build
    // without throwing, and any other case must throw SmbConnectError with exactly that text.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            SmbSource source(c.settings);
            EXPECT_EQ("", c.message);
        } catch (const SmbConnectError& e) {
            EXPECT_EQ(e.what(), c.message);
            // The error text must never contain the password.
            EXPECT_EQ(std::string(e.what()).find(server->password()), std::string::npos);
        }
    }

    // Names that would change what the client's URL says are refused before anything is sent.
    SmbSettings no_share_name = user("");
    SmbSettings share_with_path = user("media/../public");
    // Invalid host and share names throw the base SourceError, whose message quotes the refused
    // name. An empty share leaves nothing after the colon.
    for (const auto& [settings, message] : {std::pair{bad_host, "invalid SMB host: 127.0.0.1/other@evil"},
                                            std::pair{no_share_name, "invalid SMB share: "},
                                            std::pair{share_with_path, "invalid SMB share: media/../public"}}) {
        SCOPED_TRACE(message);
        EXPECT_THROW(SmbSource{settings}, SourceError);
        EXPECT_EQ(error_of([&] { SmbSource source(settings); }), message);
    }
}

TEST_F(Smb, AHostThatNeverAnswersFailsAfterTheConnectionTimeOut) {
    // Accepts the connection and then says nothing, like a host that went away mid-handshake.
    core::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Zeroed, so sin_port is 0 and the kernel picks a free port on bind. getsockname below reads
    // that port back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The listener never calls accept. The kernel still completes the TCP handshake from the
    // backlog, but no SMB bytes ever come back.
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    SmbSettings silent = user();
    silent.port = ntohs(addr.sin_port);
    const std::string message = error_of([&] { SmbSource source(silent); });
    // rfind with position 0 checks only the prefix. The text after it depends on how the wait
    // ended.
    EXPECT_EQ(message.rfind("SMB connection to 127.0.0.1 failed: ", 0), 0u) << message;
}

TEST_F(Smb, FactoryReadsTheRowsShareSettings) {
    server->write("media", "Films/a.mkv", "row");
    catalogue::Source row;
    row.name = "NAS";
    row.kind = "smb";
    // The host comes from smb_host because host is empty. The share name comes from the config
    // JSON, and path becomes the root inside the share.
    row.smb_host = "127.0.0.1";  // host is empty: the older column is used
    row.host = "";
    row.port = server->port();
    row.config = R"({"share": "media"})";
    row.path = "Films";
    row.smb_username = SmbServer::USER;
    row.smb_password = server->password();
    auto source = build_source(row);
    std::map<std::string, int64_t> files;
    source->iter_files([&](const RemoteFile& f) { files.emplace(f.rel_path, f.size); });
    EXPECT_EQ(files, (std::map<std::string, int64_t>{{"a.mkv", 3}}));
    // An SMB source has no local path for its files.
    EXPECT_EQ(source->local_path("a.mkv"), std::nullopt);

    // The newer columns win over the older ones: a wrong password in username/password is used.
    row.username = SmbServer::USER;
    // username and password take precedence over smb_username and smb_password, so this wrong
    // password is the one that gets sent.
    row.password = "wrong";
    EXPECT_EQ(error_of([&] { build_source(row); }), "SMB connection to 127.0.0.1 failed: Permission denied");
}

}  // namespace
}  // namespace vidloom::sources
