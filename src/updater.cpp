/*
 * Fetches a JSON manifest over HTTP, validates it strictly into a record, compares its version
 * with the built-in one and, on request, has uv install the package it names. Text passes from the
 * transfer's body through parse_version_info, which catches repeated keys, to
 * version_info_from_json, which checks types and completeness. Failures travel back as error
 * texts, with a prefix telling which stage failed. Checking and installing are separate calls that
 * share no state; the caller carries the record from one to the other.
 */
#include "updater.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <set>

#include "log/log.hpp"
#include "runtime/child.hpp"
#include "runtime/http.hpp"
#include "server/uv_credentials.hpp"
#include "util/text.hpp"

namespace quorvel::updater {

namespace {

constexpr const char* kTarget = "quorvel_lib::updater";

// The order is binding: an index into this table selects the member in read_field, gives the
// position in the array form and decides which missing key is reported first.
constexpr std::array<const char*, 7> kFields = {"version",       "url",                "checksum", "release_date",
                                                "release_notes", "min_client_version", "changelog"};

Result<std::string> read_text(const Json& v) {
    if (!v.is_string()) return fail(invalid_type_text(v, "a string"));
    return v.get<std::string>();
}

// The first item that is not a string ends the reading with its error; an empty array gives an
// empty list.
Result<std::vector<std::string>> read_texts(const Json& v) {
    if (!v.is_array()) return fail(invalid_type_text(v, "a sequence"));
    std::vector<std::string> out;
    for (const auto& item : v) {
        auto s = read_text(item);
        if (!s) return fail(s.error());
        out.push_back(std::move(*s));
    }
    return out;
}

// Stores field `index` of the record from `v`.
Status read_field(VersionInfo& info, std::size_t index, const Json& v) {
    // Index 6 is the changelog, the one field that is a list; it must be handled before the table
    // below, which has only the six text members.
    if (index == 6) {
        auto list = read_texts(v);
        if (!list) return fail(list.error());
        info.changelog = std::move(*list);
        return {};
    }
    auto s = read_text(v);
    if (!s) return fail(s.error());
    // Same order as the first six names of kFields; a field added or moved there must be changed
    // here too.
    std::string* targets[] = {&info.version,       &info.url,           &info.checksum,
                              &info.release_date,  &info.release_notes, &info.min_client_version};
    *targets[index] = std::move(*s);
    return {};
}

std::optional<std::size_t> field_index(std::string_view key) {
    for (std::size_t i = 0; i < kFields.size(); ++i)
        if (key == kFields[i]) return i;
    return std::nullopt;
}

// Decides whether the request bypasses a proxy. The comparison is case-sensitive and covers three
// literal spellings of the host; a text without "://" is not loopback.
bool is_loopback_url(std::string_view url) {
    auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return false;
    std::string_view rest = url.substr(scheme + 3);
    // An '@' counts as the end of the user information only before the first '/', since a path may
    // contain one too. Without a path, find gives npos, the largest value, and the test still
    // holds.
    if (auto at = rest.find('@'); at != std::string_view::npos && at < rest.find('/')) rest.remove_prefix(at + 1);
    for (std::string_view host : {"127.0.0.1", "localhost", "[::1]"}) {
        // The host must end here, or be followed by a port or path: "localhost:8080/x" matches,
        // "localhost.example.com" does not.
        if (rest.substr(0, host.size()) == host &&
            (rest.size() == host.size() || rest[host.size()] == ':' || rest[host.size()] == '/'))
            return true;
    }
    return false;
}

}  // namespace

Json VersionInfo::to_json() const {
    Json j = Json::object();
    j["version"] = version;
    j["url"] = url;
    j["checksum"] = checksum;
    j["release_date"] = release_date;
    j["release_notes"] = release_notes;
    j["min_client_version"] = min_client_version;
    j["changelog"] = changelog;
    return j;
}

Result<VersionInfo> version_info_from_json(const Json& value) {
    VersionInfo info;
    if (value.is_object()) {
        std::array<bool, 7> seen{};
        // Values are checked in document order, the missing keys afterwards in field order.
        for (auto it = value.begin(); it != value.end(); ++it) {
            auto index = field_index(it.key());
            // Unknown keys are skipped without looking at their value's type, so a manifest may
            // carry additional ones.
            if (!index) continue;
            if (auto r = read_field(info, *index, it.value()); !r) return fail(r.error());
            seen[*index] = true;
        }
        for (std::size_t i = 0; i < kFields.size(); ++i)
            if (!seen[i]) return fail(fmt::format("missing field `{}`", kFields[i]));
        return info;
    }
    if (value.is_array()) {
        // Elements are checked before the length, so an array of three whose second element is a
        // number reports the type, not the length. Elements past the seventh are not read, but the
        // length check then refuses the array.
        for (std::size_t i = 0; i < value.size() && i < kFields.size(); ++i)
            if (auto r = read_field(info, i, value[i]); !r) return fail(r.error());
        if (value.size() < kFields.size())
            return fail(fmt::format("invalid length {}, expected struct VersionInfo with 7 elements", value.size()));
        if (value.size() > kFields.size())
            return fail(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
        return info;
    }
    return fail(invalid_type_text(value, "struct VersionInfo"));
}

Result<VersionInfo> parse_version_info(std::string_view text) {
    // A parsed value keeps only one of two equal keys, so repeats are caught while parsing.
    std::optional<std::string> repeated;
    bool top_is_object = false;
    std::set<std::string> seen;
    // Depth 0 is the top-level value and depth 1 its direct keys, so equal names inside nested
    // objects do not count. The first repeat is the one reported.
    auto watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
        if (depth == 0 && event == Json::parse_event_t::object_start) top_is_object = true;
        if (top_is_object && depth == 1 && event == Json::parse_event_t::key && !repeated) {
            const auto& key = parsed.get_ref<const std::string&>();
            if (field_index(key) && !seen.insert(key).second) repeated = key;
        }
        // True keeps the element in the parsed value; the callback only observes.
        return true;
    };
    Json value;
    try {
        value = Json::parse(text.begin(), text.end(), watch);
    } catch (const Json::exception& e) {
        return fail(e.what());
    }
    // Checked after parsing, so a syntax error takes precedence, but before the types and missing
    // keys are looked at.
    if (repeated) return fail(fmt::format("duplicate field `{}`", *repeated));
    return version_info_from_json(value);
}

Json UpdateCheckResult::to_json() const {
    Json j = Json::object();
    j["has_update"] = has_update;
    j["current_version"] = current_version;
    j["latest_version"] = latest_version;
    // The key is present even without a record, then with null.
    j["update_info"] = update_info ? update_info->to_json() : Json(nullptr);
    j["message"] = message;
    return j;
}

// Splits at dots and keeps the pieces that are digits after an optional plus sign and fit 32 bits:
// "1.2.10" gives {1, 2, 10}, "1.2.3-rc1" gives {1, 2}.
std::vector<std::uint32_t> parse_version_parts(std::string_view version) {
    std::vector<std::uint32_t> parts;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t end = version.find('.', begin);
        std::string_view piece = version.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
        if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
        std::uint32_t value = 0;
        const bool all_digits =
            !piece.empty() && std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (all_digits) {
            auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
            if (ec == std::errc() && ptr == piece.data() + piece.size()) parts.push_back(value);
        }
        if (end == std::string_view::npos) break;
        // After a trailing dot `begin` equals the length, which substr accepts; the empty last
        // piece is then dropped.
        begin = end + 1;
    }
    return parts;
}

