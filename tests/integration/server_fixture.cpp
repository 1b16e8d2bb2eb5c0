#include "server_fixture.hpp"

#include <fstream>
#include <sstream>

#include "platform/platform.hpp"

namespace quorvel::test {

namespace fs = std::filesystem;

fs::path fake_script(const std::string& name) { return fs::path(QUORVEL_TEST_FAKES) / name; }

FakeToolsEnv::FakeToolsEnv() {
    fs::create_directories(home());
    fs::create_directories(state());
    fs::create_directories(tools_uv().parent_path());
    fs::create_directories(command_folder());
    fs::copy_file(fake_script("fake_uv.py"), tools_uv());
    fs::copy_file(fake_script("fake_quorvel.py"), command_folder() / "quorvel");

    env("HOME", home().string());
    env("XDG_DATA_HOME", (dir_ / "data").string());
    env("QUORVEL_FAKE_STATE", state().string());
    env("QUORVEL_FAKE_QUORVEL", fake_script("fake_quorvel.py").string());
    // The user command folder is on PATH unless a test says otherwise; the system folders
    // give the lookups "which" and the system adb.
    env("PATH", command_folder().string() + ":/usr/bin:/bin");
    for (const char* name : {"SERVER_MODE", "LOCAL_PY_PATH", "UPDATE_CHECK_URL", "PYTHON_INSTALL_MIRROR",
                             "PYPI_INDEX_URL", "UV_PYTHON_INSTALL_MIRROR", "PYTHONUNBUFFERED", "QUORVEL_FAKE_SERVER",
                             "QUORVEL_FAKE_UV_LIST", "QUORVEL_FAKE_UV_LIST_EXIT", "QUORVEL_FAKE_UV_INSTALL_EXIT",
                             "QUORVEL_FAKE_UV_INSTALL_STDERR", "QUORVEL_FAKE_UV_UPDATE_SHELL_EXIT", "QUORVEL_FAKE_UV_FETCH",
                             "QUORVEL_FAKE_UV_HOLD", "NETRC", "http_proxy",
                             "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        env(name, std::nullopt);
    log_capture()->clear();
}

void FakeToolsEnv::env(const std::string& name, std::optional<std::string> value) {
    env_.push_back(std::make_unique<ScopedEnv>(name, std::move(value)));
}

std::vector<Json> FakeToolsEnv::calls(std::optional<std::string> program) const {
    std::vector<Json> out;
    std::ifstream f(state() / "calls.jsonl");
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty()) continue;
        Json j = Json::parse(line);
        if (!program || j["program"] == *program) out.push_back(std::move(j));
    }
    return out;
}

std::vector<fs::path> FakeToolsEnv::files_holding(const std::string& secret) const {
    std::vector<fs::path> out;
    for (auto& f : test::files_holding(secret, root())) {
        const fs::path below_state = f.lexically_relative(state());
        if (below_state.empty() || *below_state.begin() == "..") out.push_back(f);
    }
    for (auto& f : test::files_holding(secret, platform::private_temp_path())) out.push_back(f);
    for (auto& f : test::files_holding(secret, fs::temp_directory_path(), false)) out.push_back(f);
    return out;
}

std::vector<std::string> messages(std::string_view target) { return log_capture()->messages(target); }

std::vector<log::Record> records(std::string_view target) {
    std::vector<log::Record> out;
    for (auto& r : log_capture()->records())
        if (r.target == target) out.push_back(r);
    return out;
}

void expect_in_order(const std::vector<std::string>& actual, const std::vector<std::string>& expected) {
    std::size_t at = 0;
    for (const auto& want : expected) {
        while (at < actual.size() && actual[at] != want) ++at;
        if (at == actual.size()) {
            std::string dump;
            for (const auto& a : actual) dump += "\n  " + a;
            ADD_FAILURE() << "missing or out of order: " << want << "\nrecords:" << dump;
            return;
        }
        ++at;
    }
}

std::size_t count_of(const std::vector<std::string>& actual, const std::string& message) {
    return static_cast<std::size_t>(std::count(actual.begin(), actual.end(), message));
}

Json answer_json(const commands::Answer& a) {
    if (!a.ok) {
        ADD_FAILURE() << "call rejected: " << a.body;
        return nullptr;
    }
    return Json::parse(a.body);
}

}  // namespace quorvel::test
