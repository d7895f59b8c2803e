// The connection API and the goal webhook.
#include "connections/connection_routes.hpp"

#include "common/json.hpp"
#include "common/text.hpp"
#include "common/work_pool.hpp"
#include "connections/conn_manager.hpp"
#include "common/utf8.hpp"
#include "connections/follower_name.hpp"
#include "connections/goal_counter.hpp"
#include "remote/remote_routes.hpp"
#include "connections/kick_source.hpp"
#include "connections/twitch_source.hpp"
#include "http/reply.hpp"

#include <cmath>

namespace tolvane {

namespace {

namespace net = boost::asio;
using http::Exchange;
using http::Request;
using http::Response;

// Turns HTTP calls into changes of the connection settings and of the follower goal. The coroutine
// handlers read the body, hand the work to the pool through `offload` and send the Response that
// comes back. `connectionAction` edits `ConnManager::cfg` and saves it under the manager's mutex,
// then starts or stops a platform source once that mutex is released. `goalWebhook` writes a goal
// value directly through `updateGoal` or passes counted follows to `ConnManager::follow`. The
// member readers yield null or nothing for absent values, so a request changes just the settings
// it names.
constexpr std::string_view kBadRequest = "bad request";
constexpr std::string_view kConnectionsNotSaved = "Couldn't save the connection settings";
constexpr std::string_view kCountNotNumber = "count must be a number";
constexpr std::string_view kGoalNotNumber = "goal must be a number";
// A submitted key that begins with these four bullets is taken for the masked display value, so
// `applyTikTok` leaves the saved key alone.
constexpr std::string_view kMaskedKeyPrefix = "\u2022\u2022\u2022\u2022";
/// Host names of the Kick web site that a pasted channel address may start with.
constexpr std::string_view kKickHosts[] = {"kick.com/", "www.kick.com/"};

bool startsWithIgnoringCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && http::iequals(s.substr(0, prefix.size()), prefix);
}

// The pointer refers into `o`, so it is valid only while the parsed body lives. A member of
// another type reads as missing, which means a number sent where text is expected is ignored
// rather than refused.
const boost::json::string* textMember(const boost::json::object& o, std::string_view key) {
    auto it = o.find(key);
    return it != o.end() && it->value().is_string() ? &it->value().get_string() : nullptr;
}

// The optional keeps "not sent" apart from "sent as false": callers test the optional first and
// then store the value, so an explicit false still takes effect.
std::optional<bool> boolMember(const boost::json::object& o, std::string_view key) {
    auto it = o.find(key);
    if (it == o.end() || !it->value().is_bool()) return std::nullopt;
    return it->value().get_bool();
}

/// The channel name left from what the user typed or pasted: trimmed, without "https://", a Kick
/// host name and "/", and one "@".
std::string kickChannelName(std::string_view typed) {
    std::string_view c = utf8::trimSpace(typed);
    if (c.starts_with("https://")) c.remove_prefix(8);
    for (auto host : kKickHosts) {
        if (startsWithIgnoringCase(c, host)) {
            c.remove_prefix(host.size());
            break;
        }
    }
    if (c.starts_with('@')) c.remove_prefix(1);
    return std::string(c);
}

// True for empty text, so `applyKick` handles the empty case before it asks.
bool allDigits(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Edits the shared configuration in place, so the caller must hold the manager's mutex. An absent
// `user` keeps the saved name, while an empty one clears it.
void applyTikTok(ConnConfig& cfg, const boost::json::object& body) {
    if (auto* user = textMember(body, "user")) {
        std::string_view u = utf8::trimSpace(*user);
        if (u.starts_with('@')) u.remove_prefix(1);
        cfg.tiktok.user = std::string(u);
    }
    if (auto* key = textMember(body, "apiKey")) {
        // An empty box or the masked value that the view shows keeps the saved key.
        std::string_view k = utf8::trimSpace(*key);
        if (!k.empty() && !k.starts_with(kMaskedKeyPrefix)) cfg.tiktok.apiKey = std::string(k);
    }
}

// `action` goes in and out: a "signout" comes back as "disconnect", so the caller has to look at
// it after this call, not before.
void applyTwitch(ConnConfig& cfg, const boost::json::object& body, std::string& action) {
    if (auto* id = textMember(body, "clientId")) {
        std::string_view c = utf8::trimSpace(*id);
        // A token belongs to one client id.
        if (c != cfg.twitch.clientId) cfg.twitch.token.clear();
        cfg.twitch.clientId = std::string(c);
    }
    if (auto useTotal = boolMember(body, "useTotal")) cfg.twitch.useTotal = *useTotal;
    // Signing out forgets the token and the account but keeps the client id. The rewritten action
    // makes `connectionAction` clear the enabled flag and stop the source as for a plain
    // disconnect.
    if (action == "signout") {
        cfg.twitch.token.clear();
        cfg.twitch.userId.clear();
        cfg.twitch.login.clear();
        action = "disconnect";
    }
}

// The channel is applied before the id because a new name resets the id to 0. A body with both a
// new name and the id "123" therefore ends with 123; in the other order the id would be lost.
void applyKick(ConnConfig& cfg, const boost::json::object& body) {
    if (auto* typed = textMember(body, "channel")) {
        std::string channel = kickChannelName(*typed);
        // Another name needs a new lookup; the same name in other letter case keeps the id.
        if (lowerUnicode(channel) != lowerUnicode(cfg.kick.channel)) cfg.kick.channelId = 0;
        cfg.kick.channel = std::move(channel);
    }
    if (auto* idText = textMember(body, "channelId")) {
        std::string_view t = utf8::trimSpace(*idText);
        // An emptied box sets the id to 0, the value that makes `runKick` look the channel up
        // again.
        if (t.empty()) {
            cfg.kick.channelId = 0;
        } else if (t.size() <= 15 && allDigits(t)) {
            // At most 15 digits get here, so the largest value is 999999999999999. That fits in 64
            // bits, and `std::stoll` can't throw. Text that is neither digits nor a usable reply
            // leaves the id as it stands.
            cfg.kick.channelId = std::stoll(std::string(t));
        } else if (auto pasted = json::parse(t); pasted && pasted->is_object()) {
            // The lookup reply copied from the browser: its id, when it has one.
            if (auto info = kickFromJSON(pasted->get_object())) cfg.kick.channelId = info->id;
        }
    }
    if (auto useTotal = boolMember(body, "useTotal")) cfg.kick.useTotal = *useTotal;
}

bool isPlatform(std::string_view p) { return p == "tiktok" || p == "twitch" || p == "kick"; }

/// Whether a request's Content-Type names a form-encoded body.
bool isFormBody(std::string_view contentType) {
    // Parameters after ";" are cut off, so "application/x-www-form-urlencoded; charset=UTF-8"
    // still matches. Without a ";" `find` gives npos and `substr` keeps the whole text.
    std::string_view type = trimSpace(contentType.substr(0, contentType.find(';')));
    return http::iequals(type, "application/x-www-form-urlencoded");
}

// The offloaded lambda refers to `p` and `body` in this coroutine's frame, which stays alive
// because the coroutine waits for the result. A failed body read isn't handled here: it travels on
// in `body`, and `connectionAction` answers it with 400.
net::awaitable<void> postConnection(App& app, Exchange& ex) {
    std::string p(ex.req.param("p"));
    auto body = co_await ex.readBody(kMaxConnectionBody);
    // Saving ends with a flush to disk: that waits on the work pool, not on an I/O thread.
    Response reply = co_await offload([&app, &p, &body] { return connectionAction(app, p, body); });
    co_await ex.send(std::move(reply));
}

net::awaitable<void> goalFollow(App& app, Exchange& ex) {
    FormValues form;
    bool readForm = ex.req.method == "POST" && isFormBody(ex.req.header("Content-Type"));
    if (readForm) {
        auto body = co_await ex.readBody(kMaxWebhookForm);
        // A body that failed to arrive leaves the form empty, and the call goes on with the query
        // alone.
        if (body) form = parseForm(*body);
    }
    FormValues query = parseForm(ex.req.rawQuery);
    // The query goes behind the form because `FormValues::get` takes the first match: a form with
    // count=5 wins over a query with count=9. This has to come before the token is read, since the
    // token may be in either place.
    form.pairs.insert(form.pairs.end(), query.pairs.begin(), query.pairs.end());
    // With the webhook's own token turned on, a call without it is an unknown path.
    std::string token = form.get("token");
    bool allowed = co_await tokenAccepted(app, ex.req, RemoteFeature::webhook, token);
    if (!allowed) {
        co_await ex.send(http::errorReply(404, http::kNotFound));
        co_return;
    }
    Response reply = co_await offload([&app, &form] { return goalWebhook(app, form); });
    co_await ex.send(std::move(reply));
}

}  // namespace

// A missing name and an empty value look the same to callers. `goalWebhook` builds on that:
// "count=&goal=50" is handled as a goal change.
std::string FormValues::get(std::string_view name) const {
    for (auto& [k, v] : pairs)
        if (k == name) return v;
    return {};
}

FormValues parseForm(std::string_view text) {
    FormValues out;
    auto decode = [](std::string_view s) -> std::optional<std::string> {
        // Plus signs become spaces before the percent escapes are decoded, so an escaped plus
        // survives: "a+b%2Bc" gives "a b+c".
        std::string plus(s);
        for (char& c : plus)
            if (c == '+') c = ' ';
        return percentDecode(plus);
    };
    while (!text.empty()) {
        std::size_t amp = text.find('&');
        std::string_view pair = text.substr(0, amp);
        // The rest of the text is advanced before either `continue`, so a skipped pair can't hold
        // the loop in place.
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        // Checked on the raw text, so a semicolon written as "%3B" is still accepted inside a
        // value.
        if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
        // A pair without "=" is a name with an empty value: with `eq` at npos, `substr` returns
        // the whole pair as the key.
        std::size_t eq = pair.find('=');
        auto key = decode(pair.substr(0, eq));
        auto value = decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
        if (!key || !value) continue;
        out.pairs.emplace_back(std::move(*key), std::move(*value));
    }
    return out;
}

// The first parameter that isn't empty decides, in the order `count`, `goal`, `n`, and the others
// are then ignored. Values are checked before anything is changed, so a 400 leaves the goal as it
// was.
Response goalWebhook(App& app, const FormValues& form) {
    std::string name = webhookName(form.get("user"), form.get("name"));
    std::string count = form.get("count");
    std::string goal = form.get("goal");
    std::optional<boost::json::object> settings;
    if (!count.empty()) {
        auto v = parseDecimal(count);
        // `parseDecimal` returns infinities and NaN as values, so they need their own test before
        // they can reach the settings.
        if (!v || !std::isfinite(*v)) return http::errorReply(400, kCountNotNumber);
        // A negative count isn't refused: `updateGoal` raises it to 0, so count=-5 stores 0.
        settings = updateGoal(app, [&](boost::json::object& o) {
            o["current"] = *v;
            if (!name.empty()) o["lastFollower"] = name;
        });
    } else if (!goal.empty()) {
        auto v = parseDecimal(goal);
        if (!v || !std::isfinite(*v) || *v < 1) return http::errorReply(400, kGoalNotNumber);
        settings = updateGoal(app, [&](boost::json::object& o) { o["goal"] = *v; });
    } else {
        std::string nText = form.get("n");
        // A missing `n` counts one follow, while one that doesn't parse, such as "abc", becomes 0
        // and changes nothing.
        std::int64_t n = nText.empty() ? 1 : parseInteger(nText).value_or(0);
        // A negative `n` is subtracted from the goal directly and never reaches `follow`. With
        // "current" at 10, n=-3 stores 7; with "current" at 2 the result of -1 is raised to 0.
        if (n < 0) {
            settings = updateGoal(app, [&](boost::json::object& o) {
                o["current"] = numberOf(o, "current") + static_cast<double>(n);
            });
        } else {
            if (n > 0) {
                std::string platform = lowerUnicode(form.get("platform"));
                // An unknown platform isn't an error; the follow is counted under the webhook's
                // own key.
                if (!isPlatform(platform)) platform = std::string(kWebhookPlatform);
                app.conns->follow(platform, name, n);
            }
            // Also reached with `n` at 0, which makes the call a plain read of the goal.
            settings = goalSettings(app);
        }
    }
    boost::json::object reply;
    // The reply always has these three members. One that isn't set is null, and all are null when
    // the overlay doesn't exist.
    for (std::string_view key : {"current", "goal", "lastFollower"}) {
        const boost::json::value* v = settings ? settings->if_contains(key) : nullptr;
        reply[key] = v ? *v : boost::json::value(nullptr);
    }
    Response r = http::writeJSON(reply);
    // Lets scripts on pages of any origin read the reply.
    r.set("Access-Control-Allow-Origin", "*");
    return r;
}

Response connectionAction(App& app, std::string_view p, const std::expected<std::string, http::BodyError>& body) {
    if (!body) return http::errorReply(400, kBadRequest);
    auto parsed = json::parse(*body);
    if (!parsed || !parsed->is_object()) return http::errorReply(400, kBadRequest);
    const auto& members = parsed->get_object();
    std::string action;
    if (auto* a = textMember(members, "action")) action = std::string(utf8::trimSpace(*a));
    // Comes after the body checks, so a malformed body sent to an unknown platform gets 400, not
    // 404.
    if (!isPlatform(p) && p != "options") return http::errorReply(404, http::kNotFound);

    ConnManager& m = *app.conns;
    std::optional<platform::FileError> notSaved;
    {
        // Edit and save share one lock, so two actions at once can't mix their changes or save
        // half of one. The block ends before `start`, `stop` and `view` are called.
        std::lock_guard lock(m.mu);
        if (p == "tiktok") {
            applyTikTok(m.cfg, members);
            if (action == "connect") m.cfg.tiktok.enabled = true;
            if (action == "disconnect") m.cfg.tiktok.enabled = false;
        } else if (p == "twitch") {
            // Has to run before the two checks below because it may rewrite `action`.
            applyTwitch(m.cfg, members, action);
            if (action == "connect") m.cfg.twitch.enabled = true;
            if (action == "disconnect") m.cfg.twitch.enabled = false;
        } else if (p == "kick") {
            applyKick(m.cfg, members);
            if (action == "connect") m.cfg.kick.enabled = true;
            if (action == "disconnect") m.cfg.kick.enabled = false;
        } else if (auto dedupe = boolMember(members, "dedupe")) {
            m.cfg.dedupe = *dedupe;
        }
        // Saves even when the body changed nothing.
        notSaved = m.saveLocked();
    }
    // Acts after the new settings are in place, since a Kick source reads them from `cfg` when it
    // runs. "options" has no source, so an action sent with it has no effect.
    if (isPlatform(p)) {
        if (action == "connect") m.start(p);
        if (action == "disconnect") m.stop(p);
    }
    // The change is in force for this run, but the dashboard must not take it as kept.
    if (notSaved) return http::notSavedReply(kConnectionsNotSaved, notSaved->code);
    return http::writeJSON(m.view(), false);
}

// The handlers keep a reference to `app`, so it must outlive the table.
void addConnectionRoutes(http::RouteTable& table, App& app) {
    table.add("GET /api/connections",
              http::simple([&app](const Request&) { return http::writeJSON(app.conns->view(), false); }));
    table.add("POST /api/connections/{p}", [&app](Exchange& ex) { return postConnection(app, ex); });
    // One handler serves both methods; `goalFollow` reads a form body for POST only and uses the
    // query for both.
    auto webhook = [&app](Exchange& ex) { return goalFollow(app, ex); };
    table.add("GET /api/goal/follow", webhook);
    table.add("POST /api/goal/follow", webhook);
    addTwitchRoutes(table, app);
}

}  // namespace tolvane
