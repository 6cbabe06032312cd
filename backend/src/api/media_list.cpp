/*
 * Writes MediaOut records as JSON text by hand and hands lists of them to the HTTP layer as bodies
 * that are read piece by piece. append_item writes one record's fields in a fixed order through
 * helpers that escape strings, print numbers, write null for empty optionals, and copy the stored
 * cast and genre texts only when is_json accepts them. JsonArrayBody streams an array of records
 * already written, while ItemListBody writes its records only as they are read, loading rows by id
 * in batches from short-lived sessions. Both bodies keep a cursor between read calls, so each call
 * resumes mid-piece where the last one stopped.
 */
#include "api/media_list.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "core/unicode.h"

namespace vidloom::api {

namespace {

using catalogue::MediaItem;

// Writes s as a JSON string literal: runs of bytes that need no escape are appended in one go,
// valid UTF-8 sequences pass unchanged, and quote, backslash and control bytes are escaped.
void append_string(std::string& out, std::string_view s) {
    static constexpr char HEX[] = "0123456789abcdef";
    // Where this literal starts, so an invalid sequence can drop everything this call appended and
    // start over.
    const size_t mark = out.size();
    out += '"';
    size_t run = 0;  // start of the bytes that need no escaping
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            const size_t length = unicode::sequence_length(s, i);
            if (length == 0) {
                // Not UTF-8: the JSON library's own replacement rules decide, as they do for single records.
                out.resize(mark);
                // dump with no indent, ensure_ascii false and the replace handler writes the whole
                // string again, with invalid bytes as U+FFFD and the escaping done by the library.
                out += nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
                return;
            }
            i += length;
            continue;
        }
        if (c >= 0x20 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        // The clean run up to this byte goes out before its escape.
        out.append(s.data() + run, i - run);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += "\\u00";
                out += HEX[c >> 4];
                out += HEX[c & 0xF];
        }
        // The next clean run starts just after the escaped byte.
        run = ++i;
    }
    out.append(s.data() + run, s.size() - run);
    out += '"';
}

void append_number(std::string& out, double value) {
    // The JSON library's shortest round-trip form ("10.0", "91.9", "1e+20"), and null for NaN and infinities.
    out += nlohmann::json(value).dump();
}

// null for an empty optional; strings are escaped, doubles go through append_number, and any other
// T (the integer columns) goes through to_string, e.g. 1999.
template <typename T>
void append_optional(std::string& out, const std::optional<T>& value) {
    if (!value) {
        out += "null";
    } else if constexpr (std::is_same_v<T, std::string>) {
        append_string(out, *value);
    } else if constexpr (std::is_same_v<T, double>) {
        append_number(out, *value);
    } else {
        out += std::to_string(*value);
    }
}

