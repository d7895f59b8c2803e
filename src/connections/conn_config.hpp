// Saved connection settings: the record behind connections.json, its file form and its loading.
#pragma once

#include "platform/platform.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

/// TikTok through Euler Stream.
struct TikTokConfig {
    bool enabled = false;  ///< to be connected (at start-up too)
    std::string user;      ///< username without a leading "@"
    std::string apiKey;    ///< the user's Euler Stream key; never leaves the server
};

/// Twitch through the user's own application.
struct TwitchConfig {
    bool enabled = false;
    std::string clientId;  ///< Client ID of the user's Twitch application
    std::string token;     ///< user access token; empty means signed out; never leaves the server
    std::string userId;    ///< the signed-in user's id; never leaves the server
    std::string login;     ///< the signed-in user's login name
    bool useTotal = false; ///< show the channel's real follower total instead of counting up
};

/// Kick, by channel.
struct KickConfig {
    bool enabled = false;
    std::string channel;         ///< channel name (slug)
    std::int64_t channelId = 0;  ///< numeric id; 0 while not looked up
    bool useTotal = false;
};

/// Everything connections.json holds.
struct ConnConfig {
    TikTokConfig tiktok;
    TwitchConfig twitch;
    KickConfig kick;
    bool dedupe = true;  ///< count each follower name once per platform per connection
};

/// The file's bytes: one object with the members tiktok, twitch, kick, dedupe in that order, each
/// inner object's members in their fixed order and always present, one space per level.
std::string encodeConnConfig(const ConnConfig& cfg);

/// Reads the file's text over the defaults. Text that does not parse, or is not an object, gives
/// the defaults; a member that is missing or of another type keeps its default.
ConnConfig decodeConnConfig(std::string_view text);

/// The file of the saved connection settings, in the data folder.
inline constexpr std::string_view kConnectionsFile = "connections.json";

/// Reads connections.json; a missing or unreadable file gives the defaults.
ConnConfig loadConnConfig(const std::filesystem::path& path);

/// Writes connections.json durably (temporary file, flush, rename) with owner-only permissions.
/// Returns the failure, if any; the old file then stays as it was and no temporary file is left.
std::optional<platform::FileError> saveConnConfig(const std::filesystem::path& path, const ConnConfig& cfg);

}  // namespace tolvane
