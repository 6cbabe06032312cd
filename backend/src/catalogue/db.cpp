#include "catalogue/db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "core/config.h"
#include "core/log.h"

namespace vidloom::catalogue {

const std::vector<AddedColumn> _ADDED_COLUMNS = {
    {"sources", "host", "VARCHAR(255)"},
    {"sources", "port", "INTEGER"},
    {"sources", "url", "VARCHAR(1000)"},
    {"sources", "username", "VARCHAR(255)"},
    {"sources", "password", "VARCHAR(255)"},
    {"sources", "token", "VARCHAR(1000)"},
    {"sources", "config", "TEXT"},
    {"media_items", "video_codec", "VARCHAR(40)"},
    {"media_items", "audio_codec", "VARCHAR(40)"},
    {"media_items", "probed", "BOOLEAN DEFAULT 0"},
    {"media_items", "torrent_hash", "VARCHAR(64)"},
    {"media_items", "downloading", "BOOLEAN DEFAULT 0"},
    {"media_items", "position_seconds", "FLOAT DEFAULT 0"},
    {"media_items", "duration_seconds", "FLOAT DEFAULT 0"},
    {"media_items", "watched", "BOOLEAN DEFAULT 0"},
    {"media_items", "last_watched_at", "DATETIME"},
    {"media_items", "stream_url", "VARCHAR(2000)"},
};

namespace {

constexpr int BUSY_TIMEOUT_MS = 30000;
constexpr size_t MAX_IDLE_CONNECTIONS = 8;

const char* const CREATE_SOURCES = R"(CREATE TABLE sources (
    id INTEGER NOT NULL,
    name VARCHAR(200) NOT NULL,
    kind VARCHAR(20) NOT NULL,
    path VARCHAR(1000) NOT NULL DEFAULT '',
    host VARCHAR(255),
    port INTEGER,
    url VARCHAR(1000),
    username VARCHAR(255),
    password VARCHAR(255),
    token VARCHAR(1000),
    config TEXT,
    smb_host VARCHAR(255),
    smb_share VARCHAR(255),
    smb_username VARCHAR(255),
    smb_password VARCHAR(255),
    smb_domain VARCHAR(255),
    created_at DATETIME NOT NULL DEFAULT (CURRENT_TIMESTAMP),
    last_scanned_at DATETIME,
    PRIMARY KEY (id)
))";

const char* const CREATE_INDEXERS = R"(CREATE TABLE indexers (
    id INTEGER NOT NULL,
    name VARCHAR(200) NOT NULL,
    kind VARCHAR(20) NOT NULL,
    url VARCHAR(1000) NOT NULL DEFAULT '',
    api_key VARCHAR(255),
    enabled BOOLEAN NOT NULL DEFAULT 1,
    created_at DATETIME NOT NULL DEFAULT (CURRENT_TIMESTAMP),
    PRIMARY KEY (id)
))";

const char* const CREATE_MEDIA_ITEMS = R"(CREATE TABLE media_items (
    id INTEGER NOT NULL,
    source_id INTEGER NOT NULL,
    rel_path VARCHAR(2000) NOT NULL,
    file_size INTEGER NOT NULL DEFAULT 0,
    container VARCHAR(20) NOT NULL DEFAULT '',
    media_type VARCHAR(20) NOT NULL,
    parsed_title VARCHAR(500) NOT NULL,
    year INTEGER,
    season INTEGER,
    episode INTEGER,
    tmdb_id INTEGER,
    show_tmdb_id INTEGER,
    title VARCHAR(500),
    overview TEXT,
    poster_path VARCHAR(500),
    stream_url VARCHAR(2000),
    backdrop_path VARCHAR(500),
    rating FLOAT,
    release_date VARCHAR(20),
    runtime INTEGER,
    genres JSON,
    "cast" JSON,
    matched BOOLEAN NOT NULL DEFAULT 0,
    created_at DATETIME NOT NULL DEFAULT (CURRENT_TIMESTAMP),
    video_codec VARCHAR(40),
    audio_codec VARCHAR(40),
    probed BOOLEAN NOT NULL DEFAULT 0,
    torrent_hash VARCHAR(64),
    downloading BOOLEAN NOT NULL DEFAULT 0,
    position_seconds FLOAT NOT NULL DEFAULT 0.0,
    duration_seconds FLOAT NOT NULL DEFAULT 0.0,
    watched BOOLEAN NOT NULL DEFAULT 0,
    last_watched_at DATETIME,
    PRIMARY KEY (id),
    CONSTRAINT uq_source_relpath UNIQUE (source_id, rel_path),
    FOREIGN KEY(source_id) REFERENCES sources (id)
))";

