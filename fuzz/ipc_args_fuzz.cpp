// The page's call arguments: any JSON text and any key, read by every reader the commands use.
// A reader either yields exactly the JSON's value or rejects with the bridge's text; nothing
// else may come out of it (no other exception, no value out of range).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "memory_host.hpp"
#include "commands/server.hpp"
#include "commands/table.hpp"
#include "fuzz_support.hpp"
#include "updater.hpp"

using namespace quorvel;
using namespace quorvel::commands;

namespace {

// What a reader should accept, decided without the readers' own helpers.
template <class T>
bool integer_fits(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
    if (v.is_number_integer()) {
        const std::int64_t x = v.get<std::int64_t>();
        if (x < 0) return std::numeric_limits<T>::is_signed && x >= static_cast<std::int64_t>(std::numeric_limits<T>::min());
        return static_cast<std::uint64_t>(x) <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
    }
    return false;
}

bool channel_ref(const Json& v, std::uint64_t& id) {
    if (!v.is_string()) return false;
    const std::string& s = v.get_ref<const std::string&>();
    const std::string prefix = "__CHANNEL__:";
    if (s.rfind(prefix, 0) != 0) return false;
    const std::string digits = s.substr(prefix.size());
    if (digits.empty() || digits.size() > 19) return false;
    id = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        id = id * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
}

struct Fixture {
    std::shared_ptr<MemoryHost> host = std::make_shared<MemoryHost>();
    CallContext ctx{host, std::make_shared<ManagedState>(), "main"};
};

// Runs one reader on `args` for `key` and checks its outcome against `accepts`.
template <class T, class Accept, class Same>
void check_reader(const std::string& command, const Json& args, const std::string& key, const CallContext& ctx,
                  Accept accepts, Same same) {
    const std::string prefix = "invalid args `" + key + "` for command `" + command + "`: ";
    const Json* v = nullptr;
    if (args.is_object()) {
        auto it = args.find(key);
        if (it != args.end()) v = &*it;
    }

    // Required read.
    try {
        Args reader(command, args, ctx);
        T got = reader.template get<T>(key);
        FUZZ_CHECK(v != nullptr, "a missing key was read");
        FUZZ_CHECK(accepts(*v), "accepted " + v->dump());
        FUZZ_CHECK(same(got, *v), "read a different value from " + v->dump());
    } catch (const ArgError& e) {
        const std::string what = e.what();
        FUZZ_CHECK(what.rfind(prefix, 0) == 0, what);
        if (!v)
            FUZZ_CHECK(what == prefix + "command " + command + " missing required key " + key, what);
        else
            FUZZ_CHECK(!accepts(*v), "rejected " + v->dump() + ": " + what);
    }

    // Optional read: missing and null are absent, the rest as above.
    try {
        Args reader(command, args, ctx);
        auto got = reader.template get_opt<T>(key);
        if (!v || v->is_null()) {
            FUZZ_CHECK(!got.has_value(), "absent key read as a value");
        } else {
            FUZZ_CHECK(got.has_value() && accepts(*v) && same(*got, *v), "optional read of " + v->dump());
        }
    } catch (const ArgError& e) {
        FUZZ_CHECK(v && !v->is_null() && !accepts(*v), e.what());
    }
}

template <class T>
void check_integer_reader(const std::string& command, const Json& args, const std::string& key, const CallContext& ctx) {
    check_reader<T>(command, args, key, ctx, integer_fits<T>, [](T got, const Json& v) {
        if (v.is_number_unsigned()) return static_cast<std::uint64_t>(got) == v.get<std::uint64_t>();
        return static_cast<std::int64_t>(got) == v.get<std::int64_t>();
    });
}

void check_records(const Json& v) {
    // The server start request: absent, null or an object whose two keys have the right types.
    auto req = read_start_request(&v);
    if (v.is_null()) {
        FUZZ_CHECK(req && req->port == 8000 && req->app_type == "zuoyebang");
    } else if (!v.is_object()) {
        FUZZ_CHECK(!req);
    } else {
        auto port = v.find("port");
        auto app = v.find("app_type");
        const bool port_ok = port == v.end() || port->is_null() || integer_fits<std::uint16_t>(*port);
        const bool app_ok = app == v.end() || app->is_null() || app->is_string();
        FUZZ_CHECK(req.has_value() == (port_ok && app_ok), v.dump());
        if (req) {
            if (port != v.end() && !port->is_null()) FUZZ_CHECK(req->port == port->get<std::uint64_t>());
            if (app != v.end() && !app->is_null()) FUZZ_CHECK(req->app_type == app->get<std::string>());
        }
    }

    // The update command's record: accepted only with every field a text (the list, texts).
    auto info = updater::version_info_from_json(v);
    if (info) {
        static const char* keys[] = {"version", "url", "checksum", "release_date", "release_notes", "min_client_version"};
        const std::string* fields[] = {&info->version, &info->url, &info->checksum, &info->release_date,
                                       &info->release_notes, &info->min_client_version};
        FUZZ_CHECK(v.is_object() || (v.is_array() && v.size() == 7), v.dump());
        for (std::size_t i = 0; i < 6; ++i) {
            const Json& f = v.is_object() ? v.at(keys[i]) : v.at(i);
            FUZZ_CHECK(f.is_string() && f.get<std::string>() == *fields[i], keys[i]);
        }
        const Json& list = v.is_object() ? v.at("changelog") : v.at(6);
        FUZZ_CHECK(list.is_array() && list.size() == info->changelog.size());
        // Written and read back, the record is the same.
        auto again = updater::version_info_from_json(info->to_json());
        FUZZ_CHECK(again && again->to_json() == info->to_json());
    } else {
        FUZZ_CHECK(!info.error().empty());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Fixture fixture;
    FuzzedDataProvider in(data, size);
    // Command names and the keys a body asks for come from the program, never with a NUL.
    std::string command = in.ConsumeRandomLengthString(24);
    std::string key = in.ConsumeRandomLengthString(24);
    std::erase(command, '\0');
    std::erase(key, '\0');
    const bool use_own_key = in.ConsumeBool();
    const std::string text = in.ConsumeRemainingBytesAsString();

    const Json args = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (args.is_discarded()) return 0;
    // Most interesting are keys the object really has.
    if (use_own_key && args.is_object() && !args.empty()) key = args.begin().key();

    const CallContext& ctx = fixture.ctx;
    check_reader<bool>(command, args, key, ctx, [](const Json& v) { return v.is_boolean(); },
                       [](bool got, const Json& v) { return got == v.get<bool>(); });
    check_reader<std::string>(command, args, key, ctx, [](const Json& v) { return v.is_string(); },
                              [](const std::string& got, const Json& v) { return got == v.get<std::string>(); });
    check_reader<double>(command, args, key, ctx, [](const Json& v) { return v.is_number(); },
                         [](double got, const Json& v) {
                             const double want = v.get<double>();
                             return got == want || (got != got && want != want);
                         });
    check_integer_reader<std::uint16_t>(command, args, key, ctx);
    check_integer_reader<std::uint32_t>(command, args, key, ctx);
    check_integer_reader<std::int16_t>(command, args, key, ctx);
    check_integer_reader<std::uint64_t>(command, args, key, ctx);
    check_reader<std::shared_ptr<Channel>>(
        command, args, key, ctx, [](const Json& v) { std::uint64_t id; return channel_ref(v, id); },
        [](const std::shared_ptr<Channel>& got, const Json& v) {
            std::uint64_t id = 0;
            return got && channel_ref(v, id) && got->id() == id;
        });

    check_records(args);
    if (args.is_object())
        for (const auto& [k, v] : args.items()) check_records(v);
    return 0;
}
