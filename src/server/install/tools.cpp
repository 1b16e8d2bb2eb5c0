/*
 * Finds out whether uv, adb and ShareX are present, where they lie and, for uv and adb, which
 * version they report. Each status check first mends what an interrupted install left, then looks
 * in the tools folder before any other place, and returns at the first usable hit. uv and adb are
 * run as child processes to prove that they work, while ShareX is judged by its file alone. The
 * adb version probe is awaited under a time limit; the other probes block the calling thread. When
 * the program is closing, a failed probe ends the uv or adb check with cut_short set, so that it
 * is not taken for a missing tool.
 */
#include "server/install/tools.hpp"

#include <algorithm>
#include <system_error>

#include "log/log.hpp"
#include "platform/platform.hpp"
#include "runtime/child.hpp"
#include "server/install/tool_folder.hpp"
#include "server/log_target.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace quorvel::server {

namespace {

constexpr const char* kTarget = kProcessManagerTarget;

// adb's "version" answers at once, but a broken or stuck adb may never end; the check (and the
// setup screen waiting for it) goes on after this, as the mirroring steps do.
constexpr std::chrono::seconds kAdbVersionLimit{5};

// --- text helpers -------------------------------------------------------------------------

std::string quoted_path(const fs::path& p) { return text::quoted(std::string_view(text::path_text(p))); }

// One line per readable entry, sorted so that the log reads the same on every run.
void log_folder_entries(const fs::path& folder) {
    // For diagnosis only: a folder that cannot be opened logs nothing, and an error midway keeps
    // the entries gathered so far.
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) return;
    std::vector<fs::path> entries;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        entries.push_back(it->path());
    }
    std::sort(entries.begin(), entries.end());
    for (const auto& e : entries) log::info(kTarget, "   - {}", quoted_path(e));
}

// --- child processes ----------------------------------------------------------------------

// The probes wait on the calling worker thread; their output is short.
Result<rt::Output> run_probe(std::string program, std::vector<std::string> args) {
    rt::ChildSpec spec;
    spec.program = std::move(program);
    spec.args = std::move(args);
    // With null input a tool that tries to read gets end of file instead of waiting for someone to
    // type.
    spec.in = rt::Stdio::Null;
    spec.out = rt::Stdio::Pipe;
    spec.err = rt::Stdio::Pipe;
    spec.no_window = true;
    return rt::run_blocking(spec);
}

// Covers both ways to fail: the child could not be run, or it ran and ended with a failing status.
bool succeeded(const Result<rt::Output>& r) { return r && r->status.success(); }

// Once the program has begun to end, a probe is refused its start or killed while it runs
// (rt::begin_ending): its failure then says nothing about the tool, and the check stops there
// with one record (written here) instead of the texts of a tool that is not installed.
bool cut_short(const Result<rt::Output>& r, std::string_view tool) {
    // A probe that succeeded still counts while the program is closing; only a failure is put down
    // to the end. Each call that returns true writes a record, so ask once per probe.
    if (succeeded(r) || !rt::ending()) return false;
    log::info(kTarget, "{} probe cut short: the program is closing", tool);
    return true;
}

// "adb version" with its time limit; at the limit its whole process group is killed.
rt::awaitable<Result<rt::Output>> run_adb_version(std::string adb) {
    rt::ChildSpec spec;
    // Copied, not moved, because the timeout warning below names the program again.
    spec.program = adb;
    spec.args = {"version"};
    spec.in = rt::Stdio::Null;
    spec.out = rt::Stdio::Pipe;
    spec.err = rt::Stdio::Pipe;
    spec.no_window = true;
    auto r = co_await rt::run_async(std::move(spec), kAdbVersionLimit);
    // The timeout is only logged here; the result goes to the caller unchanged.
    if (r && r->timed_out) {
        log::warn(kTarget, "ADB 版本检查超时: {} version 在 {}s 内未结束，已终止", adb, kAdbVersionLimit.count());
    }
    co_return r;
}

std::string where_program() { return platform::exe_name(platform::where_program()); }

Result<rt::Output> run_where(std::string name) { return run_probe(where_program(), {std::move(name)}); }

