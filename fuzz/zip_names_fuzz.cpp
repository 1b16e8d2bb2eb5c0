// Entry names, whatever their text: a well-formed archive of stored entries with the fuzzed
// names (one per input line) is extracted, and the destination must then hold exactly what a
// plain reading of the naming rules predicts, with nothing written outside it. The enclosed
// name of each entry is also checked on its own.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "server/install/extract.hpp"
#include "util/text.hpp"
#include "zip_support.hpp"

using namespace quorvel;
namespace fs = std::filesystem;

namespace {

// ---- the archive: stored entries, names flagged UTF-8, laid out as the format says.

void le16(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void le32(std::string& out, std::uint32_t v) {
    le16(out, v & 0xFFFF);
    le16(out, v >> 16);
}

std::uint32_t crc32(std::string_view s) {
    std::uint32_t c = 0xFFFFFFFF;
    for (unsigned char b : s) {
        c ^= b;
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
}

struct Entry {
    std::string name;  // raw bytes as stored
    std::string content;
};

std::string build_zip(const std::vector<Entry>& entries) {
    std::string body, dir;
    for (const auto& e : entries) {
        const bool is_dir = !e.name.empty() && e.name.back() == '/';
        const std::uint32_t crc = crc32(e.content), offset = static_cast<std::uint32_t>(body.size());
        le32(body, 0x04034B50); le16(body, 20); le16(body, 0x800); le16(body, 0);
        le16(body, 0); le16(body, 0x21); le32(body, crc);
        le32(body, static_cast<std::uint32_t>(e.content.size())); le32(body, static_cast<std::uint32_t>(e.content.size()));
        le16(body, static_cast<std::uint32_t>(e.name.size())); le16(body, 0);
        body += e.name;
        body += e.content;
        le32(dir, 0x02014B50); le16(dir, 0x031E); le16(dir, 20); le16(dir, 0x800); le16(dir, 0);
        le16(dir, 0); le16(dir, 0x21); le32(dir, crc);
        le32(dir, static_cast<std::uint32_t>(e.content.size())); le32(dir, static_cast<std::uint32_t>(e.content.size()));
        le16(dir, static_cast<std::uint32_t>(e.name.size())); le16(dir, 0); le16(dir, 0); le16(dir, 0); le16(dir, 0);
        le32(dir, (is_dir ? 040755u : 0100644u) << 16); le32(dir, offset);
        dir += e.name;
    }
    std::string end;
    le32(end, 0x06054B50); le16(end, 0); le16(end, 0);
    le16(end, static_cast<std::uint32_t>(entries.size())); le16(end, static_cast<std::uint32_t>(entries.size()));
    le32(end, static_cast<std::uint32_t>(dir.size())); le32(end, static_cast<std::uint32_t>(body.size())); le16(end, 0);
    return body + dir + end;
}

// ---- the naming rule: no NUL, no root or drive in front, and no ".." climbing above the top;
// "." and empty components vanish; "/" and "\" both separate.

ORACLE std::optional<std::vector<std::string>> enclosed(const std::string& name) {
    if (name.find('\0') != std::string::npos) return std::nullopt;
    if (!name.empty() && (name[0] == '/' || name[0] == '\\')) return std::nullopt;
    if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) return std::nullopt;
    std::vector<std::string> parts;
    std::string part;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i < name.size() && name[i] != '/' && name[i] != '\\') {
            part += name[i];
            continue;
        }
        if (part == "..") {
            if (parts.empty()) return std::nullopt;
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        part.clear();
    }
    return parts;
}

std::string joined(const std::vector<std::string>& parts, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += (i ? "/" : "") + parts[i];
    return out;
}

// ---- what the destination holds after extracting `entries`, or the step that fails.

struct Outcome {
    std::map<std::string, std::optional<std::string>> tree;  // path -> file content, or none for a folder
    std::vector<std::string> failure;                        // prefixes the failure text may have
};

ORACLE Outcome predict(const std::vector<Entry>& entries, std::size_t dest_length) {
    Outcome o;
    auto fails = [&](std::vector<std::string> prefixes) {
        o.failure = std::move(prefixes);
        return o;
    };
    auto is_file = [&](const std::string& p) { auto it = o.tree.find(p); return it != o.tree.end() && it->second; };
    auto exists = [&](const std::string& p) { return p.empty() || o.tree.contains(p); };
    for (const auto& e : entries) {
        const std::string name = text::utf8_lossy(e.name);
        const auto parts = enclosed(name);
        if (!parts) continue;
        const std::size_t n = parts->size();
        // A name the file system refuses (a part over 255 bytes, a path of 4096 or more) fails
        // whichever creation step meets it first.
        bool too_long = dest_length + 1 + joined(*parts, n).size() >= 4096;
        for (const auto& part : *parts) too_long = too_long || part.size() > 255;
        if (too_long) return fails({"创建目录失败: ", "创建父目录失败: ", "创建文件失败: "});
        if (!name.empty() && name.back() == '/') {
            for (std::size_t k = 1; k <= n; ++k)
                if (is_file(joined(*parts, k))) return fails({"创建目录失败: "});
            for (std::size_t k = 1; k <= n; ++k) o.tree.emplace(joined(*parts, k), std::nullopt);
            continue;
        }
        const std::string parent = n ? joined(*parts, n - 1) : "";
        if (!exists(parent)) {
            for (std::size_t k = 1; k < n; ++k)
                if (is_file(joined(*parts, k))) return fails({"创建父目录失败: "});
            for (std::size_t k = 1; k < n; ++k) o.tree.emplace(joined(*parts, k), std::nullopt);
        }
        if (n == 0 || is_file(parent)) return fails({"创建文件失败: "});  // the destination itself, or under a file
        const std::string target = joined(*parts, n);
        if (exists(target) && !is_file(target)) return fails({"创建文件失败: "});
        o.tree[target] = e.content;
    }
    return o;
}

std::map<std::string, std::optional<std::string>> actual_tree(const fs::path& dest) {
    std::map<std::string, std::optional<std::string>> out;
    for (auto it = fs::recursive_directory_iterator(dest); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = it->path().lexically_relative(dest).generic_string();
        if (it->is_directory()) out.emplace(rel, std::nullopt);
        else out.emplace(rel, fuzz::ZipSandbox::read(it->path()));
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz::ZipSandbox box;
    const std::string_view in = fuzz::as_text(data, size);

    std::vector<Entry> entries;
    for (std::size_t at = 0; at <= in.size() && entries.size() < 16;) {
        std::size_t nl = in.find('\n', at);
        if (nl == std::string_view::npos) nl = in.size();
        const std::string name(in.substr(at, nl - at));
        entries.push_back({name, !name.empty() && name.back() == '/' ? "" : "entry " + std::to_string(entries.size())});
        at = nl + 1;
    }

    // The enclosed name on its own: a relative path with no "..", ".", root or empty part.
    for (const auto& e : entries) {
        const std::string name = text::utf8_lossy(e.name);
        const auto got = server::enclosed_name(name);
        const auto want = enclosed(name);
        FUZZ_CHECK(got.has_value() == want.has_value(), "enclosed name of \"" + name + "\"");
        if (!got) continue;
        FUZZ_CHECK(got->generic_string() == joined(*want, want->size()), got->generic_string());
        FUZZ_CHECK(got->is_relative() && !got->has_root_name() && !got->has_root_directory());
        for (const auto& part : *got) FUZZ_CHECK(part != ".." && part != "." && !part.empty(), part.string());
    }

    box.prepare(build_zip(entries));
    // Nothing here has to outlive a power cut: a sync of every file would only slow each run.
    const auto r = server::extract_zip(box.archive(), box.dest(), {.sync_files = false});
    box.check_contained();

    const Outcome want = predict(entries, box.dest().string().size());
    if (!want.failure.empty()) {
        FUZZ_CHECK(!r, "succeeded where the rules say \"" + want.failure.front() + "\"");
        bool known = false;
        for (const auto& prefix : want.failure) known = known || r.error().rfind(prefix, 0) == 0;
        FUZZ_CHECK(known, r.error() + ", want " + want.failure.front());
        return 0;
    }
    FUZZ_CHECK(r.has_value(), r ? "" : r.error());
    FUZZ_CHECK(actual_tree(box.dest()) == want.tree, "destination differs from the prediction");
    return 0;
}