// Whether `text` is one JSON value (RFC 8259, UTF-8 strings), surrounded by white space at most. A single pass
// without building anything: the cast lists of a long listing are checked far faster than they could be parsed.
bool is_json(std::string_view text) {
    size_t i = 0;
    const size_t n = text.size();
    // Bytes are read as unsigned, so UTF-8 lead bytes compare as 0x80 and above.
    const auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const auto skip_space = [&] {
        while (i < n && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    };
    const auto digits = [&] {
        const size_t start = i;
        while (i < n && text[i] >= '0' && text[i] <= '9') ++i;
        return i > start;
    };
    const auto literal = [&](std::string_view word) {
        if (text.substr(i, word.size()) != word) return false;
        i += word.size();
        return true;
    };
    // The value of four hex digits at text[k], -1 when they are not there.
    const auto hex4 = [&](size_t k) {
        if (k + 4 > n) return -1;
        int value = 0;
        for (size_t j = k; j < k + 4; ++j) {
            const unsigned char h = at(j);
            if (!std::isxdigit(h)) return -1;
            // h | 0x20 lowercases A to F, so "00E9" and "00e9" both give 233.
            value = value * 16 + (h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
        }
        return value;
    };
    // Starts with i on the opening quote and, on success, leaves i just past the closing one; raw
    // control bytes, unknown escapes and invalid UTF-8 fail.
    const auto string = [&] {
        ++i;  // the opening quote
        while (i < n) {
            const unsigned char c = at(i);
            if (c == '"') {
                ++i;
                return true;
            }
            if (c < 0x20) return false;
            if (c == '\\') {
                if (++i == n) return false;
                const char e = text[i];
                if (e == 'u') {
                    // A high surrogate must be followed by an escaped low one, and a low one never stands alone.
                    const int unit = hex4(i + 1);
                    if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
                    i += 5;
                    if (unit >= 0xD800 && unit <= 0xDBFF) {
                        if (i + 1 >= n || text[i] != '\\' || text[i + 1] != 'u') return false;
                        const int low = hex4(i + 2);
                        if (low < 0xDC00 || low > 0xDFFF) return false;
                        i += 6;
                    }
                } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' ||
                           e == 't') {
                    ++i;
                } else {
                    return false;
                }
            } else if (c >= 0x80) {
                const size_t length = unicode::sequence_length(text, i);
                if (length == 0) return false;
                i += length;
            } else {
                ++i;
            }
        }
        // The text ended before the closing quote.
        return false;
    };
    const auto number = [&] {
        const size_t start = i;
        // The caller only comes here with '-' or a digit at text[i], so i < n on entry.
        if (text[i] == '-') ++i;
        // A leading 0 ends the integer part: for "01" this reads "0", and the outer loop then
        // finds '1' where a separator must be and refuses the text.
        if (i < n && text[i] == '0') {
            ++i;
        } else if (!digits()) {
            return false;
        }
        if (i < n && text[i] == '.') {
            ++i;
            if (!digits()) return false;
        }
        if (i < n && (text[i] == 'e' || text[i] == 'E')) {
            ++i;
            if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
            if (!digits()) return false;
        }
        // A number beyond the range of a double (1e999) is no value the JSON library reads back: the record
        // is then shown as the library shows it on its own (null), not copied into a list no client can parse.
        // Short plain numbers are always in range, so only long ones and those with an exponent are read.
        const std::string_view written = text.substr(start, i - start);
        if (written.size() <= 15 && written.find_first_of("eE") == std::string_view::npos) return true;
        return std::isfinite(std::strtod(std::string(written).c_str(), nullptr));
    };

    // Open arrays and objects, innermost last; the explicit stack keeps deep nesting off the call stack.
    std::vector<char> open;
    // Each turn of the outer loop reads one value; an opened container that is not empty goes
    // straight to its first member, and everything else falls through to the inner loop.
    skip_space();
    for (;;) {
        // A value.
        if (i == n) return false;
        const char c = text[i];
        bool scalar = true;
        if (c == '{' || c == '[') {
            open.push_back(c);
            ++i;
            skip_space();
            // An empty container is closed at once and counts as a finished value, so scalar stays
            // true.
            if (i < n && text[i] == (c == '{' ? '}' : ']')) {
                open.pop_back();
                ++i;
            } else {
                scalar = false;
                if (c == '{') {
                    // In a non-empty object the first key and its colon are read here, leaving i
                    // on the member's value for the next turn.
                    if (i == n || text[i] != '"' || !string()) return false;
                    skip_space();
                    if (i == n || text[i] != ':') return false;
                    ++i;
                    skip_space();
                }
            }
        } else if (c == '"') {
            if (!string()) return false;
        } else if (c == 't') {
            if (!literal("true")) return false;
        } else if (c == 'f') {
            if (!literal("false")) return false;
        } else if (c == 'n') {
            if (!literal("null")) return false;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            if (!number()) return false;
        } else {
            return false;
        }
        if (!scalar) continue;
        // After a value: a separator, or the end of one or more containers.
        for (;;) {
            skip_space();
            // With no container open the top-level value is complete, and only trailing white
            // space, already skipped, may follow: "[1] x" fails here.
            if (open.empty()) return i == n;
            if (i == n) return false;
            const char closer = open.back() == '{' ? '}' : ']';
            // Closing a container also ends a value of the one around it, so the loop looks again
            // for a comma or closer; "[[1]]" closes twice here.
            if (text[i] == closer) {
                open.pop_back();
                ++i;
                continue;
            }
            // After a comma the loop breaks to read a value, so "[1,]" fails when the outer loop
            // finds ']' where a value must start.
            if (text[i] != ',') return false;
            ++i;
            skip_space();
            // Every object member after a comma needs its own key and colon.
            if (open.back() == '{') {
                if (i == n || text[i] != '"' || !string()) return false;
                skip_space();
                if (i == n || text[i] != ':') return false;
                ++i;
                skip_space();
            }
            break;
        }
    }
}

// A valid text is copied verbatim, white space included; an empty column or invalid text becomes
// null.
void append_json_text(std::string& out, const std::optional<std::string>& text) {
    if (text && is_json(*text)) {
        out += *text;
    } else {
        out += "null";
    }
}

void append_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

// Each field after the first carries its leading comma in its literal, so the order of these lines
// is the order of the record.
void append_item(std::string& out, const MediaItem& row) {
    out += "{\"id\":";
    out += std::to_string(row.id);
    out += ",\"source_id\":";
    out += std::to_string(row.source_id);
    out += ",\"media_type\":";
    append_string(out, row.media_type);
    out += ",\"parsed_title\":";
    append_string(out, row.parsed_title);
    out += ",\"title\":";
    append_optional(out, row.title);
    out += ",\"year\":";
    append_optional(out, row.year);
    out += ",\"season\":";
    append_optional(out, row.season);
    out += ",\"episode\":";
    append_optional(out, row.episode);
    out += ",\"overview\":";
    append_optional(out, row.overview);
    out += ",\"poster_path\":";
    append_optional(out, row.poster_path);
    out += ",\"backdrop_path\":";
    append_optional(out, row.backdrop_path);
    out += ",\"rating\":";
    append_optional(out, row.rating);
    out += ",\"release_date\":";
    append_optional(out, row.release_date);
    out += ",\"runtime\":";
    append_optional(out, row.runtime);
    out += ",\"genres\":";
    append_json_text(out, row.genres);
    out += ",\"cast\":";
    append_json_text(out, row.cast);
    out += ",\"container\":";
    append_string(out, row.container);
    out += ",\"filename\":";
    append_string(out, row.filename());
    out += ",\"matched\":";
    append_bool(out, row.matched);
    out += ",\"downloading\":";
    append_bool(out, row.downloading);
    out += ",\"torrent_hash\":";
    append_optional(out, row.torrent_hash);
    out += ",\"position_seconds\":";
    // Position and duration are plain doubles; a NaN or infinite value comes out as null.
    append_number(out, row.position_seconds);
    out += ",\"duration_seconds\":";
    append_number(out, row.duration_seconds);
    out += ",\"watched\":";
    append_bool(out, row.watched);
    out += '}';
}

}  // namespace

