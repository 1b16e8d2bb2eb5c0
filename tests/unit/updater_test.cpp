#include <gtest/gtest.h>

#include "test_support.hpp"
#include "updater.hpp"

using namespace quorvel;
using namespace quorvel::updater;

namespace {

const char* kManifest =
    R"({"version":"0.2.0","url":"https://pkg.invalid/quorvel-0.2.0.whl","checksum":"sha256:ab",)"
    R"("release_date":"2026-04-01","release_notes":"notes","min_client_version":"0.1.0","changelog":["a","b"]})";

TEST(VersionParts, DropsPiecesThatAreNotNumbers) {
    using V = std::vector<std::uint32_t>;
    struct Case { const char* text; V parts; };
    const Case cases[] = {
        {"0.1.0", V{0, 1, 0}},
        {"1.x.3", V{1, 3}},
        {"v1.0.0", V{0, 0}},              // the whole first piece goes
        {"1.0.0-beta", V{1, 0}},
        {"1.2 ", V{1}},                    // a trailing blank spoils the last piece
        {"+7.08", V{7, 8}},                // optional plus, leading zeros
        {"+.1", V{1}},                     // a lone plus is not a number
        {"1.-2.3", V{1, 3}},
        {"4294967295.4294967296", V{4294967295u}},  // overflow dropped
        {"..1.", V{1}},
        {"", V{}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_version_parts(c.text), c.parts) << c.text;
}

TEST(VersionCompare, ComparesPartByPartWithMissingPartsAsZero) {
    struct Case { const char* latest; const char* current; bool newer; };
    const Case cases[] = {
        {"0.2", "0.1.0", true},
        {"0.1.0.1", "0.1.0", true},
        {"0.1.1", "0.1.0", true},
        {"0.1.0", "0.1.0", false},
        {"0.1", "0.1.0", false},
        {"0.1.0.0", "0.1.0", false},
        {"0.0.9", "0.1.0", false},
        {"1.0", "1.0.0", false},
        {"v1.0.0", "0.1.0", false},       // parses as 0.0
        {"1.0.0-beta", "0.1.0", true},
        {"10.0", "9.99", true},            // numeric, not textual
        {"", "", false},
        {"abc", "0.1.0", false},
        {"4294967295", "4294967294", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_newer_version(c.latest, c.current), c.newer) << c.latest << " vs " << c.current;
}

TEST(VersionInfoRead, AcceptsTheObjectAndTheSevenElementArray) {
    auto from_object = parse_version_info(kManifest);
    ASSERT_TRUE(from_object) << from_object.error();
    EXPECT_EQ(from_object->version, "0.2.0");
    EXPECT_EQ(from_object->url, "https://pkg.invalid/quorvel-0.2.0.whl");
    EXPECT_EQ(from_object->changelog, (std::vector<std::string>{"a", "b"}));

    auto from_array = parse_version_info(
        R"(["0.2.0","https://pkg.invalid/quorvel-0.2.0.whl","sha256:ab","2026-04-01","notes","0.1.0",["a","b"]])");
    ASSERT_TRUE(from_array) << from_array.error();
    EXPECT_EQ(dump_compact(from_array->to_json()), dump_compact(from_object->to_json()));

    // Written back in field order, whatever order the manifest used.
    auto shuffled = parse_version_info(
        R"({"changelog":[],"min_client_version":"m","release_notes":"n","release_date":"d","checksum":"c","url":"u","version":"v","size":12})");
    ASSERT_TRUE(shuffled) << shuffled.error();
    EXPECT_EQ(dump_compact(shuffled->to_json()),
              R"({"version":"v","url":"u","checksum":"c","release_date":"d","release_notes":"n","min_client_version":"m","changelog":[]})");
}

TEST(VersionInfoRead, RefusesWhatIsNotTheRecordWithTheReason) {
    struct Case { const char* name; std::string text; std::string error; };
    const Case cases[] = {
        {"missing key", R"({"version":"1","url":"u","release_date":"d","release_notes":"n","min_client_version":"m","changelog":[]})",
         "missing field `checksum`"},
        {"keys are case-sensitive", R"({"Version":"1","url":"u","checksum":"c","release_date":"d","release_notes":"n","min_client_version":"m","changelog":[]})",
         "missing field `version`"},
        {"repeated known key", R"({"version":"1","version":"2","url":"u","checksum":"c","release_date":"d","release_notes":"n","min_client_version":"m","changelog":[]})",
         "duplicate field `version`"},
        {"null text", R"({"version":null,"url":"u","checksum":"c","release_date":"d","release_notes":"n","min_client_version":"m","changelog":[]})",
         "invalid type: null, expected a string"},
        {"number as text", R"({"version":1,"url":"u","checksum":"c","release_date":"d","release_notes":"n","min_client_version":"m","changelog":[]})",
         "invalid type: integer `1`, expected a string"},
        {"changelog not a list", R"({"version":"1","url":"u","checksum":"c","release_date":"d","release_notes":"n","min_client_version":"m","changelog":"x"})",
         "invalid type: string \"x\", expected a sequence"},
        {"changelog item not a text", R"({"version":"1","url":"u","checksum":"c","release_date":"d","release_notes":"n","min_client_version":"m","changelog":["a",2]})",
         "invalid type: integer `2`, expected a string"},
        {"short array", R"(["1","u","c"])", "invalid length 3, expected struct VersionInfo with 7 elements"},
        {"long array", R"(["1","u","c","d","n","m",[],"extra"])", "invalid length 8, expected fewer elements in array"},
        {"number", "5", "invalid type: integer `5`, expected struct VersionInfo"},
        {"text", R"("0.2.0")", "invalid type: string \"0.2.0\", expected struct VersionInfo"},
    };
    for (const auto& c : cases) {
        auto r = parse_version_info(c.text);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
    }

    auto not_json = parse_version_info("<html>");
    ASSERT_FALSE(not_json);
    EXPECT_NE(not_json.error().find("parse error"), std::string::npos) << not_json.error();
}

TEST(VersionInfoRead, RepeatsOutsideTheKnownTopLevelKeysAreFine) {
    // An unknown key given twice, and a nested object repeating a known name, are not fields.
    auto r = parse_version_info(
        R"({"size":1,"size":2,"extra":{"version":"a","version":"b"},"version":"1","url":"u","checksum":"c",)"
        R"("release_date":"d","release_notes":"n","min_client_version":"m","changelog":[]})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->version, "1");

    // A parsed argument has no repeats left; the reader takes the value it holds.
    Json arg = Json::parse(kManifest);
    auto from_value = version_info_from_json(arg);
    ASSERT_TRUE(from_value);
    EXPECT_EQ(from_value->version, "0.2.0");
}

TEST(UpdateCheckResultJson, KeepsKeyOrderAndWritesNullWithoutManifest) {
    UpdateCheckResult r;
    r.has_update = false;
    r.current_version = "0.1.0";
    r.latest_version = "0.1.0";
    r.message = "已是最新版本";
    EXPECT_EQ(dump_compact(r.to_json()),
              R"({"has_update":false,"current_version":"0.1.0","latest_version":"0.1.0","update_info":null,"message":"已是最新版本"})");
}

TEST(UpdateCheckUrl, EnvironmentWinsEvenWhenEmptyButNotWhenInvalid) {
    {
        test::ScopedEnv env("UPDATE_CHECK_URL", "http://127.0.0.1:1/latest.json");
        EXPECT_EQ(get_update_check_url(), "http://127.0.0.1:1/latest.json");
    }
    {
        test::ScopedEnv env("UPDATE_CHECK_URL", "");
        EXPECT_EQ(get_update_check_url(), "");
    }
    {
        test::ScopedEnv env("UPDATE_CHECK_URL", std::nullopt);
        EXPECT_EQ(get_update_check_url(), QUORVEL_DEFAULT_UPDATE_CHECK_URL);
    }
    {
        test::ScopedEnv env("UPDATE_CHECK_URL", std::string("http://x/\xff"));
        EXPECT_EQ(get_update_check_url(), QUORVEL_DEFAULT_UPDATE_CHECK_URL);
    }
}

}  // namespace
