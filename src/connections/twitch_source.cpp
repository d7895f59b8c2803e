// Twitch source: the EventSub connection loop, the Helix calls, and the sign-in.
#include "connections/twitch_source.hpp"

#include "common/json.hpp"
#include "common/text.hpp"
#include "common/work_pool.hpp"
#include "connections/conn_manager.hpp"
#include "connections/goal_counter.hpp"
#include "connections/twitch_events.hpp"
#include "http/reply.hpp"

#include <algorithm>

namespace tolvane {

namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

// Counts new followers of the signed-in channel from an EventSub WebSocket and handles the sign-in
// this depends on. The landing page posts the token to the token route, where twitchToken
// validates it, saves it and starts the platform. runTwitch then dials, waits for the welcome,
// subscribes with the session id found in it and handles notifications until the connection ends.
// Settings are copied under the manager's mutex for each attempt, so network calls run without it.
// The address to dial and the ids already counted outlive a single connection.
constexpr std::string_view kPlatform = "twitch";
// Interval assumed until a welcome names its own.
constexpr std::chrono::seconds kFirstKeepalive{60};
// Added to the interval for each read, so a keep-alive that comes a little late does not end the
// connection: an interval of 10 seconds allows 25.
constexpr std::chrono::seconds kKeepaliveSlack{15};
/// Longest keep-alive interval taken from a welcome; keeps the arithmetic of a silly value sound.
constexpr std::int64_t kMaxKeepaliveSeconds = 24 * 60 * 60;

constexpr std::string_view kNotSignedIn = "Connect your Twitch account first.";
constexpr std::string_view kConnecting = "Connecting to Twitch\u2026";
constexpr std::string_view kExpired =
    "Twitch sign-in has expired or is missing permission. Click Connect Twitch again.";
constexpr std::string_view kLost = "Connection lost. Reconnecting\u2026";
constexpr std::string_view kNoSignIn = "No sign-in came back from Twitch";
constexpr std::string_view kMissingScope = "the sign-in is missing the follower permission";

TwitchSettings readSettings(ConnManager& m) {
    std::lock_guard lock(m.mu);
    const auto& t = m.cfg.twitch;
    return {t.clientId, t.token, t.userId, t.login, t.useTotal};
}

std::string eventSubURL() { return endpointFromEnv("QRV_TWITCH_WS", kTwitchEventSubURL); }

/// Longest part of a revoked subscription's status that reaches the status sentence.
constexpr std::size_t kMaxRevokedStatus = 64;

/// A remote text cut to at most `max` bytes without splitting a UTF-8 sequence.
std::string cutShort(std::string s, std::size_t max) {
    if (s.size() <= max) return s;
    // s[end] is the first byte dropped. While it is a continuation byte the cut would fall inside
    // a character, so it moves back to that character's first byte. For "abc€" and a limit of 4,
    // byte 4 lies inside the sign held in bytes 3 to 5, so the cut moves to 3 and "abc" remains.
    std::size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    s.resize(end);
    return s;
}

/// How one connection ended.
struct Outcome {
    // readFailed is the default, so a read loop left without setting an outcome is handled as a
    // lost connection.
    enum Kind { readFailed, reconnect, finished } kind = readFailed;
    std::string url;  ///< for reconnect
};

// The token comes back in the URL fragment, which browsers do not send to the server, so the
// script has to read it and post it as JSON. Replies are shown through textContent and thus never
// parsed as markup. The script relies on the token route answering with a `login` member on
// success and with readable text on failure.
constexpr const char kCallbackPage[] = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Twitch connected</title>
<link rel="icon" href="/ui/favicon.png">
<style>
html, body { height: 100%; margin: 0; }
body {
  background: #0b0e0b; color: #e9efe6; font: 16px system-ui, -apple-system, "Segoe UI", Roboto, Arial, sans-serif;
  display: flex; align-items: center; justify-content: center;
}
.box {
  box-sizing: border-box; max-width: 460px; margin: 16px; padding: 30px; text-align: center;
  border: 2px solid #7cff1f; border-radius: 16px;
}
h1 { margin: 0 0 12px; color: #7cff1f; font-style: italic; text-transform: uppercase; font-size: 24px; }
p { margin: 0; line-height: 1.45; }
</style>
</head>
<body>
<div class="box"><h1 id="title">Connecting&hellip;</h1><p id="text">One moment.</p></div>
<script>
(function () {
  var title = document.getElementById('title');
  var text = document.getElementById('text');
  function show(heading, paragraph) {
    title.textContent = heading;
    text.textContent = paragraph;
    // The token must not stay in the address bar or the history.
    history.replaceState(null, '', location.pathname);
  }
  var token = new URLSearchParams(location.hash.replace(/^#/, '')).get('access_token');
  if (!token) {
    var why = new URLSearchParams(location.search).get('error_description');
    show('Not connected', (why || "Twitch didn't send a sign-in.") + ' Close this tab and try again from Tolvane Studio.');
    return;
  }
  fetch('/api/connections/twitch/token', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ token: token })
  }).then(function (res) {
    if (!res.ok) return res.text().then(function (t) { show('Not connected', t.trim()); });
    return res.json().then(function (r) {
      show('Twitch connected', 'Signed in as ' + r.login + '. New follows now count on your Follower Goal. You can close this tab.');
    });
  }).catch(function (e) {
    show('Not connected', e && e.message ? e.message : String(e));
  });
})();
</script>
</body>
</html>
)html";

