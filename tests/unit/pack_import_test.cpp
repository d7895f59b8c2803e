// Overlay pack import rules: slug, entry names, the description search and the id choice.
#include "catalogue/pack_import.hpp"

#include "common/json.hpp"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

// The extension goes first, then each run of characters other than ASCII letters and digits
// becomes one dash. Trimming has to come after the cut as well: 39 letters and " b" make 41
// characters, the cut to 40 leaves a dash at the end, and removing it gives 39.
TEST(PackImport, Slug) {
    struct Case {
        const char* name;
        std::string in;
        std::string want;
    };
    const Case cases[] = {
        {"file name", "Cricket Pack.zip", "cricket-pack"},
        {"runs of punctuation make one dash", "My  --  Great!!Pack (v2).zip", "my-great-pack-v2"},
        {"folder with two capitalised words", "Neon Bars", "neon-bars"},
        {"dot in a folder name is no extension", "packs.v2/Neon Bar", "packs-v2-neon-bar"},
        {"last dot only", "a.b.c", "a-b"},
        {"dot before a backslash is no extension", "v1.0\\pack", "v1-0-pack"},
        {"leading and trailing punctuation", "__pack__.zip", "pack"},
        {"non-ASCII letters", "caf\xC3\xA9 pack.zip", "caf-pack"},
        {"only an extension", ".zip", ""},
        {"only punctuation", "!!!.zip", ""},
        {"empty", "", ""},
        {"cut to 40", std::string(45, 'a'), std::string(40, 'a')},
        {"cut, then trimmed", std::string(39, 'a') + " b", std::string(39, 'a')},
        {"digits", "2024 Season.zip", "2024-season"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(slug(c.in), c.want);
    }
}

TEST(PackImport, CleanSlashPath) {
    struct Case {
        const char* in;
        const char* want;
    };
    // Cleaning works on the text alone. A relative path keeps the ".." steps it can't resolve, so
    // "a/../../b" becomes "../b" and still shows that it climbs out, while at the root they
    // vanish. Nothing left over gives "." and not an empty string.
    const Case cases[] = {
        {"a/b", "a/b"},         {"a//b/", "a/b"},      {"./a/./b", "a/b"}, {"a/../b", "b"},
        {"a/../../b", "../b"},  {"../../a", "../../a"}, {"/../a", "/a"},   {"/a/b", "/a/b"},
        {"", "."},              {"a/..", "."},         {"..", ".."},       {"...", "..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(cleanSlashPath(c.in), c.want);
    }
}

// The prefix is taken off before the rest is cleaned, and the order matters: "Pack//a.png" leaves
// "/a.png", which is absolute and skipped, though cleaning first would have hidden the doubled
// slash.
TEST(PackImport, EntryTarget) {
    struct Case {
        const char* name;
        std::string entry;
        std::string prefix;
        std::optional<std::string> want;
    };
    const std::optional<std::string> skip;
    // Device names are compared without regard to case, in each part of the path, and up to the
    // dot with blanks before it ignored, so "Com1 .js" is caught while "console.js" is not. The
    // row with a NUL passes the length 7 because the literal would otherwise end after "a".
    const Case cases[] = {
        {"top-level file", "index.html", "", "index.html"},
        {"file in the package folder", "Pack/img/a.png", "Pack/", "img/a.png"},
        {"outside the prefix", "Other/a.png", "Pack/", skip},
        {"resource-fork litter beside the package", "__MACOSX/Pack/._a.png", "Pack/", skip},
        {"folder entry", "Pack/img/", "Pack/", skip},
        {"doubled slashes and dots cleaned", "Pack/img//./a.png", "Pack/", "img/a.png"},
        {"a slash right after the prefix makes it absolute", "Pack//a.png", "Pack/", skip},
        {"climbs out", "Pack/../evil.js", "Pack/", skip},
        {"climbs out from the top", "../evil.js", "", skip},
        {"climbs and comes back", "Pack/img/../a.png", "Pack/", "a.png"},
        {"absolute", "/etc/passwd", "", skip},
        {"drive letter", "C:/evil.js", "", skip},
        {"colon anywhere", "img/a.png:stream", "", skip},
        {"cleans to nothing", "Pack/.", "Pack/", skip},
        {"device name", "con", "", skip},
        {"device name with extension", "img/NUL.txt", "", skip},
        {"device name with spaces before the extension", "Com1 .js", "", skip},
        {"device name as a folder", "aux/a.png", "", skip},
        {"superscript device", "lpt\xC2\xB9.txt", "", skip},
        {"console device", "CONOUT$", "", skip},
        {"device-like but longer", "console.js", "", "console.js"},
        {"com without a number", "com.js", "", "com.js"},
        {"part ends in a dot", "img./a.png", "", skip},
        {"name ends in a dot", "a.", "", skip},
        {"name ends in a space", "a.png ", "", skip},
        {"NUL inside", std::string("a\0b.png", 7), "", skip},
        {"dots inside a name are fine", "a..b.png", "", "a..b.png"},
        {"spaces inside are fine", "my img/a b.png", "", "my img/a b.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(entryTarget(c.entry, c.prefix), c.want);
    }
}

TEST(PackImport, FindDescription) {
    struct Case {
        const char* name;
        std::vector<std::string> names;
        // An index into names. 0 is a valid hit, so finding nothing has to be nullopt.
        std::optional<std::size_t> want;
    };
    // The shortest full name wins, which also puts the top level first: "meta.json" has 9
    // characters, "Pack/meta.json" 14 and "Long Name/meta.json" 19. On a tie the earlier entry
    // stays.
    const Case cases[] = {
        {"none", {"index.html", "meta.json.bak", "a/xmeta.json"}, std::nullopt},
        {"top level wins over a subfolder", {"sub/meta.json", "index.html", "meta.json"}, 2},
        {"shortest full name", {"Long Name/meta.json", "Pack/meta.json"}, 1},
        {"first on equal length", {"bb/meta.json", "aa/meta.json"}, 0},
        {"folder entry named meta.json is not one", {"x/meta.json/", "y/meta.json"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(findDescription(c.names), c.want);
    }
}

// The sources are tried in order: a valid id from the description, the slug of the whole folder
// prefix, then the slug of the file name. An unfit id is dropped and not repaired, so "My-Pack"
// gives the folder's "neon-bars" and not "my-pack". When all three fail the result is empty.
TEST(PackImport, ChooseId) {
    struct Case {
        const char* name;
        const char* meta;
        const char* prefix;
        const char* fileName;
        const char* want;
    };
    const Case cases[] = {
        {"meta id", R"({"id":"my-pack","name":"X"})", "Folder/", "file.zip", "my-pack"},
        {"meta id with capitals falls back to the folder", R"({"id":"My-Pack"})", "Neon Bars/", "file.zip", "neon-bars"},
        {"meta id not text", R"({"id":7})", "Neon Bars/", "file.zip", "neon-bars"},
        {"meta id too long", R"({"id":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})", "", "file.zip", "file"},
        {"top-level package takes the file name", R"({})", "", "Sponsor Ticker (2).zip", "sponsor-ticker-2"},
        {"folder of punctuation takes the file name", R"({})", "!!!/", "pack.zip", "pack"},
        {"nested folder", R"({})", "Outer/Inner Pack/", "x.zip", "outer-inner-pack"},
        {"the name never feeds the id", R"({"name":"Great Pack"})", "", "", ""},
        {"nothing usable", R"({})", "", "---.zip", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto meta = json::parse(c.meta);
        // An ASSERT and not an EXPECT, because the next line dereferences meta; a row with bad
        // JSON therefore ends the whole test and leaves the later rows unchecked.
        ASSERT_TRUE(meta);
        EXPECT_EQ(chooseId(meta->as_object(), c.prefix, c.fileName), c.want);
    }
}

}  // namespace
}  // namespace tolvane
