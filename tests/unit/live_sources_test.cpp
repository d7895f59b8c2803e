// The pure pieces of the live sources: the TikTok message walk, the escaped addresses, the Twitch
// subscription body and resent-message memory, and the Kick follower-count arithmetic.
#include "common/json.hpp"
#include "connections/conn_manager.hpp"
#include "connections/goal_counter.hpp"
#include "connections/kick_source.hpp"
#include "connections/tiktok_source.hpp"
#include "connections/twitch_source.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// This returns a value, so it can't use ASSERT_TRUE, which needs a void function. Bad JSON is
// therefore recorded as a failure and the caller carries on with a null value.
boost::json::value parsed(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : boost::json::value();
}

/// `inner` wrapped in `levels` lists, so that it sits at that depth.
std::string nested(int levels, std::string_view inner) {
    // The outermost list counts as depth 0, so nested(12, x) puts x at depth 12, where a follow is
    // still expected, and nested(13, x) puts it one level too deep.
    return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

// The depth limits differ by what is looked for: 6 for the action of a social message, 8 for a
// name inside a follow, and 12 for the follow itself. Each limit has one row that just fits and
// one that goes a level deeper.
TEST(TikTokWalk, Table) {
    struct Case {
        const char* name;
        std::string message;
        // The names in message order. A follow whose name isn't found still gives an entry, the
        // empty string, so {""} means one nameless follow while {} means no follow at all.
        std::vector<std::string> want;
    } cases[] = {
        {"two socials in a list", R"([{"type":"social","action":1,"nickname":"A"},{"type":"social","action":1,"nickname":"B"}])", {"A", "B"}},
        {"Euler Stream bundle",
         R"({"messages":[{"type":"WebcastSocialMessage","data":{"action":1,"user":{"nickname":"N","uniqueId":"u"}}},
                         {"type":"WebcastSocialMessage","data":{"action":1,"user":{"uniqueId":"only"}}}]})",
         {"N", "only"}},
        {"action as text", R"({"type":"WebcastSocialMessage","data":{"action":"1","user":{"displayId":"d"}}})", {"d"}},
        {"share dropped whole, nothing inside searched",
         R"({"type":"WebcastSocialMessage","data":{"action":1,"label":"share","inner":{"type":"social","action":1,"nickname":"X"}}})", {}},
        {"the word follow anywhere wins over share",
         R"({"type":"WebcastSocialMessage","data":{"displayType":"follow","share":1,"user":{"username":"f"}}})", {"f"}},
        {"social without action 1 is not a follow", R"({"type":"social","action":3,"nickname":"Z"})", {}},
        {"action deeper than 6 not seen", R"({"type":"social","a":{"b":{"c":{"d":{"e":{"f":{"g":{"action":1}}}}}}}})", {}},
        {"action at depth 6 seen", R"({"type":"social","a":{"b":{"c":{"d":{"e":{"f":{"action":1}}}}}}})", {""}},
        {"action in a list not seen", R"({"type":"social","a":[{"action":1}]})", {}},
        {"first text kind key wins", R"({"type":5,"method":"Follow","nickname":"M"})", {"M"}},
        {"eventName as kind", R"({"eventName":"follow","uniqueId":"e"})", {"e"}},
        {"other kinds are walked into", R"({"type":"chat","items":{"x":{"type":"follow","nickname":"deep"}}})", {"deep"}},
        {"follow without a name", R"({"type":"follow","user":{"id":5}})", {""}},
        {"nickname beats uniqueId", R"({"type":"follow","user":{"uniqueId":"u","nickname":"n"}})", {"n"}},
        {"empty nickname skipped", R"({"type":"follow","nickname":"","user":{"uniqueId":"u"}})", {"u"}},
        {"user before data before message", R"({"type":"follow","message":{"nickname":"m"},"data":{"nickname":"d"}})", {"d"}},
        {"name deeper than 8 not found",
         R"({"type":"follow","user":{"user":{"user":{"user":{"user":{"user":{"user":{"user":{"user":{"nickname":"x"}}}}}}}}}})", {""}},
        {"name at depth 8 found",
         R"({"type":"follow","user":{"user":{"user":{"user":{"user":{"user":{"user":{"user":{"nickname":"x"}}}}}}}}})", {"x"}},
        {"follow at depth 12 found", nested(12, R"({"type":"follow","nickname":"twelve"})"), {"twelve"}},
        {"follow at depth 13 not found", nested(13, R"({"type":"follow","nickname":"thirteen"})"), {}},
        {"not an object", R"("follow")", {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tiktokFollows(parsed(c.message)), c.want);
    }
}

