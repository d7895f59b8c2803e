// Host and cross-origin checks of the local listeners.
#include "http/request_guard.hpp"

#include <gtest/gtest.h>

namespace tolvane::http {
namespace {

// Runs host names and whole requests through two yes-or-no checks. The host table accepts
// localhost in any case, with a trailing dot or a numeric port, along with the 127.x.x.x range and
// [::1]. An empty host passes too, which matters to the request table, where most rows carry no
// Host header.
TEST(RequestGuard, LoopbackHosts) {
    struct Row {
        const char* host;
        bool ok;
    } rows[] = {
        {"", true},
        {"localhost", true},
        {"LocalHost", true},
        {"localhost.", true},
        {"localhost:3000", true},
        {"localhost.:3000", true},
        {"127.0.0.1", true},
        {"127.0.0.1:3000", true},
        {"127.255.1.2:80", true},
        {"[::1]", true},
        {"[::1]:3000", true},
        {"128.0.0.1", false},
        {"127.0.0.256", false},
        {"127.0.0", false},
        {"localhost.evil.com", false},
        {"evil.localhost", false},
        {"example.com", false},
        {"localhost:abc", false},
        {"[::2]:3000", false},
        {"0.0.0.0", false},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.host);
        EXPECT_EQ(isLoopbackHost(r.host), r.ok);
    }
}

// Sec-Fetch-Site decides when it is present: same-origin and none pass, same-site and cross-site
// do not. Without it a POST or DELETE is judged by Origin, and with neither header it passes. The
// webhook row shows that the path can lift the rule, and the last row that a foreign Host is
// refused even for a GET.
TEST(RequestGuard, CrossOriginWrites) {
    struct Row {
        const char* name;
        const char* method;
        const char* path;
        // The views point at string literals, so they stay valid for as long as the rows are used.
        std::vector<std::pair<std::string_view, std::string_view>> headers;
        bool ok;
    } rows[] = {
        {"plain curl post", "POST", "/api/quit", {}, true},
        {"dashboard", "POST", "/api/quit", {{"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://localhost:3000"}}, true},
        {"typed address", "POST", "/api/quit", {{"Sec-Fetch-Site", "none"}}, true},
        {"foreign page", "POST", "/api/quit", {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "https://evil.com"}}, false},
        {"same-site is not same-origin", "POST", "/api/quit", {{"Sec-Fetch-Site", "same-site"}}, false},
        {"old browser, foreign origin", "POST", "/api/quit", {{"Origin", "https://evil.com"}}, false},
        {"old browser, null origin", "POST", "/api/quit", {{"Origin", "null"}}, false},
        {"old browser, loopback origin", "DELETE", "/api/overlays/x", {{"Origin", "http://127.0.0.1:3001"}}, true},
        {"GET passes", "GET", "/api/overlays", {{"Sec-Fetch-Site", "cross-site"}}, true},
        {"OPTIONS passes", "OPTIONS", "/api/quit", {{"Origin", "https://evil.com"}}, true},
        {"webhook from anywhere", "POST", "/api/goal/follow", {{"Sec-Fetch-Site", "cross-site"}}, true},
        {"rebinding host", "GET", "/api/overlays", {{"Host", "attacker.example:3000"}}, false},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        Request req;
        req.method = r.method;
        req.path = r.path;
        req.headers = r.headers;
        // The path goes in twice, inside the request and as its own argument, and both must name
        // the same route here.
        EXPECT_EQ(localRequestAllowed(req, r.path), r.ok);
    }
}

}  // namespace
}  // namespace tolvane::http
