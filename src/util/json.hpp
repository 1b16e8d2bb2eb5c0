#pragma once
// Key order matters in every record we write, so the ordered variant is the only JSON type used.
#include <nlohmann/json.hpp>
#include <string>

namespace quorvel {

using Json = nlohmann::ordered_json;

// Compact form with invalid UTF-8 replaced rather than thrown on.
inline std::string dump_compact(const Json& j) {
    return j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

inline Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace quorvel
