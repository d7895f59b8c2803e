// Kick source: the channel lookup reply.
#include "connections/kick_source.hpp"

#include "connections/goal_counter.hpp"

#include <cmath>

namespace tolvane {

namespace {

/// A number cut to a whole one; 0 when it has no 64-bit whole value (NaN, infinities, too large).
std::int64_t wholeNumber(double v) {
    if (!std::isfinite(v) || v >= 9223372036854775808.0 || v < -9223372036854775808.0) return 0;
    return static_cast<std::int64_t>(std::trunc(v));
}

}  // namespace

std::expected<KickChannelInfo, std::string> kickFromJSON(const boost::json::object& reply) {
    KickChannelInfo info;
    info.id = wholeNumber(numberOf(reply, "id"));
    info.followers = wholeNumber(numberOf(reply, "followers_count"));
    if (info.followers == 0) info.followers = wholeNumber(numberOf(reply, "followersCount"));
    if (info.id == 0) return std::unexpected(std::string(kNoKickChannelId));
    return info;
}

}  // namespace tolvane
