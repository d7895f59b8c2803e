// The quick-tunnel manager: runs the Cloudflare helper that publishes the public overlay server on
// an https address, and reports its progress as a small status record the dashboard polls.
#pragma once

#include "http/router.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

struct App;

namespace platform {
class ChildProcess;
}

/// The status record; also the JSON body of every /api/tunnel reply.
struct TunnelState {
    std::string state = "idle";  ///< "idle", "downloading", "starting", "ready" or "error"
    std::string url;             ///< the public base address, when known
    std::string error;           ///< the message of the last failure
    int pct = 0;                 ///< download progress in per cent
    bool operator==(const TunnelState&) const = default;
};

/// {"state":…,"url":…,"error":…,"pct":…} with empty texts and a zero pct left out.
std::string tunnelStateJson(const TunnelState& st);

/// Environment variables of ours: the helper's download address, the quick-tunnel domain, and
/// (for tests) shorter waits for the address and the reachability probe, in milliseconds.
inline constexpr const char* kTunnelDownloadEnv = "TOLVANE_TUNNEL_DOWNLOAD";
inline constexpr const char* kTunnelDomainEnv = "TOLVANE_TUNNEL_DOMAIN";
inline constexpr const char* kTunnelAddressWaitEnv = "TOLVANE_TUNNEL_ADDRESS_WAIT_MS";
inline constexpr const char* kTunnelProbeWaitEnv = "TOLVANE_TUNNEL_PROBE_WAIT_MS";

struct TunnelSettings {
    std::string downloadUrl;  ///< where the helper is downloaded from
    std::string domain;       ///< the quick-tunnel domain, e.g. "trycloudflare.com"
    std::chrono::milliseconds addressWait{45000};
    std::chrono::milliseconds probeWait{25000};

    /// The built-in settings, each replaced by its environment variable when that is set.
    static TunnelSettings fromEnvironment();
};

/// The first quick-tunnel address in a line of the helper's output: "https://", one or more of
/// a-z, 0-9 and "-", then "." and the domain. Nothing when the first such address is the
/// service's own API host ("api." followed by the domain's first label) or there is none.
std::optional<std::string> findTunnelAddress(std::string_view line, std::string_view domain);

/// GETs `url` (5 s per try, 1.5 s between tries) until a reply with status 200 or until `limit`
/// has passed since the call. Returns whether a 200 came.
bool waitReachable(const std::string& url, std::chrono::milliseconds limit);

class TunnelManager {
public:
    TunnelManager(std::filesystem::path dataDir, TunnelSettings settings);
    TunnelManager(const TunnelManager&) = delete;
    TunnelManager& operator=(const TunnelManager&) = delete;

    /// The port of the public server the helper points at; 0 while that server is not running.
    void setPublicPort(unsigned short port);

    /// A copy of the status.
    TunnelState status() const;

    /// Starts a tunnel in the background unless one is starting, downloading or ready.
    void start();

    /// Kills the helper when one runs and sets the status to "idle".
    void stop();

    /// The helper's path: next to the program, else in the data folder (each only when larger
    /// than 1 MiB), else downloaded into the data folder. The error is the message to show.
    std::expected<std::filesystem::path, std::string> findOrDownload();

private:
    /// Replaces the status unless a start or stop has come since `gen`; returns whether it did.
    bool setIf(std::uint64_t gen, std::string state, std::string url = {}, std::string error = {}, int pct = 0);
    std::expected<std::filesystem::path, std::string> findOrDownloadFor(std::uint64_t gen);
    void runStart(std::uint64_t gen);

    mutable std::mutex mu_;
    TunnelState st_;
    std::shared_ptr<platform::ChildProcess> cmd_;
    std::function<void()> cancel_;
    const std::filesystem::path dataDir_;
    const TunnelSettings settings_;
    unsigned short publicPort_ = 0;
    /// Counts starts and stops; a start task only changes the status while it is still current.
    std::uint64_t gen_ = 0;
};

/// Registers /api/tunnel: GET the status, POST start, DELETE stop, anything else 405.
void addTunnelRoute(http::RouteTable& table, App& app);

}  // namespace tolvane
