// The WebDAV source against a local fake that records the wire (requests, ranges, odd listings) and against a
// real rclone WebDAV server on loopback.
#include "sources/webdav.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <map>
#include <set>

#include "http/http.h"
#include "support/fake_http.h"
#include "support/file_source_checks.h"
#include "support/remote_servers.h"
#include "support/temp_dir.h"

namespace vidloom::sources {
namespace {

namespace fs = std::filesystem;
using vidloom::testing::FakeHttpService;
using vidloom::testing::pattern_bytes;
using vidloom::testing::RcloneWebDav;
using vidloom::testing::TempDir;
using vidloom::testing::walk;

// Wraps response elements in a DAV: multistatus document, with the D prefix a WebDAV server would
// use.
std::string multistatus(const std::string& responses) {
    return R"(<?xml version="1.0" encoding="utf-8"?><D:multistatus xmlns:D="DAV:">)" + responses + "</D:multistatus>";
}

// Builds one response element. A folder is marked as a collection, and the length is added only
// when one is given, so an entry with no length can be tested. The status is always 200.
std::string entry(const std::string& href, bool dir, const std::string& length = "") {
    std::string prop = dir ? "<D:resourcetype><D:collection/></D:resourcetype>" : "<D:resourcetype/>";
    if (!length.empty()) prop += "<D:getcontentlength>" + length + "</D:getcontentlength>";
    return "<D:response><D:href>" + href + "</D:href><D:propstat><D:prop>" + prop +
           "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
}

// 207 Multi-Status with an XML content type, as a real PROPFIND answer has.
http::Response dav_answer(std::string body) {
    auto response = http::Response::text(207, std::move(body), "application/xml; charset=utf-8");
    return response;
}

TEST(WebDavFakeTest, ListingSendsThePropfindAndKeepsOnlyEntriesBelowTheFolder) {
    FakeHttpService fake;
    fake.on("PROPFIND", "/dav/Films", [](const http::Request&) {
        // The folder's own entry is not a child. The percent-encoded name must come back decoded.
        // The absolute URL on another host is followed by its path only. The entry with no length
        // counts as size 0. Both the "/dav/Other" entry and the one whose ".." leads there fall
        // outside "Films" and are dropped.
        return dav_answer(multistatus(entry("/dav/Films/", true) + entry("/dav/Films/A%20B%20(C).mkv", false, "1000") +
                                      entry("http://elsewhere.invalid/dav/Films/Sub/", true) +
                                      entry("/dav/Films/Sub2/", true) + entry("/dav/Films/nolength.mkv", false) +
                                      entry("/dav/Other/escaped.mkv", false, "5") +
                                      entry("/dav/Films/../Other/dots.mkv", false, "5")));
    });
    // Two hrefs lead to one folder: it is listed once.
    fake.on("PROPFIND", "/dav/Films/Sub", [](const http::Request&) {
        // Sub lists Sub2 and Sub2 lists Sub back. Each must be requested only once, as the two
        // request counts below check, or the walk would go round forever.
        return dav_answer(multistatus(entry("/dav/Films/Sub/", true) + entry("/dav/Films/Sub/e1.mkv", false, "7") +
                                      entry("/dav/Films/Sub2/", true)));
    });
    fake.on("PROPFIND", "/dav/Films/Sub2", [](const http::Request&) {
        return dav_answer(multistatus(entry("/dav/Films/Sub2/", true) + entry("/dav/Films/Sub/", true)));
    });
    // A base URL with a trailing slash and a root with slashes at both ends are joined into
    // "/dav/Films", the path the handlers listen on.
    WebDavSource source({.base_url = fake.base_url() + "/dav/", .root = "/Films/", .username = "u", .password = "p"});

    const auto files = walk(source);
    EXPECT_EQ(files, (std::map<std::string, int64_t>{{"A B (C).mkv", 1000}, {"nolength.mkv", 0}, {"Sub/e1.mkv", 7}}));
    EXPECT_EQ(fake.requests_to("/dav/Films/Sub").size(), 1u);
    EXPECT_EQ(fake.requests_to("/dav/Films/Sub2").size(), 1u);

    const auto first = fake.requests_to("/dav/Films").at(0);
    EXPECT_EQ(first.method, "PROPFIND");
    // Depth 1 asks for one level per request, so the walk sends a new PROPFIND for each folder.
    EXPECT_EQ(first.header("Depth"), "1");
    EXPECT_EQ(first.header("Content-Type"), "application/xml");
    EXPECT_EQ(
        first.body,
        R"(<?xml version="1.0"?><d:propfind xmlns:d="DAV:"><d:prop><d:resourcetype/><d:getcontentlength/></d:prop></d:propfind>)");
    // Credentials were given, so the request carries an Authorization header. Its value is not
    // checked.
    EXPECT_TRUE(first.header("Authorization").has_value());

    // Counts the root listing only: Sub and Sub2 as folders, and the two files that lie below
    // Films. The two out-of-root entries are not counted.
    EXPECT_EQ(source.test(), "connected — 2 folders, 2 files at the root");
    EXPECT_EQ(source.siblings("Sub/e1.mkv"), std::vector<std::string>{"e1.mkv"});
    // WebDAV siblings are files only, in listing order. Sub and Sub2 are left out, unlike the SMB
    // adapter, which includes folders.
    EXPECT_EQ(source.siblings("A B (C).mkv"), (std::vector<std::string>{"A B (C).mkv", "nolength.mkv"}));
}

TEST(WebDavFakeTest, BadListingsFailAndNeverLookEmpty) {
    struct Case {
        const char* name;
        int status;
        std::string body;
    };
    // Every case must fail as an IoError rather than read as an empty folder: a length with
    // trailing letters, a negative length, a 401, truncated XML, and documents that declare
    // entities, internal or external.
    const std::vector<Case> cases = {
        {"non-integer length", 207, multistatus(entry("/x.mkv", false, "12abc"))},
        {"negative length", 207, multistatus(entry("/x.mkv", false, "-3"))},
        {"refused", 401, "no"},
        {"not XML", 207, "<D:multistatus xmlns:D=\"DAV:\"><D:response>"},
        {"entity expansion", 207,
         R"(<?xml version="1.0"?><!DOCTYPE d [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">]>)"
         R"(<D:multistatus xmlns:D="DAV:"><D:response><D:href>/&b;</D:href></D:response></D:multistatus>)"},
        {"external entity", 207,
         R"(<?xml version="1.0"?><!DOCTYPE d [<!ENTITY x SYSTEM "file:///etc/passwd">]>)"
         R"(<D:multistatus xmlns:D="DAV:"><D:response><D:href>/&x;</D:href></D:response></D:multistatus>)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHttpService fake;
        fake.on("PROPFIND", "/",
                [&](const http::Request&) { return http::Response::text(c.status, c.body, "application/xml"); });
        WebDavSource source({.base_url = fake.base_url()});
        size_t visited = 0;
        EXPECT_THROW(source.iter_files([&](const RemoteFile&) { ++visited; }), IoError);
        EXPECT_EQ(visited, 0u);
        EXPECT_THROW(source.test(), IoError);
        // siblings turns the same failure into an empty list instead of throwing.
        EXPECT_TRUE(source.siblings("x.mkv").empty());
    }
}

// A listing of 100,000 entries generated as it is sent, so the only large thing in this process is what the
// source keeps of it.
class HugeListing : public http::BodyStream {
public:
    // pending_ holds generated text and offset_ counts how much of it has been handed out.
    // Generation starts with the document header and the root folder's own entry.
    explicit HugeListing(size_t count) : count_(count) {
        pending_ = R"(<?xml version="1.0"?><D:multistatus xmlns:D="DAV:">)" + entry("/", true);
    }
    size_t read(std::span<char> buffer) override {
        // Refills only while fewer unsent bytes remain than the caller asked for. It drops the
        // part already sent, then appends the next entry, or the closing tag once next_ reaches
        // count_. pending_ therefore stays around one buffer plus one entry in size.
        while (pending_.size() - offset_ < buffer.size() && next_ <= count_) {
            pending_.erase(0, offset_);
            offset_ = 0;
            pending_ += next_ < count_ ? entry("/folder/Some.Long.Film.Name.2024.1080p.WEB-DL.x264-GROUP." +
                                                   std::to_string(next_) + ".mkv",
                                               false, "123456789")
                                       : "</D:multistatus>";
            ++next_;
        }
        // Returns 0 once the closing tag has been sent and next_ has passed count_, which ends the
        // body.
        const size_t n = std::min(buffer.size(), pending_.size() - offset_);
        std::copy_n(pending_.data() + offset_, n, buffer.data());
        offset_ += n;
        return n;
    }

private:
    size_t count_;
    size_t next_ = 0;
    std::string pending_;
    size_t offset_ = 0;
};

// ru_maxrss is the peak resident size, in KiB on Linux. Comparing two readings shows only growth
// above the earlier peak.
long max_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST(WebDavFakeTest, AHugeListingIsReadWithBoundedMemory) {
    static constexpr size_t COUNT = 100'000;
    FakeHttpService fake;
    fake.on("PROPFIND", "/", [](const http::Request&) {
        http::Response response;
        response.status = 207;
        response.headers.set("Content-Type", "application/xml");
        response.body = std::make_unique<HugeListing>(COUNT);
        return response;
    });
    WebDavSource source({.base_url = fake.base_url()});
    const long before = max_rss_kib();
    // Lists the root directly. The root's own entry is not returned, so the result should hold
    // exactly COUNT files.
    const auto entries = source.propfind("");
    // Integer division turns KiB into whole MiB.
    const long grown_mib = (max_rss_kib() - before) / 1024;
    ASSERT_EQ(entries.size(), COUNT);
    // The last generated index is 99999, and rel_path has no leading slash.
    EXPECT_EQ(entries.back().rel_path, "folder/Some.Long.Film.Name.2024.1080p.WEB-DL.x264-GROUP.99999.mkv");
    // The answer is about 30 MiB of XML; a whole-document parse would hold several times that. Under
    // AddressSanitizer freed memory sits in quarantine, so the peak says nothing about the parser there.
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(grown_mib, 40) << "memory grew by " << grown_mib << " MiB";
#else
    (void)grown_mib;
#endif
}

// With count_ at the largest size_t, the closing tag is never reached, so the body goes on without
// end.
TEST(WebDavFakeTest, AListingThatNeverEndsIsCutOff) {
    FakeHttpService fake;
    fake.on("PROPFIND", "/", [](const http::Request&) {
        http::Response response;
        response.status = 207;
        response.headers.set("Content-Type", "application/xml");
        response.body = std::make_unique<HugeListing>(std::numeric_limits<size_t>::max());
        return response;
    });
    // The cap is set low so the cut comes after 1000 entries. The error text must name the cap.
    WebDavSource source({.base_url = fake.base_url(), .max_listing_entries = 1000});
    try {
        source.propfind("");
        FAIL() << "an endless listing was accepted";
    } catch (const IoError& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("the listing holds more than 1000 entries"));
    }
}

