// Remote controls: the scoring rule as the server applies it, tokens, and the slowing of wrong tries.
#include "remote/cricket_rule.hpp"
#include "remote/remote_access.hpp"

#include "common/json.hpp"
#include "platform/platform.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace tolvane {
namespace {

namespace js = boost::json;

/// A fresh banner state: two named batters, batter 1 on strike, nothing scored; `over` replaces
/// top-level members.
js::object fresh(const char* over = "{}") {
    js::object S = json::parse(R"({"score":{"runs":0,"wickets":0,"overs":"0.0","totalOvers":20,"target":0},
        "batters":[{"name":"A","runs":0,"balls":0,"striker":true},{"name":"B","runs":0,"balls":0,"striker":false}],
        "bowler":{"name":"Bo","overs":"0.0","runs":0,"wickets":0},"thisOver":""})")->as_object();
    // The literals have to be valid JSON objects, because the parse result is dereferenced here
    // without a check.
    js::value extra = *json::parse(over);
    // A member is replaced whole, not merged. A row that passes a score with 0.5 overs leaves the
    // bowler at 0.0, which is why its expected line shows 1.0 for the innings but 0.1 for the
    // bowler.
    for (auto& [k, v] : extra.as_object()) S[k] = v;
    return S;
}

// Gives the member's JSON text, so the number 12 prints bare while the text "12" keeps its quotes
// and fails a row. A missing member prints as "-", which keeps it apart from a stored 0.
std::string num(const js::object& o, const char* key) {
    auto* v = o.if_contains(key);
    return v ? json::toString(*v) : "-";
}

/// What a row checks: "score | batter 1 runs,balls,strike | batter 2 … | bowler | this over".
std::string view(const js::object& S) {
    // at() throws on a missing member, so score, batters, bowler and thisOver must all exist by
    // now. The row that starts without batters and bowler therefore also checks that cricket::ball
    // creates them.
    const auto& score = S.at("score").as_object();
    std::string out = num(score, "runs") + "/" + num(score, "wickets") + " (" + std::string(score.at("overs").as_string()) + ") |";
    for (const auto& b : S.at("batters").as_array()) {
        const auto& o = b.as_object();
        auto* st = o.if_contains("striker");
        out += " " + num(o, "runs") + "," + num(o, "balls") + (st && st->is_bool() && st->get_bool() ? "*" : "") + " |";
    }
    const auto& bowler = S.at("bowler").as_object();
    out += " " + num(bowler, "wickets") + "-" + num(bowler, "runs") + " (" + std::string(bowler.at("overs").as_string()) + ") | ";
    return out + std::string(S.at("thisOver").as_string());
}

