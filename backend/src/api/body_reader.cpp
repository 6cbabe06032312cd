/*
 * Turns the fields of a parsed JSON body into typed values while collecting every validation
 * failure instead of stopping at the first. Each typed reader goes through find(), which records a
 * missing required field or a forbidden null, then checks the value's JSON type and records any
 * mismatch through wrong_type(). Callers read all their fields, add their own checks, and then
 * call finish(), which throws everything collected as one error. The reader keeps a reference to
 * the body, so the body must outlive it.
 */
#include "api/body_reader.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>

namespace vidloom::api {

namespace {

using nlohmann::json;

// Accepts a JSON integer, a whole float below 9.0e15 in magnitude (under 2^53, where every whole
// double is exact), or signed decimal text: 21.0 gives 21, "+7" gives 7, while "-", "2.5" and 1e16
// give nullopt.
std::optional<int64_t> to_integer(const json& v) {
    if (v.is_number_integer()) {
        // An unsigned value above INT64_MAX would wrap when read as int64_t, so it is refused
        // here.
        if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
        return v.get<int64_t>();
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9.0e15) return static_cast<int64_t>(d);
        return std::nullopt;
    }
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        // At most 18 characters keeps std::stoll in range: 18 digits stay below 10^18, far under
        // INT64_MAX.
        if (s.empty() || s.size() > 18) return std::nullopt;
        size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
        if (i == s.size()) return std::nullopt;
        for (size_t j = i; j < s.size(); ++j)
            if (s[j] < '0' || s[j] > '9') return std::nullopt;
        return std::stoll(s);
    }
    return std::nullopt;
}

}  // namespace

BodyReader::BodyReader(const json& body) : body_(body) {
    // This is thrown at once rather than collected, since no field of a non-object can be read.
    if (!body.is_object()) throw http::ValidationError({{{"body"}, "Input should be a valid dictionary", "dict_type"}});
}

const json* BodyReader::raw(const char* name) const {
    const auto it = body_.find(name);
    return it == body_.end() ? nullptr : &*it;
}

const json* BodyReader::find(const char* name, Need need, Type type) {
    const json* value = raw(name);
    if (!value) {
        if (need == Need::Required) issues_.push_back({{"body", name}, "Field required", "missing"});
        return nullptr;
    }
    // The forbidden null is recorded, but the value is still returned; the typed readers then give
    // an empty inner value without recording a second issue.
    if (value->is_null() && need != Need::Optional) wrong_type(name, type);
    return value;
}

void BodyReader::wrong_type(const char* name, Type type) {
    switch (type) {
        case Type::Text:
            issues_.push_back({{"body", name}, "Input should be a valid string", "string_type"});
            return;
        case Type::Integer:
            issues_.push_back({{"body", name}, "Input should be a valid integer", "int_type"});
            return;
        case Type::Number:
            issues_.push_back({{"body", name}, "Input should be a valid number", "float_type"});
            return;
        case Type::Boolean:
            issues_.push_back({{"body", name}, "Input should be a valid boolean", "bool_type"});
            return;
    }
}

Patch<std::string> BodyReader::text(const char* name, Need need) {
    const json* v = find(name, need, Type::Text);
    if (!v) return std::nullopt;
    if (v->is_string()) return std::optional<std::string>(v->get<std::string>());
    if (!v->is_null()) wrong_type(name, Type::Text);
    return std::optional<std::string>();
}

Patch<int64_t> BodyReader::integer(const char* name, Need need) {
    const json* v = find(name, need, Type::Integer);
    if (!v) return std::nullopt;
    if (v->is_null()) return std::optional<int64_t>();
    if (auto n = to_integer(*v)) return std::optional<int64_t>(*n);
    wrong_type(name, Type::Integer);
    return std::optional<int64_t>();
}

Patch<double> BodyReader::number(const char* name, Need need) {
    const json* v = find(name, need, Type::Number);
    if (!v) return std::nullopt;
    if (v->is_null()) return std::optional<double>();
    if (!v->is_number()) {
        wrong_type(name, Type::Number);
        return std::optional<double>();
    }
    const double value = v->get<double>();
    if (!std::isfinite(value)) {
        issues_.push_back({{"body", name}, "Input should be a finite number", "finite_number"});
        return std::optional<double>();
    }
    return std::optional<double>(value);
}

Patch<bool> BodyReader::boolean(const char* name, Need need) {
    const json* v = find(name, need, Type::Boolean);
    if (!v) return std::nullopt;
    // Built in place: GCC takes a copied empty optional<bool> for one read uninitialised.
    Patch<bool> value(std::in_place);
    if (v->is_boolean()) {
        value->emplace(v->get<bool>());
    } else if (!v->is_null()) {
        wrong_type(name, Type::Boolean);
    }
    return value;
}

// Records at most one issue per call; a minimum of 1 reads "at least 1 character" in the singular.
void BodyReader::check_length(const char* name, size_t length, size_t min, size_t max) {
    if (length < min) {
        issues_.push_back(
            {{"body", name},
             "String should have at least " + std::to_string(min) + (min == 1 ? " character" : " characters"),
             "string_too_short"});
    } else if (length > max) {
        issues_.push_back(
            {{"body", name}, "String should have at most " + std::to_string(max) + " characters", "string_too_long"});
    }
}

void BodyReader::add(http::ValidationIssue issue) { issues_.push_back(std::move(issue)); }

// Leaves the collected issues in place, so calling it twice throws the same error twice.
void BodyReader::finish() const {
    if (!issues_.empty()) throw http::ValidationError(issues_);
}

}  // namespace vidloom::api
