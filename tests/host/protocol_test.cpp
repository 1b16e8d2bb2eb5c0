// The host's toolkit-free pieces: the wire protocol, the built-in commands' arguments, the
// accelerators and the embedded front end.
#include <gtest/gtest.h>

#include <regex>

#include "host/assets.hpp"
#include "host/protocol.hpp"

using namespace quorvel;
using namespace quorvel::host;

// Each test here calls the parsers and encoders directly with literal text, so no window, page or
// toolkit is needed to run them.
TEST(Request, ParsesCallsAndRejectsMalformedOnes) {
    auto ok = parse_request(R"({"cmd":"start_server","args":{"request":{"port":8000}}})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->cmd, "start_server");
    EXPECT_EQ(dump_compact(ok->args), R"({"request":{"port":8000}})");

    // Absent and null args both come out as an empty object, so code that gets a parsed request
    // can look up keys without testing for null first.
    for (const char* text : {R"({"cmd":"x"})", R"({"cmd":"x","args":null})"}) {
        auto r = parse_request(text);
        ASSERT_TRUE(r) << text;
        EXPECT_EQ(dump_compact(r->args), "{}") << text;
    }

    struct Case { const char* text; const char* error; };
    // The rows cover three refusals: text that is no JSON object, a cmd that is missing, not a
    // string or empty, and args that are neither an object nor null. Messages are compared whole,
    // so their wording is part of what is fixed here.
    for (const auto& c : std::vector<Case>{
             {"", "invalid IPC message: not a JSON object"},
             {"[1]", "invalid IPC message: not a JSON object"},
             {"{\"cmd\":", "invalid IPC message: not a JSON object"},
             {R"({"args":{}})", "invalid IPC message: missing command name"},
             {R"({"cmd":7})", "invalid IPC message: missing command name"},
             {R"({"cmd":""})", "invalid IPC message: missing command name"},
             {R"({"cmd":"x","args":[1]})", "invalid IPC message: args must be an object"},
         }) {
        auto r = parse_request(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
}

TEST(Reply, CarriesTheAnswerOrTheRejectionText) {
    // The value keeps "b" before "a": members stay in the order they were given, where a sorted
    // map would put "a" first.
    EXPECT_EQ(encode_reply(commands::Answer::resolve(Json::parse(R"({"b":1,"a":[true,null]})"))),
              R"({"ok":true,"value":{"b":1,"a":[true,null]}})");
    EXPECT_EQ(encode_reply(commands::Answer::null()), R"({"ok":true,"value":null})");
    // Rejection texts are arbitrary: quotes, backslashes, line breaks and Chinese survive.
    auto r = encode_reply(commands::Answer::reject("日志文件不存在: \"C:\\x\"\n"));
    EXPECT_EQ(r, R"({"ok":false,"error":"日志文件不存在: \"C:\\x\"\n"})");
    EXPECT_EQ(Json::parse(r)["error"], "日志文件不存在: \"C:\\x\"\n");
}

TEST(Channels, OnlyTopLevelChannelRefsCount) {
    // Only 3 and 12 qualify. The others fail for one reason each: a plain number, letters where
    // the id belongs, a nested object, and text in front of the prefix.
    auto ids = channel_refs(Json::parse(
        R"({"onFrame":"__CHANNEL__:3","maxSize":1024,"other":"__CHANNEL__:12","bad":"__CHANNEL__:x",
            "nested":{"c":"__CHANNEL__:5"},"prefix":"x__CHANNEL__:6"})"));
    // Sorting keeps the test independent of the order in which the ids are found.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{3, 12}));
    // An array has no named arguments, so even a well-formed reference inside it yields nothing.
    EXPECT_TRUE(channel_refs(Json::array({"__CHANNEL__:1"})).empty());
}

TEST(Scripts, DeliverEachCallEvenWhenAnEarlierOneThrows) {
    std::string s = batch_script({emit_call("server-log", Json::parse(R"({"message":"</script>\u2028'\""})")),
                                  channel_call(2, 7, R"({"event":"packet"})")});
    // Each call sits in its own try block, so a listener that throws in __emit is logged and
    // __channel still runs. The first statement returns quietly when the page has no IPC object.
    // The channel message is inserted as JSON, not as a quoted string.
    EXPECT_EQ(s,
              "(function(q){if(!q)return;"
              R"(try{q.__emit("server-log",{"message":"</script>)"
              "\u2028"
              R"('\""})}catch(e){console.error(e)})"
              R"(try{q.__channel(2,7,{"event":"packet"})}catch(e){console.error(e)})"
              "})(window.__QUORVEL_IPC__);");
}

