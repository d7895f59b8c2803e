// Network failures in words a streamer understands. Each reads on after "Couldn't reach Twitch: "
// and may hold a full stop of its own; the callers add ". Trying again…" or the like.
#pragma once

#include <string_view>

namespace tolvane {

inline constexpr std::string_view kNetRefused = "the connection was refused";
inline constexpr std::string_view kNetCutOff = "the connection was cut off";
inline constexpr std::string_view kNetClosed = "it closed the connection without answering";
inline constexpr std::string_view kNetTimedOut = "it didn't answer in time";
inline constexpr std::string_view kNetNoAddress = "its address couldn't be found. Check your internet connection";
inline constexpr std::string_view kNetUnreachable = "the network can't get there. Check your internet connection";
inline constexpr std::string_view kNetUntrusted = "its security certificate isn't trusted";
inline constexpr std::string_view kNetTlsFailed = "the secure connection couldn't be set up";
/// Followed by the system's own words in brackets: "the connection failed (…)".
inline constexpr std::string_view kNetFailed = "the connection failed";

}  // namespace tolvane
