// Content types of served files: sniffed from their first bytes, or looked up by file-name extension.
#pragma once

#include <cstddef>
#include <string_view>

namespace tolvane::mime {

/// How many leading bytes `sniff` looks at; bytes past this are ignored.
inline constexpr std::size_t kSniffLength = 512;

/// The content type of a file from the first bytes of its content (only the first `kSniffLength` are looked at),
/// by the WHATWG MIME Sniffing Standard's "rules for identifying an unknown MIME type" with the sniff-scriptable
/// flag set, plus the font and WebAssembly signatures and the real RAR signatures that Go's
/// net/http.DetectContentType also knows. Types Go knows use Go's exact strings ("text/html; charset=utf-8",
/// "image/png", "text/plain; charset=utf-16le", ...); the one extra type uses the standard's name ("audio/basic").
/// Never fails: text without binary control bytes is "text/plain; charset=utf-8", anything else unknown is
/// "application/octet-stream". The returned view points at static storage.
std::string_view sniff(std::string_view firstBytes);

/// The content type for a file-name extension given with its dot, in any case (".PNG"), or an empty view when the
/// extension is not one we serve with a known type. The returned view points at static storage.
std::string_view byExtension(std::string_view ext);

}  // namespace tolvane::mime
