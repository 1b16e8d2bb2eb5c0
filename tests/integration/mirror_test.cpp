// Mirroring through a fake adb and a fake scrcpy server that sends a real H.264 stream.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "commands/table.hpp"
#include "embedded.hpp"
#include "lib.hpp"
#include "platform/platform.hpp"
#include "runtime/child.hpp"
#include "runtime/runtime.hpp"
#include "scrcpy/adb.hpp"
#include "scrcpy/manager.hpp"
#include "server/process_manager.hpp"
#include "memory_host.hpp"
#include "test_support.hpp"
#include "util/crypto.hpp"

using namespace quorvel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using test::eventually;

using Argv = std::vector<std::string>;

// The fixture later points PATH at a directory it creates empty, so the absolute path is
// preferred: it still works from the adb script, where a bare name depends on PATH.
std::string python() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

// Collects six bits per character and emits a byte whenever eight are available. Decoding ends at
// the first character outside the alphabet, which covers "=" padding. "TWE=" gives 19, 22 and 4,
// or 18 bits: the bytes "M" and "a" come out and the two spare bits are dropped.
std::string base64_decode(std::string_view in) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        return c == '+' ? 62 : c == '/' ? 63 : -1;
    };
    std::string out;
    unsigned acc = 0;
    int bits = 0;
    for (char c : in) {
        int v = value(c);
        if (v < 0) break;
        // Bits already emitted stay in the accumulator and are shifted out at the top in time.
        // That is harmless because the type is unsigned and only the eight bits above the
        // remainder are taken.
        acc = (acc << 6) | unsigned(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(char((acc >> bits) & 0xFF));
        }
    }
    return out;
}

