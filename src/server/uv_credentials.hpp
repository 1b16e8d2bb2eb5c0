#pragma once
// Credentials of the addresses that a uv run is given, kept off its command line (which every
// local user can read) and off the disk: the addresses go there without their user information,
// and uv reads the names and passwords from a netrc file of this run instead, one that lives in
// memory only and that uv inherits, named by the child's NETRC. Nothing of it outlasts the
// processes that hold it, whether they end or are killed.
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.hpp"
#include "runtime/child.hpp"
#include "util/result.hpp"

namespace quorvel::server {

class UvCredentials {
public:
    UvCredentials() = default;
    UvCredentials(const UvCredentials&) = delete;
    UvCredentials& operator=(const UvCredentials&) = delete;

    // The address as the command line carries it: without its user name and password, which
    // are kept for the netrc file. An address without them is returned unchanged.
    std::string add(std::string_view address);

    // When an address carried credentials: passes the netrc file to the child and names it in
    // the child's NETRC. Keep this object until the child has started. The error text when the
    // file cannot be made; the child must then not run, since it could not authenticate.
    Status hand_to(rt::ChildSpec& spec);

    struct Entry {
        std::string host;
        std::string login;
        std::string password;
    };
    const std::vector<Entry>& entries() const { return entries_; }

private:
    std::vector<Entry> entries_;
    platform::UniqueFd file_;
};

// The netrc text for the entries: every value quoted, so that blanks, quotes, backslashes and
// '#' inside a password survive.
std::string netrc_text(const std::vector<UvCredentials::Entry>& entries);

}  // namespace quorvel::server