net::awaitable<void> postToken(App& app, http::Exchange& ex) {
    auto body = co_await ex.readBody(kMaxTwitchTokenBody);
    std::string token;
    if (body) {
        if (auto v = json::parse(*body); v && v->is_object()) {
            if (auto* t = v->get_object().if_contains("token"); t && t->is_string()) token = std::string(t->get_string());
        }
    }
    // An unreadable body, invalid JSON, a missing member and a value that is not text all leave
    // the token empty and share this answer.
    if (token.empty()) {
        co_await ex.send(http::errorReply(400, kNoSignIn));
        co_return;
    }
    // Validation is a remote call and saving flushes to disk: both wait on the work pool.
    http::Response reply = co_await offload([&app, &token] {
        // The token is captured by reference and lives in the coroutine's frame, which has to last
        // until this work is done.
        auto login = twitchToken(*app.conns, token);
        if (!login) return http::errorReply(400, login.error());
        boost::json::object o;
        o["login"] = *login;
        return http::writeJSON(o);
    });
    co_await ex.send(std::move(reply));
}

}  // namespace

// order_ and ids_ hold the same ids: the queue keeps their age, the set answers the lookup. A
// repeat does not move its id back in the queue, so ids leave in the order they were first seen.
// With 1000 stored, a new id pushes out the oldest and the size stays at kMax.
bool RecentIds::add(std::string_view id) {
    // Such an id counts as new each time, so its follow is still counted while the memory held per
    // entry stays bounded.
    if (id.size() > kMaxIdLength) return true;
    std::string key(id);
    if (ids_.contains(key)) return false;
    if (order_.size() >= kMax) {
        // The set is cleared first, while the front of the queue still holds the text to look up.
        ids_.erase(order_.front());
        order_.pop_front();
    }
    // The queue takes a copy because the next step moves the key into the set.
    order_.push_back(key);
    ids_.insert(std::move(key));
    return true;
}

std::string twitchSubscriptionBody(std::string_view sessionId, std::string_view userId) {
    boost::json::object condition;
    // The signed-in user fills both roles, as the owner of the channel and as the moderator on
    // whose permission the follows are read.
    condition["broadcaster_user_id"] = userId;
    condition["moderator_user_id"] = userId;
    boost::json::object transport;
    transport["method"] = "websocket";
    transport["session_id"] = sessionId;
    boost::json::object body;
    body["type"] = "channel.follow";
    body["version"] = "2";
    body["condition"] = std::move(condition);
    body["transport"] = std::move(transport);
    return json::toString(body);
}

TwitchSubscribeResult twitchSubscribe(std::string_view sessionId, const TwitchSettings& s) {
    OutboundRequest req;
    req.method = "POST";
    req.url = endpointFromEnv("QRV_TWITCH_API", kTwitchAPIBase) + "/helix/eventsub/subscriptions";
    req.headers = {{"Client-Id", s.clientId}, {"Authorization", "Bearer " + s.token}, {"Content-Type", "application/json"}};
    req.body = twitchSubscriptionBody(sessionId, s.userId);
    // No reply value is asked for: the caller needs just the status, to tell a refused sign-in
    // from other failures, and the error text.
    auto r = getJSON(std::move(req), nullptr);
    return {r.status, std::move(r.error)};
}