// Opening sends only a HEAD to learn the size. Seeks send nothing, and each read after a jump asks
// for a range from the position to the last byte, 999 for 1000 bytes.
TEST(WebDavFakeTest, ReadsAskForRangesAndSeeksSendNothing) {
    FakeHttpService fake;
    constexpr uint64_t SIZE = 1000;
    auto probe = std::make_shared<vidloom::testing::BodyProbe>();
    fake.on("HEAD", "/f.mkv", [&](const http::Request& request) {
        return vidloom::testing::pattern_answer(request, SIZE, vidloom::testing::RangeSupport::Honour);
    });
    fake.on("GET", "/f.mkv", [&](const http::Request& request) {
        return vidloom::testing::pattern_answer(request, SIZE, vidloom::testing::RangeSupport::Honour);
    });
    WebDavSource source({.base_url = fake.base_url()});
    auto stream = source.open("f.mkv");
    ASSERT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(fake.requests().at(0).method, "HEAD");

    stream->seek(100);
    EXPECT_EQ(stream->read_all(), pattern_bytes(100, 900));
    // A jump to 990 opens a new request, bytes=990-999, which yields 10 bytes and then an empty
    // read at the end.
    EXPECT_EQ(stream->seek(990), 990);
    EXPECT_EQ(stream->read(4096), pattern_bytes(990, 10));
    EXPECT_EQ(stream->read(4096), "");
    // These three seeks only clamp or move the position, without sending anything. -5 clamps to 0,
    // 10 past the end clamps to 1000, and 10 back from there gives 990.
    EXPECT_EQ(stream->seek(-5), 0);
    EXPECT_EQ(stream->seek(10, ByteStream::Origin::End), static_cast<int64_t>(SIZE));
    EXPECT_EQ(stream->seek(-10, ByteStream::Origin::Current), 990);
    // Only this seek followed by a read sends a request, which is the third range, bytes=10-999.
    EXPECT_EQ(stream->seek(10), 10);
    EXPECT_EQ(stream->read(5), pattern_bytes(10, 5));
    EXPECT_EQ(stream->read(5), pattern_bytes(15, 5));  // sequential: the open answer goes on

    std::vector<std::string> ranges;
    for (const auto& r : fake.requests_to("/f.mkv")) {
        if (r.method == "GET") ranges.push_back(r.header("Range").value_or("none"));
    }
    EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=100-999", "bytes=990-999", "bytes=10-999"}));
}

