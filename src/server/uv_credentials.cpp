#include "server/uv_credentials.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <random>
#include <span>

#include "platform/platform.hpp"
#include "util/temp_folder.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace quorvel::server {

namespace fs = std::filesystem;

std::string netrc_text(const std::vector<UvCredentials::Entry>& entries) {
    std::string out;
    for (const auto& e : entries)
        out += fmt::format("machine {} login {} password {}\n", text::quoted(std::string_view(e.host)),
                           text::quoted(std::string_view(e.login)), text::quoted(std::string_view(e.password)));
    return out;
}

UvCredentials::~UvCredentials() {
    if (file_) ::unlink(file_->c_str());
}

std::string UvCredentials::add(std::string_view address) {
    auto split = url::split_userinfo(address);
    if (!split) return std::string(address);
    // netrc readers look credentials up by host alone: where two addresses on one host carry
    // different ones, the first address's are kept.
    const bool known = std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.host == split->host; });
    if (!known)
        entries_.push_back({split->host, split->credentials.user, split->credentials.password.value_or("")});
    return split->address;
}

Status UvCredentials::hand_to(rt::ChildSpec& spec) {
    if (entries_.empty()) return {};
    if (file_) {
        spec.env["NETRC"] = file_->string();
        return {};
    }
    auto folder = temp_folder::private_folder();
    if (!folder) return fail(folder.error());
    std::random_device rd;
    const fs::path file =
        *folder / fmt::format("uv-{}-{:016x}.netrc", ::getpid(), (static_cast<std::uint64_t>(rd()) << 32) | rd());
    const std::string text = netrc_text(entries_);
    if (auto put = platform::put_private_file(
            file, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        !put)
        return fail(put.error());
    file_ = file;
    spec.env["NETRC"] = file.string();
    return {};
}

}  // namespace quorvel::server
