#pragma once
// The server commands' own pieces: the start request and the start-failure classification.
#include <cstdint>
#include <string>
#include <string_view>

#include "commands/envelope.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace quorvel::commands {

struct StartServerRequest {
    std::uint16_t port = 8000;
    std::string app_type = "zuoyebang";
};

// Reads the `request` argument (absent or null gives the defaults); the reader's message on a
// wrong type or range.
Result<StartServerRequest> read_start_request(const Json* value);

// Explains a start failure: the first matching row of the table decides.
ErrorDetail classify_error(std::string_view error);

}  // namespace quorvel::commands