// Compares number by number, so 1.10 is newer than 1.9. The shorter list is padded with zeros,
// which makes 1.2 and 1.2.0 equal, and equal versions are not newer.
bool is_newer_version(std::string_view latest, std::string_view current) {
    const auto a = parse_version_parts(latest);
    const auto b = parse_version_parts(current);
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        const std::uint32_t x = i < a.size() ? a[i] : 0;
        const std::uint32_t y = i < b.size() ? b[i] : 0;
        if (x != y) return x > y;
    }
    return false;
}

std::string get_update_check_url() {
    const char* v = std::getenv("UPDATE_CHECK_URL");
    // A value that is not valid UTF-8 is treated as if the variable were not set.
    if (v && text::is_valid_utf8(v)) return v;
    return QUORVEL_DEFAULT_UPDATE_CHECK_URL;
}

rt::awaitable<Result<UpdateCheckResult>> check_latest_version(std::string url) {
    log::info(kTarget, "检查更新，当前版本: {}", kCurrentVersion);
    log::info(kTarget, "更新检查地址: {}", url);

    http::Request req;
    req.url = url;
    // One bound for connecting, sending and reading the whole body.
    req.total_timeout = std::chrono::seconds(10);
    req.no_proxy = is_loopback_url(url);

    std::optional<long> status;
    std::string body;
    http::StreamHandlers handlers;
    handlers.on_start = [&](long code, std::optional<std::uint64_t>) {
        // Recorded before it is judged, so that a refused response can still be reported by its
        // code.
        status = code;
        return code >= 200 && code <= 299;
    };
    handlers.on_data = [&](const char* data, std::size_t size) {
        body.append(data, size);
        return true;
    };
    // The transfer blocks; it runs off the runtime's workers.
    auto transfer = [&req, &handlers] { return http::stream(req, handlers); };
    // The transfer uses the request, handlers, status and body by reference; they live in this
    // coroutine's frame, which lasts while it is suspended here.
    auto sent = co_await rt::offload(std::move(transfer));

    // The order of the three checks matters: no status means that no response began, a code
    // outside 200 to 299 is reported as such whatever the transfer returned, and only then does a
    // failed transfer mean a body that cannot be used.
    if (!status) co_return fail(fmt::format("请求更新信息失败: {}", sent ? std::string("no response") : sent.error()));
    if (*status < 200 || *status > 299) co_return fail(fmt::format("获取更新信息失败: HTTP {}", http::status_text(*status)));
    if (!sent) co_return fail(fmt::format("解析版本信息失败: {}", sent.error()));

    auto info = parse_version_info(body);
    if (!info) co_return fail(fmt::format("解析版本信息失败: {}", info.error()));

    log::info(kTarget, "远程最新版本: {}", info->version);
    UpdateCheckResult result;
    result.has_update = is_newer_version(info->version, kCurrentVersion);
    result.current_version = kCurrentVersion;
    result.latest_version = info->version;
    result.message = result.has_update ? "发现新版本" : "已是最新版本";
    if (result.has_update)
        log::info(kTarget, "发现新版本: {} -> {}", kCurrentVersion, info->version);
    else
        log::info(kTarget, "当前版本已是最新");
    // Moved out last, because the version is still read above. The record is filled in even when
    // there is no update.
    result.update_info = std::move(*info);
    co_return result;
}

