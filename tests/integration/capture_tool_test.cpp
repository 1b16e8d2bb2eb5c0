// The region capture tool on a private X server, driven like a user with xdotool. The screen
// shows a pattern whose colour encodes the position, so every captured pixel can be checked.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "memory_host.hpp"
#include "commands/table.hpp"
#include "platform/platform.hpp"
#include "runtime/child.hpp"
#include "runtime/runtime.hpp"
#include "loopback_http.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace quorvel;
using namespace std::chrono_literals;

namespace {

// The width exceeds 256, so red starts again at column 256: x = 300 shows red 44. The height stays
// below 256, so each row has a green of its own.
constexpr int kScreenW = 320, kScreenH = 240;
// wait_for_overlay searches for this window title, so it must agree with the one the tool sets.
constexpr const char* kReadyTitle = "Quorvel region capture";

fs::path tool_path() { return fs::path(QUORVEL_BUILD_DIR) / "ShareX"; }

// Throws only when the run itself fails. A program that ends with a non-zero code is returned as
// usual, and wait_for_overlay relies on that to try again.
rt::Output run(const std::string& program, std::vector<std::string> args) {
    rt::ChildSpec spec;
    spec.program = program;
    spec.args = std::move(args);
    auto out = rt::run_blocking(spec);
    if (!out) throw std::runtime_error(program + ": " + out.error());
    return *out;
}

// Decoded picture: width, height and RGB bytes.
struct Picture {
    int w = 0, h = 0;
    // Three bytes a pixel, rows from top to bottom without padding.
    std::string rgb;
    // The pattern on the screen at (x, y).
    bool matches_screen_at(int left, int top) const {
        // A picture without pixels passes this loop, so the tests check w and h as well.
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // In a picture 100 wide, pixel (2, 1) starts at byte 3 * (1 * 100 + 2) = 306. The
                // cast matters because a signed char would turn values above 127 negative.
                const auto* px = reinterpret_cast<const unsigned char*>(rgb.data()) + 3 * (y * w + x);
                if (px[0] != (left + x) % 256 || px[1] != (top + y) % 256 || px[2] != 128) return false;
            }
        return true;
    }
};

Picture decode_png(const fs::path& png) {
    // PPM is a short text header followed by raw RGB, so the test can read the pixels without a
    // PNG library.
    auto out = run("convert", {png.string(), "-depth", "8", "ppm:-"});
    Picture p;
    int maxval = 0, consumed = 0;
    // %n stores how many characters were read and is not counted in the result, hence 3 and not 4.
    // For "P6\n100 50\n255" that is 13.
    if (std::sscanf(out.out.c_str(), "P6 %d %d %d%n", &p.w, &p.h, &maxval, &consumed) != 3) return {};
    // Exactly one whitespace byte separates the header from the pixels. Skipping more could eat a
    // pixel whose value happens to look like a space or line break.
    p.rgb = out.out.substr(static_cast<std::size_t>(consumed) + 1);
    // A size that does not fit the header gives an empty Picture, so matches_screen_at never reads
    // past the data.
    if (p.rgb.size() != static_cast<std::size_t>(p.w * p.h * 3)) return {};
    return p;
}

std::string base64_decode(const std::string& in) {
    static const std::string abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned buf = 0;
    int bits = 0;
    for (char c : in) {
        if (c == '=') break;
        auto v = abc.find(c);
        if (v == std::string::npos) continue;
        // Each character adds six bits, and a byte is taken from the top once eight are waiting.
        // "TW" gives 19 * 64 + 22 = 1238 with 12 bits; shifted right by 4 that is 77, "M", and 4
        // bits stay for the next byte. Older bits run off the top of the unsigned value without
        // effect.
        buf = (buf << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buf >> bits) & 0xff));
        }
    }
    return out;
}