const char* const CREATE_SERVER_AUTH = R"(CREATE TABLE server_auth (
    id INTEGER NOT NULL DEFAULT 1,
    email VARCHAR(320) NOT NULL,
    token VARCHAR(200) NOT NULL,
    user_json TEXT NOT NULL DEFAULT '{}',
    updated_at DATETIME NOT NULL DEFAULT (CURRENT_TIMESTAMP),
    PRIMARY KEY (id)
))";

const std::vector<std::string> SOURCE_COLUMNS = {
    "id",        "name",         "kind",         "path",       "host",       "port",
    "url",       "username",     "password",     "token",      "config",     "smb_host",
    "smb_share", "smb_username", "smb_password", "smb_domain", "created_at", "last_scanned_at"};

const std::vector<std::string> ITEM_COLUMNS = {"id",
                                               "source_id",
                                               "rel_path",
                                               "file_size",
                                               "container",
                                               "media_type",
                                               "parsed_title",
                                               "year",
                                               "season",
                                               "episode",
                                               "tmdb_id",
                                               "show_tmdb_id",
                                               "title",
                                               "overview",
                                               "poster_path",
                                               "stream_url",
                                               "backdrop_path",
                                               "rating",
                                               "release_date",
                                               "runtime",
                                               "genres",
                                               "cast",
                                               "matched",
                                               "created_at",
                                               "video_codec",
                                               "audio_codec",
                                               "probed",
                                               "torrent_hash",
                                               "downloading",
                                               "position_seconds",
                                               "duration_seconds",
                                               "watched",
                                               "last_watched_at"};

const std::vector<std::string> INDEXER_COLUMNS = {"id", "name", "kind", "url", "api_key", "enabled", "created_at"};
const std::vector<std::string> AUTH_COLUMNS = {"id", "email", "token", "user_json", "updated_at"};

std::string column_list(const std::vector<std::string>& columns) {
    std::string out;
    for (const auto& c : columns) {
        if (!out.empty()) out += ", ";
        out += '"' + c + '"';
    }
    return out;
}

std::optional<DateTime> opt_time(const Statement& st, int col) {
    auto text = st.opt_text(col);
    return text ? parse_db_time(*text) : std::nullopt;
}

Source read_source(const Statement& st) {
    Source s;
    int c = 0;
    s.id = st.get_int(c++);
    s.name = st.get_text(c++);
    s.kind = st.get_text(c++);
    s.path = st.get_text(c++);
    s.host = st.opt_text(c++);
    s.port = st.opt_int(c++);
    s.url = st.opt_text(c++);
    s.username = st.opt_text(c++);
    s.password = st.opt_text(c++);
    s.token = st.opt_text(c++);
    s.config = st.opt_text(c++);
    s.smb_host = st.opt_text(c++);
    s.smb_share = st.opt_text(c++);
    s.smb_username = st.opt_text(c++);
    s.smb_password = st.opt_text(c++);
    s.smb_domain = st.opt_text(c++);
    s.created_at = opt_time(st, c++);
    s.last_scanned_at = opt_time(st, c++);
    return s;
}

MediaItem read_item(const Statement& st) {
    MediaItem m;
    int c = 0;
    m.id = st.get_int(c++);
    m.source_id = st.get_int(c++);
    m.rel_path = st.get_text(c++);
    m.file_size = st.get_int(c++);
    m.container = st.get_text(c++);
    m.media_type = st.get_text(c++);
    m.parsed_title = st.get_text(c++);
    m.year = st.opt_int(c++);
    m.season = st.opt_int(c++);
    m.episode = st.opt_int(c++);
    m.tmdb_id = st.opt_int(c++);
    m.show_tmdb_id = st.opt_int(c++);
    m.title = st.opt_text(c++);
    m.overview = st.opt_text(c++);
    m.poster_path = st.opt_text(c++);
    m.stream_url = st.opt_text(c++);
    m.backdrop_path = st.opt_text(c++);
    m.rating = st.opt_double(c++);
    m.release_date = st.opt_text(c++);
    m.runtime = st.opt_int(c++);
    m.genres = st.opt_text(c++);
    m.cast = st.opt_text(c++);
    m.matched = st.get_int(c++) != 0;
    m.created_at = opt_time(st, c++);
    m.video_codec = st.opt_text(c++);
    m.audio_codec = st.opt_text(c++);
    // Columns added by a migration read NULL on rows of older catalogues
    // that SQLite filled before the default existed; treat them as defaults.
    m.probed = st.get_int(c++) != 0;
    m.torrent_hash = st.opt_text(c++);
    m.downloading = st.get_int(c++) != 0;
    m.position_seconds = st.get_double(c++);
    m.duration_seconds = st.get_double(c++);
    m.watched = st.get_int(c++) != 0;
    m.last_watched_at = opt_time(st, c++);
    return m;
}

