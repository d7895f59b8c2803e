// UTF-8 decoding, encoding and white-space trimming.
#include "common/utf8.hpp"

namespace tolvane::utf8 {

// Decodes, encodes and trims one code point at a time. decodeAt moves the index past a well-formed
// sequence, or past a single byte with kReplacement when it is broken, so a caller's loop keeps
// going and resumes at the next byte. The index must lie inside the text on entry. trimSpace uses
// it from both ends.
char32_t decodeAt(std::string_view s, std::size_t& i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    // Zero marks bytes that can't lead: continuations, C0 and C1 (overlong forms only) and F5
    // upwards (beyond 0x10FFFF).
    int len = b0 >= 0xF0 && b0 <= 0xF4 ? 4 : b0 >= 0xE0 ? (b0 <= 0xEF ? 3 : 0) : b0 >= 0xC2 ? 2 : 0;
    if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) {
        ++i;
        return kReplacement;
    }
    // Keeps the lead's payload bits. For E2 82 AC the mask is 0x0F, and the value grows from 0x2
    // to 0x82 to 0x20AC.
    char32_t cp = b0 & (0x7F >> len);
    for (int k = 1; k < len; ++k) {
        unsigned char b = byte(i + static_cast<std::size_t>(k));
        if ((b & 0xC0) != 0x80) {
            ++i;
            return kReplacement;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // Two-byte overlong forms can't get here, as their leads were refused above.
    bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return kReplacement;
    }
    i += static_cast<std::size_t>(len);
    return cp;
}

void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool isSpace(char32_t cp) {
    switch (cp) {
        case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

std::string_view trimSpace(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t next = start;
        if (!isSpace(decodeAt(s, next))) break;
        start = next;
    }
    s.remove_prefix(start);
    // From the back: step over one code point at a time by finding its lead byte.
    while (!s.empty()) {
        std::size_t lead = s.size() - 1;
        while (lead > 0 && s.size() - lead < 4 && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80) --lead;
        std::size_t i = lead;
        char32_t cp = decodeAt(s, i);
        // A sequence that doesn't end exactly at the end of the text is broken, so trimming stops
        // there. A trailing E3 80 80 (U+3000) does, and goes as three bytes.
        if (i != s.size() || !isSpace(cp)) break;
        s.remove_suffix(s.size() - lead);
    }
    return s;
}

}  // namespace tolvane::utf8
