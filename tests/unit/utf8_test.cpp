// Tests for UTF-8 decoding (bad bytes become U+FFFD one byte at a time) and Unicode white-space trimming.
#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace tolvane;

// Decodes and trims named sample strings and compares the results with tables of expected values.
// The helper here calls utf8::decodeAt until the string is used up. The index is passed by
// reference and the loop has no step of its own, so it ends only because each call moves the index
// forward. The round-trip test also encodes the code points again, while the trimming test
// compares strings directly.
std::vector<char32_t> decodeAll(std::string_view s) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < s.size();) out.push_back(utf8::decodeAt(s, i));
    return out;
}

TEST(Utf8, DecodeAndEncodeRoundTrip) {
    constexpr char32_t R = utf8::kReplacement;
    struct Case {
        const char* name;
        std::string in;
        std::vector<char32_t> want;
    };
    const Case cases[] = {
        {"ascii", "ab", {'a', 'b'}},
        {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8F\x8F", {0xE9, 0x20AC, 0x1F3CF}},
        {"overlong two-byte", "\xC0\xAF", {R, R}},
        {"overlong three-byte", "\xE0\x80\xAF", {R, R, R}},
        {"surrogate", "\xED\xA0\x80", {R, R, R}},
        {"past U+10FFFF", "\xF4\x90\x80\x80", {R, R, R, R}},
        {"lone continuation", "\x80x", {R, 'x'}},
        {"cut off at the end", "x\xE2\x82", {'x', R, R}},
        {"bad continuation", "\xC3x", {R, 'x'}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = decodeAll(c.in);
        EXPECT_EQ(got, c.want);
        std::string back;
        for (char32_t cp : got) utf8::append(back, cp);
        // Bad input can't come back unchanged: C0 AF decodes to two U+FFFD, which encode as six
        // bytes. Only results without a replacement are compared.
        if (std::find(got.begin(), got.end(), R) == got.end()) EXPECT_EQ(back, c.in);
    }
}

TEST(Utf8, TrimSpace) {
    struct Case {
        const char* name;
        std::string in;
        std::string want;
    };
    // One literal is split before "a b" because a hex escape takes in every hex digit after it, so
    // \x83a would be read as one escape.
    const Case cases[] = {
        {"ascii blanks", " \t name \r\n", "name"},
        {"no-break and ideographic spaces", "\xC2\xA0name\xE3\x80\x80", "name"},
        {"inner space kept", "\xE2\x80\x83" "a b\xE2\x80\x8A", "a b"},
        {"all space", " \xC2\x85 ", ""},
        {"invalid byte at the end stays", "a \xC2", "a \xC2"},
        {"zero-width space is not white space", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf8::trimSpace(c.in), c.want);
    }
}

}  // namespace
