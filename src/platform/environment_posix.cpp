// Many environment variables set in one step, on Linux. setenv walks and copies the whole
// environment on every call, so setting n new variables one by one takes time of order n²
// (10,000 took 1.7 s, 100,000 over three minutes): a new table is built once instead.
#include <deque>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "platform/platform.hpp"

extern char** environ;

namespace quorvel::platform {

void set_environment(const std::vector<std::pair<std::string, std::string>>& vars) {
    if (vars.empty()) return;
    // The tables and their entries are never freed, not even at exit, when libraries still read
    // the environment from their own exit handlers; getenv in another thread may still be reading
    // an earlier table. setenv and unsetenv work on the new table as on any they did not make.
    static std::mutex mutex;
    static auto& entries = *new std::deque<std::string>;
    static auto& tables = *new std::deque<std::vector<char*>>;
    std::lock_guard lock(mutex);

    std::vector<char*> table;
    std::unordered_map<std::string_view, std::size_t> index;  // name -> place in the table
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        index.emplace(entry.substr(0, entry.find('=')), table.size());
        table.push_back(*e);
    }
    for (const auto& [name, value] : vars) {
        char* entry = entries.emplace_back(name + "=" + value).data();
        const auto [it, added] = index.emplace(std::string_view(entry, name.size()), table.size());
        if (added) table.push_back(entry);
        else table[it->second] = entry;
    }
    table.push_back(nullptr);
    environ = tables.emplace_back(std::move(table)).data();
}

}  // namespace quorvel::platform
