// Kick events: Pusher frames, follow event data and channel lookup replies.
#include "connections/kick_events.hpp"

#include "common/json.hpp"
#include "connections/follower_name.hpp"

#include <cmath>

namespace tolvane {

namespace {

/// A number cut to a whole one; 0 when it has no 64-bit whole value (NaN, infinities, too large).
std::int64_t wholeNumber(double v) {
    // Converting a double outside the 64-bit range is undefined, so the range is tested first. The
    // upper bound is excluded because 2^63 itself doesn't fit, while -2^63 does. A value of -2.7
    // becomes -2.
    if (!std::isfinite(v) || v >= 9223372036854775808.0 || v < -9223372036854775808.0) return 0;
    return static_cast<std::int64_t>(std::trunc(v));
}

}  // namespace

std::optional<PusherEvent> readPusherEvent(std::string_view text) {
    auto v = json::parse(text);
    if (!v || !v->is_object()) return std::nullopt;
    const auto& o = v->get_object();
    PusherEvent out;
    if (auto* e = o.if_contains("event"); e && e->is_string()) out.event = std::string(e->get_string());
    if (auto* d = o.if_contains("data")) {
        if (d->is_object()) {
            out.data = d->get_object();
        } else if (d->is_string()) {
            // Data sent as text needs a second parse. If that gives no object, `data` stays empty
            // and the event is still returned, so frames that matter only by name keep working.
            if (auto inner = json::parse(d->get_string()); inner && inner->is_object()) out.data = std::move(inner->get_object());
        }
    }
    return out;
}

// Matches anywhere in the name, so "FollowersUpdated" and "unfollow" both count; `readKickFollow`
// tells the direction from the data.
bool isFollowEvent(std::string_view event) {
    std::string lower;
    for (char c : event) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return lower.find("follow") != std::string::npos;
}

std::expected<KickChannelInfo, std::string> kickFromJSON(const boost::json::object& reply) {
    KickChannelInfo info;
    // `numberOf` accepts text too, so an id of "123" works like 123.
    info.id = wholeNumber(numberOf(reply, "id"));
    info.followers = wholeNumber(numberOf(reply, "followers_count"));
    if (info.followers == 0) info.followers = wholeNumber(numberOf(reply, "followersCount"));
    if (info.id == 0) return std::unexpected(std::string(kNoKickChannelId));
    return info;
}

KickFollow readKickFollow(const boost::json::object& data) {
    KickFollow out;
    const auto* followed = data.if_contains("followed");
    // Only an explicit false means an unfollow. A missing `followed`, or one of another type, is
    // read as a follow.
    if (followed && followed->is_bool() && !followed->get_bool()) {
        out.unfollow = true;
        out.count = wholeNumber(numberOf(data, "followersCount"));
        return out;
    }
    if (auto* u = data.if_contains("username"); u && u->is_string()) out.name = std::string(u->get_string());
    // An empty `username` is treated like a missing one and falls back to the nested user.
    if (out.name.empty()) {
        if (auto* user = data.if_contains("user"); user && user->is_object()) {
            if (auto* u = user->get_object().if_contains("username"); u && u->is_string())
                out.name = std::string(u->get_string());
        }
    }
    out.count = wholeNumber(numberOf(data, "followersCount"));
    if (out.count == 0) out.count = wholeNumber(numberOf(data, "followers_count"));
    return out;
}

}  // namespace tolvane
