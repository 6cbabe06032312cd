// The vidloom command line as users run it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "core/process.h"
#include "core/version.h"
#include "support/temp_dir.h"

namespace vidloom {
namespace {

using nlohmann::json;
using vidloom::testing::ScopedEnv;
using vidloom::testing::TempDir;

process::RunResult vidloom_cli(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    args.insert(args.begin(), VIDLOOM_EXECUTABLE);
    process::RunOptions options;
    options.stdin_data = std::move(input);
    options.timeout = std::chrono::seconds(20);
    return process::run(args, options);
}

TEST(Cli, UsageErrorsExitWithTwo) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"serve", "--port", "70000"}, {"serve", "--port", "http"}, {"--bogus"}, {}, {"serve", "--nope"}}) {
        const auto r = vidloom_cli(args);
        EXPECT_EQ(r.exit_code, 2) << ::testing::PrintToString(args);
        EXPECT_FALSE(r.err_tail.empty());
    }
    const auto version = vidloom_cli({"--version"});
    EXPECT_EQ(version.exit_code, 0);
    // The project's version, and the commit it was built from when built from a checkout.
    EXPECT_TRUE(std::regex_match(version.out, std::regex(R"(vidloom 0\.1\.0(\+g[0-9a-f]{7,})?\n)"))) << version.out;
    EXPECT_EQ(version.out, "vidloom " + build_version() + "\n");
}

class ServeStartup : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("VIDLOOM_BACKEND_DIR", backend.path().string());
        env.set("VIDLOOM_DATA_DIR", (backend / "data").string());
        env.unset("VIDLOOM_INTRO_SECONDS");
    }
    ScopedEnv env;
    TempDir backend;
};

TEST_F(ServeStartup, BadIntroSecondsStopsBeforeCreatingAnything) {
    env.set("VIDLOOM_INTRO_SECONDS", "1.5");
    const auto r = vidloom_cli({"serve", "--host", "127.0.0.1", "--port", "0"});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err_tail.find("VIDLOOM_INTRO_SECONDS"), std::string::npos);
    EXPECT_EQ(std::count(r.err_tail.begin(), r.err_tail.end(), '\n'), 1);
    EXPECT_FALSE(std::filesystem::exists(backend / "data"));
}

TEST_F(ServeStartup, DataDirInTheWayOfAFile) {
    backend.write("file", "x");
    env.set("VIDLOOM_DATA_DIR", (backend / "file" / "data").string());
    const auto r = vidloom_cli({"serve", "--host", "127.0.0.1", "--port", "0"});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err_tail.find((backend / "file" / "data").string()), std::string::npos);
}

TEST_F(ServeStartup, ACatalogueThatIsNotADatabaseIsKeptAsItIs) {
    const std::string content = "these are my notes, not a database\n" + std::string(5000, '#');
    backend.write("data/vidloom.db", content);
    const auto r = vidloom_cli({"serve", "--host", "127.0.0.1", "--port", "0"});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err_tail.find("vidloom.db"), std::string::npos);
    EXPECT_EQ(vidloom::testing::read_file(backend / "data" / "vidloom.db"), content);
}

TEST(Cli, ParseNameWritesOneJsonLinePerName) {
    const std::string input =
        "Show.Name.S02E05.720p.WEB-DL.mkv\n"
        "\xff\xfe broken bytes.mkv\n"
        "\n"
        "The.Matrix.1999.1080p.BluRay.x264-GRP.mkv\n"
        "Show.S01E01-E03.mkv";
    const auto r = vidloom_cli({"parse-name"}, input);
    ASSERT_EQ(r.exit_code, 0) << r.err_tail;
    std::vector<json> lines;
    std::istringstream out(r.out);
    for (std::string line; std::getline(out, line);) lines.push_back(json::parse(line));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0]["title"], "Show Name");
    EXPECT_EQ(lines[0]["season"], 2);
    EXPECT_EQ(lines[0]["episode"], 5);
    EXPECT_EQ(lines[0]["type"], "episode");
    EXPECT_EQ(lines[3]["title"], "The Matrix");
    EXPECT_EQ(lines[3]["year"], 1999);
    EXPECT_EQ(lines[3]["type"], "movie");
    EXPECT_EQ(lines[4]["episode"], json::array({1, 2, 3}));
}

}  // namespace
}  // namespace vidloom
