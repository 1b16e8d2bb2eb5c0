/*
 * Fills a ServerConfig from environment variables and logs the outcome. env_text reads one
 * variable and rejects text that is not UTF-8, env_or puts the built-in default in its place, and
 * load_server_config applies them field by field. No variable is required, and an unusable value
 * falls back silently instead of failing.
 */
#include "server/config.hpp"

#include <cstdlib>
#include <optional>
#include <string_view>

#include "log/log.hpp"
#include "util/text.hpp"

namespace quorvel::server {

namespace {

constexpr const char* kTarget = "quorvel_lib::server::config";

// A value that cannot be text (not UTF-8 here) is treated as unset; anything else, empty
// included, is taken as it stands.
std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    std::string_view s(v);
    if (!text::is_valid_utf8(s)) return std::nullopt;
    // Copied because the pointer from getenv may stop being valid once the environment is changed.
    return std::string(s);
}

// The fallback replaces only an unset or unreadable variable: UPDATE_CHECK_URL set to nothing
// gives an empty address, not the default.
std::string env_or(const char* name, const char* fallback) {
    auto v = env_text(name);
    return v ? std::move(*v) : std::string(fallback);
}

std::string_view mode_name(ServerMode m) {
    return m == ServerMode::Development ? "Development" : "Production";
}

}  // namespace

ServerConfig load_server_config() {
    ServerConfig c;
    auto mode = env_text("SERVER_MODE");
    // The comparison is exact, so "DEV" selects Production, as does an unset variable, which
    // equals neither string.
    c.mode = (mode == "dev" || mode == "development") ? ServerMode::Development : ServerMode::Production;
    c.update_check_url = env_or("UPDATE_CHECK_URL", QUORVEL_DEFAULT_UPDATE_CHECK_URL);
    c.local_py_path = env_or("LOCAL_PY_PATH", "../py");
    c.adb_download_base_url = env_or("ADB_DOWNLOAD_BASE_URL", QUORVEL_DEFAULT_ADB_DOWNLOAD_BASE_URL);
    c.uv_download_url_windows = env_or("UV_DOWNLOAD_URL_WINDOWS", QUORVEL_DEFAULT_UV_DOWNLOAD_URL);
    c.python_install_mirror = env_or("PYTHON_INSTALL_MIRROR", QUORVEL_DEFAULT_PYTHON_INSTALL_MIRROR);
    c.pypi_index_url = env_or("PYPI_INDEX_URL", QUORVEL_DEFAULT_PYPI_INDEX_URL);
    c.sharex_download_url = env_or("SHAREX_DOWNLOAD_URL", QUORVEL_DEFAULT_SHAREX_DOWNLOAD_URL);

    log::info(kTarget, "服务器配置:");
    log::info(kTarget, "   模式: {}", mode_name(c.mode));
    log::info(kTarget, "   本地路径: {}", c.local_py_path);
    // The addresses are loaded in both modes but logged only in Production.
    if (c.mode == ServerMode::Production) {
        log::info(kTarget, "   更新检查地址: {}", c.update_check_url);
        log::info(kTarget, "   ADB 下载基础地址: {}", c.adb_download_base_url);
        log::info(kTarget, "   UV Windows 下载地址: {}", c.uv_download_url_windows);
        log::info(kTarget, "   Python 镜像地址: {}", c.python_install_mirror);
        log::info(kTarget, "   PyPI 索引地址: {}", c.pypi_index_url);
        log::info(kTarget, "   ShareX 下载地址: {}", c.sharex_download_url);
    }
    return c;
}

}  // namespace quorvel::server
