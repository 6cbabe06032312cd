#pragma once
// Live adapters, one per source, kept between requests. A network adapter
// logs in and shakes hands when it is built; a playing film asks for a new
// range every few seconds, so every caller gets its adapter here instead of
// building one. An adapter is rebuilt when its source's settings change,
// closed when it has been idle for a while, and dropped with its source.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "catalogue/models.h"
#include "core/worker.h"
#include "sources/source.h"

namespace vidloom::sources {

class SourceSessions {
public:
    using Clock = std::chrono::steady_clock;
    using FileFactory = std::function<std::unique_ptr<FileSource>(const catalogue::Source&)>;
    using LibraryFactory = std::function<std::unique_ptr<LibrarySource>(const catalogue::Source&)>;
    static constexpr std::chrono::seconds IDLE_LIMIT{60};

    // The factories default to build_source / build_library.
    explicit SourceSessions(std::chrono::milliseconds idle_limit = IDLE_LIMIT, FileFactory file_factory = {},
                            LibraryFactory library_factory = {});
    ~SourceSessions();
    SourceSessions(const SourceSessions&) = delete;
    SourceSessions& operator=(const SourceSessions&) = delete;

    // The live adapter of the row's source, built on first use or when the
    // row's settings differ from those it was built from. Throws what the
    // factory throws (nothing is kept then). Safe from any thread.
    std::shared_ptr<FileSource> file_source(const catalogue::Source& row);
    std::shared_ptr<LibrarySource> library_source(const catalogue::Source& row);

    // The source is gone: its adapter is let go (readers holding it finish first).
    void drop(int64_t source_id);
    // Lets go of adapters unused for longer than the idle limit.
    void close_idle();
    // How many adapters are held (for tests and the status page).
    size_t size() const;

private:
    using Adapter = std::variant<std::shared_ptr<FileSource>, std::shared_ptr<LibrarySource>>;
    struct Entry {
        std::string settings;  // what the adapter was built from
        Adapter adapter;
        Clock::time_point last_used;
    };
    template <typename T, typename Factory>
    std::shared_ptr<T> get(const catalogue::Source& row, const Factory& factory);

    const std::chrono::milliseconds idle_limit_;
    FileFactory file_factory_;
    LibraryFactory library_factory_;
    mutable std::mutex mutex_;
    std::map<int64_t, Entry> entries_;
    core::Worker reaper_{"idle source reaper"};  // last: its rounds use the members above
};

}  // namespace vidloom::sources
