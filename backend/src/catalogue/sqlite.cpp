#include "catalogue/sqlite.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

namespace vidloom::catalogue {

namespace {

bool unwritable(const std::string& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return false;
    }
    return errno == EROFS || errno == EPERM || errno == EACCES;
}

// A file that became read-only while open (a file system remounted
// read-only, a file made immutable) or a full disk reaches SQLite as a
// failed write, an I/O error whose system error number is often lost by
// then; the files and their disk are asked instead. Connections opened
// after such a change see the file read-only from the start.
CatalogueError::Cause cause_of(sqlite3* db, int rc) {
    const int primary = rc & 0xff;
    if (primary == SQLITE_READONLY) return CatalogueError::Cause::ReadOnly;
    if (primary == SQLITE_FULL) return CatalogueError::Cause::DiskFull;
    if (primary != SQLITE_IOERR || !db) return CatalogueError::Cause::Other;
    const int system_error = sqlite3_system_errno(db);
    if (system_error == ENOSPC || system_error == EDQUOT) return CatalogueError::Cause::DiskFull;
    if (system_error == EROFS) return CatalogueError::Cause::ReadOnly;
    const char* main_file = sqlite3_db_filename(db, "main");
    if (!main_file || !*main_file) return CatalogueError::Cause::Other;
    const std::string file = main_file;
    if (unwritable(file) || unwritable(file + "-wal")) return CatalogueError::Cause::ReadOnly;
    struct statvfs disk {};
    if (::statvfs(file.c_str(), &disk) == 0 && disk.f_bavail == 0) return CatalogueError::Cause::DiskFull;
    return CatalogueError::Cause::Other;
}

}  // namespace

void throw_sqlite(sqlite3* db, int rc, const std::string& what) {
    std::string message = what + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    if ((rc & 0xff) == SQLITE_CONSTRAINT) throw ConstraintError(message);
    throw CatalogueError(message, cause_of(db, rc));
}

Connection Connection::open(const std::string& path, bool create) {
    sqlite3* raw = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    Connection conn(raw);
    if (rc != SQLITE_OK) throw_sqlite(raw, rc, "cannot open catalogue " + path);
    sqlite3_extended_result_codes(raw, 1);
    return conn;
}

void Connection::exec(const std::string& sql) {
    char* err = nullptr;
    const int rc = sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string message = err ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        if ((rc & 0xff) == SQLITE_CONSTRAINT) throw ConstraintError(message);
        throw CatalogueError(message, cause_of(db_.get(), rc));
    }
}

Statement Connection::prepare(const std::string& sql) { return Statement(db_.get(), sql, cache_.get()); }

void Connection::run(const std::string& sql) { prepare(sql).run(); }

StatementCache::~StatementCache() {
    for (auto& [sql, stmt] : entries_) sqlite3_finalize(stmt);
}

sqlite3_stmt* StatementCache::take(const std::string& sql) {
    auto it = entries_.find(sql);
    if (it == entries_.end()) return nullptr;
    sqlite3_stmt* stmt = it->second;
    entries_.erase(it);
    return stmt;
}

void StatementCache::give_back(const std::string& sql, sqlite3_stmt* stmt) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    if (entries_.size() >= MAX_ENTRIES) {
        sqlite3_finalize(stmt);
        return;
    }
    entries_.emplace(sql, stmt);
}

Statement::Statement(sqlite3* db, const std::string& sql, StatementCache* cache) : db_(db), cache_(cache) {
    if (cache_) {
        if (sqlite3_stmt* reused = cache_->take(sql)) {
            stmt_.reset(reused);
            sql_ = sql;
            return;
        }
    }
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr);
    stmt_.reset(raw);
    if (rc != SQLITE_OK) throw_sqlite(db, rc, "cannot prepare statement");
    if (cache_) sql_ = sql;
}

Statement::~Statement() {
    if (cache_ && stmt_) cache_->give_back(sql_, stmt_.release());
}

void Statement::bind(int index, const Value& value) {
    int rc = SQLITE_OK;
    sqlite3_stmt* s = stmt_.get();
    if (std::holds_alternative<std::monostate>(value)) {
        rc = sqlite3_bind_null(s, index);
    } else if (auto* i = std::get_if<int64_t>(&value)) {
        rc = sqlite3_bind_int64(s, index, *i);
    } else if (auto* d = std::get_if<double>(&value)) {
        rc = sqlite3_bind_double(s, index, *d);
    } else {
        const auto& t = std::get<std::string>(value);
        rc = sqlite3_bind_text(s, index, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) throw_sqlite(db_, rc, "cannot bind value");
}

void Statement::bind_all(const std::vector<Value>& values) {
    for (size_t i = 0; i < values.size(); ++i) bind(static_cast<int>(i + 1), values[i]);
}

bool Statement::step() {
    const int rc = sqlite3_step(stmt_.get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw_sqlite(db_, rc, "statement failed");
}

void Statement::run() {
    while (step()) {}
}

std::string Statement::get_text(int col) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), col));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_.get(), col))) : std::string();
}

std::optional<int64_t> Statement::opt_int(int col) const {
    if (is_null(col)) return std::nullopt;
    return get_int(col);
}
std::optional<double> Statement::opt_double(int col) const {
    if (is_null(col)) return std::nullopt;
    return get_double(col);
}
std::optional<std::string> Statement::opt_text(int col) const {
    if (is_null(col)) return std::nullopt;
    return get_text(col);
}

}  // namespace vidloom::catalogue
