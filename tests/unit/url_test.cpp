#include <gtest/gtest.h>

#include "server/uv_credentials.hpp"
#include "util/json.hpp"
#include "util/url.hpp"

using namespace quorvel;

TEST(MaskUserinfo, EverythingBetweenTheSchemeAndTheLastAtBeforeTheHostIsMasked) {
    struct Case { std::string in, out; };
    for (const auto& c : std::vector<Case>{
             {"   PyPI 索引地址: https://alice:S3CRET-TOKEN@pypi.example/simple/",
              "   PyPI 索引地址: https://***@pypi.example/simple/"},
             {"http://TOKEN@h:5901/x", "http://***@h:5901/x"},                        // a user name alone
             {"https://:pw@h/", "https://***@h/"},                                     // a password alone
             {"git+https://u:p@g.example/r.git", "git+https://***@g.example/r.git"},  // a compound scheme
             {"HTTP://u:p@H", "HTTP://***@H"},
             // Schemes libcurl would refuse for themselves: the user information is still masked.
             {"file://u:p@h/", "file://***@h/"},
             {std::string(50, 's') + "://u:p@h/", std::string(50, 's') + "://***@h/"},
             // What libcurl takes raw in a password and sends.
             {"http://u:K1{K2}|K3^K4\\`K5@host/", "http://***@host/"},
             {"http://u:p\"q'<>@host/x", "http://***@host/x"},
             // A raw '@', '/', '?' or '#' inside the password.
             {"https://u:p@ss@host/a", "https://***@host/a"},
             {"http://u:p/ss@host/x", "http://***@host/x"},
             {"http://u:p#ss@host/", "http://***@host/"},
             {"http://u:p?ss@host:81/", "http://***@host:81/"},
             {"http://u:p/s@s@host/a@b", "http://***@host/a@b"},
             {"http://u:p@ss@host/contact?mail=a@b.example", "http://***@host/contact?mail=a@b.example"},
             // Percent-encoded and non-ASCII passwords, an international host, an IPv6 literal.
             {"https://u:p%40ss%2F@[::1]:8080/", "https://***@[::1]:8080/"},
             {"http://用户:密码ä@bücher.example/", "http://***@bücher.example/"},
             // Text around the address, and several addresses in one line.
             {"from 'https://a:b@h/x', then (ftp://c:d@i)", "from 'https://***@h/x', then (ftp://***@i)"},
             {"https://a:b@h\nnext http://c:d@i", "https://***@h\nnext http://***@i"},
             {"http://a:1@h1/ http://b:2@h2/x?q=1 https://h3/ c@d", "http://***@h1/ http://***@h2/x?q=1 https://h3/ c@d"},
             {"a://u@c://d@e/", "a://***@c://***@e/"},  // one address right after another's port colon
             // Nothing to mask: no user information, an '@' after the host, no scheme, no host.
             {"https://host/a@b?mail=x@y#z@w", "https://host/a@b?mail=x@y#z@w"},
             {"https://@host/", "https://@host/"},
             {"://u:p@h and 9://u:p@h", "://u:p@h and 9://u:p@h"},
             {"user@example.com, C:\\x@y", "user@example.com, C:\\x@y"},
             {"http://u:p@ and more", "http://u:p@ and more"},
             {"", ""},
         }) {
        const std::string masked = url::mask_userinfo(c.in);
        EXPECT_EQ(masked, c.out) << c.in;
        EXPECT_EQ(url::mask_userinfo(masked), masked) << "second pass over " << c.in;
    }
}

