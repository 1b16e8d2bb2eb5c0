#include "scrcpy/adb.hpp"

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "embedded.hpp"
#include "log/log.hpp"
#include "platform/platform.hpp"
#include "scrcpy/client.hpp"
#include "util/files.hpp"
#include "util/temp_folder.hpp"
#include "util/text.hpp"

namespace quorvel::scrcpy {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

constexpr const char* kTarget = "quorvel_lib::scrcpy::adb";

// One bounded run of adb. The limits lie far above what a healthy phone needs (pushing the
// ~90 KB jar takes well under a second, the others a fraction of that) and low enough that a
// start, a stop and the window close each end within 30 s whatever adb does, a wait for the
// lock included: a start that fails at the push takes two stops (2 + 2 s each), the stale-server
// kill and the push (2 + 5 s), 15 s in all; one whose server never connects waits 10 s for it
// instead of the push, 20 s; a stop queued behind either adds its 4 s.
struct AdbStep {
    const char* name;
    std::chrono::seconds limit;
};
constexpr AdbStep kDevicesStep{"adb devices", 10s};
constexpr AdbStep kKillStep{"adb shell pkill", 2s};
constexpr AdbStep kPushStep{"adb push", 5s};
constexpr AdbStep kReverseStep{"adb reverse", 3s};
constexpr AdbStep kRemoveReverseStep{"adb reverse --remove", 2s};

rt::ChildSpec adb_spec(const std::string& adb, std::vector<std::string> args) {
    rt::ChildSpec spec;
    spec.program = adb;
    spec.args = std::move(args);
    spec.in = rt::Stdio::Null;
    spec.out = rt::Stdio::Pipe;
    spec.err = rt::Stdio::Pipe;
    spec.no_window = true;
    // Every run has its limit, and the mirroring stop runs adb while the program ends.
    spec.at_end = rt::AtEnd::Limited;
    return spec;
}

// The argument lists are built outside the coroutines: braced lists of literals inside a
// coroutine body trip this compiler.
std::vector<std::string> kill_args() { return {"shell", "pkill", "-f", "scrcpy-server"}; }
std::vector<std::string> push_args(std::string local) { return {"push", std::move(local), device_jar_path()}; }
std::vector<std::string> reverse_args(std::uint16_t port) {
    return {"reverse", kDeviceSocket, fmt::format("tcp:{}", port)};
}
std::vector<std::string> remove_reverse_args() { return {"reverse", "--remove", kDeviceSocket}; }
std::vector<std::string> devices_args() { return {"devices"}; }

// Runs one step of adb to its end or its limit. The run leads a process group of its own, so
// that at the limit whatever it started and that still holds its pipes goes with it.
rt::awaitable<Result<rt::Output>> run_step(const std::string& adb, AdbStep step, std::vector<std::string> args) {
    auto spec = adb_spec(adb, std::move(args));
    co_return co_await rt::run_async(std::move(spec), step.limit);
}

std::string timed_out_text(AdbStep step) { return fmt::format("timed out after {}s", step.limit.count()); }

// A step whose outcome is ignored; only a run cut off at its limit is worth a record.
rt::awaitable<Result<rt::Output>> run_ignored(const std::string& adb, AdbStep step, std::vector<std::string> args) {
    auto out = co_await run_step(adb, step, std::move(args));
    if (out && out->timed_out) log::warn(kTarget, "{} failed: {}", step.name, timed_out_text(step));
    co_return out;
}

// Ok on exit code 0, else the start error, the time-out or adb's standard error.
rt::awaitable<Status> run_checked(const std::string& adb, AdbStep step, std::vector<std::string> args) {
    auto out = co_await run_step(adb, step, std::move(args));
    if (!out) co_return fail(out.error());
    if (out->timed_out) co_return fail(timed_out_text(step));
    if (!out->status.success()) co_return fail(text::utf8_lossy(out->err));
    co_return Status{};
}

}  // namespace

