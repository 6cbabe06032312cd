/*
 * Opens and migrates the SQLite catalogue and serves reads and batched writes through a shared
 * pool of connections. Catalogue::open creates the file with owner-only access and does all schema
 * work in one transaction: it creates missing tables, adds missing columns and runs the numbered
 * schema steps. It then seeds the indexers. A Session borrows a connection from the Pool only on
 * its first query and returns it when it is destroyed or assigned over. Reads run at once, while
 * writes are queued as ops and applied together by commit in one BEGIN IMMEDIATE transaction,
 * which returns the new rowids in queue order.
 */
#include "catalogue/db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "catalogue/columns.h"
#include "core/log.h"

namespace vidloom::catalogue {

// Columns that older catalogue files may lack; add_missing_columns adds each absent one with ALTER
// TABLE. Entries for the same table sit next to each other, because a table's column names are
// read again only when the table name changes from one entry to the next.
const std::vector<AddedColumn> kAddedColumns = {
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

// A connection that finds another writer holding the lock retries for up to 30 s before its
// statement fails as busy.
constexpr int BUSY_TIMEOUT_MS = 30000;
// release keeps at most this many idle connections; any connection beyond the limit is dropped
// rather than pooled.
constexpr size_t MAX_IDLE_CONNECTIONS = 8;

// Run only when the table is absent. Later columns appear here and in kAddedColumns alike, so old
// and new files end up with the same columns.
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

// enabled defaults to 1, so an indexer inserted without a value is active.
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

// The foreign key is declared but not enforced, because configure_connection turns foreign_keys
// off; delete_source removes a source's items itself. The UNIQUE pair backs item_by_path.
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

// The id default of 1 makes this a single-row table: server_auth() reads id 1 and save replaces
// that row.
const char* const CREATE_SERVER_AUTH = R"(CREATE TABLE server_auth (
    id INTEGER NOT NULL DEFAULT 1,
    email VARCHAR(320) NOT NULL,
    token VARCHAR(200) NOT NULL,
    user_json TEXT NOT NULL DEFAULT '{}',
    updated_at DATETIME NOT NULL DEFAULT (CURRENT_TIMESTAMP),
    PRIMARY KEY (id)
))";

// The quoted column list of a table, for SELECT.
template <typename Row>
std::string column_list(const columns::Table<Row>& table) {
    // For indexers this yields "id", "name", "kind", "url", "api_key", "enabled", "created_at".
    // Every name is quoted so that a keyword such as "cast" is a valid column name.
    std::string out;
    for (const auto& c : table.columns) {
        if (!out.empty()) out += ", ";
        out += '"' + c.name + '"';
    }
    return out;
}

template <typename Row>
std::string select_from(const columns::Table<Row>& table) {
    // The SELECT list and read_row walk the same vector, so result column i always belongs to
    // table.columns[i].
    return "SELECT " + column_list(table) + " FROM " + table.name;
}

template <typename Row>
Row read_row(const columns::Table<Row>& table, const Statement& st) {
    // Each column fills its member from the result index equal to its position, so the statement
    // must start with exactly the select_from list.
    Row row;
    int col = 0;
    for (const auto& c : table.columns) c.read(row, st, col++);
    return row;
}

// "INSERT INTO table (cols) VALUES (?, …)", leaving out an unset id (SQLite
// assigns it) and unset defaulted columns (the column default fills them).
template <typename Row>
void insert_row(Connection& conn, const columns::Table<Row>& table, const Row& row) {
    // cols and marks grow in step, giving one "?" per named column, and bound holds the values in
    // the same order.
    std::string cols, marks;
    std::vector<Value> bound;
    for (const auto& c : table.columns) {
        // A Source with id 0 and created_at unset produces an INSERT without either column: SQLite
        // assigns the rowid and CURRENT_TIMESTAMP fills created_at. Stamp and Data columns are
        // always named, and an empty optional binds NULL.
        if ((c.write == columns::Write::Key || c.write == columns::Write::Default) && c.unset(row)) continue;
        if (!cols.empty()) {
            cols += ", ";
            marks += ", ";
        }
        cols += '"' + c.name + '"';
        marks += '?';
        bound.push_back(c.get(row));
    }
    // Table and column names come from the fixed tables; every value is bound, never spliced into
    // the SQL.
    Statement st = conn.prepare("INSERT INTO " + table.name + " (" + cols + ") VALUES (" + marks + ")");
    st.bind_all(bound);
    st.run();
}

