/*
 * Checks how a data directory's server id is made and kept. The first call makes a 16-digit
 * lower-case hex id and stores it in the file server-id, and later calls read that file back. When
 * the file holds no text, or cannot be stored at all, the id is derived from the host name and the
 * directory instead.
 */
#include "account/server_id.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace vidloom::account {
namespace {

namespace fs = std::filesystem;
using vidloom::testing::read_file;
using vidloom::testing::TempDir;

// An empty string also passes, because find_first_not_of returns npos when there is nothing to
// search.
bool lower_hex(const std::string& s) { return s.find_first_not_of("0123456789abcdef") == std::string::npos; }

TEST(ServerId, MadeOnceThenReadBack) {
    TempDir data;
    const std::string id = server_id(data.path(), "studio");
    ASSERT_EQ(id.size(), 16u);
    EXPECT_TRUE(lower_hex(id)) << id;
    EXPECT_EQ(id[12], '4');                        // the version digit of a version 4 UUID
    EXPECT_EQ(read_file(data / "server-id"), id);  // no line end
    // The stored file wins over the host name, so a renamed host keeps its id.
    EXPECT_EQ(server_id(data.path(), "another-name"), id);
    // The id is written through a temporary file, and none is left behind.
    EXPECT_FALSE(fs::exists(data / "server-id.tmp"));

    TempDir other;
    // A fresh directory gets a fresh id, so the id does not come from the host name alone.
    EXPECT_NE(server_id(other.path(), "studio"), id);
}

// Stored text is trimmed when read, but the file itself is never rewritten. Only empty or blank
// content counts as no id.
TEST(ServerId, FileContents) {
    struct Case {
        const char* name;
        std::string content;
        std::optional<std::string> expected;  // nullopt: a new id replaces the content
    };
    const Case cases[] = {
        {"line end", "0123456789abcdef\n", "0123456789abcdef"},
        {"white space around", "  \tcafe0123cafe0123 \r\n", "cafe0123cafe0123"},
        {"someone else's id is kept as it is", "My-Server", "My-Server"},
        {"empty", "", std::nullopt},
        {"white space only", " \n\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir data;
        data.write("server-id", c.content);
        const std::string id = server_id(data.path(), "studio");
        if (c.expected) {
            EXPECT_EQ(id, *c.expected);
            EXPECT_EQ(read_file(data / "server-id"), c.content);
        } else {
            EXPECT_EQ(id.size(), 16u);
            EXPECT_TRUE(lower_hex(id));
            EXPECT_EQ(read_file(data / "server-id"), id);
        }
    }
}

// Each case checks that the file is left as it was and that the derived id is used.
TEST(ServerId, UnusableFileFallsBackToTheDerivedId) {
    const std::string host = "studio.example";
    {
        TempDir data;
        fs::create_directory(data / "server-id");
        const std::string id = server_id(data.path(), host);
        EXPECT_EQ(id, fallback_server_id(data.path(), host));
        EXPECT_TRUE(fs::is_directory(data / "server-id"));  // nothing stored
    }
    {
        // Not text: left alone rather than overwritten.
        TempDir data;
        data.write("server-id", std::string("\x01\x02\xff id", 6));
        EXPECT_EQ(server_id(data.path(), host), fallback_server_id(data.path(), host));
        EXPECT_EQ(read_file(data / "server-id").size(), 6u);
    }
    {
        // A data directory that cannot hold the file.
        TempDir data;
        data.write("blocker", "a file in the way");
        // A directory cannot be made below a regular file, so nothing can be stored there.
        const fs::path below = data / "blocker" / "data";
        EXPECT_EQ(server_id(below, host), fallback_server_id(below, host));
    }
}

TEST(ServerId, DerivedIdIsTheSha1OfHostAndDirectory) {
    // printf 'studio:/srv/vidloom/data' | sha1sum
    EXPECT_EQ(fallback_server_id("/srv/vidloom/data", "studio"), "7d8124f08cbbc0a7");
    // Changing only the host changes the derived id.
    EXPECT_NE(fallback_server_id("/srv/vidloom/data", "studio2"), fallback_server_id("/srv/vidloom/data", "studio"));
}

}  // namespace
}  // namespace vidloom::account
