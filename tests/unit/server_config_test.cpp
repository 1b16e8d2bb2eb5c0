/*
 * Checks how load_server_config turns environment variables into a configuration and which lines
 * it logs while doing so. The fixture unsets the variables in its list and clears the log capture
 * before each test; a test then overrides single variables with ScopedEnv, loads, and compares
 * fields and log lines. Each load reads the environment again and logs again, so a test that loads
 * more than once must clear the capture or count the lines of both loads.
 */
#include <gtest/gtest.h>

#include <regex>

#include "server/config.hpp"
#include "test_support.hpp"

using namespace quorvel;
using quorvel::server::ServerMode;
using quorvel::test::ScopedEnv;

namespace {

constexpr const char* kConfigTarget = "quorvel_lib::server::config";

// A variable missing from this list would let the machine's own setting leak into the tests.
const char* const kVars[] = {"SERVER_MODE",         "UPDATE_CHECK_URL",        "LOCAL_PY_PATH",
                             "ADB_DOWNLOAD_BASE_URL", "UV_DOWNLOAD_URL_WINDOWS", "PYTHON_INSTALL_MIRROR",
                             "PYPI_INDEX_URL",      "SHAREX_DOWNLOAD_URL"};

// Starts every test from an environment without any of the eight variables.
class ServerConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* v : kVars) cleared_.emplace_back(std::make_unique<ScopedEnv>(v, std::nullopt));
        test::log_capture()->clear();
    }
    std::vector<std::string> lines() const { return test::log_capture()->messages(kConfigTarget); }

    // Destroyed after the locals of the test body, so overrides made inside a test end before
    // these do.
    std::vector<std::unique_ptr<ScopedEnv>> cleared_;
};

TEST_F(ServerConfigTest, ModeIsDevelopmentOnlyForTheTwoExactWords) {
    struct Case { std::optional<std::string> value; ServerMode mode; };
    // There is no trimming and no case folding: "dev " and "Dev" both give Production, the same as
    // an unset variable.
    const Case cases[] = {
        {std::nullopt, ServerMode::Production},
        {"", ServerMode::Production},
        {"prod", ServerMode::Production},
        {"production", ServerMode::Production},
        {"Dev", ServerMode::Production},
        {"DEV", ServerMode::Production},
        {" dev", ServerMode::Production},
        {"dev ", ServerMode::Production},
        {"Development", ServerMode::Production},
        {"dev\xff", ServerMode::Production},  // not text: as if unset
        {"dev", ServerMode::Development},
        {"development", ServerMode::Development},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        ScopedEnv mode("SERVER_MODE", c.value);
        test::log_capture()->clear();
        auto cfg = server::load_server_config();
        EXPECT_EQ(cfg.mode, c.mode);
        auto got = lines();
        bool dev = c.mode == ServerMode::Development;
        // A heading, the mode and the local path make three lines; Production adds the six
        // addresses.
        ASSERT_EQ(got.size(), dev ? 3u : 9u);
        EXPECT_EQ(got[0], "服务器配置:");
        EXPECT_EQ(got[1], dev ? "   模式: Development" : "   模式: Production");
        EXPECT_EQ(got[2], "   本地路径: ../py");
    }
}

TEST_F(ServerConfigTest, DefaultsPointAtPlainHttpServersAndHttpsMirrors) {
    auto cfg = server::load_server_config();
    EXPECT_EQ(cfg.mode, ServerMode::Production);
    EXPECT_EQ(cfg.local_py_path, "../py");

    // The order matters: the captured hosts are compared by index below, 0 for updates and 1 to 3
    // for the archives.
    struct Case { const std::string& value; const char* pattern; };
    const Case cases[] = {
        {cfg.update_check_url, R"(^http://([^/:]+):5801/quorvel/latest\.json$)"},
        {cfg.adb_download_base_url, R"(^http://([^/:]+):5901/platform-tools-latest$)"},
        {cfg.uv_download_url_windows, R"(^http://([^/:]+):5901/uv-tools/uv-latest-linux\.zip$)"},
        {cfg.sharex_download_url, R"(^http://([^/:]+):5901/sharex/ShareX-portable\.zip$)"},
        {cfg.python_install_mirror, R"(^https://([^/]+)/github-release/astral-sh/python-build-standalone/$)"},
        {cfg.pypi_index_url, R"(^https://([^/]+)/pypi/simple/$)"},
    };
    std::vector<std::string> hosts;
    for (const auto& c : cases) {
        std::smatch m;
        EXPECT_TRUE(std::regex_match(c.value, m, std::regex(c.pattern))) << c.value;
        // Only a match adds a host, so the size check below guards the indexing.
        if (!m.empty()) hosts.push_back(m[1]);
    }
    ASSERT_EQ(hosts.size(), 6u);
    // The update server is not the download server, which serves all three archives.
    EXPECT_NE(hosts[0], hosts[1]);
    EXPECT_EQ(hosts[1], hosts[2]);
    EXPECT_EQ(hosts[1], hosts[3]);
}

