#pragma once
// A thin RAII layer over the SQLite C API, used only inside the catalogue.
// Values are always bound, never spliced into SQL text.

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/error.h"

namespace vidloom::catalogue {

class CatalogueError : public Error {
public:
    // Causes the API names to users, because they can act on them.
    enum class Cause { Other, ReadOnly, DiskFull };
    explicit CatalogueError(const std::string& message, Cause cause = Cause::Other)
        : CatalogueError(ErrorKind::Internal, message, cause) {}
    Cause cause() const { return cause_; }

protected:
    CatalogueError(ErrorKind kind, const std::string& message, Cause cause) : Error(kind, message), cause_(cause) {}

private:
    Cause cause_;
};

// A commit broke a constraint (unique key, NOT NULL); the batch was lost.
class ConstraintError : public CatalogueError {
public:
    explicit ConstraintError(const std::string& message) : CatalogueError(ErrorKind::Conflict, message, Cause::Other) {}
};

// A bound value: NULL, integer, real or text.
using Value = std::variant<std::monostate, int64_t, double, std::string>;

inline Value to_value(const std::string& v) { return v; }
inline Value to_value(const char* v) { return std::string(v); }
inline Value to_value(int64_t v) { return v; }
inline Value to_value(int v) { return int64_t{v}; }
inline Value to_value(bool v) { return int64_t{v ? 1 : 0}; }
inline Value to_value(double v) { return v; }
inline Value to_value(std::nullptr_t) { return std::monostate{}; }
template <typename T>
Value to_value(const std::optional<T>& v) {
    if (!v) return std::monostate{};
    return to_value(*v);
}

class Statement;

// Prepared statements kept for reuse, per connection: parsing SQL costs more
// than running the small statements a scan issues for every file.
class StatementCache {
public:
    StatementCache() = default;
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;
    ~StatementCache();
    sqlite3_stmt* take(const std::string& sql);
    void give_back(const std::string& sql, sqlite3_stmt* stmt);

private:
    static constexpr size_t MAX_ENTRIES = 64;
    std::unordered_multimap<std::string, sqlite3_stmt*> entries_;
};

class Connection {
public:
    // Opens (creating when allowed) the database file.
    static Connection open(const std::string& path, bool create);
    Connection(Connection&&) noexcept = default;
    Connection& operator=(Connection&&) noexcept = default;

    sqlite3* handle() const { return db_.get(); }
    // Runs SQL text, several statements allowed, without caching.
    void exec(const std::string& sql);
    // A prepared statement, reused from earlier calls with the same text.
    // It must not outlive the connection.
    Statement prepare(const std::string& sql);
    // Prepares (cached) and runs one statement.
    void run(const std::string& sql);
    int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(db_.get()); }
    int changes() const { return sqlite3_changes(db_.get()); }

private:
    struct Closer {
        void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
    };
    explicit Connection(sqlite3* db) : db_(db), cache_(std::make_unique<StatementCache>()) {}
    std::unique_ptr<sqlite3, Closer> db_;
    // Declared after db_: cached statements are finalized before the database closes.
    std::unique_ptr<StatementCache> cache_;
};

class Statement {
public:
    Statement(sqlite3* db, const std::string& sql, StatementCache* cache = nullptr);
    Statement(Statement&&) noexcept = default;
    Statement& operator=(Statement&&) noexcept = default;
    ~Statement();
    void bind(int index, const Value& value);  // 1-based
    void bind_all(const std::vector<Value>& values);
    // Steps once: true while a row is available.
    bool step();
    void run();  // steps to completion
    int columns() const { return sqlite3_column_count(stmt_.get()); }
    sqlite3_stmt* handle() const { return stmt_.get(); }
    bool is_null(int col) const { return sqlite3_column_type(stmt_.get(), col) == SQLITE_NULL; }
    int64_t get_int(int col) const { return sqlite3_column_int64(stmt_.get(), col); }
    double get_double(int col) const { return sqlite3_column_double(stmt_.get(), col); }
    std::string get_text(int col) const;
    std::optional<int64_t> opt_int(int col) const;
    std::optional<double> opt_double(int col) const;
    std::optional<std::string> opt_text(int col) const;

private:
    struct Finalizer {
        void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
    };
    sqlite3* db_;
    std::unique_ptr<sqlite3_stmt, Finalizer> stmt_;
    StatementCache* cache_ = nullptr;  // where the statement goes back to
    std::string sql_;
};

// Throws the error that matches a SQLite result code (ConstraintError for
// constraint violations; a read-only or full disk named as its cause).
[[noreturn]] void throw_sqlite(sqlite3* db, int rc, const std::string& what);

}  // namespace vidloom::catalogue