std::string media_record_json(const MediaItem& row) {
    std::string out;
    // Only a capacity hint: a fixed 600 plus the overview and cast, the columns that can be long;
    // a longer record still grows the string.
    out.reserve(600 + row.overview.value_or("").size() + row.cast.value_or("").size());
    append_item(out, row);
    return out;
}

// No rows give "[]".
std::string media_list_json(const std::vector<MediaItem>& rows) {
    std::string out = "[";
    for (size_t i = 0; i < rows.size(); ++i) {
        if (i > 0) out += ',';
        append_item(out, rows[i]);
    }
    out += ']';
    return out;
}

JsonArrayBody::JsonArrayBody(std::vector<std::string> records) : records_(std::move(records)) {}

// For two records piece_count is 5: "[", record 0, ",", record 1, "]"; odd k gives records_[k /
// 2], e.g. k 3 gives record 1.
std::string_view JsonArrayBody::piece(size_t k) const {
    if (k == 0) return "[";
    // Checked before the parity test: with no records the count is 2, and piece 1 must be "]", not
    // records_[0].
    if (k + 1 == piece_count()) return "]";
    if (k % 2 == 1) return records_[k / 2];
    return ",";
}

// Copies as much as fits, splitting a piece across calls when needed; offset_ keeps the place
// inside piece piece_, and 0 comes back once every piece is out or the buffer is empty.
size_t JsonArrayBody::read(std::span<char> buffer) {
    size_t written = 0;
    while (written < buffer.size() && piece_ < piece_count()) {
        const std::string_view text = piece(piece_);
        const size_t count = std::min(buffer.size() - written, text.size() - offset_);
        std::copy_n(text.data() + offset_, count, buffer.data() + written);
        written += count;
        offset_ += count;
        if (offset_ == text.size()) {
            ++piece_;
            offset_ = 0;
        }
    }
    return written;
}