// A private X server on a display number of its own choosing, with the pattern on its root.
class XServer {
public:
    // Returns only once the server has reported its display number, so whoever holds an XServer
    // can connect at once.
    XServer() {
        rt::ChildSpec spec;
        spec.program = "Xvfb";
        spec.args = {"-displayfd", "1", "-screen", "0", std::to_string(kScreenW) + "x" + std::to_string(kScreenH) + "x24",
                     "-nolisten", "tcp", "-noreset"};  // the pattern must outlive the client that drew it
        // "-displayfd 1" makes the server write the number to its standard output, which therefore
        // has to be a pipe.
        spec.out = rt::Stdio::Pipe;
        spec.err = rt::Stdio::Null;
        auto child = rt::Child::start(spec, rt::executor());
        if (!child) throw std::runtime_error("Xvfb: " + child.error());
        child_ = std::move(*child);
        out_ = child_->take_stdout();
        std::string number = rt::block_on([](auto& pipe) -> rt::awaitable<std::string> {
            std::string text;
            // A chunk may hold only part of the number, so reading goes on to the line break. An
            // empty chunk means the output ended; the check after the loop then reports the failed
            // start.
            while (text.find('\n') == std::string::npos) {
                auto chunk = co_await rt::read_chunk(pipe);
                if (chunk.empty()) break;
                text += chunk;
            }
            co_return text;
        }(*out_));
        if (number.find('\n') == std::string::npos) throw std::runtime_error("Xvfb did not start");
        display_ = ":" + number.substr(0, number.find('\n'));
    }
    ~XServer() {
        (void)child_->kill();
        // Waiting after the kill reaps the server, so it is gone before the next test starts its
        // own.
        rt::block_on(child_->wait());
    }
    const std::string& display() const { return display_; }

private:
    std::unique_ptr<rt::Child> child_;
    std::unique_ptr<rt::asio::posix::stream_descriptor> out_;
    std::string display_;
};

class CaptureTool : public ::testing::Test {
protected:
    // The order matters: the server must run before DISPLAY can name it, and DISPLAY must be set
    // before the pattern is drawn. A skip here leaves SetUp, and the test body does not run.
    void SetUp() override {
        for (const char* p : {"Xvfb", "xdotool", "xclip", "convert", "display"})
            if (!platform::find_program(p, std::nullopt)) GTEST_SKIP() << p << " is not installed";
        if (!fs::exists(tool_path())) GTEST_SKIP() << "the capture tool was not built (no GTK)";
        x_ = std::make_unique<XServer>();
        // DISPLAY is set for the test process itself, so xdotool, xclip, display and the capture
        // tool inherit it.
        display_env_ = std::make_unique<test::ScopedEnv>("DISPLAY", x_->display());
        // The pattern: red is x, green is y (both modulo 256), blue is fixed.
        std::string ppm = "P6\n" + std::to_string(kScreenW) + " " + std::to_string(kScreenH) + "\n255\n";
        for (int y = 0; y < kScreenH; ++y)
            for (int x = 0; x < kScreenW; ++x) {
                ppm.push_back(static_cast<char>(x % 256));
                ppm.push_back(static_cast<char>(y % 256));
                ppm.push_back(static_cast<char>(128));
            }
        test::write_file(home_ / "pattern.ppm", ppm);
        // run() waits for the program to end, so the pattern is on the screen before a test opens
        // the overlay.
        run("display", {"-window", "root", (home_ / "pattern.ppm").string()});
    }

    // The expected folder lies under HOME, which home_env_ points at the temporary folder; the
    // user's real pictures are not involved.
    fs::path month() const { return home_ / "quorvel/sharex/Screenshots" / test::month_name(); }

    // Returns while the tool is still running, because the test has to play the user meanwhile.
    // Its output goes to the test's own.
    std::unique_ptr<rt::Child> start_tool(std::vector<std::string> args,
                                          std::map<std::string, std::optional<std::string>> env = {}) {
        rt::ChildSpec spec;
        spec.program = tool_path().string();
        spec.args = std::move(args);
        spec.env = std::move(env);
        spec.out = rt::Stdio::Inherit;
        spec.err = rt::Stdio::Inherit;
        auto child = rt::Child::start(spec, rt::executor());
        if (!child) throw std::runtime_error("capture tool: " + child.error());
        return std::move(*child);
    }

