// Adding a local folder and scanning it, against the real server: what is refused before it is stored, and what a
// finished scan says about its outcome.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "library/scanner.h"
#include "support/api_call.h"
#include "support/fake_tmdb.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace vidloom::api {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vidloom::testing::api_call;
using vidloom::testing::FakeTmdb;
using vidloom::testing::scan_and_wait;
using vidloom::testing::ServerProcess;
using vidloom::testing::TempDir;

// Builds the body of a local source named "Films"; every request in this file sends it to create
// or test a source, and only the path differs between them.
json local_source(const std::string& path) { return json{{"name", "Films"}, {"kind", "local"}, {"path", path}}; }

// Takes a folder's permissions away for a scope.
class Locked {
public:
    // Mode 0 takes read and search rights from the owner too, so a server not running as root
    // cannot list the folder.
    explicit Locked(fs::path folder) : folder_(std::move(folder)) { ::chmod(folder_.c_str(), 0); }
    // Gives the folder 0755 back when the scope ends; declared after the TempDir in the test, the
    // lock is destroyed first, so the folder is readable again before the TempDir goes away.
    ~Locked() { ::chmod(folder_.c_str(), 0755); }
    // Copies are deleted so that one folder gets one lock and one restore, not a second chmod from
    // a copy's destructor.
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    fs::path folder_;
};

