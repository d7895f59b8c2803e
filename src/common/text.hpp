// Small text helpers shared across the program.
#pragma once

#include <cstdarg>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

/// printf into a std::string.
std::string strPrintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

/// Decodes %XX escapes (not "+"); nullopt when an escape is malformed.
std::optional<std::string> percentDecode(std::string_view s);

/// The text without leading and trailing ASCII white space.
std::string_view trimSpace(std::string_view s);

/// ASCII lower-case copy.
std::string toLowerAscii(std::string_view s);

/// The first value of a query parameter in a raw query string ("" when missing or malformed),
/// percent-decoded with "+" read as a space.
std::string queryValue(std::string_view query, std::string_view name);

/// The extension of a file name: from its last "." to the end, provided no "/" or "\" follows that
/// "."; empty when there is none. The view points into `name`.
std::string_view fileExtension(std::string_view name);

}  // namespace tolvane
