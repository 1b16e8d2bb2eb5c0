#include "server/install/installers.hpp"

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "log/log.hpp"
#include "platform/platform.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/child.hpp"
#include "server/install/download.hpp"
#include "server/install/extract.hpp"
#include "server/install/progress.hpp"
#include "server/install/tool_folder.hpp"
#include "server/install/tools.hpp"
#include "server/log_target.hpp"
#include "server/process_manager.hpp"
#include "util/crypto.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace quorvel::server {

namespace {

constexpr const char* kTarget = kProcessManagerTarget;

// What differs between the tools in the shared part of the install sequence.
struct ToolVariant {
    std::string_view tool_name;
    std::string_view folder;
    std::string_view folder_failure;  // "...: {}" with the system's error text
    std::string_view folder_record;   // "...: {}" with the folder
    std::string_view start_record;
    std::string_view download_message;
    std::string_view unpack_message;
    std::optional<std::string_view> after_unpack_record;
    std::string_view exe_subfolder;  // empty: directly in the tool folder
    std::string_view exe_bare_name;
    std::string_view missing_text;
    std::string_view digest_variable;
};

const ToolVariant kAdb{
    "ADB", "adb", "创建 ADB 目录失败: {}", "ADB 安装目录: {}", "开始下载并安装 ADB",
    "正在下载 Android Debug Bridge...", "正在解压 Android Debug Bridge...", std::nullopt,
    "platform-tools", "adb", "解压后未找到 adb.exe 文件", kAdbDigestVariable,
};

const ToolVariant kShareX{
    "ShareX", "sharex", "创建 ShareX 目录失败: {}", "ShareX 安装目录: {}", "开始下载并安装 ShareX 便携版",
    "正在下载 ShareX 便携版...", "正在解压 ShareX...", std::nullopt,
    "", "ShareX", "解压后未找到 ShareX.exe 文件", kShareXDigestVariable,
};

const ToolVariant kUv{
    "UV", "uv", "创建 UV 目录失败: {}", "UV 安装目录: {}", "Windows: 开始离线安装 UV",
    "正在下载 UV 安装包...", "正在解压 UV 安装包...", std::string_view("解压完成"),
    "", "uv", "解压后未找到 uv.exe", kUvDigestVariable,
};

Status report(const ProcessManager& pm, ProgressEvent event) { return emit_progress(pm.app_handle, event); }

Status check_archive(const fs::path& archive, const std::optional<std::string>& expected) {
    if (!expected) return {};
    auto actual = crypto::sha256_file(archive);
    if (!actual) return fail(fmt::format("安装包校验失败: {}", actual.error()));
    if (*actual != *expected) {
        return fail(fmt::format("安装包校验失败: SHA-256 不匹配 (期望 {}, 实际 {})", *expected, *actual));
    }
    log::info(kTarget, "安装包 SHA-256 校验通过: {}", *actual);
    return {};
}

// One install of a tool at a time in this process: a second one waits for the first to end.
rt::AsyncMutex& install_mutex(std::string_view tool) {
    static std::mutex guard;
    static std::map<std::string, std::unique_ptr<rt::AsyncMutex>, std::less<>> mutexes;
    std::lock_guard lock(guard);
    auto& m = mutexes[std::string(tool)];
    if (!m) m = std::make_unique<rt::AsyncMutex>();
    return *m;
}

rt::awaitable<rt::AsyncMutex::Guard> wait_for_other_install(const ToolVariant& v) {
    rt::AsyncMutex& m = install_mutex(v.folder);
    if (m.try_lock()) co_return rt::AsyncMutex::Guard(&m);
    log::info(kTarget, "另一个 {} 安装正在进行，等待其结束...", v.tool_name);
    co_return co_await m.lock();
}

// The same across processes (two copies of the program), through a lock file beside the tool
// folder; the page is told why nothing moves meanwhile. A file system without locks leaves only
// the lock within this process.
rt::awaitable<Result<platform::FileLock>> wait_for_other_program(const ToolVariant& v, const ProcessManager& pm,
                                                                 fs::path lock_path) {
    auto lock = platform::lock_file(lock_path, false);
    if (lock && !*lock) {
        const std::string note = fmt::format("另一个程序正在安装 {}，等待其结束...", v.tool_name);
        log::info(kTarget, "{}", note);
        if (auto s = report(pm, ProgressMessage{std::string(v.tool_name), note}); !s) co_return fail(s.error());
        auto waited = [lock_path] { return platform::lock_file(lock_path, true); };
        lock = co_await rt::offload(std::move(waited));
    }
    if (!lock) {
        log::warn(kTarget, "无法锁定 {} 的安装: {}", v.tool_name, lock.error());
        co_return platform::FileLock();
    }
    co_return std::move(**lock);
}

// Unpacks the downloaded archive into the staging folder, checks the executable there and puts
// the new tree in the tool folder's place. Every failure takes the staging folder with it.
Result<fs::path> unpack_and_replace(const ToolVariant& v, const ProcessManager& pm, const ToolPaths& at) {
    auto failed = [&](std::string text) {
        std::error_code ignored;
        fs::remove_all(at.staging, ignored);
        return fail(std::move(text));
    };
    std::error_code ec;
    fs::create_directory(at.staging, ec);
    if (ec) return failed(fmt::format("创建 {} 临时安装目录失败: {}", v.tool_name, platform::os_error_text(ec.value())));
    if (auto s = extract_zip(at.download, at.staging); !s) return failed(s.error());
    if (v.after_unpack_record) log::info(kTarget, "{}", *v.after_unpack_record);
    fs::remove(at.download, ec);

    fs::path exe_below;
    if (!v.exe_subfolder.empty()) exe_below /= v.exe_subfolder;
    exe_below /= platform::exe_name(v.exe_bare_name);
    if (!files::path_exists(at.staging / exe_below)) {
        auto missing = failed(std::string(v.missing_text));
        if (auto s = report(pm, InstallFailed{std::string(v.tool_name), missing.error()}); !s) return fail(s.error());
        return missing;
    }
    if (auto s = carry_over(at.folder, at.staging); !s) {
        return failed(fmt::format("保留 {} 目录中原有文件失败: {}", v.tool_name, s.error()));
    }
    if (auto s = put_in_place(at); !s) {
        return failed(fmt::format("替换 {} 安装目录失败: {}", v.tool_name, s.error()));
    }
    fs::remove_all(at.staging, ec);  // the old tree; a failure here is cleared by the next install
    return at.folder / exe_below;
}

struct Unpacked {
    fs::path exe;
    platform::FileLock lock;  // held until the install has ended
};

// Removes a file when it goes, whichever way the scope ends.
struct RemovedAtExit {
    fs::path file;
    ~RemovedAtExit() {
        std::error_code ignored;
        fs::remove(file, ignored);
    }
};

// The steps every install shares: from install-started to the executable in place. The
// archive is downloaded beside the tool folder, unpacked into a staging folder there and the
// executable checked; only then does the new tree take the tool folder's place, in one rename.
// Whenever the program fails, is killed or loses power, the tool folder holds the old tool or
// the whole new one, and the archive never outlives the install.
rt::awaitable<Result<Unpacked>> fetch_and_unpack(const ToolVariant& v, const ProcessManager& pm,
                                                 const std::string& url,
                                                 const std::optional<std::string>& digest) {
    if (auto s = report(pm, InstallStarted{std::string(v.tool_name)}); !s) co_return fail(s.error());

    auto tools = tools_dir();
    if (!tools) co_return fail(tools.error());
    const ToolPaths at(*tools, v.folder);
    std::error_code ec;
    fs::create_directories(*tools, ec);
    if (ec) co_return fail(fmt::format(fmt::runtime(v.folder_failure), platform::os_error_text(ec.value())));
    Unpacked done;
    auto lock = co_await wait_for_other_program(v, pm, at.lock);
    if (!lock) co_return fail(lock.error());
    done.lock = std::move(*lock);
    if (auto s = clear_leftovers(at); !s) {
        co_return fail(fmt::format("清理上次未完成的 {} 安装失败: {}", v.tool_name, s.error()));
    }
    fs::create_directories(at.folder, ec);
    if (ec) co_return fail(fmt::format(fmt::runtime(v.folder_failure), platform::os_error_text(ec.value())));
    log::info(kTarget, fmt::runtime(v.folder_record), text::quoted(at.folder));

    if (auto s = report(pm, ProgressMessage{std::string(v.tool_name), std::string(v.download_message)}); !s) {
        co_return fail(s.error());
    }
    const RemovedAtExit archive{at.download};
    auto downloaded = co_await download_file(pm.app_handle, url, at.download, std::string(v.tool_name));
    if (!downloaded) co_return fail(downloaded.error());
    if (auto s = check_archive(at.download, digest); !s) co_return fail(s.error());

    if (auto s = report(pm, ProgressMessage{std::string(v.tool_name), std::string(v.unpack_message)}); !s) {
        co_return fail(s.error());
    }
    log::info(kTarget, "正在解压...");
    auto exe = unpack_and_replace(v, pm, at);
    if (!exe) co_return fail(exe.error());
    done.exe = std::move(*exe);
    co_return done;
}

// The manager an install reports through, and what it unpacked.
struct Fetched {
    ProcessManager pm;
    Unpacked unpacked;
};

// What every install does once no other install of the tool runs. The digest setting is checked
// before anything is fetched; the manager is made after the opening records, since making it
// records the configuration.
rt::awaitable<Result<Fetched>> download_and_unpack(const ToolVariant& v, AppHandle app, const std::string& url) {
    auto digest = expected_archive_digest(v.digest_variable);
    if (!digest) co_return fail(digest.error());
    log::info(kTarget, "{}", v.start_record);
    log::info(kTarget, "下载地址: {}", url);
    Fetched f;
    f.pm.app_handle = std::move(app);
    auto unpacked = co_await fetch_and_unpack(v, f.pm, url, *digest);
    if (!unpacked) co_return fail(unpacked.error());
    f.unpacked = std::move(*unpacked);
    co_return std::move(f);
}

}  // namespace

