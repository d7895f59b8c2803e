// The image library's name rules: cleaning uploaded names, URL segments, plain names and free names.
#include "library/image_library.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

namespace tolvane::library {
namespace {

namespace fs = std::filesystem;

// Covers the path a picture takes from a name typed by a user to a file in the library folder. The
// first tests are tables over pure text functions that touch no disk. The later ones work in a
// temporary folder, where names already taken push new files to a numbered name, and where
// storing, listing and deleting are run in sequence on the same files.
TEST(ImageLibrary, SafeAssetName) {
    struct Case {
        const char* name;
        std::string in;
        std::string want;
    };
    // The order of steps shows in the row that is cut after trimming. The leading dash goes first,
    // leaving 59 letters, a space and "b", which is 61 characters. The cut to 60 then drops the
    // "b", and the space stays because nothing trims again.
    const Case cases[] = {
        {"two words, capital extension", "My Logo.PNG", "My Logo.png"},
        {"only punctuation", "!!!.jpg", "image.jpg"},
        {"folder part with slashes", "team/logos/lion.png", "lion.png"},
        {"folder part with backslashes", "C:\\Users\\sam\\lion.png", "lion.png"},
        {"drive prefix without a folder", "D:lion.png", "lion.png"},
        {"trailing slashes ignored", "logos/lion.png//", "lion.png"},
        {"dots in the stem", "team.logo.v2.webp", "team-logo-v2.webp"},
        {"each non-ASCII character is one dash", "caf\xC3\xA9 \xE2\x98\x95.gif", "caf.gif"},
        {"non-ASCII in the middle", "a\xC3\xA9\xC3\xA9" "b.png", "a--b.png"},
        {"invalid UTF-8 bytes count one each", "a\xFF\xFE" "b.png", "a--b.png"},
        {"cut sequence counts one per byte", "a\xE2\x98" "b.png", "a--b.png"},
        {"kept characters", "Team_A - 2024.svg", "Team_A - 2024.svg"},
        {"trimmed ends", " _-logo-_ .png", "logo.png"},
        {"stem cut to 60", std::string(70, 'x') + ".png", std::string(60, 'x') + ".png"},
        {"cut after trimming, not trimmed again", "-" + std::string(59, 'a') + " b.png", std::string(59, 'a') + " .png"},
        {"no extension", "logo", "logo"},
        {"extension only", ".png", "image.png"},
        {"empty", "", "image."},
        {"extension kept as typed but lower-cased", "x.JpEg", "x.jpeg"},
        {"percent and plus signs", "50%+off.png", "50--off.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(safeAssetName(c.in), c.want);
    }
}

// The letter case of the extension doesn't matter, and an unknown one gives an empty type. A dot
// in a folder part is no extension, so "a.png/b" has no type.
TEST(ImageLibrary, ImageType) {
    struct Case {
        const char* in;
        std::string_view want;
    };
    const Case cases[] = {
        {"a.png", "image/png"},     {"a.JPG", "image/jpeg"},     {"a.jpeg", "image/jpeg"}, {"a.gif", "image/gif"},
        {"a.WebP", "image/webp"},   {"a.svg", "image/svg+xml"},  {"a.txt", ""},            {"a.svgz", ""},
        {"png", ""},                {"a.png/b", ""},             {"a.png\\b", ""},         {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(imageType(c.in), c.want);
    }
}

// The name becomes one segment of a URL, so a slash in it must be escaped or it would split the
// path. Non-ASCII text is escaped byte by byte, which turns "é" into %C3%A9.
TEST(ImageLibrary, EscapePathSegment) {
    EXPECT_EQ(escapePathSegment("My Logo.png"), "My%20Logo.png");
    EXPECT_EQ(escapePathSegment("a/b?c#d;e,f%g.png"), "a%2Fb%3Fc%23d%3Be%2Cf%25g.png");
    EXPECT_EQ(escapePathSegment("keep-._~$&+:=@.png"), "keep-._~$&+:=@.png");
    EXPECT_EQ(escapePathSegment("caf\xC3\xA9.png"), "caf%C3%A9.png");
}

TEST(ImageLibrary, PlainNames) {
    struct Case {
        const char* name;
        // A std::string can hold the NUL of the last row. Its length of 9 is given there because a
        // plain literal would end at the NUL and read as "logo".
        std::string in;
        bool want;
    };
    const Case cases[] = {
        {"plain", "logo.png", true},
        {"with space", "my logo.png", true},
        {"two dots inside a name", "a..b.png", true},
        {"empty", "", false},
        {"folder part", "sub/logo.png", false},
        {"backslash", "sub\\logo.png", false},
        {"dot", ".", false},
        {"dot dot", "..", false},
        {"drive prefix", "C:logo.png", false},
        {"alternate stream", "logo.png:evil", false},
        {"NUL", std::string("logo\0.png", 9), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isPlainName(c.in), c.want);
    }
}

// Each test gets its own folder, named after the clock, so files from one don't change the free
// names seen by another.
class LibraryFolder : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("tolvane-library-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        fs::create_directories(dir);
    }
    void TearDown() override {
        // The error code form doesn't throw, so a failed cleanup can't fail the test.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // The stream closes at the end of the statement, so the file exists when the call returns.
    void touch(const std::string& name) { std::ofstream(dir / name) << "x"; }
    fs::path dir;
};

// The number goes before the extension, or at the end if there is none. Each step takes the name
// just handed out, so the next call has to move on.
TEST_F(LibraryFolder, FreeNameCountsFromTwo) {
    EXPECT_EQ(freeName(dir, "logo.png"), "logo.png");
    touch("logo.png");
    EXPECT_EQ(freeName(dir, "logo.png"), "logo-2.png");
    touch("logo-2.png");
    fs::create_directory(dir / "logo-3.png");  // a folder takes the name too
    EXPECT_EQ(freeName(dir, "logo.png"), "logo-4.png");
    touch("image");
    EXPECT_EQ(freeName(dir, "image"), "image-2");
}

TEST_F(LibraryFolder, StoreListDelete) {
    // Plays the part of an upload: the bytes go to a part file first, and storeImage then takes
    // that file over. The stream is closed before the call, so the file already has its full size.
    auto store = [&](const std::string& text) {
        std::ofstream(dir / ".upload.part") << text;
        return storeImage(dir, "a.png", dir / ".upload.part", text.size());
    };
    auto first = store("one");
    ASSERT_TRUE(first);
    auto second = store("three");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->name, "a-2.png");
    EXPECT_EQ(second->size, 5u);
    // The part file must be gone after a store, which also leaves its name free for the next
    // upload.
    EXPECT_FALSE(fs::exists(dir / ".upload.part"));
    // Make the first one clearly older, and put in files that are not listed.
    fs::last_write_time(dir / "a.png", fs::last_write_time(dir / "a.png") - std::chrono::hours(1));
    touch("notes.txt");
    fs::create_directory(dir / "folder.png");

    // The newest file comes first. The text file is left out for its extension and the folder
    // although its name ends in .png, so two of the four entries remain.
    auto list = listAssets(dir);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "a-2.png");
    EXPECT_EQ(list[1].name, "a.png");
    EXPECT_EQ(list[1].size, 3u);
    // The time depends on when the test runs, so the expected object borrows it from the entry
    // itself.
    EXPECT_EQ(boost::json::value(list[0].toJson()),
              boost::json::value({{"name", "a-2.png"}, {"url", "/library/a-2.png"}, {"size", 5}, {"modified", list[0].modified}}));

    EXPECT_EQ(deleteImage(dir, "notes.txt").status, 204u);  // any extension can be deleted
    EXPECT_EQ(deleteImage(dir, "notes.txt").status, 404u);
    // A name with a folder part gets the same 404 as a file that doesn't exist, and nothing is
    // removed.
    EXPECT_EQ(deleteImage(dir, "../a.png").status, 404u);
    EXPECT_TRUE(fs::exists(dir / "a.png"));
    // A folder that doesn't exist lists as empty instead of failing.
    EXPECT_EQ(listAssets(dir / "missing").size(), 0u);
}

}  // namespace
}  // namespace tolvane::library
