// The remote-control switches, their tokens and the slowing of wrong tries.
#include "remote/remote_access.hpp"

#include "common/file_util.hpp"
#include "common/json.hpp"
#include "platform/platform.hpp"
#include "platform/secure_random.hpp"

#include <array>

namespace tolvane {

namespace {

// Keeps three switches and their secret tokens in memory and in a small JSON file, checks sent
// tokens against them, and works out how long a wrong try has to wait. The constructor reads the
// file once; from then on checks use the copy in memory, and `change` builds a full new copy,
// saves it and only then puts it in place. The settings and the throttle each have a mutex of
// their own. The throttle never sleeps: `delayFor` gives a wait and `recordWrong` counts the try,
// so the waiting is up to the caller.
constexpr std::string_view kCouldNotSave = "Couldn't save the setting. Is the data folder writable?";
constexpr std::string_view kNoRandom = "Couldn't make a secret link on this computer.";

boost::json::object linkJSON(const RemoteSettings::Link& l) { return {{"on", l.on}, {"token", l.token}}; }

// Fills `out` member by member, so one that is absent or of the wrong type keeps its default and
// doesn't spoil the others.
void readLink(const boost::json::object& file, std::string_view key, RemoteSettings::Link& out) {
    auto* v = file.if_contains(key);
    if (!v || !v->is_object()) return;
    const auto& o = v->as_object();
    if (auto* on = o.if_contains("on"); on && on->is_bool()) out.on = on->get_bool();
    // A token of fewer than 16 characters is ignored, which leaves the link without one and so
    // turned off below. Tokens from `newToken` have 22.
    if (auto* t = o.if_contains("token"); t && t->is_string() && t->get_string().size() >= 16)
        out.token = std::string(t->get_string());
    if (out.token.empty()) out.on = false;  // a feature is never on without its secret
}

std::string encodeFile(const RemoteSettings& s) {
    boost::json::object phone = linkJSON(s.phone);
    phone["lan"] = s.phoneLan;
    boost::json::object file{{"phone", phone}, {"triggers", linkJSON(s.triggers)}, {"webhook", linkJSON(s.webhook)}};
    std::string out;
    json::writeIndented(out, file, "", " ");
    out += '\n';
    return out;
}

// Tells a member that is absent or not a boolean (nothing) from an explicit false, so `change`
// leaves alone what the request doesn't name.
std::optional<bool> boolMember(const boost::json::object& o, std::string_view key) {
    auto* v = o.if_contains(key);
    if (v && v->is_bool()) return v->get_bool();
    return std::nullopt;
}

}  // namespace

std::optional<std::string> newToken() {
    std::array<unsigned char, kTokenBytes> bytes{};
    if (!platform::secureRandomBytes(bytes.data(), bytes.size())) return std::nullopt;
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned bits = 0;
    int have = 0;
    for (unsigned char b : bytes) {
        // `bits` is never cleared: old bits fall off the top of the unsigned value, and `& 63`
        // picks out the six that are wanted. `have` counts the bits not yet written.
        bits = (bits << 8) | b;
        have += 8;
        while (have >= 6) {
            have -= 6;
            out += kAlphabet[(bits >> have) & 63];
        }
    }
    // 16 bytes are 128 bits: 21 full characters and 2 bits over. Those are padded with zeros on
    // the right, so 11 becomes 110000, which is 48, the letter "w".
    if (have > 0) out += kAlphabet[(bits << (6 - have)) & 63];
    return out;
}

bool tokensEqual(std::string_view sent, std::string_view right) {
    // Without this, an empty token would match a link that has no token yet.
    if (right.empty()) return false;
    // A wrong length is noted, not returned early, so the loop still runs over all of `right`,
    // with 0 for characters that `sent` lacks.
    unsigned diff = sent.size() == right.size() ? 0 : 1;
    for (std::size_t i = 0; i < right.size(); ++i) {
        unsigned char s = i < sent.size() ? static_cast<unsigned char>(sent[i]) : 0;
        diff |= s ^ static_cast<unsigned char>(right[i]);
    }
    return diff == 0;
}

std::chrono::milliseconds WrongTokenThrottle::delayFor(const std::string& address, Clock::time_point now) {
    std::lock_guard lock(mu_);
    auto it = tries_.find(address);
    if (it == tries_.end()) return std::chrono::milliseconds(0);
    // The window runs from the first wrong try and later ones don't extend it.
    if (now - it->second.first > kWindow) {
        tries_.erase(it);
        return std::chrono::milliseconds(0);
    }
    int over = it->second.count - kFreeTries;
    if (over < 0) return std::chrono::milliseconds(0);
    auto delay = kFirstDelay;
    // With 5 wrong tries recorded the wait is 250 ms, with 6 it is 500 ms, and from 10 on it stays
    // at 8000 ms. Stopping at the cap also keeps a large count from overflowing the delay.
    for (int i = 0; i < over && delay < kMaxDelay; ++i) delay *= 2;
    return delay < kMaxDelay ? delay : kMaxDelay;
}

void WrongTokenThrottle::recordWrong(const std::string& address, Clock::time_point now) {
    std::lock_guard lock(mu_);
    auto it = tries_.find(address);
    if (it != tries_.end() && now - it->second.first > kWindow) {
        tries_.erase(it);
        it = tries_.end();
    }
    if (it == tries_.end()) {
        // Only a new address needs room, so one that is already listed pushes nobody out.
        if (tries_.size() >= kMaxAddresses) {
            // Forget the address whose window started first.
            auto oldest = tries_.begin();
            for (auto i = tries_.begin(); i != tries_.end(); ++i)
                if (i->second.first < oldest->second.first) oldest = i;
            tries_.erase(oldest);
        }
        it = tries_.emplace(address, Tries{0, now}).first;
    }
    ++it->second.count;
}

RemoteAccess::RemoteAccess(std::filesystem::path dataDir) : path_(dataDir / kRemoteFile) {
    auto text = readFileBytes(path_);
    if (!text) return;
    auto v = json::parse(*text);
    if (!v || !v->is_object()) return;
    const auto& file = v->as_object();
    readLink(file, "phone", s_.phone);
    readLink(file, "triggers", s_.triggers);
    readLink(file, "webhook", s_.webhook);
    if (auto* p = file.if_contains("phone"); p && p->is_object())
        s_.phoneLan = boolMember(p->as_object(), "lan").value_or(false);
}

bool RemoteAccess::allows(RemoteFeature feature, std::string_view token) const {
    std::lock_guard lock(mu_);
    const RemoteSettings::Link& l = feature == RemoteFeature::phone      ? s_.phone
                                    : feature == RemoteFeature::triggers ? s_.triggers
                                                                         : s_.webhook;
    // For the webhook, off means that no token is asked for; for the other two, off refuses even
    // the right token.
    if (feature == RemoteFeature::webhook && !l.on) return true;
    return l.on && tokensEqual(token, l.token);
}

bool RemoteAccess::phoneOnLan() const {
    std::lock_guard lock(mu_);
    return s_.phone.on && s_.phoneLan;
}

RemoteSettings RemoteAccess::settings() const {
    std::lock_guard lock(mu_);
    return s_;
}

std::expected<RemoteSettings, std::string> RemoteAccess::change(const boost::json::object& body) {
    std::lock_guard lock(mu_);
    RemoteSettings next = s_;
    for (auto [key, link] : {std::pair{"phone", &next.phone}, {"triggers", &next.triggers}, {"webhook", &next.webhook}}) {
        auto* v = body.if_contains(key);
        if (!v || !v->is_object()) continue;
        const auto& o = v->as_object();
        bool renew = boolMember(o, "renew").value_or(false);
        // Set before the token test below, so that turning a link on for the first time gives it a
        // token in the same call. Turning it off and on again keeps the old token unless "renew"
        // is sent.
        if (auto on = boolMember(o, "on")) link->on = *on;
        if (renew || (link->on && link->token.empty())) {
            auto token = newToken();
            if (!token) return std::unexpected(std::string(kNoRandom));
            link->token = std::move(*token);
        }
        if (std::string_view(key) == "phone") {
            if (auto lan = boolMember(o, "lan")) next.phoneLan = *lan;
        }
    }
    // Held across the small write so that two changes can't save out of order.
    if (auto err = platform::writeFileAtomic(path_, encodeFile(next), std::filesystem::perms::owner_read |
                                                                           std::filesystem::perms::owner_write))
        return std::unexpected(std::string(kCouldNotSave));
    platform::setFileMode(path_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // Replaced only after the write succeeded, so a restart loads the same tokens that requests
    // are checked against now.
    s_ = std::move(next);
    return s_;
}

}  // namespace tolvane