// gets is captured by reference and counts every GET the handler answers.
TEST(WebDavFakeTest, ABrokenAnswerIsAskedForAgainFromWhereItStopped) {
    FakeHttpService fake;
    constexpr uint64_t SIZE = 2'000'000;
    int gets = 0;
    fake.on("HEAD", "/f.mkv", [&](const http::Request& request) {
        return vidloom::testing::pattern_answer(request, SIZE, vidloom::testing::RangeSupport::Honour);
    });
    fake.on("GET", "/f.mkv", [&](const http::Request& request) {
        auto probe = std::make_shared<vidloom::testing::BodyProbe>();
        // The first answer stops after 300,000 bytes. read_all must still return all 2,000,000
        // bytes with just one more request.
        if (gets++ == 0) probe->cut_after = 300'000;  // the first connection drops part-way
        return vidloom::testing::pattern_answer(request, SIZE, vidloom::testing::RangeSupport::Honour, probe);
    });
    WebDavSource source({.base_url = fake.base_url()});
    auto stream = source.open("f.mkv");
    EXPECT_EQ(stream->read_all(), pattern_bytes(0, SIZE));
    EXPECT_EQ(gets, 2);
}

// Ignore makes the fake answer 200 with the whole body whatever Range asks for.
TEST(WebDavFakeTest, AServerThatIgnoresRangesIsReadFromTheStartOnly) {
    FakeHttpService fake;
    constexpr uint64_t SIZE = 5'000'000;
    auto probe = std::make_shared<vidloom::testing::BodyProbe>();
    fake.on("HEAD", "/f.mkv", [&](const http::Request& request) {
        return vidloom::testing::pattern_answer(request, SIZE, vidloom::testing::RangeSupport::Ignore);
    });
    fake.on("GET", "/f.mkv", [&](const http::Request& request) {
        return vidloom::testing::pattern_answer(request, SIZE, vidloom::testing::RangeSupport::Ignore, probe);
    });
    WebDavSource source({.base_url = fake.base_url()});
    auto stream = source.open("f.mkv");
    // A read from the start works, because the full body begins at offset 0 anyway.
    EXPECT_EQ(stream->read(1000), pattern_bytes(0, 1000));
    stream->seek(4'000'000);
    // After a jump to 4,000,000, the adapter throws instead of returning bytes from the wrong
    // place.
    EXPECT_THROW(stream->read(1000), IoError);
    // One probe is shared by both answers, so produced() counts everything the fake generated
    // across the two connections.
    stream.reset();
    // Neither answer was read to its end: the connection was dropped, not drained.
    EXPECT_LT(probe->produced(), SIZE);
}

