// The static file sender: content type, conditional requests and byte ranges over bytes in memory.
#pragma once

#include "http/http_types.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace tolvane::http {

/// What to send: the file's name (for its extension), its bytes, and optional validators.
struct Content {
    std::string_view name;
    std::string_view bytes;
    /// True when `bytes` lives for the whole run, so replies can point into it without a copy.
    bool bytesAreStatic = false;
    /// Modification time in seconds since the Unix epoch; none for embedded files.
    std::optional<std::int64_t> modTime;
    /// Quoted entity tag, or empty.
    std::string_view etag;
};

/// Serves `content` for the request into `reply` (whose headers the caller may have started, e.g.
/// Cache-Control): Content-Type by extension unless already set, else sniffed from the first 512
/// bytes; If-Match, If-None-Match, If-Modified-Since, If-Unmodified-Since and If-Range; single and
/// multiple byte ranges (206, or 416 with "bytes */size"); Last-Modified only with a modification
/// time. HEAD gets the headers only (the sender drops the body).
void serveContent(const Request& req, Response& reply, const Content& content);

/// An HTTP date ("Mon, 02 Jan 2006 15:04:05 GMT") for seconds since the epoch.
std::string httpDate(std::int64_t unixSeconds);
/// Parses the HTTP date forms; nullopt when malformed.
std::optional<std::int64_t> parseHttpDate(std::string_view text);

}  // namespace tolvane::http