// Takes two digits at a time, so "6742" becomes the bytes 0x67 and 0x42. Writing the bound as i +
// 1 keeps an empty string from underflowing the size, and leaves out an odd last digit.
std::string unhex(std::string_view h) {
    std::string out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(char(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}

// A file that does not exist yet gives an empty list, not an error. The polling tests depend on
// this, since they start reading before the fake has written its first line.
std::vector<Json> json_lines(const fs::path& p) {
    std::vector<Json> out;
    std::ifstream f(p);
    for (std::string line; std::getline(f, line);)
        if (!line.empty()) out.push_back(Json::parse(line));
    return out;
}

bool contains(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// Signal 0 only asks whether the pid exists. A child that has exited but was not waited for still
// exists as a zombie, so a true result means the process was reaped as well as ended.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Connects to a loopback port: true when a listener took the connection.
bool accepts_connections(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes a loopback connection as soon as a socket is listening, even if nobody
    // calls accept. A true result therefore shows an open listener, not a program that answers.
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    ::close(fd);
    return connected;
}

// Keeps the descriptor number next to the target so that a failed comparison shows which
// descriptor leaked.
std::vector<std::string> sockets_of(pid_t pid) {
    std::vector<std::string> out;
    for (auto& [fd, target] : test::open_descriptors(pid))
        if (target.starts_with("socket:")) out.push_back(std::to_string(fd) + " -> " + target);
    return out;
}

using Clock = std::chrono::steady_clock;

// This is JSON text, pasted into the envelope as it is and not dumped again. It is a one-element
// array telling the user to connect the device by USB with debugging enabled.
const std::string kSolution = R"(["确保设备已通过 USB 连接并启用调试模式"])";

// Builds the expected answer as text, not as a Json value, so that comparing it also fixes the
// order of the keys and the exact bytes. The same text appears twice, as the message and inside
// the error object.
std::string failure_envelope(const std::string& text) {
    // Going through a Json string adds the quotes and escapes the content: the line feed at the
    // end of "error: closed\n" becomes a backslash and an "n" in the envelope.
    Json t = text;
    return R"({"success":false,"data":null,"message":)" + t.dump() +
           R"(,"error":{"error_type":"scrcpy_error","message":)" + t.dump() + R"(,"details":null,"solution":)" +
           kSolution + R"(,"auto_fixable":false}})";
}

// Each test gets its own home directory with an adb script that runs the fake. The test describes
// the fake's behaviour in config, runs real commands against it, and then checks three records:
// the files the fake leaves in the state directory, the messages on the host's channels, and the
// captured log.
class Mirror : public ::testing::Test {
protected:
    // Filled once for the suite and only read by the tests, which compare what reaches the channel
    // with the packet list in the metadata.
    static inline fs::path stream_bin;
    static inline Json stream_meta;

    // The generator prints two lines, the path of the stream and the path of its metadata, and
    // they are read in that order. It runs before any fixture object exists, so it still sees the
    // real PATH and HOME.
    static void SetUpTestSuite() {
        rt::ChildSpec gen;
        gen.program = python();
        gen.args = {std::string(QUORVEL_TEST_FAKES) + "/h264_stream.py", "--out",
                    std::string(QUORVEL_BUILD_DIR) + "/test-streams"};
        auto out = rt::run_blocking(gen);
        ASSERT_TRUE(out && out->status.success()) << (out ? out->err : out.error());
        std::istringstream lines(out->out);
        std::string bin, meta;
        std::getline(lines, bin);
        std::getline(lines, meta);
        stream_bin = bin;
        stream_meta = Json::parse(test::read_file(meta));
    }

    // Members are initialized in the order of declaration, and the environment, state and adb
    // paths below are all built from this directory, so it has to stay first.
    test::TempDir home;
    test::ScopedEnv home_env{"HOME", home.path().string()};
    test::ScopedEnv path_env{"PATH", (home / "bin").string()};
    test::ScopedEnv tmp_env{"TMPDIR", (home / "tmp").string()};
    test::ScopedEnv runtime_env{"XDG_RUNTIME_DIR", std::nullopt};
    fs::path state = home / "adb-state";
    // The program's adb lookup finds the script here. Removing this one file is enough to make a
    // command answer "ADB not found".
    fs::path adb = home / "quorvel" / "adb" / "platform-tools" / "adb";
    std::shared_ptr<MemoryHost> host = std::make_shared<MemoryHost>();
    std::shared_ptr<ManagedState> managed = std::make_shared<ManagedState>();
    // What the fake is told to do. Changes reach it only through write_config(): start() does that
    // itself, while a test that goes straight to another command must write the file first.
    Json config = Json::object();

    void SetUp() override {
        fs::create_directories(home / "bin");
        fs::create_directories(home / "tmp");
        fs::create_directories(state);
        // A new manager for each test, with no adb path, child or port from an earlier one. The
        // process manager is set only by the tests that stop the service or close the window.
        managed->scrcpy_manager = std::make_shared<rt::Mutex<scrcpy::ScrcpyManager>>();
        // The script hands the state directory to the fake in an environment variable and passes
        // its arguments on unchanged, so the recorded argv is exactly what the program ran.
        test::write_script(adb, "#!/bin/sh\nFAKE_ADB_STATE='" + state.string() + "' exec '" + python() + "' '" +
                                    QUORVEL_TEST_FAKES + "/fake_adb.py' \"$@\"\n");
        server()["stream"] = stream_bin.string();
        // By default the stream ends after its last packet and the channel gets "disconnected".
        // Tests that need a live run afterwards change this to "hold".
        server()["after_stream"] = "close";
        // The capture outlives a single test, and records left from an earlier one could satisfy a
        // check on the log here.
        test::log_capture()->clear();
    }

    // Ends the run that a "hold" test leaves behind, so its server process and sockets do not
    // reach the next test. After a test that has already stopped, or never started, the command
    // still succeeds.
    void TearDown() override { call("stop_scrcpy_stream"); }

    // Returns a reference and creates the object on first use, so a test can set single keys
    // without replacing the others.
    Json& server() { return config["server"]; }
    void write_config() { test::write_file(state / "config.json", config.dump()); }

    commands::CallContext ctx() { return commands::CallContext{host, managed, "main"}; }
    // Blocks until the command has answered. Whatever the command finishes before answering can be
    // checked right after this returns, with no polling.
    commands::Answer call(const std::string& name, Json args = Json::object()) {
        return rt::block_on(commands::call_command(name, std::move(args), ctx()));
    }
    // The configuration is written first so that the fake sees the test's latest settings. The
    // channel number comes back as the key for frames(), so two starts with different numbers keep
    // their messages apart.
    commands::Answer start(std::uint64_t channel = 1, Json extra = Json::object()) {
        write_config();
        extra["onFrame"] = "__CHANNEL__:" + std::to_string(channel);
        return call("start_scrcpy_stream", extra);
    }

    // Reads the manager without taking its mutex. That is sound only while no command is changing
    // the fields being read, in practice after the last call has answered.
    scrcpy::ScrcpyManager& manager() { return managed->scrcpy_manager->unsafe_get(); }

    // One entry for each adb process, in the order they were recorded, with its full arguments.
    std::vector<Argv> adb_calls() {
        std::vector<Argv> out;
        for (auto& j : json_lines(state / "calls.jsonl")) out.push_back(j["argv"].get<Argv>());
        return out;
    }
    // The calls after the adb lookup's "version" probe.
    std::vector<Argv> adb_runs() {
        // Only an argv that is exactly "version" is left out, so the order and number of the other
        // runs are kept.
        std::vector<Argv> out;
        for (auto& a : adb_calls())
            if (a != Argv{"version"}) out.push_back(a);
        return out;
    }

    std::vector<Json> frames(std::uint64_t channel) {
        std::vector<Json> out;
        for (auto& m : host->channel_messages(channel)) out.push_back(Json::parse(m.message));
        return out;
    }
    // Looks at the last message only, so a "disconnected" followed by anything else does not
    // count. An empty channel is simply not disconnected yet.
    bool disconnected(std::uint64_t channel) {
        auto f = frames(channel);
        return !f.empty() && f.back()["event"] == "disconnected";
    }
    // The server of each start in a test writes its own numbered file, and the first start is run
    // 1.
    std::vector<Json> control(int run = 1) { return json_lines(state / ("control-" + std::to_string(run) + ".jsonl")); }

    std::vector<std::string> logs(const char* target) { return test::log_capture()->messages(target); }

    // Every process of the adb runs that were told to hang: the runs and their descendants.
    std::vector<pid_t> hung_processes() {
        std::vector<pid_t> out;
        for (auto& j : json_lines(state / "hung.jsonl"))
            for (auto& pid : j["pids"]) out.push_back(pid.get<pid_t>());
        return out;
    }
    // Names the hung steps in the order they began, which lets a test check the sequence of runs
    // as well as their number.
    std::vector<std::string> hung_steps() {
        std::vector<std::string> out;
        for (auto& j : json_lines(state / "hung.jsonl")) out.push_back(j["step"]);
        return out;
    }
    // Polls because a killed process can take a moment to disappear. Descendants are included, so
    // killing only the adb process while something it started lives on would fail here.
    void expect_no_hung_process_left() {
        for (pid_t pid : hung_processes())
            EXPECT_TRUE(eventually([&] { return !test::process_alive(pid); }, 5s)) << "still running: " << pid;
    }
};

// The length-prefixed NAL units of a packet: their sizes, and their bodies joined.
std::pair<std::vector<std::size_t>, std::string> nal_units(const std::string& avcc) {
    // Each unit is a four-byte big-endian length followed by that many bytes. With 00 00 00 05 in
    // front, n is 5 and the next length is read 9 bytes further on.
    std::vector<std::size_t> sizes;
    std::string joined;
    std::size_t pos = 0;
    while (pos + 4 <= avcc.size()) {
        // The cast to an unsigned byte matters: where char is signed, a byte of 0x80 or more would
        // otherwise be sign-extended and spoil the higher bits of the length.
        std::size_t n = (std::size_t(std::uint8_t(avcc[pos])) << 24) | (std::size_t(std::uint8_t(avcc[pos + 1])) << 16) |
                        (std::size_t(std::uint8_t(avcc[pos + 2])) << 8) | std::uint8_t(avcc[pos + 3]);
        sizes.push_back(n);
        joined += avcc.substr(pos + 4, n);
        pos += 4 + n;
    }
    // The lengths must use up the packet exactly. A length that runs past the end leaves pos
    // beyond the size, and one to three stray bytes leave it short; both fail here.
    EXPECT_EQ(pos, avcc.size());
    return {sizes, joined};
}

}  // namespace

// Follows one run from start to stop: the answer, the adb runs, the bytes on the channel, the log,
// and the state the manager is left in.
TEST_F(Mirror, StartForwardsTheStreamAndStopCleansUp) {
    auto answer = start();
    ASSERT_TRUE(answer.ok) << answer.body;
    EXPECT_EQ(answer.body,
              R"({"success":true,"data":{"width":1080,"height":2400,"codec":"H.264","device":"phone"},"message":"ok","error":null})");

    // The manager holds the run: the output watch first, then the video task.
    EXPECT_EQ(manager().tasks.size(), 2u);
    EXPECT_TRUE(manager().running->load());
    ASSERT_TRUE(manager().child);
    ASSERT_TRUE(manager().port);
    // Pid and port are copied now because the stop clears the fields they come from.
    const pid_t server_pid = manager().child->pid();
    const auto port = std::to_string(*manager().port);

    const auto jar = (platform::private_temp_path() / "scrcpy-server.jar").string();
    // The order is part of the check. An old server is killed before the push, and the tunnel
    // exists before the server starts, because the server connects back through it. The size, rate
    // and bit rate are the defaults used when the page sends none.
    EXPECT_EQ(adb_runs(), (std::vector<Argv>{
                              {"shell", "pkill", "-f", "scrcpy-server"},
                              {"push", jar, "/data/local/tmp/scrcpy-server.jar"},
                              {"reverse", "localabstract:scrcpy", "tcp:" + port},
                              {"shell", scrcpy::server_command("h264", 0, 60, 8000000)},
                          }));
    auto embedded = embedded_file("scrcpy-server.jar");
    ASSERT_TRUE(embedded);
    // Compares the hash of what the fake received with the hash of the embedded file, so a jar
    // that was damaged or cut on its way through the temp directory is noticed.
    EXPECT_EQ(Json::parse(test::read_file(state / "pushed.json"))["sha256"],
              crypto::to_hex(embedded->hash, 32));

    // The channel: the configuration from the stream's SPS and PPS, every packet as its NAL
    // units with length prefixes, then the end.
    ASSERT_TRUE(eventually([&] { return disconnected(1); }));
    auto got = frames(1);
    const auto& packets = stream_meta["packets"];
    // One configuration, one message for each packet, and one "disconnected".
    ASSERT_EQ(got.size(), packets.size() + 2);

    const std::string sps = unhex(stream_meta["sps"].get<std::string>());
    const std::string pps = unhex(stream_meta["pps"].get<std::string>());
    // The expected decoder configuration record in the avcC layout: version 1, then the profile,
    // compatibility and level bytes that follow the SPS header byte. 0xFF says that NAL lengths
    // take four bytes, which is the prefix nal_units() reads, and 0xE1 says that one SPS follows.
    std::string avcc_record = std::string("\x01", 1) + sps.substr(1, 3) + "\xFF\xE1";
    // Sizes are 16-bit and big-endian, so an SPS of 24 bytes is announced as 00 18.
    avcc_record += char(sps.size() >> 8);
    avcc_record += char(sps.size() & 0xFF);
    avcc_record += sps + "\x01";
    avcc_record += char(pps.size() >> 8);
    avcc_record += char(pps.size() & 0xFF);
    avcc_record += pps;
    EXPECT_EQ(got[0]["event"], "config");
    // Skips the two hex digits of the NAL header and takes the next three bytes. An SPS starting
    // with 6742c01e would give "avc1.42c01e".
    EXPECT_EQ(got[0]["data"]["codec"], "avc1." + stream_meta["sps"].get<std::string>().substr(2, 6));
    EXPECT_EQ(base64_decode(got[0]["data"]["description"].get<std::string>()), avcc_record);

    for (std::size_t i = 0; i < packets.size(); ++i) {
        const auto& msg = got[i + 1];
        // An assertion, not an expectation, because the fields read below exist only in a packet
        // message.
        ASSERT_EQ(msg["event"], "packet") << i;
        EXPECT_EQ(msg["data"]["key"], packets[i]["key"]) << i;
        EXPECT_EQ(msg["data"]["timestamp"], packets[i]["pts"]) << i;
        // Sizes and contents are checked separately: the sizes show that the units were split at
        // the right places, and the hash of the joined bodies shows that no byte changed.
        auto [sizes, joined] = nal_units(base64_decode(msg["data"]["data"].get<std::string>()));
        EXPECT_EQ(Json(sizes), packets[i]["nal_sizes"]) << i;
        EXPECT_EQ(crypto::sha256_hex(joined), packets[i]["sha256"]) << i;
    }
    EXPECT_EQ(got.back().dump(), R"({"event":"disconnected","data":{"reason":"stream ended"}})");

    EXPECT_TRUE(contains(logs("quorvel_lib::commands::scrcpy"),
                         "Starting scrcpy stream: max_size=0, max_fps=60, bit_rate=8000000, codec=h264"));
    EXPECT_TRUE(contains(logs("quorvel_lib::commands::scrcpy"), "scrcpy stream started: 1080x2400 H.264"));
    EXPECT_TRUE(contains(logs("quorvel_lib::scrcpy::adb"), "Reverse: localabstract:scrcpy -> tcp:" + port));
    EXPECT_TRUE(contains(logs("quorvel_lib::scrcpy::adb"), "scrcpy server process started (with control socket)"));
    EXPECT_TRUE(contains(logs("quorvel_lib::scrcpy::manager"), "scrcpy stream started: 1080x2400"));

    // Stop: process ended, tunnel removed, server killed on the phone, fields cleared.
    const auto before = adb_runs().size();
    EXPECT_EQ(call("stop_scrcpy_stream").body, R"({"success":true,"data":null,"message":"ok","error":null})");
    // Checked without polling: the stop has to end and reap the server process before it answers.
    EXPECT_TRUE(process_gone(server_pid));
    auto runs = adb_runs();
    // Only the runs added since the count was taken, so the kill at the beginning of the start is
    // not mistaken for part of the stop.
    EXPECT_EQ(std::vector<Argv>(runs.begin() + long(before), runs.end()),
              (std::vector<Argv>{{"reverse", "--remove", "localabstract:scrcpy"}, {"shell", "pkill", "-f", "scrcpy-server"}}));
    EXPECT_FALSE(manager().child);
    EXPECT_TRUE(manager().tasks.empty());
    EXPECT_FALSE(manager().running->load());
    EXPECT_FALSE(manager().port);
    EXPECT_FALSE(manager().screen_size());
    // The adb path is the one field checked here that outlives a stop. It lets the second stop
    // below reach the phone again.
    EXPECT_TRUE(manager().adb_path);
    EXPECT_TRUE(contains(logs("quorvel_lib::commands::scrcpy"), "scrcpy stream stopped"));

    // A second stop ends no process but cleans up on the phone again.
    call("stop_scrcpy_stream");
    // Two runs from the first stop and the same two from the second.
    EXPECT_EQ(adb_runs().size(), before + 4);
}

// A manager that has never started has no adb path, so there is nothing to clean up with. The stop
// still answers with success and does not even look adb up, as the empty call list shows.
TEST_F(Mirror, StopOnANewManagerRunsNoAdb) {
    EXPECT_EQ(call("stop_scrcpy_stream").body, R"({"success":true,"data":null,"message":"ok","error":null})");
    EXPECT_TRUE(adb_calls().empty());
    EXPECT_TRUE(contains(logs("quorvel_lib::scrcpy::manager"), "scrcpy manager stopped"));
}

// Replaces two of the four values. The bit rate and codec are checked too, to show that they keep
// their defaults when the page sends only a size and a rate.
TEST_F(Mirror, SizeAndRateReachTheServer) {
    ASSERT_TRUE(start(1, {{"maxSize", 1280}, {"maxFps", 30}}).ok);
    auto options = Json::parse(test::read_file(state / "server-args-1.json"))["options"];
    EXPECT_EQ(options["max_size"], "1280");
    EXPECT_EQ(options["max_fps"], "30");
    EXPECT_EQ(options["video_bit_rate"], "8000000");
    EXPECT_EQ(options["video_codec"], "h264");
}

TEST_F(Mirror, InputBecomesControlMessages) {
    server()["after_stream"] = "hold";
    ASSERT_TRUE(start().ok);

    EXPECT_EQ(call("scrcpy_touch", {{"action", "tap"}, {"x", 0.5}, {"y", 0.5}}).body, "null");
    // 48 ms makes three steps from (108, 240) to (432, 960), each 108 across and 240 down. That is
    // a down, moves at one and two thirds of the way, and an up at the end.
    EXPECT_EQ(call("scrcpy_swipe", {{"x1", 0.1}, {"y1", 0.1}, {"x2", 0.4}, {"y2", 0.4}, {"durationMs", 48}}).body, "null");
    EXPECT_EQ(call("scrcpy_scroll", {{"x", 0.5}, {"y", 0.25}, {"deltaX", 0}, {"deltaY", -1}}).body, "null");
    // Refused actions write nothing: the next message on the socket is the "up" below.
    auto refused = call("scrcpy_touch", {{"action", "TAP"}, {"x", 0.5}, {"y", 0.5}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.body, "unsupported touch action: TAP");
    // The two ends are treated differently: -0.2 is raised to 0, while 1.5 is not capped and gives
    // 1.5 * 2400 = 3600.
    EXPECT_EQ(call("scrcpy_touch", {{"action", "up"}, {"x", -0.2}, {"y", 1.5}}).body, "null");

    // Two messages for the tap, four for the swipe, one for the scroll and one for the "up".
    ASSERT_TRUE(eventually([&] { return control().size() >= 8; }));
    // Actions are 0 for down, 1 for up and 2 for move. The pointer is the largest unsigned 64-bit
    // number, which is -1 read as signed. Pressure and buttons are set for as long as the finger
    // is down and zero in the up message.
    auto touch = [](int action, int x, int y, bool pressed) {
        return Json{{"type", "touch"}, {"action", action}, {"pointer", 18446744073709551615ull}, {"x", x}, {"y", y},
                    {"width", 1080}, {"height", 2400}, {"pressure", pressed ? 65535 : 0},
                    {"action_button", pressed ? 1 : 0}, {"buttons", pressed ? 1 : 0}};
    };
    auto want = std::vector<Json>{
        touch(0, 540, 1200, true), touch(1, 540, 1200, false),
        touch(0, 108, 240, true), touch(2, 216, 480, true), touch(2, 324, 720, true), touch(1, 432, 960, false),
        // deltaY -1, a notch away from the user: the phone's content scrolls up by one unit.
        Json{{"type", "scroll"}, {"x", 540}, {"y", 600}, {"width", 1080}, {"height", 2400}, {"hscroll", 0.0},
             {"vscroll", 1.0}, {"buttons", 0}},
        touch(1, 0, 3600, false),
    };
    EXPECT_EQ(control(), want);
    // Seven touch messages of 32 bytes and one scroll of 21, 245 bytes in all. The raw size also
    // proves that the refused action left no partial message behind.
    EXPECT_EQ(test::read_file(state / "control-1.bin").size(), 7 * 32 + 21u);

    call("stop_scrcpy_stream");
    // After a stop even the unknown action "poke" is answered with the missing socket, so the
    // socket is checked before the action name.
    for (auto [name, args] : std::vector<std::pair<const char*, Json>>{
             {"scrcpy_touch", {{"action", "tap"}, {"x", 0.5}, {"y", 0.5}}},
             {"scrcpy_touch", {{"action", "poke"}, {"x", 0.5}, {"y", 0.5}}},
             {"scrcpy_swipe", {{"x1", 0}, {"y1", 0}, {"x2", 1}, {"y2", 1}, {"durationMs", 100}}},
             {"scrcpy_scroll", {{"x", 0.5}, {"y", 0.5}, {"deltaX", 1}, {"deltaY", 0}}},
         }) {
        auto a = call(name, args);
        EXPECT_FALSE(a.ok) << name;
        EXPECT_EQ(a.body, "Control socket not available") << name;
    }
}

// A swipe keeps the control connection until its last message. A tap sent in the middle must wait,
// or the phone would see a second down before the first finger was lifted.
TEST_F(Mirror, SwipeKeepsOtherInputWaiting) {
    server()["after_stream"] = "hold";
    ASSERT_TRUE(start().ok);
    std::promise<commands::Answer> swiped;
    // Dispatched with a callback, not through call(), because the test needs its own thread free
    // to send the tap while the swipe runs.
    commands::dispatch_command("scrcpy_swipe",
                               {{"x1", 0.0}, {"y1", 0.5}, {"x2", 1.0}, {"y2", 0.5}, {"durationMs", 100}}, ctx(),
                               [&](commands::Answer a) { swiped.set_value(a); });
    ASSERT_TRUE(eventually([&] { return !control().empty(); }));  // the swipe is under way
    EXPECT_EQ(call("scrcpy_touch", {{"action", "tap"}, {"x", 0.5}, {"y", 0.5}}).body, "null");
    EXPECT_EQ(swiped.get_future().get().body, "null");

    ASSERT_TRUE(eventually([&] { return control().size() >= 9; }));
    std::vector<int> actions;
    for (auto& m : control()) actions.push_back(m["action"]);
    // A 100 ms swipe gives a down, five moves and an up; the tap's down and up follow. A tap that
    // got in early would show its 0 before the swipe's 1.
    EXPECT_EQ(actions, (std::vector<int>{0, 2, 2, 2, 2, 2, 1, 0, 1}));
    EXPECT_EQ(control()[6]["x"], 1080);  // the swipe's up comes before the tap
}

TEST_F(Mirror, InputToAPhoneThatStoppedReadingFailsAtTheLimit) {
    server()["after_stream"] = "hold";
    server()["no_control_read"] = true;
    ASSERT_TRUE(start().ok);
    // What the connection can hold is already full of input the phone never took.
    ASSERT_TRUE(manager().control->unsafe_get()) << "the start failed";
    // Goes past the program's own writer and fills the connection directly, so that the next real
    // message finds no room at all.
    const int fd = manager().control->unsafe_get()->native_handle();
    const std::string chunk(64 * 1024, '\0');
    // One full buffer is not proof enough, since the kernel may still move data to the receiving
    // side and free some space. Only three refusals in a row, 50 ms apart, count as full, and each
    // successful send starts the count again.
    for (int idle = 0; idle < 3;) {
        if (::send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
            idle = 0;
        } else {
            ASSERT_EQ(errno, EAGAIN);
            ++idle;
            std::this_thread::sleep_for(50ms);
        }
    }

    // A tap, and a scroll queued behind it: the tap gives up at the limit, and the scroll does
    // not wait a second time.
    std::promise<commands::Answer> tapped, scrolled;
    const auto t0 = Clock::now();
    commands::dispatch_command("scrcpy_touch", {{"action", "tap"}, {"x", 0.5}, {"y", 0.5}}, ctx(),
                               [&](commands::Answer a) { tapped.set_value(a); });
    // The scroll must queue behind the tap, so the test first waits until the writers' lock is
    // taken. If the lock can be had, the tap is not writing yet, and it is given back at once.
    auto& writers = manager().control->raw();
    ASSERT_TRUE(eventually([&] {
        if (!writers.try_lock()) return true;  // the tap is writing
        writers.unlock();
        return false;
    }));
    commands::dispatch_command("scrcpy_scroll", {{"x", 0.5}, {"y", 0.5}, {"deltaX", 0}, {"deltaY", 1}}, ctx(),
                               [&](commands::Answer a) { scrolled.set_value(a); });
    auto tap = tapped.get_future();
    ASSERT_EQ(tap.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(tap.get().body, "inject touch failed: timed out after 2s");
    auto scroll = scrolled.get_future();
    ASSERT_EQ(scroll.wait_for(30s), std::future_status::ready);
    // The failed write gives the connection up, so the scroll finds no socket when its turn comes,
    // instead of spending another two seconds on it.
    EXPECT_EQ(scroll.get().body, "Control socket not available");
    // The bound is far above the two-second limit on purpose: it catches a wait without end but
    // does not fail on a slow machine.
    EXPECT_LT(Clock::now() - t0, 30s);
    EXPECT_EQ(call("stop_scrcpy_stream").body, R"({"success":true,"data":null,"message":"ok","error":null})");
}

TEST_F(Mirror, ResetVideoBringsANewConfigurationAndAKeyFrameAtOnce) {
    server()["after_stream"] = "hold";
    server()["loop"] = true;
    server()["pace"] = true;
    ASSERT_TRUE(start().ok);
    // Waiting for more than three messages puts the restart at index 4 or later, so the message
    // just before it is a packet and has the timestamp compared below.
    ASSERT_TRUE(eventually([&] { return frames(1).size() > 3; }));

    EXPECT_EQ(call("scrcpy_reset_video").body, "null");
    ASSERT_TRUE(eventually([&] { return !control().empty(); }));
    EXPECT_EQ(control(), (std::vector<Json>{Json{{"type", "reset_video"}}}));
    // The whole message is a single type byte, with no payload.
    EXPECT_EQ(test::read_file(state / "control-1.bin"), "\x11");
    EXPECT_TRUE(contains(logs("quorvel_lib::commands::scrcpy"), "Video reset requested"));

    // The phone restarts its encoder: a configuration, then a key frame, time going on.
    auto restarted = [&] {
        // Finds the second configuration. The search begins at 1 to skip the opening one and wants
        // a message after it, so the key frame can be read. Index 0 can therefore never be a
        // result and stands for "not yet".
        auto f = frames(1);
        for (std::size_t i = 1; i + 1 < f.size(); ++i)
            if (f[i]["event"] == "config") return i;
        return std::size_t{0};
    };
    ASSERT_TRUE(eventually([&] { auto i = restarted(); return i && frames(1).size() > i + 1; }));
    EXPECT_EQ(json_lines(state / "server-1.jsonl").back()["event"], "video-reset");
    auto f = frames(1);
    const std::size_t i = restarted();
    EXPECT_EQ(f[i], f[0]);
    EXPECT_EQ(f[i + 1]["event"], "packet");
    EXPECT_EQ(f[i + 1]["data"]["key"], true);
    // Time goes on across the restart. A clock that began again at zero would send the page's
    // player backwards.
    EXPECT_GT(f[i + 1]["data"]["timestamp"].get<std::uint64_t>(), f[i - 1]["data"]["timestamp"].get<std::uint64_t>());

    call("stop_scrcpy_stream");
    auto a = call("scrcpy_reset_video");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.body, "Control socket not available");
}

// Each case breaks the start at a different step and expects the same cleanup, whatever had been
// set up by then.
TEST_F(Mirror, StartFailuresAreReportedAndCleanedUp) {
    struct Case {
        const char* name;
        Json config;
        std::string text;
    };
    for (const auto& c : std::vector<Case>{
             {"push refused", {{"push", {{"exit", 1}, {"stderr", "adb: error: failed to copy\nsecond line\n"}}}},
              "adb push failed: adb: error: failed to copy\nsecond line\n"},
             {"reverse refused", {{"reverse", {{"exit", 1}, {"stderr", "error: closed\n"}}}},
              "adb reverse failed: error: closed\n"},
             {"header cut after 40 bytes", {{"server", {{"header_cut", 40}}}},
              "failed to read header: unexpected end of stream"},
         }) {
        // Replaces the whole configuration, including the stream settings from SetUp. None of the
        // cases gets as far as a video packet, so they are not needed.
        config = c.config;
        if (!config.contains("server")) config["server"] = Json::object();
        // The list of calls grows with every run, so it is removed to let each case see only its
        // own.
        std::filesystem::remove(state / "calls.jsonl");
        test::log_capture()->clear();

        auto a = start();
        // The command itself counts as answered; the failure is inside the envelope as "success":
        // false.
        ASSERT_TRUE(a.ok) << c.name;
        EXPECT_EQ(a.body, failure_envelope(c.text)) << c.name;
        EXPECT_TRUE(contains(logs("quorvel_lib::commands::scrcpy"), "Failed to start scrcpy stream: " + test::as_record(c.text))) << c.name;
        // The failed start's partial run is stopped before the answer.
        EXPECT_FALSE(manager().child) << c.name;
        EXPECT_TRUE(manager().tasks.empty()) << c.name;
        EXPECT_FALSE(manager().port) << c.name;
        auto runs = adb_runs();
        ASSERT_GE(runs.size(), 2u) << c.name;
        EXPECT_EQ(runs.back(), (Argv{"shell", "pkill", "-f", "scrcpy-server"})) << c.name;
        // The tunnel is removed even where the push was refused and no tunnel had been made:
        // cleanup does not depend on how far the start got.
        EXPECT_EQ(runs[runs.size() - 2], (Argv{"reverse", "--remove", "localabstract:scrcpy"})) << c.name;
    }
}

TEST_F(Mirror, StartWithoutAdb) {
    fs::remove(adb);
    auto a = start();
    EXPECT_EQ(a.body, failure_envelope("ADB not found"));
    EXPECT_TRUE(adb_calls().empty());
    EXPECT_FALSE(manager().adb_path);
}

// The server process is started but never opens its video connection. The test really waits out
// the ten seconds named in the message.
TEST_F(Mirror, ServerThatNeverConnects) {
    server()["mode"] = "no-connect";
    auto a = start();
    EXPECT_EQ(a.body, failure_envelope("scrcpy server connection timeout (10s)"));
    EXPECT_FALSE(manager().child);
}

// Here the video connection arrives and only the second one is missing. It has a limit and a
// message of its own, which tells the two situations apart.
TEST_F(Mirror, ControlConnectionThatNeverComes) {
    server()["mode"] = "video-only";
    auto a = start();
    EXPECT_EQ(a.body, failure_envelope("scrcpy control connection timeout (10s)"));
}

// Both connections are up but no byte follows, so this is the read limit and not the connection
// limit.
TEST_F(Mirror, HeaderThatNeverComes) {
    server()["mode"] = "no-header";
    auto t0 = std::chrono::steady_clock::now();
    auto a = start();
    EXPECT_EQ(a.body, failure_envelope("failed to read header: no header within 10s"));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
    // The manager's lock is free again.
    EXPECT_EQ(call("stop_scrcpy_stream").body, R"({"success":true,"data":null,"message":"ok","error":null})");
}

TEST_F(Mirror, BadFrameSizeDisconnects) {
    server()["trailer_hex"] = "000000000000000100000000";  // a header with size 0
    ASSERT_TRUE(start().ok);
    ASSERT_TRUE(eventually([&] { return disconnected(1); }));
    EXPECT_EQ(frames(1).back().dump(), R"({"event":"disconnected","data":{"reason":"invalid frame size: 0"}})");
    // Configuration, the good packets and one "disconnected": the bad header ends the stream
    // without adding a packet of its own.
    EXPECT_EQ(frames(1).size(), stream_meta["packets"].size() + 2);
    // The run stays in place until the next stop.
    EXPECT_TRUE(manager().running->load());
    EXPECT_TRUE(manager().screen_size());
}

// Two of the three lines contain INJECT_EVENTS in capitals and one in lower case. The run reports
// one event, while all three lines still go to the log.
TEST_F(Mirror, PermissionEventOncePerRun) {
    server()["after_stream"] = "hold";
    server()["stderr"] = {"[server] ERROR: java.lang.SecurityException: Injecting input events requires INJECT_EVENTS",
                          "[server] ERROR: INJECT_EVENTS again", "[server] WARN: inject_events in lower case"};
    ASSERT_TRUE(start(1).ok);
    // Counts the server's lines in the log. Waiting for all of a run's lines before looking at the
    // events gives the second matching line its chance to raise an event that should not be there.
    auto warned = [&](std::size_t n) {
        return eventually([&] {
            std::size_t k = 0;
            for (auto& r : test::log_capture()->records())
                if (r.target == "quorvel_lib::scrcpy::manager" && r.level == log::Level::Warn &&
                    r.message.starts_with("[scrcpy-server] [server]"))
                    ++k;
            return k >= n;
        });
    };
    ASSERT_TRUE(warned(3));
    EXPECT_TRUE(contains(logs("quorvel_lib::scrcpy::manager"), "[scrcpy-server] [server] WARN: inject_events in lower case"));
    ASSERT_EQ(host->events().size(), 1u);
    EXPECT_EQ(host->events()[0].name, "scrcpy-permission-error");
    EXPECT_EQ(host->events()[0].payload.dump(), R"({"type":"inject_events"})");

    ASSERT_TRUE(start(2).ok);
    // The log is not cleared between the runs, so the count is three lines from each. The second
    // event shows that the once-only rule starts again with a new run.
    ASSERT_TRUE(warned(6));
    EXPECT_EQ(host->event_names(), (std::vector<std::string>{"scrcpy-permission-error", "scrcpy-permission-error"}));
}

TEST_F(Mirror, NewStartReplacesTheRunningOne) {
    server()["after_stream"] = "hold";
    ASSERT_TRUE(start(1).ok);
    // All packets and the configuration. There is no "disconnected" to count because the stream is
    // held open.
    const std::size_t all = stream_meta["packets"].size() + 1;
    ASSERT_TRUE(eventually([&] { return frames(1).size() >= all; }));
    const pid_t first_server = manager().child->pid();

    ASSERT_TRUE(start(2).ok);
    // The old server is gone by the time the second start has answered, so the two never compete
    // for the tunnel after that.
    EXPECT_TRUE(process_gone(first_server));
    ASSERT_TRUE(eventually([&] { return frames(2).size() >= all; }));
    EXPECT_EQ(frames(1).size(), all);  // not even "disconnected" for the old run
    EXPECT_EQ(frames(2)[0]["event"], "config");
}

TEST_F(Mirror, AStopThePageDidNotAskForEndsItsStreamWithDisconnected) {
    server()["after_stream"] = "hold";
    // Needed by stop_server, which works on the search service as well as on mirroring.
    managed->process_manager = std::make_shared<rt::Mutex<server::ProcessManager>>();
    const std::size_t all = stream_meta["packets"].size() + 1;

    // The page's own stop: its channel just falls silent.
    ASSERT_TRUE(start(1).ok);
    ASSERT_TRUE(eventually([&] { return frames(1).size() >= all; }));
    call("stop_scrcpy_stream");
    EXPECT_EQ(frames(1).size(), all);

    // The service's stop ends mirroring too, and the page hears that its stream ended.
    ASSERT_TRUE(start(2).ok);
    ASSERT_TRUE(eventually([&] { return frames(2).size() >= all; }));
    call("stop_server");
    // Read without polling: the last message must be on the channel before the service's stop
    // answers.
    EXPECT_EQ(frames(2).size(), all + 1);
    EXPECT_EQ(frames(2).back().dump(),
              R"({"event":"disconnected","data":{"reason":"stopped with the search service"}})");
    EXPECT_FALSE(manager().running->load());
    // The manager lets go of its channel with the stop, so nothing can be sent to the page for
    // this run later.
    EXPECT_FALSE(manager().frames);

    // A stream that ended by itself has told the page already: no second word.
    server()["after_stream"] = "close";
    ASSERT_TRUE(start(3).ok);
    ASSERT_TRUE(eventually([&] { return disconnected(3); }));
    call("stop_server");
    EXPECT_EQ(frames(3).size(), all + 1);
    EXPECT_EQ(frames(3).back()["data"]["reason"], "stream ended");
}

// A phone counts only when its state column says "device". The word also occurs in the heading
// "List of devices attached", so the list without phones must answer false. Windows line ends and
// trailing spaces are tolerated, and "unauthorized" is not a usable phone.
TEST_F(Mirror, DeviceCheck) {
    struct Case { const char* devices; const char* answer; };
    for (auto c : std::vector<Case>{
             {"List of devices attached\nFAKE0001\tdevice\n\n", R"({"success":true,"data":true,"message":"device found","error":null})"},
             {"List of devices attached\r\nFAKE0001\tdevice  \r\n", R"({"success":true,"data":true,"message":"device found","error":null})"},
             {"List of devices attached\n\n", R"({"success":true,"data":false,"message":"no device","error":null})"},
             {"List of devices attached\nFAKE0001\tunauthorized\n", R"({"success":true,"data":false,"message":"no device","error":null})"},
         }) {
        config["devices_output"] = c.devices;
        write_config();
        auto a = call("check_adb_device");
        EXPECT_TRUE(a.ok);
        EXPECT_EQ(a.body, c.answer) << c.devices;
    }
    EXPECT_EQ(adb_calls().back(), Argv{"devices"});
    EXPECT_FALSE(manager().adb_path);  // a lookup for the check is not kept

    // After a start the manager's adb is used, even when it has gone since.
    config.erase("devices_output");
    ASSERT_TRUE(start().ok);
    call("stop_scrcpy_stream");
    fs::remove(adb);
    // The stored path is used without a new lookup. Running the missing file then fails and is
    // reported as no device, where a new lookup would have answered "ADB not found".
    EXPECT_EQ(call("check_adb_device").body, R"({"success":true,"data":false,"message":"no device","error":null})");
}

// With no stored path and no file the command itself fails with plain text, unlike a start, which
// wraps the same text in an envelope.
TEST_F(Mirror, DeviceCheckWithoutAdb) {
    fs::remove(adb);
    auto a = call("check_adb_device");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.body, "ADB not found");
}

// A descriptor inherited by a child would keep the listener or a connection open after the program
// closed its own copy, so the other side would never see the end.
TEST_F(Mirror, NoChildHoldsTheRunsSockets) {
    server()["after_stream"] = "hold";
    ASSERT_TRUE(start().ok);
    ASSERT_TRUE(manager().port);

    // Once the start has answered its listener is closed everywhere: the adb process that runs
    // the server does not keep it accepting.
    EXPECT_FALSE(accepts_connections(*manager().port));

    // A program started through the child helper while the run is live gets its three
    // standard streams and nothing else.
    rt::ChildSpec spec{.program = "/bin/sleep", .args = {"30"}, .out = rt::Stdio::Null, .err = rt::Stdio::Null};
    auto helper = rt::Child::start(spec, rt::executor());
    ASSERT_TRUE(helper) << helper.error();
    // One started by other means, as a library may, inherits none of the run's connections
    // either: the program's own sockets are close-on-exec.
    pid_t other = -1;
    // posix_spawn takes pointers to non-const characters, so the arguments are arrays and not
    // string literals.
    char sleep_name[] = "sleep", seconds[] = "30";
    char* argv[] = {sleep_name, seconds, nullptr};
    // No file actions are given, so this child inherits every descriptor not marked close-on-exec.
    // That makes it a stricter probe of the program's sockets than the helper above.
    ASSERT_EQ(::posix_spawn(&other, "/bin/sleep", nullptr, nullptr, argv, environ), 0);

    // The new program's loader holds its libraries open for a moment after the spawn returns;
    // what is left once it settles is what the child got (a leaked descriptor stays).
    auto helper_fds = test::open_descriptors((*helper)->pid());
    for (const auto settle = Clock::now() + 5s; helper_fds.size() > 3 && Clock::now() < settle;) {
        std::this_thread::sleep_for(10ms);
        helper_fds = test::open_descriptors((*helper)->pid());
    }
    // Only sockets are looked at here, because this child rightly inherits the test's own standard
    // streams and may hold other files.
    auto other_sockets = sockets_of(other);
    (void)(*helper)->kill();
    (void)rt::block_on((*helper)->wait());
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);

    std::vector<int> numbers;
    for (auto& [fd, target] : helper_fds) numbers.push_back(fd);
    EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(other_sockets, std::vector<std::string>{});
}

// The fake would hang for 60 seconds and the push is cut off after 5. Ending within 30 shows that
// the limit worked and that the hang was not simply waited out.
TEST_F(Mirror, AHangingPushFailsTheStartAtItsLimit) {
    config["hang"] = {{"push", 60}};
    const auto t0 = Clock::now();
    auto a = start();
    EXPECT_LT(Clock::now() - t0, 30s);
    EXPECT_EQ(a.body, failure_envelope("adb push failed: timed out after 5s"));
    EXPECT_EQ(hung_steps(), std::vector<std::string>{"push"});
    expect_no_hung_process_left();
    // Cleaned up like any failed start.
    EXPECT_FALSE(manager().port);
    auto runs = adb_runs();
    ASSERT_GE(runs.size(), 2u);
    EXPECT_EQ(runs[runs.size() - 2], (Argv{"reverse", "--remove", "localabstract:scrcpy"}));
    EXPECT_EQ(runs.back(), (Argv{"shell", "pkill", "-f", "scrcpy-server"}));
}

TEST_F(Mirror, StartStopAndCloseEndWithinTheBoundWhenAdbHangs) {
    // A run is live, then adb stops answering: every bounded run hangs for a minute.
    server()["after_stream"] = "hold";
    // The start runs before the hang is configured, so there is a real live run for the next start
    // to replace.
    ASSERT_TRUE(start(1).ok);
    config["hang"] = {{"pkill", 60}, {"push", 60}, {"reverse", 60}, {"reverse-remove", 60}, {"devices", 60}};
    write_config();

    // A new start (it stops the live run first, then fails at the push) and a stop issued
    // while it runs: the stop waits for the start, as the lock wants, and still ends in time.
    // Shared with the answer's callback, which may outlive a failed assertion below.
    auto started = std::make_shared<std::promise<commands::Answer>>();
    const auto start_issued = Clock::now();
    commands::dispatch_command("start_scrcpy_stream", {{"onFrame", "__CHANNEL__:2"}}, ctx(),
                               [started](commands::Answer a) { started->set_value(a); });
    // The first hung step proves that the new start is already at work and holds the manager, so
    // the stop issued next has to queue behind it.
    ASSERT_TRUE(eventually([&] { return !hung_steps().empty(); }));
    const auto stop_issued = Clock::now();
    EXPECT_EQ(call("stop_scrcpy_stream").body, R"({"success":true,"data":null,"message":"ok","error":null})");
    // Cleaning up takes 2 s for the tunnel and 2 s for the kill. The start needs 4 for the live
    // run, 2 for its own kill, 5 for the push and 4 for its cleanup, 15 in all. The queued stop
    // adds 4, which makes about 19 of the 30 allowed.
    EXPECT_LT(Clock::now() - stop_issued, 30s);
    auto start_answer = started->get_future();
    // A wait of zero seconds only asks whether the answer is there. It must be, since the stop
    // could not run before the start was finished.
    ASSERT_EQ(start_answer.wait_for(0s), std::future_status::ready);  // served before the stop
    EXPECT_EQ(start_answer.get().body, failure_envelope("adb push failed: timed out after 5s"));
    EXPECT_LT(Clock::now() - start_issued, 30s);

    // The window close stops mirroring under the same bounds, then the server, then exits.
    managed->process_manager = std::make_shared<rt::Mutex<server::ProcessManager>>();
    const auto close_issued = Clock::now();
    rt::block_on(shutdown_on_close(host, managed, managed->process_manager));
    EXPECT_LT(Clock::now() - close_issued, 30s);
    EXPECT_EQ(host->exit_code(), 0);

    // Each hanging run was cut off at its limit, with whatever it had started.
    EXPECT_EQ(hung_steps(), (std::vector<std::string>{"reverse-remove", "pkill",                  // stop of the live run
                                                      "pkill", "push",                             // the new start
                                                      "reverse-remove", "pkill",                   // its failure's stop
                                                      "reverse-remove", "pkill",                   // the queued stop
                                                      "reverse-remove", "pkill"}));                // the close
    expect_no_hung_process_left();
    EXPECT_TRUE(contains(logs("quorvel_lib::scrcpy::adb"), "adb reverse --remove failed: timed out after 2s"));
    EXPECT_TRUE(contains(logs("quorvel_lib::scrcpy::adb"), "adb shell pkill failed: timed out after 2s"));

    config.erase("hang");  // a quick stop for the fixture
}

// A hanging adb is answered like a missing phone, and only the log names the timeout, here 10
// seconds.
TEST_F(Mirror, DeviceCheckWithAHangingAdb) {
    config["hang"] = {{"devices", 60}};
    write_config();
    const auto t0 = Clock::now();
    auto a = call("check_adb_device");
    EXPECT_LT(Clock::now() - t0, 30s);
    EXPECT_EQ(a.body, R"({"success":true,"data":false,"message":"no device","error":null})");
    EXPECT_TRUE(contains(logs("quorvel_lib::scrcpy::adb"), "adb devices failed: timed out after 10s"));
    expect_no_hung_process_left();
}

// The header is checked before the start is reported as a success. An unknown codec is shown as
// its hex value and a known but unwanted one by name, and each side of the picture must be within
// 1 to 16384.
TEST_F(Mirror, AHeaderThatCannotDescribeTheStreamFailsTheStart) {
    struct Case {
        const char* name;
        Json header;
        std::string text;  // empty: the start succeeds
    };
    const std::string sizes = " (each side must be 1 to 16384)";
    for (const auto& c : std::vector<Case>{
             {"unknown codec", {{"codec", "deadbeef"}}, "unexpected codec in device header: 0xdeadbeef (asked for H.264)"},
             {"H.265 for H.264", {{"codec", "h265"}}, "unexpected codec in device header: H.265 (asked for H.264)"},
             {"width 0", {{"width", 0}}, "invalid video size in device header: 0x2400" + sizes},
             {"height 100000", {{"height", 100000}}, "invalid video size in device header: 1080x100000" + sizes},
             {"the extreme sides", {{"width", 16384}, {"height", 1}}, ""},
         }) {
        // Assigning the case's header drops all earlier server settings, so the stream and its
        // ending have to be set again.
        server() = c.header;
        server()["stream"] = stream_bin.string();
        server()["after_stream"] = "hold";
        fs::remove(state / "calls.jsonl");
        test::log_capture()->clear();

        auto a = start();
        // Only the last case succeeds: 16384 by 1 uses both limits at once and shows that they are
        // inclusive.
        if (c.text.empty()) {
            EXPECT_EQ(a.body,
                      R"({"success":true,"data":{"width":16384,"height":1,"codec":"H.264","device":"phone"},"message":"ok","error":null})");
            call("stop_scrcpy_stream");
            continue;
        }
        EXPECT_EQ(a.body, failure_envelope(c.text)) << c.name;
        EXPECT_TRUE(contains(logs("quorvel_lib::commands::scrcpy"), "Failed to start scrcpy stream: " + c.text)) << c.name;
        EXPECT_TRUE(logs("quorvel_lib::scrcpy::client").empty()) << c.name << ": no \"scrcpy ready\"";
        // The caller's stop cleaned up: process ended, tunnel removed, server killed.
        EXPECT_FALSE(manager().child) << c.name;
        EXPECT_TRUE(manager().tasks.empty()) << c.name;
        EXPECT_FALSE(manager().port) << c.name;
        EXPECT_FALSE(manager().screen_size()) << c.name;
        auto runs = adb_runs();
        ASSERT_GE(runs.size(), 2u) << c.name;
        EXPECT_EQ(runs[runs.size() - 2], (Argv{"reverse", "--remove", "localabstract:scrcpy"})) << c.name;
        EXPECT_EQ(runs.back(), (Argv{"shell", "pkill", "-f", "scrcpy-server"})) << c.name;
    }
}

TEST_F(Mirror, WheelNotchesScrollThePhoneOneUnitEach) {
    server()["after_stream"] = "hold";
    ASSERT_TRUE(start().ok);
    // The page's deltas are the browser's: deltaY 1 is a notch towards the user, "down". The
    // phone gets the server's scroll amounts: vertical positive is up, horizontal positive right.
    struct Case {
        int delta_x, delta_y;
        double hscroll, vscroll;
    };
    // Vertical deltas change sign and horizontal ones do not, and both are limited to 16 either
    // way. The last case takes the lowest 16-bit value, whose negation would not fit in 16 bits:
    // it must come out as -16 across and 16 up.
    const std::vector<Case> cases{
        {0, 1, 0.0, -1.0},  // one notch down: the content scrolls down by one unit
        {0, -1, 0.0, 1.0},
        {1, 0, 1.0, 0.0},   // right stays right
        {-1, 0, -1.0, 0.0},
        {3, -3, 3.0, 3.0},
        {16, 16, 16.0, -16.0},  // the field's full scale
        {-32768, -32768, -16.0, 16.0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(call("scrcpy_scroll", {{"x", 0.5}, {"y", 0.5}, {"deltaX", c.delta_x}, {"deltaY", c.delta_y}}).body, "null");

    ASSERT_TRUE(eventually([&] { return control().size() >= cases.size(); }));
    auto got = control();
    ASSERT_EQ(got.size(), cases.size());
    // Each scroll call has answered before the next is sent, so message i belongs to case i.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(got[i]["hscroll"], cases[i].hscroll) << cases[i].delta_x;
        EXPECT_EQ(got[i]["vscroll"], cases[i].vscroll) << cases[i].delta_y;
    }
}
