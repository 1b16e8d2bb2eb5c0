/*
 * Takes user information out of addresses meant for a uv command line and delivers it through an
 * in-memory netrc file. add collects the entries, and the first hand_to that finds some renders
 * them and creates the file, which later calls reuse. Every address must therefore be added before
 * that call, since the file is not rebuilt.
 */
#include "server/uv_credentials.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <span>

#include "platform/platform.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace quorvel::server {

std::string netrc_text(const std::vector<UvCredentials::Entry>& entries) {
    std::string out;
    for (const auto& e : entries)
        out += fmt::format("machine {} login {} password {}\n", text::quoted(std::string_view(e.host)),
                           text::quoted(std::string_view(e.login)), text::quoted(std::string_view(e.password)));
    return out;
}

std::string UvCredentials::add(std::string_view address) {
    auto split = url::split_userinfo(address);
    if (!split) return std::string(address);
    // netrc readers look credentials up by host alone: where two addresses on one host carry
    // different ones, the first address's are kept.
    const bool known = std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.host == split->host; });
    if (!known)
        entries_.push_back({split->host, split->credentials.user, split->credentials.password.value_or("")});
    // The stripped address is returned even when its host was already known and no entry was
    // stored, so the password stays off the command line in that case too.
    return split->address;
}

Status UvCredentials::hand_to(rt::ChildSpec& spec) {
    if (entries_.empty()) return {};
    if (!file_.valid()) {
        const std::string text = netrc_text(entries_);
        auto file = platform::memory_file(
            "uv-netrc", std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        if (!file) return fail(file.error());
        file_ = std::move(*file);
    }
    spec.env["NETRC"] = platform::inherited_file_path(spec.pass_fd(file_.get()));
    return {};
}

}  // namespace quorvel::server
