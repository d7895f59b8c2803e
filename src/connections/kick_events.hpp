// Kick events: what the Kick source reads from Pusher frames, follow events and channel lookup
// replies (the lookup reply is also what a user may paste as the channel id).
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

inline constexpr std::string_view kNoKickChannelId = "no channel id in the reply";

/// What a channel lookup reply tells: the channel's numeric id and its follower count.
struct KickChannelInfo {
    std::int64_t id = 0;
    std::int64_t followers = 0;
};

/// Reads a lookup reply: `id`, and the follower count from `followers_count`, or from
/// `followersCount` when the first is missing or 0; each read as a number and cut to a whole one.
/// An id that reads as 0 is the error "no channel id in the reply".
std::expected<KickChannelInfo, std::string> kickFromJSON(const boost::json::object& reply);

/// A Pusher frame: its event name and its data as one object (given as JSON text or as an object).
struct PusherEvent {
    std::string event;
    boost::json::object data;
};

/// A Pusher frame's event and data; nothing when the frame is not a JSON object.
std::optional<PusherEvent> readPusherEvent(std::string_view text);

/// Whether an event's name holds "follow" in any case.
bool isFollowEvent(std::string_view event);

/// What a follow event's data tells.
struct KickFollow {
    /// `followed` is false: someone left. Only `count` is read then.
    bool unfollow = false;
    /// `username`, else the `username` of `user`; empty when neither is text.
    std::string name;
    /// The follower count as a whole number: `followersCount`, or `followers_count` when that is
    /// 0 (an unfollow reads `followersCount` only); 0 when there is none.
    std::int64_t count = 0;
};

/// Reads a follow (or unfollow) event's data.
KickFollow readKickFollow(const boost::json::object& data);

}  // namespace tolvane
