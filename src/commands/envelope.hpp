/*
 * Commands build an ApiResponse through one of its three factories, and dump gives its text by way
 * of to_json, which nests the ErrorDetail if there is one.
 */
#pragma once
// The command result envelope and its classified failure, written compact in fixed key order.
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace quorvel::commands {

struct ErrorDetail {
    std::string error_type;
    std::string message;
    std::optional<std::string> details;
    std::vector<std::string> solution;
    bool auto_fixable = false;

    Json to_json() const;
};

// A false success does not promise an error: failure may carry its message alone, and error is
// then null.
struct ApiResponse {
    bool success = false;
    Json data = nullptr;
    std::string message;
    std::optional<ErrorDetail> error;

    static ApiResponse ok(Json data, std::string message);
    static ApiResponse failure(std::string message, std::optional<ErrorDetail> error = std::nullopt);
    static ApiResponse failure_with_data(Json data, std::string message,
                                         std::optional<ErrorDetail> error = std::nullopt);

    Json to_json() const;
    std::string dump() const { return dump_compact(to_json()); }
};

}  // namespace quorvel::commands