TEST(MaskUserinfo, JsonValuesAreMaskedTextByTextExceptWhatIsKept) {
    Json j = Json::object();
    // A raw quote in the password: masking the dumped JSON text could not tell it from the end
    // of the string; masking the value can.
    j["text"] = "\"quoted\" C:\\dir https://a:b\"c@h/x\n";
    j["list"] = {"http://u:p@h", "plain"};
    j["n"] = 1.5;
    j["record"] = {{"url", "https://u:p@pkg/x.whl"}, {"note", "ftp://k@h/"}};

    Json all = j;
    url::mask_json_texts(all);
    EXPECT_EQ(all["text"], "\"quoted\" C:\\dir https://***@h/x\n");
    EXPECT_EQ(all["list"], Json({"http://***@h", "plain"}));
    EXPECT_EQ(all["n"], 1.5);
    EXPECT_EQ(all["record"]["url"], "https://***@pkg/x.whl");

    Json kept = j;
    url::mask_json_texts(kept, Json::json_pointer("/record"));
    EXPECT_EQ(kept["record"], j["record"]);
    EXPECT_EQ(kept["list"][0], "http://***@h");

    // A pointer to nothing keeps nothing.
    Json missing = j;
    url::mask_json_texts(missing, Json::json_pointer("/data/update_info"));
    EXPECT_EQ(missing, all);
}

TEST(SplitUserinfo, TheAddressWithoutItAndTheDecodedCredentials) {
    struct Case {
        std::string in;
        std::string address, host, user;
        std::optional<std::string> password;
    };
    for (const auto& c : std::vector<Case>{
             {"https://carol:S3CRET-1@pkg.example.invalid/quorvel-0.2.0.whl",
              "https://pkg.example.invalid/quorvel-0.2.0.whl", "pkg.example.invalid", "carol", "S3CRET-1"},
             {"http://u%3Ax:p%40ss%2F%20%22q%22@127.0.0.1:9/simple", "http://127.0.0.1:9/simple", "127.0.0.1", "u:x",
              "p@ss/ \"q\""},
             {"http://u:K1{K2}|K3^K4\\`K5@Host.Example/", "http://Host.Example/", "host.example", "u", "K1{K2}|K3^K4\\`K5"},
             {"http://u:p@ss:x@host/simple/", "http://host/simple/", "host", "u", "p@ss:x"},
             {"http://u:p/s#s@host/", "http://host/", "host", "u", "p/s#s"},
             {"https://TOKEN@h/", "https://h/", "h", "TOKEN", std::nullopt},
             {"https://u:@h/", "https://h/", "h", "u", ""},
             {"http://u:p@[::1]:8080/x", "http://[::1]:8080/x", "[::1]", "u", "p"},
             {"http://u:%E5%AF%86%20x@h.example/", "http://h.example/", "h.example", "u", "密 x"},
         }) {
        SCOPED_TRACE(c.in);
        auto split = url::split_userinfo(c.in);
        ASSERT_TRUE(split);
        EXPECT_EQ(split->address, c.address);
        EXPECT_EQ(split->host, c.host);
        EXPECT_EQ(split->credentials.user, c.user);
        EXPECT_EQ(split->credentials.password, c.password);
    }
    for (std::string none : {"https://host/a@b", "https://pkg.invalid/x.whl", "https://@host/", "not an address", ""})
        EXPECT_FALSE(url::split_userinfo(none)) << none;
}

TEST(UvCredentials, AddressesLoseTheirUserInformationAndEachHostIsWrittenOnce) {
    server::UvCredentials creds;
    EXPECT_EQ(creds.add("https://pkg.invalid/x.whl"), "https://pkg.invalid/x.whl");
    EXPECT_EQ(creds.add("https://a:1@pkg.invalid/x.whl"), "https://pkg.invalid/x.whl");
    EXPECT_EQ(creds.add("https://b:2@PKG.invalid/simple/"), "https://PKG.invalid/simple/");
    EXPECT_EQ(creds.add("https://c:%22 \\@idx.invalid/simple/"), "https://idx.invalid/simple/");
    // netrc readers look up by host: the first address's credentials stand for it.
    EXPECT_EQ(server::netrc_text(creds.entries()),
              "machine \"pkg.invalid\" login \"a\" password \"1\"\n"
              "machine \"idx.invalid\" login \"c\" password \"\\\" \\\\\"\n");

    rt::ChildSpec none;
    server::UvCredentials plain;
    plain.add("https://pkg.invalid/x.whl");
    ASSERT_TRUE(plain.hand_to(none));
    EXPECT_FALSE(none.env.contains("NETRC"));
}
