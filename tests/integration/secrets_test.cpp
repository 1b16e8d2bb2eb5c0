// Addresses that carry a user name and password (a private package index, a download server
// behind basic authentication): the real requests use them, while the records and everything
// sent to the page show "***" in their place. Driven through the command table.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "server_fixture.hpp"
#include "platform/platform.hpp"
#include "updater.hpp"
#include "util/crypto.hpp"

using namespace quorvel;
namespace fs = std::filesystem;

namespace {

constexpr const char* kSecret = "S3CRET";

// Every place a secret could leak to: the records, the events and the answer.
std::vector<std::string> leaks(const MemoryHost& host, const std::string& answer) {
    std::vector<std::string> out;
    for (const auto& r : test::log_capture()->records())
        if (r.message.find(kSecret) != std::string::npos) out.push_back("record: " + r.message);
    for (const auto& e : host.events())
        if (dump_compact(e.payload).find(kSecret) != std::string::npos) out.push_back("event: " + e.name);
    if (answer.find(kSecret) != std::string::npos) out.push_back("answer: " + answer);
    return out;
}

bool has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// What any local user reads of a running process: its argument vector, NULs and all.
std::string proc_file(const Json& pid, const char* name) {
    std::ifstream f("/proc/" + std::to_string(pid.get<int>()) + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

std::string basic(const std::string& user, const std::string& password) {
    return "Basic " + crypto::base64_encode(user + ":" + password);
}

// A mark of this run that both passwords below carry, as any file holding either would: no file
// of an earlier run or of another test can be taken for one of this run.
const std::string kRunMark = [] {
    std::random_device rd;
    return fmt::format("{:08x}{:08x}", rd(), rd());
}();

// Passwords with what a netrc file and an address make hard: blanks, quotes, a backslash,
// '#', '@', '/', non-ASCII; the first goes percent-encoded into its address, the second raw.
const std::string kPackagePassword = "S3CRET/1 \"q\" \\ #@密" + kRunMark;
const std::string kPackagePasswordEncoded = "S3CRET%2F1%20%22q%22%20%5C%20%23%40%E5%AF%86" + kRunMark;
const std::string kIndexPassword = "S3CRET{2}|^'" + kRunMark;

class Secrets : public ::testing::Test {
protected:
    void SetUp() override { test::log_capture()->clear(); }

    commands::Answer call(const std::string& name, Json args = Json::object()) {
        commands::CallContext ctx{host, std::make_shared<ManagedState>(), "main"};
        return rt::block_on(commands::call_command(name, std::move(args), ctx));
    }

    test::FakeToolsEnv fake;
    std::shared_ptr<MemoryHost> host = std::make_shared<MemoryHost>();
};

TEST_F(Secrets, DownloadUsesTheCredentialsAndReportsThemMasked) {
    // The download server records what it was sent and has nothing at that path.
    test::LoopbackHttpServer server({.status = 404, .reason = "Not Found", .content_type = "text/plain", .body = "missing"});
    const std::string base = "127.0.0.1:" + std::to_string(server.port()) + "/platform-tools-latest";
    fake.env("no_proxy", "127.0.0.1");
    fake.env("SERVER_MODE", std::nullopt);
    fake.env("ADB_DOWNLOAD_BASE_URL", "http://alice:S3CRET-TOKEN@" + base);
    fake.env("PYPI_INDEX_URL", "https://bob:S3CRET-TOKEN@pypi.example.invalid/simple/");

    const auto answer = call("install_adb");

    // The request carried the credentials.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].headers["authorization"], "Basic " + crypto::base64_encode("alice:S3CRET-TOKEN"));
    // Nothing else did.
    EXPECT_EQ(leaks(*host, answer.body), std::vector<std::string>{});
    const auto records = test::log_capture()->messages("quorvel_lib::server::config");
    EXPECT_TRUE(has(records, "   ADB 下载基础地址: http://***@" + base)) << ::testing::PrintToString(records);
    EXPECT_TRUE(has(records, "   PyPI 索引地址: https://***@pypi.example.invalid/simple/"));
    const auto events = host->events();
    const auto started = std::find_if(events.begin(), events.end(), [](const MemoryHost::Event& e) {
        return e.name == "progress-event" && e.payload["type"] == "download-started";
    });
    ASSERT_NE(started, events.end());
    EXPECT_EQ(started->payload["data"]["url"], "http://***@" + base + "-linux.zip");
}

TEST_F(Secrets, ServiceToolInstallRecordsAndFailureShowNoSecret) {
    test::LoopbackHttpServer http;
    const std::string package = "pkg.example.invalid/quorvel-0.2.0.whl";
    const std::string index = "pypi.example.invalid/simple/";
    http.set("/latest.json", {.body = R"({"version":"0.2.0","url":"https://carol:S3CRET-1@)" + package +
                                       R"(","checksum":"","release_date":"","release_notes":"","min_client_version":"0.1.0","changelog":[]})"});
    fake.env("UPDATE_CHECK_URL", http.url("/latest.json"));
    fake.env("PYPI_INDEX_URL", "https://bob:S3CRET-2@" + index);
    // uv fails and echoes the index address, as a resolver error does.
    fake.env("QUORVEL_FAKE_UV_INSTALL_EXIT", "2");
    fake.env("QUORVEL_FAKE_UV_INSTALL_STDERR", "error: cannot fetch https://bob:S3CRET-2@" + index + "quorvel/\n");

    const auto answer = call("install_tool");

    // uv was given the addresses without their credentials, and those through its netrc file.
    const auto uv = fake.calls("uv");
    ASSERT_EQ(uv.size(), 1u);
    EXPECT_EQ(uv[0]["argv"][4], "https://" + package);
    EXPECT_EQ(uv[0]["argv"][6], "https://" + index);
    EXPECT_EQ(uv[0]["netrc"]["hosts"], Json({{"pkg.example.invalid", {"carol", "S3CRET-1"}},
                                             {"pypi.example.invalid", {"bob", "S3CRET-2"}}}));
    // The answer, the install records and uv's echo hide them.
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(Json::parse(answer.body)["message"], "安装失败: error: cannot fetch https://***@" + index + "quorvel/\n");
    EXPECT_EQ(leaks(*host, answer.body), std::vector<std::string>{});
    const auto records = test::log_capture()->messages("quorvel_lib::server::process_manager");
    EXPECT_TRUE(has(records, "下载地址: https://***@" + package)) << ::testing::PrintToString(records);
    EXPECT_TRUE(has(records, "PyPI 索引: https://***@" + index));
}

TEST_F(Secrets, ServiceToolInstallAuthenticatesWithNoSecretOnUvsCommandLine) {
    // The package and the index on two hosts, each answering whatever is asked and keeping
    // what it was sent; the fake uv fetches from both as uv does.
    test::LoopbackHttpServer package({.content_type = "application/octet-stream", .body = "wheel"});
    test::LoopbackHttpServer index({.content_type = "text/html", .body = "<html></html>"});
    const std::string package_path = "127.0.0.1:" + std::to_string(package.port()) + "/quorvel-0.2.0.whl";
    const std::string index_path = "localhost:" + std::to_string(index.port()) + "/simple/";
    test::LoopbackHttpServer http;
    http.set("/latest.json", {.body = R"({"version":"0.2.0","url":"http://carol:)" + kPackagePasswordEncoded + "@" + package_path +
                                       R"(","checksum":"","release_date":"","release_notes":"","min_client_version":"0.1.0","changelog":[]})"});
    fake.env("UPDATE_CHECK_URL", http.url("/latest.json"));
    fake.env("PYPI_INDEX_URL", "http://bob:" + kIndexPassword + "@" + index_path);
    fake.env("no_proxy", "127.0.0.1,localhost");
    fake.env("QUORVEL_FAKE_UV_FETCH", "1");
    const fs::path release = fake.root() / "release";
    fake.env("QUORVEL_FAKE_UV_HOLD", release.string());

    auto running = std::async(std::launch::async, [this] { return call("install_tool"); });
    ASSERT_TRUE(test::eventually([&] { return !fake.calls("uv").empty(); }));
    const Json uv = fake.calls("uv")[0];

    // A second look at uv while it runs, as another user would take it.
    const std::string cmdline = proc_file(uv["pid"], "cmdline");
    const std::string environ = proc_file(uv["pid"], "environ");
    // The netrc file as uv holds it, and every file where the program could have put it.
    const std::string netrc = uv["env"]["NETRC"];
    const fs::path held = "/proc/" + std::to_string(uv["pid"].get<int>()) + "/fd/3";
    std::error_code ec;
    const fs::path held_target = fs::read_symlink(held, ec);
    struct stat st {};
    const int stat_rc = ::stat(held.c_str(), &st);
    const auto on_disk = fake.files_holding(kRunMark);
    { std::ofstream(release.string()) << "go"; }
    const auto answer = running.get();

    std::string expected_cmdline;
    for (const std::string& arg : std::vector<std::string>{"tool", "install", "quorvel", "--from", "http://" + package_path,
                                                           "--index-url", "http://" + index_path, "--force", "--no-cache"}) {
        expected_cmdline += arg;
        expected_cmdline.push_back('\0');
    }
    EXPECT_TRUE(cmdline.ends_with(expected_cmdline)) << cmdline;
    EXPECT_EQ(cmdline.find("S3CRET"), std::string::npos);
    // The environment is closed to other users (and holds the program's own, the configured
    // addresses included); the child finds its netrc file through it.
    EXPECT_NE(environ.find("NETRC=" + netrc + '\0'), std::string::npos);

    // The credentials went through a file in memory that uv inherited, of the user's alone;
    // no file on disk held them at any time.
    EXPECT_EQ(netrc, "/proc/self/fd/3");
    EXPECT_TRUE(held_target.string().starts_with("/memfd:")) << held_target;
    ASSERT_EQ(stat_rc, 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(on_disk, std::vector<fs::path>{});
    EXPECT_EQ(uv["netrc"]["hosts"], Json({{"127.0.0.1", {"carol", kPackagePassword}}, {"localhost", {"bob", kIndexPassword}}}));

    // And they authenticated: each server was sent its own.
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(Json::parse(answer.body)["success"], true) << answer.body;
    ASSERT_EQ(package.requests().size(), 1u);
    EXPECT_EQ(package.requests()[0].target, "/quorvel-0.2.0.whl");
    EXPECT_EQ(package.requests()[0].headers["authorization"], basic("carol", kPackagePassword));
    ASSERT_EQ(index.requests().size(), 1u);
    EXPECT_EQ(index.requests()[0].target, "/simple/quorvel/");
    EXPECT_EQ(index.requests()[0].headers["authorization"], basic("bob", kIndexPassword));
    EXPECT_EQ(leaks(*host, answer.body), std::vector<std::string>{});
}

TEST_F(Secrets, TheCredentialsNeedNoTemporaryFolder) {
    // A temporary folder that another user owns: no private folder can be made in it, and none
    // is needed to hand uv its credentials.
    const fs::path shared = fake.root() / "shared-tmp";
    fs::create_directories(shared);
    ASSERT_EQ(::chown(shared.c_str(), 4242, 4242), 0);
    fake.env("XDG_RUNTIME_DIR", std::nullopt);
    fake.env("TMPDIR", shared.string());
    test::LoopbackHttpServer http;
    http.set("/latest.json", {.body = R"({"version":"0.2.0","url":"https://carol:S3CRET-1@pkg.invalid/q.whl","checksum":"","release_date":"","release_notes":"","min_client_version":"0.1.0","changelog":[]})"});
    fake.env("UPDATE_CHECK_URL", http.url("/latest.json"));
    fake.env("PYPI_INDEX_URL", "https://pypi.invalid/simple/");

    const Json reply = Json::parse(call("install_tool").body);
    EXPECT_EQ(reply["success"], true) << reply;
    const auto uv = fake.calls("uv");
    ASSERT_EQ(uv.size(), 1u);
    EXPECT_EQ(uv[0]["netrc"]["hosts"], Json({{"pkg.invalid", {"carol", "S3CRET-1"}}}));
    EXPECT_TRUE(fs::is_empty(shared));
}

TEST_F(Secrets, TheUpdateRecordKeepsItsAddressAndTheUpdateAuthenticatesWithIt) {
    test::LoopbackHttpServer package({.content_type = "application/octet-stream", .body = "wheel"});
    const std::string package_path = "127.0.0.1:" + std::to_string(package.port()) + "/quorvel-1.0.0.whl";
    const std::string address = "http://dave:S3CRET-3@" + package_path;
    test::LoopbackHttpServer http;
    http.set("/latest.json", {.body = R"({"version":"1.0.0","url":")" + address +
                                       R"(","checksum":"","release_date":"","release_notes":"","min_client_version":"0.1.0","changelog":[]})"});
    fake.env("UPDATE_CHECK_URL", http.url("/latest.json"));
    fake.env("no_proxy", "127.0.0.1");
    fake.env("QUORVEL_FAKE_UV_FETCH", "1");
    fs::create_directories(fake.root() / "bin");
    fs::copy_file(test::fake_script("fake_uv.py"), fake.root() / "bin" / "uv");
    fake.env("PATH", (fake.root() / "bin").string() + ":/usr/bin:/bin");

    // The check's answer hands the record back as it came, for "download_update" to take.
    const Json check = Json::parse(call("check_for_updates").body);
    ASSERT_EQ(check["success"], true) << check;
    EXPECT_EQ(check["data"]["update_info"]["url"], address);
    EXPECT_EQ(leaks(*host, ""), std::vector<std::string>{});

    const auto answer = call("download_update", {{"versionInfo", check["data"]["update_info"]}});
    EXPECT_EQ(Json::parse(answer.body)["message"], "已更新到版本 1.0.0");
    const auto uv = fake.calls("uv");
    ASSERT_EQ(uv.size(), 1u);
    EXPECT_EQ(uv[0]["argv"], Json({"tool", "install", "quorvel", "--from", "http://" + package_path, "--force"}));
    EXPECT_EQ(uv[0]["netrc"]["hosts"], Json({{"127.0.0.1", {"dave", "S3CRET-3"}}}));
    EXPECT_EQ(uv[0]["netrc"]["mode"], "0600");
    EXPECT_EQ(uv[0]["env"]["NETRC"], "/proc/self/fd/3");
    ASSERT_EQ(package.requests().size(), 1u);
    EXPECT_EQ(package.requests()[0].headers["authorization"], basic("dave", "S3CRET-3"));
    EXPECT_EQ(leaks(*host, answer.body), std::vector<std::string>{});
}

TEST_F(Secrets, EveryEventTheCoreSendsIsMasked) {
    Json payload = Json::object();
    payload["timestamp"] = "12:00:00";
    payload["message"] = "Downloading from https://u:S3CRET@mirror.invalid/x (attempt 1)";
    payload["nested"] = {{"list", {"ftp://S3CRET@h/", 7, nullptr}}};
    ASSERT_TRUE(host->emit("server-log", payload));
    const Json sent = host->events().at(0).payload;
    EXPECT_EQ(sent["message"], "Downloading from https://***@mirror.invalid/x (attempt 1)");
    EXPECT_EQ(sent["nested"]["list"], Json({"ftp://***@h/", 7, nullptr}));
    EXPECT_EQ(sent["timestamp"], "12:00:00");
}

}  // namespace
