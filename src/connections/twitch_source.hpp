// Twitch source: follows of the signed-in user's channel through EventSub over a WebSocket, the
// Helix calls it needs, and the sign-in (token route and landing page).
#pragma once

#include "http/router.hpp"
#include "server/app.hpp"

#include <cstdint>
#include <deque>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_set>

namespace tolvane {

class ConnManager;

/// Built-in endpoints; QRV_TWITCH_WS, QRV_TWITCH_API and QRV_TWITCH_ID replace them.
inline constexpr std::string_view kTwitchEventSubURL = "wss://eventsub.wss.twitch.tv/ws";
inline constexpr std::string_view kTwitchAPIBase = "https://api.twitch.tv";
inline constexpr std::string_view kTwitchIdBase = "https://id.twitch.tv";
/// The permission a sign-in must carry.
inline constexpr std::string_view kTwitchScope = "moderator:read:followers";
/// Largest token route body read.
inline constexpr std::size_t kMaxTwitchTokenBody = 8192;

/// What the task copies from the saved settings at each attempt.
struct TwitchSettings {
    std::string clientId, token, userId, login;
    bool useTotal = false;
};

/// The platform task: keeps the EventSub connection and its follow subscription until cancelled
/// or until the sign-in or Twitch rule out another attempt.
void runTwitch(ConnManager& m, std::stop_token ctx);

/// The outcome of creating the subscription: the HTTP status (0 without a reply) and the error.
struct TwitchSubscribeResult {
    long status = 0;
    std::optional<std::string> error;
};

/// The subscription request body: channel.follow version 2 for the user, on the session.
std::string twitchSubscriptionBody(std::string_view sessionId, std::string_view userId);

/// Creates the channel.follow subscription for the session.
TwitchSubscribeResult twitchSubscribe(std::string_view sessionId, const TwitchSettings& s);

/// The channel's follower total.
std::expected<std::int64_t, std::string> twitchTotal(std::string_view clientId, std::string_view token,
                                                     std::string_view userId);

/// Validates a token from the sign-in, saves it with the account and starts Twitch; the login.
std::expected<std::string, std::string> twitchToken(ConnManager& m, std::string_view token);

/// Remembers the ids of the notifications already counted, the most recent ones only: Twitch
/// sends a notification again under the same id when it is not sure it arrived.
class RecentIds {
public:
    /// True the first time an id is seen (among the last kMax); false for a repeat.
    bool add(std::string_view id);
    static constexpr std::size_t kMax = 1000;
    /// Ids longer than this are no Twitch ids; they are not remembered.
    static constexpr std::size_t kMaxIdLength = 256;

private:
    std::deque<std::string> order_;
    std::unordered_set<std::string> ids_;
};

/// The sign-in landing page, a fixed HTML page.
std::string_view twitchCallbackPage();

/// Adds GET /twitch/callback and POST /api/connections/twitch/token.
void addTwitchRoutes(http::RouteTable& table, App& app);

}  // namespace tolvane
