// Outbound HTTP on libcurl: one blocking call per request with an overall time-out and a body cap.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace tolvane {

struct OutboundRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::milliseconds timeout{15000};
    /// Body bytes kept; reading stops quietly there (the reply is still returned).
    std::size_t maxBody = 8 * 1024 * 1024;
    /// Go straight to the address even when a proxy is configured (loopback probes).
    bool noProxy = false;
};

struct OutboundReply {
    long status = 0;
    /// The reason phrase of the final status line as received (empty over HTTP/2).
    std::string reason;
    std::string body;
    /// True when the body was cut at maxBody.
    bool truncated = false;
};

/// Prepares libcurl once per process; call before any thread makes requests.
void initHttpClient();

/// Performs the request. The error text never contains the URL's query.
std::expected<OutboundReply, std::string> httpRequest(const OutboundRequest& req);

}  // namespace tolvane
