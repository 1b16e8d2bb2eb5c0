/*
 * Checks how commands read their arguments, how answers are written as JSON, and how names are
 * routed, all against an in-memory host. The argument tables go through one helper that turns a
 * value, an absence or a rejection into a string, so a single comparison covers all three. The
 * dispatch tests block until the command's answer arrives and then look at its flag and body. Most
 * messages are compared whole, so a change of wording in the core shows up here.
 */
#include <gtest/gtest.h>

#include "commands/table.hpp"
#include "memory_host.hpp"
#include "runtime/runtime.hpp"

using namespace quorvel;
using namespace quorvel::commands;

namespace {

// Each call makes a new host and an empty managed state, so no test sees what another left behind.
CallContext ctx() { return CallContext{std::make_shared<MemoryHost>(), std::make_shared<ManagedState>(), "main"}; }

// Runs a reader against an argument object and returns the value or the rejection text.
template <class T>
std::string read(const Json& args, const char* key, bool optional = false) {
    auto c = ctx();
    Args a("cmd", args, c);
    try {
        if (optional) {
            auto v = a.get_opt<T>(key);
            if (!v) return "absent";
            // Strings come back without quotes, while other types are dumped as JSON; this is why
            // a double of 3 is expected as "3.0".
            if constexpr (std::is_same_v<T, std::string>) return *v;
            else return Json(*v).dump();
        }
        auto v = a.get<T>(key);
        if constexpr (std::is_same_v<T, std::string>) return v;
        else return Json(v).dump();
    } catch (const ArgError& e) {
        // Only ArgError becomes a result; any other exception leaves the helper and fails the
        // test.
        return e.what();
    }
}

}  // namespace

TEST(Args, RangeCheckedIntegers) {
    // The values sit at the edges of the types: -32768 is the lowest i16, 40000 is past the i16
    // maximum of 32767 but fits u16, 65536 is one past u16, and 4294967296 is one past u32.
    struct Case { const char* json; std::string i16, u16, u32; };
    const std::string pre = "invalid args `k` for command `cmd`: ";
    for (auto& c : std::vector<Case>{
             {"0", "0", "0", "0"},
             {"-32768", "-32768", pre + "invalid value: integer `-32768`, expected u16", pre + "invalid value: integer `-32768`, expected u32"},
             {"40000", pre + "invalid value: integer `40000`, expected i16", "40000", "40000"},
             {"65536", pre + "invalid value: integer `65536`, expected i16", pre + "invalid value: integer `65536`, expected u16", "65536"},
             {"4294967296", pre + "invalid value: integer `4294967296`, expected i16", pre + "invalid value: integer `4294967296`, expected u16", pre + "invalid value: integer `4294967296`, expected u32"},
             {"1.5", pre + "invalid type: floating point `1.5`, expected i16", pre + "invalid type: floating point `1.5`, expected u16", pre + "invalid type: floating point `1.5`, expected u32"},
             {"\"7\"", pre + "invalid type: string \"7\", expected i16", pre + "invalid type: string \"7\", expected u16", pre + "invalid type: string \"7\", expected u32"},
         }) {
        // The case text is pasted in as raw JSON, so "\"7\"" becomes {"k":"7"}, a string and not a
        // number.
        Json args = Json::parse(std::string("{\"k\":") + c.json + "}");
        EXPECT_EQ(read<std::int16_t>(args, "k"), c.i16) << c.json;
        EXPECT_EQ(read<std::uint16_t>(args, "k"), c.u16) << c.json;
        EXPECT_EQ(read<std::uint32_t>(args, "k"), c.u32) << c.json;
    }
    // The largest 64-bit value, 2^64 - 1, which a detour through a double or a signed integer
    // would not preserve.
    EXPECT_EQ(read<std::uint64_t>(Json::parse(R"({"k":18446744073709551615})"), "k"), "18446744073709551615");
    EXPECT_EQ(read<double>(Json::parse(R"({"k":3})"), "k"), "3.0");
}

TEST(Args, MissingNullAndOptional) {
    EXPECT_EQ(read<double>(Json::object(), "x"),
              "invalid args `x` for command `cmd`: command cmd missing required key x");
    // For an optional argument, an explicit null and a missing key mean the same.
    EXPECT_EQ(read<std::uint32_t>(Json::parse(R"({"maxSize":null})"), "maxSize", true), "absent");
    EXPECT_EQ(read<std::uint32_t>(Json::object(), "maxSize", true), "absent");
    EXPECT_EQ(read<std::uint32_t>(Json::parse(R"({"maxSize":720})"), "maxSize", true), "720");
    // Optional excuses only absence: a value that is present but out of range is still rejected.
    EXPECT_EQ(read<std::uint32_t>(Json::parse(R"({"maxSize":-1})"), "maxSize", true),
              "invalid args `maxSize` for command `cmd`: invalid value: integer `-1`, expected u32");
    EXPECT_EQ(read<std::string>(Json::parse(R"({"action":true})"), "action"),
              "invalid args `action` for command `cmd`: invalid type: boolean `true`, expected a string");
}

