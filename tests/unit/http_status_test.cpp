#include <gtest/gtest.h>

#include <string>

#include "runtime/http.hpp"

using namespace quorvel;

TEST(HttpStatus, CodeAndStandardReasonPhrase) {
    struct Case { long code; std::string text; };
    for (const auto& c : std::vector<Case>{
             {404, "404 Not Found"},
             {500, "500 Internal Server Error"},
             {429, "429 Too Many Requests"},
             {418, "418 I'm a teapot"},
             {203, "203 Non-Authoritative Information"},
             {100, "100 Continue"},
             {511, "511 Network Authentication Required"},
             // Codes without a standard phrase, inside and outside the registered classes.
             {299, "299 <unknown status code>"},
             {306, "306 <unknown status code>"},
             {599, "599 <unknown status code>"},
             {0, "0 <unknown status code>"},
             {-1, "-1 <unknown status code>"},
         }) {
        EXPECT_EQ(http::status_text(c.code), c.text);
        EXPECT_EQ(std::to_string(c.code) + " " + std::string(http::reason_phrase(c.code)), c.text);
    }
}
