// Kick source: the channel lookup, the Pusher connection loop and the follow events.
#include "connections/kick_source.hpp"

#include "common/json.hpp"
#include "connections/conn_manager.hpp"
#include "connections/follower_name.hpp"
#include "connections/goal_counter.hpp"

namespace tolvane {

namespace {

using namespace std::chrono_literals;

// Feeds follow events of one Kick channel into the connection manager until a stop is requested.
// `runKick` copies the settings, looks up and saves the channel id when it is 0, then connects to
// Pusher, subscribes and passes follow events to `kickFollow`. That function either reports the
// new total or works out how many follows to add, with `ConnManager::kickN` as the last known
// count. The manager's mutex guards `cfg` and `kickN` and is released before `total`, `follow` or
// `setStatus` is called.
constexpr std::string_view kPlatform = "kick";
constexpr std::chrono::minutes kReadTimeout{3};
constexpr std::string_view kPong = R"({"event":"pusher:pong","data":{}})";
constexpr std::string_view kLost = "Connection lost. Reconnecting\u2026";

struct KickSettings {
    std::string channel;
    std::int64_t channelId = 0;
    bool useTotal = false;
};

// Returns a copy so that the slow lookup and dial run without the mutex. A setting changed
// meanwhile is seen on the next pass of the outer loop.
KickSettings readSettings(ConnManager& m) {
    std::lock_guard lock(m.mu);
    return {m.cfg.kick.channel, m.cfg.kick.channelId, m.cfg.kick.useTotal};
}

std::string subscribeMessage(std::string_view channel) {
    boost::json::object data;
    data["auth"] = "";
    data["channel"] = channel;
    boost::json::object msg;
    msg["event"] = "pusher:subscribe";
    msg["data"] = std::move(data);
    return json::toString(msg);
}

}  // namespace

std::expected<KickChannelInfo, std::string> kickLookup(std::string_view channel) {
    OutboundRequest req;
    req.url = endpointFromEnv("QRV_KICK_API", kKickSiteBase) + "/api/v2/channels/" + pathSegmentEscape(lowerUnicode(channel));
    boost::json::value reply;
    auto r = getJSON(std::move(req), &reply);
    if (r.error) return std::unexpected(*r.error);
    // A reply of another JSON type gets the same message as an object without an id.
    if (!reply.is_object()) return std::unexpected(std::string(kNoKickChannelId));
    return kickFromJSON(reply.get_object());
}

void kickFollow(ConnManager& m, bool useTotal, const boost::json::object& data) {
    KickFollow event = readKickFollow(data);
    std::int64_t count = event.count;
    // An unfollow lowers the remembered count without adding follows. If `kickN` goes from 100 to
    // 99, the next follow at 100 adds 1; without this step it would add 0. An unfollow without a
    // count changes nothing.
    if (event.unfollow) {
        if (useTotal && count > 0) m.total(kPlatform, count, "");
        std::lock_guard lock(m.mu);
        if (count > 0) m.kickN = count;
        return;
    }
    const std::string& name = event.name;
    if (useTotal && count > 0) {
        {
            std::lock_guard lock(m.mu);
            m.kickN = count;
        }
        m.total(kPlatform, count, name);
        return;
    }
    // With `kickN` at 100, a count of 103 adds 3, which makes up for events that were missed, and
    // a count of 100 or less adds 0. When either number is unknown, the event counts as one
    // follow.
    std::int64_t added;
    {
        std::lock_guard lock(m.mu);
        if (count <= 0 || m.kickN <= 0) added = 1;
        else if (count > m.kickN) added = count - m.kickN;
        else added = 0;
        // A lower count is taken over too, so later follows are measured from the latest figure.
        if (count > 0) m.kickN = count;
    }
    m.follow(kPlatform, name, added);
}

void runKick(ConnManager& m, std::stop_token ctx) {
    auto backoff = std::chrono::seconds(kFirstBackoff);
    // Waits first and lengthens the delay afterwards, so the first retry uses `kFirstBackoff`.
    // False means the wait was cut short by a stop and the run must end.
    auto waitBackoff = [&] {
        if (!sleepCtx(ctx, sourceTime(backoff))) return false;
        backoff = nextBackoff(backoff);
        return true;
    };
    while (!ctx.stop_requested()) {
        KickSettings s = readSettings(m);
        if (s.channelId == 0) {
            if (s.channel.empty()) {
                m.setStatus(kPlatform, "error", "Add your Kick channel name.", ctx);
                return;
            }
            m.setStatus(kPlatform, "connecting", "Looking up " + s.channel + " on Kick\u2026", ctx);
            auto info = kickLookup(s.channel);
            // A stop during the lookup ends the run before its result is stored; otherwise an old
            // run could write its id over settings changed since.
            if (ctx.stop_requested()) return;
            // A failed lookup ends the run instead of retrying, unlike a failed dial, because the
            // user has to supply the id.
            if (!info) {
                m.setStatus(kPlatform, "error",
                            "Kick blocked the channel lookup (" + info.error() +
                                "). Paste your channel ID below (see the steps), then connect again.",
                            ctx);
                return;
            }
            {
                std::lock_guard lock(m.mu);
                // With the id stored, reconnects skip the lookup until `applyKick` resets it. The
                // follower count becomes the starting point from which the first event is
                // measured.
                m.cfg.kick.channelId = info->id;
                m.saveLocked();
                m.kickN = info->followers;
            }
            s.channelId = info->id;
            if (s.useTotal && info->followers > 0) m.total(kPlatform, info->followers, "");
        }
        m.setStatus(kPlatform, "connecting", "Connecting to Kick\u2026", ctx);
        WsHeaders headers{{"Origin", {std::string(kKickOrigin)}}};
        auto conn = wsDial(endpointFromEnv("QRV_KICK_WS", kKickPusherURL), headers, kSourceDialTimeout);
        if (!conn) {
            m.setStatus(kPlatform, "error", "Couldn't reach Kick: " + conn.error() + ". Trying again\u2026", ctx);
            if (!waitBackoff()) return;
            continue;
        }
        auto stopWatch = watch(ctx, *conn);
        // Goes into both channel names subscribed to below: an id of 123 gives "channel.123" and
        // "channel_123".
        std::string id = std::to_string(s.channelId);
        for (;;) {
            auto msg = (*conn)->readMessage(sourceTime(kReadTimeout));
            if (!msg) break;
            auto e = readPusherEvent(msg->data);
            // A frame that isn't a JSON object is skipped without giving up the connection.
            if (!e) continue;
            if (e->event == "pusher:connection_established") {
                // Write errors surface as a failed read.
                (void)(*conn)->writeText(subscribeMessage("channel." + id));
                (void)(*conn)->writeText(subscribeMessage("channel_" + id));
                m.setStatus(kPlatform, "connected", "Connected to Kick channel " + id + ". New follows count automatically.", ctx);
                // Reset only once Pusher confirms the connection, not after the dial, so a server
                // that accepts and then drops connections still meets growing delays.
                backoff = kFirstBackoff;
            } else if (e->event == "pusher:ping") {
                (void)(*conn)->writeText(kPong);
            } else if (isFollowEvent(e->event)) {
                // Keeps a run that has been told to stop from counting a follow that was already
                // on its way.
                if (ctx.stop_requested()) break;
                kickFollow(m, s.useTotal, e->data);
            }
        }
        // Ends the watch before the connection it refers to is closed.
        stopWatch();
        (void)(*conn)->close();
        if (ctx.stop_requested()) return;
        m.setStatus(kPlatform, "connecting", kLost, ctx);
        // After the wait the outer loop starts over and reads the settings afresh, so a changed
        // `useTotal` or channel id applies from the next connection.
        if (!waitBackoff()) return;
    }
}

}  // namespace tolvane
