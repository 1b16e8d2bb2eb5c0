/*
 * Routes a named call to its command body and turns the outcome into an Answer. dispatch_command
 * starts the call as a task and call_command lets its caller await it; both look the name up in
 * one shared table and go through run_body. That wraps the JSON arguments in an Args reader, which
 * the body asks for its keys. A value of the wrong type or range throws ArgError, and run_body
 * turns this and other standard exceptions, cancellation aside, into a rejection.
 */
#include "commands/table.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <map>

#include "runtime/task.hpp"
#include "util/url.hpp"

namespace quorvel::commands {

namespace {

// Built on the first call and never freed, so the CommandBody pointers that running tasks hold
// stay valid even while the program exits. Nothing may change the map after that.
const std::map<std::string, CommandBody, std::less<>>& table() {
    static const auto* t = [] {
        auto* m = new std::map<std::string, CommandBody, std::less<>>();
        // A name that two lists share keeps the body from the earlier list, since emplace leaves
        // an existing entry alone.
        for (auto list : {window_commands, env_commands, update_commands, install_commands, scrcpy_commands,
                          server_commands, screenshot_commands})
            for (auto& spec : list()) m->emplace(std::string(spec.name), spec.body);
        return m;
    }();
    return *t;
}

}  // namespace

std::optional<std::string> check_bool(const Json& v) {
    if (v.is_boolean()) return std::nullopt;
    return invalid_type_text(v, "a boolean");
}

std::optional<std::string> check_string(const Json& v) {
    if (v.is_string()) return std::nullopt;
    return invalid_type_text(v, "a string");
}

// Whole numbers pass as well: 3 is read as 3.0.
std::optional<std::string> check_f64(const Json& v) {
    if (v.is_number()) return std::nullopt;
    return invalid_type_text(v, "f64");
}

// Returns the reason text, or nothing when the value fits. For a u16, 65536 gives the range text,
// while 1.0 gives the invalid-type text, because a float is refused even when it is whole.
std::optional<std::string> check_integer(const Json& v, std::string_view type, long double min, long double max) {
    // Must come before the signed test: is_number_integer holds for unsigned values too, and
    // reading a large one as std::int64_t would wrap. The minimum is not tested here, which relies
    // on callers passing 0 or less.
    if (v.is_number_unsigned()) {
        auto x = v.get<std::uint64_t>();
        if (static_cast<long double>(x) > max) return fmt::format("invalid value: integer `{}`, expected {}", x, type);
        return std::nullopt;
    }
    if (v.is_number_integer()) {
        auto x = v.get<std::int64_t>();
        if (static_cast<long double>(x) < min || static_cast<long double>(x) > max)
            return fmt::format("invalid value: integer `{}`, expected {}", x, type);
        return std::nullopt;
    }
    return invalid_type_text(v, type);
}

std::optional<std::uint64_t> parse_channel_ref(const Json& v) {
    if (!v.is_string()) return std::nullopt;
    const auto& s = v.get_ref<const std::string&>();
    constexpr std::string_view prefix = "__CHANNEL__:";
    // At most 19 digits pass, so the sum below cannot overflow: 9999999999999999999 is still under
    // the 64-bit limit of 18446744073709551615.
    if (!s.starts_with(prefix) || s.size() == prefix.size() || s.size() > prefix.size() + 19) return std::nullopt;
    std::uint64_t id = 0;
    for (char c : std::string_view(s).substr(prefix.size())) {
        if (c < '0' || c > '9') return std::nullopt;
        id = id * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return id;
}

// The pointer leads into args_ and is good only as long as the reader lives. Arguments that are
// not an object act as if every key were missing. A key set to null is found, which lets get_opt
// treat it as absent while get passes it on to convert.
const Json* Args::find(std::string_view key) const {
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(key);
    return it == args_.end() ? nullptr : &*it;
}

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view why) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, why);
}

void Args::fail(std::string_view key, const std::string& why) const {
    throw ArgError(invalid_args_text(key, command_, why));
}

void Args::fail_unmanaged() const {
    throw ArgError(fmt::format("state not managed for field `state` on command `{}`", command_));
}

