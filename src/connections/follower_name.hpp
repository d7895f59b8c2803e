// Follower names: the dedupe key, the webhook's name clean-up, and the number readers they share.
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

/// Longest follower name the webhook keeps, in code points.
inline constexpr std::size_t kMaxWebhookName = 60;

/// Lower case for dedupe keys: ASCII, Latin-1, Latin Extended-A and Additional, Greek, Cyrillic,
/// Armenian and full-width Latin letters; other code points stay. Invalid UTF-8 bytes of a
/// non-ASCII text become U+FFFD.
std::string lowerUnicode(std::string_view s);

/// The key under which a name is remembered as counted: trimmed and lower-cased.
std::string dedupeKey(std::string_view name);

/// The webhook's follower name: `user` trimmed, else `name` trimmed; cut to 60 code points; empty
/// when it is an unfilled placeholder (holds "{", is "%…%", or starts with "$").
std::string webhookName(std::string_view user, std::string_view name);

/// A decimal floating-point number as text ("12", "-3.5", "1e3", "Inf", "NaN"); nothing when the
/// text is not one or is out of range. Infinities and NaN are returned as such.
std::optional<double> parseDecimal(std::string_view s);

/// A decimal integer with an optional sign, within the 64-bit range; nothing otherwise.
std::optional<std::int64_t> parseInteger(std::string_view s);

/// A settings value read as a number: a JSON number as it is; a JSON text parsed as a decimal
/// number (0 when it does not parse); anything else, or nothing, 0.
double numberOf(const boost::json::value* v);
/// `numberOf` of a member; a missing member is 0.
double numberOf(const boost::json::object& o, std::string_view key);

}  // namespace tolvane
