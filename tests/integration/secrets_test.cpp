// Addresses that carry a user name and password (a private package index, a download server
// behind basic authentication): the real requests use them, while the records and everything
// sent to the page show "***" in their place. Driven through the command table.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "server_fixture.hpp"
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

    // uv was given the real addresses.
    const auto uv = fake.calls("uv");
    ASSERT_EQ(uv.size(), 1u);
    EXPECT_EQ(uv[0]["argv"][4], "https://carol:S3CRET-1@" + package);
    EXPECT_EQ(uv[0]["argv"][6], "https://bob:S3CRET-2@" + index);
    // The answer, the install records and uv's echo hide them.
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(Json::parse(answer.body)["message"], "安装失败: error: cannot fetch https://***@" + index + "quorvel/\n");
    EXPECT_EQ(leaks(*host, answer.body), std::vector<std::string>{});
    const auto records = test::log_capture()->messages("quorvel_lib::server::process_manager");
    EXPECT_TRUE(has(records, "下载地址: https://***@" + package)) << ::testing::PrintToString(records);
    EXPECT_TRUE(has(records, "PyPI 索引: https://***@" + index));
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