    // The overlay takes its title once it holds pointer and keyboard.
    static bool wait_for_overlay() {
        // xdotool fails while no visible window has the title. The pauses alone allow 15 seconds:
        // 150 times 100 ms.
        for (int i = 0; i < 150; ++i) {
            if (run("xdotool", {"search", "--onlyvisible", "--name", kReadyTitle}).status.success()) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    // Gives the tool about 15 seconds, 300 times 50 ms, then kills it and returns nothing, so a
    // tool that hangs fails the test instead of blocking it.
    static std::optional<rt::ExitStatus> wait_exit(rt::Child& c) {
        for (int i = 0; i < 300; ++i) {
            if (auto st = c.try_wait()) return st;
            std::this_thread::sleep_for(50ms);
        }
        (void)c.kill();
        return std::nullopt;
    }

    // One xdotool run sends the whole gesture in order. The stop halfway, (80, 65) for a drag from
    // (30, 40) to (130, 90), makes the pointer move in steps while the button is down.
    static void drag(int x0, int y0, int x1, int y1) {
        run("xdotool", {"mousemove", std::to_string(x0), std::to_string(y0), "mousedown", "1", "mousemove",
                        std::to_string((x0 + x1) / 2), std::to_string((y0 + y1) / 2), "mousemove", std::to_string(x1),
                        std::to_string(y1), "mouseup", "1"});
    }

    // Members are destroyed in reverse order, so the DISPLAY setting goes before the server it
    // names, and the folder goes last. home_env_ reads home_ and must stay below it.
    test::TempDir home_;
    test::ScopedEnv home_env_{"HOME", home_.path().string()};
    std::unique_ptr<XServer> x_;
    std::unique_ptr<test::ScopedEnv> display_env_;
};

TEST_F(CaptureTool, DragSavesRegionAsPngInMonthFolder) {
    struct Case {
        int x0, y0, x1, y1;
        bool wide_folders;  // left open to all by an earlier version
    };
    // Either drag direction selects the same pixels.
    for (const Case& c : {Case{30, 40, 130, 90, false}, Case{130, 90, 30, 40, true}}) {
        // Each case starts with no pictures, otherwise the count of one file would fail in the
        // second.
        fs::remove_all(home_ / "quorvel");
        if (c.wide_folders) {
            // Here the folders exist beforehand and are readable by all. The permission check at
            // the end then shows that the tool narrows existing folders, not just those it
            // creates.
            fs::create_directories(month());
            for (const auto& dir : {month().parent_path(), month()})
                fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
        }
        auto tool = start_tool({"-silent", "-RectangleRegion"});
        ASSERT_TRUE(wait_for_overlay());
        // Input sent before the overlay holds the pointer would not reach it, hence the wait
        // above.
        drag(c.x0, c.y0, c.x1, c.y1);
        auto st = wait_exit(*tool);
        ASSERT_TRUE(st.has_value());
        EXPECT_EQ(st->code, 0);

        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(month())) files.push_back(e.path());
        ASSERT_EQ(files.size(), 1u) << "one picture and nothing half written";
        EXPECT_EQ(files[0].extension(), ".png");
        const Picture p = decode_png(files[0]);
        // The end point is not part of the region: 130 - 30 = 100 columns and 90 - 40 = 50 rows.
        EXPECT_EQ(p.w, 100);
        EXPECT_EQ(p.h, 50);
        EXPECT_TRUE(p.matches_screen_at(30, 40));
        // The picture and the folders that hold it are the user's alone.
        EXPECT_EQ(fs::status(files[0]).permissions(), fs::perms::owner_read | fs::perms::owner_write);
        for (const auto& dir : {month().parent_path(), month()})
            EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all) << dir;
    }
}

TEST_F(CaptureTool, CancelExitsWithOneAndSavesNothing) {
    // Each inner list is one xdotool run, so a case can send several inputs with a pause between
    // them.
    const std::vector<std::pair<const char*, std::vector<std::vector<std::string>>>> cases = {
        {"Escape", {{"key", "Escape"}}},
        {"right click", {{"mousemove", "50", "50", "click", "3"}}},
        // A click without a drag selects nothing and the overlay stays up.
        {"click, then Escape", {{"mousemove", "50", "50", "click", "1"}, {"key", "Escape"}}},
    };
    for (const auto& [what, inputs] : cases) {
        auto tool = start_tool({"-silent", "-RectangleRegion"});
        ASSERT_TRUE(wait_for_overlay()) << what;
        for (const auto& input : inputs) {
            run("xdotool", input);
            std::this_thread::sleep_for(200ms);
        }
        auto st = wait_exit(*tool);
        ASSERT_TRUE(st.has_value()) << what;
        EXPECT_EQ(st->code, 1) << what;
        // Not even the folder may appear. The check works because each test gets a fresh home.
        EXPECT_FALSE(fs::exists(home_ / "quorvel")) << what;
    }
}

