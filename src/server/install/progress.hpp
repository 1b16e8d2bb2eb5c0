#pragma once
// Download and install reports sent to the page while a tool is fetched and unpacked.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "host_interface.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace quorvel::server {

struct DownloadStarted {
    std::string tool_name;
    std::optional<std::uint64_t> total_size;
    std::string url;
};
struct DownloadProgress {
    std::string tool_name;
    std::uint64_t downloaded_bytes = 0;
    std::optional<std::uint64_t> total_bytes;
    float percentage = 0;
    std::optional<double> speed;
};
struct DownloadCompleted {
    std::string tool_name;
    std::uint64_t total_bytes = 0;
    std::uint64_t duration_secs = 0;
};
struct DownloadFailed {
    std::string tool_name;
    std::string error;
};
struct InstallStarted {
    std::string tool_name;
};
struct InstallCompleted {
    std::string tool_name;
    std::string install_path;
};
struct InstallFailed {
    std::string tool_name;
    std::string error;
};
struct ProgressMessage {
    std::string tool_name;
    std::string message;
};

// One report: its kind is the alternative held.
struct ProgressEvent {
    std::variant<DownloadStarted, DownloadProgress, DownloadCompleted, DownloadFailed,
                 InstallStarted, InstallCompleted, InstallFailed, ProgressMessage>
        kind;

    template <class K>
    ProgressEvent(K k) : kind(std::move(k)) {}

    // The `type` key of the payload ("download-started", ..., "message").
    std::string_view type() const;
    // The event name of its own; equal to `type` except "progress-message".
    std::string_view event_name() const;
    const std::string& tool_name() const;
    // {"type": ..., "data": {...}} with the fields in their fixed order.
    Json to_json() const;
};

// A float as the JSON number of its shortest round-trip decimal form; null when not finite.
Json f32_json(float v);
Json f64_json(double v);

// Sends the report under "progress-event" and then under its own name. Without an
// application handle nothing is sent and the call succeeds.
Status emit_progress(const AppHandle& app, const ProgressEvent& event);

}  // namespace quorvel::server
