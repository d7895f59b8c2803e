// Connection manager: saved connection settings, per-platform status and source tasks, the
// per-platform sets of counted names, and the operations the follower sources share.
#pragma once

#include "common/http_client.hpp"
#include "connections/conn_config.hpp"
#include "connections/ws_client.hpp"
#include "server/app.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tolvane {

/// The platforms with a status record and a source task, in the order they start and stop.
inline constexpr std::string_view kPlatforms[] = {"tiktok", "twitch", "kick"};
/// The platform key of follows that come through the goal webhook without a known platform.
inline constexpr std::string_view kWebhookPlatform = "webhook";

/// One platform's status, in memory only.
struct ConnStatus {
    std::string state = "off";  ///< "off", "connecting", "connected", "waiting" or "error"
    std::string message;        ///< one sentence for the user
    std::int64_t follows = 0;   ///< follows counted through this platform since the process started
    std::string last;           ///< the latest follower's name as received
    std::int64_t lastAt = 0;    ///< when `last` was set, Unix milliseconds
};

/// The JSON form of a status record; `last` and `lastAt` are left out when empty or 0.
boost::json::object statusJSON(const ConnStatus& s);

/// The masked form of a saved key: "" when empty, "••••" for 1 to 6 bytes, else "••••" and the
/// last 4 bytes.
std::string maskKey(std::string_view key);

class ConnManager;
/// A platform's source task: runs until the token is cancelled or it gives up by itself.
using SourceTask = std::function<void(ConnManager&, std::stop_token)>;

/// The hub of live follow counting; one per process, made by newApp and alive until it ends.
/// Every operation is safe from any thread.
class ConnManager {
public:
    /// Reads `path` (connections.json) over the defaults; every platform starts "off".
    ConnManager(App& app, std::filesystem::path path);
    /// Stops every platform and waits for their tasks to end.
    ~ConnManager();
    ConnManager(const ConnManager&) = delete;
    ConnManager& operator=(const ConnManager&) = delete;

    /// Writes `cfg` to connections.json. A failure is logged and returned; the settings stay in
    /// force in memory either way. The caller holds `mu`.
    std::optional<platform::FileError> saveLocked();
    /// Starts TikTok when enabled, Twitch when enabled and signed in, Kick when enabled.
    void startEnabled();
    /// (Re)starts a platform's task: stops a running one, forgets the names counted so far, shows
    /// "connecting", then runs the platform's source task on a thread of its own.
    void start(std::string_view p);
    /// Cancels a platform's task without waiting for it and shows "off"; counters stay.
    void stop(std::string_view p);
    /// `stop` for tiktok, twitch and kick in that order.
    void stopAll();
    /// Sets a platform's state and message.
    void setStatus(std::string_view p, std::string_view state, std::string_view message);
    /// The same for a source task: does nothing once `ctx` is cancelled, so a stopped task can
    /// never overwrite the status of a stop or of its successor.
    void setStatus(std::string_view p, std::string_view state, std::string_view message, const std::stop_token& ctx);
    /// Counts `n` new follows through `p` (nothing when `n` < 1). With dedupe on, a non-empty name
    /// already counted on that platform since its start counts nothing (never for "webhook").
    void follow(std::string_view p, std::string_view name, std::int64_t n);
    /// Sets the count to the platform's real follower total; a named total also counts in the
    /// platform's status. No dedupe.
    void total(std::string_view p, std::int64_t value, std::string_view name);
    /// What the dashboard sees: statuses, settings without secrets (the TikTok key masked), dedupe.
    boost::json::value view();

    /// Replaces the source task of a platform (tests; the live sources register theirs here).
    void setSourceTask(std::string_view p, SourceTask task);

    App& app;
    const std::filesystem::path path;  ///< connections.json

    /// Guards every field below. Held only for short in-memory work and the write of
    /// connections.json; never across network I/O or a wait, never while updateGoal runs, and
    /// never together with App::mu.
    std::mutex mu;
    ConnConfig cfg;                                                  ///< settings in force
    std::map<std::string, ConnStatus, std::less<>> status;           ///< platform -> status
    std::map<std::string, std::set<std::string>, std::less<>> seen;  ///< platform -> counted keys
    std::int64_t kickN = 0;  ///< the last Kick follower count seen; 0 while none

private:
    struct Task {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::map<std::string, std::stop_source, std::less<>> cancel_;  ///< guarded by mu
    std::map<std::string, SourceTask, std::less<>> tasks_;          ///< guarded by mu
    std::vector<Task> running_;                                     ///< guarded by mu
};

/// Makes the manager for an application object: its file is connections.json in the data folder.
std::unique_ptr<ConnManager> newConnManager(App& app);

/// Waits `d`, or less when `ctx` is cancelled first; true when the whole wait passed.
bool sleepCtx(const std::stop_token& ctx, std::chrono::milliseconds d);

/// Starts a watcher of an open connection: when `ctx` is cancelled it closes `conn`, which ends
/// the owner's blocked read. The returned function ends the watcher (and waits for it); the owner
/// calls it as soon as its read loop ends, then closes the connection itself.
std::function<void()> watch(const std::stop_token& ctx, std::shared_ptr<WsConn> conn);

/// The outcome of a REST call: the HTTP status (0 without a reply) and what went wrong, if anything.
struct GetJSONResult {
    long status = 0;
    std::optional<std::string> error;
};

/// Sends a REST request: the browser-like User-Agent unless it has one, Accept
/// "application/json", a 15 s overall time-out and an 8 MiB body cap. A 2xx body is decoded into
/// `out` when given (one that doesn't decode is the error "its reply wasn't valid JSON", one cut
/// at the cap "its reply was too big"); any other status is the error "<code> <reason phrase>".
GetJSONResult getJSON(OutboundRequest req, boost::json::value* out);

/// The endpoint to use: the environment variable's value when set and not empty, else `builtIn`.
std::string endpointFromEnv(const char* variable, std::string_view builtIn);

/// First wait of a source's reconnect back-off, and its ceiling.
inline constexpr std::chrono::seconds kFirstBackoff{5};
inline constexpr std::chrono::seconds kMaxBackoff{60};
/// The back-off after one more failure: doubled, at most kMaxBackoff.
std::chrono::seconds nextBackoff(std::chrono::seconds current);
/// Time-out of every source's WebSocket dial.
inline constexpr std::chrono::seconds kSourceDialTimeout{20};

/// The environment variable that divides the sources' waits and read time-outs (tests set it to
/// see minute-long waits pass in a fraction of a second).
inline constexpr const char* kTimeScaleVariable = "TOLVANE_TIME_SCALE";
/// A source's wait or read time-out as it is applied: `d` divided by the time scale when one is
/// set (a number above 1), never below 1 ms; `d` unchanged otherwise.
std::chrono::milliseconds sourceTime(std::chrono::milliseconds d);

/// A text escaped as a URL query component: letters, digits and "-_.~" stay, a space becomes
/// "+", every other byte "%XX".
std::string queryEscape(std::string_view s);
/// A text escaped as one URL path segment: letters, digits, "-_.~" and "$&+,:;=@" stay, every
/// other byte "%XX".
std::string pathSegmentEscape(std::string_view s);

}  // namespace tolvane
