#pragma once
// Catalogue times: UTC without a zone. The server writes
// "YYYY-MM-DD HH:MM:SS.ffffff"; SQLite's CURRENT_TIMESTAMP writes
// "YYYY-MM-DD HH:MM:SS". Both are read.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vidloom::catalogue {

using DateTime = std::chrono::sys_time<std::chrono::microseconds>;

DateTime now_utc();
std::string format_db_time(DateTime t);
std::optional<DateTime> parse_db_time(std::string_view text);
// ISO 8601 without a zone: date "T" time, with ".ffffff" only when the
// microseconds are not zero.
std::string iso_time(DateTime t);

}  // namespace vidloom::catalogue
