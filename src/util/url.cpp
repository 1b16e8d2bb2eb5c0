#include "util/url.hpp"

#include <curl/curl.h>

#include <memory>

namespace quorvel::url {

namespace {

struct UrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlFree>;

// libcurl's reading of `text` as an address of any scheme; null when it refuses it.
UrlHandle parse(const std::string& text) {
    UrlHandle u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return nullptr;
    return u;
}

std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
    char* v = nullptr;
    if (curl_url_get(u, which, &v, flags) != CURLUE_OK || !v) return std::nullopt;
    std::string out(v);
    curl_free(v);
    return out;
}

// The host as netrc readers compare it: lower case. An international name stays as written
// (CURLU_PUNYCODE of Debian 12's libcurl fails on one, and leaks).
std::string netrc_host(CURLU* u) {
    std::string out = part(u, CURLUPART_HOST).value_or("");
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_scheme_char(unsigned char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; }
// libcurl refuses blanks and control characters anywhere in an address, so they end one.
bool ends_address(unsigned char c) { return c <= 0x20 || c == 0x7F; }
bool is_host_char(unsigned char c) {
    return is_alpha(c) || is_digit(c) || c >= 0x80 || c == '-' || c == '.' || c == '_' || c == '~' || c == '%';
}

// What may be the host (and port) at the start of `rest`: a bracketed IPv6 literal or a run of
// name characters, then ":" and digits. Only a candidate: libcurl has the last word.
std::string_view host_candidate(std::string_view rest) {
    std::size_t n = 0;
    if (!rest.empty() && rest[0] == '[') {
        n = rest.find(']');
        if (n == std::string_view::npos) return {};
        ++n;
    } else {
        while (n < rest.size() && is_host_char(static_cast<unsigned char>(rest[n]))) ++n;
        if (n == 0) return {};
    }
    if (n < rest.size() && rest[n] == ':') {
        ++n;
        while (n < rest.size() && is_digit(static_cast<unsigned char>(rest[n]))) ++n;
    }
    return rest.substr(0, n);
}

struct Userinfo {
    std::size_t at;    // the '@' that ends it, an offset into the authority
    std::string host;  // the host after it
};

// The user information of an address whose authority starts `rest`, which runs to the end of
// the address. libcurl reads it under a neutral scheme: the scheme in the text changes nothing
// about where user information ends, and libcurl's limits on schemes (their length, what "file"
// allows) must not keep any from being masked.
std::optional<Userinfo> find_userinfo(std::string_view rest) {
    if (rest.find('@') == std::string_view::npos) return std::nullopt;
    const std::string prefix = "x://";

    if (auto u = parse(prefix + std::string(rest))) {
        const auto user = part(u.get(), CURLUPART_USER);
        const auto password = part(u.get(), CURLUPART_PASSWORD);
        const auto options = part(u.get(), CURLUPART_OPTIONS);
        // Read whole as an address without user information: any '@' is past the host.
        if ((!user || user->empty()) && !password && !options) return std::nullopt;
        const std::size_t len = (user ? user->size() : 0) + (password ? password->size() + 1 : 0) +
                                (options ? options->size() + 1 : 0);
        if (len < rest.size() && rest[len] == '@') return Userinfo{len, netrc_host(u.get())};
    }

    // libcurl refuses the text as it stands: a raw '@', '/', '?' or '#' inside the password, or
    // punctuation of the surrounding text after the host. The user information then ends at the
    // last '@' of the first stretch (up to a '/', '?' or '#') that holds one and is followed by
    // a host libcurl accepts.
    std::size_t from = 0;
    for (;;) {
        const std::size_t first = rest.find('@', from);
        if (first == std::string_view::npos) return std::nullopt;
        std::size_t stop = rest.find_first_of("/?#", first);
        if (stop == std::string_view::npos) stop = rest.size();
        const std::size_t at = rest.rfind('@', stop - 1);
        const std::string_view host = host_candidate(rest.substr(at + 1));
        if (!host.empty()) {
            if (auto u = parse(prefix + "x@" + std::string(host) + "/")) return Userinfo{at, netrc_host(u.get())};
        }
        if (stop >= rest.size()) return std::nullopt;
        from = stop + 1;
    }
}

std::string percent_decoded(std::string_view s) {
    // libcurl reads a length of 0 as "up to the NUL".
    if (s.empty()) return {};
    int len = 0;
    char* v = curl_easy_unescape(nullptr, s.data(), static_cast<int>(s.size()), &len);
    if (!v) return std::string(s);
    std::string out(v, static_cast<std::size_t>(len));
    curl_free(v);
    return out;
}

void mask_texts(Json& j) {
    if (j.is_string()) {
        auto& s = j.get_ref<std::string&>();
        s = mask_userinfo(s);
    } else if (j.is_structured()) {
        for (auto& v : j) mask_texts(v);
    }
}

}  // namespace

std::string mask_userinfo(std::string_view s) {
    std::string out;
    std::size_t copied = 0;
    for (std::size_t pos = s.find("://"); pos != std::string_view::npos; pos = s.find("://", pos + 3)) {
        std::size_t start = pos;
        while (start > 0 && is_scheme_char(static_cast<unsigned char>(s[start - 1]))) --start;
        while (start < pos && !is_alpha(static_cast<unsigned char>(s[start]))) ++start;
        // No scheme, or one inside what was just masked.
        if (start == pos || start < copied) continue;
        const std::size_t authority = pos + 3;
        std::size_t end = authority;
        while (end < s.size() && !ends_address(static_cast<unsigned char>(s[end]))) ++end;
        const auto info = find_userinfo(s.substr(authority, end - authority));
        if (!info || info->at == 0) continue;
        out.append(s, copied, authority - copied);
        out += "***";
        copied = authority + info->at;
    }
    if (copied == 0) return std::string(s);
    out.append(s, copied);
    return out;
}

void mask_json_texts(Json& value, const std::optional<Json::json_pointer>& kept) {
    std::optional<Json> keep;
    if (kept && value.contains(*kept)) keep = value.at(*kept);
    mask_texts(value);
    if (keep) value.at(*kept) = std::move(*keep);
}

std::optional<SplitAddress> split_userinfo(std::string_view address) {
    const std::size_t pos = address.find("://");
    if (pos == std::string_view::npos || pos == 0 || !is_alpha(static_cast<unsigned char>(address[0]))) return std::nullopt;
    for (std::size_t i = 0; i < pos; ++i)
        if (!is_scheme_char(static_cast<unsigned char>(address[i]))) return std::nullopt;
    const std::string_view rest = address.substr(pos + 3);
    const auto info = find_userinfo(rest);
    if (!info || info->at == 0) return std::nullopt;

    // The name ends at the first ':'; everything after it, '@' and ':' included, is the password.
    const std::string_view userinfo = rest.substr(0, info->at);
    const std::size_t colon = userinfo.find(':');
    SplitAddress out;
    out.address = std::string(address.substr(0, pos + 3)) + std::string(rest.substr(info->at + 1));
    out.host = info->host;
    out.credentials.user = percent_decoded(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) out.credentials.password = percent_decoded(userinfo.substr(colon + 1));
    return out;
}

}  // namespace quorvel::url