std::string adb_download_url(const ServerConfig& config) {
    return fmt::format("{}-{}.zip", config.adb_download_base_url, platform::archive_suffix());
}

Result<std::optional<std::string>> expected_archive_digest(std::string_view variable) {
    const char* raw = std::getenv(std::string(variable).c_str());
    if (!raw || !*raw) return std::optional<std::string>();
    std::string hex(text::trim(raw));
    bool ok = hex.size() == 64;
    for (char& c : hex) {
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    }
    if (!ok) return fail(fmt::format("安装包校验配置无效: {} 不是 64 位十六进制的 SHA-256 值", variable));
    return std::optional<std::string>(std::move(hex));
}

rt::awaitable<Result<std::string>> install_adb_tool(AppHandle app, std::string url) {
    auto one_at_a_time = co_await wait_for_other_install(kAdb);
    auto fetched = co_await download_and_unpack(kAdb, std::move(app), url);
    if (!fetched) co_return fail(fetched.error());
    ProcessManager& pm = fetched->pm;
    const fs::path& exe = fetched->unpacked.exe;

    if (auto s = report(pm, ProgressMessage{"ADB", "正在配置 ADB 权限..."}); !s) co_return fail(s.error());
    auto version = (co_await get_adb_version(exe)).value_or("未知");
    log::info(kTarget, "ADB 安装成功: {}", version);
    log::info(kTarget, "安装路径: {}", text::quoted(exe));
    if (auto s = report(pm, InstallCompleted{"ADB", text::path_text(exe)}); !s) co_return fail(s.error());
    co_return fmt::format("ADB 安装成功！\n版本: {}\n路径: {}", version, text::path_text(exe));
}

