#include "library/watcher.h"

#include <nlohmann/json.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>
#include <unordered_map>
#include <vector>

#include "catalogue/sqlite.h"
#include "catalogue/time.h"
#include "core/log.h"
#include "core/unique_fd.h"
#include "core/worker.h"
#include "library/metadata.h"
#include "library/scanner.h"
#include "sources/local.h"

namespace vidloom::library {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

WatchOptions WatchOptions::from(const config::Settings& settings) {
    WatchOptions o;
    o.enabled = settings.watch;
    o.settle = std::chrono::milliseconds(settings.watch_settle_ms);
    o.max_folders = static_cast<size_t>(settings.watch_max_folders);
    o.folder_hints = settings.folder_hints;
    return o;
}

namespace {

constexpr uint32_t WATCH_MASK = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_DELETE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
// A move out of a folder whose arrival was not reported by now left the watched tree.
constexpr auto MOVE_PAIRING = std::chrono::milliseconds(200);
// A file closed after writing is taken in after this pause, unless it is written again meanwhile (a copier that
// closes and reopens it between pieces then waits out the settle time once its writes resume).
constexpr auto AFTER_CLOSE = std::chrono::milliseconds(200);

// Whether a file name (or the last part of a path) has a video extension.
bool is_video(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string_view name =
        slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
    return config::VIDEO_EXTENSIONS.count(sources::video_extension(name)) > 0;
}

std::string join(const std::string& dir, const std::string& name) { return dir.empty() ? name : dir + "/" + name; }

bool below(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() && path[folder.size()] == '/' && path.compare(0, folder.size(), folder) == 0;
}

bool ignored_folder(const std::string& name) { return name[0] == '.' || config::IGNORE_DIRS.count(name) > 0; }

// One change to write to the catalogue.
struct Change {
    enum Kind { Upsert, Remove, RemoveFolder, Rename, RenameFolder } kind;
    std::string rel;
    std::string from;  // renames: the old path
};

struct Waiting {
    int64_t size = -1;
    Clock::time_point last;
    // Closed after writing, with nothing written since: a short pause then tells it is finished.
    bool closed = false;
};

struct MovedOut {
    std::string rel;
    bool folder;
    Clock::time_point when;
};

struct SourceWatch {
    int64_t id = 0;
    fs::path root;
    int fd = -1;
    std::unordered_map<int, std::string> folders;  // watch descriptor → folder below the root ("" is the root)
    std::map<std::string, Waiting> waiting;        // files being written, taken in once their size settles
    std::map<uint32_t, MovedOut> moves;            // moves out of a folder, by cookie, until paired
    std::vector<Change> changes;
    bool overflowed = false;
};

struct Failed {
    std::string root;
    std::string reason;
    Clock::time_point retry_at;
};

}  // namespace

struct FolderWatcher::Impl {
    const config::Settings& settings;
    std::shared_ptr<catalogue::Catalogue> catalogue;
    WatchOptions options;
    std::function<void(int64_t)> rescan;
    FolderWatcher::SettingsSource live;
    std::atomic<bool> enabled;
    std::atomic<bool> stopping{false};
    std::atomic<bool> kicked{true};
    // When the sources were last said to have changed (or the watcher began). A source taken up later whose last
    // scan ended after this was scanned after it was added or edited: that scan saw its folder already.
    catalogue::DateTime asked_at = catalogue::now_utc();  // under `mutex`
    Clock::time_point next_refresh = Clock::now();
    // A source that could not be watched is tried again when its scheduled scan is due (every ten minutes when
    // there are no scheduled scans): the limit may have been raised, the folder made readable, the disk mounted.
    const Clock::duration retry;

    // Owned by the worker's thread.
    std::map<int64_t, SourceWatch> watches;
    size_t folder_count = 0;

    // Read by other threads.
    mutable std::mutex mutex;
    std::set<int64_t> watched;
    std::map<int64_t, Failed> failed;
    int64_t changes_written = 0;
    size_t bytes = 0;
    size_t folders_watched = 0;

    decltype(log::get("")) logger = log::get("watcher");

