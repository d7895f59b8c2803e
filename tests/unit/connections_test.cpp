// Connection manager: connections.json, follower names and numbers, counting with dedupe, task
// start and stop, the view's secrets, the shared helpers, and concurrent follows.
#include "connections/conn_manager.hpp"

#include "common/json.hpp"
#include "connections/follower_name.hpp"
#include "connections/goal_counter.hpp"
#include "connections/kick_source.hpp"
#include "raw_peer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

namespace tolvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Each test works in a folder of its own, which also serves as the app's data folder: newApp(dir)
// called a second time on it starts from what the first app stored.
class ConnTest : public ::testing::Test {
protected:
    // The folder carries the running test's name, so two tests never meet in it. Clearing it first
    // matters after a run that ended before TearDown: a leftover connections.json or goal count
    // would otherwise leak into the expected numbers.
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("tolvane-conn-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    // Binary mode keeps line ends as they are on disk, which the byte-for-byte comparisons need. A
    // file that can't be opened reads as an empty string, so the comparison fails instead of
    // throwing.
    std::string readFile(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // The temporary stream is destroyed at the end of the statement, so the text is flushed and
    // the file closed before the caller's next step.
    void writeFile(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
    /// The follower goal's "current" and "lastFollower" as the store holds them.
    std::pair<double, std::string> goal(App& app) {
        // The settings stay in a local while both values are read from them. The count goes
        // through numberOf, which reads a missing value as 0, whereas at() throws when
        // "lastFollower" is missing.
        auto s = goalSettings(app);
        return {numberOf(*s, "current"), std::string(s->at("lastFollower").as_string())};
    }
    fs::path dir;
};

TEST_F(ConnTest, ConfigFileLayoutAndRoundTrip) {
    // Pins the exact layout of the file: one space of indent per level, this order of members,
    // empty strings and zeros written out, and no line feed at the end.
    EXPECT_EQ(encodeConnConfig({}),
              "{\n \"tiktok\": {\n  \"enabled\": false,\n  \"user\": \"\",\n  \"apiKey\": \"\"\n },\n"
              " \"twitch\": {\n  \"enabled\": false,\n  \"clientId\": \"\",\n  \"token\": \"\",\n  \"userId\": \"\",\n"
              "  \"login\": \"\",\n  \"useTotal\": false\n },\n"
              " \"kick\": {\n  \"enabled\": false,\n  \"channel\": \"\",\n  \"channelId\": 0,\n  \"useTotal\": false\n },\n"
              " \"dedupe\": true\n}");
    // Every member gets a value other than its default, so one that is lost on the way to disk or
    // back shows up as a difference.
    ConnConfig c;
    c.tiktok = {true, "bob<&>", "key\u00e9"};
    c.twitch = {true, "cid", "tok", "uid", "login", true};
    // 9007199254740993 is 2^53 + 1, which a double can't hold: passing through one would give
    // 9007199254740992. The id therefore has to stay an integer in both directions.
    c.kick = {true, "chan", 9007199254740993, true};
    c.dedupe = false;
    fs::path file = dir / "connections.json";
    writeFile(file, "old");
    // The old file starts out readable by everyone, so the 0600 found later can only come from the
    // save itself and not from a mode that was already right.
    fs::permissions(file, fs::perms(0644));
    // The result converts to true on failure, hence the ASSERT_FALSE for a save that worked.
    ASSERT_FALSE(saveConnConfig(file, c));
    EXPECT_EQ(readFile(file), encodeConnConfig(c));
    EXPECT_NE(readFile(file).find("bob\\u003c\\u0026\\u003e"), std::string::npos);
    // Only the owner may read or write the file, because it holds the API key and the token in
    // plain text.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0600));
    EXPECT_FALSE(fs::exists(dir / "connections.json.tmp"));
    ConnConfig back = loadConnConfig(file);
    EXPECT_EQ(encodeConnConfig(back), encodeConnConfig(c));
    // Checked on the number itself: if the encoder rounded the id, both encoded texts above would
    // show the same rounded value and still agree.
    EXPECT_EQ(back.kick.channelId, 9007199254740993);
}

TEST_F(ConnTest, ConfigDecodeTable) {
    struct Row {
        const char* name;
        const char* text;
        // Each check looks at the members its text sets and also at some it leaves out, so a row
        // covers both the value read and the default kept.
        std::function<bool(const ConnConfig&)> check;
    } rows[] = {
        {"damaged file gives defaults", R"({"tiktok":{"enabled":true)", [](auto& c) { return !c.tiktok.enabled && c.dedupe; }},
        {"not an object", "[1]", [](auto& c) { return c.dedupe && c.kick.channelId == 0; }},
        {"missing dedupe stays on", R"({"kick":{"channel":"x"}})", [](auto& c) { return c.dedupe && c.kick.channel == "x"; }},
        {"dedupe off", R"({"dedupe":false})", [](auto& c) { return !c.dedupe; }},
        {"member of another type keeps its default", R"({"tiktok":{"enabled":"yes","user":7},"kick":{"channelId":"12"}})",
         [](auto& c) { return !c.tiktok.enabled && c.tiktok.user.empty() && c.kick.channelId == 0; }},
        {"other members read", R"({"twitch":{"token":"t","login":"l"},"kick":{"channelId":42}})",
         [](auto& c) { return c.twitch.token == "t" && c.twitch.login == "l" && c.kick.channelId == 42; }},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Decoding hands back a config for every text and reports no error. Damage anywhere drops
        // the whole text: the first row has "enabled":true before the point where it breaks off,
        // and the result must still say false. A member of the wrong type costs only that member.
        EXPECT_TRUE(r.check(decodeConnConfig(r.text)));
    }
    // A missing file counts as a first start: defaults, with dedupe on.
    EXPECT_TRUE(loadConnConfig(dir / "missing.json").dedupe);
}

TEST(FollowerNames, WebhookNameTable) {
    const std::string seventy(70, 'x');
    struct Row {
        const char* name;
        std::string user, fallback, want;
    } rows[] = {
        {"user trimmed", "  Ann \t", "", "Ann"},
        {"name when user is blank", " ", " Ben ", "Ben"},
        {"unicode blanks trimmed", "\u3000Cy\u00a0", "", "Cy"},
        {"70 characters cut to 60", seventy, "", std::string(60, 'x')},
        {"60 code points, not bytes", std::string(30, 'a') + [] {
             // 30 letters and 40 two-byte characters make 70 code points in 110 bytes. The cut
             // keeps 60 code points, which are 90 bytes; a cut at 60 bytes would leave only 15 of
             // the accented ones.
             std::string s;
             for (int i = 0; i < 40; ++i) s += "\u00e9";
             return s;
         }(),
         "", std::string(30, 'a') + [] {
             std::string s;
             for (int i = 0; i < 30; ++i) s += "\u00e9";
             return s;
         }()},
        {"percent placeholder", "%user%", "", ""},
        {"a lone percent sign is a placeholder", "%", "", ""},
        {"percent inside is a name", "50%off", "", "50%off"},
        {"brace anywhere", "Dan {name}", "", ""},
        {"dollar placeholder", "$userName", "", ""},
        {"dollar inside is a name", "A$AP", "", "A$AP"},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        // The user is trimmed first, and the fallback is used only when nothing is left of it. A
        // percent or dollar sign marks a placeholder depending on where it stands ("%user%" gives
        // an empty name, "50%off" stays), while a brace does so even in the middle of the text.
        EXPECT_EQ(webhookName(r.user, r.fallback), r.want);
    }
    // The key decides whether two follows come from the same person, so blanks and case must not
    // matter. Lowering the case has to work beyond ASCII too, as the accented and Cyrillic names
    // show.
    EXPECT_EQ(dedupeKey("  BoB "), "bob");
    EXPECT_EQ(dedupeKey("\u00c9LODIE"), "\u00e9lodie");
    EXPECT_EQ(dedupeKey("\u0414\u0418\u041c\u0410"), "\u0434\u0438\u043c\u0430");
}

TEST(FollowerNames, NumbersTable) {
    struct Row {
        const char* text;
        // No value means the text was refused, which is different from a text that reads as 0.
        std::optional<double> decimal;
        std::optional<std::int64_t> integer;
    } rows[] = {
        {"12", 12, 12},        {"+5", 5, 5},           {"-3", -3, -3},          {"1.5", 1.5, std::nullopt},
        {"1e3", 1000, std::nullopt}, {"", std::nullopt, std::nullopt}, {"word", std::nullopt, std::nullopt},
        {" 5", std::nullopt, std::nullopt}, {"--5", std::nullopt, std::nullopt}, {"1e400", std::nullopt, std::nullopt},
        {"9223372036854775808", 9223372036854775808.0, std::nullopt}, {"nan(1)", std::nullopt, std::nullopt},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.text);
        // The two parsers differ on purpose in what they take: "1.5" and "1e3" are decimals but
        // not integers. 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds,
        // yet a double holds it exactly. "1e400" is too big even for a double and gives no value
        // instead of infinity.
        EXPECT_EQ(parseDecimal(r.text), r.decimal);
        EXPECT_EQ(parseInteger(r.text), r.integer);
    }
    EXPECT_TRUE(std::isinf(*parseDecimal("Inf")));
    EXPECT_TRUE(std::isinf(*parseDecimal("-infinity")));
    // NaN compares unequal to everything, itself included, so EXPECT_EQ in the table could never
    // confirm it.
    EXPECT_TRUE(std::isnan(*parseDecimal("NaN")));

    auto obj = json::parse(R"({"n":4,"f":2.5,"t":"7.25","bad":"x","b":true,"nul":null,"o":{}})")->as_object();
    for (auto [key, want] : std::initializer_list<std::pair<const char*, double>>{
             {"n", 4}, {"f", 2.5}, {"t", 7.25}, {"bad", 0}, {"b", 0}, {"nul", 0}, {"o", 0}, {"missing", 0}}) {
        SCOPED_TRACE(key);
        // Numbers and numeric text are read; other types, null, unreadable text and a missing
        // member all become 0. A caller can't tell a real 0 from an absent one by this result.
        EXPECT_EQ(numberOf(obj, key), want);
    }
}

TEST(KickReply, Table) {
    struct Row {
        const char* name;
        const char* json;
        std::int64_t id, followers;
        // When this is false the row expects the error text, and its id and followers are not
        // looked at.
        bool ok;
    } rows[] = {
        {"id and followers_count", R"({"id":668,"followers_count":12})", 668, 12, true},
        {"followersCount when the first is 0", R"({"id":1,"followers_count":0,"followersCount":57})", 1, 57, true},
        {"numbers as text, cut to whole", R"({"id":"99.9","followersCount":"3.7"})", 99, 3, true},
        {"no id", R"({"followers_count":5})", 0, 0, false},
        {"id that reads as 0", R"({"id":"abc"})", 0, 0, false},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        // A followers_count of 0 doesn't settle the matter: the reader goes on to followersCount,
        // which gives 57 in the second row. Text is read as a decimal and cut, not rounded, so
        // "99.9" becomes 99 and "3.7" becomes 3. An id of 0 counts as none, which is why "abc"
        // ends in the same error as a missing id.
        auto got = kickFromJSON(json::parse(r.json)->as_object());
        ASSERT_EQ(bool(got), r.ok);
        if (!got) {
            EXPECT_EQ(got.error(), "no channel id in the reply");
            continue;
        }
        EXPECT_EQ(got->id, r.id);
        EXPECT_EQ(got->followers, r.followers);
    }
}

TEST_F(ConnTest, ViewMasksTheKeyAndKeepsSecrets) {
    for (auto [key, want] : std::initializer_list<std::pair<std::string, std::string>>{
             {"", ""}, {"abc", "\u2022\u2022\u2022\u2022"}, {"abcdef", "\u2022\u2022\u2022\u2022"},
             {"abcdefgh", "\u2022\u2022\u2022\u2022efgh"}}) {
        SCOPED_TRACE(key);
        // Only a long enough key shows its last four characters: "abcdefgh" ends in "efgh", while
        // "abcdef" would give away most of itself and shows bullets alone. An empty key stays
        // empty, so the page can tell "none" from "hidden".
        EXPECT_EQ(maskKey(key), want);
    }
    auto app = newApp(dir);
    {
        // The config is shared with the source tasks and guarded by mu. The braces release the
        // lock before view() is called.
        std::lock_guard lock(app->conns->mu);
        app->conns->cfg.tiktok.apiKey = "SECRET-KEY-1234";
        app->conns->cfg.twitch.token = "SECRET-TOKEN";
        app->conns->cfg.twitch.userId = "SECRET-UID";
    }
    std::string text = json::toString(app->conns->view());
    // The whole text is searched, so a secret is found under whatever member it turns up. For the
    // key, only the part before its last four characters is searched, because "1234" may show.
    for (auto secret : {"SECRET-KEY", "SECRET-TOKEN", "SECRET-UID"}) EXPECT_EQ(text.find(secret), std::string::npos) << text;
    auto v = app->conns->view().as_object();
    EXPECT_EQ(v["tiktok"].as_object()["apiKey"].as_string(), "\u2022\u2022\u2022\u20221234");
    EXPECT_TRUE(v["tiktok"].as_object()["hasKey"].as_bool());
    EXPECT_TRUE(v["twitch"].as_object()["signedIn"].as_bool());
    // A platform that was never started still has a status, and it reads "off". The last follower
    // and its time are left out while they are empty.
    EXPECT_EQ(json::toString(v["status"].as_object()["kick"]), R"({"state":"off","message":"","follows":0})");
}

TEST_F(ConnTest, FollowsWithDedupe) {
    auto app = newApp(dir);
    ConnManager& m = *app->conns;
    struct Step {
        const char* name;
        std::string platform, follower;
        std::int64_t n;
        // The count is a running total over the steps, so their order matters and a row can't be
        // moved or dropped alone.
        double wantCurrent;
        std::string wantLast;  // lastFollower afterwards
    } steps[] = {
        {"first follow", "tiktok", "Bob", 1, 1, "Bob"},
        {"same name again", "tiktok", "Bob", 1, 1, "Bob"},
        {"blanks and case", "tiktok", "  bOB ", 1, 1, "Bob"},
        {"same name on Kick", "kick", "Bob", 1, 2, "Bob"},
        {"webhook never deduplicated", "webhook", "Bob", 1, 3, "Bob"},
        {"webhook again", "webhook", "Bob", 1, 4, "Bob"},
        {"no name counts, keeps the last follower", "tiktok", "", 1, 5, "Bob"},
        {"several at once", "twitch", "Cy", 3, 8, "Cy"},
        {"below 1 counts nothing", "twitch", "Dee", 0, 8, "Cy"},
    };
    for (auto& s : steps) {
        SCOPED_TRACE(s.name);
        // Names are remembered per platform and by their key: "  bOB " matches the Bob already
        // seen on tiktok and adds nothing, while the same name on kick takes the count from 1 to
        // 2. A follow without a name can't be matched and so counts each time. With n = 0 nothing
        // changes, not even the last follower.
        m.follow(s.platform, s.follower, s.n);
        auto [current, last] = goal(*app);
        EXPECT_EQ(current, s.wantCurrent);
        EXPECT_EQ(last, s.wantLast);
    }
    {
        std::lock_guard lock(m.mu);
        // Two of the four tiktok steps with n = 1 counted: the first Bob and the nameless one. The
        // nameless one also cleared the status's own "last", whereas the goal kept "Bob".
        EXPECT_EQ(m.status["tiktok"].follows, 2);
        EXPECT_EQ(m.status["tiktok"].last, "");
        EXPECT_EQ(m.status["twitch"].follows, 3);
        EXPECT_GT(m.status["twitch"].lastAt, 0);
        // contains() is used because operator[] would create the very entry that must not exist.
        EXPECT_FALSE(m.status.contains("webhook"));
    }
    EXPECT_EQ(json::toString(statusJSON(ConnStatus{"off", "", 2, "", 0})), R"({"state":"off","message":"","follows":2})");

    // A new start forgets the names; turning dedupe off counts every follow.
    m.start("tiktok");
    // Bob was already known on tiktok, so only the forgetting done by start() lets him count again
    // and take 8 to 9.
    m.follow("tiktok", "Bob", 1);
    EXPECT_EQ(goal(*app).first, 9);
    {
        std::lock_guard lock(m.mu);
        m.cfg.dedupe = false;
    }
    // Kick was not restarted and still knows Bob from the fourth step, so the move from 9 to 10
    // comes from the switch alone.
    m.follow("kick", "Bob", 1);
    EXPECT_EQ(goal(*app).first, 10);
    m.stopAll();

    // A total sets the count; with a name it counts once in the status and names the follower.
    m.total("kick", 250, "Eve");
    EXPECT_EQ(goal(*app), (std::pair<double, std::string>{250, "Eve"}));
    m.total("kick", 249, "");
    // A total replaces the count even when it is lower, as after an unfollow, and an empty name
    // leaves the last follower as it was.
    EXPECT_EQ(goal(*app), (std::pair<double, std::string>{249, "Eve"}));
    // Declared after app, so the lock is released before the app and its mutex are destroyed.
    std::lock_guard lock(m.mu);
    // Bob once with dedupe, Bob once without it and Eve make 3; the nameless total adds nothing
    // here.
    EXPECT_EQ(m.status["kick"].follows, 3);
}

TEST_F(ConnTest, StartAndStopTasks) {
    auto app = newApp(dir);
    ConnManager& m = *app->conns;
    // Tasks change the status from their own threads, so each look takes the lock. Joining state
    // and message lets one comparison check both as they stood at the same moment.
    auto state = [&](const char* p) {
        std::lock_guard lock(m.mu);
        return m.status[p].state + "|" + m.status[p].message;
    };
    // Looks every 5 ms for at most 5 s, so a status that never comes fails the test instead of
    // hanging it. A status that lasts less than one pause can be missed, so wait only for those
    // that stay.
    auto waitFor = [&](const char* p, const std::string& want) {
        for (auto t0 = Clock::now(); Clock::now() - t0 < 5s; std::this_thread::sleep_for(5ms))
            if (state(p) == want) return true;
        return false;
    };

    // The live source of a platform without its settings ends at once and says what is missing.
    m.start("kick");
    EXPECT_TRUE(waitFor("kick", "error|Add your Kick channel name."));

    // A task that keeps trying until it is stopped; its last word after the stop must not show.
    std::atomic<int> runs{0}, ended{0};
    // Replaces the live source of that platform, so it has to be set before start(). The task
    // reports once, then idles until sleepCtx returns false because its token was stopped.
    m.setSourceTask("tiktok", [&](ConnManager& mgr, std::stop_token ctx) {
        ++runs;
        mgr.setStatus("tiktok", "connected", "up", ctx);
        while (sleepCtx(ctx, 10ms)) {
        }
        // The token passed here is already stopped, and that is how the manager knows the message
        // is out of date. Without that test it would overwrite the "off" of a stop or the
        // "connected" of the next run.
        mgr.setStatus("tiktok", "error", "too late", ctx);
        ++ended;
    });
    m.start("tiktok");
    EXPECT_TRUE(waitFor("tiktok", "connected|up"));
    m.start("tiktok");  // a restart ends the first task
    EXPECT_TRUE(waitFor("tiktok", "connected|up"));
    // The wait is bounded: after 5 s the test goes on and the checks on the counters report the
    // failure.
    for (auto t0 = Clock::now(); ended < 1 && Clock::now() - t0 < 5s;) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(ended, 1);
    m.stop("tiktok");
    for (auto t0 = Clock::now(); ended < 2 && Clock::now() - t0 < 5s;) std::this_thread::sleep_for(5ms);
    // The state is read only once the second run has ended, so its late message has had its chance
    // to do harm.
    EXPECT_EQ(ended, 2);
    EXPECT_EQ(state("tiktok"), "off|");

    // startEnabled: Twitch needs a token as well.
    {
        std::lock_guard lock(m.mu);
        // The token is left empty, so being enabled is not enough and Twitch must stay off. TikTok
        // has no user or key either, but the task set above doesn't ask for them.
        m.cfg.twitch.enabled = true;
        m.cfg.tiktok.enabled = true;
    }
    runs = 0;
    m.startEnabled();
    EXPECT_TRUE(waitFor("tiktok", "connected|up"));
    EXPECT_EQ(state("twitch"), "off|");
    m.stopAll();
    // Read without waiting: the status must already be "off" when stopAll returns.
    EXPECT_EQ(state("tiktok"), "off|");
}

TEST(SourceHelpers, SleepCtx) {
    // No stop is requested on this source, so the sleep runs its full time, which is what true
    // means.
    EXPECT_TRUE(sleepCtx(std::stop_source().get_token(), 20ms));
    std::stop_source src;
    std::thread canceller([&] {
        std::this_thread::sleep_for(50ms);
        src.request_stop();
    });
    auto t0 = Clock::now();
    EXPECT_FALSE(sleepCtx(src.get_token(), 60s));
    // The 60 s sleep must end soon after the stop at 50 ms; 5 s leaves room for a slow machine and
    // is still far below the full sleep.
    EXPECT_LT(Clock::now() - t0, 5s);
    canceller.join();
    EXPECT_FALSE(sleepCtx(src.get_token(), 60s)) << "an already cancelled context waits for nothing";
}

TEST(SourceHelpers, WatchClosesOnCancelOnly) {
    using testing::PeerConn;
    // Both ways a watch can end: a stop request must close the connection, while a watch ended by
    // its owner must leave it alone even if the stop comes afterwards.
    for (bool cancel : {true, false}) {
        SCOPED_TRACE(cancel ? "cancelled" : "stopped by its owner");
        testing::RawPeer peer([](PeerConn& c) {
            c.acceptUpgrade();
            c.readFrame();
            c.readsEof();
        });
        auto conn = wsDial(peer.url(), {}, 5000ms);
        ASSERT_TRUE(conn) << conn.error();
        std::stop_source src;
        // The callable returned ends the watch without closing the connection.
        auto stopWatch = watch(src.get_token(), *conn);
        if (cancel) {
            std::thread([&] {
                std::this_thread::sleep_for(100ms);
                src.request_stop();
            }).detach();
            // The peer never sends a message, so this read returns only because the watch closes
            // the connection under it about 100 ms later, and the error text says so.
            auto msg = (*conn)->readMessage(0ms);
            ASSERT_FALSE(msg);
            EXPECT_EQ(msg.error().text, "read: use of closed network connection");
            stopWatch();
        } else {
            // The order is the point: the watch ends first, so the stop that follows must find
            // nobody listening, and the write after it still succeeds.
            stopWatch();
            src.request_stop();
            EXPECT_FALSE((*conn)->writeText("still open"));
            (*conn)->close();
        }
    }
}

TEST(SourceHelpers, GetJSON) {
    using testing::PeerConn;
    struct Row {
        const char* name;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string reply;
        // When false, getJSON gets a null pointer and only the status matters, as for a 204 that
        // has no body to decode.
        bool withOut;
        long wantStatus;
        std::optional<std::string> wantError;
        std::string wantAgent;
    } rows[] = {
        {"decodes a 2xx body", {}, "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n{\"a\":1}\n", true, 200, std::nullopt,
         std::string(kBrowserUserAgent)},
        {"keeps the caller's agent", {{"user-agent", "mine"}}, "HTTP/1.1 204 No Content\r\n\r\n", false, 204, std::nullopt, "mine"},
        {"other status is an error", {}, "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n", true, 401,
         "401 Unauthorized", std::string(kBrowserUserAgent)},
        {"undecodable body", {}, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n{x}", true, 200, "its reply wasn't valid JSON",
         std::string(kBrowserUserAgent)},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::string head;
        boost::json::value out;
        GetJSONResult got;
        {
            // The handler fills head by reference, so head lives outside these braces and is read
            // only after the peer has been destroyed.
            testing::RawPeer peer([&](PeerConn& c) {
                head = c.readHead();
                c.write(r.reply);
                c.readsEof();
            });
            OutboundRequest req;
            req.url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/api?x=1";
            req.headers = r.headers;
            // The caller asks for another type on purpose: getJSON must replace this header, not
            // send a second one beside its own.
            req.headers.emplace_back("Accept", "text/html");
            req.noProxy = true;
            got = getJSON(req, r.withOut ? &out : nullptr);
        }
        // The status is kept even when the call fails: the undecodable body gives 200 together
        // with an error. Callers have to look at the error and not just at the status.
        EXPECT_EQ(got.status, r.wantStatus);
        EXPECT_EQ(got.error, r.wantError);
        EXPECT_EQ(PeerConn::headerValue(head, "Accept"), "application/json");
        EXPECT_EQ(head.find("text/html"), std::string::npos);
        // The header goes out in the spelling the caller gave it, so the lower-case form is looked
        // for first and the usual one after that.
        std::string agentLine = head.find("\r\nuser-agent: ") != std::string::npos ? PeerConn::headerValue(head, "user-agent")
                                                                                   : PeerConn::headerValue(head, "User-Agent");
        EXPECT_EQ(agentLine, r.wantAgent);
        if (r.wantStatus == 200 && !r.wantError) EXPECT_EQ(json::toString(out), R"({"a":1})");
    }
    OutboundRequest refused;
    // Nothing is expected to listen on port 1, so the connection is refused before any reply:
    // status 0. The query carries a key, as real requests may, and the error text must not repeat
    // it.
    refused.url = "http://127.0.0.1:1/?key=SECRET";
    refused.noProxy = true;
    auto got = getJSON(refused, nullptr);
    EXPECT_EQ(got.status, 0);
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->find("SECRET"), std::string::npos);
    EXPECT_EQ(*got.error, "the connection was refused");
}

TEST_F(ConnTest, ConcurrentFollowsAllCount) {
    auto app = newApp(dir);
    ConnManager& m = *app->conns;
    constexpr int kThreads = 6, kEach = 40;
    const char* platforms[] = {"tiktok", "twitch", "kick", "webhook"};
    std::vector<std::thread> threads;
    // Keeps a deadlock-free but very slow run from going on for ever: the threads stop at the
    // deadline, and the check after the join reports that instead of a wrong count.
    auto deadline = Clock::now() + 60s;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach && Clock::now() < deadline; ++i) {
                // Spreads the threads over the three live platforms at the same moment: thread 1
                // in round 2 gets (1 + 2) % 3 = 0, tiktok. Thread and round together make each
                // viewer name unique, so dedupe lets all of those through.
                std::string p = platforms[(t + i) % 3];
                m.follow(p, "viewer-" + std::to_string(t) + "-" + std::to_string(i), 1);
                m.follow(p, "Shared", 1);  // counted once per platform: three times in all
                m.follow("webhook", "", 1);
            }
        });
    for (auto& th : threads) th.join();
    ASSERT_LT(Clock::now(), deadline) << "the stress run took too long";
    // 6 * 40 = 240 viewers plus 240 nameless webhook follows plus "Shared" once on each of three
    // platforms: 483. Less means a lost update, more means two threads both got "Shared" past the
    // dedupe.
    EXPECT_EQ(goal(*app).first, kThreads * kEach * 2 + 3);
    std::int64_t counted = 0;
    {
        std::lock_guard lock(m.mu);
        for (auto p : kPlatforms) counted += m.status[std::string(p)].follows;
    }
    // Webhook follows have no status, so only the 240 viewers and the 3 shared ones are left: 243.
    EXPECT_EQ(counted, kThreads * kEach + 3);
    // What reached the disk is the last state too.
    auto reloaded = newApp(dir);
    // A second app on the same folder reads the count from disk, so the last save must hold the
    // final count and not an older one that finished late.
    EXPECT_EQ(goal(*reloaded).first, kThreads * kEach * 2 + 3);
}

}  // namespace
}  // namespace tolvane