// A real share on disk: a film whose name has an accented letter, spaces and brackets, its .srt,
// an episode, and a "loop" link from Shows to its parent that makes a cycle. dir is declared
// first, so share is built from a folder that already exists.
struct RealServer {
    TempDir dir;
    fs::path share = dir / "share";
    std::string name = "Été (2019) A B.mkv";
    // 3 MiB + 17 bytes, so the final seek reads a tail that does not end on a MiB boundary.
    std::string content = pattern_bytes(0, 3 * 1024 * 1024 + 17);

    RealServer() {
        dir.write("share/Films/" + name, content);
        dir.write("share/Films/" + std::string("Été (2019) A B.srt"), "1\n");
        dir.write("share/Shows/S01/e1.mkv", "xyz");
        fs::create_directory_symlink("..", share / "Shows" / "loop");
    }
};

TEST(WebDavRealServerTest, WalksReadsAndSeeksAgainstRclone) {
    RealServer fixture;
    RcloneWebDav server(fixture.share);
    WebDavSource source({.base_url = server.url(), .username = server.user(), .password = server.password()});
    std::vector<SkippedFolder> skipped;
    // The walk must finish despite the link cycle, and report no skipped folders.
    const auto files = walk(source, &skipped);
    const std::string film = "Films/" + fixture.name;
    EXPECT_EQ(files.at(film), static_cast<int64_t>(fixture.content.size()));
    EXPECT_EQ(files.at("Shows/S01/e1.mkv"), 3);
    EXPECT_EQ(files.size(), 3u);
    EXPECT_TRUE(skipped.empty());

    auto stream = source.open(film);
    EXPECT_EQ(stream->read_all(), fixture.content);
    // 1,000,001 is an odd offset well inside the file, so the ranged read cannot line up with any
    // block size.
    stream->seek(1'000'001);
    EXPECT_EQ(stream->read(100), fixture.content.substr(1'000'001, 100));
    stream->seek(-17, ByteStream::Origin::End);
    EXPECT_EQ(stream->read_all(), fixture.content.substr(fixture.content.size() - 17));
    auto siblings = source.siblings(film);
    std::sort(siblings.begin(), siblings.end());
    EXPECT_EQ(siblings, (std::vector<std::string>{"Été (2019) A B.mkv", "Été (2019) A B.srt"}));
    // The share root holds only the Films and Shows folders.
    EXPECT_EQ(source.test(), "connected — 2 folders, 0 files at the root");
    // A missing file is an IoError on size, not a size of 0.
    EXPECT_THROW(source.size("Films/absent.mkv"), IoError);

    // A wrong password fails both the test and the open with IoError.
    WebDavSource wrong({.base_url = server.url(), .username = server.user(), .password = "wrong"});
    EXPECT_THROW(wrong.test(), IoError);
    EXPECT_THROW(wrong.open(film), IoError);
}

