// JSON text in and out: a bounded parser over Boost.JSON and the one writer every response and file goes through.
#pragma once

#include <boost/json/value.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace tolvane::json {

/// The deepest nesting of arrays and objects that `parse` accepts.
inline constexpr std::size_t kMaxParseDepth = 256;

/// Parses one JSON document (RFC 8259, strict: no comments, no trailing commas, valid UTF-8, nothing after the
/// value). Nesting deeper than `kMaxParseDepth` is refused. Never throws; on failure the error is a short readable
/// message with the byte offset, e.g. "syntax error at byte 5".
/// Note: Boost.JSON keeps whole numbers as int64/uint64 (so "-0" becomes the integer 0) and turns numbers beyond
/// the double range into infinities, which `write` prints as null.
std::expected<boost::json::value, std::string> parse(std::string_view text);

/// How `write` lays out a value.
struct WriteOptions {
    /// Write object keys in ascending byte order, at every level, instead of their stored order.
    bool sortKeys = false;
};

/// Appends `v` to `out` as compact JSON, byte for byte the way Go's encoding/json encoder (HTML escaping on) writes
/// the same value:
/// - strings: `"` and `\` escaped; \n \r \t \b \f as those escapes; other bytes below 0x20 and `<` `>` `&` as
///   \u00xx (lower-case hex); U+2028/U+2029 as \u2028/\u2029; each byte outside valid UTF-8 as \ufffd;
///   everything else copied as is.
/// - numbers: integers as integers; doubles as the shortest text that reads back to the same double, in plain
///   decimal notation unless the magnitude is below 1e-6 or at least 1e21 (then "1e+21", "1.5e-7"); whole doubles
///   without a fraction ("101", "-0"); NaN and infinities as null.
/// The writer keeps its own stack on the heap, so any nesting depth is written in full without deep recursion.
void write(std::string& out, const boost::json::value& v, WriteOptions opts = {});

/// `write` into a new string.
std::string toString(const boost::json::value& v, WriteOptions opts = {});

/// Appends `v` to `out` laid out like Go's json.MarshalIndent(v, prefix, indent): every array element and object
/// member on its own line starting with `prefix` and one `indent` per level, `"key": value`, empty arrays and
/// objects as `[]` and `{}`, keys in stored order, no prefix before the first line and no trailing newline.
/// Strings and numbers are written as by `write`.
void writeIndented(std::string& out, const boost::json::value& v, std::string_view prefix, std::string_view indent);

}  // namespace tolvane::json