std::string device_jar_path() { return fmt::format("/data/local/tmp/{}", kServerJarName); }

std::string server_command(std::string_view codec, std::uint32_t max_size, std::uint32_t max_fps,
                           std::uint32_t bit_rate) {
    return fmt::format(
        "CLASSPATH=/data/local/tmp/{} app_process / com.genymobile.scrcpy.Server {} "
        "tunnel_forward=false control=true audio=false video_codec={} max_size={} max_fps={} "
        "video_bit_rate={} send_device_meta=true send_frame_meta=true send_dummy_byte=false "
        "send_codec_meta=true downsize_on_error=true clipboard_autosync=false "
        "power_off_on_close=false cleanup=false log_level=info",
        kServerJarName, kServerVersion, codec, max_size, max_fps, bit_rate);
}

Result<fs::path> locate_server_jar(AppHandle app) {
    if (app) {
        if (auto res = app->resource_dir()) {
            auto bundled = *res / "resources" / kServerJarName;
            if (files::path_exists(bundled)) return bundled;
        }
    }

    // The code pushed to the phone and run there: only a copy in the user's private folder is
    // trusted, and only a plain file that no one else can change.
    const auto dir = temp_folder::private_folder();
    if (!dir) return fail("create temp dir failed: " + dir.error());
    const auto file = *dir / kServerJarName;
    if (platform::is_private_file(file)) return file;

    auto jar = embedded_file(kServerJarName);
    if (!jar) return fail("embedded scrcpy-server.jar not found");
    // Put in place whole: a copy cut short (a full disk, a crash) is never found and pushed later.
    if (auto w = platform::put_private_file(file, jar->bytes); !w) return fail("write jar failed: " + w.error());
    log::info(kTarget, "extracted embedded {} to {}", kServerJarName, file.string());
    return file;
}

rt::awaitable<void> kill_scrcpy_server(std::string adb) {
    (void)co_await run_ignored(adb, kKillStep, kill_args());
}

rt::awaitable<Status> push_server_jar(std::string adb, fs::path local) {
    std::string local_text = local.string();
    if (!text::is_valid_utf8(local_text)) local_text.clear();
    auto r = co_await run_checked(adb, kPushStep, push_args(std::move(local_text)));
    if (!r) co_return fail("adb push failed: " + r.error());
    log::info(kTarget, "scrcpy-server.jar pushed");
    co_return Status{};
}

rt::awaitable<Status> reverse_tunnel(std::string adb, std::uint16_t port) {
    auto r = co_await run_checked(adb, kReverseStep, reverse_args(port));
    if (!r) co_return fail("adb reverse failed: " + r.error());
    log::info(kTarget, "Reverse: {} -> tcp:{}", kDeviceSocket, port);
    co_return Status{};
}

rt::awaitable<void> remove_reverse_tunnel(std::string adb) {
    (void)co_await run_ignored(adb, kRemoveReverseStep, remove_reverse_args());
}

Result<std::unique_ptr<rt::Child>> start_server_process(const std::string& adb, std::string command,
                                                        rt::Executor ex) {
    auto spec = adb_spec(adb, {"shell", std::move(command)});
    spec.in = rt::Stdio::Pipe;
    spec.at_end = rt::AtEnd::Owned;  // the mirroring stop ends it
    auto child = rt::Child::start(spec, std::move(ex));
    if (!child) return fail("failed to start scrcpy server: " + child.error());
    log::info(kTarget, "scrcpy server process started (with control socket)");
    return child;
}

bool lists_ready_device(std::string_view output) {
    const std::string decoded = text::utf8_lossy(output);
    std::string_view rest = decoded;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (text::trim(line).ends_with("device")) return true;
    }
    return false;
}

rt::awaitable<bool> device_attached(std::string adb) {
    auto out = co_await run_ignored(adb, kDevicesStep, devices_args());
    co_return out && !out->timed_out && lists_ready_device(out->out);
}

}  // namespace quorvel::scrcpy