    Impl(const config::Settings& s, std::shared_ptr<catalogue::Catalogue> c, WatchOptions o,
         std::function<void(int64_t)> r, FolderWatcher::SettingsSource l)
        : settings(s),
          catalogue(std::move(c)),
          options(o),
          rescan(std::move(r)),
          live(std::move(l)),
          enabled(o.enabled),
          retry(s.rescan_minutes > 0
                    ? Clock::duration(std::chrono::milliseconds(static_cast<int64_t>(s.rescan_minutes * 60'000.0)))
                    : Clock::duration(std::chrono::minutes(10))) {}

    // Watches `rel` and every folder below it; files found there go to `found`. An error text when a folder
    // cannot be watched.
    std::optional<std::string> add_tree(SourceWatch& w, const std::string& start, std::vector<std::string>& found) {
        std::vector<std::string> pending{start};
        while (!pending.empty()) {
            const std::string rel = std::move(pending.back());
            pending.pop_back();
            const fs::path dir_path = rel.empty() ? w.root : w.root / rel;
            if (options.max_folders > 0 && folder_count >= options.max_folders)
                return "the limit of " + std::to_string(options.max_folders) + " watched folders is reached";
            if (!rel.empty()) {
                // The kernel's own trees (below a source at "/") are neither watched nor entered.
                core::UniqueFd folder(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                if (folder && sources::is_pseudo_filesystem(folder.get())) continue;
            }
            const int wd = ::inotify_add_watch(w.fd, dir_path.c_str(), WATCH_MASK);
            if (wd < 0) {
                if (errno == ENOENT || errno == ENOTDIR) {
                    if (rel == start && !start.empty()) return std::nullopt;  // gone again already
                    if (!rel.empty()) continue;
                }
                const int err = errno;
                if (err == ENOSPC) return "the system's limit of watches is reached (fs.inotify.max_user_watches)";
                return "cannot watch '" + dir_path.string() + "': " + std::strerror(err);
            }
            if (w.folders.emplace(wd, rel).second)
                ++folder_count;
            else
                w.folders[wd] = rel;
            DIR* dir = ::opendir(dir_path.c_str());
            if (!dir) {
                if (errno == ENOENT) continue;
                return "cannot read '" + dir_path.string() + "': " + std::strerror(errno);
            }
            while (dirent* entry = ::readdir(dir)) {
                const std::string name = entry->d_name;
                if (name == "." || name == "..") continue;
                struct stat st {};
                if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                if (S_ISDIR(st.st_mode)) {
                    if (!ignored_folder(name)) pending.push_back(join(rel, name));
                } else if (is_video(name)) {
                    found.push_back(join(rel, name));
                }
            }
            ::closedir(dir);
        }
        return std::nullopt;
    }

    void forget_folders(SourceWatch& w, const std::string& folder) {
        for (auto it = w.folders.begin(); it != w.folders.end();) {
            if (it->second == folder || below(it->second, folder)) {
                ::inotify_rm_watch(w.fd, it->first);
                --folder_count;
                it = w.folders.erase(it);
            } else {
                ++it;
            }
        }
    }

    void close_watch(SourceWatch& w) {
        if (w.fd >= 0) ::close(w.fd);
        folder_count -= w.folders.size();
        w.folders.clear();
        w.fd = -1;
    }

    void fall_back(int64_t id, const std::string& root, const std::string& reason) {
        if (auto it = watches.find(id); it != watches.end()) {
            close_watch(it->second);
            watches.erase(it);
        }
        bool again = false;
        {
            std::lock_guard lock(mutex);
            watched.erase(id);
            auto before = failed.find(id);
            again = before != failed.end() && before->second.root == root;
            failed[id] = Failed{root, reason, Clock::now() + retry};
        }
        // A retry that fails again is not news: the source is said once until it is watched again.
        if (again) return;
        const auto in_force = live ? live() : nullptr;
        const double rescan_minutes = in_force ? in_force->rescan_minutes : settings.rescan_minutes;
        if (rescan_minutes > 0)
            logger->warn("cannot watch source {} ({}): {}; it is rescanned every {} minutes instead", id, root, reason,
                         rescan_minutes);
        else
            logger->warn("cannot watch source {} ({}): {}; scheduled scans are off, so it changes only when scanned",
                         id, root, reason);
    }

    // `asked` is when this source came to be wanted: a scan that ended before it may have missed what changed
    // since, which one more scan finds; a later one already saw the folder.
    void set_up(const catalogue::Source& row, const fs::path& root, catalogue::DateTime asked) {
        SourceWatch w;
        w.id = row.id;
        w.root = root;
        w.fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (w.fd < 0) {
            fall_back(row.id, root.string(), std::string("cannot start a watch: ") + std::strerror(errno));
            return;
        }
        std::vector<std::string> found;
        if (auto problem = add_tree(w, "", found)) {
            close_watch(w);
            fall_back(row.id, root.string(), *problem);
            return;
        }
        watches.emplace(row.id, std::move(w));
        {
            std::lock_guard lock(mutex);
            watched.insert(row.id);
            failed.erase(row.id);
        }
        logger->info("watching source {} ({} folders)", row.id, watches[row.id].folders.size());
        // What changed while nobody watched is found by one scan; a source never scanned waits for its first, and
        // one whose first scan ran after it was added (before this thread got to it) needs no second.
        if (row.last_scanned_at && *row.last_scanned_at < asked && rescan) rescan(row.id);
    }

    void refresh_sources() {
        catalogue::DateTime asked;
        {
            std::lock_guard lock(mutex);
            asked = asked_at;
        }
        std::map<int64_t, std::pair<catalogue::Source, fs::path>> wanted;
        try {
            catalogue::Session db = catalogue->session();
            for (auto& row : db.sources()) {
                if (row.kind != "local") continue;
                fs::path root = sources::LocalSource(row.path).root();
                wanted.emplace(row.id, std::pair{std::move(row), std::move(root)});
            }
        } catch (const std::exception& e) {
            logger->warn("cannot read the sources to watch: {}", e.what());
            return;
        }
        for (auto it = watches.begin(); it != watches.end();) {
            auto want = wanted.find(it->first);
            if (want == wanted.end() || want->second.second != it->second.root) {
                close_watch(it->second);
                std::lock_guard lock(mutex);
                watched.erase(it->first);
                it = watches.erase(it);
            } else {
                ++it;
            }
        }
        {
            std::lock_guard lock(mutex);
            for (auto it = failed.begin(); it != failed.end();) {
                auto want = wanted.find(it->first);
                if (want == wanted.end() || want->second.second.string() != it->second.root)
                    it = failed.erase(it);
                else
                    ++it;
            }
        }
        const auto now = Clock::now();
        for (const auto& [id, want] : wanted) {
            if (watches.count(id)) continue;
            bool retrying = false;
            {
                std::lock_guard lock(mutex);
                auto it = failed.find(id);
                if (it != failed.end() && now < it->second.retry_at) continue;
                retrying = it != failed.end();
            }
            // A source that could not be watched until now went unwatched up to this moment.
            set_up(want.first, want.second, retrying ? catalogue::now_utc() : asked);
        }
        update_bytes();
    }

    // Takes in what settled, writes every source's changes, and rescans the sources whose events were lost.
    void settle_all() {
        const auto now = Clock::now();
        std::vector<int64_t> overflowed;
        for (auto& [id, w] : watches) {
            settle(w, now);
            if (w.overflowed) {
                // Events were lost: what changed is found by one walk.
                w.overflowed = false;
                w.waiting.clear();
                w.moves.clear();
                w.changes.clear();
                overflowed.push_back(id);
            }
        }
        for (auto& [id, w] : watches) write_changes(w);
        for (int64_t id : overflowed) {
            logger->warn("source {}: too many changes at once to follow one by one; rescanning it", id);
            if (rescan) rescan(id);
        }
    }

    // Nothing is watched any more.
    void close_all() {
        for (auto& [id, w] : watches) close_watch(w);
        watches.clear();
        std::lock_guard lock(mutex);
        watched.clear();
    }

    void update_bytes() {
        size_t total = 0;
        for (const auto& [id, w] : watches) {
            total += sizeof(SourceWatch) + w.root.native().capacity();
            // An unordered_map node: the pair, its next pointer and cached hash, plus a bucket.
            for (const auto& [wd, rel] : w.folders)
                total += sizeof(std::pair<const int, std::string>) + 3 * sizeof(void*) + rel.capacity();
            for (const auto& [rel, waiting] : w.waiting) total += 64 + sizeof(Waiting) + rel.capacity();
        }
        std::lock_guard lock(mutex);
        bytes = total;
        folders_watched = folder_count;
    }

    void arrived(SourceWatch& w, const std::string& rel, bool complete, bool closed = false) {
        if (complete) {
            w.waiting.erase(rel);
            w.changes.push_back({Change::Upsert, rel, {}});
        } else {
            Waiting& waiting = w.waiting[rel];
            waiting.last = Clock::now();
            waiting.closed = closed;
        }
    }

    Clock::duration pause_of(const Waiting& waiting) const {
        return waiting.closed ? std::min<Clock::duration>(AFTER_CLOSE, options.settle) : options.settle;
    }

    // Reads what the kernel reported for one source. False when the source had to fall back.
    bool read_events(SourceWatch& w) {
        alignas(struct inotify_event) char buffer[64 * 1024];
        while (true) {
            const ssize_t n = ::read(w.fd, buffer, sizeof buffer);
            if (n <= 0) break;
            for (char* p = buffer; p < buffer + n;) {
                const auto* ev = reinterpret_cast<const struct inotify_event*>(p);
                p += sizeof(struct inotify_event) + ev->len;
                if (!handle(w, *ev)) return false;
            }
        }
        return true;
    }

    // One event of one source. False when the source had to fall back.
    bool handle(SourceWatch& w, const struct inotify_event& ev) {
        if (ev.mask & IN_Q_OVERFLOW) {
            w.overflowed = true;
            return true;
        }
        auto folder = w.folders.find(ev.wd);
        if (folder == w.folders.end()) return true;
        if (ev.mask & IN_IGNORED) {
            const bool root = folder->second.empty();
            w.folders.erase(folder);
            --folder_count;
            if (root) {
                // The source's folder itself went (an unmounted disk): its rows stay; a scan decides.
                fall_back(w.id, w.root.string(), "the folder went away");
                return false;
            }
            return true;
        }
        if (ev.len == 0) return true;
        const std::string name = ev.name;
        const std::string rel = join(folder->second, name);
        if (ev.mask & IN_ISDIR) return ignored_folder(name) || folder_event(w, ev, rel);
        file_event(w, ev, name, rel);
        return true;
    }

    // A folder below a watched one was made, moved or removed. False when the source had to fall back.
    bool folder_event(SourceWatch& w, const struct inotify_event& ev, const std::string& rel) {
        if (ev.mask & IN_MOVED_FROM) {
            w.moves[ev.cookie] = MovedOut{rel, true, Clock::now()};
        } else if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
            auto from = ev.cookie ? w.moves.find(ev.cookie) : w.moves.end();
            if ((ev.mask & IN_MOVED_TO) && from != w.moves.end() && from->second.folder) {
                const std::string old = from->second.rel;
                w.moves.erase(from);
                folder_renamed(w, old, rel);
                return true;
            }
            return folder_arrived(w, rel, (ev.mask & IN_MOVED_TO) != 0);
        } else if (ev.mask & IN_DELETE) {
            w.changes.push_back({Change::RemoveFolder, rel, {}});
        }
        return true;
    }

    // Renamed inside the tree: the watches stay, their paths change, and so do the rows'.
    void folder_renamed(SourceWatch& w, const std::string& old, const std::string& rel) {
        for (auto& [wd, path] : w.folders)
            if (path == old || below(path, old)) path = rel + path.substr(old.size());
        move_waiting(w, old, rel, true);
        w.changes.push_back({Change::RenameFolder, rel, old});
    }

    // A folder that came into the tree is watched, and its files taken in. False when the source had to fall back.
    bool folder_arrived(SourceWatch& w, const std::string& rel, bool moved_in) {
        std::vector<std::string> found;
        if (auto problem = add_tree(w, rel, found)) {
            const int64_t id = w.id;
            fall_back(id, w.root.string(), *problem);
            // Its files would otherwise wait for the next scheduled scan.
            if (rescan) rescan(id);
            return false;
        }
        // A folder moved in holds whole files; a new one may still be filling.
        for (const auto& file : found) arrived(w, file, moved_in);
        return true;
    }

    // A file in a watched folder was made, written, moved or removed.
    void file_event(SourceWatch& w, const struct inotify_event& ev, const std::string& name, const std::string& rel) {
        if (ev.mask & IN_MOVED_FROM) {
            w.moves[ev.cookie] = MovedOut{rel, false, Clock::now()};
        } else if (ev.mask & IN_MOVED_TO) {
            auto from = w.moves.find(ev.cookie);
            if (from != w.moves.end() && !from->second.folder) {
                const std::string old = from->second.rel;
                w.moves.erase(from);
                file_renamed(w, old, name, rel);
            } else if (is_video(name)) {
                arrived(w, rel, true);
            }
        } else if (ev.mask & (IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE)) {
            if (is_video(name)) arrived(w, rel, false, (ev.mask & IN_CLOSE_WRITE) != 0);
        } else if (ev.mask & IN_DELETE) {
            if (is_video(name)) {
                w.waiting.erase(rel);
                w.changes.push_back({Change::Remove, rel, {}});
            }
        }
    }

    // A file renamed inside the tree, from `old` to `rel` (whose last part is `name`).
    void file_renamed(SourceWatch& w, const std::string& old, const std::string& name, const std::string& rel) {
        const bool was_waiting = w.waiting.erase(old) > 0;
        if (!is_video(name)) {
            if (is_video(old)) w.changes.push_back({Change::Remove, old, {}});
        } else if (is_video(old) && !was_waiting) {
            w.changes.push_back({Change::Rename, rel, old});
        } else {
            // "name.mkv.part" becoming "name.mkv", or a file renamed while it was still being written.
            arrived(w, rel, !was_waiting);
        }
    }

    static void move_waiting(SourceWatch& w, const std::string& old, const std::string& now, bool folder) {
        std::vector<std::pair<std::string, Waiting>> moved;
        for (auto it = w.waiting.begin(); it != w.waiting.end();) {
            if (it->first == old || (folder && below(it->first, old))) {
                moved.emplace_back(now + it->first.substr(old.size()), it->second);
                it = w.waiting.erase(it);
            } else {
                ++it;
            }
        }
        for (auto& [rel, waiting] : moved) w.waiting[rel] = waiting;
    }

    // Files whose size settled, and moves that were never paired (they left the tree).
    void settle(SourceWatch& w, Clock::time_point now) {
        for (auto it = w.moves.begin(); it != w.moves.end();) {
            if (now - it->second.when < MOVE_PAIRING) {
                ++it;
                continue;
            }
            if (it->second.folder) {
                forget_folders(w, it->second.rel);
                w.changes.push_back({Change::RemoveFolder, it->second.rel, {}});
            } else if (is_video(it->second.rel)) {
                w.waiting.erase(it->second.rel);
                w.changes.push_back({Change::Remove, it->second.rel, {}});
            }
            it = w.moves.erase(it);
        }
        for (auto it = w.waiting.begin(); it != w.waiting.end();) {
            if (now - it->second.last < pause_of(it->second)) {
                ++it;
                continue;
            }
            struct stat st {};
            if (::stat((w.root / it->first).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
                it = w.waiting.erase(it);
                continue;
            }
            if (it->second.closed || st.st_size == it->second.size) {
                w.changes.push_back({Change::Upsert, it->first, {}});
                it = w.waiting.erase(it);
            } else {
                it->second.size = st.st_size;
                it->second.last = now;
                ++it;
            }
        }
    }

    std::optional<Clock::time_point> next_deadline() const {
        std::optional<Clock::time_point> next;
        auto consider = [&next](Clock::time_point t) {
            if (!next || t < *next) next = t;
        };
        for (const auto& [id, w] : watches) {
            for (const auto& [rel, waiting] : w.waiting) consider(waiting.last + pause_of(waiting));
            for (const auto& [cookie, move] : w.moves) consider(move.when + MOVE_PAIRING);
        }
        return next;
    }

    void write_changes(SourceWatch& w) {
        if (w.changes.empty()) return;
        std::vector<Change> changes = std::move(w.changes);
        w.changes.clear();
        int64_t written = 0;
        try {
            catalogue::Session db = catalogue->session();
            std::unique_ptr<TMDBClient> tmdb;
            ShowCache show_cache;
            seed_pinned_shows(db, w.id, show_cache);
            auto lookups = [&]() -> TMDBClient& {
                if (!tmdb) {
                    const auto in_force = live ? live() : nullptr;
                    tmdb = std::make_unique<TMDBClient>(in_force ? *in_force : settings, server_cloud_token(db));
                }
                return *tmdb;
            };
            for (const auto& change : changes) {
                if (stopping) break;
                try {
                    apply(db, w, change, lookups, show_cache);
                    if (db.dirty()) {
                        if (!db.commit_for_source(w.id, [this] { return !stopping.load(); })) break;
                        ++written;
                    }
                } catch (const catalogue::ConstraintError& e) {
                    // A scan of the source took the same file in at the same moment: its row stands.
                    db.discard();
                    logger->debug("source {}: {} is in the catalogue already: {}", w.id, change.rel, e.what());
                }
            }
            if (tmdb) tmdb->close();
        } catch (const std::exception& e) {
            logger->warn("source {}: changes could not be written: {}", w.id, e.what());
        }
        std::lock_guard lock(mutex);
        changes_written += written;
    }

    template <typename Lookups>
    void apply(catalogue::Session& db, const SourceWatch& w, const Change& change, Lookups& lookups,
               ShowCache& show_cache) {
        using catalogue::MediaItem;
        switch (change.kind) {
            case Change::Upsert: {
                struct stat st {};
                if (::stat((w.root / change.rel).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
                const auto size = static_cast<int64_t>(st.st_size);
                if (auto row = db.item_by_path(w.id, change.rel)) {
                    if (row->file_size != size) {
                        row->file_size = size;
                        db.update(*row, {&MediaItem::file_size});
                    }
                    return;
                }
                MediaItem item = build_item(w.id, change.rel, size, options.folder_hints);
                enrich_item(item, lookups(), show_cache);
                db.add(item);
                return;
            }
            case Change::Remove:
                if (auto row = db.item_by_path(w.id, change.rel)) db.delete_item(row->id);
                return;
            case Change::RemoveFolder:
                for (const auto& key : db.item_keys(w.id))
                    if (below(key.rel_path, change.rel)) db.delete_item(key.id);
                return;
            case Change::Rename: {
                auto row = db.item_by_path(w.id, change.from);
                if (!row) {
                    // Never taken in (it arrived while the source was not watched): a new file to us.
                    apply(db, w, Change{Change::Upsert, change.rel, {}}, lookups, show_cache);
                    return;
                }
                if (auto taken = db.item_by_path(w.id, change.rel)) db.delete_item(taken->id);  // renamed over it
                rename_row(db, *row, change.rel, lookups, show_cache);
                return;
            }
            case Change::RenameFolder:
                for (const auto& key : db.item_keys(w.id)) {
                    if (!below(key.rel_path, change.from)) continue;
                    if (auto row = db.item(key.id))
                        rename_row(db, *row, change.rel + key.rel_path.substr(change.from.size()), lookups, show_cache);
                }
                return;
        }
    }

    // The row keeps its id, and with it its watch progress; a new name that reads differently is matched again,
    // unless its match was chosen by hand.
    template <typename Lookups>
    void rename_row(catalogue::Session& db, catalogue::MediaItem row, const std::string& rel, Lookups& lookups,
                    ShowCache& show_cache) {
        using catalogue::MediaItem;
        const MediaItem fresh = build_item(row.source_id, rel, row.file_size, options.folder_hints);
        row.rel_path = rel;
        row.container = fresh.container;
        catalogue::Fields<MediaItem> fields{&MediaItem::rel_path, &MediaItem::container};
        const bool reads_differently = fresh.media_type != row.media_type || fresh.parsed_title != row.parsed_title ||
                                       fresh.year != row.year || fresh.season != row.season ||
                                       fresh.episode != row.episode;
        if (reads_differently && !row.pinned) {
            row.media_type = fresh.media_type;
            row.parsed_title = fresh.parsed_title;
            row.year = fresh.year;
            row.season = fresh.season;
            row.episode = fresh.episode;
            clear_match(row);
            enrich_item(row, lookups(), show_cache);
            db.update(row, {&MediaItem::rel_path, &MediaItem::container, &MediaItem::media_type,
                            &MediaItem::parsed_title, &MediaItem::year, &MediaItem::season, &MediaItem::episode});
            db.update(row, enrichment_fields());
            return;
        }
        db.update(row, fields);
    }
};

FolderWatcher::FolderWatcher(const config::Settings& settings, std::shared_ptr<catalogue::Catalogue> catalogue,
                             WatchOptions options, std::function<void(int64_t)> rescan, SettingsSource live)
    : impl_(std::make_unique<Impl>(settings, std::move(catalogue), options, std::move(rescan), std::move(live))) {
    if (!options.enabled) return;
    worker_.start([this](std::stop_token) { return round(); });
}

FolderWatcher::~FolderWatcher() { stop(); }

void FolderWatcher::refresh() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->asked_at = catalogue::now_utc();
    }
    impl_->kicked = true;
    worker_.wake();
}

void FolderWatcher::stop() {
    impl_->stopping = true;
    worker_.stop();
    if (!worker_.started()) impl_->close_all();
}

void FolderWatcher::set_enabled(bool on) {
    impl_->enabled = on;
    if (on && !worker_.started() && !impl_->stopping) worker_.start([this](std::stop_token) { return round(); });
    // What changed while nothing was watched is found by a rescan of each source as its watch is set up.
    refresh();
}

bool FolderWatcher::watching(int64_t source_id) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->watched.count(source_id) > 0;
}

std::optional<std::string> FolderWatcher::failure(int64_t source_id) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->failed.find(source_id);
    if (it == impl_->failed.end()) return std::nullopt;
    return it->second.reason;
}

FolderWatcher::Stats FolderWatcher::stats() const {
    std::lock_guard lock(impl_->mutex);
    Stats s;
    s.sources = impl_->watched.size();
    s.bytes = impl_->bytes;
    s.changes = impl_->changes_written;
    s.folders = impl_->folders_watched;
    return s;
}

core::Worker::Clock::duration FolderWatcher::round() {
    Impl& m = *impl_;
    if (!m.enabled) {
        // Turned off: nothing is watched, nothing is said to have failed, until it is turned on again.
        m.close_all();
        std::lock_guard lock(m.mutex);
        m.failed.clear();
        m.folders_watched = 0;
        m.bytes = 0;
        return core::Worker::FOREVER;
    }
    if (m.kicked.exchange(false) || Clock::now() >= m.next_refresh) {
        m.refresh_sources();
        m.next_refresh = Clock::now() + m.options.refresh;
    }
    // The worker's wake-up is polled with the sources' watches: a refresh or a stop ends the wait at once, and the
    // worker takes the wake-up before the next round.
    std::vector<pollfd> fds{pollfd{worker_.wake_fd(), POLLIN, 0}};
    std::vector<int64_t> ids;
    for (const auto& [id, w] : m.watches) {
        fds.push_back(pollfd{w.fd, POLLIN, 0});
        ids.push_back(id);
    }
    auto deadline = m.next_refresh;
    if (auto next = m.next_deadline(); next && *next < deadline) deadline = *next;
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    const int timeout = static_cast<int>(std::clamp<int64_t>(wait + 1, 0, 60'000));
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
        m.logger->error("folder watching stopped: {}", std::strerror(errno));
        m.close_all();
        return core::Worker::FOREVER;
    }
    if (m.stopping) return core::Worker::Clock::duration::zero();
    for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        auto it = m.watches.find(ids[i - 1]);
        if (it != m.watches.end()) m.read_events(it->second);
    }
    m.settle_all();
    m.update_bytes();
    return core::Worker::Clock::duration::zero();
}

}  // namespace vidloom::library