// Processes that carry `tag` in their environment and are still alive (not zombies).
std::vector<pid_t> tagged_processes(const std::string& tag) {
    std::vector<pid_t> out;
    const std::string needle = "QUORVEL_CAPTURE_TEST_TAG=" + tag;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        // Only the entries of /proc made up of digits are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream f(e.path() / "environ", std::ios::binary);
        // A zombie's environment reads as empty, and so does a file that cannot be opened; neither
        // can match.
        std::string env((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        // Entries in environ end with a zero byte. Including it in the search keeps tag 12 from
        // matching a process tagged 123.
        if (env.find(needle + '\0') != std::string::npos) out.push_back(std::stoi(name));
    }
    return out;
}

TEST_F(CaptureTool, ClipboardUploadServesRegionUntilAnotherOwnerTakesOver) {
    // A random tag keeps processes of other test runs out of the count. It is given to the tool
    // alone, so the xclip processes below do not carry it.
    const std::string tag = std::to_string(std::random_device{}());
    auto tool = start_tool({"-silent", "-RectangleRegion", "-ClipboardUpload"}, {{"QUORVEL_CAPTURE_TEST_TAG", tag}});
    ASSERT_TRUE(wait_for_overlay());
    drag(20, 10, 100, 70);
    auto st = wait_exit(*tool);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->code, 0);
    EXPECT_FALSE(fs::exists(home_ / "quorvel")) << "nothing is saved";

    // The tool has exited; the picture is still on the clipboard.
    rt::ChildSpec paste;
    paste.program = "xclip";
    paste.args = {"-selection", "clipboard", "-t", "image/png", "-o"};
    auto pasted = rt::run_blocking(paste);
    ASSERT_TRUE(pasted && pasted->status.success());
    test::write_file(home_ / "pasted.png", pasted->out);
    const Picture p = decode_png(home_ / "pasted.png");
    EXPECT_EQ(p.w, 80);
    EXPECT_EQ(p.h, 60);
    EXPECT_TRUE(p.matches_screen_at(20, 10));
    ASSERT_EQ(tagged_processes(tag).size(), 1u) << "one process holds the clipboard";

    // Another program copies something: the holder is no longer needed and ends.
    test::write_file(home_ / "text.txt", "copied text");
    rt::ChildSpec copy;
    copy.program = "xclip";
    copy.args = {"-selection", "clipboard", "-i", (home_ / "text.txt").string()};
    // With a pipe, the process that stays behind would hold the write end open, and a reader
    // waiting for the end of output would not finish.
    copy.out = rt::Stdio::Null;  // xclip stays behind to serve the text
    copy.err = rt::Stdio::Null;
    ASSERT_TRUE(rt::run_blocking(copy).has_value());
    bool gone = false;
    // The holder learns of the new owner through the X server and needs a moment to end, so this
    // looks again for up to about 10 seconds.
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = tagged_processes(tag).empty();
        if (!gone) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(gone);
}

TEST_F(CaptureTool, CaptureAndSearchSendsTheDraggedRegion) {
    const fs::path portable = home_ / "quorvel/sharex/ShareX";
    // The command is given a port but no path to the tool, so the copy has to be in place before
    // the call.
    fs::create_directories(portable.parent_path());
    fs::copy_file(tool_path(), portable);
    test::TempDir tmp;
    // Set before the thread starts, so the command already sees it.
    test::ScopedEnv tmp_env("TMPDIR", tmp.path().string());
    test::LoopbackHttpServer server(test::json_reply(R"({"ok":true})"));
    auto host = std::make_shared<MemoryHost>();

    commands::Answer answer;
    // The command does not finish until a region is chosen, so it runs on its own thread while
    // this one plays the user. ctx belongs to that thread; answer is shared and is read only after
    // the join.
    std::thread call([&] {
        commands::CallContext ctx;
        ctx.app = host;
        ctx.state = std::make_shared<ManagedState>();
        answer = rt::block_on(commands::call_command("capture_and_search", {{"port", server.port()}}, ctx));
    });
    // The result is kept rather than asserted at once: leaving the test with the thread still
    // joinable would end the whole program. If no overlay was seen, Escape is sent to cancel one
    // that came late, and the join comes before the assertion.
    const bool shown = wait_for_overlay();
    if (shown) drag(200, 100, 264, 132);
    else run("xdotool", {"key", "Escape"});
    call.join();
    ASSERT_TRUE(shown);

    ASSERT_TRUE(answer.ok) << answer.body;
    ASSERT_EQ(server.requests().size(), 1u);
    const Json body = Json::parse(server.requests()[0].body);
    const std::string prefix = "data:image/png;base64,";
    const std::string image = body.at("image").get<std::string>();
    // With position 0, rfind looks only at the start of the text, so this is a test for the
    // prefix.
    ASSERT_EQ(image.rfind(prefix, 0), 0u);
    test::write_file(home_ / "sent.png", base64_decode(image.substr(prefix.size())));
    const Picture p = decode_png(home_ / "sent.png");
    // 264 - 200 = 64 and 132 - 100 = 32. Columns 256 to 263 lie in this region, so it also covers
    // the place where red starts again at 0.
    EXPECT_EQ(p.w, 64);
    EXPECT_EQ(p.h, 32);
    EXPECT_TRUE(p.matches_screen_at(200, 100));
    // is_empty throws if the folder is missing, so this also shows that the folder was created.
    EXPECT_TRUE(fs::is_empty(month())) << "the screenshot is taken out of the folder";
}

}  // namespace