Indexer read_indexer(const Statement& st) {
    Indexer i;
    int c = 0;
    i.id = st.get_int(c++);
    i.name = st.get_text(c++);
    i.kind = st.get_text(c++);
    i.url = st.get_text(c++);
    i.api_key = st.opt_text(c++);
    i.enabled = st.get_int(c++) != 0;
    i.created_at = opt_time(st, c++);
    return i;
}

ServerAuth read_auth(const Statement& st) {
    ServerAuth a;
    a.id = st.get_int(0);
    a.email = st.get_text(1);
    a.token = st.get_text(2);
    a.user_json = st.get_text(3);
    a.updated_at = opt_time(st, 4);
    return a;
}

Value time_value(const std::optional<DateTime>& t) {
    if (!t) return std::monostate{};
    return format_db_time(*t);
}

// Builds "INSERT INTO table (cols) VALUES (?, …)" leaving out the id when it
// is not set (SQLite assigns it) and created_at when not set (the default
// fills it).
void insert_row(Connection& conn, const std::string& table, std::vector<std::pair<std::string, Value>> values) {
    std::string cols, marks;
    std::vector<Value> bound;
    for (auto& [name, value] : values) {
        if (!cols.empty()) {
            cols += ", ";
            marks += ", ";
        }
        cols += '"' + name + '"';
        marks += '?';
        bound.push_back(std::move(value));
    }
    Statement st = conn.prepare("INSERT INTO " + table + " (" + cols + ") VALUES (" + marks + ")");
    st.bind_all(bound);
    st.run();
}

void update_row(Connection& conn, const std::string& table, const std::vector<std::string>& allowed, int64_t id,
                const Changes& changes) {
    if (changes.empty()) return;
    std::string sets;
    std::vector<Value> bound;
    for (const auto& [name, value] : changes) {
        if (std::find(allowed.begin(), allowed.end(), name) == allowed.end() || name == "id")
            throw CatalogueError("unknown column " + table + "." + name);
        if (!sets.empty()) sets += ", ";
        sets += '"' + name + "\" = ?";
        bound.push_back(value);
    }
    bound.emplace_back(id);
    Statement st = conn.prepare("UPDATE " + table + " SET " + sets + " WHERE id = ?");
    st.bind_all(bound);
    st.run();
}

void configure_connection(Connection& conn) {
    sqlite3_busy_timeout(conn.handle(), BUSY_TIMEOUT_MS);
    conn.exec("PRAGMA foreign_keys = OFF");
    conn.exec("PRAGMA journal_mode = WAL");
    conn.exec("PRAGMA synchronous = NORMAL");
    // A scan commits once per file; checkpointing (and syncing) the log every
    // 1000 pages would make that cost dominate. About 32 MB of log is fine.
    conn.exec("PRAGMA wal_autocheckpoint = 8000");
    // Listings read every row of a media type: through a memory map (address space, up to 256 MiB of the file)
    // a page costs a copy instead of a pread call, which makes a long listing several times cheaper.
    conn.exec("PRAGMA mmap_size = 268435456");
}

// The catalogue holds source passwords: a new file is created readable by
// its owner only (SQLite gives its -wal and -shm files the same mode).
void create_private_file(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
    } else if (errno != EEXIST) {
        throw CatalogueError("cannot create catalogue " + file.string() + ": " + std::strerror(errno));
    }
}

}  // namespace

class Pool {
public:
    explicit Pool(std::filesystem::path file) : file_(std::move(file)) {}

