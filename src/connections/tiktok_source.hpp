// TikTok source: follows of a TikTok LIVE room relayed by Euler Stream over a WebSocket.
#pragma once

#include "connections/tiktok_events.hpp"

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

}  // namespace tolvane