// Each bad path must be refused with 400 and an exact detail on create, reported with the same
// words by the form's test, and leave nothing stored.
TEST(Folders, AFolderThatCannotBeReadIsRefusedBeforeItIsStored) {
    TempDir media;
    media.write("film.mkv", "x");
    const fs::path root = media.path();
    ServerProcess server;
    // Each case pairs a trace label with the path sent and the detail expected, which must be
    // identical in the create error and the test error.
    struct Case {
        const char* name;
        std::string path;
        std::string detail;
    };
    // "missing" is built under the temp root but never created, so only the existence check can
    // fail; "a file" names film.mkv written above, which exists but is not a directory.
    const std::vector<Case> cases = {
        {"relative", "films/new", "path must be absolute: films/new"},
        {"dot relative", "./films", "path must be absolute: ./films"},
        {"empty", "", "path is required: give the folder's absolute path"},
        {"missing", (root / "gone").string(), "path does not exist: " + (root / "gone").string()},
        {"a file", (root / "film.mkv").string(), "not a directory: " + (root / "film.mkv").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto created = api_call(server.port(), "POST", "/api/sources", local_source(c.path));
        EXPECT_EQ(created.status, 400) << created.body.dump();
        EXPECT_EQ(created.body, json({{"detail", c.detail}}));
        // The form's test says the same, as a failed test.
        const auto tested = api_call(server.port(), "POST", "/api/sources/test", local_source(c.path));
        // The test endpoint answers 200 even for a bad path; its verdict is the ok field of the
        // body, not the status.
        EXPECT_EQ(tested.status, 200);
        EXPECT_EQ(tested.body, json({{"ok", false}, {"error", c.detail}}));
    }
    // Still an empty array after all five cases, which shows that a refused path never reaches
    // storage.
    EXPECT_EQ(api_call(server.port(), "GET", "/api/sources").body, json::array());

    // A stored source moved to a relative path is refused the same way; its own folder stays.
    const auto created = api_call(server.port(), "POST", "/api/sources", local_source(root.string()));
    // An existing absolute folder is accepted; ASSERT stops here because the id read below comes
    // from this answer.
    ASSERT_EQ(created.status, 200) << created.body.dump();
    const std::string path = "/api/sources/" + std::to_string(created.body["id"].get<int64_t>());
    // The PATCH carries only the path, so its refusal concerns that field alone.
    const auto moved = api_call(server.port(), "PATCH", path, json{{"path", "films"}});
    EXPECT_EQ(moved.status, 400);
    EXPECT_EQ(moved.body, json({{"detail", "path must be absolute: films"}}));
    // The stored path is still the temp root, so the refused PATCH changed nothing.
    EXPECT_EQ(api_call(server.port(), "GET", "/api/sources").body[0]["path"], root.string());
}

TEST(Folders, WithoutTheFolderCheckAnyAbsolutePathIsStored) {
    TempDir media;
    // With VIDLOOM_CHECK_NEW_FOLDERS set to "0", the server skips the check that the folder exists
    // and is readable.
    ServerProcess server(std::map<std::string, std::string>{{"VIDLOOM_CHECK_NEW_FOLDERS", "0"}});
    const std::string missing = (media.path() / "not-mounted-yet").string();
    const auto created = api_call(server.port(), "POST", "/api/sources", local_source(missing));
    EXPECT_EQ(created.status, 200) << created.body.dump();
    // The path is stored and echoed back as sent, although nothing exists there.
    EXPECT_EQ(created.body["path"], missing);
    // A relative path is still refused: it never named a folder the user could know.
    const auto relative = api_call(server.port(), "POST", "/api/sources", local_source("films"));
    // Turning the check off does not lift the rule that the path must be absolute.
    EXPECT_EQ(relative.status, 400);
    EXPECT_EQ(relative.body, json({{"detail", "path must be absolute: films"}}));
}

TEST(Folders, AFolderWithoutPermissionIsRefused) {
    // Root ignores mode 0, so the refusal could not be observed; the test is skipped instead of
    // failing.
    if (::geteuid() == 0) GTEST_SKIP() << "running as root, which may read any folder";
    TempDir media;
    const fs::path folder = media.path() / "locked";
    fs::create_directory(folder);
    // The lock is taken before the server starts and held until the test ends.
    const Locked locked(folder);
    ServerProcess server;
    const auto created = api_call(server.port(), "POST", "/api/sources", local_source(folder.string()));
    EXPECT_EQ(created.status, 400);
    // The detail carries the folder's path followed by the system's error text.
    EXPECT_EQ(created.body, json({{"detail", "cannot read folder " + folder.string() + ": Permission denied"}}));
    EXPECT_EQ(api_call(server.port(), "GET", "/api/sources").body, json::array());
}

// A finished scan says when the folder held no video, and when lookups were off; both, empty folder first.
TEST(Folders, AFinishedScanSaysWhatItCouldNotDo) {
    // One folder stays empty and the other holds one file named as title and year, so a lookup can
    // match it.
    TempDir empty, films;
    films.write("Inception (2010).mkv", "x");
    // A single fake lookup service serves every case; its base URL reaches each server through
    // VIDLOOM_TMDB_BASE.
    FakeTmdb tmdb;
    struct Case {
        const char* name;
        bool key;
        // A reference: the cases are only used while both TempDirs above are alive.
        const TempDir& folder;
        // nullopt means the final status must carry no message at all, and its matched count must
        // be 1.
        std::optional<std::string> message;
    };
    const std::string lookups_off = library::LOOKUPS_OFF_MESSAGE;
    const std::string nothing_in = "no video files found in " + empty.path().string();
    // With both notes the message is "no video files found in <empty dir>; " followed by the
    // lookups-off text, the empty-folder note first.
    const std::vector<Case> cases = {
        {"empty, lookups off", false, empty, nothing_in + "; " + lookups_off},
        {"empty, lookups on", true, empty, nothing_in},
        {"films, lookups off", false, films, lookups_off},
        {"films, lookups on", true, films, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, std::string> env = {{"VIDLOOM_TMDB_BASE", tmdb.base_url()}};
        // Lookups count as on only when TMDB_API_KEY is present; the cases differ in nothing else.
        if (c.key) env["TMDB_API_KEY"] = "test-key";
        // A new server for each case, so no source or key carries over from the one before.
        ServerProcess server(env);
        const auto created = api_call(server.port(), "POST", "/api/sources", local_source(c.folder.path().string()));
        ASSERT_EQ(created.status, 200) << created.body.dump();
        const json status = scan_and_wait(server.port(), created.body["id"].get<int64_t>());
        // The state is "done" in every case: an empty folder or missing lookups are reported in
        // the message, not as an error.
        EXPECT_EQ(status["state"], "done") << status.dump();
        if (c.message) {
            EXPECT_EQ(status["message"], *c.message) << status.dump();
        } else {
            EXPECT_FALSE(status.contains("message")) << status.dump();
            EXPECT_EQ(status["matched"], 1);
        }
    }
}

}  // namespace
}  // namespace vidloom::api