    Connection acquire() {
        {
            std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                Connection c = std::move(idle_.back());
                idle_.pop_back();
                return c;
            }
        }
        Connection c = Connection::open(file_.string(), /*create=*/false);
        configure_connection(c);
        return c;
    }

    void release(Connection c) {
        // A connection left inside a transaction by an error must not be reused as is.
        if (!sqlite3_get_autocommit(c.handle())) {
            try {
                c.exec("ROLLBACK");
            } catch (const CatalogueError&) {
                return;
            }
        }
        std::lock_guard lock(mutex_);
        if (idle_.size() < MAX_IDLE_CONNECTIONS) idle_.push_back(std::move(c));
    }

private:
    std::filesystem::path file_;
    std::mutex mutex_;
    std::vector<Connection> idle_;
};

namespace {
std::mutex g_pool_mutex;
std::shared_ptr<Pool> g_pool;
}  // namespace

Session::Session(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&& other) noexcept {
    if (this != &other) {
        if (conn_ && pool_) pool_->release(std::move(*conn_));
        pool_ = std::move(other.pool_);
        conn_ = std::move(other.conn_);
        other.conn_.reset();
        pending_ = std::move(other.pending_);
    }
    return *this;
}
Session::~Session() {
    if (conn_ && pool_) pool_->release(std::move(*conn_));
}

Connection& Session::conn() {
    if (!conn_) conn_.emplace(pool_->acquire());
    return *conn_;
}

std::vector<Source> Session::sources() {
    Statement st = conn().prepare("SELECT " + column_list(SOURCE_COLUMNS) + " FROM sources ORDER BY id");
    std::vector<Source> out;
    while (st.step()) out.push_back(read_source(st));
    return out;
}

std::optional<Source> Session::source(int64_t id) {
    Statement st = conn().prepare("SELECT " + column_list(SOURCE_COLUMNS) + " FROM sources WHERE id = ?");
    st.bind(1, id);
    if (!st.step()) return std::nullopt;
    return read_source(st);
}

int64_t Session::item_count(int64_t source_id) {
    Statement st = conn().prepare("SELECT count(*) FROM media_items WHERE source_id = ?");
    st.bind(1, source_id);
    st.step();
    return st.get_int(0);
}

std::vector<MediaItem> Session::items_of_source(int64_t source_id) {
    Statement st =
        conn().prepare("SELECT " + column_list(ITEM_COLUMNS) + " FROM media_items WHERE source_id = ? ORDER BY id");
    st.bind(1, source_id);
    std::vector<MediaItem> out;
    while (st.step()) out.push_back(read_item(st));
    return out;
}

std::vector<Session::ItemKey> Session::item_keys(int64_t source_id) {
    Statement st = conn().prepare("SELECT id, rel_path, matched FROM media_items WHERE source_id = ? ORDER BY id");
    st.bind(1, source_id);
    std::vector<ItemKey> out;
    while (st.step()) out.push_back({st.get_int(0), st.get_text(1), st.get_int(2) != 0});
    return out;
}

std::optional<MediaItem> Session::item(int64_t id) {
    Statement st = conn().prepare("SELECT " + column_list(ITEM_COLUMNS) + " FROM media_items WHERE id = ?");
    st.bind(1, id);
    if (!st.step()) return std::nullopt;
    return read_item(st);
}

std::optional<MediaItem> Session::item_by_path(int64_t source_id, const std::string& rel_path) {
    Statement st = conn().prepare("SELECT " + column_list(ITEM_COLUMNS) +
                                  " FROM media_items WHERE source_id = ? AND rel_path = ?");
    st.bind(1, source_id);
    st.bind(2, rel_path);
    if (!st.step()) return std::nullopt;
    return read_item(st);
}

std::vector<Indexer> Session::indexers() {
    Statement st = conn().prepare("SELECT " + column_list(INDEXER_COLUMNS) + " FROM indexers ORDER BY id");
    std::vector<Indexer> out;
    while (st.step()) out.push_back(read_indexer(st));
    return out;
}

int64_t Session::indexer_count() {
    Statement st = conn().prepare("SELECT count(*) FROM indexers");
    st.step();
    return st.get_int(0);
}

std::optional<ServerAuth> Session::server_auth() {
    Statement st = conn().prepare("SELECT " + column_list(AUTH_COLUMNS) + " FROM server_auth WHERE id = 1");
    if (!st.step()) return std::nullopt;
    return read_auth(st);
}

