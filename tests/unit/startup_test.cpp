// Start-up pieces: the command line, the ping reply of a running copy, and the data folder.
#include "server/app.hpp"
#include "server/cli_options.hpp"
#include "server/data_folder.hpp"
#include "server/single_instance.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace tolvane {
namespace {

// exitStatus tells the outcomes apart: -1 for options to run with, 0 for help, 2 for arguments
// that can't be used. One or two dashes are accepted, three are not, and a port or folder may
// follow "=" or be the next argument. In the row with "extra", reading stops there, so the port
// stays 3001 and the 9 is ignored.
TEST(Options, Table) {
    struct Row {
        std::vector<std::string> args;
        int exitStatus;  // -1: runs
        int port;
        bool noBrowser;
        std::string data;
    } rows[] = {
        {{}, -1, 3000, false, ""},
        {{"-port", "3005"}, -1, 3005, false, ""},
        {{"--port=3006", "-no-browser"}, -1, 3006, true, ""},
        {{"--no-browser=false", "-data", "/tmp/x y"}, -1, 3000, false, "/tmp/x y"},
        {{"-data=rel/dir", "--no-browser=true"}, -1, 3000, true, "rel/dir"},
        {{"-port", "3001", "extra", "-port", "9"}, -1, 3001, false, ""},  // flags end at a non-flag
        {{"--", "-port", "9"}, -1, 3000, false, ""},
        {{"-h"}, 0, 0, false, ""},
        {{"--help"}, 0, 0, false, ""},
        {{"-nope"}, 2, 0, false, ""},
        {{"-port", "abc"}, 2, 0, false, ""},
        {{"-port", "70000"}, 2, 0, false, ""},
        {{"-port"}, 2, 0, false, ""},
        {{"-no-browser=maybe"}, 2, 0, false, ""},
        {{"---port=1"}, 2, 0, false, ""},
    };
    for (auto& r : rows) {
        std::string name;
        for (auto& a : r.args) name += a + " ";
        SCOPED_TRACE(name);
        auto got = parseOptions(r.args, "tolvane-studio");
        if (r.exitStatus >= 0) {
            // The result is a variant, so get_if gives null when it holds the options instead; the
            // assert has to come before the first use of the pointer.
            auto* ex = std::get_if<ExitRequest>(&got);
            ASSERT_NE(ex, nullptr);
            EXPECT_EQ(ex->status, r.exitStatus);
            EXPECT_NE(ex->message.find("Usage of tolvane-studio:"), std::string::npos);
            // An exit row has no options to check, and its port and later columns are fillers.
            continue;
        }
        auto* o = std::get_if<Options>(&got);
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o->port, r.port);
        EXPECT_EQ(o->noBrowser, r.noBrowser);
        EXPECT_EQ(o->data, r.data);
    }
}

TEST(Options, UsageNamesEveryOption) {
    std::string u = usageText("tolvane-studio");
    // Each phrase is looked for on its own, so the layout around them can change freely.
    for (const char* s : {"port for the dashboard and overlays", "don't open the dashboard on start",
                          "folder for settings (default: your user config folder)"})
        EXPECT_NE(u.find(s), std::string::npos) << s;
}

// The first word must match exactly, in case and length, and the second is the version. A bare
// first word counts as 1.0, and words after the second are ignored.
TEST(SingleInstance, VersionFromPing) {
    struct Row {
        const char* reply;
        std::optional<std::string> want;
    } rows[] = {
        {"marlowcast 4.8", "4.8"},
        {"marlowcast", "1.0"},
        {"  marlowcast\t5.0 extra", "5.0"},
        {"marlowcast 4.8\n", "4.8"},
        {"Marlowcast 4.8", std::nullopt},
        {"nginx", std::nullopt},
        {"", std::nullopt},
        {"marlowcastx 4.8", std::nullopt},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.reply);
        EXPECT_EQ(versionFromPing(r.reply), r.want);
    }
    // Only the first 64 bytes count.
    EXPECT_EQ(versionFromPing(std::string(60, ' ') + "marlowcast 4.8"), std::nullopt);
}

class DataFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        base = std::filesystem::temp_directory_path() /
               ("tolvane-df-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(base);
        std::filesystem::create_directories(base);
    }
    void TearDown() override { std::filesystem::remove_all(base); }
    // Writes the folder's own name into its settings file, so markOf can tell after a move which
    // folder the contents came from.
    void mark(const std::string& folder) {
        std::filesystem::create_directories(base / folder);
        std::ofstream(base / folder / "settings.json") << folder;
    }
    // Reads one word, which is enough because the folder names used here have no spaces; a missing
    // file gives an empty string.
    std::string markOf(const std::filesystem::path& p) {
        std::ifstream in(p / "settings.json");
        std::string s;
        in >> s;
        return s;
    }
    std::filesystem::path base;
};

TEST_F(DataFolderTest, OptionWinsAndNothingMoves) {
    mark("Marlowcast");
    // A folder named by the option is returned as given, and a legacy folder that would otherwise
    // move stays put.
    auto df = chooseDataFolder("/some/where", base);
    EXPECT_EQ(df.path, "/some/where");
    EXPECT_FALSE(df.movedFrom);
    EXPECT_TRUE(std::filesystem::exists(base / "Marlowcast"));
}

TEST_F(DataFolderTest, NewestLegacyFolderMovesOnce) {
    mark("QuillfenContentStudio");
    mark("Marlowcast");
    auto df = chooseDataFolder("", base);
    EXPECT_EQ(df.path, base / "TolvaneStudio");
    ASSERT_TRUE(df.movedFrom);
    EXPECT_EQ(*df.movedFrom, base / "QuillfenContentStudio");
    EXPECT_EQ(markOf(df.path), "QuillfenContentStudio");
    // One legacy folder moves and the older one is left as it was; the two are not merged.
    EXPECT_TRUE(std::filesystem::exists(base / "Marlowcast"));

    auto again = chooseDataFolder("", base);  // the new folder exists now: nothing more moves
    EXPECT_FALSE(again.movedFrom);
    EXPECT_TRUE(std::filesystem::exists(base / "Marlowcast"));
}

TEST_F(DataFolderTest, OldestNameMovesWhenAlone) {
    mark("Marlowcast");
    auto df = chooseDataFolder("", base);
    EXPECT_EQ(markOf(df.path), "Marlowcast");
    EXPECT_EQ(*df.movedFrom, base / "Marlowcast");
}

TEST_F(DataFolderTest, NoLegacyFolderNoBase) {
    auto df = chooseDataFolder("", base);
    EXPECT_EQ(df.path, base / "TolvaneStudio");
    EXPECT_FALSE(df.movedFrom);
    // Without a base folder the data goes below the current directory.
    EXPECT_EQ(chooseDataFolder("", std::nullopt).path, std::filesystem::path(".") / "TolvaneStudio");
}

TEST(App, NewAppMakesFoldersAndDistinctBootStamps) {
    auto dir = std::filesystem::temp_directory_path() / "tolvane-app-test";
    std::filesystem::remove_all(dir);
    auto a = newApp(dir);
    // Built straight after the first on the same folder: the stamps must differ even then, and the
    // subfolders already there must be no obstacle.
    auto b = newApp(dir);
    EXPECT_NE(a->boot, b->boot);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "overlays"));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "library"));
    EXPECT_EQ(a->settingsPath, dir / "settings.json");
    EXPECT_NE(a->web.open("index.html"), nullptr);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tolvane
