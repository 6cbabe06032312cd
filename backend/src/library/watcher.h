#pragma once
// Keeps the catalogue of local sources current between scans: every folder of
// each local source is watched with inotify, and a new, changed, removed or
// renamed video file reaches the catalogue within seconds, without a walk.
// A source whose folders cannot all be watched (the system's limit, a folder
// the server cannot read) is left to the scheduled scans, said once in the log.
// One worker serves every source; it is stopped at shutdown.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "catalogue/db.h"
#include "core/config.h"
#include "core/worker.h"

namespace vidloom::library {

struct WatchOptions {
    bool enabled = true;
    // A new or growing file is taken in once its size has not changed for this long.
    std::chrono::milliseconds settle{1000};
    // Most folders watched at once over all sources; 0: only the system's own limit.
    size_t max_folders = 0;
    // How often the list of local sources is read again (a kick reads it at once).
    std::chrono::milliseconds refresh{5000};
    bool folder_hints = true;

    static WatchOptions from(const config::Settings& settings);
};

class FolderWatcher {
public:
    // `rescan` asks for one full scan of a source: after the watch's queue overflowed (events were lost), and
    // when a watch is set up on a source last scanned before the watcher was told of it (what changed while
    // nobody watched).
    // `live`, when given, is asked for the settings in force each time new files are matched (a user may edit
    // them); otherwise `settings` are used throughout.
    using SettingsSource = std::function<std::shared_ptr<const config::Settings>()>;
    FolderWatcher(const config::Settings& settings, std::shared_ptr<catalogue::Catalogue> catalogue,
                  WatchOptions options, std::function<void(int64_t)> rescan, SettingsSource live = nullptr);
    ~FolderWatcher();
    FolderWatcher(const FolderWatcher&) = delete;
    FolderWatcher& operator=(const FolderWatcher&) = delete;

    // Reads the list of sources again soon (one was added, changed or deleted).
    void refresh();
    // Ends the thread; nothing is watched afterwards.
    void stop();
    // Turns watching on (every local source is taken up again, and those changed meanwhile rescanned) or off
    // (every watch is closed; the scheduled scans take over). Not from two threads at once.
    void set_enabled(bool on);

    // Whether the source's folders are all watched now.
    bool watching(int64_t source_id) const;
    // Why a local source is not watched (set up failed), if it is not.
    std::optional<std::string> failure(int64_t source_id) const;

    struct Stats {
        size_t sources = 0;
        size_t folders = 0;
        // Memory the watcher itself holds for its folders and waiting files (not the kernel's).
        size_t bytes = 0;
        // Catalogue changes written so far (added, updated, renamed or deleted rows).
        int64_t changes = 0;
    };
    Stats stats() const;

private:
    struct Impl;
    // Reads the sources again when due, waits for events (or the next settle time), and writes what they changed.
    core::Worker::Clock::duration round();

    std::unique_ptr<Impl> impl_;
    core::Worker worker_{"folder watcher"};  // last: its rounds use impl_
};

}  // namespace vidloom::library