std::expected<std::int64_t, std::string> twitchTotal(std::string_view clientId, std::string_view token,
                                                     std::string_view userId) {
    OutboundRequest req;
    // One follower per page is enough, since only the `total` member of the reply is used.
    req.url = endpointFromEnv("QRV_TWITCH_API", kTwitchAPIBase) +
              "/helix/channels/followers?first=1&broadcaster_id=" + queryEscape(userId);
    req.headers = {{"Client-Id", std::string(clientId)}, {"Authorization", "Bearer " + std::string(token)}};
    boost::json::value reply;
    auto r = getJSON(std::move(req), &reply);
    if (r.error) return std::unexpected(*r.error);
    auto total = integerAt(reply, {"total"});
    if (!total) return std::unexpected(std::string("no total in the reply"));
    return *total;
}

// Nothing is stored until the token has been validated and carries the follower permission, so a
// refused sign-in leaves the earlier account as it was.
std::expected<std::string, std::string> twitchToken(ConnManager& m, std::string_view token) {
    OutboundRequest req;
    req.url = endpointFromEnv("QRV_TWITCH_ID", kTwitchIdBase) + "/oauth2/validate";
    req.headers = {{"Authorization", "OAuth " + std::string(token)}};
    boost::json::value reply;
    auto r = getJSON(std::move(req), &reply);
    // A reply that is not an object becomes an error here, so it is reported in the same way as a
    // failed request.
    if (!r.error && !reply.is_object()) r.error = "unexpected reply";
    if (r.error) return std::unexpected("Twitch didn't accept the sign-in (" + *r.error + ")");
    bool hasScope = false;
    if (const auto* scopes = valueAt(reply, {"scopes"}); scopes && scopes->is_array())
        for (auto& s : scopes->get_array()) hasScope |= s.is_string() && s.get_string() == kTwitchScope;
    if (!hasScope) return std::unexpected(std::string(kMissingScope));
    std::string login = textAt(reply, {"login"});
    std::string clientId = textAt(reply, {"client_id"});
    {
        // The account's values and the save share one lock, so readSettings cannot copy a new
        // token together with an old user id.
        std::lock_guard lock(m.mu);
        auto& t = m.cfg.twitch;
        t.token = std::string(token);
        t.login = login;
        t.userId = textAt(reply, {"user_id"});
        t.enabled = true;
        // The token's own application wins over what was typed.
        if (!clientId.empty()) t.clientId = clientId;
        m.saveLocked();
    }
    // Runs after the block above has released the mutex and the new account is saved, so a task
    // started here reads the new values.
    m.start(kPlatform);
    return login;
}