rt::awaitable<Result<std::string>> install_sharex_tool(AppHandle app, std::string url) {
    auto one_at_a_time = co_await wait_for_other_install(kShareX);
    auto fetched = co_await download_and_unpack(kShareX, std::move(app), url);
    if (!fetched) co_return fail(fetched.error());
    ProcessManager& pm = fetched->pm;
    const fs::path& exe = fetched->unpacked.exe;

    log::info(kTarget, "ShareX 安装成功");
    log::info(kTarget, "安装路径: {}", text::quoted(exe));
    if (auto s = report(pm, InstallCompleted{"ShareX", text::path_text(exe)}); !s) co_return fail(s.error());
    co_return fmt::format("ShareX 安装成功！\n路径: {}", text::path_text(exe));
}

rt::awaitable<Result<std::string>> install_uv_tool(AppHandle app) {
    auto one_at_a_time = co_await wait_for_other_install(kUv);
    log::info(kTarget, "开始安装uv（带 AppHandle）");
    log::info(kTarget, "Windows: 使用离线包安装");
    const std::string url = load_server_config().uv_download_url_windows;
    auto fetched = co_await download_and_unpack(kUv, std::move(app), url);
    if (!fetched) co_return fail(fetched.error());
    ProcessManager& pm = fetched->pm;
    const fs::path& exe = fetched->unpacked.exe;

    const std::string version = probe_uv_version(exe).value_or("未知");
    log::info(kTarget, "UV 安装成功: {}", version);
    log::info(kTarget, "安装路径: {}", text::quoted(exe));
    auto note = co_await preinstall_python(pm, exe);
    if (auto s = report(pm, InstallCompleted{"UV", text::path_text(exe)}); !s) co_return fail(s.error());
    std::string result = fmt::format("UV 安装成功！\n版本: {}\n路径: {}", version, text::path_text(exe));
    if (note) result += fmt::format("\n{}", *note);
    co_return result;
}

