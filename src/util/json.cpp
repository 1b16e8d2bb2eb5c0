/*
 * Words the "invalid type" messages: the JSON type picks a phrase, with the value itself shown for
 * scalars but not for arrays or objects, and the caller's expectation is appended.
 */
#include "util/json.hpp"

#include <fmt/format.h>

namespace quorvel {

std::string unexpected_value_text(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        // Numbers as JSON writes them, so that a float always shows its point ("3.0").
        case Json::value_t::number_unsigned:
        case Json::value_t::number_integer: return fmt::format("integer `{}`", v.dump());
        case Json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
        case Json::value_t::string: return fmt::format("string \"{}\"", v.get_ref<const std::string&>());
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        // Reached by the kinds without a case above, binary and discarded, which have no plain
        // JSON spelling to show.
        default: return "value";
    }
}

std::string invalid_type_text(const Json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", unexpected_value_text(v), expected);
}

}  // namespace quorvel