// `info` is held by reference and read again after uv has finished, so the caller must keep it
// alive until the coroutine completes.
rt::awaitable<Result<std::string>> install_update(const VersionInfo& info) {
    log::info(kTarget, "开始下载更新: {}", info.url);

    // uv as the user's PATH finds it, not the tools folder's copy.
    // A user name and password in the package address reach uv through a private netrc file.
    server::UvCredentials credentials;
    rt::ChildSpec spec;
    spec.program = "uv";
    // add must run before hand_to, which passes on only what has been collected. "--force" lets uv
    // replace the tool's existing executables.
    spec.args = {"tool", "install", "quorvel", "--from", credentials.add(info.url), "--force"};
    spec.in = rt::Stdio::Null;
    if (auto handed = credentials.hand_to(spec); !handed)
        co_return fail(fmt::format("执行更新命令失败: {}", handed.error()));
    auto out = co_await rt::run_async(spec);
    if (!out) co_return fail(fmt::format("执行更新命令失败: {}", out.error()));
    // uv ran but reported failure; its error output becomes the error text.
    if (!out->status.success()) {
        const std::string err = text::utf8_lossy(out->err);
        log::error(kTarget, "更新失败: {}", err);
        co_return fail(fmt::format("更新失败: {}", err));
    }
    log::info(kTarget, "更新完成: {}", info.version);
    co_return fmt::format("已更新到版本 {}", info.version);
}

}  // namespace quorvel::updater
