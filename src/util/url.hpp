#pragma once
// The user information (name, password, token) that an address may carry, found with libcurl's
// URL parser: masked wherever text is written or shown, and split off where an address is
// handed to another program.
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace quorvel::url {

// Replaces the user information of every address in a text by "***": everything between the
// scheme's "//" and the last "@" before the host, raw "@", "/", "#", quotes and the like
// included. Addresses end at a blank or a control character.
std::string mask_userinfo(std::string_view text);

// Masks every text inside a JSON value, keys aside; what is under `kept` (when it is there)
// stays as it is.
void mask_json_texts(Json& value, const std::optional<Json::json_pointer>& kept = std::nullopt);

struct Credentials {
    std::string user;                     // percent-decoded
    std::optional<std::string> password;  // percent-decoded; none when the address has no ':'
};

struct SplitAddress {
    std::string address;  // the same text without the user information and its "@"
    std::string host;     // as netrc readers compare it (lower case)
    Credentials credentials;
};

// None when the address carries no user information (or is no address).
std::optional<SplitAddress> split_userinfo(std::string_view address);

}  // namespace quorvel::url
