// UTF-8 text, one code point at a time: decoding with U+FFFD for bad bytes, encoding, Unicode white space.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvane::utf8 {

/// Stands for each byte that does not start a valid UTF-8 sequence.
inline constexpr char32_t kReplacement = 0xFFFD;

/// Decodes the code point that starts at byte `i` of `s` (which must be inside `s`) and moves `i`
/// past it. An invalid, overlong, surrogate or cut-off sequence gives kReplacement and moves `i` by
/// one byte only, so decoding always goes forward.
char32_t decodeAt(std::string_view s, std::size_t& i);

/// Appends the UTF-8 bytes of a code point (at most U+10FFFF) to `out`.
void append(std::string& out, char32_t cp);

/// Whether a code point is Unicode white space: the ASCII blanks, U+0085, U+00A0, U+1680,
/// U+2000–U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool isSpace(char32_t cp);

/// The text without Unicode white space at either end. Invalid bytes are never trimmed.
std::string_view trimSpace(std::string_view s);

}  // namespace tolvane::utf8
