/*
 * Tests SourceSessions, which hands out one shared FileSource adapter per source id, built by the
 * factory it is given. A cached adapter is reused until a setting it uses, such as path or
 * password, changes, and callers keep whatever pointer they already hold. Entries are removed by
 * drop and by an idle reaper, a failed build stores nothing, and concurrent callers get the same
 * adapter.
 */
#include "sources/sessions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vidloom::sources {
namespace {

using namespace std::chrono_literals;

// An adapter that counts how many of its kind are alive.
class Counted : public FileSource {
public:
    // Each live instance raises the shared count and its destructor lowers it, so the tests can
    // see when the last pointer to an adapter goes.
    explicit Counted(std::atomic<int>& alive) : alive_(alive) { ++alive_; }
    ~Counted() override { --alive_; }
    std::vector<SkippedFolder> iter_files(const FileVisitor&) override { return {}; }
    std::unique_ptr<ByteStream> open(const std::string&) override { throw IoError("no"); }
    int64_t size(const std::string&) override { return 0; }
    std::string test() override { return "OK"; }

private:
    std::atomic<int>& alive_;
};

catalogue::Source row(int64_t id, std::string path) {
    catalogue::Source s;
    s.id = id;
    s.name = "n";
    s.kind = "local";
    s.path = std::move(path);
    return s;
}

// built counts factory calls and alive counts adapters not yet destroyed.
struct Fixture {
    std::atomic<int> built{0};
    std::atomic<int> alive{0};
    SourceSessions::FileFactory factory() {
        return [this](const catalogue::Source&) {
            ++built;
            return std::make_unique<Counted>(alive);
        };
    }
};

TEST(SourceSessions, OneAdapterPerSourceUntilItsSettingsChange) {
    Fixture f;
    SourceSessions sessions(60s, f.factory());
    auto first = sessions.file_source(row(1, "/a"));
    EXPECT_EQ(sessions.file_source(row(1, "/a")), first);
    auto renamed = row(1, "/a");
    renamed.name = "only the name";  // not a setting the adapter uses
    renamed.last_scanned_at = catalogue::now_utc();
    EXPECT_EQ(sessions.file_source(renamed), first);
    EXPECT_NE(sessions.file_source(row(2, "/a")), first);  // another source
    // There are two builds: one for id 1, reused three times, and one for id 2.
    EXPECT_EQ(f.built, 2);

    auto moved = sessions.file_source(row(1, "/b"));
    EXPECT_NE(moved, first);
    EXPECT_EQ(f.built, 3);
    EXPECT_EQ(f.alive, 3);  // the outdated adapter lives on while a reader holds it
    first.reset();
    EXPECT_EQ(f.alive, 2);

    auto with_password = row(1, "/b");
    with_password.password = "secret";
    // A password change also counts as a changed setting.
    EXPECT_NE(sessions.file_source(with_password), moved);
}

TEST(SourceSessions, DroppedAndIdleAdaptersAreLetGo) {
    Fixture f;
    // The 50 ms idle limit lets the reaper act within the test's polling window of 200 × 10 ms.
    SourceSessions sessions(50ms, f.factory());
    sessions.file_source(row(1, "/a"));
    auto held = sessions.file_source(row(2, "/b"));
    sessions.drop(1);
    EXPECT_EQ(sessions.size(), 1u);
    EXPECT_EQ(f.alive, 1);
    sessions.drop(99);  // unknown: nothing happens

    // Left alone past the idle limit, the reaper lets go of it (a reader still holding it keeps it alive).
    for (int i = 0; i < 200 && sessions.size() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(sessions.size(), 0u);
    EXPECT_EQ(f.alive, 1);
    held.reset();
    EXPECT_EQ(f.alive, 0);
    sessions.file_source(row(2, "/b"));
    // This is the third build: the first two adapters were dropped or reaped, so asking again for
    // id 2 calls the factory.
    EXPECT_EQ(f.built, 3);  // built afresh
}

TEST(SourceSessions, AFailedBuildKeepsNothingAndManyThreadsShareOneAdapter) {
    std::atomic<int> calls{0};
    SourceSessions failing(60s, [&](const catalogue::Source&) -> std::unique_ptr<FileSource> {
        ++calls;
        throw SourceError("unknown source kind: x");
    });
    EXPECT_THROW(failing.file_source(row(1, "/a")), SourceError);
    EXPECT_THROW(failing.file_source(row(1, "/a")), SourceError);
    // Both calls reached the factory because a thrown build is not remembered, so the next call
    // tries again.
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(failing.size(), 0u);

    Fixture f;
    SourceSessions sessions(60s, f.factory());
    const auto kept = sessions.file_source(row(7, "/a"));
    std::vector<std::thread> threads;
    std::atomic<int> other{0};
    // Eight threads each ask 200 times for the already cached id 7; every answer must be the kept
    // pointer, and the factory must have run only once.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i)
                if (sessions.file_source(row(7, "/a")) != kept) ++other;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(other, 0);
    EXPECT_EQ(f.built, 1);
}

}  // namespace
}  // namespace vidloom::sources