TEST(SourceAddresses, Escapes) {
    // In the query a space becomes "+", so a real "+" in the key must become %2B or it would be
    // read back as a space. "&" and "=" are escaped so that the key can't start another parameter;
    // "~" stays as it is.
    EXPECT_EQ(tiktokURL("wss://h", "a b", "k&y=1/+~"), "wss://h?uniqueId=a+b&apiKey=k%26y%3D1%2F%2B~");
    // In a path a space is %20 and not "+". "/" and "?" are escaped so that they can't end the
    // segment, "@" stays, and the é gives two escapes because it is two bytes in UTF-8.
    EXPECT_EQ(pathSegmentEscape("my chan/x?@é"), "my%20chan%2Fx%3F@%C3%A9");
}

TEST(TwitchPieces, SubscriptionBodyAndRecentIds) {
    EXPECT_EQ(twitchSubscriptionBody("s<1>", "42"),
              R"({"type":"channel.follow","version":"2","condition":{"broadcaster_user_id":"42","moderator_user_id":"42"},)"
              R"("transport":{"method":"websocket","session_id":"s\u003c1\u003e"}})");
    RecentIds ids;
    // add() returns true when the id is new and false when it is still remembered.
    EXPECT_TRUE(ids.add("a"));
    EXPECT_FALSE(ids.add("a"));
    // With "a" already held, kMax further ids are one more than the memory keeps, so the last of
    // them pushes "a" out.
    for (std::size_t i = 0; i < RecentIds::kMax; ++i) EXPECT_TRUE(ids.add("id-" + std::to_string(i)));
    EXPECT_TRUE(ids.add("a")) << "the oldest id is forgotten once the memory is full";
    // Making room must drop old ids only: the newest id of the loop has to be known still, which
    // would fail if a full memory were simply emptied.
    EXPECT_FALSE(ids.add("id-" + std::to_string(RecentIds::kMax - 1)));
}

// The steps are one running sequence and not separate cases: the goal and kickN carry over from
// row to row, so moving, adding or removing a step changes what later rows must expect.
TEST(KickFollow, CountArithmetic) {
    fs::path dir = fs::temp_directory_path() / "tolvane-kickfollow";
    // The directory name is fixed, so an earlier run that broke off may have left files here;
    // clearing them makes the goal start without old settings.
    fs::remove_all(dir);
    fs::create_directories(dir);
    {
        // The app lives in an inner block so that it is destroyed before its directory is removed
        // at the end. The reference m below points into it and must not outlive the block.
        auto app = newApp(dir);
        ConnManager& m = *app->conns;
        {
            // The lock covers just the setup of the shared fields; its block ends before the first
            // kickFollow call, so the lock isn't held there.
            std::lock_guard lock(m.mu);
            m.cfg.dedupe = false;
            // This is the count that the first step is measured against: 103 - 100 gives the three
            // follows expected there.
            m.kickN = 100;
        }
        struct Step {
            const char* name;
            // When false, a follow adds the rise of the follower count over kickN to the goal;
            // when true, the goal is set to the follower count itself. A follow without a count
            // adds one in both modes and leaves kickN alone, as in 249 to 250 with kickN still
            // 249.
            bool useTotal;
            const char* data;
            // The goal after this step, not the change it makes. For example, the count 106
            // against a kickN of 104 adds 2 to the 5 already there and gives 7.
            double wantCurrent;
            std::int64_t wantKickN;
        } steps[] = {
            {"three merged follows", false, R"({"username":"a","followersCount":103})", 3, 103},
            {"count not raised", false, R"({"username":"b","followersCount":103})", 3, 103},
            {"one more", false, R"({"username":"c","followersCount":104})", 4, 104},
            {"no count counts one, kickN stays", false, R"({"username":"d"})", 5, 104},
            {"followers_count when followersCount is 0", false, R"({"username":"e","followersCount":0,"followers_count":"106"})", 7, 106},
            {"unfollow moves kickN only", false, R"({"followed":false,"followersCount":90})", 7, 90},
            {"unfollow reads followersCount only", false, R"({"followed":false,"followers_count":50})", 7, 90},
            {"total", true, R"({"username":"f","followersCount":250})", 250, 250},
            {"unfollow with total", true, R"({"followed":false,"followersCount":249})", 249, 249},
            {"total without a count counts one", true, R"({"username":"g"})", 250, 249},
        };
        for (auto& s : steps) {
            SCOPED_TRACE(s.name);
            // The parsed value is a temporary that lives until the call returns. get_object()
            // needs an object inside it, so the data of each step must be a JSON object.
            kickFollow(m, s.useTotal, parsed(s.data).get_object());
            EXPECT_EQ(numberOf(*goalSettings(*app), "current"), s.wantCurrent);
            // The lock is taken only after kickFollow has returned and the goal has been read, and
            // it is released at the end of the pass, before the next step runs.
            std::lock_guard lock(m.mu);
            EXPECT_EQ(m.kickN, s.wantKickN);
        }
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace tolvane
