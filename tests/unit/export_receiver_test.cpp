// Export receiver: folder names, the still name rule, the Origin rule, the description's decoding,
// the instructions texts, the export-root test, the selection rule and failures of the upload itself.
#include "export/export_receiver.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <fstream>

namespace tolvane {
namespace {

namespace fs = std::filesystem;

/// A fresh folder under the system's temp folder, removed with the fixture.
struct TempDir {
    fs::path path;
    // The folder name includes the test's name, so tests don't meet in it, and it is emptied first
    // in case an earlier run left files behind. Tests declare this object first, so it is
    // destroyed last, after the uploads that work inside it.
    TempDir() {
        path = fs::temp_directory_path() /
               ("export-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempDir() { fs::remove_all(path); }
};

TEST(ExportNames, SafeFolderName) {
    struct Row {
        std::string name, input, want;
    };
    // Some literals are split in two because a hex escape takes in every hex digit after it:
    // "\x01c" would be the single character 0x1C, and "\xFFb" would not fit in a character at all.
    const Row rows[] = {
        {"outer spaces and dots go, the trailing hyphen stays", "  ..Nets: semi/final*  ", "Nets- semi-final-"},
        {"only spaces", "    ", "Nets scorecard"},
        {"only dots", " ... ", "Nets scorecard"},
        {"every reserved character", "a<>:\"/\\|?*b", "a---------b"},
        {"control characters", "a\tb\x01" "c\x7f", "a-b-c\x7f"},
        {"Unicode white space is trimmed", "\xC2\xA0\xE3\x80\x80Nets\xE2\x80\x83", "Nets"},
        {"dots and spaces inside stay", "Final . v2", "Final . v2"},
        {"60 characters, not bytes", std::string(30, 'x') + [] {
             // 30 + 40 = 70 characters in 110 bytes are cut to 60 characters in 90 bytes. Counting
             // bytes would cut earlier and could split a two-byte character.
             std::string s;
             for (int i = 0; i < 40; ++i) s += "\xC3\xA9";
             return s;
         }(),
         std::string(30, 'x') + [] {
             std::string s;
             for (int i = 0; i < 30; ++i) s += "\xC3\xA9";
             return s;
         }()},
        {"invalid UTF-8 becomes U+FFFD", "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // In the first row the outer blanks and dots go, and then ":", "/" and "*" each become one
        // hyphen, so the final hyphen comes from the star and stays. Nine reserved characters give
        // nine hyphens; they are not merged. If trimming leaves nothing, the name is "Nets
        // scorecard". The character 0x7F is kept.
        EXPECT_EQ(safeFolderName(row.input), row.want);
    }
}

TEST(ExportNames, FolderNameAndStamp) {
    std::tm t{};
    // std::tm counts years from 1900 and months from 0, so 4 is May and the folder reads
    // 2024-05-01.
    t.tm_year = 2024 - 1900;
    t.tm_mon = 4;
    t.tm_mday = 1;
    t.tm_hour = 18;
    t.tm_min = 7;
    t.tm_sec = 9;
    EXPECT_EQ(exportFolderName("Nets", t, 1), "Nets 2024-05-01 18-07-09");
    // The last argument is the number of the try: the first adds nothing, later ones add their
    // number, so two exports in the same second can get different folders.
    EXPECT_EQ(exportFolderName("Nets", t, 2), "Nets 2024-05-01 18-07-09 (2)");
}

TEST(ExportNames, StillNameRule) {
    struct Row {
        std::string name;
        bool ok;
    };
    // Up to 80 characters may stand before a lower-case ".png", and at least one must. So "..png"
    // passes with "." as its stem, while ".png" has none. Blanks, slashes and non-ASCII letters
    // are refused, so an accepted name can't lead into another folder.
    const Row rows[] = {
        {"001_0m00s00f.png", true}, {"a-b.c.png", true},        {"..png", true},
        {std::string(80, 'a') + ".png", true},                  {std::string(81, 'a') + ".png", false},
        {".png", false},            {"SHOT.PNG", false},        {"shot 1.png", false},
        {"a.png.txt", false},       {"../evil.png", false},     {"\xC3\xA9.png", false},
        {"", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(isStillName(row.name), row.ok);
    }
}

TEST(ExportOrigin, Rule) {
    struct Row {
        std::string origin;
        bool ok;
    };
    // An empty origin stands for a request that sent none and is allowed. Otherwise the host must
    // match exactly: other letter case, a longer name that merely begins with "localhost" and
    // another loopback address are refused. A port may be missing but must be a number, and a user
    // part or path doesn't change the answer.
    const Row rows[] = {
        {"", true},
        {"http://localhost:3000", true},
        {"http://127.0.0.1:3000", true},
        {"https://[::1]:3000", true},
        {"http://localhost", true},
        {"http://user@localhost:1/path", true},
        {"null", false},
        {"http://evil.example", false},
        {"http://localhost.evil.example", false},
        {"http://LOCALHOST:3000", false},
        {"http://127.0.0.2", false},
        {"http://localhost:port", false},
        {"localhost:3000", false},
        {"http:localhost", false},
        {"file://", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.origin);
        EXPECT_EQ(exportOriginAllowed(row.origin), row.ok);
    }
}

TEST(ExportMetaDecoding, Table) {
    struct Row {
        std::string name;
        // The parts are decoded in turn into the same object, as when an upload carries the
        // description more than once.
        std::vector<std::string> parts;  // decoded one over the other
        bool ok;
        std::string want;  // a summary of the result when ok
    };
    // Fields nobody set show as 0 or as nothing between the bars, so a row also proves what was
    // left alone. Markers and chapters add text only when present.
    auto summary = [](const ExportMeta& m) {
        std::string s = m.name + "|" + std::to_string(m.timebase) + (m.ntsc ? "n" : "") + "|" + std::to_string(m.width) +
                        "x" + std::to_string(m.height) + "|" + std::to_string(m.duration) + "|" + m.video + "|";
        for (const auto& c : m.clips) s += c.file + "@" + std::to_string(c.start) + "-" + std::to_string(c.end) + ",";
        for (const auto& q : m.sequences) {
            s += "[" + q.name + ":";
            for (const auto& c : q.clips) s += c.file + "@" + std::to_string(c.start) + "-" + std::to_string(c.end) + ",";
            s += "]";
        }
        for (const auto& k : m.markers) s += "<" + k.name + "/" + k.comment + "@" + std::to_string(k.in) + ">";
        if (!m.chapters.empty()) s += "{" + m.chapters + "}";
        return s;
    };
    // In the row with two descriptions, timebase 50 replaces 25, the null name keeps "one", and
    // the clip list is replaced as a whole: b.png shows 0-0, with nothing left over from the 0-1
    // of the clip before it. The markers row uses the delimiter j because its text contains a
    // closing bracket followed by a quote, which would end a plain raw string.
    const Row rows[] = {
        {"every key",
         {R"({"name":"Nets","timebase":30,"ntsc":true,"width":1920,"height":1080,"duration":900,"video":"v.mp4",
              "clips":[{"file":"a.png","start":0,"end":45}],
              "sequences":[{"name":"Batter box","clips":[{"file":"b.png","start":1,"end":2}]}],"other":{"x":[1]}})"},
         true, "Nets|30n|1920x1080|900|v.mp4|a.png@0-45,[Batter box:b.png@1-2,]"},
        {"keys in any case", {R"({"NAME":"x","TimeBase":25,"Clips":[{"FILE":"a.png","Start":3,"END":4}]})"}, true,
         "x|25|0x0|0||a.png@3-4,"},
        {"a second description over the first",
         {R"({"name":"one","timebase":25,"clips":[{"file":"a.png","start":0,"end":1}]})",
          R"({"timebase":50,"name":null,"clips":[{"file":"b.png"}]})"},
         true, "one|50|0x0|0||b.png@0-0,"},
        {"null list empties, null element is empty", {R"({"clips":[{"file":"a.png"}]})", R"({"clips":null,"sequences":[null]})"},
         true, "|0|0x0|0||[:]"},
        {"null document", {"null"}, true, "|0|0x0|0||"},
        {"markers and chapters",
         {R"j({"markers":[{"name":"SIX! Jo 42 (27)","comment":"c","in":450},{"IN":3},null],"Chapters":"0:00 Start\n0:42 OUT! Jo"})j"},
         true, "|0|0x0|0||<SIX! Jo 42 (27)/c@450></@3></@0>{0:00 Start\n0:42 OUT! Jo}"},
        {"marker frame as text", {R"({"markers":[{"in":"450"}]})"}, false, ""},
        {"chapters not text", {R"({"chapters":["0:00 Start"]})"}, false, ""},
        {"number as text", {R"({"timebase":"30"})"}, false, ""},
        {"fraction", {R"({"width":1920.5})"}, false, ""},
        {"exponent", {R"({"width":1e3})"}, false, ""},
        {"beyond 64 bits", {R"({"duration":9223372036854775808})"}, false, ""},
        {"clip not an object", {R"({"clips":["a.png"]})"}, false, ""},
        {"list not a list", {R"({"sequences":{}})"}, false, ""},
        {"not an object", {"[1]"}, false, ""},
        {"text after the value", {R"({"name":"x"} x)"}, false, ""},
        {"not JSON", {"{"}, false, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ExportMeta m;
        bool ok = true;
        // The && skips the remaining parts once one has failed. What a failed decoding leaves in m
        // is not specified here, so the summary is compared only after success.
        for (const auto& p : row.parts) ok = ok && decodeExportMeta(p, m);
        EXPECT_EQ(ok, row.ok);
        if (ok && row.ok) EXPECT_EQ(summary(m), row.want);
    }
}

TEST(ExportInstructions, Texts) {
    for (std::size_t sets : {1u, 2u, 3u}) {
        SCOPED_TRACE(sets);
        std::string text = instructionsText(sets, "");
        // The heading has 31 characters, and the line under it must be just as long.
        EXPECT_TRUE(text.starts_with("HOW TO USE THIS IN PREMIERE PRO\r\n" + std::string(31, '=') + "\r\n\r\n"));
        // Every line feed needs a carriage return before it. Testing i > 0 first keeps text[i - 1]
        // inside the string.
        for (std::size_t i = 0; i < text.size(); ++i)
            if (text[i] == '\n') ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "bare line feed at " << i;
        // The advice about a single sequence makes sense only with several sets of graphics, so it
        // must be absent for one.
        EXPECT_EQ(text.find("ONE Premiere sequence") != std::string::npos, sets > 1);
        auto steps = {text.find("\r\n1. "), text.find("\r\n2. "), text.find("\r\n3. "), text.find("\r\nTips\r\n")};
        EXPECT_TRUE(std::is_sorted(steps.begin(), steps.end()));
        // npos is the largest value there is, so a missing "Tips" would still count as sorted at
        // the end. This check catches that.
        EXPECT_EQ(std::count(steps.begin(), steps.end(), std::string::npos), 0);
        EXPECT_TRUE(text.ends_with(".\r\n"));
    }
    // The closing line appears only when a video name is given; with an empty name the text ends
    // after the tips.
    EXPECT_TRUE(instructionsText(1, "nets 1.mp4").ends_with(".\r\n\r\nMade to go over: nets 1.mp4\r\n"));
}

TEST(ExportFolders, InsideExports) {
    TempDir tmp;
    // None of these folders is created, so the answer has to come from the paths alone.
    const std::vector<fs::path> roots = {tmp.path / "Docs" / "Exports", tmp.path / "data" / "exports"};
    struct Row {
        std::string name;
        fs::path path;
        bool inside;
    };
    const Row rows[] = {
        {"a root itself", roots[0], true},
        {"a folder in the second root", roots[1] / "Nets 2024-05-01 18-07-09", true},
        {"with a trailing separator", roots[0] / "x" / "", true},
        {"climbing back in", roots[0] / "x" / ".." / ".." / "Exports" / "y", true},
        {"climbing out", roots[0] / ".." / "elsewhere", false},
        {"a sibling with the same prefix", tmp.path / "Docs" / "Exports2", false},
        {"the parent", tmp.path / "Docs", false},
        {"relative", "Exports", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Paths are resolved before they are compared: "Exports/x/../../Exports/y" comes back to
        // "Exports/y" and is inside. The comparison goes by whole folder names, since "Exports2"
        // also begins with the text "Exports". A relative path is never inside.
        EXPECT_EQ(insideExports(roots, row.path), row.inside);
    }
}

TEST(ExportFolders, SelectableName) {
    TempDir tmp;
    std::ofstream(tmp.path / "Nets.xml") << "x";
    // This file does exist, so the empty result for it below is due to the quote in its name and
    // not to a missing file.
    std::ofstream(tmp.path / "a\"b.xml") << "x";
    struct Row {
        std::string select, want;
    };
    const Row rows[] = {
        {"Nets.xml", "Nets.xml"},  {"../../Nets.xml", "Nets.xml"}, {"C:\\x\\Nets.xml", "Nets.xml"},
        {"missing.xml", ""},       {"a\"b.xml", ""},                {"..", ""},
        {".", ""},                 {"", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.select);
        // Only the part after the last slash or backslash is used and then looked up in the folder
        // itself, so "../../Nets.xml" selects the Nets.xml in here. An empty result means there is
        // nothing to select.
        EXPECT_EQ(selectableName(tmp.path, row.select), row.want);
    }
}

TEST(ExportUpload, FailuresOfTheFolders) {
    TempDir tmp;
    // A regular file in the place of a parent folder makes creating anything below it fail for
    // every user, even one to whom permissions don't apply.
    std::ofstream(tmp.path / "blocked") << "a file where a folder should be";

    // No root can be made.
    {
        ExportUpload up("b");
        // begin() returns a failure or nothing, so a value here means that neither root could be
        // made.
        auto f = up.begin({tmp.path / "blocked" / "Exports", tmp.path / "blocked" / "exports"});
        ASSERT_TRUE(f);
        EXPECT_EQ(f->status, 500u);
        EXPECT_EQ(f->message, "Couldn't create the Exports folder");
    }
    // The first root that can be made wins; a still whose file can't be created fails the upload
    // and takes the staging folder with it.
    {
        ExportUpload up("b");
        // The first root fails as above and the second is taken; a root that can't be made is no
        // error as long as a later one can.
        ASSERT_FALSE(up.begin({tmp.path / "blocked" / "Exports", tmp.path / "exports"}));
        fs::path staging = up.stagingFolder();
        EXPECT_EQ(staging.parent_path(), tmp.path / "exports");
        EXPECT_TRUE(staging.filename().string().starts_with(".export-"));
        // A folder that already has the still's name makes creating the file fail.
        fs::create_directory(staging / "a.png");
        EXPECT_FALSE(up.feed("--b\r\nContent-Disposition: form-data; name=files; filename=a.png\r\n\r\nPNG"));
        // The connection itself ended well, hence true, but the failure met while feeding is kept
        // and reported here, and the staging folder is gone by the time this returns.
        auto r = up.finish(true);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "Couldn't save the graphics");
        EXPECT_FALSE(fs::exists(staging));
    }
    // An upload dropped half-way leaves nothing either.
    {
        // The path is copied out because the upload is destroyed at the inner brace, without
        // finish() ever being called; its destructor has to clean up.
        fs::path staging;
        {
            ExportUpload up("b");
            ASSERT_FALSE(up.begin({tmp.path / "exports"}));
            staging = up.stagingFolder();
            // No closing boundary has come yet, so the part is still open, but the file must
            // already exist: stills go to disk as they arrive.
            EXPECT_TRUE(up.feed("--b\r\nContent-Disposition: form-data; name=files; filename=a.png\r\n\r\nPNG"));
            EXPECT_TRUE(fs::exists(staging / "a.png"));
        }
        EXPECT_FALSE(fs::exists(staging));
    }
    // The root stays, but nothing may be left in it from either the failed upload or the dropped
    // one.
    EXPECT_TRUE(fs::is_empty(tmp.path / "exports"));
}

}  // namespace
}  // namespace tolvane
