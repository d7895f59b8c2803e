// TikTok source: the connection loop, Euler Stream's close codes and the walk that finds follows.
#include "connections/tiktok_source.hpp"

#include "common/json.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "connections/conn_manager.hpp"
#include "connections/follower_name.hpp"

namespace tolvane {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPlatform = "tiktok";
constexpr int kMaxWalkDepth = 12;
constexpr int kMaxActionDepth = 6;
constexpr int kMaxNameDepth = 8;
constexpr std::chrono::minutes kReadTimeout{10};
constexpr std::chrono::seconds kReconnectWait{5};
constexpr std::chrono::seconds kRetryLaterWait{60};

constexpr std::string_view kKindKeys[] = {"type", "method", "event", "eventName"};
constexpr std::string_view kNameKeys[] = {"nickname", "uniqueId", "displayId", "username"};
constexpr std::string_view kNestKeys[] = {"user", "data", "message"};

constexpr std::string_view kMissingSettings = "Add your TikTok username and Euler Stream API key.";
constexpr std::string_view kNotLive = "You're not live on TikTok right now. It connects by itself once you go live.";
constexpr std::string_view kUnknownUser = "TikTok username not found. Check it and connect again.";
constexpr std::string_view kKeyRefused = "Euler Stream didn't accept the API key. Check it and connect again.";
constexpr std::string_view kTooMany = "Too many connections on your Euler Stream account. Trying again in a minute.";
constexpr std::string_view kLost = "Connection lost. Reconnecting\u2026";

/// The kind of an event object: the first kind key whose value is text, lower-cased.
std::string kindOf(const boost::json::object& o) {
    for (auto key : kKindKeys) {
        auto it = o.find(key);
        if (it != o.end() && it->value().is_string()) return toLowerAscii(it->value().get_string());
    }
    return {};
}

bool isSocialKind(std::string_view kind) {
    return kind == "follow" || kind.find("socialmessage") != std::string_view::npos || kind == "social";
}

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

struct TikTokSettings {
    std::string user;
    std::string apiKey;
};

TikTokSettings readSettings(ConnManager& m) {
    std::lock_guard lock(m.mu);
    std::string_view user = utf8::trimSpace(m.cfg.tiktok.user);
    if (user.starts_with('@')) user.remove_prefix(1);
    return {std::string(user), std::string(utf8::trimSpace(m.cfg.tiktok.apiKey))};
}

/// What follows a closed connection: the status to show, and the wait before the next attempt
/// (none: the task ends).
struct AfterClose {
    std::string state;
    std::string message;
    std::optional<std::chrono::seconds> wait;
};

AfterClose afterClose(const WsReadError& err) {
    if (!err.close) return {"connecting", std::string(kLost), kReconnectWait};
    switch (err.close->code) {
        case 4005:
        case 4404:
            return {"waiting", std::string(kNotLive), kRetryLaterWait};
        case 4400:
            return {"error", std::string(kUnknownUser), std::nullopt};
        case 4401:
        case 4403:
            return {"error", std::string(kKeyRefused), std::nullopt};
        case 4429:
            return {"waiting", std::string(kTooMany), kRetryLaterWait};
        default:
            return {"connecting", strPrintf("Connection closed (%d). Reconnecting\u2026", err.close->code), kReconnectWait};
    }
}

}  // namespace

std::string tiktokURL(std::string_view base, std::string_view user, std::string_view apiKey) {
    return std::string(base) + "?uniqueId=" + queryEscape(user) + "&apiKey=" + queryEscape(apiKey);
}

std::vector<std::string> tiktokFollows(const boost::json::value& message) {
    std::vector<std::string> out;
    walk(message, 0, out);
    return out;
}

bool isFollow(std::string_view kind, const boost::json::object& event) {
    if (kind == "follow") return true;
    std::string text = toLowerAscii(json::toString(event));
    if (text.find("follow") != std::string::npos) return true;
    if (text.find("share") != std::string::npos) return false;
    return hasFollowAction(event, 0);
}

std::string findName(const boost::json::object& event) { return findNameAt(event, 0); }

void runTikTok(ConnManager& m, std::stop_token ctx) {
    auto backoff = std::chrono::seconds(kFirstBackoff);
    while (!ctx.stop_requested()) {
        TikTokSettings s = readSettings(m);
        if (s.user.empty() || s.apiKey.empty()) {
            m.setStatus(kPlatform, "error", kMissingSettings, ctx);
            return;
        }
        m.setStatus(kPlatform, "connecting", "Connecting to @" + s.user + "'s LIVE\u2026", ctx);
        std::string url = tiktokURL(endpointFromEnv("QRV_EULER_WS", kEulerStreamURL), s.user, s.apiKey);
        auto conn = wsDial(url, {}, kSourceDialTimeout);
        if (!conn) {
            // Dial errors never show the URL's query, where the key is.
            m.setStatus(kPlatform, "error", "Couldn't reach Euler Stream: " + conn.error() + ". Trying again\u2026", ctx);
            if (!sleepCtx(ctx, sourceTime(backoff))) return;
            backoff = nextBackoff(backoff);
            continue;
        }
        backoff = kFirstBackoff;
        auto stopWatch = watch(ctx, *conn);
        m.setStatus(kPlatform, "connected", "Connected to @" + s.user + ". New follows count automatically.", ctx);
        WsReadError failure;
        for (;;) {
            auto msg = (*conn)->readMessage(sourceTime(kReadTimeout));
            if (!msg) {
                failure = std::move(msg.error());
                break;
            }
            auto decoded = json::parse(msg->data);
            if (!decoded) continue;
            for (auto& name : tiktokFollows(*decoded)) {
                if (ctx.stop_requested()) break;
                m.follow(kPlatform, name, 1);
            }
        }
        stopWatch();
        (void)(*conn)->close();
        if (ctx.stop_requested()) return;
        AfterClose next = afterClose(failure);
        m.setStatus(kPlatform, next.state, next.message, ctx);
        if (!next.wait) return;
        if (!sleepCtx(ctx, sourceTime(*next.wait))) return;
    }
}

}  // namespace tolvane
