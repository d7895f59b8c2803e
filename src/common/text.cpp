// Small text helpers shared across the program.
#include "common/text.hpp"

#include <cstdio>

namespace tolvane {

// Stateless helpers for formatting, decoding and cutting up text; queryValue relies on
// percentDecode, and the functions that return views point into the caller's text, which must
// outlive the result.
std::string strPrintf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    va_copy(ap2, ap);
    // This pass only measures, and it uses up `ap`, hence the copy for the second pass. A format
    // error gives a negative count and so an empty string.
    int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string out;
    if (n > 0) {
        out.resize(static_cast<std::size_t>(n));
        // The extra byte is for the final NUL, which lands on the string's own terminator.
        std::vsnprintf(out.data(), out.size() + 1, fmt, ap2);
    }
    va_end(ap2);
    return out;
}

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        if (i + 2 >= s.size()) return std::nullopt;
        int hi = hexValue(s[i + 1]);
        int lo = hexValue(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

std::string_view trimSpace(std::string_view s) {
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

std::string toLowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string queryValue(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        std::size_t eq = pair.find('=');
        // Names are compared undecoded, so "a%62" doesn't match "ab". Without "=" the whole pair
        // is the name and its value is empty.
        if (pair.substr(0, eq) == name) {
            std::string raw(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
            // Must come before decoding so that an escaped plus survives: "a+b%2Bc" gives "a b+c".
            for (char& c : raw)
                if (c == '+') c = ' ';
            return percentDecode(raw).value_or(std::string());
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return {};
}

std::string_view fileExtension(std::string_view name) {
    std::size_t dot = name.find_last_of('.');
    if (dot == std::string_view::npos) return {};
    std::size_t sep = name.find_last_of("/\\");
    // The dot belongs to a folder, as in "dir.d/file".
    if (sep != std::string_view::npos && sep > dot) return {};
    return name.substr(dot);
}

}  // namespace tolvane
