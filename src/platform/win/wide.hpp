// UTF-8 / UTF-16 conversion and command-line quoting for the Windows platform layer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvane::platform::win {

/// UTF-8 to UTF-16. Invalid UTF-8 sequences become U+FFFD.
std::wstring widen(std::string_view utf8);

/// UTF-16 to UTF-8. Unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view utf16);

/// Quotes one argument so that CommandLineToArgvW and the C runtime read it back unchanged:
/// arguments with blanks or quotes, and empty ones, are put in quotes, and backslashes are doubled
/// where they precede a quote.
std::wstring quoteArgument(std::wstring_view arg);

/// Builds a command line from `argv`, program first. The program name is quoted the way Windows
/// reads it (quotes only, no escapes); returns an empty string when it cannot be expressed (it is
/// empty or holds a quote, which no file name can).
std::wstring buildCommandLine(const std::vector<std::wstring>& argv);

}  // namespace tolvane::platform::win
