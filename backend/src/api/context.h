#pragma once
// Everything the running server shares between requests and background work,
// built once at start and handed down from serve(). Nothing below the API
// reaches shared state any other way; tests build their own context.

#include <memory>
#include <mutex>

#include "account/sign_in.h"
#include "api/search.h"
#include "catalogue/db.h"
#include "catalogue/settings_store.h"
#include "clouds/bridge.h"
#include "core/config.h"
#include "core/process.h"
#include "http/http.h"
#include "library/scanner.h"
#include "library/schedule.h"
#include "library/watcher.h"
#include "playback/subtitles.h"
#include "playback/thumbs.h"
#include "playback/transcode.h"
#include "sources/factory.h"
#include "sources/sessions.h"
#include "torrents/library_sync.h"

namespace vidloom::api {

struct Context {
    // Opens (creates, migrates, seeds) the catalogue the settings name. Throws CatalogueError.
    explicit Context(config::Settings settings);
    // Background scans and the folder watcher end before anything they use goes.
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // The settings as loaded at start. Read here only what never changes while the server runs (the data folder,
    // the tools, the access token); what a user may edit is read from live_settings().
    const config::Settings settings;
    const std::shared_ptr<catalogue::Catalogue> catalogue;
    // The settings edited in the browser, stored in the catalogue, and the snapshot in force.
    catalogue::SettingsStore settings_store;

private:
    // Before everything that may use them from a thread of its own (the sync worker).
    mutable std::mutex clients_mutex_;  // guards the two clients below
    std::shared_ptr<torrents::TransmissionClient> transmission_;
    std::shared_ptr<clouds::Bridge> bridge_;

public:
    library::ScanRegistry scans;
    // The NFS mount locks of every adapter this server builds, the sessions' and a connection test's alike.
    const std::shared_ptr<sources::MountLocks> mount_locks;
    sources::SourceSessions sources;
    torrents::LibrarySync torrent_sync;
    // Runs torrent_sync in the background, on a timer, when a listing asks and when a torrent request waits for it;
    // stopped at shutdown.
    torrents::SyncWorker torrent_sync_worker;
    // Where ffmpeg and friends were last found, checked at most once a second.
    process::ExecutableLookup executables;
    // The versions ffmpeg and ffprobe print, asked once per program file.
    process::ProgramVersions program_versions;
    // Converted subtitles on disk (DATA_DIR/subtitles) and the per-item locks of their conversions.
    playback::SubtitleCache subtitles;
    // The transcode sessions (DATA_DIR/transcode) and their reaper; stopped at shutdown.
    playback::TranscodeSessions transcodes;
    // Scrubber thumbnails on disk (DATA_DIR/thumbs), their per-picture locks and the extraction slots.
    playback::ThumbnailCache thumbnails;
    // The household's sign-in at the account relay and the server's announcement there.
    account::ServerAccount account;
    // Scheduled rescans of the sources that are not watched, and the rescans the watcher asks for; stopped at
    // shutdown.
    library::ScanScheduler scheduler;
    // Local sources' folders, watched so their changes reach the catalogue at once; stopped at shutdown.
    library::FolderWatcher watcher;
    // The library's folded titles for search, made again after the catalogue's items change.
    LibrarySearch search;

    // Runs one scan of the source on this thread unless one runs already (scheduled: writes only changes).
    void scan_in_background(int64_t source_id, bool scheduled);

    // The settings in force; work keeps the snapshot it started with.
    std::shared_ptr<const config::Settings> live_settings() const { return settings_store.current(); }
    // The one client of the torrent daemon: requests and the sync share its connection and session id. Rebuilt
    // when its address or login is edited; a caller keeps the one it got for the whole of its work.
    std::shared_ptr<torrents::TransmissionClient> transmission() const;
    // The cloud bridge's client and its token, shared by every request; rebuilt (and signed in anew) when its
    // address is edited.
    std::shared_ptr<clouds::Bridge> bridge() const;
    // Stores the edits and brings everything that uses them in line at once: the clients are rebuilt, the
    // schedule and the folder watcher follow. Throws CatalogueError; nothing changes then.
    void edit_settings(const std::vector<catalogue::SettingsStore::Edit>& edits);

    // What a scan needs of the server.
    library::ScanServices scan_services() { return {live_settings(), sources}; }
    // What adapters need of the server: SFTP's known hosts and the NFS mount folder, both in the data directory.
    sources::SourceEnvironment source_environment() const;

private:
    void follow(const config::Settings& before, const config::Settings& after);
    std::mutex edit_mutex_;  // one edit at a time is brought in line
};

// A route handler that sees the server's context.
using ContextHandler = http::Response (*)(Context&, http::Request&);
inline http::Handler with_context(Context& context, ContextHandler handler) {
    return [&context, handler](http::Request& request) { return handler(context, request); };
}

}  // namespace vidloom::api
