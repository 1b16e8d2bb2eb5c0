/*
 * Translates between the page's JSON and text forms and the host's own types, without touching GTK
 * or keeping state. Incoming messages become an IpcRequest, whose arguments the command parsers
 * then check one by one, failing with a text that names the command and the key. In the other
 * direction, replies become JSON text, while events and channel messages become JavaScript calls
 * that batch_script wraps into one script. Accelerator texts, asset paths and content types are
 * mapped here as well.
 */
#include "host/protocol.hpp"

#include <cctype>
#include <cmath>

namespace quorvel::host {

namespace {

// Gives null both for a missing key and for arguments that are not an object, so callers report
// the two alike. A key whose value is JSON null is still found. The pointer leads into args and
// lasts no longer than it.
const Json* find_key(const Json& args, std::string_view key) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

// On success args is an object: absent or null arguments become an empty one, and any other type
// is refused.
Result<IpcRequest> parse_request(std::string_view text) {
    // With exceptions switched off, malformed text yields a discarded value, which the next check
    // turns into an ordinary failure.
    Json j = Json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return fail("invalid IPC message: not a JSON object");
    auto cmd = j.find("cmd");
    if (cmd == j.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty())
        return fail("invalid IPC message: missing command name");
    IpcRequest r{cmd->get<std::string>(), Json::object()};
    auto args = j.find("args");
    if (args != j.end() && !args->is_null()) {
        if (!args->is_object()) return fail("invalid IPC message: args must be an object");
        r.args = std::move(*args);
    }
    return r;
}

// A successful body is inserted as it stands and must therefore be JSON already. An error body is
// plain text and gets quoted and escaped here.
std::string encode_reply(const commands::Answer& answer) {
    if (answer.ok) return "{\"ok\":true,\"value\":" + answer.body + "}";
    return "{\"ok\":false,\"error\":" + dump_compact(Json(answer.body)) + "}";
}

// Looks at the top-level values alone; a channel reference nested deeper in an argument is not
// found.
std::vector<std::uint64_t> channel_refs(const Json& args) {
    std::vector<std::uint64_t> ids;
    if (!args.is_object()) return ids;
    for (const auto& [key, value] : args.items()) {
        if (auto id = commands::parse_channel_ref(value)) ids.push_back(*id);
    }
    return ids;
}

// The name q is the parameter of the function that batch_script puts around the calls, so this
// text works only inside such a script.
std::string emit_call(std::string_view event, const Json& payload) {
    return "q.__emit(" + dump_compact(Json(std::string(event))) + "," + dump_compact(payload) + ")";
}

// The message goes in unquoted and must be a valid JavaScript expression: id 7, index 0 and
// message {"a":1} give q.__channel(7,0,{"a":1}).
std::string channel_call(std::uint64_t id, std::uint64_t index, std::string_view message) {
    return fmt::format("q.__channel({},{},{})", id, index, message);
}

// Each call has its own try block, so one that throws is logged and the following ones still run
// in order. On a page without the IPC object the script returns without doing anything.
std::string batch_script(const std::vector<std::string>& calls) {
    std::string s = "(function(q){if(!q)return;";
    for (const auto& c : calls) {
        s += "try{";
        s += c;
        s += "}catch(e){console.error(e)}";
    }
    s += "})(window.__QUORVEL_IPC__);";
    return s;
}

Result<LogCall> parse_log_call(const Json& args) {
    constexpr std::string_view cmd = "log";
    const Json* level = find_key(args, "level");
    if (!level) return fail(commands::invalid_args_text("level", cmd, "command log missing required key level"));
    if (!level->is_number_integer()) return fail(commands::invalid_args_text("level", cmd, "expected an integer from 1 to 5"));
    auto n = level->get<std::int64_t>();
    static constexpr log::Level kLevels[] = {log::Level::Trace, log::Level::Debug, log::Level::Info,
                                             log::Level::Warn, log::Level::Error};
    // Must come before the table lookup below, where level n is entry n - 1: level 3 reads entry
    // 2, Info.
    if (n < 1 || n > 5) return fail(commands::invalid_args_text("level", cmd, fmt::format("unknown level {}", n)));

    const Json* message = find_key(args, "message");
    if (!message) return fail(commands::invalid_args_text("message", cmd, "command log missing required key message"));
    if (!message->is_string()) return fail(commands::invalid_args_text("message", cmd, "expected a string"));

    // A missing, null or empty location leaves the bare target; "app.js" gives "webview:app.js".
    std::string target = "webview";
    const Json* location = find_key(args, "location");
    if (location && !location->is_null()) {
        if (!location->is_string()) return fail(commands::invalid_args_text("location", cmd, "expected a string"));
        if (!location->get_ref<const std::string&>().empty()) target += ":" + location->get<std::string>();
    }
    return LogCall{kLevels[n - 1], std::move(target), message->get<std::string>()};
}

// Checks presence and type only; whether the label names an existing window is left to the caller.
Result<std::string> parse_window_label(const Json& args, std::string_view cmd) {
    const Json* label = find_key(args, "label");
    if (!label) return fail(commands::invalid_args_text("label", cmd, fmt::format("command {} missing required key label", cmd)));
    if (!label->is_string()) return fail(commands::invalid_args_text("label", cmd, "expected a string"));
    return label->get<std::string>();
}

Result<SizeCall> parse_set_size(const Json& args) {
    constexpr std::string_view cmd = "set_size";
    auto label = parse_window_label(args, cmd);
    if (!label) return fail(label.error());
    SizeCall call{std::move(*label), 0, 0};
    // Each key is paired with the field it fills, so both dimensions share the same checks. Width
    // is checked first, and its error is the one reported when both are bad.
    for (auto [key, out] : {std::pair{"width", &call.width}, std::pair{"height", &call.height}}) {
        const Json* v = find_key(args, key);
        if (!v) return fail(commands::invalid_args_text(key, cmd, fmt::format("command set_size missing required key {}", key)));
        if (!v->is_number()) return fail(commands::invalid_args_text(key, cmd, "expected a number"));
        double d = v->get<double>();
        // A window is at least one pixel and stays within what the toolkit can address.
        if (!std::isfinite(d) || d < 1 || d > 32767) return fail(commands::invalid_args_text(key, cmd, "out of range"));
        *out = static_cast<int>(std::lround(d));
    }
    return call;
}

// Modifiers and key names are matched without regard to case. The result holds either a single
// lower-case character or a GDK key name: "CmdOrCtrl+Shift+Q" gives ctrl, shift and "q".
Result<Accelerator> parse_accelerator(std::string_view text) {
    Accelerator acc;
    // Modifiers and key joined by "+"; a doubled "+" at the end is the plus key itself.
    std::vector<std::string> parts;
    std::string_view rest = text;
    std::optional<std::string> plus_key;
    // For "Ctrl++" both plus signs are cut off, which leaves "Ctrl" to split, and "+" is added
    // back as the last part.
    if (rest == "+" || rest.ends_with("++")) {
        plus_key = "+";
        rest.remove_suffix(rest.size() == 1 ? 1 : 2);
    }
    while (!rest.empty()) {
        auto pos = rest.find('+');
        parts.emplace_back(rest.substr(0, pos));
        if (pos == std::string_view::npos) break;
        rest.remove_prefix(pos + 1);
        // A single trailing "+", as in "Ctrl+", leaves an empty last part, so the text fails for
        // want of a key instead of taking "Ctrl" as the key.
        if (rest.empty()) parts.emplace_back();
    }
    if (plus_key) parts.push_back(*plus_key);
    if (parts.empty() || parts.back().empty()) return fail(fmt::format("invalid accelerator \"{}\": no key", text));
    // Everything before the last part has to be a modifier. An empty part, as in "Ctrl++A", is
    // refused as an unknown one.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        auto m = lower(parts[i]);
        if (m == "cmdorctrl" || m == "commandorcontrol" || m == "ctrl" || m == "control") acc.ctrl = true;
        else if (m == "shift") acc.shift = true;
        else if (m == "alt" || m == "option") acc.alt = true;
        else if (m == "super" || m == "cmd" || m == "command" || m == "meta") acc.super = true;
        else return fail(fmt::format("invalid accelerator \"{}\": unknown modifier \"{}\"", text, parts[i]));
    }
    const std::string& key = parts.back();
    if (key.size() == 1) {
        unsigned char c = static_cast<unsigned char>(key[0]);
        if (!std::isprint(c) || c == ' ') return fail(fmt::format("invalid accelerator \"{}\": bad key", text));
        acc.key = std::string(1, static_cast<char>(std::tolower(c)));
        return acc;
    }
    auto k = lower(key);
    // F1 to F24. A non-digit resets n to 0, so "f1x", like "f25", falls through to the name table
    // and is refused there.
    if (k.size() >= 2 && k[0] == 'f') {
        int n = 0;
        for (std::size_t i = 1; i < k.size(); ++i) {
            if (!std::isdigit(static_cast<unsigned char>(k[i]))) { n = 0; break; }
            n = n * 10 + (k[i] - '0');
        }
        if (n >= 1 && n <= 24) { acc.key = "F" + std::to_string(n); return acc; }
    }
    // Left is the lower-cased name accepted in the text, right the spelling GDK expects.
    static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
        {"space", "space"}, {"tab", "Tab"}, {"enter", "Return"}, {"return", "Return"},
        {"esc", "Escape"}, {"escape", "Escape"}, {"backspace", "BackSpace"}, {"delete", "Delete"},
        {"insert", "Insert"}, {"home", "Home"}, {"end", "End"}, {"pageup", "Page_Up"},
        {"pagedown", "Page_Down"}, {"up", "Up"}, {"down", "Down"}, {"left", "Left"}, {"right", "Right"},
        {"plus", "plus"}, {"comma", "comma"}, {"period", "period"}, {"minus", "minus"},
    };
    for (auto [name, gdk] : kNames) {
        if (k == name) { acc.key = std::string(gdk); return acc; }
    }
    return fail(fmt::format("invalid accelerator \"{}\": unknown key \"{}\"", text, key));
}

