// Twitch events: what the Twitch source reads from EventSub messages and from Helix and identity
// replies, taken out of the JSON by path.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

/// The value at a path of object members, or null when a step is missing or not an object.
const boost::json::value* valueAt(const boost::json::value& v, std::initializer_list<std::string_view> path);
/// The text at a path; empty when missing or not text.
std::string textAt(const boost::json::value& v, std::initializer_list<std::string_view> path);
/// The whole number at a path (a larger unsigned one is cut to the 64-bit maximum); nothing when
/// missing or not a whole number.
std::optional<std::int64_t> integerAt(const boost::json::value& v, std::initializer_list<std::string_view> path);

/// One EventSub message, the members the source reads; the rest is ignored.
struct TwitchMessage {
    std::string type;                             ///< metadata.message_type
    std::optional<std::int64_t> keepaliveSeconds;  ///< payload.session.keepalive_timeout_seconds
    std::string sessionId;                        ///< payload.session.id
    std::string reconnectUrl;                     ///< payload.session.reconnect_url
    /// The subscription type, of the payload or else of the metadata, is "channel.follow".
    bool follow = false;
    std::string messageId;           ///< metadata.message_id
    std::string follower;            ///< payload.event.user_name, or user_login when that is empty
    std::string subscriptionStatus;  ///< payload.subscription.status
};

/// Decodes one EventSub text message; nothing when it is not a JSON object.
std::optional<TwitchMessage> readTwitchMessage(std::string_view text);

}  // namespace tolvane
