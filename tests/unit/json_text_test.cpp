#include <gtest/gtest.h>

#include "util/json.hpp"

using namespace quorvel;

TEST(UnexpectedValueText, NamesEveryKindOfValue) {
    struct Case { const char* json; const char* text; };
    for (const auto& c : std::vector<Case>{
             {"null", "null"},
             {"true", "boolean `true`"},
             {"false", "boolean `false`"},
             {"5", "integer `5`"},
             {"-32768", "integer `-32768`"},
             {"18446744073709551615", "integer `18446744073709551615`"},
             {"-9223372036854775808", "integer `-9223372036854775808`"},
             {"1.5", "floating point `1.5`"},
             {"3.0", "floating point `3.0`"},  // a float keeps its point
             {"-0.25", "floating point `-0.25`"},
             {"1e300", "floating point `1e+300`"},
             {R"("7")", "string \"7\""},
             {R"("")", "string \"\""},
             {R"("a\"b")", "string \"a\"b\""},  // as it is, not escaped again
             {"[1]", "sequence"},
             {"[]", "sequence"},
             {R"({"a":1})", "map"},
             {"{}", "map"},
         })
        EXPECT_EQ(unexpected_value_text(Json::parse(c.json)), c.text) << c.json;
    EXPECT_EQ(invalid_type_text(Json::parse("[]"), "struct VersionInfo"),
              "invalid type: sequence, expected struct VersionInfo");
}
