// Kick source: the channel lookup (and reading its reply, also what a user pastes as the channel
// id), the Pusher live feed, and the follow events with their follower counts.
#pragma once

#include "connections/kick_events.hpp"

#include <cstdint>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>

namespace tolvane {

class ConnManager;

/// Built-in endpoints; QRV_KICK_API replaces the site base, QRV_KICK_WS the whole feed URL.
inline constexpr std::string_view kKickSiteBase = "https://kick.com";
inline constexpr std::string_view kKickOrigin = "https://kick.com";
inline constexpr std::string_view kKickPusherURL =
    "wss://ws-us2.pusher.com/app/32cbd69e4b950bf97679?protocol=7&client=js&version=8.4.0-rc2&flash=false";

/// Looks a channel up by name on the Kick web site.
std::expected<KickChannelInfo, std::string> kickLookup(std::string_view channel);

/// The platform task: looks the channel id up once when needed, then keeps the live feed open
/// until cancelled.
void runKick(ConnManager& m, std::stop_token ctx);

/// Handles one follow (or unfollow) event's data: counts new follows by the follower count it
/// carries against the last one seen, or sets the total when `useTotal` is on.
void kickFollow(ConnManager& m, bool useTotal, const boost::json::object& data);

}  // namespace tolvane