std::optional<std::string> probe_uv_version(const fs::path& uv) {
    rt::ChildSpec spec;
    spec.program = uv.string();
    spec.args = {"--version"};
    spec.no_window = true;
    if (auto r = rt::run_blocking(spec); r && r->status.success()) {
        const std::string out = text::utf8_lossy(r->out);
        std::string line(text::trim(text::first_line(out).value_or("")));
        if (line.empty()) return std::string(text::trim(out));
        return line;
    }
    spec.args = {"version"};
    if (auto r = rt::run_blocking(spec); r && r->status.success()) {
        return std::string(text::trim(text::utf8_lossy(r->out)));
    }
    return std::nullopt;
}

rt::awaitable<std::optional<std::string>> preinstall_python(ProcessManager& manager, fs::path uv) {
    log::info(kTarget, "开始预装 Python 解释器...");
    // The pre-install is a bonus: a report that cannot go out does not stop it.
    (void)report(manager, ProgressMessage{"UV", "正在预装 Python 3.12 解释器..."});
    const std::string mirror = load_server_config().python_install_mirror;

    rt::ChildSpec spec;
    spec.program = uv.string();
    spec.args = {"python", "install", "3.12"};
    spec.env["UV_PYTHON_INSTALL_MIRROR"] = mirror;
    auto r = co_await rt::run_async(spec);
    if (!r) {
        log::warn(kTarget, "Python 预装执行失败（不影响后续使用）: {}", r.error());
        co_return std::nullopt;
    }
    if (!r->status.success()) {
        log::warn(kTarget, "Python 预装失败（不影响后续使用）: {}", text::trim(text::utf8_lossy(r->err)));
        co_return std::nullopt;
    }
    log::info(kTarget, "Python 3.12 预装成功: {}", text::trim(text::utf8_lossy(r->out)));
    co_return std::string("Python 3.12 预装成功");
}

}  // namespace quorvel::server
