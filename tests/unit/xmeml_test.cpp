// The Premiere timeline writer: the exact document, its numbering, path URLs, and that a real XML
// parser reads it back with every still in its place.
#include "export/xmeml.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tolvane {
namespace {

// Fixes a landscape 1920 by 1080 frame and leaves the markers and chapters at their defaults, so a
// test that needs a portrait frame, markers or chapters sets them on the returned value.
ExportMeta metaOf(std::int64_t timebase, bool ntsc, std::int64_t duration) {
    ExportMeta m;
    m.timebase = timebase;
    m.ntsc = ntsc;
    m.width = 1920;
    m.height = 1080;
    m.duration = duration;
    return m;
}

ExportSeq setOf(std::string name, std::vector<ExportClip> clips) { return ExportSeq{std::move(name), std::move(clips)}; }

/// Every id="…" value in document order.
std::vector<std::string> ids(const std::string& doc) {
    std::vector<std::string> out;
    // The leading space ties the match to an attribute called exactly id. The pattern is five
    // characters long, hence at + 5 for the first character of the value, which then runs up to
    // the next quote.
    for (std::size_t at = doc.find(" id=\""); at != std::string::npos; at = doc.find(" id=\"", at + 1)) {
        std::size_t start = at + 5;
        out.push_back(doc.substr(start, doc.find('"', start) - start));
    }
    return out;
}

std::size_t count(const std::string& doc, const std::string& what) {
    std::size_t n = 0;
    // The search resumes one character after each hit, so overlapping matches count too: "aa"
    // occurs twice in "aaa".
    for (std::size_t at = doc.find(what); at != std::string::npos; at = doc.find(what, at + 1)) ++n;
    return n;
}

// Compares the whole document, so any change in element order, line breaks or escaping fails here.
// The other tests look only at parts of the output or at what a parser reads from it.
TEST(Xmeml, OneStillDocumentByteForByte) {
    // The same rate block is expected five times: in the sequence, its timecode, its format, the
    // clip item and the file.
    const std::string rate = "<rate><timebase>25</timebase><ntsc>FALSE</ntsc></rate>";
    const std::string timecode =
        "<timecode>" + rate + "<string>00:00:00:00</string><frame>0</frame><displayformat>NDF</displayformat></timecode>";
    const std::string format = "<format><samplecharacteristics>" + rate +
                               "<width>1920</width><height>1080</height><anamorphic>FALSE</anamorphic>"
                               "<pixelaspectratio>square</pixelaspectratio><fielddominance>none</fielddominance>"
                               "</samplecharacteristics></format>";
    const std::string want =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE xmeml>\n<xmeml version=\"4\">\n"
        "<sequence id=\"sequence-1\"><name>Nets &amp; more</name><duration>100</duration>" + rate + timecode +
        "\n<media><video>" + format + "\n"
        "<track>\n"
        "<clipitem id=\"clipitem-1\"><name>001_a.png</name><enabled>TRUE</enabled><duration>45</duration>" + rate +
        "<start>45</start><end>90</end><in>0</in><out>45</out><alphatype>straight</alphatype>"
        "<file id=\"file-1\"><name>001_a.png</name><pathurl>file://localhost/C%3a/Ex/001_a.png</pathurl>" + rate +
        "<duration>45</duration><media><video><samplecharacteristics><width>1920</width><height>1080</height>"
        "</samplecharacteristics></video></media></file></clipitem>\n"
        "<enabled>TRUE</enabled><locked>FALSE</locked></track>\n"
        "</video></media></sequence>\n"
        "</xmeml>\n";
    // With a single set the clips sit directly in the outer sequence and the set's name is not
    // written, which is why it is called "ignored". The still runs from frame 45 to 90, so its
    // duration and out point are 90 - 45 = 45 and its in point is 0, while the sequence keeps the
    // 100 frames from the meta.
    EXPECT_EQ(buildXMEML("Nets & more", {setOf("ignored", {{"001_a.png", 45, 90}})}, "C:\\Ex", metaOf(25, false, 100)),
              want);
}

TEST(Xmeml, NestedSetWrapperByteForByte) {
    // Two sets make the writer wrap each one in a clip item holding a nested sequence. The wrapper
    // spans the whole export, so 300 frames are expected even though the last still of the second
    // set ends at frame 9.
    std::string doc = buildXMEML("N", {setOf("Batter box", {{"a.png", 0, 5}}), setOf("Score <box>", {{"b.png", 5, 9}})},
                                 "C:\\E", metaOf(60, false, 300));
    const std::string rate = "<rate><timebase>60</timebase><ntsc>FALSE</ntsc></rate>";
    // The second wrapper is clipitem-3 because the first wrapper took 1 and its still took 2. Its
    // sequence is sequence-3, after the outer sequence and the first set's.
    EXPECT_NE(doc.find("\n<track>\n<clipitem id=\"clipitem-3\"><name>Score &lt;box&gt;</name><enabled>TRUE</enabled>"
                       "<duration>300</duration>" + rate + "<start>0</start><end>300</end><in>0</in><out>300</out>\n"
                       "<sequence id=\"sequence-3\"><name>Score &lt;box&gt;</name><duration>300</duration>" + rate),
              std::string::npos);
    // The closing order, from the inside out: the set's track and sequence, the wrapping clip
    // item, then the outer track and sequence. Each track writes its enabled and locked flags
    // after its clip items.
    EXPECT_NE(doc.find("</clipitem>\n<enabled>TRUE</enabled><locked>FALSE</locked></track>\n"
                       "</video></media></sequence>\n</clipitem>\n"
                       "<enabled>TRUE</enabled><locked>FALSE</locked></track>\n</video></media></sequence>\n</xmeml>\n"),
              std::string::npos);
}

TEST(Xmeml, NumberingAndContent) {
    // The apostrophe and ampersand take different routes into a pathurl: the apostrophe is
    // percent-encoded as %27, while the ampersand is legal in the URL and is escaped afterwards
    // for XML as &amp;.
    const std::string folder = "C:\\Users\\Jo\\Exports\\Jo's & Co 2024-05-01 18-07-09";
    struct Row {
        std::string name;
        std::string exportName;
        std::vector<ExportSeq> sets;
        ExportMeta meta;
        // Expected in document order, so a wrapper's number comes before those of the sequence and
        // clips inside it.
        std::vector<std::string> wantIds;
        std::vector<std::pair<std::string, std::size_t>> wantCounts;  // text, times it appears
    };
    // Sequences, clip items and files are counted separately across the whole document. Each
    // non-empty set of several adds two tracks, one outer and one nested, so two sets give 4. An
    // empty set uses up no number, so the set after it becomes sequence-3. A PNG used twice gets
    // two file elements, file-1 and file-2. The count of 5 for the 29.97 rate covers the sequence,
    // timecode, format, clip item and file.
    const Row rows[] = {
        {"one set of three clips", "N", {setOf("", {{"a.png", 0, 10}, {"b.png", 10, 20}, {"c.png", 20, 30}})},
         metaOf(30, false, 30),
         {"sequence-1", "clipitem-1", "file-1", "clipitem-2", "file-2", "clipitem-3", "file-3"},
         {{"<track>", 1}, {"<ntsc>TRUE", 0}}},
        {"two sets", "N",
         {setOf("Batter box", {{"a.png", 0, 10}, {"b.png", 10, 20}}),
          setOf("Score box", {{"c.png", 0, 5}, {"d.png", 5, 6}, {"e.png", 6, 9}})},
         metaOf(30, false, 40),
         {"sequence-1", "clipitem-1", "sequence-2", "clipitem-2", "file-1", "clipitem-3", "file-2", "clipitem-4",
          "sequence-3", "clipitem-5", "file-3", "clipitem-6", "file-4", "clipitem-7", "file-5"},
         {{"<track>", 4}, {"<name>Batter box</name>", 2}, {"<start>0</start><end>40</end><in>0</in><out>40</out>\n", 2}}},
        {"empty middle set leaves no trace", "N",
         {setOf("A", {{"a.png", 0, 10}}), setOf("Empty", {}), setOf("C", {{"c.png", 3, 9}})}, metaOf(30, false, 9),
         {"sequence-1", "clipitem-1", "sequence-2", "clipitem-2", "file-1", "clipitem-3", "sequence-3", "clipitem-4",
          "file-2"},
         {{"Empty", 0}, {"<track>", 4}}},
        {"the same PNG twice", "N", {setOf("", {{"a.png", 0, 10}, {"a.png", 20, 30}})}, metaOf(30, false, 30),
         {"sequence-1", "clipitem-1", "file-1", "clipitem-2", "file-2"},
         {{"<pathurl>file://localhost/C%3a/Users/Jo/Exports/Jo%27s%20&amp;%20Co%202024-05-01%2018-07-09/a.png</pathurl>",
           2}}},
        {"29.97 fps", "N", {setOf("", {{"a.png", 0, 10}})}, metaOf(30, true, 10),
         {"sequence-1", "clipitem-1", "file-1"},
         {{"<rate><timebase>30</timebase><ntsc>TRUE</ntsc></rate>", 5},
          {"<ntsc>FALSE", 0},
          {"<displayformat>NDF</displayformat>", 1}}},
        {"apostrophe and ampersand in the name", "Jo's & Co", {setOf("", {{"a.png", 0, 10}})}, metaOf(25, false, 10),
         {"sequence-1", "clipitem-1", "file-1"},
         {{"<name>Jo&apos;s &amp; Co</name>", 1}, {"Jo%27s%20&amp;%20Co%202024-05-01%2018-07-09/a.png</pathurl>", 1}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string doc = buildXMEML(row.exportName, row.sets, folder, row.meta);
        EXPECT_EQ(ids(doc), row.wantIds);
        for (const auto& [text, n] : row.wantCounts) EXPECT_EQ(count(doc, text), n) << text;
        // Line ends are a bare newline, whatever the platform.
        EXPECT_EQ(doc.find('\r'), std::string::npos);
    }
}

TEST(Xmeml, FileURL) {
    struct Row {
        std::string name, path, want;
    };
    // Backslashes become slashes, and one leading slash is absorbed by the slash after localhost,
    // so a UNC path still shows two. Only the colon of a one-letter drive is escaped, in lower
    // case as %3a; "ab:" keeps its colon. Other escapes use upper-case hex and work byte by byte,
    // so the two UTF-8 bytes C3 A9 become %C3%A9.
    const Row rows[] = {
        {"drive path with spaces", R"(C:\Users\Jo Bloggs\Exports\Nets 1\001_0m00s00f.png)",
         "file://localhost/C%3a/Users/Jo%20Bloggs/Exports/Nets%201/001_0m00s00f.png"},
        {"UNC path keeps one leading slash", R"(\\server\share\a.png)", "file://localhost//server/share/a.png"},
        {"POSIX path", "/home/jo/a b.png", "file://localhost/home/jo/a%20b.png"},
        {"kept and escaped bytes", "D:\\$&+:=@~-_.\\;,?#'!()\xC3\xA9%",
         "file://localhost/D%3a/$&+:=@~-_./%3B%2C%3F%23%27%21%28%29%C3%A9%25"},
        {"first segment that is not a drive", "ab:\\x:", "file://localhost/ab:/x:"},
        {"drive alone", "E:", "file://localhost/E%3a"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(fileURL(row.path), row.want);
    }
    // The ampersands of the entities it produces must not be escaped again, so "<" gives &lt; and
    // not &amp;lt;.
    EXPECT_EQ(xmlEsc("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&apos;f");
}

/// Runs xmllint with `args` on `doc`; returns its output and sets `ok` from its exit status.
std::string xmllint(const std::string& doc, const std::string& args, bool& ok) {
    auto path = std::filesystem::temp_directory_path() / ("xmeml-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + ".xml");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before xmllint opens it. Binary mode keeps the bytes as the writer made them.
    std::ofstream(path, std::ios::binary) << doc;
    // Error output is merged into the pipe so that the parser's messages reach the caller and can
    // be printed with a failed assertion.
    std::string cmd = "xmllint " + args + " '" + path.string() + "' 2>&1";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
        ok = false;
        return "popen failed";
    }
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // A command the shell cannot find also ends up here with a non-zero status, because popen only
    // starts the shell.
    ok = pclose(p) == 0;
    std::filesystem::remove(path);
    return out;
}

/// The text of every <tag> element in xmllint's serialised node list, in order.
std::vector<std::string> texts(const std::string& out, const std::string& tag) {
    std::vector<std::string> values;
    // Matches only tags without attributes, and returns the text as serialised, with entities left
    // undecoded.
    const std::string open = "<" + tag + ">", close = "</" + tag + ">";
    for (std::size_t at = out.find(open); at != std::string::npos; at = out.find(open, at + 1)) {
        std::size_t start = at + open.size();
        values.push_back(out.substr(start, out.find(close, start) - start));
    }
    return values;
}

TEST(Xmeml, WellFormedAndReadsBack) {
    std::vector<ExportSeq> sets = {setOf("Batter box", {{"b1.png", 0, 45}, {"b2.png", 45, 90}}),
                                   setOf("Score & <box>", {{"s1.png", 12, 30}, {"s'2.png", 30, 900}})};
    // The zero duration does not matter here, since only the names, positions and URLs of the
    // stills are read back.
    std::string doc = buildXMEML("Jo's & Co \"final\"", sets, "C:\\Users\\Jo Bloggs\\Ex", metaOf(30, true, 0));

    bool ok = false;
    std::string out = xmllint(doc, "--noout", ok);
    // Stops the test on a malformed document, since the queries below need one that parses.
    ASSERT_TRUE(ok) << out;

    // The stills are the clip items that carry a file; read back in document order.
    auto names = texts(xmllint(doc, "--xpath '//clipitem[file]/name'", ok), "name");
    ASSERT_TRUE(ok);
    auto starts = texts(xmllint(doc, "--xpath '//clipitem[file]/start'", ok), "start");
    auto ends = texts(xmllint(doc, "--xpath '//clipitem[file]/end'", ok), "end");
    auto urls = texts(xmllint(doc, "--xpath '//clipitem[file]/file/pathurl'", ok), "pathurl");
    std::vector<std::string> wantNames, wantStarts, wantEnds, wantUrls;
    // Set by set and clip by clip is also the document order in which the XPath results arrive.
    for (const auto& s : sets)
        for (const auto& c : s.clips) {
            // The names are compared in entity form, while the URL below expects %27 because the
            // apostrophe was already percent-encoded before XML escaping.
            wantNames.push_back(c.file == "s'2.png" ? "s&apos;2.png" : c.file);
            wantStarts.push_back(std::to_string(c.start));
            wantEnds.push_back(std::to_string(c.end));
            wantUrls.push_back("file://localhost/C%3a/Users/Jo%20Bloggs/Ex/" +
                               (c.file == "s'2.png" ? std::string("s%272.png") : c.file));
        }
    // xmllint writes the apostrophe back as an entity or as itself depending on its version.
    for (auto& n : names)
        if (n == "s'2.png") n = "s&apos;2.png";
    EXPECT_EQ(names, wantNames);
    EXPECT_EQ(starts, wantStarts);
    EXPECT_EQ(ends, wantEnds);
    EXPECT_EQ(urls, wantUrls);
}

TEST(Xmeml, WithoutMarkersTheDocumentIsAsItWasBeforeMarkers) {
    // Written by the writer as it stood before markers existed; an export without them must not change.
    std::ifstream in(std::string(TOLVANE_FIXTURES) + "/xmeml/three-sets-before-markers.xml", std::ios::binary);
    std::stringstream want;
    want << in.rdbuf();
    // A fixture that cannot be opened leaves the stream empty, so the test stops here instead of
    // comparing against nothing.
    ASSERT_FALSE(want.str().empty());
    ExportMeta m = metaOf(30, true, 900);
    m.width = 1080;
    m.height = 1920;
    std::vector<ExportSeq> sets = {setOf("Batter box", {{"bat_001_0m00s00f.png", 0, 450}, {"bat_002_0m15s00f.png", 450, 900}}),
                                   setOf("Score box", {{"score_001_0m00s00f.png", 0, 120}, {"score_002_0m04s00f.png", 120, 900}}),
                                   setOf("Field", {{"field_001_0m01s00f.png", 30, 600}})};
    m.chapters = "0:00 Start";  // the chapters go into a file of their own, never into the timeline
    EXPECT_EQ(buildXMEML("Jo's nets", sets, "C:\\Users\\Jo\\Documents\\Tolvane Studio\\Exports\\Jo's nets 2026-12-18 01-00-00", m),
              want.str());
}

TEST(Xmeml, MarkersOnTheTopLevelSequence) {
    ExportMeta m = metaOf(30, false, 900);
    // Each marker is given as name, comment and frame. The empty comment checks that its element
    // is still written, and the second marker puts characters that need escaping in both texts.
    m.markers = {{"FOUR! Batter One 4 (2)", "", 60}, {"SIX! Jo & \"Bo\" <2> 42 (27)", "it's gone", 450}};
    for (bool nested : {false, true}) {
        SCOPED_TRACE(nested ? "two sets" : "one set");
        std::vector<ExportSeq> sets = {setOf("Batter box", {{"a.png", 0, 450}})};
        if (nested) sets.push_back(setOf("Score box", {{"b.png", 0, 900}}));
        std::string doc = buildXMEML("N", sets, "C:\\E", m);
        // The markers come after the media of the outer sequence, comment before name, with the
        // frame as the in point and -1 as the out point.
        const std::string tail =
            "</video></media>\n"
            "<marker><comment></comment><name>FOUR! Batter One 4 (2)</name><in>60</in><out>-1</out></marker>\n"
            "<marker><comment>it&apos;s gone</comment><name>SIX! Jo &amp; &quot;Bo&quot; &lt;2&gt; 42 (27)</name>"
            "<in>450</in><out>-1</out></marker>\n"
            "</sequence>\n</xmeml>\n";
        // Without this check a shorter document would make the unsigned subtraction below wrap
        // round and substr throw.
        ASSERT_GE(doc.size(), tail.size());
        EXPECT_EQ(doc.substr(doc.size() - tail.size()), tail);
        EXPECT_EQ(count(doc, "<marker>"), 2u) << "markers go on the top-level sequence only";

        bool ok = false;
        std::string out = xmllint(doc, "--noout", ok);
        ASSERT_TRUE(ok) << out;
        // The absolute path reaches only direct children of the outermost sequence, so a marker in
        // a nested one would not be listed.
        EXPECT_EQ(texts(xmllint(doc, "--xpath '/xmeml/sequence/marker/in'", ok), "in"),
                  (std::vector<std::string>{"60", "450"}));
        EXPECT_EQ(texts(xmllint(doc, "--xpath '/xmeml/sequence/marker/out'", ok), "out"),
                  (std::vector<std::string>{"-1", "-1"}));
    }
}

}  // namespace
}  // namespace tolvane
