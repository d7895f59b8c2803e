// Tests for the JSON parser bounds and the writer's exact output (escaping, numbers, key order, indented layout).
#include "common/json.hpp"

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace {

namespace bj = boost::json;
using namespace std::string_literals;
using tolvane::json::parse;
using tolvane::json::toString;
using tolvane::json::write;
using tolvane::json::writeIndented;

// Makes arrays nested to a given depth, so nested(2) is "[[]]", for the tests of the parser's
// limit. The writer tests around it build values in memory and compare the output text exactly,
// since a change of one byte counts as a failure. The parser tests check what is refused and
// where, and the last one joins the two halves by parsing a text and writing it back unchanged.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonWrite, StringEscapes) {
    struct Case {
        const char* name;
        std::string in;
        std::string want;
    };
    const Case cases[] = {
        {"plain", "hello, world", R"("hello, world")"},
        {"quote and backslash", R"(a"b\c/d)", R"("a\"b\\c/d")"},
        {"named controls", "\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {"other controls lower-case hex", "\x01\x1f\x0b"s, R"("\u0001\u001f\u000b")"},
        {"nul inside", "a\0b"s, R"("a\u0000b")"},
        {"DEL kept", "\x7f", "\"\x7f\""},
        {"html characters", "<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
        {"line and paragraph separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
        {"valid multibyte kept", "é€😀\uFFFD", "\"é€😀\uFFFD\""},
        {"lone high byte", "a\xff" "b", R"("a\ufffdb")"},
        {"lone continuation byte", "\x80", R"("\ufffd")"},
        {"truncated 3-byte sequence, one per byte", "\xe2\x82" "x", R"("\ufffd\ufffdx")"},
        {"truncated 4-byte sequence at end", "ok\xf0\x9f\x98", R"("ok\ufffd\ufffd\ufffd")"},
        {"overlong encoding", "\xc0\xaf", R"("\ufffd\ufffd")"},
        {"surrogate half", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
        {"last valid code point", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(toString(bj::value(bj::string(c.in))), c.want);
        // Keys go through the same escaping.
        bj::object obj;
        obj[c.in] = 1;
        EXPECT_EQ(toString(obj), "{" + c.want + ":1}");
    }
}

// Whole doubles lose their fraction, and exponents start at 1e21 and below 1e-6. For
// 1.2345678901234568e20 the 17 shortest digits are padded with four zeros to reach 21 places. JSON
// has no infinity or NaN, so those become null.
TEST(JsonWrite, Numbers) {
    struct Case {
        const char* name;
        bj::value in;
        const char* want;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {"int", bj::value(std::int64_t{101}), "101"},
        {"negative int", bj::value(std::int64_t{-42}), "-42"},
        {"int64 min", bj::value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {"uint64 max", bj::value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {"whole double", bj::value(101.0), "101"},
        {"zero", bj::value(0.0), "0"},
        {"negative zero", bj::value(-0.0), "-0"},
        {"fraction", bj::value(1.5), "1.5"},
        {"negative fraction", bj::value(-1.5), "-1.5"},
        {"shortest round trip", bj::value(0.1), "0.1"},
        {"sum not exact", bj::value(0.1 + 0.2), "0.30000000000000004"},
        {"large whole double", bj::value(123456789012.0), "123456789012"},
        {"below 1e21 pads shortest digits", bj::value(1.2345678901234568e20), "123456789012345680000"},
        {"1e20 plain", bj::value(1e20), "100000000000000000000"},
        {"1e21 exponent", bj::value(1e21), "1e+21"},
        {"large exponent", bj::value(1.7976931348623157e308), "1.7976931348623157e+308"},
        {"1e-6 plain", bj::value(1e-6), "0.000001"},
        {"small plain", bj::value(0.000123), "0.000123"},
        {"1e-7 exponent without leading zero", bj::value(1e-7), "1e-7"},
        {"small with fraction", bj::value(-1.5e-7), "-1.5e-7"},
        {"two-digit negative exponent", bj::value(2.5e-10), "2.5e-10"},
        {"denormal", bj::value(5e-324), "5e-324"},
        {"infinity", bj::value(inf), "null"},
        {"minus infinity", bj::value(-inf), "null"},
        {"nan", bj::value(std::nan("")), "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(toString(c.in), c.want);
    }
}

TEST(JsonWrite, AppendsCompactInStoredOrder) {
    bj::value v = {{"b", 1}, {"a", bj::array{true, nullptr, "x", bj::object{}}}, {"c", bj::array{}}};
    // The text already in the string must survive, which shows that write appends.
    std::string out = "data=";
    write(out, v);
    EXPECT_EQ(out, R"(data={"b":1,"a":[true,null,"x",{}],"c":[]})");
}

// Keys are ordered by their bytes: "B" is 0x42, "a" is 0x61 and "é" starts with 0xC3. A shorter
// key comes before a longer one that begins with it, so "a" precedes "aa". Objects inside arrays
// are sorted as well.
TEST(JsonWrite, SortKeysAtEveryLevel) {
    bj::value v = {
        {"b", {{"z", 1}, {"y", bj::array{bj::object{{"d", 1}, {"c", 2}}}}}},
        {"\xc3\xa9", 1},  // "é": bytes above ASCII sort last
        {"aa", 3},
        {"a", 0},
        {"B", 2},
    };
    EXPECT_EQ(toString(v, {.sortKeys = true}), R"({"B":2,"a":0,"aa":3,"b":{"y":[{"c":2,"d":1}],"z":1},"é":1})");
    EXPECT_EQ(toString(v), R"({"b":{"z":1,"y":[{"d":1,"c":2}]},"é":1,"aa":3,"a":0,"B":2})");
}

TEST(JsonWrite, DeepValueIsWrittenInFull) {
    // Far deeper than the call stack could take if the writer recursed. The monotonic resource frees
    // everything at once, so destroying the value does not recurse either.
    constexpr std::size_t kDepth = 200000;
    // Declared before the value because it must outlive it: the storage pointer made from its
    // address doesn't own it.
    bj::monotonic_resource mr;
    bj::storage_ptr sp(&mr);
    bj::value v(sp);
    // Wraps the value from the inside out: it starts as null, and each turn puts it into a new
    // array that becomes the value. All of them share one storage, so a move only hands over the
    // contents. With different storages each move would copy the whole tree.
    for (std::size_t i = 0; i < kDepth; ++i) {
        bj::array a(sp);
        a.push_back(std::move(v));
        v = std::move(a);
    }
    std::string want = std::string(kDepth, '[') + "null" + std::string(kDepth, ']');
    EXPECT_EQ(toString(v), want);
    EXPECT_EQ(toString(v, {.sortKeys = true}), want);
}

TEST(JsonWriteIndented, GoLayout) {
    bj::value v = {
        {"name", "x"}, {"list", bj::array{1, 2}}, {"empty", bj::object{}}, {"none", bj::array{}},
        {"nested", {{"k", true}, {"html", "<b>"}}},
    };
    std::string out;
    writeIndented(out, v, "", "  ");
    EXPECT_EQ(out, R"({
  "name": "x",
  "list": [
    1,
    2
  ],
  "empty": {},
  "none": [],
  "nested": {
    "k": true,
    "html": "\u003cb\u003e"
  }
})");

    // The prefix follows each line break but not the start of the output, and the indent is
    // repeated once per level. The "a" member sits two levels deep, hence ">" and two tabs.
    out = "";
    writeIndented(out, bj::array{1, bj::object{{"a", 1.5}}}, ">", "\t");
    EXPECT_EQ(out, "[\n>\t1,\n>\t{\n>\t\t\"a\": 1.5\n>\t}\n>]");

    out = "";
    writeIndented(out, bj::value("s"), ">", "\t");
    // A lone string has no line breaks, so the prefix never appears.
    EXPECT_EQ(out, R"("s")");
}

// The limit is exact: 256 levels parse and come back unchanged, and one more is refused with a
// message that names the reason.
TEST(JsonParse, DepthLimit) {
    auto ok = parse(nested(256));
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_EQ(toString(*ok), nested(256));

    auto deep = parse(nested(257));
    ASSERT_FALSE(deep.has_value());
    EXPECT_THAT(deep.error(), testing::HasSubstr("too deep"));

    // Far deeper input must be refused early, not blow the stack.
    EXPECT_FALSE(parse(nested(1000000)).has_value());
}

TEST(JsonParse, RejectsMalformedWithOffset) {
    struct Case {
        const char* name;
        std::string in;
        const char* where;
    };
    // Offsets count from zero and point at the byte that can't be accepted. In "[1,2,]" that is
    // the closing bracket at 5. For input that just stops, as in "[1,", it is the length, 3.
    const Case cases[] = {
        {"empty", "", "at byte 0"},
        {"incomplete", "[1,", "at byte 3"},
        {"trailing comma", "[1,2,]", "at byte 5"},
        {"trailing data", R"({"a":1} x)", "at byte 8"},
        {"invalid UTF-8 in string", "[\"\xff\"]", "at byte 2"},
        {"comment", "// c\n1", "at byte 0"},
        {"single quotes", "{'a':1}", "at byte 1"},
        {"NaN literal", "NaN", "at byte 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parse(c.in);
        ASSERT_FALSE(r.has_value());
        EXPECT_THAT(r.error(), testing::HasSubstr(c.where));
    }
}

TEST(JsonParse, RoundTripsThroughWriter) {
    // The text is already in the writer's own form, with "<" escaped, no spaces between tokens and
    // 1e-7 in its short form. Only then can the output equal the input. The "big" member is the
    // largest unsigned 64-bit number and would lose digits if it passed through a double.
    const std::string text =
        R"({"id":7,"big":18446744073709551615,"neg":-3,"f":2.5,"s":"é \u003c \"q\"","a":[{},[],null,false],"e":1e-7})";
    auto v = parse(text);
    ASSERT_TRUE(v.has_value()) << v.error();
    EXPECT_EQ(toString(*v), text);
}

}  // namespace
