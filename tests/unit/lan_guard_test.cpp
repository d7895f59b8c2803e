// The local-network listener's filter: the phone link's routes only, and its posts only from its own page.
#include "remote/remote_control.hpp"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

TEST(LanGuard, Table) {
    struct Row {
        const char* name;
        const char* method;
        const char* path;
        // The views point into string literals, so copying the list into a request copies no text
        // and leaves nothing dangling.
        std::vector<std::pair<std::string_view, std::string_view>> headers;
        bool ok;
    } rows[] = {
        {"the page", "GET", "/remote/tok/", {{"Host", "192.168.1.20:3200"}}, true},
        {"its state", "GET", "/remote/tok/state", {}, true},
        {"a tap from the page", "POST", "/remote/tok/score",
         {{"Host", "192.168.1.20:3200"}, {"Origin", "http://192.168.1.20:3200"}, {"Sec-Fetch-Site", "same-origin"}}, true},
        {"a tap from an old browser, its own origin", "POST", "/remote/tok/score",
         {{"Host", "192.168.1.20:3200"}, {"Origin", "http://192.168.1.20:3200"}}, true},
        {"no browser at all", "POST", "/remote/tok/score", {}, true},
        {"another site's page", "POST", "/remote/tok/score", {{"Sec-Fetch-Site", "cross-site"}}, false},
        {"an old browser on another site", "POST", "/remote/tok/score",
         {{"Host", "192.168.1.20:3200"}, {"Origin", "http://evil.example"}}, false},
        {"the dashboard", "GET", "/", {}, false},
        {"the overlay list", "GET", "/api/overlays", {}, false},
        {"an overlay page", "GET", "/overlay/cricket-bar/", {}, false},
        {"trigger URLs", "GET", "/api/trigger/tok/swap", {}, false},
        {"the switches", "POST", "/api/remote", {}, false},
        {"a post to the page", "POST", "/remote/tok/", {}, false},
        {"deeper paths", "GET", "/remote/tok/x/state", {}, false},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        http::Request req;
        req.method = r.method;
        req.path = r.path;
        req.headers = r.headers;
        // The path goes in twice, inside the request and as its own argument; both must come from
        // the same row, or the verdict would be about two different paths.
        EXPECT_EQ(lanRequestAllowed(req, r.path), r.ok);
    }
}

}  // namespace
}  // namespace tolvane
