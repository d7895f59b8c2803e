// TikTok source: the connection loop, Euler Stream's close codes and the walk that finds follows.
#include "connections/tiktok_source.hpp"

#include "common/json.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "connections/conn_manager.hpp"
#include "connections/follower_name.hpp"

namespace tolvane {

namespace {

using namespace std::chrono_literals;

// Keeps a WebSocket to the relay open and passes each follow it reports to the connection manager
// with a count of one. Each pass of the loop reads the settings, dials, reads messages until a
// read fails, then turns that failure into a status and either a wait or the end of the task.
// Failed dials wait by the back-off, closed connections by fixed times. A stop request ends the
// task during a wait or between attempts.
constexpr std::string_view kPlatform = "tiktok";
constexpr std::chrono::minutes kReadTimeout{10};
constexpr std::chrono::seconds kReconnectWait{5};
constexpr std::chrono::seconds kRetryLaterWait{60};

constexpr std::string_view kMissingSettings = "Add your TikTok username and Euler Stream API key.";
constexpr std::string_view kNotLive = "You're not live on TikTok right now. It connects by itself once you go live.";
constexpr std::string_view kUnknownUser = "TikTok username not found. Check it and connect again.";
constexpr std::string_view kKeyRefused = "Euler Stream didn't accept the API key. Check it and connect again.";
constexpr std::string_view kTooMany = "Too many connections on your Euler Stream account. Trying again in a minute.";
constexpr std::string_view kLost = "Connection lost. Reconnecting\u2026";

struct TikTokSettings {
    std::string user;
    std::string apiKey;
};

// The trimmed views point into the shared configuration, so they are copied into strings before
// the lock is released. Spaces go before the "@" is looked for: " @ann" becomes "ann".
TikTokSettings readSettings(ConnManager& m) {
    std::lock_guard lock(m.mu);
    std::string_view user = utf8::trimSpace(m.cfg.tiktok.user);
    if (user.starts_with('@')) user.remove_prefix(1);
    return {std::string(user), std::string(utf8::trimSpace(m.cfg.tiktok.apiKey))};
}

/// What follows a closed connection: the status to show, and the wait before the next attempt
/// (none: the task ends).
struct AfterClose {
    std::string state;
    std::string message;
    std::optional<std::chrono::seconds> wait;
};

AfterClose afterClose(const WsReadError& err) {
    // Without a close code there is no reason to judge by, so the loss is treated as passing and
    // retried soon.
    if (!err.close) return {"connecting", std::string(kLost), kReconnectWait};
    // Cases are split by whether waiting can help. A user who is not live or an account with too
    // many connections is tried again later; an unknown name or a refused key would fail the same
    // way again, so those end the task.
    switch (err.close->code) {
        case 4005:
        case 4404:
            return {"waiting", std::string(kNotLive), kRetryLaterWait};
        case 4400:
            return {"error", std::string(kUnknownUser), std::nullopt};
        case 4401:
        case 4403:
            return {"error", std::string(kKeyRefused), std::nullopt};
        case 4429:
            return {"waiting", std::string(kTooMany), kRetryLaterWait};
        default:
            return {"connecting", strPrintf("Connection closed (%d). Reconnecting\u2026", err.close->code), kReconnectWait};
    }
}

}  // namespace

std::string tiktokURL(std::string_view base, std::string_view user, std::string_view apiKey) {
    // Both values are escaped because a "&" in either would start a new parameter: user "a&b" is
    // sent as uniqueId=a%26b.
    return std::string(base) + "?uniqueId=" + queryEscape(user) + "&apiKey=" + queryEscape(apiKey);
}

void runTikTok(ConnManager& m, std::stop_token ctx) {
    auto backoff = std::chrono::seconds(kFirstBackoff);
    while (!ctx.stop_requested()) {
        // Read again on each attempt, so settings changed during a wait apply to the next dial.
        TikTokSettings s = readSettings(m);
        if (s.user.empty() || s.apiKey.empty()) {
            m.setStatus(kPlatform, "error", kMissingSettings, ctx);
            return;
        }
        m.setStatus(kPlatform, "connecting", "Connecting to @" + s.user + "'s LIVE\u2026", ctx);
        std::string url = tiktokURL(endpointFromEnv("QRV_EULER_WS", kEulerStreamURL), s.user, s.apiKey);
        auto conn = wsDial(url, {}, kSourceDialTimeout);
        if (!conn) {
            // Dial errors never show the URL's query, where the key is.
            m.setStatus(kPlatform, "error", "Couldn't reach Euler Stream: " + conn.error() + ". Trying again\u2026", ctx);
            if (!sleepCtx(ctx, sourceTime(backoff))) return;
            backoff = nextBackoff(backoff);
            continue;
        }
        backoff = kFirstBackoff;
        auto stopWatch = watch(ctx, *conn);
        m.setStatus(kPlatform, "connected", "Connected to @" + s.user + ". New follows count automatically.", ctx);
        WsReadError failure;
        for (;;) {
            auto msg = (*conn)->readMessage(sourceTime(kReadTimeout));
            if (!msg) {
                failure = std::move(msg.error());
                break;
            }
            auto decoded = json::parse(msg->data);
            // A message that is not valid JSON is skipped and the connection stays open.
            if (!decoded) continue;
            for (auto& name : tiktokFollows(*decoded)) {
                // Leaves only the loop over names; the read loop itself ends when a read fails.
                if (ctx.stop_requested()) break;
                m.follow(kPlatform, name, 1);
            }
        }
        stopWatch();
        (void)(*conn)->close();
        // Comes before the failure is judged, so a cancelled task does not report a lost
        // connection.
        if (ctx.stop_requested()) return;
        AfterClose next = afterClose(failure);
        m.setStatus(kPlatform, next.state, next.message, ctx);
        if (!next.wait) return;
        if (!sleepCtx(ctx, sourceTime(*next.wait))) return;
    }
}

}  // namespace tolvane