TEST(LogCommand, MapsLevelsAndTargets) {
    struct Case { const char* args; log::Level level; const char* target; };
    // Levels 1 to 5 run from Trace to Error. A null, empty or absent location leaves the target at
    // plain "webview"; other text is appended after a colon.
    for (const auto& c : std::vector<Case>{
             {R"({"level":1,"message":"m"})", log::Level::Trace, "webview"},
             {R"({"level":2,"message":"m"})", log::Level::Debug, "webview"},
             {R"({"level":3,"message":"m","location":null})", log::Level::Info, "webview"},
             {R"({"level":4,"message":"m","location":""})", log::Level::Warn, "webview"},
             {R"({"level":5,"message":"m","location":"App.tsx:12:3"})", log::Level::Error, "webview:App.tsx:12:3"},
         }) {
        auto r = parse_log_call(Json::parse(c.args));
        ASSERT_TRUE(r) << c.args << ": " << r.error();
        EXPECT_EQ(r->level, c.level) << c.args;
        EXPECT_EQ(r->target, c.target) << c.args;
        EXPECT_EQ(r->message, "m");
    }
    // These lie just outside the accepted input: levels 0 and 6, a fraction, a digit in quotes, a
    // missing level or message, and a message or location of the wrong type.
    for (const char* args : {R"({"message":"m"})", R"({"level":0,"message":"m"})", R"({"level":6,"message":"m"})",
                             R"({"level":2.5,"message":"m"})", R"({"level":"5","message":"m"})", R"({"level":5})",
                             R"({"level":5,"message":3})", R"({"level":5,"message":"m","location":4})"}) {
        auto r = parse_log_call(Json::parse(args));
        ASSERT_FALSE(r) << args;
        EXPECT_TRUE(r.error().starts_with("invalid args `")) << r.error();
    }
}

