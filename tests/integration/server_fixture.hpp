#pragma once
// Shared pieces of the server and update integration tests: the loopback HTTP server for the
// manifest, the fake uv and service tool installed into a temporary home, and log helpers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "memory_host.hpp"
#include "commands/table.hpp"
#include "loopback_http.hpp"
#include "log/log.hpp"
#include "state.hpp"
#include "test_support.hpp"
#include "util/json.hpp"

namespace quorvel::test {

// A temporary home with the fake uv in the tools folder and the fake service tool in the
// user command folder, and the environment the program reads pointed at it.
class FakeToolsEnv {
public:
    FakeToolsEnv();

    std::filesystem::path home() const { return dir_ / "home"; }
    std::filesystem::path tools_uv() const { return home() / "quorvel" / "uv" / "uv"; }
    std::filesystem::path command_folder() const { return home() / ".local" / "bin"; }
    std::filesystem::path state() const { return dir_ / "state"; }
    const std::filesystem::path& root() const { return dir_.path(); }

    // Sets a variable for the rest of the test.
    void env(const std::string& name, std::optional<std::string> value);

    // The calls the fakes recorded, in order; only those of `program` when given.
    std::vector<Json> calls(std::optional<std::string> program = std::nullopt) const;

    // The files that hold `secret` wherever the program could have left it: below the root
    // (without the fakes' records of what they were given), in the private temporary folder,
    // and directly in the system temporary folder.
    std::vector<std::filesystem::path> files_holding(const std::string& secret) const;

private:
    TempDir dir_;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
};

std::filesystem::path fake_script(const std::string& name);

// Messages of one target, in order.
std::vector<std::string> messages(std::string_view target);
// Records of one target with their levels.
std::vector<log::Record> records(std::string_view target);
// Fails the test unless `expected` appear in `actual` in this order (others may sit between).
void expect_in_order(const std::vector<std::string>& actual, const std::vector<std::string>& expected);
std::size_t count_of(const std::vector<std::string>& actual, const std::string& message);

Json answer_json(const commands::Answer& a);

}  // namespace quorvel::test
