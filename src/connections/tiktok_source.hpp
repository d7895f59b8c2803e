// TikTok source: follows of a TikTok LIVE room relayed by Euler Stream over a WebSocket.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

class ConnManager;

/// The built-in Euler Stream WebSocket endpoint; QRV_EULER_WS replaces it.
inline constexpr std::string_view kEulerStreamURL = "wss://ws.eulerstream.com";

/// The platform task: keeps the Euler Stream connection open until cancelled or until the
/// settings or the service rule out another attempt.
void runTikTok(ConnManager& m, std::stop_token ctx);

/// The address dialled: the endpoint, then the username and key as escaped query values.
std::string tiktokURL(std::string_view base, std::string_view user, std::string_view apiKey);

/// The follower names in one decoded message, in the order found; an empty name is a follow
/// whose name could not be found. Values deeper than 12 levels are not looked at.
std::vector<std::string> tiktokFollows(const boost::json::value& message);

/// Whether an event object of a social kind is a follow.
bool isFollow(std::string_view kind, const boost::json::object& event);

/// The follower's name in an event object, searched down to 8 levels; empty when none.
std::string findName(const boost::json::object& event);

}  // namespace tolvane
