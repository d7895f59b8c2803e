// Outbound HTTP on libcurl: one blocking call per request with an overall time-out and a body cap.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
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

/// Performs the request. The error text never contains the URL's query; network failures are told
/// in the words of common/net_failure.hpp.
std::expected<OutboundReply, std::string> httpRequest(const OutboundRequest& req);

/// How a streamed GET ended.
struct StreamOutcome {
    /// Whether the final reply's head arrived (its status is in `status`).
    bool replied = false;
    long status = 0;
    /// Empty when the whole body was read (or a handler stopped the transfer); otherwise why the
    /// request or the body failed.
    std::string error;
    /// True when a handler returned false.
    bool stopped = false;
};

/// GETs `url`, following redirects, and hands the final reply to the handlers as it arrives:
/// `onReply` once with the status and the content length (-1 when the reply gives none), then
/// `onBody` with each piece of the body. Either returning false ends the transfer.
StreamOutcome httpGetStream(const std::string& url, std::chrono::milliseconds timeout,
                            const std::function<bool(long status, long long length)>& onReply,
                            const std::function<bool(std::string_view piece)>& onBody);

}  // namespace tolvane
