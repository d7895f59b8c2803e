// Who may use the token-guarded routes: the scorer's phone link, the trigger URLs for button tools
// and the follow webhook's optional token. Each is off until the user turns it on; each has its
// own secret, kept in "remote.json" in the data folder with owner-only permissions.
#pragma once

#include <boost/json/object.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

/// The file in the data folder that holds the switches and their tokens.
inline constexpr std::string_view kRemoteFile = "remote.json";
/// Random bytes in a token: 128 bits.
inline constexpr std::size_t kTokenBytes = 16;

/// A new token: kTokenBytes from the system's generator, as URL-safe base64 without padding (22
/// characters). Nothing when the generator failed.
std::optional<std::string> newToken();

/// Compares a token sent by a client with the right one in time that depends only on the right
/// one's length, so that the time taken tells nothing about how much of a guess was right.
bool tokensEqual(std::string_view sent, std::string_view right);

/// Slows down an address that keeps sending wrong tokens: after kFreeTries wrong tries within
/// kWindow, every further wrong try of that address is answered only after a wait, twice as long
/// for each one, up to kMaxDelay. The clock is passed in, so tests need no sleeps.
class WrongTokenThrottle {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kFreeTries = 5;
    static constexpr std::chrono::minutes kWindow{10};
    static constexpr std::chrono::milliseconds kFirstDelay{250};
    static constexpr std::chrono::milliseconds kMaxDelay{8000};
    /// Addresses remembered at most; beyond it the oldest are forgotten.
    static constexpr std::size_t kMaxAddresses = 4096;

    /// How long the next wrong try from `address` waits before it is answered.
    std::chrono::milliseconds delayFor(const std::string& address, Clock::time_point now);
    /// Notes one wrong try from `address`.
    void recordWrong(const std::string& address, Clock::time_point now);

private:
    struct Tries {
        int count = 0;
        Clock::time_point first;
    };
    std::mutex mu_;
    std::map<std::string, Tries> tries_;  ///< guarded by mu_
};

/// The remote-control switches and their tokens, loaded from and saved to remote.json.
struct RemoteSettings {
    struct Link {
        bool on = false;
        std::string token;  ///< made when first turned on; kept when turned off
    };
    Link phone;          ///< "Score from a phone"
    bool phoneLan = false;  ///< the phone link is also served on the local network
    Link triggers;       ///< trigger URLs for Stream Deck and similar tools
    Link webhook;        ///< the follow webhook's optional token
};

/// Which guarded feature a request is for.
enum class RemoteFeature { phone, triggers, webhook };

/// The remote-control settings of this run, safe to use from any thread.
class RemoteAccess {
public:
    /// Reads remote.json in `dataDir`; a missing or damaged file leaves everything off.
    explicit RemoteAccess(std::filesystem::path dataDir);

    /// Whether `token` opens `feature`: the feature is on and the token is its token. For the
    /// webhook, a feature that is off lets every call through (no token needed).
    bool allows(RemoteFeature feature, std::string_view token) const;
    /// Whether the phone link is on and also offered on the local network.
    bool phoneOnLan() const;
    RemoteSettings settings() const;

    /// Applies a change from the dashboard: {"phone"|"triggers"|"webhook": {"on": bool, "renew":
    /// true}, "phone": {"lan": bool}}. Turning a feature on for the first time, or "renew", makes
    /// a new token (the old one stops working at once). Saves remote.json; on failure nothing
    /// changes and the error is a sentence for the user.
    std::expected<RemoteSettings, std::string> change(const boost::json::object& body);

    WrongTokenThrottle throttle;

private:
    std::filesystem::path path_;
    mutable std::mutex mu_;
    RemoteSettings s_;  ///< guarded by mu_
};

}  // namespace tolvane
