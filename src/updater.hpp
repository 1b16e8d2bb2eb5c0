#pragma once
// The service tool's version manifest ("latest.json"), the check against the program's own
// version and the update through uv.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/runtime.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace quorvel::updater {

inline constexpr const char* kCurrentVersion = "0.1.0";

struct VersionInfo {
    std::string version;
    std::string url;  // handed to uv as "--from"
    std::string checksum;
    std::string release_date;
    std::string release_notes;
    std::string min_client_version;
    std::vector<std::string> changelog;

    Json to_json() const;
};

// Reads a record from a JSON value: an object with all seven keys (others ignored) or an
// array of the seven values in order. The error text names what was wrong.
Result<VersionInfo> version_info_from_json(const Json& value);
// Reads a record from the manifest's text; a known key given twice is refused too.
Result<VersionInfo> parse_version_info(std::string_view text);

struct UpdateCheckResult {
    bool has_update = false;
    std::string current_version;
    std::string latest_version;
    std::optional<VersionInfo> update_info;
    std::string message;

    Json to_json() const;
};

// Fetches the manifest at `url` (10 s for the whole exchange) and compares its version with
// the program's own.
rt::awaitable<Result<UpdateCheckResult>> check_latest_version(std::string url);

// Dot-separated unsigned numbers; a piece that is not one is dropped.
std::vector<std::uint32_t> parse_version_parts(std::string_view version);
bool is_newer_version(std::string_view latest, std::string_view current);

// "UPDATE_CHECK_URL" when set (even empty), else the built-in manifest address.
std::string get_update_check_url();

// Installs the package that `info` names with uv found on PATH. "已更新到版本 {}" on success.
rt::awaitable<Result<std::string>> install_update(const VersionInfo& info);

}  // namespace quorvel::updater
