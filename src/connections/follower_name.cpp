// Follower names and the number readers of the goal counter.
#include "connections/follower_name.hpp"

#include "common/utf8.hpp"

#include <charconv>
#include <limits>
#include <vector>

namespace tolvane {

namespace {

// Brings follower names into a comparable form and reads numbers from webhook text and settings
// values. `lowerUnicode` folds plain ASCII byte by byte; other text is decoded, mapped through
// `lowerRune` one code point at a time and encoded again, and `dedupeKey` adds trimming. The two
// parsers accept a text only when all of it is used up and otherwise return nothing, which
// `numberOf` turns into 0. Nothing is kept between calls.
char32_t lowerRune(char32_t c) {
    if (c >= 'A' && c <= 'Z') return c + 0x20;
    if (c < 0xC0) return c;
    // 0xD7 is the multiplication sign, which sits among the capitals but has no lower case.
    if (c <= 0xDE) return c == 0xD7 ? c : c + 0x20;
    if (c >= 0x100 && c <= 0x17F) {
        // These two have their lower case outside this block, so the neighbour rule below would be
        // wrong for them.
        if (c == 0x130) return 'i';
        if (c == 0x178) return 0xFF;
        // Capitals and small letters alternate here, but which parity is the capital changes
        // within the block: 0x100 goes to 0x101, while 0x139 goes to 0x13A.
        bool evenUpper = (c <= 0x137 && c != 0x131) || (c >= 0x14A && c <= 0x177);
        bool oddUpper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
        if (evenUpper && c % 2 == 0) return c + 1;
        if (oddUpper && c % 2 == 1) return c + 1;
        return c;
    }
    // The accented Greek capitals lie at irregular distances from their small letters, hence a
    // separate offset for each group: 0x388 + 0x25 is 0x3AD.
    if (c == 0x386) return 0x3AC;
    if (c >= 0x388 && c <= 0x38A) return c + 0x25;
    if (c == 0x38C) return 0x3CC;
    if (c == 0x38E || c == 0x38F) return c + 0x3F;
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 0x20;
    if (c >= 0x400 && c <= 0x40F) return c + 0x50;
    if (c >= 0x410 && c <= 0x42F) return c + 0x20;
    if (((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F)) && c % 2 == 0)
        return c + 1;
    if (c == 0x4C0) return 0x4CF;
    if (c >= 0x4C1 && c <= 0x4CE && c % 2 == 1) return c + 1;
    if (c >= 0x531 && c <= 0x556) return c + 0x30;
    if (((c >= 0x1E00 && c <= 0x1E95) || (c >= 0x1EA0 && c <= 0x1EFF)) && c % 2 == 0) return c + 1;
    // Outside both even ranges above, so it needs its own line.
    if (c == 0x1E9E) return 0xDF;
    if (c >= 0xFF21 && c <= 0xFF3A) return c + 0x20;
    return c;
}

bool isAscii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// Folds `a` only, so `b` must be given in lower case.
bool iequalsAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
        if (x != b[i]) return false;
    }
    return true;
}

}  // namespace

std::string lowerUnicode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    if (isAscii(s)) {
        for (char c : s) out += c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
        return out;
    }
    // `decodeAt` moves `i` past the code point it read, which is why the loop has no step of its
    // own.
    for (std::size_t i = 0; i < s.size();) utf8::append(out, lowerRune(utf8::decodeAt(s, i)));
    return out;
}

std::string dedupeKey(std::string_view name) { return lowerUnicode(utf8::trimSpace(name)); }

std::string webhookName(std::string_view user, std::string_view name) {
    std::string_view picked = utf8::trimSpace(user);
    if (picked.empty()) picked = utf8::trimSpace(name);
    std::string out(picked);
    std::vector<char32_t> runes;
    // Counts code points, not bytes, so the cut can't split a multi-byte character. A name within
    // the limit keeps its original bytes.
    for (std::size_t i = 0; i < out.size();) runes.push_back(utf8::decodeAt(out, i));
    if (runes.size() > kMaxWebhookName) {
        out.clear();
        for (std::size_t k = 0; k < kMaxWebhookName; ++k) utf8::append(out, runes[k]);
    }
    // Runs on the name after trimming and cutting. A lone "%" both starts and ends with the sign,
    // so it is dropped too.
    bool placeholder = out.find('{') != std::string::npos ||
                       (out.starts_with('%') && out.ends_with('%')) || out.starts_with('$');
    if (placeholder) out.clear();
    return out;
}

std::optional<double> parseDecimal(std::string_view s) {
    bool negative = false;
    // `std::from_chars` doesn't accept a leading plus, so the sign is taken off by hand and put
    // back at the end.
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    // Refuses a second sign; otherwise "+-5" would pass, because `std::from_chars` reads the minus
    // itself.
    if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
    if (iequalsAscii(s, "inf") || iequalsAscii(s, "infinity"))
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (iequalsAscii(s, "nan")) return std::numeric_limits<double>::quiet_NaN();
    // Only digits, one point and an exponent from here: from_chars alone would take "nan(…)".
    for (char c : s)
        if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) return std::nullopt;
    double v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    // Text left over fails the whole number, as in "1.2.3" or "5e", and so does a value out of
    // range such as "1e999".
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return negative ? -v : v;
}

std::optional<std::int64_t> parseInteger(std::string_view s) {
    bool plus = !s.empty() && s.front() == '+';
    if (plus) s.remove_prefix(1);
    if (s.empty() || (plus && s.front() == '-')) return std::nullopt;
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // "12x" stops early and 9223372036854775808 is one too large; both give nothing rather than a
    // partial or wrapped value.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

double numberOf(const boost::json::value* v) {
    if (!v) return 0;
    if (v->is_double()) return v->get_double();
    if (v->is_int64()) return static_cast<double>(v->get_int64());
    if (v->is_uint64()) return static_cast<double>(v->get_uint64());
    // Text such as "inf" comes through as an infinity, so callers that need a finite value must
    // check.
    if (v->is_string()) return parseDecimal(v->get_string()).value_or(0);
    return 0;
}

double numberOf(const boost::json::object& o, std::string_view key) {
    auto it = o.find(key);
    return numberOf(it == o.end() ? nullptr : &it->value());
}

}  // namespace tolvane
