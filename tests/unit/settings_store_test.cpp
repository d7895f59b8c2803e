// Settings store: the merge over defaults, the file's layout, loading and concurrent saves.
#include "server/settings_store.hpp"

#include "common/json.hpp"
#include "common/json_raw.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace tolvane {
namespace {

// The saved value wins wherever it exists, including null and an empty list; filling goes deeper
// just where both sides hold an object. In the nested row, accent keeps "#111", text is added
// inside colors, and size is added at the top.
TEST(DeepFill, Table) {
    struct Row {
        const char* name;
        const char* target;
        const char* defaults;
        const char* want;  // compact, keys sorted
    } rows[] = {
        {"never saved reads as defaults", "{}", R"({"a":1,"b":{"c":2}})", R"({"a":1,"b":{"c":2}})"},
        {"nested object filled", R"({"colors":{"accent":"#111"}})", R"({"colors":{"accent":"#fff","text":"#000"},"size":3})",
         R"({"colors":{"accent":"#111","text":"#000"},"size":3})"},
        {"saved empty list wins", R"({"items":[]})", R"({"items":[1,2,3]})", R"({"items":[]})"},
        {"saved null stays", R"({"x":null})", R"({"x":5})", R"({"x":null})"},
        {"object on one side only", R"({"x":"text"})", R"({"x":{"y":1}})", R"({"x":"text"})"},
        {"default scalar vs saved object", R"({"x":{"y":1}})", R"({"x":7})", R"({"x":{"y":1}})"},
        {"extra keys survive", R"({"mine":true})", R"({"a":1})", R"({"a":1,"mine":true})"},
        {"deep nesting", R"({"a":{"b":{"c":{}}}})", R"({"a":{"b":{"c":{"d":1},"e":2}}})", R"({"a":{"b":{"c":{"d":1},"e":2}}})"},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto target = json::parse(r.target)->as_object();
        deepFill(target, json::parse(r.defaults)->as_object());
        EXPECT_EQ(json::toString(target, {.sortKeys = true}), r.want);
    }
}

TEST(IndentedRaw, KeepsOrderSpellingAndEscapesHtml) {
    std::string out = "X";
    // The 1 is the depth of the value itself: its members sit at two spaces and its closing brace
    // at one. The opening brace gets no indent, because it follows whatever the caller has already
    // put in out, here the X.
    json::appendIndentedRaw(out, R"( {"b" : 1.50, "a":[ ], "c":{"<":"a&b\"c"},"d":[1,{}]} )", 1, " ");
    EXPECT_EQ(out, "X{\n  \"b\": 1.50,\n  \"a\": [],\n  \"c\": {\n   \"\\u003c\": \"a\\u0026b\\\"c\"\n  },\n"
                   "  \"d\": [\n   1,\n   {}\n  ]\n }");
}

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("tolvane-store-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    // Binary mode keeps the bytes as given on platforms that translate line ends. The unnamed
    // stream closes when the statement ends, so a newApp straight after it reads the full text.
    void writeSettings(const std::string& text) { std::ofstream(dir / "settings.json", std::ios::binary) << text; }
    std::string readSettings() {
        std::ifstream in(dir / "settings.json", std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::filesystem::path dir;
};

TEST_F(StoreTest, FileLayout) {
    auto app = newApp(dir);
    // Saved values are raw JSON text. Overlays come out sorted by name, so alpha precedes zeta,
    // but inside zeta b stays before a as saved.
    app->saved["zeta"] = R"({"b":1,  "a":"<x>"})";
    app->saved["alpha"] = "{}";
    ASSERT_FALSE(persist(*app));
    EXPECT_EQ(readSettings(), "{\n \"overlays\": {\n  \"alpha\": {},\n  \"zeta\": {\n   \"b\": 1,\n   \"a\": \"\\u003cx\\u003e\"\n"
                              "  }\n },\n \"version\": 2\n}");
    EXPECT_FALSE(std::filesystem::exists(dir / "settings.json.tmp"));
    auto empty = newApp(dir / "empty");
    ASSERT_FALSE(persist(*empty));
}

TEST_F(StoreTest, LoadTable) {
    struct Row {
        const char* name;
        const char* file;
        std::map<std::string, std::string> want;
    } rows[] = {
        {"current file", R"({"version":2,"overlays":{"a":{"x":1},"b":{"y":[1, 2]}}})", {{"a", R"({"x":1})"}, {"b", R"({"y":[1, 2]})"}}},
        {"overlays wins over headline", R"({"headline":"h","overlays":{"a":{}}})", {{"a", "{}"}}},
        {"damaged file", R"({"overlays":)", {}},
        {"overlays not an object", R"({"overlays":[1]})", {}},
        {"neither key", R"({"something":1})", {}},
        {"not an object", R"([1,2])", {}},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        writeSettings(r.file);
        // newApp loads the file as it is built, so each row needs a new one. Files it can't use
        // give an empty map rather than an error.
        auto app = newApp(dir);
        EXPECT_EQ(app->saved, r.want);
    }
}

TEST_F(StoreTest, FirstFormatMovesUnderCricketBar) {
    const std::string v1 = R"({"headline":"Old news","tickerSpeed":5,"colors":{"a":"#fff"}})";
    writeSettings(v1);
    auto app = newApp(dir);
    ASSERT_EQ(app->saved.size(), 1u);
    EXPECT_EQ(app->saved["cricket-bar"], v1);
    // Nothing here calls persist: newApp itself writes the converted file, so the next start finds
    // the current layout.
    EXPECT_EQ(readSettings(), "{\n \"overlays\": {\n  \"cricket-bar\": {\n   \"headline\": \"Old news\",\n"
                              "   \"tickerSpeed\": 5,\n   \"colors\": {\n    \"a\": \"#fff\"\n   }\n  }\n },\n"
                              " \"version\": 2\n}");
}

TEST_F(StoreTest, ConcurrentSavesEndWithTheNewestSnapshot) {
    auto app = newApp(dir);
    constexpr int kThreads = 8, kSaves = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kSaves; ++i) {
                {
                    // Guards the shared map for the edit alone. It is released before persist, so
                    // the threads' saves can overlap and a snapshot taken early may be ready to
                    // write after a newer one.
                    std::lock_guard lock(app->mu);
                    app->saved["o" + std::to_string(t)] = "{\"i\":" + std::to_string(i) + "}";
                }
                EXPECT_FALSE(persist(*app));
            }
        });
    }
    for (auto& th : threads) th.join();
    auto reloaded = newApp(dir);
    // Each thread owns one key and ends it at 39. An older snapshot written last would leave some
    // key lower.
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(json::toString(*json::parse(reloaded->saved["o" + std::to_string(t)])), "{\"i\":39}");
}

TEST_F(StoreTest, FailedSaveKeepsTheOldFile) {
    auto app = newApp(dir);
    app->saved["a"] = R"({"v":1})";
    ASSERT_FALSE(persist(*app));
    std::string before = readSettings();
    // The blocker inside keeps this folder from being empty, so a plain remove can't clear it out
    // of the way either.
    std::filesystem::create_directories(dir / "settings.json.tmp" / "blocker");  // the temporary file can't be made
    app->saved["a"] = R"({"v":2})";
    auto err = persist(*app);
    ASSERT_TRUE(err);
    EXPECT_NE(err->text.find("settings.json.tmp"), std::string::npos) << err->text;
    EXPECT_EQ(readSettings(), before);
}

}  // namespace
}  // namespace tolvane