// Each row plays its keys in order on one state and compares the final view. Traced for "1 wd 4 nb
// 0 2": runs are 1+1+4+1+0+2 = 9, the four legal balls give 0.4, and the single hands strike to
// batter 2, who then has 4+0+2 = 6 off 3 balls. For a single at 0.5 overs, the odd run swaps the
// batters and the end of the over swaps them back, so batter 1 keeps the strike.
TEST(CricketRule, Table) {
    struct Row {
        const char* name;
        js::object S;
        // Keys must match exactly: "w" and "W " with a space are both unknown and leave the state
        // alone.
        std::vector<const char*> keys;
        const char* want;
    } rows[] = {
        {"six legal balls make an over and keep it on screen; strike changes at the over's end", fresh(),
         {"0", "0", "0", "0", "0", "0"}, "0/0 (1.0) | 0,6 | 0,0* | 0-0 (1.0) | 0 0 0 0 0 0"},
        {"the seventh tap starts a fresh over holding only the new ball", fresh(),
         {"0", "0", "0", "0", "0", "0", "4"}, "4/0 (1.1) | 0,6 | 4,1* | 0-4 (1.1) | 4"},
        {"wides and no-balls add one run and no ball, and nothing for the striker", fresh(),
         {"1", "wd", "4", "nb", "0", "2"}, "9/0 (0.4) | 1,1 | 6,3* | 0-9 (0.4) | 1 wd 4 nb 0 2"},
        {"an over with extras is cleared only after its sixth legal ball",
         fresh(R"({"thisOver":"1 wd 4 nb 0 2","score":{"runs":9,"wickets":0,"overs":"0.4"}})"), {"0", "0", "1"},
         "10/0 (1.1) | 0,2* | 1,1 | 0-1 (0.3) | 1"},
        {"a single off the last ball keeps the same batter on strike",
         fresh(R"({"score":{"runs":0,"wickets":0,"overs":"0.5"}})"), {"1"}, "1/0 (1.0) | 1,1* | 0,0 | 0-1 (0.1) | 1"},
        {"a two off the last ball changes strike", fresh(R"({"score":{"runs":0,"wickets":0,"overs":"0.5"}})"), {"2"},
         "2/0 (1.0) | 2,1 | 0,0* | 0-2 (0.1) | 2"},
        {"a wicket at 9 gives 10; another keeps 10 but counts for the bowler and the overs",
         fresh(R"({"score":{"runs":50,"wickets":9,"overs":"10.0"}})"), {"W", "W"},
         "50/10 (10.2) | 0,2* | 0,0 | 2-0 (0.2) | W W"},
        {"with no striker marked, batter 1 is marked and credited",
         fresh(R"({"batters":[{"name":"A"},{"name":"B","striker":false}]})"), {"2"}, "2/0 (0.1) | 2,1* | -,- | 0-2 (0.1) | 2"},
        {"batter 2 marked alone is the striker",
         fresh(R"({"batters":[{"name":"A","runs":1,"balls":1},{"name":"B","runs":0,"balls":0,"striker":true}]})"), {"4"},
         "4/0 (0.1) | 1,1 | 4,1* | 0-4 (0.1) | 4"},
        {"overs typed as 12.7 count as 12.5: the next legal ball gives 13.0",
         fresh(R"({"score":{"runs":80,"wickets":2,"overs":"12.7"}})"), {"0"}, "80/2 (13.0) | 0,1 | 0,0* | 0-0 (0.1) | 0"},
        {"swap changes ends and nothing else", fresh(R"({"thisOver":"1 2"})"), {"swap"},
         "0/0 (0.0) | 0,0 | 0,0* | 0-0 (0.0) | 1 2"},
        {"unreadable figures count as 0 and text numbers are read as the script reads them",
         js::object{{"score", js::object{{"runs", "12abc"}, {"overs", "x"}}}, {"thisOver", "  "}}, {"1"},
         "13/0 (0.1) | 1,1 | -,-* | 0-1 (0.1) | 1"},
        {"unknown keys change nothing", fresh(), {"5", "w", "W "}, "0/0 (0.0) | 0,0* | 0,0 | 0-0 (0.0) | "},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        for (const char* k : r.keys) cricket::ball(r.S, k, 1234);
        EXPECT_EQ(view(r.S), r.want);
    }
}

TEST(CricketRule, LastBallAndNewInnings) {
    js::object S = fresh();
    cricket::ball(S, "W", 99);
    EXPECT_EQ(json::toString(S.at("_lastBall")), R"({"token":"W","at":99})");
    cricket::ball(S, "swap", 100);
    // A swap is not a ball, so the record keeps the wicket and its time 99 rather than taking 100.
    EXPECT_EQ(json::toString(S.at("_lastBall")), R"({"token":"W","at":99})");

    S["score"].as_object()["target"] = 150;
    cricket::newInnings(S);
    // The wicket and the swap had left 0/1 after 0.1 overs with batter 2 on strike. A new innings
    // clears the figures and this over, and puts batter 1 back on strike.
    EXPECT_EQ(view(S), "0/0 (0.0) | 0,0* | 0,0 | 0-0 (0.0) | ");
    EXPECT_EQ(json::toString(S.at("bowler"), {.sortKeys = true}), R"({"name":"Bo","overs":"0.0","runs":0,"wickets":0})");
    EXPECT_EQ(S.at("score").at("target"), 150);
    EXPECT_EQ(S.at("batters").at(1).at("name"), "B");

    js::object bare;
    cricket::newInnings(bare);
    EXPECT_EQ(json::toString(bare.at("bowler").at("name")), R"("Bowler")");
}