void Session::add(const Source& s) {
    std::vector<std::pair<std::string, Value>> v = {
        {"name", s.name},
        {"kind", s.kind},
        {"path", s.path},
        {"host", to_value(s.host)},
        {"port", to_value(s.port)},
        {"url", to_value(s.url)},
        {"username", to_value(s.username)},
        {"password", to_value(s.password)},
        {"token", to_value(s.token)},
        {"config", to_value(s.config)},
        {"smb_host", to_value(s.smb_host)},
        {"smb_share", to_value(s.smb_share)},
        {"smb_username", to_value(s.smb_username)},
        {"smb_password", to_value(s.smb_password)},
        {"smb_domain", to_value(s.smb_domain)},
        {"last_scanned_at", time_value(s.last_scanned_at)},
    };
    if (s.id > 0) v.emplace_back("id", s.id);
    if (s.created_at) v.emplace_back("created_at", time_value(s.created_at));
    pending_.push_back({[v = std::move(v)](Connection& c) { insert_row(c, "sources", v); }, true});
}

void Session::add(const MediaItem& m) {
    std::vector<std::pair<std::string, Value>> v = {
        {"source_id", m.source_id},
        {"rel_path", m.rel_path},
        {"file_size", m.file_size},
        {"container", m.container},
        {"media_type", m.media_type},
        {"parsed_title", m.parsed_title},
        {"year", to_value(m.year)},
        {"season", to_value(m.season)},
        {"episode", to_value(m.episode)},
        {"tmdb_id", to_value(m.tmdb_id)},
        {"show_tmdb_id", to_value(m.show_tmdb_id)},
        {"title", to_value(m.title)},
        {"overview", to_value(m.overview)},
        {"poster_path", to_value(m.poster_path)},
        {"stream_url", to_value(m.stream_url)},
        {"backdrop_path", to_value(m.backdrop_path)},
        {"rating", to_value(m.rating)},
        {"release_date", to_value(m.release_date)},
        {"runtime", to_value(m.runtime)},
        {"genres", to_value(m.genres)},
        {"cast", to_value(m.cast)},
        {"matched", to_value(m.matched)},
        {"video_codec", to_value(m.video_codec)},
        {"audio_codec", to_value(m.audio_codec)},
        {"probed", to_value(m.probed)},
        {"torrent_hash", to_value(m.torrent_hash)},
        {"downloading", to_value(m.downloading)},
        {"position_seconds", m.position_seconds},
        {"duration_seconds", m.duration_seconds},
        {"watched", to_value(m.watched)},
        {"last_watched_at", time_value(m.last_watched_at)},
    };
    if (m.id > 0) v.emplace_back("id", m.id);
    if (m.created_at) v.emplace_back("created_at", time_value(m.created_at));
    pending_.push_back({[v = std::move(v)](Connection& c) { insert_row(c, "media_items", v); }, true});
}

void Session::add(const Indexer& i) {
    std::vector<std::pair<std::string, Value>> v = {
        {"name", i.name},
        {"kind", i.kind},
        {"url", i.url},
        {"api_key", to_value(i.api_key)},
        {"enabled", to_value(i.enabled)},
    };
    if (i.id > 0) v.emplace_back("id", i.id);
    if (i.created_at) v.emplace_back("created_at", time_value(i.created_at));
    pending_.push_back({[v = std::move(v)](Connection& c) { insert_row(c, "indexers", v); }, true});
}

void Session::update_source(int64_t id, Changes changes) {
    pending_.push_back(
        {[id, ch = std::move(changes)](Connection& c) { update_row(c, "sources", SOURCE_COLUMNS, id, ch); }, false});
}

void Session::update_item(int64_t id, Changes changes) {
    pending_.push_back(
        {[id, ch = std::move(changes)](Connection& c) { update_row(c, "media_items", ITEM_COLUMNS, id, ch); }, false});
}

void Session::delete_source(int64_t id) {
    pending_.push_back({[id](Connection& c) {
                            // The database does not enforce the foreign key, so the
                            // source's items go first, in the same transaction.
                            Statement items = c.prepare("DELETE FROM media_items WHERE source_id = ?");
                            items.bind(1, id);
                            items.run();
                            Statement src = c.prepare("DELETE FROM sources WHERE id = ?");
                            src.bind(1, id);
                            src.run();
                        },
                        false});
}

