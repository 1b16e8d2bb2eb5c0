/*
 * Finds a file carried in the executable by binary search over the path-sorted table; the result
 * borrows its hash and bytes from there.
 */
#include "embedded.hpp"

#include <algorithm>
#include <string>

namespace quorvel {

std::optional<EmbeddedFile> embedded_file(std::string_view path) {
    std::string key(path);
    std::replace(key.begin(), key.end(), '\\', '/');
    auto table = embedded_table();
    // string_view compares as bytes (char_traits<char> compares unsigned), shorter prefix first.
    auto it = std::lower_bound(table.begin(), table.end(), key,
                               [](const EmbeddedEntry& e, const std::string& k) { return e.path < std::string_view(k); });
    // lower_bound stops at the first path not below the key, which may be another file's.
    if (it == table.end() || it->path != key) return std::nullopt;
    return EmbeddedFile{it->modified, it->created, it->hash, {it->data, it->size}};
}

}  // namespace quorvel
