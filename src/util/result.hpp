#pragma once
// Failures travel as human-readable texts; a fallible function returns a value or that text.
#include <expected>
#include <string>

namespace quorvel {

template <class T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected<std::string>(std::move(text)); }

}  // namespace quorvel
