#include "catalogue/time.h"

#include <cstdio>

namespace vidloom::catalogue {

namespace {

struct Parts {
    int year, month, day, hour, minute, second, micro;
};

Parts split(DateTime t) {
    using namespace std::chrono;
    const auto day_point = floor<days>(t);
    const year_month_day ymd{day_point};
    auto rest = t - day_point;
    const auto h = duration_cast<hours>(rest);
    rest -= h;
    const auto m = duration_cast<minutes>(rest);
    rest -= m;
    const auto s = duration_cast<seconds>(rest);
    rest -= s;
    return {int(ymd.year()), int(unsigned(ymd.month())), int(unsigned(ymd.day())), int(h.count()), int(m.count()),
            int(s.count()),  int(rest.count())};
}

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

}  // namespace

DateTime now_utc() { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); }

std::string format_db_time(DateTime t) {
    const Parts p = split(t);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06d", p.year, p.month, p.day, p.hour, p.minute,
                  p.second, p.micro);
    return buf;
}

std::string iso_time(DateTime t) {
    const Parts p = split(t);
    char buf[40];
    if (p.micro != 0) {
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06d", p.year, p.month, p.day, p.hour, p.minute,
                      p.second, p.micro);
    } else {
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", p.year, p.month, p.day, p.hour, p.minute,
                      p.second);
    }
    return buf;
}

std::optional<DateTime> parse_db_time(std::string_view s) {
    using namespace std::chrono;
    int y, mo, d, h, mi, sec;
    if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d) || (s[10] != ' ' && s[10] != 'T') || !digits(s, 11, 2, h) || s[13] != ':' ||
        !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
        return std::nullopt;
    int micro = 0;
    if (s.size() > 19) {
        if (s[19] != '.') return std::nullopt;
        size_t n = 0;
        for (size_t i = 20; i < s.size() && n < 6; ++i, ++n) {
            if (s[i] < '0' || s[i] > '9') return std::nullopt;
            micro = micro * 10 + (s[i] - '0');
        }
        for (; n < 6; ++n) micro *= 10;
    }
    const year_month_day ymd{year(y), month(unsigned(mo)), day(unsigned(d))};
    if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
    return DateTime(sys_days(ymd)) + hours(h) + minutes(mi) + seconds(sec) + microseconds(micro);
}

}  // namespace vidloom::catalogue