void Session::delete_item(int64_t id) {
    pending_.push_back({[id](Connection& c) {
                            Statement st = c.prepare("DELETE FROM media_items WHERE id = ?");
                            st.bind(1, id);
                            st.run();
                        },
                        false});
}

std::vector<int64_t> Session::commit() { return *commit_checked({}); }

std::optional<std::vector<int64_t>> Session::commit_for_source(int64_t source_id,
                                                               const std::function<bool()>& keep_going) {
    return commit_checked([&](Connection& c) {
        if (keep_going && !keep_going()) return false;
        Statement st = c.prepare("SELECT 1 FROM sources WHERE id = ?");
        st.bind(1, source_id);
        return st.step();
    });
}

std::optional<std::vector<int64_t>> Session::commit_checked(const std::function<bool(Connection&)>& precondition) {
    std::vector<int64_t> ids;
    if (pending_.empty()) return ids;
    std::vector<Op> batch = std::move(pending_);
    pending_.clear();
    Connection& c = conn();
    c.run("BEGIN IMMEDIATE");
    try {
        if (precondition && !precondition(c)) {
            c.run("ROLLBACK");
            return std::nullopt;
        }
        for (auto& op : batch) {
            op.apply(c);
            if (op.inserts) ids.push_back(c.last_insert_rowid());
        }
        c.run("COMMIT");
    } catch (...) {
        try {
            c.run("ROLLBACK");
        } catch (const CatalogueError&) {
            // Already rolled back by SQLite itself.
        }
        throw;
    }
    return ids;
}

void Session::discard() { pending_.clear(); }

// Browsing and watch progress

std::vector<MediaItem> Session::items_of_type(const std::string& media_type) {
    // Listings read tens of thousands of rows: sized once, the vector never moves them while it grows.
    Statement count = conn().prepare("SELECT count(*) FROM media_items WHERE media_type = ?");
    count.bind(1, media_type);
    count.step();
    std::vector<MediaItem> out;
    out.reserve(static_cast<size_t>(std::max<int64_t>(0, count.get_int(0))));
    Statement st =
        conn().prepare("SELECT " + column_list(ITEM_COLUMNS) + " FROM media_items WHERE media_type = ? ORDER BY id");
    st.bind(1, media_type);
    while (st.step()) out.push_back(read_item(st));
    return out;
}

void Session::begin_snapshot() {
    if (sqlite3_get_autocommit(conn().handle())) conn().run("BEGIN");
}

void Session::end_snapshot() {
    if (conn_ && !sqlite3_get_autocommit(conn_->handle())) conn_->run("COMMIT");
}

std::vector<Session::ItemTitles> Session::item_titles(const std::string& media_type) {
    Statement st = conn().prepare("SELECT id, title, parsed_title FROM media_items WHERE media_type = ? ORDER BY id");
    st.bind(1, media_type);
    std::vector<ItemTitles> out;
    while (st.step()) out.push_back({st.get_int(0), st.opt_text(1), st.get_text(2)});
    return out;
}

std::vector<MediaItem> Session::items_by_ids(const int64_t* ids, size_t count) {
    Statement st = conn().prepare("SELECT " + column_list(ITEM_COLUMNS) + " FROM media_items WHERE id = ?");
    std::vector<MediaItem> out;
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        sqlite3_reset(st.handle());
        st.bind(1, ids[i]);
        if (st.step()) out.push_back(read_item(st));
    }
    return out;
}

void Session::each_item_of_type(const std::string& media_type, const std::function<void(const MediaItem&)>& visit) {
    Statement st =
        conn().prepare("SELECT " + column_list(ITEM_COLUMNS) + " FROM media_items WHERE media_type = ? ORDER BY id");
    st.bind(1, media_type);
    while (st.step()) visit(read_item(st));
}

std::vector<MediaItem> Session::episodes_of_show(int64_t show_tmdb_id) {
    Statement st = conn().prepare("SELECT " + column_list(ITEM_COLUMNS) +
                                  " FROM media_items WHERE media_type = 'episode' AND show_tmdb_id = ? ORDER BY id");
    st.bind(1, show_tmdb_id);
    std::vector<MediaItem> out;
    while (st.step()) out.push_back(read_item(st));
    return out;
}

