// TikTok events: kinds, the follow test, the name search and the walk over a decoded message.
#include "connections/tiktok_events.hpp"

#include "common/json.hpp"
#include "common/text.hpp"
#include "connections/follower_name.hpp"

namespace tolvane {

namespace {

// Turns one decoded message into a list of follower names by descending depth first through its
// arrays and objects. An object of a social kind is tested as a follow; a follow adds one entry
// and its members are not walked any further, so a copy of the event nested inside it is not
// counted twice. Nothing is kept between calls, and each recursive search carries its own depth
// count with its own limit.
constexpr int kMaxWalkDepth = 12;
constexpr int kMaxActionDepth = 6;
constexpr int kMaxNameDepth = 8;

constexpr std::string_view kKindKeys[] = {"type", "method", "event", "eventName"};
constexpr std::string_view kNameKeys[] = {"nickname", "uniqueId", "displayId", "username"};
constexpr std::string_view kNestKeys[] = {"user", "data", "message"};

/// The kind of an event object: the first kind key whose value is text, lower-cased.
std::string kindOf(const boost::json::object& o) {
    // A key whose value is not text is passed over, so {"type": 3, "method": "Follow"} gives
    // "follow".
    for (auto key : kKindKeys) {
        auto it = o.find(key);
        if (it != o.end() && it->value().is_string()) return toLowerAscii(it->value().get_string());
    }
    return {};
}

// Expects a kind already lower-cased by kindOf, since these comparisons are case-sensitive.
bool isSocialKind(std::string_view kind) {
    return kind == "follow" || kind.find("socialmessage") != std::string_view::npos || kind == "social";
}

// Accepts the number in each form the parser may store it, and as text: 1, 1.0 and "1" all match.
bool isOne(const boost::json::value& v) {
    if (v.is_int64()) return v.get_int64() == 1;
    if (v.is_uint64()) return v.get_uint64() == 1;
    if (v.is_double()) return v.get_double() == 1.0;
    if (v.is_string()) {
        auto d = parseDecimal(v.get_string());
        return d && *d == 1.0;
    }
    return false;
}

/// An "action" member equal to 1 in the object or in objects nested through object members.
bool hasFollowAction(const boost::json::object& o, int depth) {
    if (depth > kMaxActionDepth) return false;
    if (auto it = o.find("action"); it != o.end() && isOne(it->value())) return true;
    for (auto& member : o)
        if (member.value().is_object() && hasFollowAction(member.value().get_object(), depth + 1)) return true;
    return false;
}

std::string findNameAt(const boost::json::object& o, int depth) {
    if (depth > kMaxNameDepth) return {};
    // A name on this object wins over a nested one, and an empty text counts as missing:
    // {"nickname": "", "uniqueId": "ann"} gives "ann".
    for (auto key : kNameKeys) {
        auto it = o.find(key);
        if (it != o.end() && it->value().is_string() && !it->value().get_string().empty())
            return std::string(it->value().get_string());
    }
    for (auto key : kNestKeys) {
        auto it = o.find(key);
        if (it == o.end() || !it->value().is_object()) continue;
        if (auto name = findNameAt(it->value().get_object(), depth + 1); !name.empty()) return name;
    }
    return {};
}

void walk(const boost::json::value& v, int depth, std::vector<std::string>& out) {
    if (depth > kMaxWalkDepth) return;
    if (v.is_array()) {
        for (auto& e : v.get_array()) walk(e, depth + 1, out);
        return;
    }
    if (!v.is_object()) return;
    const auto& o = v.get_object();
    std::string kind = kindOf(o);
    if (isSocialKind(kind)) {
        if (isFollow(kind, o)) {
            out.push_back(findName(o));
            return;
        }
        // Social events that are not follows (shares and the like) are dropped whole.
        if (kind.find("social") != std::string::npos) return;
    }
    for (auto& member : o) walk(member.value(), depth + 1, out);
}

}  // namespace

std::vector<std::string> tiktokFollows(const boost::json::value& message) {
    std::vector<std::string> out;
    walk(message, 0, out);
    return out;
}

bool isFollow(std::string_view kind, const boost::json::object& event) {
    if (kind == "follow") return true;
    // The search covers the whole serialized event, member names included. "follow" is tested
    // before "share", so an event holding both is a follow; the numeric action decides only when
    // neither word occurs.
    std::string text = toLowerAscii(json::toString(event));
    if (text.find("follow") != std::string::npos) return true;
    if (text.find("share") != std::string::npos) return false;
    return hasFollowAction(event, 0);
}

std::string findName(const boost::json::object& event) { return findNameAt(event, 0); }

}  // namespace tolvane