// "/" and the empty path stand for the start page, and "/assets/app.js" becomes "assets/app.js". A
// path without a leading slash or with a trailing one has no key.
std::optional<std::string> asset_key(std::string_view request_path) {
    if (request_path.empty() || request_path == "/") return std::string("index.html");
    if (request_path.front() != '/') return std::nullopt;
    std::string key(request_path.substr(1));
    if (key.empty() || key.back() == '/') return std::nullopt;
    return key;
}

std::string_view mime_type(std::string_view path) {
    auto dot = path.rfind('.');
    auto slash = path.rfind('/');
    // A dot before the last slash belongs to a folder name, so "v1.2/readme" has no extension.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return "application/octet-stream";
    // Lower-cased so that "LOGO.PNG" finds the same entry as "logo.png".
    auto ext = lower(path.substr(dot + 1));
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {"html", "text/html; charset=utf-8"}, {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"}, {"css", "text/css; charset=utf-8"},
        {"json", "application/json"}, {"map", "application/json"}, {"svg", "image/svg+xml"},
        {"png", "image/png"}, {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"gif", "image/gif"},
        {"webp", "image/webp"}, {"ico", "image/x-icon"}, {"woff", "font/woff"}, {"woff2", "font/woff2"},
        {"ttf", "font/ttf"}, {"wasm", "application/wasm"}, {"txt", "text/plain; charset=utf-8"},
    };
    for (auto [e, type] : kTypes) {
        if (ext == e) return type;
    }
    return "application/octet-stream";
}

}  // namespace quorvel::host
