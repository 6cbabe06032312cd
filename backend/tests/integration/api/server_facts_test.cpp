// What the server tells about itself (version, folders, sizes, media tools) and the clearing of finished
// transcodes' files, against the real server.
#include "api/server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "core/version.h"
#include "support/api_call.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace vidloom::api {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vidloom::testing::api_call;
using vidloom::testing::ServerProcess;
using vidloom::testing::TempDir;

TEST(ServerFacts, HealthAndFactsTellTheVersion) {
    ServerProcess server;
    const auto health = api_call(server.port(), "GET", "/api/health");
    ASSERT_EQ(health.status, 200);
    EXPECT_EQ(health.body, json({{"ok", true}, {"version", build_version()}}));
    EXPECT_TRUE(std::regex_match(build_version(), std::regex(R"(\d+\.\d+\.\d+(\+g[0-9a-f]{7,})?)"))) << build_version();

    const auto facts = api_call(server.port(), "GET", "/api/server");
    ASSERT_EQ(facts.status, 200) << facts.body.dump();
    EXPECT_EQ(facts.body["version"], build_version());
    EXPECT_EQ(fs::path(facts.body["data_dir"].get<std::string>()), server.data_dir());
    EXPECT_EQ(fs::path(facts.body["transcode_dir"].get<std::string>()), server.data_dir() / "transcode");
    EXPECT_GE(facts.body["catalogue_bytes"].get<int64_t>(), fs::file_size(server.data_dir() / "vidloom.db"));
    EXPECT_EQ(facts.body["transcode_bytes"], 0);
    for (const char* tool : {"ffmpeg", "ffprobe"}) {
        SCOPED_TRACE(tool);
        const json& t = facts.body[tool];
        EXPECT_EQ(t["found"], true);
        EXPECT_TRUE(fs::exists(t["path"].get<std::string>()));
        EXPECT_EQ(t["version"].get<std::string>().rfind(std::string(tool) + " version ", 0), 0u) << t.dump();
    }
}

TEST(ServerFacts, AMissingToolIsAVisibleLine) {
    TempDir tools;
    // Found, but not a program that answers "-version": there, without a version.
    const fs::path mute = tools.write("mute-ffprobe", "#!/bin/sh\nexit 1\n");
    fs::permissions(mute, fs::perms::owner_all);
    ServerProcess server({{"FFMPEG_BIN", (tools / "no-ffmpeg").string()}, {"FFPROBE_BIN", mute.string()}});
    const auto facts = api_call(server.port(), "GET", "/api/server");
    ASSERT_EQ(facts.status, 200);
    EXPECT_EQ(facts.body["ffmpeg"], json({{"found", false}, {"path", nullptr}, {"version", nullptr}}));
    EXPECT_EQ(facts.body["ffprobe"], json({{"found", true}, {"path", mute.string()}, {"version", nullptr}}));
}

TEST(ServerFacts, ClearingRemovesFilesNoTranscodeOwnsAndTellsTheBytes) {
    ServerProcess server;
    // Left by an earlier run of the server: no session owns it.
    const fs::path left = server.data_dir() / "transcode" / "5_a0_o0";
    fs::create_directories(left);
    {
        std::ofstream(left / "index.m3u8") << std::string(100, '#');
        std::ofstream(left / "seg00000.ts") << std::string(900, 'x');
    }
    EXPECT_EQ(api_call(server.port(), "GET", "/api/server").body["transcode_bytes"], 1000);
    const auto cleared = api_call(server.port(), "POST", "/api/server/transcode/clear");
    ASSERT_EQ(cleared.status, 200);
    EXPECT_EQ(cleared.body, json({{"freed_bytes", 1000}, {"transcode_bytes", 0}}));
    EXPECT_FALSE(fs::exists(left));
    EXPECT_TRUE(fs::is_directory(server.data_dir() / "transcode"));
}

}  // namespace
}  // namespace vidloom::api
