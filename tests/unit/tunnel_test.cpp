// Quick tunnel: the address matcher over the helper's output lines, the status record's JSON, and
// the public filter's path rules.
#include "publiclink/public_server.hpp"
#include "publiclink/tunnel_manager.hpp"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

TEST(TunnelAddress, Table) {
    struct Row {
        std::string line;
        std::string want;  // empty: no address
    } rows[] = {
        {"INF |  https://quiet-amber-fox.trycloudflare.com                 |", "https://quiet-amber-fox.trycloudflare.com"},
        {"https://a1-b2.trycloudflare.com/path?x", "https://a1-b2.trycloudflare.com"},
        // The service's own API host is skipped, wherever it stands in the line.
        {"ERR failed to request quick Tunnel: Post \"https://api.trycloudflare.com/tunnel\": EOF", ""},
        {"see https://api.trycloudflare.com then https://x.trycloudflare.com", ""},
        // Only a-z, 0-9 and "-" before the domain; no dots, no capitals, not empty.
        {"https://a.b.trycloudflare.com", ""},
        {"https://Quiet.trycloudflare.com", ""},
        {"https://.trycloudflare.com", ""},
        {"http://plain.trycloudflare.com", ""},
        {"https://lookalike-trycloudflare.com", ""},
        {"https://x.trycloudflare.co", ""},
        {"https://x.trycloudflare.comedy", "https://x.trycloudflare.com"},
        // A later candidate counts when the first "https://" is not one.
        {"from https://example.org/ to https://ok-words.trycloudflare.com", "https://ok-words.trycloudflare.com"},
        {"", ""},
    };
    for (auto& r : rows) {
        auto got = findTunnelAddress(r.line, "trycloudflare.com");
        EXPECT_EQ(got.value_or(""), r.want) << r.line;
    }
    EXPECT_EQ(findTunnelAddress("https://api.localhost", "localhost").value_or(""), "");
    EXPECT_EQ(findTunnelAddress("https://w.localhost:9", "localhost").value_or(""), "https://w.localhost");
}

TEST(TunnelState, Json) {
    EXPECT_EQ(tunnelStateJson({}), R"({"state":"idle"})");
    EXPECT_EQ(tunnelStateJson({.state = "downloading", .pct = 42}), R"({"state":"downloading","pct":42})");
    EXPECT_EQ(tunnelStateJson({.state = "ready", .url = "https://a.trycloudflare.com"}),
              R"({"state":"ready","url":"https://a.trycloudflare.com"})");
    EXPECT_EQ(tunnelStateJson({.state = "error", .error = "didn't <work>"}),
              R"({"state":"error","error":"didn't \u003cwork\u003e"})");
}

TEST(PublicFilter, Table) {
    struct Row {
        const char* method;
        const char* path;
        bool allowed;
    } rows[] = {
        {"GET", "/overlay/cricket-bar/", true},
        {"HEAD", "/sdk/overlay.js", true},
        {"GET", "/fonts/x.ttf", true},
        {"GET", "/library/a b.png", true},
        {"GET", "/api/overlays/cricket-bar/events", true},
        {"GET", "/api/overlays/a-1/settings", true},
        {"POST", "/api/overlays/cricket-bar/settings", false},
        {"OPTIONS", "/overlay/cricket-bar/", false},
        {"GET", "/api/overlays/Cricket-Bar/state", false},
        {"GET", "/api/overlays//state", false},
        {"GET", "/api/overlays/a/b/state", false},
        {"GET", "/api/overlays/cricket-bar/test", false},
        {"GET", "/api/overlays", false},
        {"GET", "/overlay", false},
        {"GET", "/overlay/../api/quit", false},
        {"GET", "/sdk/./x.js", false},
        {"GET", "/library/x/..", false},
        {"GET", "/overlay/x/...", true},
        {"GET", "//overlay/x/", false},
        {"GET", "/index.html", false},
        // The scorer's phone link: its page and state, and its actions by POST; nothing else below /remote/.
        {"GET", "/remote/tok/", true},
        {"GET", "/remote/tok/state", true},
        {"POST", "/remote/tok/score", true},
        {"GET", "/remote/tok/score", false},
        {"POST", "/remote/tok/", false},
        {"DELETE", "/remote/tok/state", false},
        {"GET", "/remote/tok", false},
        {"GET", "/remote//state", false},
        {"GET", "/remote/tok/a/state", false},
        {"POST", "/remote/../api/quit", false},
        {"GET", "/api/trigger/tok/swap", false},
    };
    for (auto& r : rows) EXPECT_EQ(publicPathAllowed(r.method, r.path), r.allowed) << r.method << " " << r.path;
}

}  // namespace
}  // namespace tolvane
