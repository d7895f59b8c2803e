// Twitch events: values by path and the decoding of an EventSub message.
#include "connections/twitch_events.hpp"

#include "common/json.hpp"

#include <algorithm>

namespace tolvane {

// Reads JSON by paths of member names and gathers what an EventSub message holds into one flat
// record. valueAt does the walk, textAt and integerAt narrow its result to one type, and
// readTwitchMessage fills the record through them, so a missing or mistyped member becomes an
// empty text or no number instead of an error. The returned pointer refers into the value passed
// in and must not outlive it.
const boost::json::value* valueAt(const boost::json::value& v, std::initializer_list<std::string_view> path) {
    const boost::json::value* cur = &v;
    for (auto key : path) {
        if (!cur->is_object()) return nullptr;
        cur = cur->get_object().if_contains(key);
        if (!cur) return nullptr;
    }
    return cur;
}

std::string textAt(const boost::json::value& v, std::initializer_list<std::string_view> path) {
    const auto* x = valueAt(v, path);
    return x && x->is_string() ? std::string(x->get_string()) : std::string();
}

std::optional<std::int64_t> integerAt(const boost::json::value& v, std::initializer_list<std::string_view> path) {
    const auto* x = valueAt(v, path);
    if (!x) return std::nullopt;
    // Only numbers stored as integers count: 30 is taken, while 30.0 and "30" give nothing.
    if (x->is_int64()) return x->get_int64();
    // The limit is applied before the cast, since 2^63 would otherwise turn negative.
    if (x->is_uint64()) return static_cast<std::int64_t>(std::min<std::uint64_t>(x->get_uint64(), INT64_MAX));
    return std::nullopt;
}

std::optional<TwitchMessage> readTwitchMessage(std::string_view text) {
    auto v = json::parse(text);
    if (!v || !v->is_object()) return std::nullopt;
    // Members that a message lacks stay empty, so callers look at the type first.
    TwitchMessage m;
    m.type = textAt(*v, {"metadata", "message_type"});
    m.keepaliveSeconds = integerAt(*v, {"payload", "session", "keepalive_timeout_seconds"});
    m.sessionId = textAt(*v, {"payload", "session", "id"});
    m.reconnectUrl = textAt(*v, {"payload", "session", "reconnect_url"});
    m.follow = textAt(*v, {"payload", "subscription", "type"}) == "channel.follow" ||
               textAt(*v, {"metadata", "subscription_type"}) == "channel.follow";
    m.messageId = textAt(*v, {"metadata", "message_id"});
    m.follower = textAt(*v, {"payload", "event", "user_name"});
    if (m.follower.empty()) m.follower = textAt(*v, {"payload", "event", "user_login"});
    m.subscriptionStatus = textAt(*v, {"payload", "subscription", "status"});
    return m;
}

}  // namespace tolvane
