// The shared reply writers: JSON replies and error replies.
#include "http/reply.hpp"

#include "common/json.hpp"

#include <gtest/gtest.h>

namespace tolvane::http {
namespace {

TEST(Reply, WriteJSONIsHtmlSafeSortedAndEndsInNewline) {
    auto v = json::parse(R"({"b":"<b>&</b>","a":[1,2.5,101.0],"c":{"z":1,"y":"\u2028"}})");
    ASSERT_TRUE(v);
    Response r = writeJSON(*v);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.get("Content-Type"), "application/json");
    EXPECT_EQ(r.get("Cache-Control"), "no-store");
    EXPECT_EQ(r.body, R"({"a":[1,2.5,101],"b":"\u003cb\u003e\u0026\u003c/b\u003e","c":{"y":"\u2028","z":1}})"
                      "\n");
    // With the second argument false the keys keep their parsed order, so "b" still comes first.
    EXPECT_EQ(writeJSON(*v, false).body.substr(0, 5), R"({"b":)");
}

TEST(Reply, ErrorReplyShape) {
    Response r = errorReply(413, "That pack is too big (over 100 MB)");
    EXPECT_EQ(r.status, 413u);
    EXPECT_EQ(r.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.body, "That pack is too big (over 100 MB)\n");
}

}  // namespace
}  // namespace tolvane::http
