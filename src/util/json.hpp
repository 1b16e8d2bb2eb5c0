#pragma once
// Key order matters in every record we write, so the ordered variant is the only JSON type used.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

using Json = nlohmann::ordered_json;

// Compact form with invalid UTF-8 replaced rather than thrown on.
inline std::string dump_compact(const Json& j) {
    return j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

inline Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// How a reader names a value it did not expect: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence" or "map".
std::string unexpected_value_text(const Json& v);

// "invalid type: <that name>, expected <expected>".
std::string invalid_type_text(const Json& v, std::string_view expected);

}  // namespace quorvel
