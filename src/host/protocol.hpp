#pragma once
// The page-host wire protocol and the other toolkit-free pieces of the host: call parsing,
// reply encoding, the scripts that deliver events and channel messages, the built-in log and
// window commands, accelerators and the embedded front end's file types.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/table.hpp"
#include "log/log.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace quorvel::host {

inline constexpr const char* kScheme = "quorvel";
inline constexpr const char* kSchemeHost = "localhost";
inline constexpr const char* kMessageHandler = "quorvel";
inline constexpr const char* kLogCommand = "plugin:log|log";
inline constexpr const char* kSetSizeCommand = "plugin:window|set_size";
inline constexpr const char* kAvailableSizeCommand = "plugin:window|available_size";

// Nothing but the embedded front end may load; antd writes its styles inline.
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; font-src 'self' data:; media-src 'self' blob:; "
    "connect-src 'self'; worker-src 'self' blob:; object-src 'none'; frame-src 'none'; "
    "base-uri 'none'; form-action 'none'";

struct IpcRequest {
    std::string cmd;
    Json args;  // always an object
};

// The text the page posts: {"cmd": string, "args"?: object}.
Result<IpcRequest> parse_request(std::string_view text);

// {"ok":true,"value":<answer>} or {"ok":false,"error":"<text>"}.
std::string encode_reply(const commands::Answer& answer);

// Channel ids among the argument values ("__CHANNEL__:<id>").
std::vector<std::uint64_t> channel_refs(const Json& args);

// One call of the page's dispatcher, for a batch (the dispatcher object is `q`).
std::string emit_call(std::string_view event, const Json& payload);
std::string channel_call(std::uint64_t id, std::uint64_t index, std::string_view message);
// One script running the calls in order; a call that throws does not stop the others.
std::string batch_script(const std::vector<std::string>& calls);

// The log command: {level: 1..5, message, location?}.
struct LogCall {
    log::Level level;
    std::string target;  // "webview" or "webview:<location>"
    std::string message;
};
Result<LogCall> parse_log_call(const Json& args);

// The window command set_size: {label, width, height} in logical pixels.
struct SizeCall {
    std::string label;
    int width;
    int height;
};
Result<SizeCall> parse_set_size(const Json& args);

// The label argument of a window command {label, ...}.
Result<std::string> parse_window_label(const Json& args, std::string_view cmd);

// "CmdOrCtrl+Shift+Q" and the like.
struct Accelerator {
    bool ctrl = false;
    bool shift = false;
    bool alt = false;
    bool super = false;
    std::string key;  // one character (lower case) or a key name such as "F5"
};
Result<Accelerator> parse_accelerator(std::string_view text);

// The asset a request path names: "/" is the page, the leading slash is dropped. None for
// paths that cannot name an asset.
std::optional<std::string> asset_key(std::string_view request_path);
std::string_view mime_type(std::string_view path);

}  // namespace quorvel::host
