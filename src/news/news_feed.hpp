// News feed: the product's remote feed laid over the copy built into the program, fetched at most
// every 30 minutes, kept in memory and in news-cache.json for offline starts, served at /api/news.
#pragma once

#include "http/router.hpp"
#include "server/app.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::news {

/// Overall time allowed for one fetch of the feed.
inline constexpr std::chrono::seconds kFetchTimeout{6};
/// Feed bytes read; a longer body is cut there and then fails to parse.
inline constexpr std::size_t kMaxFeedBytes = 2 * 1024 * 1024;
/// A fetch attempt is repeated only after this long, unless asked or the address changed.
inline constexpr std::chrono::minutes kRefetchAfter{30};

/// The product website's published feed document.
inline constexpr std::string_view kDefaultFeedURL = "https://tolvane.studio/news/feed.json";
/// Environment variable that replaces the default feed address (tests point it at a local server).
inline constexpr const char* kFeedURLEnv = "QRV_NEWS_FEED";
/// Optional file in the data folder naming another feed address.
inline constexpr std::string_view kFeedFileName = "news-feed.txt";
/// The last feed received, kept in the data folder for starts without a connection.
inline constexpr std::string_view kCacheFileName = "news-cache.json";

/// A feed object: each top-level member's name with its value as compact JSON text, exactly as the
/// feed wrote it (number spellings and key order inside values are kept), with the writer's
/// HTML-safe escapes inside strings.
using FeedObject = std::map<std::string, std::string>;

/// Parses feed text that must be one JSON object. The error is a short readable message.
std::expected<FeedObject, std::string> parseFeed(std::string_view text);

/// The feed object as compact JSON text, members in name order.
std::string feedJSON(const FeedObject& feed);

/// The feed address: news-feed.txt in the data folder, trimmed, when it reads and begins with
/// "https://" or "http://"; otherwise the default address (kFeedURLEnv when set).
std::string newsFeedURL(const std::filesystem::path& dataDir);

/// GETs the feed with the time-out and size limit above. A status outside 200-299 fails with its
/// status text ("404 Not Found"); a body that is not a JSON object fails with a parse message.
std::expected<FeedObject, std::string> fetchNews(const std::string& address);

/// The feed state of one run. `answer` may fetch over the network: call it off the I/O threads.
class NewsFeed {
public:
    using Clock = std::chrono::steady_clock;

    /// `builtin` is the text of the copy built into the program.
    NewsFeed(std::filesystem::path dataDir, std::string_view builtin);

    /// The body of a /api/news reply: the built-in copy's members, each replaced by the held
    /// feed's member of that name, plus `_live` and, after a failed attempt, `_error`.
    std::string answer(bool refresh);

private:
    std::filesystem::path dataDir_;
    FeedObject builtin_;

    std::mutex mu_;  ///< guards every member below; held across the cache file's read or write
    std::optional<Clock::time_point> lastAttempt_;
    std::string lastAddress_;
    std::optional<FeedObject> held_;
    std::string failure_;
};

/// Adds GET /api/news to the table; the feed state lives as long as the table.
void addNewsRoute(http::RouteTable& table, App& app);

}  // namespace tolvane::news
