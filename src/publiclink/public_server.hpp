// The public overlay server: a loopback listener for the quick tunnel that lets only overlay
// traffic through to the route table.
#pragma once

#include "http/http_server.hpp"
#include "http/router.hpp"

#include <boost/asio/io_context.hpp>

#include <expected>
#include <string>

namespace tolvane {

/// How many ports from the first one the public server tries.
inline constexpr int kPublicPortTries = 30;

/// Whether the public filter lets a request through to the route table (GET and HEAD of overlay
/// pages, the overlay runtime, fonts, library images and an overlay's settings/events/state) and
/// the scorer's phone link (its page and state, and POST of its score actions).
/// `path` is the decoded request path; one with a "." or ".." segment is never let through.
bool publicPathAllowed(std::string_view method, std::string_view path);

/// Listens on 127.0.0.1 at the first free port of start … start + 29 and serves the filtered
/// table there. Returns the port bound, or "no free port for the web link".
std::expected<unsigned short, std::string> startPublicServer(boost::asio::io_context& ioc,
                                                             const http::RouteTable& table, unsigned start);

}  // namespace tolvane
