// The shared reply writers: JSON replies, plain-text errors and redirects.
#pragma once

#include "http/http_types.hpp"

#include <boost/json/fwd.hpp>

#include <string_view>
#include <system_error>

namespace tolvane::http {

inline constexpr std::string_view kNotFound = "404 page not found";
inline constexpr std::string_view kMethodNotAllowed = "method not allowed";
inline constexpr std::string_view kForbidden = "forbidden";

/// A 200 JSON reply: Content-Type "application/json", Cache-Control "no-store", the value's
/// HTML-safe encoding and a newline. `sortKeys` orders object keys (map-shaped values).
Response writeJSON(const boost::json::value& value, bool sortKeys = true);

/// The one error reply: status, "text/plain; charset=utf-8", nosniff, the message and a newline.
Response errorReply(unsigned status, std::string_view message);

/// The status for a write that failed with `ec`: 507 Insufficient Storage when the disk is full
/// (the request was fine; the machine has no room for it), else 500.
unsigned writeFailureStatus(const std::error_code& ec);

/// The error reply for a write that failed: writeFailureStatus, and `what` with the reason after
/// it ("Couldn't save the image: the disk is full.").
Response notSavedReply(std::string_view what, const std::error_code& ec);

/// A plain-text 200 reply without a trailing newline.
Response textReply(std::string_view text);

/// A redirect to `location` with the given 3xx status; GET and HEAD get a short HTML body.
Response redirectReply(const Request& req, unsigned status, std::string_view location);

/// A 204 reply without a body.
Response noContent();

/// The standard reason phrase of a status code.
std::string_view reasonPhrase(unsigned status);

}  // namespace tolvane::http
