/*
 * Covers what happens before a scrcpy stream runs: building the server command, finding a ready
 * device, locating the server jar, and reading and checking the header the device sends. Headers
 * are built byte by byte here and go either straight to the parser or through a real loopback
 * connection. The jar tests share a fixture that points the temporary folder into a directory of
 * their own, so they can plant files where the lookup will search. Log lines are part of the
 * expected behaviour, so the shared capture is cleared before the calls whose lines are compared.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <functional>

#include "embedded.hpp"
#include "runtime/runtime.hpp"
#include "scrcpy/adb.hpp"
#include "scrcpy/client.hpp"
#include "scrcpy/manager.hpp"
#include "memory_host.hpp"
#include "test_support.hpp"

using namespace quorvel;
using namespace quorvel::scrcpy;
namespace fs = std::filesystem;

namespace {

// Builds a device header: the name in the first 64 bytes, padded with zeros, then codec, width and
// height as 32-bit numbers at 64, 68 and 72. A longer name is cut at 64 and leaves no terminating
// zero.
std::array<std::uint8_t, kDeviceMetaSize> header(std::string_view name, std::uint32_t codec, std::uint32_t w,
                                                  std::uint32_t h) {
    std::array<std::uint8_t, kDeviceMetaSize> a{};
    std::copy_n(name.begin(), std::min<std::size_t>(name.size(), 64), a.begin());
    auto put = [&](std::size_t at, std::uint32_t v) {
        // Writes the highest byte first: 1080 becomes 00 00 04 38.
        for (int i = 0; i < 4; ++i) a[at + i] = std::uint8_t(v >> (24 - 8 * i));
    };
    put(64, codec);
    put(68, w);
    put(72, h);
    return a;
}

// The bytes go into a string with their length, so zeros inside the jar survive and the result can
// be compared with a file's content.
std::string embedded_jar() {
    auto jar = embedded_file(kServerJarName);
    return jar ? std::string(reinterpret_cast<const char*>(jar->bytes.data()), jar->bytes.size()) : "";
}

std::vector<std::string> adb_logs() { return test::log_capture()->messages("quorvel_lib::scrcpy::adb"); }

}  // namespace

TEST(ServerCommand, TemplateFilledInOrder) {
    // The whole command is compared, so an added, dropped or reordered option shows up. Zero for
    // max_size is passed on as it is, not left out.
    EXPECT_EQ(server_command("h264", 0, 60, 8000000),
              "CLASSPATH=/data/local/tmp/scrcpy-server.jar app_process / com.genymobile.scrcpy.Server 3.3.4 "
              "tunnel_forward=false control=true audio=false video_codec=h264 max_size=0 max_fps=60 "
              "video_bit_rate=8000000 send_device_meta=true send_frame_meta=true send_dummy_byte=false "
              "send_codec_meta=true downsize_on_error=true clipboard_autosync=false power_off_on_close=false "
              "cleanup=false log_level=info");
    // The spaces around the searched text make the numbers match whole, so 1280 cannot match the
    // start of a longer value.
    EXPECT_NE(server_command("h264", 1280, 30, 8000000).find(" max_size=1280 max_fps=30 "), std::string::npos);
    EXPECT_EQ(device_jar_path(), "/data/local/tmp/scrcpy-server.jar");
}

TEST(DeviceList, ReadyDeviceLines) {
    struct Case { const char* output; bool ready; };
    // A line counts when its state is exactly "device" once trailing blanks and a carriage return
    // are gone. The title line contains the word "devices" and must not count, nor must the state
    // "devices". One ready device is enough, even after an offline one and without a final
    // newline.
    for (auto c : std::vector<Case>{
             {"List of devices attached\n\n", false},
             {"List of devices attached\nR58M123\tdevice\n\n", true},
             {"List of devices attached\r\nR58M123\tdevice   \r\n", true},
             {"List of devices attached\nR58M123\tunauthorized\n", false},
             {"List of devices attached\nemulator-5554\toffline\nR58M123\tdevice", true},
             {"", false},
             {"R58M123\tdevices\n", false},
         })
        EXPECT_EQ(lists_ready_device(c.output), c.ready) << c.output;
}

TEST(DeviceHeader, NameAndCodec) {
    struct Case { std::string name_field; std::uint32_t codec; std::string device; std::string codec_name; };
    std::string no_nul(64, 'a');
    // The name ends at the first zero byte or after 64 bytes, and an invalid byte becomes the
    // three-byte replacement character. The string with a zero inside needs its length given, or
    // it would stop at "ab". Codes without a display name show as 0x and eight lower-case digits.
    for (const auto& c : std::vector<Case>{
             {"phone", 0x68323634, "phone", "H.264"},
             {"phone", 0x68323635, "phone", "H.265"},
             {"phone", 0x00617631, "phone", "0x00617631"},
             {"  Pixel 7 ", 0xDEADBEEF, "  Pixel 7 ", "0xdeadbeef"},  // not trimmed
             {no_nul, 0x68323634, no_nul, "H.264"},
             {std::string("ab\0cd", 5), 0x68323634, "ab", "H.264"},
             {"ok\xFFok", 0x68323634, "ok\xEF\xBF\xBDok", "H.264"},
         }) {
        auto meta = parse_device_meta(header(c.name_field, c.codec, 1080, 2400));
        EXPECT_EQ(meta.device, c.device);
        EXPECT_EQ(meta.codec, c.codec_name);
        EXPECT_EQ(meta.width, 1080u);
        EXPECT_EQ(meta.height, 2400u);
    }
}

TEST(DeviceHeader, ReadFromTheSocket) {
    auto read_after = [](std::string sent) {
        // Port 0 lets the system pick a free one, so parallel runs do not collide; the writer
        // learns it from local_endpoint.
        tcp::acceptor acc(rt::executor(), tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        tcp::socket writer(rt::executor());
        // Connecting before accept works in one thread because the acceptor already listens and
        // the system completes the connection in its backlog.
        writer.connect(acc.local_endpoint());
        tcp::socket reader = acc.accept();
        boost::asio::write(writer, boost::asio::buffer(sent));
        // The close puts an end of stream after the sent bytes. A short header then fails at once
        // instead of leaving the reader waiting for more.
        writer.close();
        // The socket is moved into a parameter, so the coroutine owns it until it finishes; a
        // reference to the local one would tie it to this scope.
        return rt::block_on([](tcp::socket s) -> rt::awaitable<Result<DeviceMeta>> {
            co_return co_await read_device_meta(s, "h264");
        }(std::move(reader)));
    };
    auto h = header("phone", 0x68323634, 1080, 2400);
    std::string full(h.begin(), h.end());
    test::log_capture()->clear();
    // Bytes after the header belong to the stream and must not disturb its parsing.
    auto ok = read_after(full + "extra");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->device, "phone");
    auto logs = test::log_capture()->messages("quorvel_lib::scrcpy::client");
    EXPECT_EQ(logs, (std::vector<std::string>{"scrcpy ready: phone 1080x2400 H.264"}));

    // 40 bytes end inside the name field, so nothing after it can have arrived.
    auto cut = read_after(full.substr(0, 40));
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error(), "failed to read header: unexpected end of stream");

    // A header that cannot describe the asked stream is refused before "scrcpy ready".
    test::log_capture()->clear();
    auto h265 = header("phone", 0x68323635, 1080, 2400);
    auto refused = read_after(std::string(h265.begin(), h265.end()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "unexpected codec in device header: H.265 (asked for H.264)");
    EXPECT_TRUE(test::log_capture()->messages("quorvel_lib::scrcpy::client").empty());
}

TEST(DeviceHeader, MustDescribeTheAskedStream) {
    struct Case { std::uint32_t codec; std::uint32_t w, h; const char* asked; std::string error; };
    // Both ends of the size range are accepted, 1 and 16384, and their neighbours 0 and 16385 are
    // refused. The largest 32-bit value must print as 4294967295 and not as -1. An asked codec
    // without a display name, such as vp9, appears in the message as given.
    for (const auto& c : std::vector<Case>{
             {0x68323634, 1080, 2400, "h264", ""},
             {0x68323634, 1, 16384, "h264", ""},
             {0x68323634, 16384, 1, "h264", ""},
             {0x68323635, 1080, 2400, "h265", ""},
             {0x00617631, 1080, 2400, "av1", ""},
             {0xDEADBEEF, 1080, 2400, "h264", "unexpected codec in device header: 0xdeadbeef (asked for H.264)"},
             {0x68323635, 1080, 2400, "h264", "unexpected codec in device header: H.265 (asked for H.264)"},
             {0x68323634, 1080, 2400, "h265", "unexpected codec in device header: H.264 (asked for H.265)"},
             {0x68323634, 1080, 2400, "vp9", "unexpected codec in device header: H.264 (asked for vp9)"},
             {0x68323634, 0, 2400, "h264", "invalid video size in device header: 0x2400 (each side must be 1 to 16384)"},
             {0x68323634, 1080, 0, "h264", "invalid video size in device header: 1080x0 (each side must be 1 to 16384)"},
             {0x68323634, 16385, 2400, "h264", "invalid video size in device header: 16385x2400 (each side must be 1 to 16384)"},
             {0x68323634, 1080, 100000, "h264", "invalid video size in device header: 1080x100000 (each side must be 1 to 16384)"},
             {0x68323634, 0xFFFFFFFF, 0xFFFFFFFF, "h264",
              "invalid video size in device header: 4294967295x4294967295 (each side must be 1 to 16384)"},
         }) {
        auto fit = check_device_meta(parse_device_meta(header("phone", c.codec, c.w, c.h)), c.asked);
        // An empty expected text stands for acceptance, so one comparison covers both outcomes.
        EXPECT_EQ(fit ? "" : fit.error(), c.error) << std::hex << c.codec << std::dec << " " << c.w << "x" << c.h;
    }
}

TEST(StreamInfoJson, KeysInOrder) {
    StreamInfo info{"H.264", "phone", 1080, 2400};
    // Width and height come first in the JSON although the struct starts with codec and device, so
    // the order comes from to_json and not from the member order.
    EXPECT_EQ(dump_compact(info.to_json()), R"({"width":1080,"height":2400,"codec":"H.264","device":"phone"})");
}

// Gives each jar test an empty temporary folder and a fresh host. Member order matters: members
// are initialised from the top, and the environment value and the jar path are both built from
// dir.
class JarLookup : public ::testing::Test {
protected:
    test::TempDir dir;
    test::ScopedEnv tmp{"TMPDIR", (dir / "tmp").string()};
    // Takes the runtime folder out of the lookup, so that the extracted copy goes below TMPDIR,
    // where these tests expect it.
    test::ScopedEnv runtime{"XDG_RUNTIME_DIR", std::nullopt};
    std::shared_ptr<MemoryHost> host = std::make_shared<MemoryHost>();
    // The user's id is part of the folder name, so the path is computed and not fixed.
    fs::path temp_jar = dir / "tmp" / fmt::format("quorvel-{}", ::geteuid()) / "scrcpy-server.jar";

    void SetUp() override {
        // Creates the temporary folder but not the per-user one inside it; the lookup has to make
        // that when it extracts the jar.
        fs::create_directories(dir / "tmp");
        test::log_capture()->clear();
    }
};

TEST_F(JarLookup, ExtractsTheEmbeddedCopyOnce) {
    auto first = locate_server_jar(host);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, temp_jar);
    EXPECT_EQ(test::read_file(temp_jar), embedded_jar());
    EXPECT_EQ(adb_logs(), (std::vector<std::string>{"extracted embedded scrcpy-server.jar to " + temp_jar.string()}));

    // A copy already there is used as it is.
    test::write_file(temp_jar, "older jar");
    test::log_capture()->clear();
    auto second = locate_server_jar(host);
    ASSERT_TRUE(second);
    EXPECT_EQ(test::read_file(*second), "older jar");
    EXPECT_TRUE(adb_logs().empty());
}

TEST_F(JarLookup, ResourceFolderComesFirst) {
    // Both places hold a usable jar with different content, so the returned path shows which one
    // wins.
    test::write_file(dir / "res" / "resources" / "scrcpy-server.jar", "bundled");
    test::write_file(temp_jar, "temp copy");
    host->res_dir = dir / "res";
    auto jar = locate_server_jar(host);
    ASSERT_TRUE(jar);
    EXPECT_EQ(*jar, dir / "res" / "resources" / "scrcpy-server.jar");
}

TEST_F(JarLookup, OnlyAPlainCopyNoOneElseCanWriteIsUsed) {
    // Each of these spoils a good copy in one way, and the loop tries them one at a time, so a
    // check that is missing cannot hide behind another.
    const auto others_write = [](const fs::path& p) { fs::permissions(p, fs::perms::others_write, fs::perm_options::add); };
    const auto group_write = [](const fs::path& p) { fs::permissions(p, fs::perms::group_write, fs::perm_options::add); };
    const auto link = [this](const fs::path& p) {
        test::write_file(dir / "elsewhere.jar", "elsewhere");
        // The plain file has to go first, because create_symlink fails when the path already
        // exists.
        fs::remove(p);
        fs::create_symlink(dir / "elsewhere.jar", p);
    };
    for (const auto& make : std::vector<std::function<void(const fs::path&)>>{others_write, group_write, link}) {
        // The copy starts out acceptable, as in the reuse test, so the change made next is the
        // sole reason for refusing it.
        test::write_file(temp_jar, "planted");
        make(temp_jar);
        auto jar = locate_server_jar(host);
        ASSERT_TRUE(jar) << jar.error();
        EXPECT_EQ(test::read_file(*jar), embedded_jar());
        // The replacement must be readable and writable by its owner alone, so the permissions of
        // the refused file are not carried over.
        EXPECT_EQ(fs::status(*jar).permissions(), fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_FALSE(fs::is_symlink(*jar));
        // Clears the path for the next round, which then starts from a newly written file.
        fs::remove(*jar);
    }
    // The link's target lies outside the jar folder; writing through the link would have put the
    // embedded jar there.
    EXPECT_EQ(test::read_file(dir / "elsewhere.jar"), "elsewhere") << "a link is replaced, never written through";
}

TEST_F(JarLookup, WriteFailure) {
    // A folder where the jar file should be cannot be written.
    fs::create_directories(temp_jar / "x");
    // The added permission rules the existing entry out as a usable copy, which sends the lookup
    // on to writing a new one.
    fs::permissions(temp_jar, fs::perms::others_write, fs::perm_options::add);
    auto jar = locate_server_jar(host);
    ASSERT_FALSE(jar);
    // The system's reason must reach the caller behind the name of the step that failed.
    EXPECT_EQ(jar.error(), "write jar failed: Is a directory (os error 21)");
}