TEST(WebDavRealServerTest, HttpsWithAHomeCertificateAuthority) {
    RealServer fixture;
    const auto cert = vidloom::testing::make_test_certificate(fixture.dir.path());
    RcloneWebDav server(fixture.share, {.tls = &cert});
    WebDavSource untrusted(
        {.base_url = server.url(), .root = "Films", .username = server.user(), .password = server.password()});
    // The certificate is self-made, so the default trust check refuses it.
    EXPECT_THROW(untrusted.test(), IoError);
    WebDavSource insecure({.base_url = server.url(),
                           .root = "Films",
                           .username = server.user(),
                           .password = server.password(),
                           .verify = false});
    // With verification off the connection works. The root "Films" holds 0 folders and the 2
    // files, the film and its .srt.
    EXPECT_EQ(insecure.test(), "connected — 0 folders, 2 files at the root");
    vidloom::testing::ScopedEnv env;
    // SSL_CERT_FILE points TLS at the test certificate, so a source with verification on trusts
    // it.
    env.set("SSL_CERT_FILE", cert.cert.string());
    WebDavSource trusted(
        {.base_url = server.url(), .root = "Films", .username = server.user(), .password = server.password()});
    // The root is "Films", so the film is opened by its bare name.
    EXPECT_EQ(trusted.open(fixture.name)->read_all(), fixture.content);
}

}  // namespace
}  // namespace vidloom::sources
