// Host and cross-origin checks for the local listeners.
#include "http/request_guard.hpp"

#include <charconv>

namespace tolvane::http {

namespace {

// Decides from a request's headers whether it may reach the local server. localRequestAllowed
// demands a loopback Host first, then lets reading methods and one webhook path through, and
// judges the rest by Sec-Fetch-Site or, without that header, by Origin. Host and Origin values
// both pass through hostPart, which cuts off the port, and isLoopbackName, which tests the text
// alone and looks nothing up.
bool isDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool isIPv4Loopback(std::string_view h) {
    int parts = 0;
    unsigned first = 0;
    while (true) {
        std::size_t dot = h.find('.');
        std::string_view part = h.substr(0, dot);
        // Three digits at most keep the number far from overflow, and isDigits refuses an empty
        // part, as in "127..0.1".
        if (!isDigits(part) || part.size() > 3) return false;
        unsigned v = 0;
        std::from_chars(part.data(), part.data() + part.size(), v);
        if (v > 255) return false;
        if (parts == 0) first = v;
        ++parts;
        if (dot == std::string_view::npos) break;
        h.remove_prefix(dot + 1);
    }
    return parts == 4 && first == 127;
}

/// Whether a host (without port) is loopback.
bool isLoopbackName(std::string_view host) {
    if (host == "[::1]") return true;
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    if (iequals(host, "localhost")) return true;
    return isIPv4Loopback(host);
}

/// Splits "host:port" / "[v6]:port" into the host part; false when the port is malformed.
bool hostPart(std::string_view hostport, std::string_view& host) {
    if (!hostport.empty() && hostport.front() == '[') {
        std::size_t close = hostport.find(']');
        if (close == std::string_view::npos) return false;
        // The brackets stay on, because isLoopbackName compares with "[::1]".
        host = hostport.substr(0, close + 1);
        std::string_view rest = hostport.substr(close + 1);
        if (rest.empty()) return true;
        return rest.front() == ':' && (rest.size() == 1 || isDigits(rest.substr(1)));
    }
    std::size_t colon = hostport.rfind(':');
    if (colon == std::string_view::npos) {
        host = hostport;
        return true;
    }
    host = hostport.substr(0, colon);
    std::string_view port = hostport.substr(colon + 1);
    return port.empty() || isDigits(port);
}

}  // namespace

bool isLoopbackHost(std::string_view value) {
    if (value.empty()) return true;
    std::string_view host;
    return hostPart(value, host) && isLoopbackName(host);
}

bool isLoopbackOrigin(std::string_view origin) {
    std::string_view rest;
    if (origin.starts_with("http://")) rest = origin.substr(7);
    else if (origin.starts_with("https://")) rest = origin.substr(8);
    else return false;
    // An origin holds no path, so even a trailing slash fails.
    if (rest.empty() || rest.find('/') != std::string_view::npos) return false;
    std::string_view host;
    return hostPart(rest, host) && isLoopbackName(host);
}

bool localRequestAllowed(const Request& req, std::string_view cleanedPath) {
    if (!isLoopbackHost(req.header("Host"))) return false;
    if (req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS") return true;
    // Webhook callers (TikFinity, Streamer.bot, curl, browser tools) may come from anywhere.
    if (cleanedPath == "/api/goal/follow") return true;
    // Once present, this header decides alone: "cross-site" is refused even with a loopback
    // Origin, and so is an empty value.
    if (req.hasHeader("Sec-Fetch-Site")) {
        std::string_view site = req.header("Sec-Fetch-Site");
        return iequals(site, "same-origin") || iequals(site, "none");
    }
    if (req.hasHeader("Origin")) return isLoopbackOrigin(req.header("Origin"));
    return true;
}

}  // namespace tolvane::http