std::vector<MediaItem> Session::continue_watching(double min_position, int64_t limit) {
    // Times are stored as "YYYY-MM-DD HH:MM:SS", with or without a fraction, so their text order is their time
    // order; equal times fall back to the newer row.
    Statement st = conn().prepare("SELECT " + column_list(ITEM_COLUMNS) +
                                  " FROM media_items WHERE watched = 0 AND position_seconds > ?"
                                  " AND last_watched_at IS NOT NULL ORDER BY last_watched_at DESC, id DESC LIMIT ?");
    st.bind(1, min_position);
    st.bind(2, limit);
    std::vector<MediaItem> out;
    while (st.step()) out.push_back(read_item(st));
    return out;
}

void open_catalogue(const std::filesystem::path& file) {
    std::lock_guard lock(g_pool_mutex);
    g_pool = std::make_shared<Pool>(file);
}

Session SessionLocal() {
    std::shared_ptr<Pool> pool;
    {
        std::lock_guard lock(g_pool_mutex);
        pool = g_pool;
    }
    if (!pool) throw CatalogueError("the catalogue is not open");
    return Session(std::move(pool));
}

namespace {

std::set<std::string> table_names(Connection& c) {
    std::set<std::string> out;
    Statement st = c.prepare("SELECT name FROM sqlite_master WHERE type = 'table'");
    while (st.step()) out.insert(st.get_text(0));
    return out;
}

std::set<std::string> column_names(Connection& c, const std::string& table) {
    std::set<std::string> out;
    Statement st = c.prepare("SELECT name FROM pragma_table_info(?)");
    st.bind(1, table);
    while (st.step()) out.insert(st.get_text(0));
    return out;
}

void _migrate(Connection& c) {
    const auto tables = table_names(c);
    std::string current;
    std::set<std::string> present;
    for (const auto& added : _ADDED_COLUMNS) {
        if (!tables.count(added.table)) continue;
        if (current != added.table) {
            current = added.table;
            present = column_names(c, current);
        }
        if (present.count(added.column)) continue;
        // Names and types come from the fixed list above, never from outside.
        c.exec(std::string("ALTER TABLE ") + added.table + " ADD COLUMN " + added.column + " " + added.type);
        vidloom::log::get("db")->info("added column {}.{}", added.table, added.column);
    }
}

void _seed_indexers() {
    Session db = SessionLocal();
    if (db.indexer_count() > 0) return;
    const auto& cfg = config::get();
    if (!cfg.PROWLARR_URL.empty())
        db.add(Indexer{0, "Prowlarr", "prowlarr", cfg.PROWLARR_URL, cfg.PROWLARR_APIKEY, true, {}});
    if (!cfg.TORZNAB_URL.empty())
        db.add(Indexer{0, "Torznab", "torznab", cfg.TORZNAB_URL, cfg.TORZNAB_APIKEY, true, {}});
    db.add(Indexer{0, "Internet Archive", "archive", "", std::nullopt, true, {}});
    db.commit();
}

}  // namespace

void init_db(const std::filesystem::path& file) {
    try {
        create_private_file(file);
        // Schema work runs in the file's own journal mode inside one
        // transaction, so a failure leaves the file exactly as it was; WAL is
        // switched on only once the schema is in order.
        Connection c = Connection::open(file.string(), /*create=*/false);
        sqlite3_busy_timeout(c.handle(), BUSY_TIMEOUT_MS);
        c.exec("BEGIN IMMEDIATE");
        try {
            const auto tables = table_names(c);
            if (!tables.count("sources")) c.exec(CREATE_SOURCES);
            if (!tables.count("indexers")) c.exec(CREATE_INDEXERS);
            if (!tables.count("media_items")) c.exec(CREATE_MEDIA_ITEMS);
            if (!tables.count("server_auth")) c.exec(CREATE_SERVER_AUTH);
            _migrate(c);
            c.exec("COMMIT");
        } catch (const CatalogueError&) {
            try {
                c.exec("ROLLBACK");
            } catch (const CatalogueError&) {}
            throw;
        }
    } catch (const CatalogueError& e) {
        throw CatalogueError("cannot prepare catalogue " + file.string() + ": " + e.what());
    }
    open_catalogue(file);
    _seed_indexers();
}

void init_db() { init_db(config::get().DATABASE_URL); }

}  // namespace vidloom::catalogue
