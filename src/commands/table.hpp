#pragma once
// The command table: routes the page's named calls to their bodies, reads their arguments
// and turns the result into the call's answer.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "channel.hpp"
#include "commands/envelope.hpp"
#include "runtime/runtime.hpp"
#include "state.hpp"
#include "util/json.hpp"

namespace quorvel::commands {

// The answer to one call: resolved with a JSON text, or rejected with a text. Every answer
// leaves with the user information of its addresses masked (failure texts may carry a
// configured address, or a tool's output that echoes one), except data that the caller is
// meant to hand back to another command.
struct Answer {
    bool ok = true;
    std::string body;  // JSON text when ok, the rejection text otherwise

    static Answer resolve(const Json& value);
    static Answer resolve(const ApiResponse& r) { return resolve(r.to_json()); }
    // Masks everything but what is under `kept`, which goes out as it is.
    static Answer resolve_keeping(const Json& value, const Json::json_pointer& kept);
    static Answer null() { return {true, "null"}; }
    static Answer reject(std::string_view text);
};

struct CallContext {
    AppHandle app;                        // the injected application handle
    std::shared_ptr<ManagedState> state;  // the managed states
    std::string window = "main";          // label of the calling window
};

// Thrown by the argument readers; dispatch rejects the call with its text.
struct ArgError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads the JSON argument object of one call, key by key, in the order the body asks.
class Args {
public:
    Args(std::string command, Json args, const CallContext& ctx)
        : command_(std::move(command)), args_(std::move(args)), ctx_(ctx) {}

    // Required keys. Throw ArgError with "invalid args `{key}` for command `{cmd}`: {why}".
    template <class T> T get(std::string_view key);
    // Optional keys: missing or null read as absent.
    template <class T> std::optional<T> get_opt(std::string_view key);

    const std::string& command() const { return command_; }
    const CallContext& context() const { return ctx_; }
    // Rejects the call for `key` with a reader's message (bodies that read records use it).
    [[noreturn]] void fail(std::string_view key, const std::string& why) const;
    // The managed state in `field` (`&ManagedState::scrcpy_manager`, ...), which the framework
    // injects like an argument: rejects the call when the application does not manage it.
    template <class T> const T& managed(T ManagedState::*field) const;

private:
    [[noreturn]] void fail_unmanaged() const;
    const Json* find(std::string_view key) const;
    template <class T> T convert(std::string_view key, const Json& v);

    std::string command_;
    Json args_;
    const CallContext& ctx_;
};

// Value readers: the reason text on a wrong type or range. Exposed for tests and fuzzing.
std::optional<std::string> check_bool(const Json& v);
std::optional<std::string> check_string(const Json& v);
std::optional<std::string> check_f64(const Json& v);
// Integer of the named width ("u16", "u32", "i16", "u64") within its range.
std::optional<std::string> check_integer(const Json& v, std::string_view type, long double min, long double max);
// "__CHANNEL__:<id>" -> id
std::optional<std::uint64_t> parse_channel_ref(const Json& v);

using CommandBody = std::function<rt::awaitable<Answer>(const CallContext&, Args&)>;

struct CommandSpec {
    std::string_view name;
    CommandBody body;
};

// The rejection text of an argument the call got wrong: "invalid args `{key}` for command
// `{cmd}`: {why}" (the host's own commands use it too).
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view why);

// Each command module's list; the table is their union.
std::vector<CommandSpec> window_commands();    // commands/window.cpp
std::vector<CommandSpec> env_commands();       // commands/env.cpp
std::vector<CommandSpec> update_commands();    // commands/update.cpp
std::vector<CommandSpec> scrcpy_commands();    // commands/scrcpy.cpp
std::vector<CommandSpec> server_commands();    // commands/server.cpp
std::vector<CommandSpec> screenshot_commands();// commands/screenshot.cpp
std::vector<CommandSpec> install_commands();   // commands/install.cpp

// The names the table answers, sorted.
std::vector<std::string> command_names();

// The invoke handler: for a known name starts the command as a task on the runtime, which
// later calls `respond` exactly once, and returns true; false for an unknown name (the bridge
// then rejects with "Command {} not found").
bool dispatch_command(const std::string& name, Json args, CallContext ctx,
                      std::function<void(Answer)> respond);

// Runs one call to completion (tests): unknown names give the bridge's rejection text.
rt::awaitable<Answer> call_command(const std::string& name, Json args, CallContext ctx);

std::string not_found_text(std::string_view name);

}  // namespace quorvel::commands

namespace quorvel::commands {

template <> bool Args::convert<bool>(std::string_view, const Json&);
template <> std::string Args::convert<std::string>(std::string_view, const Json&);
template <> double Args::convert<double>(std::string_view, const Json&);
template <> std::uint16_t Args::convert<std::uint16_t>(std::string_view, const Json&);
template <> std::uint32_t Args::convert<std::uint32_t>(std::string_view, const Json&);
template <> std::int16_t Args::convert<std::int16_t>(std::string_view, const Json&);
template <> std::uint64_t Args::convert<std::uint64_t>(std::string_view, const Json&);
template <> Json Args::convert<Json>(std::string_view, const Json&);
template <> std::shared_ptr<Channel> Args::convert<std::shared_ptr<Channel>>(std::string_view, const Json&);

template <class T>
T Args::get(std::string_view key) {
    const Json* v = find(key);
    if (!v) fail(key, "command " + command_ + " missing required key " + std::string(key));
    return convert<T>(key, *v);
}

template <class T>
const T& Args::managed(T ManagedState::*field) const {
    if (!ctx_.state || !(ctx_.state.get()->*field)) fail_unmanaged();
    return ctx_.state.get()->*field;
}

template <class T>
std::optional<T> Args::get_opt(std::string_view key) {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    return convert<T>(key, *v);
}

}  // namespace quorvel::commands
