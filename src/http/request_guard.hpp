// Checks on who may talk to the local listeners: the Host check against DNS rebinding and the
// cross-origin check against web pages posting to the local server.
#pragma once

#include "http/http_types.hpp"

#include <string_view>

namespace tolvane::http {

/// Whether a Host header value names this machine's loopback: "localhost" (any case, optional
/// trailing dot), an IPv4 loopback literal (127.0.0.0/8) or "[::1]", with any port. An absent
/// header (empty) passes.
bool isLoopbackHost(std::string_view host);

/// Whether an Origin header value is a loopback origin: http or https with a loopback host.
bool isLoopbackOrigin(std::string_view origin);

/// Whether a request to a local listener may proceed; false means 403 "forbidden". Safe methods
/// (GET, HEAD, OPTIONS) and the goal webhook pass the cross-origin part; everything else needs
/// Sec-Fetch-Site "same-origin" or "none", or without it no Origin or a loopback Origin.
bool localRequestAllowed(const Request& req, std::string_view cleanedPath);

}  // namespace tolvane::http