TEST_F(ServerConfigTest, SetValuesAreTakenAndLoggedUnchanged) {
    // Set but empty differs from unset: the empty text is kept and no default steps in.
    ScopedEnv e1("UPDATE_CHECK_URL", "");
    ScopedEnv e2("LOCAL_PY_PATH", " ../my py ");
    // The braces would show up as a changed log line if the value were used as a format string.
    ScopedEnv e3("ADB_DOWNLOAD_BASE_URL", "not a url {}");
    ScopedEnv e4("UV_DOWNLOAD_URL_WINDOWS", "http://127.0.0.1:9/uv.zip");
    ScopedEnv e5("PYTHON_INSTALL_MIRROR", "file:///srv/python/");
    ScopedEnv e6("PYPI_INDEX_URL", "https://index.test/simple/\xc3");  // broken UTF-8: default
    ScopedEnv e7("SHAREX_DOWNLOAD_URL", "  ");
    // Obtains the default index address from the loader itself: PYPI_INDEX_URL is unset only
    // inside the lambda, and the broken value is back for the load under test.
    auto defaults = [] {
        ScopedEnv unset("PYPI_INDEX_URL", std::nullopt);
        return server::load_server_config();
    }();
    // Drops the nine lines that the load in the lambda logged.
    test::log_capture()->clear();

    auto cfg = server::load_server_config();
    EXPECT_EQ(cfg.update_check_url, "");
    EXPECT_EQ(cfg.local_py_path, " ../my py ");
    EXPECT_EQ(cfg.adb_download_base_url, "not a url {}");
    EXPECT_EQ(cfg.uv_download_url_windows, "http://127.0.0.1:9/uv.zip");
    EXPECT_EQ(cfg.python_install_mirror, "file:///srv/python/");
    EXPECT_EQ(cfg.pypi_index_url, defaults.pypi_index_url);
    EXPECT_EQ(cfg.sharex_download_url, "  ");

    // Values follow the colon and one blank untouched, so the local path shows two blanks in a
    // row: the separator and its own first character.
    const std::vector<std::string> expected = {
        "服务器配置:",
        "   模式: Production",
        "   本地路径:  ../my py ",
        "   更新检查地址: ",
        "   ADB 下载基础地址: not a url {}",
        "   UV Windows 下载地址: http://127.0.0.1:9/uv.zip",
        "   Python 镜像地址: file:///srv/python/",
        "   PyPI 索引地址: " + defaults.pypi_index_url,
        "   ShareX 下载地址:   ",
    };
    EXPECT_EQ(lines(), expected);
}

TEST_F(ServerConfigTest, DevelopmentModeLogsNoAddresses) {
    ScopedEnv mode("SERVER_MODE", "development");
    ScopedEnv path("LOCAL_PY_PATH", "/srv/py");
    ScopedEnv url("UPDATE_CHECK_URL", "http://127.0.0.1:1/latest.json");
    auto cfg = server::load_server_config();
    EXPECT_EQ(cfg.update_check_url, "http://127.0.0.1:1/latest.json");  // still read
    EXPECT_EQ(lines(), (std::vector<std::string>{"服务器配置:", "   模式: Development", "   本地路径: /srv/py"}));
}

TEST_F(ServerConfigTest, EachBuildReadsTheEnvironmentAfresh) {
    ScopedEnv index("PYPI_INDEX_URL", "https://one.test/simple/");
    auto first = server::load_server_config();
    // Changes the variable directly while `index` is still in scope, so the second load must see
    // the new value without any new ScopedEnv.
    setenv("PYPI_INDEX_URL", "https://two.test/simple/", 1);
    auto second = server::load_server_config();
    EXPECT_EQ(first.pypi_index_url, "https://one.test/simple/");
    EXPECT_EQ(second.pypi_index_url, "https://two.test/simple/");
    EXPECT_EQ(lines().size(), 18u);  // both builds log
}

}  // namespace
