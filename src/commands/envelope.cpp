/*
 * Builds envelopes and turns them into JSON objects; the envelope's to_json nests the error's own.
 */
#include "commands/envelope.hpp"

namespace quorvel::commands {

Json ErrorDetail::to_json() const {
    Json j = Json::object();
    j["error_type"] = error_type;
    j["message"] = message;
    j["details"] = opt_json(details);
    // Set before the loop so that the key is there as an empty array even when there are no steps.
    j["solution"] = Json::array();
    for (auto& s : solution) j["solution"].push_back(s);
    j["auto_fixable"] = auto_fixable;
    return j;
}

ApiResponse ApiResponse::ok(Json data, std::string message) {
    return ApiResponse{true, std::move(data), std::move(message), std::nullopt};
}

ApiResponse ApiResponse::failure(std::string message, std::optional<ErrorDetail> error) {
    return ApiResponse{false, nullptr, std::move(message), std::move(error)};
}

ApiResponse ApiResponse::failure_with_data(Json data, std::string message, std::optional<ErrorDetail> error) {
    return ApiResponse{false, std::move(data), std::move(message), std::move(error)};
}

Json ApiResponse::to_json() const {
    Json j = Json::object();
    j["success"] = success;
    j["data"] = data;
    j["message"] = message;
    // The key is written as null when there is no error, so a reader finds the same four keys in a
    // success and a failure.
    j["error"] = error ? error->to_json() : Json(nullptr);
    return j;
}

}  // namespace quorvel::commands