// The first line that "where NAME" printed, trimmed, when it ran and printed anything.
std::optional<std::string> first_line(const Result<rt::Output>& where) {
    if (!succeeded(where)) return std::nullopt;
    auto out = text::utf8_lossy(where->out);
    // The line is a view into the local text, so the return below copies it into a string of its
    // own.
    auto line = text::first_line(out);
    if (!line) return std::nullopt;
    return std::string(text::trim_white_space(*line));
}

// None both without a handle and when the host cannot name the folder; callers then pass over this
// place.
std::optional<fs::path> app_data_dir(const AppHandle& app) {
    if (!app) return std::nullopt;
    auto d = app->app_data_dir();
    if (!d) return std::nullopt;
    return *d;
}

// Before a status check looks into the tools folder: a tool folder that an install killed
// halfway through its swap left under its retired name comes back, and what else that install
// left (a partial archive above all) goes.
void mend_tool_folder(std::string_view name) {
    // Must run before the path is tested, or a tool waiting under its retired name would be
    // reported as missing. Without a home folder there is nothing to mend, and while an install
    // holds the tool's lock everything is left alone.
    if (auto home = home_folder()) clear_cut_install(platform::quorvel_folder(*home), name);
}

// The layout is the same under the tools folder and the application-data folder, so one helper
// serves both. The adb archive contributes the platform-tools level.
fs::path adb_below(const fs::path& base) { return base / "adb" / "platform-tools" / platform::exe_name("adb"); }
fs::path uv_below(const fs::path& base) { return base / "uv" / platform::exe_name("uv"); }

ToolStatus empty_tool_status() {
    ToolStatus s;
    s.platform = std::string(platform::platform_name());
    return s;
}

}  // namespace

// --- records ------------------------------------------------------------------------------

Json ToolStatus::to_json() const {
    // The cut_short flag is not written: it is for callers in the program, and the page does not
    // see it.
    Json j = Json::object();
    j["is_installed"] = is_installed;
    j["version"] = opt_json(version);
    j["install_path"] = opt_json(install_path);
    j["platform"] = platform;
    return j;
}

Json AdbStatus::to_json() const {
    // The shared keys come from a temporary ToolStatus filled by position, so the order of these
    // four values must match the order of its fields.
    Json j = ToolStatus{is_installed, version, install_path, platform}.to_json();
    j["in_path"] = in_path;
    return j;
}

// --- folders ------------------------------------------------------------------------------

std::optional<fs::path> home_folder() { return platform::profile_folder(); }

// Only works out the path; it neither creates the folder nor checks that it exists.
Result<fs::path> tools_dir() {
    auto home = home_folder();
    if (!home) return fail("无法获取用户家目录");
    auto dir = platform::quorvel_folder(*home);
    log::info(kTarget, "Windows 工具目录: {}", quoted_path(dir));
    return dir;
}

Result<fs::path> uv_exe_path() {
    auto dir = tools_dir();
    if (!dir) return fail(dir.error());
    return uv_below(*dir);
}

Result<fs::path> adb_exe_path() {
    auto dir = tools_dir();
    if (!dir) return fail(dir.error());
    return adb_below(*dir);
}

// The match is case-sensitive, which matters for adb. Given "Android Debug Bridge version 1.0.41"
// and then "Version 35.0.2-123", the first line is passed over for its lower-case word and the
// second yields "35.0.2-123". It takes the second word of the line, so "Version" is expected to
// come first; a line with fewer than two words is skipped.
std::optional<std::string> parse_tool_version(std::string_view output) {
    while (!output.empty()) {
        auto nl = output.find('\n');
        // A carriage return before the line feed is white space to the split below.
        auto line = output.substr(0, nl);
        // Without a further line feed the rest becomes empty, which ends the loop after this last
        // line.
        output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
        if (line.find("Version") == std::string_view::npos) continue;
        auto words = text::split_white_space(line);
        if (words.size() >= 2) return std::string(words[1]);
    }
    return std::nullopt;
}

// --- uv -----------------------------------------------------------------------------------