ItemListBody::ItemListBody(std::shared_ptr<catalogue::Catalogue> catalogue, std::vector<int64_t> ids)
    : catalogue_(std::move(catalogue)), ids_(std::move(ids)) {}

// pending_ is refilled only after it has been fully handed out, so at most one batch of text is
// held at a time.
size_t ItemListBody::read(std::span<char> buffer) {
    constexpr size_t BATCH = 64 * 1024;
    constexpr size_t ROWS_PER_QUERY = 32;
    size_t written = 0;
    while (written < buffer.size()) {
        if (offset_ == pending_.size()) {
            if (closed_) break;
            pending_.clear();
            offset_ = 0;
            if (!opened_) {
                // The opening bracket goes into the first batch.
                pending_ += '[';
                opened_ = true;
            }
            std::optional<catalogue::Session> db;
            // No session is opened once every id is read; with no ids at all the first refill
            // writes "[" and "]" and reads nothing.
            if (next_ < ids_.size()) {
                db.emplace(catalogue_->session());
                db->begin_snapshot();  // one state for the rows of one batch
            }
            // The size check comes between queries, so a batch can pass 64 KiB by up to one
            // query's 32 rows.
            while (pending_.size() < BATCH && next_ < ids_.size()) {
                const size_t count = std::min(ROWS_PER_QUERY, ids_.size() - next_);
                for (const auto& row : db->items_by_ids(ids_.data() + next_, count)) {
                    // The comma depends on any_, not on next_, because ids whose rows are gone
                    // write nothing: if the first ids have no rows, the first record written still
                    // gets no comma before it.
                    if (any_) pending_ += ',';
                    append_item(pending_, row);
                    any_ = true;
                }
                next_ += count;
            }
            // db ends with this block, so the session is gone before any of the batch is handed to
            // the client.
            if (next_ == ids_.size()) {
                pending_ += ']';
                closed_ = true;
            }
        }
        // Copies what fits; the rest of pending_ waits for the next read call.
        const size_t count = std::min(buffer.size() - written, pending_.size() - offset_);
        std::copy_n(pending_.data() + offset_, count, buffer.data() + written);
        offset_ += count;
        written += count;
    }
    return written;
}

// The records move into the body, which hands them out as the answer is sent.
http::Response json_array_response(std::vector<std::string> records) {
    http::Response response;
    response.headers.set("Content-Type", "application/json");
    response.body = std::make_unique<JsonArrayBody>(std::move(records));
    return response;
}

// Unlike ItemListBody, every record is written before the answer starts, so all of them sit in
// memory for the whole send.
http::Response media_list_response(const std::vector<MediaItem>& rows) {
    std::vector<std::string> records;
    records.reserve(rows.size());
    for (const auto& row : rows) records.push_back(media_record_json(row));
    return json_array_response(std::move(records));
}

}  // namespace vidloom::api
