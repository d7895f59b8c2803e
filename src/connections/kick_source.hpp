// Kick source: reading Kick's channel lookup reply (also what a user pastes as the channel id).
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <expected>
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

}  // namespace tolvane