TEST(CricketRule, TakingTheScoreBackKeepsOtherEdits) {
    const js::object before = fresh();
    js::object S = before;
    cricket::ball(S, "4", 1);
    cricket::ball(S, "W", 2);
    // Changed since, by the dashboard or a button: the overlay hidden, a title, names, the target.
    auto othersEdit = [](js::object& o) {
        o["visible"] = false;
        o["title"] = "Final";
        o["batters"].as_array()[1].as_object()["name"] = "Bea";
        o["bowler"].as_object()["name"] = "Cy";
        o["score"].as_object()["target"] = 150;
    };
    othersEdit(S);
    // Runs, wickets, overs, the players' figures and this over come from the snapshot, while names
    // and the target stay as they are now, although they sit in the same objects as the figures.
    cricket::takeScoreFrom(S, before);
    js::object want = before;
    othersEdit(want);
    // The whole state is compared, so the _lastBall left by the two balls must go as well: the
    // snapshot has none.
    EXPECT_EQ(json::toString(S, {.sortKeys = true}), json::toString(want, {.sortKeys = true}));

    // A third batter added since keeps the name but takes no figures from before it existed.
    js::object grown = fresh();
    cricket::ball(grown, "6", 3);
    grown["batters"].as_array().push_back(js::object{{"name", "C"}, {"runs", 9}});
    // Batters are matched by position, not name: above, the renamed batter 2 still kept its place
    // and figures. The snapshot has no third batter, so C's runs of 9 are removed rather than kept
    // or set to 0.
    cricket::takeScoreFrom(grown, fresh());
    EXPECT_EQ(json::toString(grown["batters"].as_array()[2]), R"({"name":"C"})");
    EXPECT_EQ(num(grown["score"].as_object(), "runs"), "0");
}

// Worked values: "12.3" is 12*6+3 = 75. The balls part is capped at 5, so "12.7" is 72+5 = 77. A
// part that can't be read counts as 0 without spoiling the other, as in "abc.2" and "3.x".
// Negative overs count as 0 too, so "-2.3" leaves 3.
TEST(CricketRule, Overs) {
    struct {
        const char* overs;
        std::int64_t balls;
    } rows[] = {{"12.3", 75}, {"12.7", 77}, {"0.0", 0}, {"", 0}, {"7", 42}, {"abc.2", 2}, {"3.x", 18}, {"-2.3", 3}, {" 4.2", 26}};
    for (auto& r : rows) EXPECT_EQ(cricket::toBalls(r.overs), r.balls) << r.overs;
    EXPECT_EQ(cricket::fromBalls(75), "12.3");
    EXPECT_EQ(cricket::fromBalls(0), "0.0");
    EXPECT_EQ(cricket::fromBalls(-3), "0.0");
}

TEST(RemoteTokens, NewTokensAreLongRandomAndUrlSafe) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto t = newToken();
        ASSERT_TRUE(t);
        EXPECT_EQ(t->size(), 22u);  // 128 bits in base64url
        EXPECT_EQ(t->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
        seen.insert(*t);
    }
    EXPECT_EQ(seen.size(), 200u);
}

// The prefix and the longer string guard against comparing just the length the two share, which
// would accept both of them.
TEST(RemoteTokens, Compare) {
    const std::string right = "abcdefghijklmnopqrstuv";
    struct {
        const char* name;
        std::string sent;
        bool want;
    } rows[] = {
        {"the token", right, true},
        {"empty", "", false},
        {"one character off at the end", "abcdefghijklmnopqrstuw", false},
        {"one character off at the start", "bbcdefghijklmnopqrstuv", false},
        {"a prefix", "abcdefghijk", false},
        {"the token with more after it", right + "x", false},
        {"other case", "ABCDEFGHIJKLMNOPQRSTUV", false},
    };
    for (auto& r : rows) EXPECT_EQ(tokensEqual(r.sent, right), r.want) << r.name;
    // Plain string equality would say true here, and a feature whose token is still empty would
    // then open to a request that sends none.
    EXPECT_FALSE(tokensEqual("", "")) << "no token set opens nothing";
}

TEST(RemoteTokens, WrongTriesAreSlowedPerAddress) {
    WrongTokenThrottle t;
    auto t0 = WrongTokenThrottle::Clock::now();
    using ms = std::chrono::milliseconds;
    // Stops one short of the free tries; the next wrong one, number kFreeTries, is the first to
    // cost a wait.
    for (int i = 0; i < WrongTokenThrottle::kFreeTries - 1; ++i) t.recordWrong("1.2.3.4", t0);
    EXPECT_EQ(t.delayFor("1.2.3.4", t0), ms(0)) << "a few typos cost nothing";
    t.recordWrong("1.2.3.4", t0);
    EXPECT_EQ(t.delayFor("1.2.3.4", t0), WrongTokenThrottle::kFirstDelay);
    t.recordWrong("1.2.3.4", t0);
    EXPECT_EQ(t.delayFor("1.2.3.4", t0), 2 * WrongTokenThrottle::kFirstDelay) << "each further try doubles the wait";
    // Without the ceiling, 20 more doublings would make the wait 2^21, about two million, times
    // kFirstDelay.
    for (int i = 0; i < 20; ++i) t.recordWrong("1.2.3.4", t0);
    EXPECT_EQ(t.delayFor("1.2.3.4", t0), WrongTokenThrottle::kMaxDelay);
    EXPECT_EQ(t.delayFor("5.6.7.8", t0), ms(0)) << "other addresses are not slowed";
    // The tries for this address were all recorded at t0, so one millisecond past the window is
    // enough to drop them, with no call to clear them.
    EXPECT_EQ(t.delayFor("1.2.3.4", t0 + WrongTokenThrottle::kWindow + ms(1)), ms(0)) << "forgotten after the window";
}

class RemoteAccessTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("tolvane-remote-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that crashed never reached TearDown, and a settings file it left could be loaded
        // as this test's own. A folder that doesn't exist is no error here.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    js::object body(const char* text) { return json::parse(text)->as_object(); }
    std::filesystem::path dir;
};

TEST_F(RemoteAccessTest, OffUntilTurnedOnAndRenewRevokes) {
    RemoteAccess a(dir);
    EXPECT_FALSE(a.allows(RemoteFeature::phone, ""));
    EXPECT_TRUE(a.allows(RemoteFeature::webhook, "")) << "the webhook answers everyone until its token is on";

    auto on = a.change(body(R"({"phone":{"on":true}})"));
    ASSERT_TRUE(on);
    std::string first = on->phone.token;
    EXPECT_TRUE(a.allows(RemoteFeature::phone, first));
    EXPECT_FALSE(a.allows(RemoteFeature::triggers, first)) << "each feature has its own token";
    EXPECT_FALSE(a.allows(RemoteFeature::phone, first.substr(1)));

    // Renewing sends no "on", and the phone stays on: the new token works at once below.
    auto renewed = a.change(body(R"({"phone":{"renew":true}})"));
    ASSERT_TRUE(renewed);
    EXPECT_NE(renewed->phone.token, first);
    EXPECT_FALSE(a.allows(RemoteFeature::phone, first)) << "the old link stops working";
    EXPECT_TRUE(a.allows(RemoteFeature::phone, renewed->phone.token));

    ASSERT_TRUE(a.change(body(R"({"phone":{"on":false}})")));
    EXPECT_FALSE(a.allows(RemoteFeature::phone, renewed->phone.token)) << "turned off: no token opens it";

    ASSERT_TRUE(a.change(body(R"({"webhook":{"on":true}})")));
    EXPECT_FALSE(a.allows(RemoteFeature::webhook, ""));
    EXPECT_TRUE(a.allows(RemoteFeature::webhook, a.settings().webhook.token));
}

TEST_F(RemoteAccessTest, KeptOwnerOnlyAcrossRestarts) {
    std::string token;
    {
        RemoteAccess a(dir);
        auto s = a.change(body(R"({"triggers":{"on":true},"phone":{"on":true,"lan":true}})"));
        ASSERT_TRUE(s);
        token = s->triggers.token;
    }
    auto mode = std::filesystem::status(dir / kRemoteFile).permissions();
    // Masking with perms::all drops the set-id and sticky bits. What remains must be 0600, since
    // the file holds the tokens.
    EXPECT_EQ(mode & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    RemoteAccess again(dir);
    EXPECT_TRUE(again.allows(RemoteFeature::triggers, token));
    EXPECT_TRUE(again.phoneOnLan());

    // The unnamed stream closes at the end of this statement, so the text is written out before
    // the next object loads it.
    std::ofstream(dir / kRemoteFile) << "{ not json";
    RemoteAccess damaged(dir);
    EXPECT_FALSE(damaged.allows(RemoteFeature::triggers, token)) << "a damaged file leaves everything off";
}

TEST_F(RemoteAccessTest, AFailedSaveChangesNothing) {
    // Neither folder exists, so there is nowhere to write the file, yet building the object there
    // still succeeds.
    RemoteAccess a(dir / "missing" / "deeper");
    auto r = a.change(body(R"({"phone":{"on":true}})"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Couldn't save the setting. Is the data folder writable?");
    // A change that wasn't written must not stay in memory either: the phone link would be open
    // now and off again after a restart.
    EXPECT_FALSE(a.settings().phone.on);
}

}  // namespace
}  // namespace tolvane