namespace {

// No path with cut_short false means that the search ran to its end and found nothing.
struct UvLookup {
    std::optional<std::string> path;
    bool cut_short = false;  // by the program's end, with its record written
};

// Tries the tools folder, then the application-data folder, then the system PATH. In the two
// folders the file's existence is enough; whether it runs is left to the caller.
UvLookup look_up_uv(const AppHandle& app) {
    mend_tool_folder("uv");
    if (auto p = uv_exe_path(); p && files::path_exists(*p)) {
        log::info(kTarget, "在固定目录找到 UV: {}", quoted_path(*p));
        return {text::path_text(*p)};
    }
    if (auto d = app_data_dir(app)) {
        auto p = uv_below(*d);
        if (files::path_exists(p)) {
            log::info(kTarget, "在应用数据目录找到 UV: {}", quoted_path(p));
            return {text::path_text(p)};
        }
    }
    // On the PATH uv has to run before its location is asked for, so a broken one is not offered
    // as a path.
    auto version = run_probe(platform::exe_name("uv"), {"--version"});
    if (!succeeded(version)) return {std::nullopt, cut_short(version, "uv")};
    auto where = run_where("uv");
    if (!succeeded(where)) return {std::nullopt, cut_short(where, "uv")};
    return {first_line(where)};
}

}  // namespace

// Drops the cut_short flag: a caller cannot tell a missing uv from a search stopped by the
// program's end.
rt::awaitable<std::optional<std::string>> find_uv(AppHandle app) { co_return look_up_uv(app).path; }

rt::awaitable<ToolStatus> check_uv_installed() {
    log::info(kTarget, "检查uv安装状态");
    ToolStatus status = empty_tool_status();

    // Without a handle the application-data folder is skipped, so a uv that lies only there is not
    // found by this check.
    const UvLookup found = look_up_uv(nullptr);
    if (found.cut_short) {
        status.cut_short = true;
        co_return status;
    }
    if (found.path) {
        status.install_path = *found.path;
        // The lookup may have accepted the file by existence alone, so it is run here before it is
        // called installed.
        auto r = run_probe(*found.path, {"--version"});
        // Asked first because a closing program can show up as either failure below, a refused
        // start or a killed child.
        if (cut_short(r, "uv")) {
            status.cut_short = true;
        } else if (!r) {
            log::error(kTarget, "执行uv可执行文件失败: {}", r.error());
        } else if (!r->status.success()) {
            log::warn(kTarget, "uv可执行文件存在但无法运行: {}", text::utf8_lossy(r->err));
        } else {
            status.is_installed = true;
            status.version = std::string(text::trim_white_space(text::utf8_lossy(r->out)));
            log::info(kTarget, "uv已安装: {} (路径: {})", *status.version, *found.path);
        }
        // A uv that was found but does not run ends the check as not installed, with its path
        // kept; the PATH is not tried after it.
        co_return status;
    }

    log::info(kTarget, "应用数据目录中未找到UV，检查系统PATH...");
    // The lookup also returns no path when uv runs but "where" fails or prints nothing, so this
    // second probe can still succeed.
    auto r = run_probe(platform::exe_name("uv"), {"--version"});
    if (cut_short(r, "uv")) {
        status.cut_short = true;
        co_return status;
    }
    if (!r) {
        log::info(kTarget, "系统PATH中未找到uv命令");
        co_return status;
    }
    if (!r->status.success()) {
        log::info(kTarget, "uv未安装或无法运行");
        co_return status;
    }
    status.is_installed = true;
    status.version = std::string(text::trim_white_space(text::utf8_lossy(r->out)));
    // Unlike the lookup, this keeps every line that "where" printed.
    auto w = run_where("uv");
    // If "where" fails, uv stays installed without a path, since the version probe has already
    // shown that it runs.
    if (succeeded(w)) status.install_path = std::string(text::trim_white_space(text::utf8_lossy(w->out)));
    log::info(kTarget, "系统PATH中找到uv: {} (路径: {})", *status.version,
              status.install_path.value_or("未知"));
    co_return status;
}

// --- adb ----------------------------------------------------------------------------------