// "UPDATE table SET … WHERE id = ?" for the chosen columns of the row.
template <typename Row>
void update_row(Connection& conn, const columns::Table<Row>& table, int64_t id, const Row& row,
                const std::vector<const columns::Column<Row>*>& chosen) {
    // With no columns, the SQL would be "SET  WHERE", which is invalid, so the update is skipped.
    if (chosen.empty()) return;
    std::string sets;
    std::vector<Value> bound;
    for (const auto* c : chosen) {
        if (!sets.empty()) sets += ", ";
        sets += '"' + c->name + "\" = ?";
        bound.push_back(c->get(row));
    }
    // The id goes last to match the final placeholder in "WHERE id = ?".
    bound.emplace_back(id);
    Statement st = conn.prepare("UPDATE " + table.name + " SET " + sets + " WHERE id = ?");
    st.bind_all(bound);
    st.run();
}

// The columns a whole-row update writes.
template <typename Row>
std::vector<const columns::Column<Row>*> row_columns(const columns::Table<Row>& table) {
    // Only Data columns qualify, so a whole-row update never rewrites the id, a Default column
    // such as created_at, or a Stamp column such as last_scanned_at.
    std::vector<const columns::Column<Row>*> out;
    for (const auto& c : table.columns)
        if (c.write == columns::Write::Data) out.push_back(&c);
    return out;
}

// The columns of the named members; the id and unknown members are refused.
template <typename Row>
std::vector<const columns::Column<Row>*> member_columns(const columns::Table<Row>& table,
                                                        const std::vector<std::any>& members) {
    // Each member pointer is matched by exact type and value. A pointer to a member of another row
    // type fails the any_cast and counts as unknown. This runs when the update is queued, so a bad
    // member throws before anything is added to pending_.
    std::vector<const columns::Column<Row>*> out;
    for (const auto& member : members) {
        const columns::Column<Row>* found = nullptr;
        for (const auto& c : table.columns)
            if (c.is_member(member)) found = &c;
        if (!found || found->write == columns::Write::Key)
            throw CatalogueError("a partial update of " + table.name + " names a member that is not a column");
        out.push_back(found);
    }
    return out;
}

// Settings that last for the connection, applied to every connection the pool opens. foreign_keys
// is turned off, so the declared foreign key is ignored. In WAL mode readers and the single writer
// do not block each other, and with synchronous NORMAL SQLite syncs at checkpoints rather than on
// every commit.
void configure_connection(Connection& conn) {
    sqlite3_busy_timeout(conn.handle(), BUSY_TIMEOUT_MS);
    conn.exec("PRAGMA foreign_keys = OFF");
    conn.exec("PRAGMA journal_mode = WAL");
    conn.exec("PRAGMA synchronous = NORMAL");
    // A scan commits once per file; checkpointing (and syncing) the log every
    // 1000 pages would make that cost dominate. About 32 MB of log is fine.
    conn.exec("PRAGMA wal_autocheckpoint = 8000");
    // Listings read every row of a media type: through a memory map (address space, up to 256 MiB of the file)
    // a page costs a copy instead of a read call, which makes a long listing several times cheaper. The price:
    // a catalogue file cut short under a running server, or a failing disk, ends the process with SIGBUS
    // instead of an I/O error; the WAL keeps what was committed either way.
    conn.exec("PRAGMA mmap_size = 268435456");
}

// The catalogue holds source passwords: a new file is created readable by
// its owner only (SQLite gives its -wal and -shm files the same mode).
void create_private_file(const std::filesystem::path& file) {
    // O_EXCL creates the file only when it is absent, so an existing catalogue keeps its mode.
    // EEXIST is the expected result on every start after the first.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
    } else if (errno != EEXIST) {
        throw CatalogueError("cannot create catalogue " + file.string() + ": " + std::strerror(errno));
    }
}

}  // namespace

// Idle connections shared by the Catalogue and all its Sessions through a shared_ptr. The mutex
// guards only idle_, so opening a connection happens outside the lock.
class Pool {
public:
    explicit Pool(std::filesystem::path file) : file_(std::move(file)) {}

