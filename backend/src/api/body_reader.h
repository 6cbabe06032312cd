#pragma once
// Reading the fields of a JSON request body. Every failure is collected, in
// the order the fields are read, and thrown together as one
// http::ValidationError (422) by finish(), so a client learns of all its
// mistakes at once. Unknown fields are ignored.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"

namespace vidloom::api {

// A body field that may be absent (outer nullopt), null (inner nullopt) or set.
template <typename T>
using Patch = std::optional<std::optional<T>>;

// The value of a field that was absent or null, or a fallback.
template <typename T>
T value_or(const Patch<T>& field, T fallback) {
    return field && *field ? **field : std::move(fallback);
}

// What a field may be left as.
enum class Need {
    Required,  // present and not null
    NotNull,   // absent, or present and not null
    Optional,  // absent, null or set
};

class BodyReader {
public:
    // A body that is not a JSON object is refused at once.
    explicit BodyReader(const nlohmann::json& body);

    // Absent: nullopt. Null: an empty inner value. A null that `need` forbids, or a value of another type, is a
    // failure (and an empty inner value).
    Patch<std::string> text(const char* name, Need need);
    // Integers may also come as whole floats (21.0) or as decimal text ("21").
    Patch<int64_t> integer(const char* name, Need need);
    // Any finite JSON number.
    Patch<double> number(const char* name, Need need);
    Patch<bool> boolean(const char* name, Need need);
    // The raw value of a field, or nullptr when absent; its checks are the caller's (see add()).
    const nlohmann::json* raw(const char* name) const;

    // A text's length limits, in the unit the field is counted in (characters or bytes): a failure below `min`
    // or above `max`.
    void check_length(const char* name, size_t length, size_t min, size_t max);
    // A failure the caller found itself.
    void add(http::ValidationIssue issue);
    bool failed() const { return !issues_.empty(); }
    // Throws the failures collected, if any.
    void finish() const;

private:
    enum class Type { Text, Integer, Number, Boolean };
    // The field's value, or nullptr when absent; a missing required field or a forbidden null is recorded here.
    const nlohmann::json* find(const char* name, Need need, Type type);
    void wrong_type(const char* name, Type type);

    const nlohmann::json& body_;
    std::vector<http::ValidationIssue> issues_;
};

}  // namespace vidloom::api
