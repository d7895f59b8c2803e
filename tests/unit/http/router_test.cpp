// Route table: path cleaning, redirects and most-specific matching.
#include "http/router.hpp"

#include <gtest/gtest.h>

namespace tolvane::http {
namespace {

// Follows a request path through the router: cleaning, then a redirect or a match, then decoding
// of the wildcards. cleanPath is tested alone with a table, and the later tests share one route
// table filled by the fixture. Those tests read the outcome of resolve, which is a redirect, a
// matched pattern with its parameters, or a bad-path mark.
TEST(CleanPath, Table) {
    struct Row {
        const char* in;
        const char* want;
    } rows[] = {
        {"", "/"},
        {"/", "/"},
        {"/a/b", "/a/b"},
        {"/a/b/", "/a/b/"},
        {"a/b", "/a/b"},
        {"//a//b", "/a/b"},
        {"/a/./b", "/a/b"},
        {"/a/../b", "/b"},
        {"/../../a", "/a"},
        {"/a/..", "/"},
        {"/a/../", "/"},
        {"/a/b/..//", "/a/"},
        {"/a/%2e%2e/b", "/a/%2e%2e/b"},  // escaped dots are not the router's business
        {"/.", "/"},
    };
    // A trailing slash survives only if the input ends in one: "/a/b/..//" gives "/a/", while
    // "/a/.." falls back to the root. A ".." above the root is dropped, so "/../../a" gives "/a".
    for (auto& r : rows) {
        SCOPED_TRACE(r.in);
        EXPECT_EQ(cleanPath(r.in), r.want);
    }
}

// Gives each test a fresh table with exact paths, subtrees ending in "/", and patterns bound to a
// method. No test calls a handler, so default-made ones are enough and results are judged by the
// pattern text.
class RouteTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* p : {"/", "/overlay/", "/library/", "/api/ping", "/api/quit", "GET /api/overlays",
                              "POST /api/overlays/import", "DELETE /api/overlays/{id}",
                              "GET /api/overlays/{id}/settings", "POST /api/overlays/{id}/settings",
                              "POST /api/connections/{p}", "POST /api/connections/twitch/token",
                              "GET /api/goal/follow", "POST /api/goal/follow"})
            table.add(p, Handler{});
    }
    RouteTable table;
};

// A pattern for another method doesn't compete: DELETE on /api/overlays/import lands on {id},
// because the literal route is for POST. "/" catches whatever nothing else matches.
TEST_F(RouteTableTest, MostSpecificPatternWins) {
    struct Row {
        const char* method;
        const char* path;
        const char* pattern;  // expected pattern
    } rows[] = {
        {"GET", "/", "/"},
        {"GET", "/index.html", "/"},
        {"GET", "/sdk/overlay.js", "/"},
        {"GET", "/overlay/cricket-bar/", "/overlay/"},
        {"GET", "/overlay/", "/overlay/"},
        {"GET", "/library/a.png", "/library/"},
        {"PUT", "/api/ping", "/api/ping"},
        {"GET", "/api/overlays", "GET /api/overlays"},
        {"HEAD", "/api/overlays", "GET /api/overlays"},  // GET answers HEAD too
        {"PUT", "/api/overlays", "/"},                   // no 405: the root handler's 404
        {"DELETE", "/api/overlays", "/"},
        {"GET", "/api/overlays/import", "/"},
        {"POST", "/api/overlays/import", "POST /api/overlays/import"},
        {"DELETE", "/api/overlays/import", "DELETE /api/overlays/{id}"},
        {"GET", "/api/overlays/x/settings", "GET /api/overlays/{id}/settings"},
        {"POST", "/api/overlays/x/settings", "POST /api/overlays/{id}/settings"},
        {"PUT", "/api/overlays/x/settings", "/"},
        {"POST", "/api/connections/twitch/token", "POST /api/connections/twitch/token"},
        {"POST", "/api/connections/twitch", "POST /api/connections/{p}"},
        {"POST", "/api/connections/", "/"},  // a wildcard never matches an empty segment
        {"GET", "/api/goal/follow", "GET /api/goal/follow"},
        {"GET", "/api/ping/", "/"},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(std::string(r.method) + " " + r.path);
        auto d = table.resolve(r.method, r.path, "");
        // The redirect is dereferenced only when the assertion fails, which is exactly when it
        // holds a value.
        ASSERT_FALSE(d.redirect) << *d.redirect;
        ASSERT_NE(d.handler, nullptr);
        EXPECT_EQ(d.pattern, r.pattern);
    }
}

// For "/a/../\b\c/." cleaning leaves "/\b\c". Only the backslash right after the first slash is
// then escaped, giving "/%5Cb\c", and the query "q" is put back after a question mark.
TEST_F(RouteTableTest, Redirects) {
    struct Row {
        const char* path;
        const char* query;
        const char* want;
    } rows[] = {
        {"/library", "", "/library/"},
        {"/overlay", "preview=1", "/overlay/?preview=1"},
        {"/a/../api/ping", "", "/api/ping"},
        {"//api//ping", "x=1&y=2", "/api/ping?x=1&y=2"},
        {"/fonts/./a.ttf", "", "/fonts/a.ttf"},
        // Never to another site: browsers take "/\\host" for "//host".
        {"/\\evil.example/./", "", "/%5Cevil.example/"},
        {"/.//\\evil.example", "", "/%5Cevil.example"},
        {"/a/../\\b\\c/.", "q", "/%5Cb\\c?q"},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.path);
        auto d = table.resolve("GET", r.path, r.query);
        // This must stop the test on failure, since the next line dereferences the redirect.
        ASSERT_TRUE(d.redirect);
        EXPECT_EQ(*d.redirect, r.want);
    }
    EXPECT_FALSE(table.resolve("GET", "/api/overlays", "").redirect);  // exact route, no subtree
}

TEST_F(RouteTableTest, WildcardsArePercentDecoded) {
    auto d = table.resolve("DELETE", "/api/overlays/my%20pack", "");
    ASSERT_EQ(d.params.size(), 1u);
    EXPECT_EQ(d.params[0].first, "id");
    EXPECT_EQ(d.params[0].second, "my pack");

    // An escaped slash stays inside its segment, so the pattern still matches and the parameter
    // becomes "a/b". Decoding before matching would make two segments, which the {id} pattern
    // doesn't fit.
    d = table.resolve("DELETE", "/api/overlays/a%2Fb", "");
    EXPECT_EQ(d.pattern, "DELETE /api/overlays/{id}");
    EXPECT_EQ(d.params[0].second, "a/b");

    // "zz" is not a pair of hex digits, so the path is flagged as bad.
    EXPECT_TRUE(table.resolve("GET", "/api/overlays/%zz/settings", "").badPath);
}

}  // namespace
}  // namespace tolvane::http