TEST(SetSizeCommand, TakesPositiveLogicalSizes) {
    // The height 859.6 must come out as 860, so sizes are rounded; cutting off the fraction would
    // give 859.
    auto r = parse_set_size(Json::parse(R"({"label":"main","width":447,"height":859.6})"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->label, "main");
    EXPECT_EQ(r->width, 447);
    EXPECT_EQ(r->height, 860);
    // Besides missing keys, zero, negative and quoted sizes, 1e9 is refused, so there is an upper
    // limit too.
    for (const char* args : {R"({"width":1,"height":1})", R"({"label":"main","height":1})",
                             R"({"label":"main","width":0,"height":1})", R"({"label":"main","width":-5,"height":1})",
                             R"({"label":"main","width":"9","height":1})", R"({"label":"main","width":1,"height":1e9})"}) {
        EXPECT_FALSE(parse_set_size(Json::parse(args))) << args;
    }
}

TEST(WindowCommands, NameTheirWindowByLabel) {
    EXPECT_EQ(parse_window_label(Json::parse(R"({"label":"main"})"), "available_size").value(), "main");
    EXPECT_EQ(parse_window_label(Json::object(), "available_size").error(),
              "invalid args `label` for command `available_size`: command available_size missing required key label");
    EXPECT_EQ(parse_window_label(Json::parse(R"({"label":7})"), "available_size").error(),
              "invalid args `label` for command `available_size`: expected a string");
}

TEST(Accelerators, ParseThePortableForm) {
    struct Case { const char* text; bool ctrl, shift, alt; const char* key; };
    // Both spellings of the portable modifier set ctrl. A single letter is stored in lower case,
    // named keys keep their case, and in "Ctrl++" the last plus is the key itself.
    for (const auto& c : std::vector<Case>{
             {"CmdOrCtrl+,", true, false, false, ","},
             {"CmdOrCtrl+Q", true, false, false, "q"},
             {"CommandOrControl+Shift+s", true, true, false, "s"},
             {"Alt+F4", false, false, true, "F4"},
             {"Ctrl++", true, false, false, "+"},
             {"Ctrl+Escape", true, false, false, "Escape"},
         }) {
        auto a = parse_accelerator(c.text);
        ASSERT_TRUE(a) << c.text << ": " << a.error();
        EXPECT_EQ(a->ctrl, c.ctrl) << c.text;
        EXPECT_EQ(a->shift, c.shift) << c.text;
        EXPECT_EQ(a->alt, c.alt) << c.text;
        EXPECT_EQ(a->key, c.key) << c.text;
    }
    // "Ctrl+" ends without a key, while "Ctrl++Q" has something after the plus key; neither may be
    // taken for "Ctrl++".
    for (const char* bad : {"", "Ctrl+", "Hyper+Q", "Ctrl+Space Bar", "Ctrl+F99", "Ctrl++Q"}) {
        EXPECT_FALSE(parse_accelerator(bad)) << bad;
    }
}

TEST(Assets, RequestPathsAndTypes) {
    // The root and the empty path both mean the page. Otherwise one leading slash is required and
    // removed, and a path that ends in a slash names no asset.
    EXPECT_EQ(asset_key("/"), "index.html");
    EXPECT_EQ(asset_key(""), "index.html");
    EXPECT_EQ(asset_key("/assets/index-x.js"), "assets/index-x.js");
    EXPECT_FALSE(asset_key("/assets/"));
    EXPECT_FALSE(asset_key("assets/a.js"));
    EXPECT_EQ(mime_type("index.html"), "text/html; charset=utf-8");
    EXPECT_EQ(mime_type("assets/index-C.js"), "text/javascript; charset=utf-8");
    // The extension is matched without regard to case, and a dot in a folder name does not count
    // as one.
    EXPECT_EQ(mime_type("a/B.SVG"), "image/svg+xml");
    EXPECT_EQ(mime_type("a.b/README"), "application/octet-stream");
}

TEST(Assets, TheFrontEndIsEmbeddedSortedAndInflatesToItsRecordedSize) {
    auto table = web_assets();
    ASSERT_FALSE(table.empty());
    // Strictly less also rules out two entries with the same path.
    for (std::size_t i = 1; i < table.size(); ++i) EXPECT_LT(table[i - 1].path, table[i].path);
    for (const auto& a : table) {
        auto bytes = inflate(a);
        ASSERT_TRUE(bytes) << a.path;
        EXPECT_EQ(bytes->size(), a.size) << a.path;
        // Addresses are compared, so the lookup must return the table's own entry and web_assets()
        // must give a view of that table, not a copy.
        EXPECT_EQ(find_web_asset(a.path), &a);
    }
    const WebAsset* page = find_web_asset("index.html");
    ASSERT_NE(page, nullptr);
    auto html = inflate(*page);
    EXPECT_NE(html->find("<div id=\"root\">"), std::string::npos);
    // Every script and style sheet the page names is embedded.
    std::regex ref(R"re((?:src|href)="\./([^"]+)")re");
    // The captured group starts after "./", which makes it a table key: "./assets/a.js" is looked
    // up as "assets/a.js".
    for (std::sregex_iterator it(html->begin(), html->end(), ref), end; it != end; ++it) {
        EXPECT_NE(find_web_asset((*it)[1].str()), nullptr) << (*it)[1].str();
    }
    EXPECT_EQ(find_web_asset("INDEX.HTML"), nullptr);
    EXPECT_EQ(find_web_asset("/index.html"), nullptr);
}

TEST(Assets, ADamagedStreamIsRefused) {
    const WebAsset* page = find_web_asset("index.html");
    ASSERT_NE(page, nullptr);
    std::vector<std::uint8_t> broken(page->gz, page->gz + page->gz_size);
    // Flipping all eight bits changes the byte whatever it was. The damaged asset points into this
    // vector, which has to outlive it.
    broken[broken.size() / 2] ^= 0xFF;
    WebAsset damaged{page->path, broken.data(), broken.size(), page->size};
    EXPECT_FALSE(inflate(damaged));
    WebAsset truncated{page->path, page->gz, page->gz_size / 2, page->size};
    EXPECT_FALSE(inflate(truncated));
    // The stream itself is intact here; only the recorded size is one too small, so inflate has to
    // compare it with what it unpacked.
    WebAsset wrong_size{page->path, page->gz, page->gz_size, page->size - 1};
    EXPECT_FALSE(inflate(wrong_size));
}