TEST(Args, ChannelReference) {
    auto c = ctx();
    Args a("start", Json::parse(R"({"ok":"__CHANNEL__:42","bad":"__CHANNEL__:x","num":5})"), c);
    auto ch = a.get<std::shared_ptr<Channel>>("ok");
    // The digits after the "__CHANNEL__:" prefix are the channel's id.
    EXPECT_EQ(ch->id(), 42u);
    EXPECT_TRUE(ch->send("{}"));
    // Three different failures: an id that is not a number, a value that is not a string, and a
    // key that is not there.
    EXPECT_THROW(a.get<std::shared_ptr<Channel>>("bad"), ArgError);
    EXPECT_THROW(a.get<std::shared_ptr<Channel>>("num"), ArgError);
    EXPECT_THROW(a.get<std::shared_ptr<Channel>>("onFrame"), ArgError);
}

TEST(Envelope, KeyOrderAndNulls) {
    EXPECT_EQ(ApiResponse::ok(nullptr, "done").dump(), R"({"success":true,"data":null,"message":"done","error":null})");
    // The keys are out of alphabetical order on purpose: "b" must stay before "a", as it was
    // parsed, and a sorting JSON type would fail here.
    EXPECT_EQ(ApiResponse::ok(Json::parse(R"({"b":1,"a":2})"), "m").dump(),
              R"({"success":true,"data":{"b":1,"a":2},"message":"m","error":null})");
    ErrorDetail d{"scrcpy_error", "失败", std::nullopt, {}, false};
    EXPECT_EQ(ApiResponse::failure("失败", d).dump(),
              R"({"success":false,"data":null,"message":"失败","error":{"error_type":"scrcpy_error","message":"失败","details":null,"solution":[],"auto_fixable":false}})");
    ErrorDetail e{"port_in_use", "m", std::string("d"), {"a", "b"}, true};
    EXPECT_EQ(dump_compact(e.to_json()),
              R"({"error_type":"port_in_use","message":"m","details":"d","solution":["a","b"],"auto_fixable":true})");
}

TEST(Dispatch, UnknownNamesAreNotFound) {
    // A wrong capital, a missing last letter and an empty name: only an exact match may route.
    for (std::string name : {"no_such_command", "Get_version_info", "get_version_inf", ""}) {
        auto a = rt::block_on(call_command(name, Json::object(), ctx()));
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.body, "Command " + name + " not found");
        // Here an unknown name is reported by the return value, so the callback has nothing to do.
        EXPECT_FALSE(dispatch_command(name, Json::object(), ctx(), [](Answer) {}));
    }
}

// The table routes exactly these names: a command module left out of the link, or a name
// misspelt in its list, shows here rather than as "not found" on the page.
TEST(Dispatch, TheTableRoutesExactlyTheseCommands) {
    // The comparison depends on order, and the list is alphabetical, so a new command must be
    // added at its sorted place.
    EXPECT_EQ(command_names(), (std::vector<std::string>{
                                   "capture_and_search", "capture_screen_to_clipboard", "check_adb_device",
                                   "check_adb_status", "check_for_updates", "check_sharex_status", "check_uv_status",
                                   "download_update", "get_server_status", "get_version_info", "install_adb",
                                   "install_sharex", "install_tool", "install_uv", "install_uv_with_handle",
                                   "open_log_file", "quit_app", "scrcpy_reset_video", "scrcpy_scroll", "scrcpy_swipe",
                                   "scrcpy_touch", "show_about", "start_scrcpy_stream", "start_server",
                                   "stop_scrcpy_stream", "stop_server"}));
}

// A command whose managed state the application does not hold is rejected before it reads an
// argument or touches anything, with the same text whichever state it needs.
TEST(Dispatch, CommandsWithoutTheirManagedStateAreRejected) {
    // A command that starts to need managed state belongs in this list as well.
    const std::vector<std::string> needs_state = {
        "start_scrcpy_stream", "stop_scrcpy_stream", "check_adb_device", "scrcpy_touch", "scrcpy_swipe",
        "scrcpy_scroll",       "scrcpy_reset_video", "start_server",     "stop_server",  "get_server_status"};
    for (const auto& name : needs_state) {
        SCOPED_TRACE(name);
        // A null state and a state that holds nothing must lead to the same rejection.
        for (auto state : {std::shared_ptr<ManagedState>(), std::make_shared<ManagedState>()}) {
            CallContext c{std::make_shared<MemoryHost>(), state, "main"};
            // The arguments are empty on purpose: a command that read a required one before
            // checking its state would answer with a missing key instead.
            const auto a = rt::block_on(call_command(name, Json::object(), c));
            EXPECT_FALSE(a.ok);
            EXPECT_EQ(a.body, "state not managed for field `state` on command `" + name + "`");
        }
    }
}