    Connection acquire() {
        {
            std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                // The most recently released connection is reused first.
                Connection c = std::move(idle_.back());
                idle_.pop_back();
                return c;
            }
        }
        // create is false because Catalogue::open has already made the file and its schema.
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
        // Past the limit, c is not stored and goes out of scope here.
        if (idle_.size() < MAX_IDLE_CONNECTIONS) idle_.push_back(std::move(c));
    }

private:
    std::filesystem::path file_;
    std::mutex mutex_;
    std::vector<Connection> idle_;
};

Session::Session(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
Session::Session(Session&&) noexcept = default;
// The current connection goes back to the pool before the other session's is taken. Any writes
// still queued on this session are replaced by the other session's and never run.
Session& Session::operator=(Session&& other) noexcept {
    if (this != &other) {
        if (conn_ && pool_) pool_->release(std::move(*conn_));
        pool_ = std::move(other.pool_);
        conn_ = std::move(other.conn_);
        // A moved-from std::optional stays engaged, so it is reset here to stop the other
        // session's destructor from releasing the connection as well.
        other.conn_.reset();
        pending_ = std::move(other.pending_);
    }
    return *this;
}
Session::~Session() {
    // Writes still queued in pending_ are dropped uncommitted.
    if (conn_ && pool_) pool_->release(std::move(*conn_));
}

Connection& Session::conn() {
    // A session takes a connection only on its first query or commit.
    if (!conn_) conn_.emplace(pool_->acquire());
    return *conn_;
}

std::vector<Source> Session::sources() {
    Statement st = conn().prepare(select_from(columns::sources()) + " ORDER BY id");
    std::vector<Source> out;
    while (st.step()) out.push_back(read_row(columns::sources(), st));
    return out;
}

std::optional<Source> Session::source(int64_t id) {
    Statement st = conn().prepare(select_from(columns::sources()) + " WHERE id = ?");
    st.bind(1, id);
    if (!st.step()) return std::nullopt;
    return read_row(columns::sources(), st);
}

int64_t Session::item_count(int64_t source_id) {
    Statement st = conn().prepare("SELECT count(*) FROM media_items WHERE source_id = ?");
    st.bind(1, source_id);
    // count(*) always returns one row, so the step's result is not checked.
    st.step();
    return st.get_int(0);
}

std::vector<MediaItem> Session::items_of_source(int64_t source_id) {
    Statement st = conn().prepare(select_from(columns::media_items()) + " WHERE source_id = ? ORDER BY id");
    st.bind(1, source_id);
    std::vector<MediaItem> out;
    while (st.step()) out.push_back(read_row(columns::media_items(), st));
    return out;
}

std::vector<Session::ItemKey> Session::item_keys(int64_t source_id) {
    // Reads only id, rel_path and matched, which is less than whole rows.
    Statement st = conn().prepare("SELECT id, rel_path, matched FROM media_items WHERE source_id = ? ORDER BY id");
    st.bind(1, source_id);
    std::vector<ItemKey> out;
    while (st.step()) out.push_back({st.get_int(0), st.get_text(1), st.get_int(2) != 0});
    return out;
}

std::vector<std::pair<std::string, int64_t>> Session::pinned_shows(int64_t source_id) {
    // Each parsed title appears once. When pinned episodes with the same title carry different
    // show ids, max() keeps the largest.
    Statement st = conn().prepare(
        "SELECT parsed_title, max(show_tmdb_id) FROM media_items WHERE source_id = ? AND pinned = 1 AND "
        "media_type = 'episode' AND show_tmdb_id IS NOT NULL GROUP BY parsed_title");
    st.bind(1, source_id);
    std::vector<std::pair<std::string, int64_t>> out;
    while (st.step()) out.emplace_back(st.get_text(0), st.get_int(1));
    return out;
}

std::optional<MediaItem> Session::item(int64_t id) {
    Statement st = conn().prepare(select_from(columns::media_items()) + " WHERE id = ?");
    st.bind(1, id);
    if (!st.step()) return std::nullopt;
    return read_row(columns::media_items(), st);
}

std::optional<MediaItem> Session::item_by_path(int64_t source_id, const std::string& rel_path) {
    Statement st = conn().prepare(select_from(columns::media_items()) + " WHERE source_id = ? AND rel_path = ?");
    st.bind(1, source_id);
    st.bind(2, rel_path);
    if (!st.step()) return std::nullopt;
    return read_row(columns::media_items(), st);
}

std::vector<Indexer> Session::indexers() {
    Statement st = conn().prepare(select_from(columns::indexers()) + " ORDER BY id");
    std::vector<Indexer> out;
    while (st.step()) out.push_back(read_row(columns::indexers(), st));
    return out;
}

std::optional<Indexer> Session::indexer(int64_t id) {
    Statement st = conn().prepare(select_from(columns::indexers()) + " WHERE id = ?");
    st.bind(1, id);
    if (!st.step()) return std::nullopt;
    return read_row(columns::indexers(), st);
}

int64_t Session::indexer_count() {
    Statement st = conn().prepare("SELECT count(*) FROM indexers");
    st.step();
    return st.get_int(0);
}

int64_t Session::media_generation() {
    Statement st = conn().prepare("SELECT generation FROM media_changes WHERE id = 1");
    // 0 when the single row is missing, although schema step 4 inserts it.
    return st.step() ? st.get_int(0) : 0;
}

std::optional<ServerAuth> Session::server_auth() {
    Statement st = conn().prepare(select_from(columns::server_auth()) + " WHERE id = 1");
    if (!st.step()) return std::nullopt;
    return read_row(columns::server_auth(), st);
}

std::map<std::string, std::string> Session::stored_settings() {
    Statement st = conn().prepare("SELECT name, value FROM settings");
    std::map<std::string, std::string> out;
    while (st.step()) out[st.get_text(0)] = st.get_text(1);
    return out;
}

void Session::save_setting(const std::string& name, const std::string& value) {
    // Queued as an upsert that runs at commit. Its inserts flag is false, so its rowid never
    // appears in commit's result, even when it inserts.
    pending_.push_back({[name, value](Connection& c) {
                            Statement st = c.prepare(
                                "INSERT INTO settings (name, value) VALUES (?, ?) ON CONFLICT (name) DO UPDATE SET "
                                "value = excluded.value, updated_at = CURRENT_TIMESTAMP");
                            st.bind(1, name);
                            st.bind(2, value);
                            st.run();
                        },
                        false});
}

void Session::delete_setting(const std::string& name) {
    pending_.push_back({[name](Connection& c) {
                            Statement st = c.prepare("DELETE FROM settings WHERE name = ?");
                            st.bind(1, name);
                            st.run();
                        },
                        false});
}

void Session::add(const Source& row) {
    // The row is captured by value, so changing the caller's row after add has no effect. Because
    // inserts is true, commit returns the new id at this op's place among the inserting ops. For
    // add(source), save_setting, add(item), it returns [source id, item id].
    pending_.push_back({[row](Connection& c) { insert_row(c, columns::sources(), row); }, true});
}

void Session::add(const MediaItem& row) {
    pending_.push_back({[row](Connection& c) { insert_row(c, columns::media_items(), row); }, true});
}

void Session::add(const Indexer& row) {
    pending_.push_back({[row](Connection& c) { insert_row(c, columns::indexers(), row); }, true});
}

void Session::update(const Source& row) {
    // chosen holds pointers into the static column table, which stays alive for the process, so
    // they are still valid when the op runs.
    auto chosen = row_columns(columns::sources());
    pending_.push_back(
        {[row, chosen](Connection& c) { update_row(c, columns::sources(), row.id, row, chosen); }, false});
}

void Session::update(const Indexer& row) {
    auto chosen = row_columns(columns::indexers());
    pending_.push_back(
        {[row, chosen](Connection& c) { update_row(c, columns::indexers(), row.id, row, chosen); }, false});
}

void Session::update_members(const Source& row, const std::vector<std::any>& members) {
    // Throws here, at queue time, when a member is not a column or is the id.
    auto chosen = member_columns(columns::sources(), members);
    pending_.push_back(
        {[row, chosen](Connection& c) { update_row(c, columns::sources(), row.id, row, chosen); }, false});
}

void Session::update_members(const MediaItem& row, const std::vector<std::any>& members) {
    auto chosen = member_columns(columns::media_items(), members);
    pending_.push_back(
        {[row, chosen](Connection& c) { update_row(c, columns::media_items(), row.id, row, chosen); }, false});
}

void Session::delete_source(int64_t id) {
    // Both deletes run in the one commit transaction, so either the source and its items are all
    // removed or neither is.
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

void Session::delete_indexer(int64_t id) {
    pending_.push_back({[id](Connection& c) {
                            Statement st = c.prepare("DELETE FROM indexers WHERE id = ?");
                            st.bind(1, id);
                            st.run();
                        },
                        false});
}

void Session::save(const ServerAuth& row) {
    // Deleting and then inserting in one op replaces the stored login with the same id.
    pending_.push_back({[row](Connection& c) {
                            Statement st = c.prepare("DELETE FROM server_auth WHERE id = ?");
                            st.bind(1, row.id);
                            st.run();
                            insert_row(c, columns::server_auth(), row);
                        },
                        false});
}

void Session::delete_server_auth() {
    // Removes every row of the table, not just id 1.
    pending_.push_back({[](Connection& c) { c.exec("DELETE FROM server_auth"); }, false});
}

// Without a precondition, commit_checked always returns a value.
std::vector<int64_t> Session::commit() { return *commit_checked({}); }

std::optional<std::vector<int64_t>> Session::commit_for_source(int64_t source_id,
                                                               const std::function<bool()>& keep_going) {
    // The check runs after BEGIN IMMEDIATE has taken the write lock, so no other writer can delete
    // the source between the check and the queued writes. If keep_going returns false or the
    // source has gone, nothing is written and the result is nullopt.
    return commit_checked([&](Connection& c) {
        if (keep_going && !keep_going()) return false;
        Statement st = c.prepare("SELECT 1 FROM sources WHERE id = ?");
        st.bind(1, source_id);
        return st.step();
    });
}

std::optional<std::vector<int64_t>> Session::commit_checked(const std::function<bool(Connection&)>& precondition) {
    std::vector<int64_t> ids;
    // With nothing queued, no connection is taken, no transaction starts and the precondition is
    // not checked, so commit_for_source returns an empty vector rather than nullopt.
    if (pending_.empty()) return ids;
    // The ops leave pending_ before they run, so a failing commit loses the batch rather than
    // leaving it queued. The clear gives the moved-from vector a known empty state.
    std::vector<Op> batch = std::move(pending_);
    pending_.clear();
    Connection& c = conn();
    // IMMEDIATE takes the write lock at the start and waits up to the busy timeout for it.
    c.run("BEGIN IMMEDIATE");
    try {
        if (precondition && !precondition(c)) {
            c.run("ROLLBACK");
            return std::nullopt;
        }
        for (auto& op : batch) {
            op.apply(c);
            // Read straight after each inserting op, before a later insert can change it.
            if (op.inserts) ids.push_back(c.last_insert_rowid());
        }
        c.run("COMMIT");
    } catch (...) {
        // A failed ROLLBACK is ignored so that the original exception is the one rethrown.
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
    // The max with 0 keeps a bad count from turning into a huge size_t. The count is only a hint:
    // push_back still grows the vector if rows arrive between the two statements.
    out.reserve(static_cast<size_t>(std::max<int64_t>(0, count.get_int(0))));
    Statement st = conn().prepare(select_from(columns::media_items()) + " WHERE media_type = ? ORDER BY id");
    st.bind(1, media_type);
    while (st.step()) out.push_back(read_row(columns::media_items(), st));
    return out;
}

void Session::begin_snapshot() {
    // Opens a deferred read transaction only when none is open, so the reads that follow see one
    // state of the file. It stays open until release rolls it back when the session ends.
    if (sqlite3_get_autocommit(conn().handle())) conn().run("BEGIN");
}

std::vector<Session::ItemTitles> Session::item_titles(const std::string& media_type) {
    // Reads only the id and the two titles of each item.
    Statement st = conn().prepare("SELECT id, title, parsed_title FROM media_items WHERE media_type = ? ORDER BY id");
    st.bind(1, media_type);
    std::vector<ItemTitles> out;
    while (st.step()) out.push_back({st.get_int(0), st.opt_text(1), st.get_text(2)});
    return out;
}

// One prepared statement serves every id and is reset before each rebind. Ids without a row are
// skipped, so the result may be shorter than count and keeps the order of ids.
std::vector<MediaItem> Session::items_by_ids(const int64_t* ids, size_t count) {
    Statement st = conn().prepare(select_from(columns::media_items()) + " WHERE id = ?");
    std::vector<MediaItem> out;
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        sqlite3_reset(st.handle());
        st.bind(1, ids[i]);
        if (st.step()) out.push_back(read_row(columns::media_items(), st));
    }
    return out;
}

// Hands each row to visit as it is read, without holding the whole listing in memory.
void Session::each_item_of_type(const std::string& media_type, const std::function<void(const MediaItem&)>& visit) {
    Statement st = conn().prepare(select_from(columns::media_items()) + " WHERE media_type = ? ORDER BY id");
    st.bind(1, media_type);
    while (st.step()) visit(read_row(columns::media_items(), st));
}

std::vector<MediaItem> Session::episodes_of_show(int64_t show_tmdb_id) {
    // Ordered by id, not by season and episode.
    Statement st = conn().prepare(select_from(columns::media_items()) +
                                  " WHERE media_type = 'episode' AND show_tmdb_id = ? ORDER BY id");
    st.bind(1, show_tmdb_id);
    std::vector<MediaItem> out;
    while (st.step()) out.push_back(read_row(columns::media_items(), st));
    return out;
}

std::vector<MediaItem> Session::continue_watching(double min_position, int64_t limit) {
    // Times are stored as "YYYY-MM-DD HH:MM:SS", with or without a fraction, so their text order is their time
    // order; equal times fall back to the newer row.
    Statement st = conn().prepare(select_from(columns::media_items()) +
                                  " WHERE watched = 0 AND position_seconds > ?"
                                  " AND last_watched_at IS NOT NULL ORDER BY last_watched_at DESC, id DESC LIMIT ?");
    // Only items whose saved position is past min_position count as in progress.
    st.bind(1, min_position);
    st.bind(2, limit);
    std::vector<MediaItem> out;
    while (st.step()) out.push_back(read_row(columns::media_items(), st));
    return out;
}

namespace {

std::set<std::string> table_names(Connection& c) {
    std::set<std::string> out;
    // Names every table in the file, read from sqlite_master.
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

// Tables that do not exist are skipped.
void add_missing_columns(Connection& c) {
    const auto tables = table_names(c);
    std::string current;
    std::set<std::string> present;
    for (const auto& added : kAddedColumns) {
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

void run_schema_steps(Connection& c) {
    // A new file has user_version 0, so every step runs, in list order. Each step sets the version
    // right after it runs, and all of this sits inside open's transaction.
    Statement st = c.prepare("PRAGMA user_version");
    st.step();
    const int64_t current = st.get_int(0);
    for (const auto& step : kSchemaSteps) {
        if (step.version <= current) continue;
        // A step that adds a column is skipped where the column is there already (a file whose version was
        // set back by hand), since SQLite cannot add a column only if it is missing.
        const bool done = step.adds_column && column_names(c, step.adds_column->table).count(step.adds_column->column);
        if (!done) c.exec(step.sql);
        // The version is a number of ours, never outside input.
        c.exec("PRAGMA user_version = " + std::to_string(step.version));
        vidloom::log::get("db")->info("catalogue schema step {} applied", step.version);
    }
}

// The session is taken by value, so the connection returns to the pool when the function ends.
// Seeding happens only when there are no indexers at all, so deleting every indexer brings the
// defaults back on the next start. Ids of 0 are unset, so SQLite assigns them.
void seed_indexers(Session db, const IndexerSeed& seed) {
    if (db.indexer_count() > 0) return;
    if (!seed.prowlarr_url.empty())
        db.add(Indexer{0, "Prowlarr", "prowlarr", seed.prowlarr_url, seed.prowlarr_api_key, true, {}});
    if (!seed.torznab_url.empty())
        db.add(Indexer{0, "Torznab", "torznab", seed.torznab_url, seed.torznab_api_key, true, {}});
    db.add(Indexer{0, "Internet Archive", "archive", "", std::nullopt, true, {}});
    db.commit();
}

}  // namespace

// Order matters here: create the file, build the schema in one transaction, and only then make the
// pool and seed.
std::shared_ptr<Catalogue> Catalogue::open(const std::filesystem::path& file, const IndexerSeed& seed) {
    try {
        // This runs before SQLite opens the file, so the file exists with mode 0600.
        create_private_file(file);
        // Schema work runs in the file's own journal mode inside one
        // transaction, so a failure leaves the file exactly as it was; WAL is
        // switched on only once the schema is in order.
        Connection c = Connection::open(file.string(), /*create=*/false);
        // The busy timeout is set by hand because configure_connection, which would switch on WAL,
        // is not used until the schema is done.
        sqlite3_busy_timeout(c.handle(), BUSY_TIMEOUT_MS);
        c.exec("BEGIN IMMEDIATE");
        try {
            const auto tables = table_names(c);
            // A table missing from an older file is created whole. add_missing_columns then finds
            // all its columns present.
            if (!tables.count("sources")) c.exec(CREATE_SOURCES);
            if (!tables.count("indexers")) c.exec(CREATE_INDEXERS);
            if (!tables.count("media_items")) c.exec(CREATE_MEDIA_ITEMS);
            if (!tables.count("server_auth")) c.exec(CREATE_SERVER_AUTH);
            add_missing_columns(c);
            run_schema_steps(c);
            c.exec("COMMIT");
        } catch (const CatalogueError&) {
            try {
                c.exec("ROLLBACK");
            } catch (const CatalogueError&) {}
            throw;
        }
    } catch (const CatalogueError& e) {
        // The file path is added to the message.
        throw CatalogueError("cannot prepare catalogue " + file.string() + ": " + e.what());
    }
    // The pool is created only once the schema is complete. Its first connection, used by the
    // seeding below, switches the file to WAL.
    std::shared_ptr<Catalogue> catalogue(new Catalogue(file, std::make_shared<Pool>(file)));
    seed_indexers(catalogue->session(), seed);
    return catalogue;
}

Catalogue::Catalogue(std::filesystem::path file, std::shared_ptr<Pool> pool)
    : file_(std::move(file)), pool_(std::move(pool)) {}

// Every session shares the pool through the shared_ptr, which keeps the pool alive as long as any
// session holds it.
Session Catalogue::session() const { return Session(pool_); }

namespace {
// Lets run_schema_steps skip step 2 when the column is already there.
const AddedColumn kPinnedColumn{"media_items", "pinned", "BOOLEAN NOT NULL DEFAULT 0"};
}  // namespace

// Steps must be listed in rising version order; a new step takes the next number and goes at the
// end.
const std::vector<SchemaStep> kSchemaSteps = {
    // The browse listings filter by type and group shows by their TMDB id.
    // Lookups by (source, path) need nothing: the unique constraint on that
    // pair is backed by an index of its own.
    {1,
     "CREATE INDEX IF NOT EXISTS ix_media_items_media_type ON media_items (media_type);"
     "CREATE INDEX IF NOT EXISTS ix_media_items_show_tmdb_id ON media_items (show_tmdb_id);"},
    // A match chosen by hand is pinned: later scans keep it.
    {2, "ALTER TABLE media_items ADD COLUMN pinned BOOLEAN NOT NULL DEFAULT 0;", &kPinnedColumn},
    // The settings edited in the browser, by name, as text (the settings store reads and checks them).
    {3,
     "CREATE TABLE IF NOT EXISTS settings (name TEXT NOT NULL PRIMARY KEY, value TEXT NOT NULL, "
     "updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP);"},
    // The search keeps its folded titles in memory and rebuilds them when this number has moved: every write
    // that changes what a search finds or shows of a show (an item added or removed, a title, a type, a show id,
    // an episode's place, a match and its pictures) counts, whoever makes it, this server or another program.
    // Watch progress does not.
    {4,
     "CREATE TABLE IF NOT EXISTS media_changes (id INTEGER PRIMARY KEY CHECK (id = 1), generation INTEGER NOT NULL);"
     "INSERT OR IGNORE INTO media_changes (id, generation) VALUES (1, 0);"
     "CREATE TRIGGER IF NOT EXISTS media_changes_on_insert AFTER INSERT ON media_items BEGIN "
     "UPDATE media_changes SET generation = generation + 1 WHERE id = 1; END;"
     "CREATE TRIGGER IF NOT EXISTS media_changes_on_delete AFTER DELETE ON media_items BEGIN "
     "UPDATE media_changes SET generation = generation + 1 WHERE id = 1; END;"
     "CREATE TRIGGER IF NOT EXISTS media_changes_on_update AFTER UPDATE OF media_type, title, parsed_title, year, "
     "season, episode, show_tmdb_id, matched, poster_path, backdrop_path, overview, rating, genres, \"cast\" "
     "ON media_items BEGIN UPDATE media_changes SET generation = generation + 1 WHERE id = 1; END;"},
};

// The version a fully migrated file carries, which is the number of the last step.
int schema_version() { return kSchemaSteps.empty() ? 0 : kSchemaSteps.back().version; }

}  // namespace vidloom::catalogue