namespace {

// A successful run without a readable "Version" line gives none, and the check treats that adb as
// unusable.
std::optional<std::string> adb_version_of(const Result<rt::Output>& r) {
    if (!succeeded(r)) return std::nullopt;
    return parse_tool_version(text::utf8_lossy(r->out));
}

// The status of a check that the program's end cut short, with the record written, when the
// probe's failure came from that end: the check goes no further.
std::optional<AdbStatus> stopped(const Result<rt::Output>& r, AdbStatus status) {
    // Takes the status by value, so the caller's copy is unchanged and what it has filled in so
    // far goes into the returned one.
    if (!cut_short(r, "adb")) return std::nullopt;
    status.cut_short = true;
    return status;
}

}  // namespace

rt::awaitable<std::optional<std::string>> get_adb_version(fs::path adb) {
    co_return adb_version_of(co_await run_adb_version(adb.string()));
}

// Searches three places in order, and each must yield a version to count. A place that fails is
// only logged and the search goes on, so one broken adb does not hide a working one further down.
rt::awaitable<AdbStatus> check_adb_installed(AppHandle app) {
    AdbStatus status;
    status.platform = std::string(platform::platform_name());

    log::info(kTarget, "检查 ADB 安装状态");
    log::info(kTarget, "Windows 平台：开始检查固定目录中的 ADB...");
    mend_tool_folder("adb");

    // 1. The tools folder.
    if (auto a = adb_exe_path(); !a) {
        log::info(kTarget, "无法获取 ADB 固定目录路径");
    } else {
        bool present = files::path_exists(*a);
        log::info(kTarget, "ADB 固定目录预期路径: {}", quoted_path(*a));
        log::info(kTarget, "ADB 文件是否存在: {}", present);
        if (present) {
            log::info(kTarget, "ADB 文件存在，开始检查版本...");
            const auto probe = co_await run_adb_version(a->string());
            // Must come before the version is read: otherwise a probe killed at the program's end
            // would look like an adb without a version, and the search would go on.
            if (auto cut = stopped(probe, status)) co_return *cut;
            if (auto v = adb_version_of(probe)) {
                log::info(kTarget, "在固定目录找到 ADB: {}", *v);
                log::info(kTarget, "完整路径: {}", quoted_path(*a));
                status.is_installed = true;
                status.version = *v;
                status.install_path = text::path_text(*a);
                co_return status;
            }
            log::info(kTarget, "ADB 文件存在但无法获取版本信息");
        } else {
            log::info(kTarget, "ADB 文件不存在");
            // From here on only the log gains: the parent's entries show whether the archive was
            // unpacked into another layout.
            auto parent = a->parent_path();
            bool parent_present = files::path_exists(parent);
            log::info(kTarget, "检查父目录: {}", quoted_path(parent));
            log::info(kTarget, "父目录是否存在: {}", parent_present);
            if (parent_present) {
                log::info(kTarget, "父目录内容:");
                log_folder_entries(parent);
            }
        }
    }

    // 2. The system PATH: both a version and a location are needed.
    log::info(kTarget, "开始检查系统 PATH 中的 ADB...");
    std::optional<std::string> version, where;
    const auto on_path = co_await run_adb_version(platform::exe_name("adb"));
    // A missing adb also fails this probe, but it stops the check only when the program is
    // closing.
    if (auto cut = stopped(on_path, status)) co_return *cut;
    if (succeeded(on_path)) {
        version = parse_tool_version(text::utf8_lossy(on_path->out));
        const auto w = run_where("adb");
        if (auto cut = stopped(w, status)) co_return *cut;
        where = first_line(w);
    }
    // With only one of the two, the search moves on to the third place and the status stays
    // untouched.
    if (version && where) {
        log::info(kTarget, "在系统 PATH 中找到 ADB: {}", *version);
        log::info(kTarget, "系统 PATH 中的路径: {}", *where);
        status.is_installed = true;
        status.version = version;
        status.install_path = where;
        // Set for this place alone; an adb from either folder leaves it at its default.
        status.in_path = true;
        co_return status;
    }
    log::info(kTarget, "系统 PATH 中未找到 ADB");

    // 3. The application-data folder, only with a handle.
    log::info(kTarget, "开始检查应用数据目录中的 ADB...");
    if (!app) {
        log::info(kTarget, "没有提供 AppHandle，跳过应用数据目录检查");
    } else if (auto d = app_data_dir(app); !d) {
        log::info(kTarget, "无法获取应用数据目录");
    } else {
        auto b = adb_below(*d);
        bool present = files::path_exists(b);
        log::info(kTarget, "应用数据目录: {}", quoted_path(*d));
        log::info(kTarget, "应用数据目录中的 ADB 预期路径: {}", quoted_path(b));
        log::info(kTarget, "应用数据目录中的 ADB 文件是否存在: {}", present);
        if (present) {
            log::info(kTarget, "应用数据目录中的 ADB 文件存在，开始检查版本...");
            const auto probe = co_await run_adb_version(b.string());
            if (auto cut = stopped(probe, status)) co_return *cut;
            if (auto v = adb_version_of(probe)) {
                log::info(kTarget, "在应用数据目录找到 ADB: {}", *v);
                status.is_installed = true;
                status.version = *v;
                status.install_path = text::path_text(b);
                co_return status;
            }
            log::info(kTarget, "应用数据目录中的 ADB 文件存在但无法获取版本信息");
        } else {
            log::info(kTarget, "应用数据目录中的 ADB 文件不存在");
            // Lists one level higher than the first step does, at the adb folder itself, so a
            // missing platform-tools folder shows up in the log.
            auto adb_folder = *d / "adb";
            if (files::path_exists(adb_folder)) {
                log::info(kTarget, "应用数据目录中的 adb 目录内容:");
                log_folder_entries(adb_folder);
            }
        }
    }

    log::info(kTarget, "在所有位置都未找到 ADB，ADB 未安装");
    log::info(kTarget, "建议：请点击安装 ADB 按钮进行安装");
    // Nothing but the platform has been filled in here; cut_short is still unset, which tells a
    // finished search from a stopped one.
    co_return status;
}