void runTwitch(ConnManager& m, std::stop_token ctx) {
    // A session_reconnect message puts its own address here for the next dial; a lost connection
    // brings the configured one back.
    std::string url = eventSubURL();
    auto backoff = std::chrono::seconds(kFirstBackoff);
    // Notifications already counted in this run, reconnects included.
    RecentIds counted;
    // Waits out the back-off after a failure; false when cancelled.
    auto waitBackoff = [&] {
        // The present wait is used before it is advanced, so the first failure waits from
        // kFirstBackoff.
        if (!sleepCtx(ctx, sourceTime(backoff))) return false;
        backoff = nextBackoff(backoff);
        return true;
    };
    while (!ctx.stop_requested()) {
        TwitchSettings s = readSettings(m);
        if (s.token.empty() || s.clientId.empty() || s.userId.empty()) {
            m.setStatus(kPlatform, "error", kNotSignedIn, ctx);
            return;
        }
        m.setStatus(kPlatform, "connecting", kConnecting, ctx);
        auto conn = wsDial(url, {}, kSourceDialTimeout);
        if (!conn) {
            m.setStatus(kPlatform, "error", "Couldn't reach Twitch: " + conn.error() + ". Trying again\u2026", ctx);
            if (!waitBackoff()) return;
            continue;
        }
        auto stopWatch = watch(ctx, *conn);
        std::chrono::seconds keepalive = kFirstKeepalive;
        Outcome outcome;
        bool retryAfterBackoff = false;
        for (;;) {
            // The limit applies to each read anew, so any message renews it. Silence beyond the
            // interval and its slack makes the read fail, which is handled as a lost connection.
            auto msg = (*conn)->readMessage(sourceTime(keepalive + kKeepaliveSlack));
            if (!msg) break;
            auto v = readTwitchMessage(msg->data);
            if (!v) continue;
            const std::string& type = v->type;
            if (type == "session_welcome") {
                // A missing interval, zero or a negative one keeps the present value. An interval
                // of 30 makes the read limit 45 seconds, and 90000 is cut to 86400.
                if (auto k = v->keepaliveSeconds; k && *k >= 1)
                    keepalive = std::chrono::seconds(std::min(*k, kMaxKeepaliveSeconds));
                // The subscription is bound to the session id, which is known only once the
                // welcome has arrived.
                auto sub = twitchSubscribe(v->sessionId, s);
                if (sub.error) {
                    // The same token would be refused again, so the task ends and asks for a new
                    // sign-in. Other errors, among them status 0 for no reply, are retried after
                    // the back-off.
                    if (sub.status == 401 || sub.status == 403) {
                        stopWatch();
                        (void)(*conn)->close();
                        m.setStatus(kPlatform, "error", kExpired, ctx);
                        return;
                    }
                    m.setStatus(kPlatform, "error",
                                "Twitch didn't accept the follow subscription: " + *sub.error + ". Trying again\u2026", ctx);
                    retryAfterBackoff = true;
                    break;
                }
                m.setStatus(kPlatform, "connected", "Connected to " + s.login + ". New follows count automatically.", ctx);
                // Sets the count to the current total at once instead of waiting for the next
                // follow. A failed request is passed over, as later notifications ask again.
                if (s.useTotal) {
                    if (auto total = twitchTotal(s.clientId, s.token, s.userId); total && !ctx.stop_requested())
                        m.total(kPlatform, *total, "");
                }
                // Reset only once the subscription is accepted, so connections that open but
                // cannot subscribe keep their growing waits.
                backoff = kFirstBackoff;
            } else if (type == "notification") {
                if (!v->follow) continue;
                // Tested after the follow check, so other notifications take no room among the
                // remembered ids.
                if (!counted.add(v->messageId)) continue;
                const std::string& name = v->follower;
                if (ctx.stop_requested()) break;
                if (s.useTotal) {
                    // The fetched total replaces adding one. When the request fails, control falls
                    // through to m.follow, so the follow still counts.
                    if (auto total = twitchTotal(s.clientId, s.token, s.userId)) {
                        m.total(kPlatform, *total, name);
                        continue;
                    }
                }
                m.follow(kPlatform, name, 1);
            } else if (type == "session_reconnect") {
                // Without an address there is nowhere to move to, so reading goes on over the
                // present connection.
                if (v->reconnectUrl.empty()) continue;
                outcome = {Outcome::reconnect, std::move(v->reconnectUrl)};
                break;
            } else if (type == "revocation") {
                // Ends the task without a retry, since the user has to sign in again. This return
                // skips the clean-up after the loop, so the watch and the connection are ended
                // here.
                stopWatch();
                (void)(*conn)->close();
                m.setStatus(kPlatform, "error",
                            "Twitch stopped sending follows (" +
                                cutShort(v->subscriptionStatus, kMaxRevokedStatus) +
                                "). Click Connect Twitch again.",
                            ctx);
                return;
            }
        }
        // Each break out of the read loop arrives here, so the watch is ended and the connection
        // closed in one place before the next step is chosen.
        stopWatch();
        (void)(*conn)->close();
        if (ctx.stop_requested()) return;
        if (retryAfterBackoff) {
            if (!waitBackoff()) return;
            continue;
        }
        // A requested move dials the new address at once, with no back-off and no message about a
        // lost connection.
        if (outcome.kind == Outcome::reconnect) {
            url = std::move(outcome.url);
            continue;
        }
        url = eventSubURL();
        m.setStatus(kPlatform, "connecting", kLost, ctx);
        if (!waitBackoff()) return;
    }
}

// sizeof includes the literal's closing zero byte, so one is taken off. The view refers to static
// storage and stays valid for the whole run.
std::string_view twitchCallbackPage() { return {kCallbackPage, sizeof kCallbackPage - 1}; }

void addTwitchRoutes(http::RouteTable& table, App& app) {
    table.add("GET /twitch/callback", http::simple([](const http::Request&) {
                  http::Response r;
                  r.set("Content-Type", "text/html; charset=utf-8");
                  r.set("Cache-Control", "no-store");
                  r.setStaticBody(twitchCallbackPage());
                  return r;
              }));
    // The handler keeps a reference to the app, which therefore has to outlive the route table.
    table.add("POST /api/connections/twitch/token", [&app](http::Exchange& ex) { return postToken(app, ex); });
}

}  // namespace tolvane
