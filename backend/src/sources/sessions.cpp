/*
 * Keeps one live adapter per source id, together with a text of the settings it was built from. A
 * look-up returns the held adapter when that text and the wanted kind match; otherwise it builds a
 * new one outside the lock and installs it, unless another caller installed a matching one first.
 * A reaper worker runs close_idle on a fixed period. Adapters taken out by drop, close_idle or
 * replacement are destroyed only after the mutex is released.
 */
#include "sources/sessions.h"

#include <algorithm>
#include <vector>

#include "sources/factory.h"

namespace vidloom::sources {

namespace {

// Every setting an adapter is built from, in one comparable text. Lengths
// prefix the parts so that no two different rows give the same text.
std::string settings_of(const catalogue::Source& row) {
    std::string out;
    // An absent value gives "-;" and a present one gives "size:value;", so an empty string ("0:;")
    // never equals a missing one, and "ab" gives "2:ab;".
    auto part = [&out](const std::optional<std::string>& value) {
        if (!value) {
            out += "-;";
            return;
        }
        out += std::to_string(value->size()) + ':' + *value + ';';
    };
    part(row.kind);
    part(row.path);
    part(row.host);
    part(row.port ? std::optional<std::string>(std::to_string(*row.port)) : std::nullopt);
    part(row.url);
    part(row.username);
    part(row.password);
    part(row.token);
    part(row.config);
    part(row.smb_host);
    part(row.smb_share);
    part(row.smb_username);
    part(row.smb_password);
    part(row.smb_domain);
    return out;
}

}  // namespace

SourceSessions::SourceSessions(std::chrono::milliseconds idle_limit, FileFactory file_factory,
                               LibraryFactory library_factory)
    : idle_limit_(idle_limit),
      file_factory_(file_factory ? std::move(file_factory)
                                 : FileFactory([](const catalogue::Source& row) { return build_source(row); })),
      library_factory_(library_factory ? std::move(library_factory) : LibraryFactory(build_library)) {
    // The reaper runs at a quarter of the idle limit but no more often than every 10 ms. With the
    // 60 s default it runs every 15 s; a 20 ms limit would give 5 ms, which is raised to 10 ms.
    const auto period = std::max(idle_limit_ / 4, std::chrono::milliseconds(10));
    reaper_.start(
        [this, period](std::stop_token) -> core::Worker::Clock::duration {
            close_idle();
            return period;
        },
        period);
}

SourceSessions::~SourceSessions() { reaper_.stop(); }

template <typename T, typename Factory>
std::shared_ptr<T> SourceSessions::get(const catalogue::Source& row, const Factory& factory) {
    std::string settings = settings_of(row);
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(row.id);
        // A source whose row switched between file and library kind keeps its id, but get_if
        // fails, so it falls through to a rebuild.
        if (it != entries_.end() && it->second.settings == settings) {
            if (auto* held = std::get_if<std::shared_ptr<T>>(&it->second.adapter)) {
                it->second.last_used = Clock::now();
                return *held;
            }
        }
    }
    // Built outside the lock: a login may take seconds and must not hold up
    // the other sources. Two callers racing here both build; the first kept wins.
    std::shared_ptr<T> built(factory(row));
    std::shared_ptr<T> result;
    Adapter replaced;  // an outdated adapter is let go after the lock is released
    {
        // When the factory throws, the map is never touched, because nothing is inserted before
        // this point.
        std::lock_guard lock(mutex_);
        auto& entry = entries_[row.id];
        auto* held = std::get_if<std::shared_ptr<T>>(&entry.adapter);
        // Another caller may have installed a matching adapter while this one was building. That
        // one is kept, and `built` is released on return.
        if (entry.settings == settings && held && *held) {
            result = *held;
        } else {
            replaced = std::move(entry.adapter);
            entry.settings = std::move(settings);
            entry.adapter = built;
            result = built;
        }
        entry.last_used = Clock::now();
    }
    return result;
}

std::shared_ptr<FileSource> SourceSessions::file_source(const catalogue::Source& row) {
    return get<FileSource>(row, file_factory_);
}

std::shared_ptr<LibrarySource> SourceSessions::library_source(const catalogue::Source& row) {
    return get<LibrarySource>(row, library_factory_);
}

void SourceSessions::drop(int64_t source_id) {
    // Declared before the lock guard, so the adapter is destroyed after the mutex is unlocked.
    Adapter gone;
    std::lock_guard lock(mutex_);
    auto it = entries_.find(source_id);
    if (it == entries_.end()) return;
    gone = std::move(it->second.adapter);
    entries_.erase(it);
}

void SourceSessions::close_idle() {
    std::vector<Adapter> gone;  // closed once the lock is released
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    for (auto it = entries_.begin(); it != entries_.end();) {
        // An entry idle for exactly the limit counts as idle.
        if (now - it->second.last_used >= idle_limit_) {
            gone.push_back(std::move(it->second.adapter));
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
}

size_t SourceSessions::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace vidloom::sources
