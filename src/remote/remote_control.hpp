// The remote controls of this run: the switches and tokens, the shared score history, and the
// listener that offers the phone link on the local network while the user wants it.
#pragma once

#include "http/router.hpp"
#include "remote/remote_access.hpp"
#include "remote/score_book.hpp"

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

namespace tolvane {

/// How many ports from the first one the local-network listener tries.
inline constexpr int kLanPortTries = 10;

struct RemoteControl {
    explicit RemoteControl(const std::filesystem::path& dataDir) : access(dataDir) {}

    RemoteAccess access;
    ScoreBook score;

    /// Where the local-network listener would serve; set by start-up once the route table exists.
    void setListenerHome(boost::asio::io_context& ioc, const http::RouteTable& table, unsigned firstPort);
    /// Opens or closes the local-network listener to match the settings. Returns the error of an
    /// opening that failed ("no free port on the local network"), logged as well.
    std::optional<std::string> syncLanListener();
    /// The port the local-network listener is on, 0 while it is closed.
    unsigned short lanPort() const;

private:
    mutable std::mutex lanMu_;  ///< guards everything below
    boost::asio::io_context* ioc_ = nullptr;
    const http::RouteTable* table_ = nullptr;
    unsigned firstPort_ = 0;
    unsigned short lanPort_ = 0;
    std::function<void()> stopLan_;
};

/// Whether a request is one of the phone link's: GET or HEAD of "/remote/<token>/" and
/// "/remote/<token>/state", POST of "/remote/<token>/score" (decoded path).
bool isPhoneLinkPath(std::string_view method, std::string_view decodedPath);

/// Whether the local-network listener lets a request through to the route table: only the phone
/// link's routes (GET of /remote/…, POST of /remote/<token>/score), and a POST only from its own
/// page (Sec-Fetch-Site "same-origin" or "none", else no Origin or one naming the Host).
bool lanRequestAllowed(const http::Request& req, std::string_view decodedPath);

}  // namespace tolvane