rt::awaitable<std::optional<std::string>> get_adb_path(AppHandle app) {
    auto status = co_await check_adb_installed(std::move(app));
    // A check that was cut short also ends here, as no path.
    if (!status.is_installed) co_return std::nullopt;
    co_return status.install_path;
}

// --- ShareX -------------------------------------------------------------------------------

fs::path portable_sharex(const fs::path& tools) { return tools / "sharex" / platform::exe_name("ShareX"); }

// The portable copy wins over installed ones, and among those the first existing path in list
// order. Only existence is tested; ShareX is never started.
std::optional<ShareXFound> locate_sharex(const std::optional<fs::path>& tools, const std::vector<fs::path>& installed) {
    if (tools) {
        if (auto p = portable_sharex(*tools); files::path_exists(p)) return ShareXFound{std::move(p), true};
    }
    for (const auto& p : installed) {
        if (files::path_exists(p)) return ShareXFound{p, false};
    }
    return std::nullopt;
}

ToolStatus check_sharex_installed(const std::vector<fs::path>& installed) {
    log::info(kTarget, "检查 ShareX 安装状态");
    ToolStatus status = empty_tool_status();
    mend_tool_folder("sharex");

    const auto dir = tools_dir();
    // A failure to get the tools folder becomes none instead of an error, so the installed copies
    // are still searched.
    const auto found = locate_sharex(dir ? std::optional<fs::path>(*dir) : std::nullopt, installed);
    if (dir) {
        // True only for the portable copy, because the lines below report on the tools folder; an
        // installed copy gets its own record later.
        const bool present = found && found->portable;
        log::info(kTarget, "ShareX 预期路径: {}", quoted_path(portable_sharex(*dir)));
        log::info(kTarget, "ShareX 文件是否存在: {}", present);
        if (present) log::info(kTarget, "ShareX 文件存在");
    }
    if (!found) {
        log::info(kTarget, "未找到 ShareX");
        return status;
    }
    if (!found->portable) log::info(kTarget, "在系统目录找到 ShareX: {}", text::path_text(found->path));
    status.is_installed = true;
    // A label for the kind of copy, not a version number, as the program is not run to ask for
    // one.
    status.version = found->portable ? "便携版" : "系统安装版";
    status.install_path = text::path_text(found->path);
    return status;
}

ToolStatus check_sharex_installed() { return check_sharex_installed(platform::installed_sharex_paths()); }

}  // namespace quorvel::server