template <>
bool Args::convert<bool>(std::string_view key, const Json& v) {
    if (auto e = check_bool(v)) fail(key, *e);
    return v.get<bool>();
}
template <>
std::string Args::convert<std::string>(std::string_view key, const Json& v) {
    if (auto e = check_string(v)) fail(key, *e);
    return v.get<std::string>();
}
template <>
double Args::convert<double>(std::string_view key, const Json& v) {
    if (auto e = check_f64(v)) fail(key, *e);
    return v.get<double>();
}
template <>
std::uint16_t Args::convert<std::uint16_t>(std::string_view key, const Json& v) {
    if (auto e = check_integer(v, "u16", 0, 65535)) fail(key, *e);
    // The range check has already ruled out negative numbers, so reading through the unsigned type
    // cannot wrap.
    return static_cast<std::uint16_t>(v.get<std::uint64_t>());
}
template <>
std::uint32_t Args::convert<std::uint32_t>(std::string_view key, const Json& v) {
    if (auto e = check_integer(v, "u32", 0, 4294967295.0L)) fail(key, *e);
    return static_cast<std::uint32_t>(v.get<std::uint64_t>());
}
template <>
std::int16_t Args::convert<std::int16_t>(std::string_view key, const Json& v) {
    if (auto e = check_integer(v, "i16", -32768, 32767)) fail(key, *e);
    return static_cast<std::int16_t>(v.get<std::int64_t>());
}
template <>
std::uint64_t Args::convert<std::uint64_t>(std::string_view key, const Json& v) {
    if (auto e = check_integer(v, "u64", 0, 18446744073709551615.0L)) fail(key, *e);
    return v.get<std::uint64_t>();
}
// Takes any JSON as it is, null included, and leaves the checking to the body, as download_update
// does with its record.
template <>
Json Args::convert<Json>(std::string_view, const Json& v) {
    return v;
}
template <>
std::shared_ptr<Channel> Args::convert<std::shared_ptr<Channel>>(std::string_view key, const Json& v) {
    auto id = parse_channel_ref(v);
    if (!id) fail(key, invalid_type_text(v, "a string representing a channel reference"));
    return std::make_shared<Channel>(ctx_.app, ctx_.window, *id);
}

Answer Answer::resolve(const Json& value) {
    Json masked = value;
    url::mask_json_texts(masked);
    return {true, dump_compact(masked)};
}

// `kept` is a path from the root of `value`, such as "/data/update_info" in check_for_updates.
Answer Answer::resolve_keeping(const Json& value, const Json::json_pointer& kept) {
    Json masked = value;
    url::mask_json_texts(masked, kept);
    return {true, dump_compact(masked)};
}

Answer Answer::reject(std::string_view text) { return {false, url::mask_userinfo(text)}; }

std::vector<std::string> command_names() {
    std::vector<std::string> out;
    for (auto& [name, body] : table()) out.push_back(name);
    return out;
}

std::string not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

namespace {

// Parameters are taken by value so that they live in the coroutine's frame across suspensions. The
// reader refers to this ctx, so a body must not keep either beyond its own end.
rt::awaitable<Answer> run_body(std::string name, const CommandBody* body, Json args, CallContext ctx) {
    try {
        Args reader(name, std::move(args), ctx);
        co_return co_await (*body)(ctx, reader);
    } catch (const ArgError& e) {
        co_return Answer::reject(e.what());
    } catch (const boost::system::system_error& e) {
        // Cancellation travels on to the awaiting coroutine instead of becoming an answer. This
        // handler has to stand before the one for std::exception, the base of system_error, or a
        // cancelled call would be rejected like a failed one.
        if (e.code() == boost::asio::error::operation_aborted) throw;
        co_return Answer::reject(e.what());
    } catch (const std::exception& e) {
        co_return Answer::reject(e.what());
    }
}

}  // namespace

bool dispatch_command(const std::string& name, Json args, CallContext ctx, std::function<void(Answer)> respond) {
    auto it = table().find(name);
    if (it == table().end()) return false;
    const CommandBody* body = &it->second;
    // The task owns its name, arguments and context, since the caller's may be gone by the time it
    // runs. They are moved out when it does, so the closure can run only once.
    rt::spawn_detached("command " + name, [name, body, args = std::move(args), ctx = std::move(ctx),
                        respond = std::move(respond)]() mutable -> rt::awaitable<void> {
        Answer a = co_await run_body(name, body, std::move(args), std::move(ctx));
        respond(std::move(a));
    });
    return true;
}

// The name is taken by reference, so the caller's string must live until the awaitable has run.
rt::awaitable<Answer> call_command(const std::string& name, Json args, CallContext ctx) {
    auto it = table().find(name);
    if (it == table().end()) co_return Answer::reject(not_found_text(name));
    co_return co_await run_body(name, &it->second, std::move(args), std::move(ctx));
}

}  // namespace quorvel::commands
