#pragma once
// The one place each table's columns are spelled: its name, the row member it
// maps to, and how it is written. Selects, row readers, inserts and updates
// are all built from these tables. Only the catalogue includes this header.

#include <any>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "catalogue/models.h"
#include "catalogue/sqlite.h"
#include "catalogue/time.h"

namespace vidloom::catalogue::columns {

// How a column is written.
enum class Write {
    Key,      // the id: given on insert only when set, never updated
    Default,  // left to its column default on insert when unset; never updated with the whole row
    Stamp,    // written on insert and by partial updates, not with the whole row (the scanner's own stamp)
    Data,     // always written
};

template <typename Row>
struct Column {
    std::string name;
    Write write;
    std::function<Value(const Row&)> get;
    std::function<void(Row&, const Statement&, int)> read;
    // Whether a type-erased member pointer names this column's member.
    std::function<bool(const std::any&)> is_member;
    // Whether the row's value is unset (for Key and Default columns).
    std::function<bool(const Row&)> unset;
};

inline Value value_of(const std::string& v) { return v; }
inline Value value_of(int64_t v) { return v; }
inline Value value_of(double v) { return v; }
inline Value value_of(bool v) { return int64_t{v ? 1 : 0}; }
inline Value value_of(DateTime t) { return format_db_time(t); }
template <typename T>
Value value_of(const std::optional<T>& v) {
    if (!v) return std::monostate{};
    return value_of(*v);
}

inline void read_value(const Statement& st, int col, std::string& out) { out = st.get_text(col); }
inline void read_value(const Statement& st, int col, std::optional<std::string>& out) { out = st.opt_text(col); }
inline void read_value(const Statement& st, int col, int64_t& out) { out = st.get_int(col); }
inline void read_value(const Statement& st, int col, std::optional<int64_t>& out) { out = st.opt_int(col); }
// Columns added by a migration read NULL on rows of older catalogues that
// SQLite filled before the default existed; NULL reads as the default.
inline void read_value(const Statement& st, int col, double& out) { out = st.get_double(col); }
inline void read_value(const Statement& st, int col, std::optional<double>& out) { out = st.opt_double(col); }
inline void read_value(const Statement& st, int col, bool& out) { out = st.get_int(col) != 0; }
inline void read_value(const Statement& st, int col, std::optional<DateTime>& out) {
    auto text = st.opt_text(col);
    out = text ? parse_db_time(*text) : std::nullopt;
}

template <typename Row, typename T>
Column<Row> column(std::string name, T Row::*member, Write write = Write::Data) {
    Column<Row> c;
    c.name = std::move(name);
    c.write = write;
    c.get = [member](const Row& row) { return value_of(row.*member); };
    c.read = [member](Row& row, const Statement& st, int col) { read_value(st, col, row.*member); };
    c.is_member = [member](const std::any& m) {
        const auto* p = std::any_cast<T Row::*>(&m);
        return p && *p == member;
    };
    c.unset = [member](const Row& row) {
        if constexpr (std::is_same_v<T, int64_t>) {
            return row.*member <= 0;
        } else if constexpr (requires { (row.*member).has_value(); }) {
            return !(row.*member).has_value();
        } else {
            return false;
        }
    };
    return c;
}

template <typename Row>
struct Table {
    std::string name;
    std::vector<Column<Row>> columns;
};

const Table<Source>& sources();
const Table<MediaItem>& media_items();
const Table<Indexer>& indexers();
const Table<ServerAuth>& server_auth();

}  // namespace vidloom::catalogue::columns
