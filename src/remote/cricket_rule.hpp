// The one-tap cricket scoring rule over a Cricket Score Banner settings object, the same rule the
// dashboard's pad and the banner use (web/sdk/cricket.js), for taps that arrive as requests.
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvane::cricket {

/// Whether `key` is one of the pad's keys: "0"–"4", "6", "wd", "nb", "W" or "swap".
bool isScoringKey(std::string_view key);

/// Balls bowled in an overs text: "12.3" is 75; the ball part is capped at 5 ("12.7" counts 77);
/// unreadable parts count 0.
std::int64_t toBalls(std::string_view overs);

/// The overs text of a ball count: 75 gives "12.3".
std::string fromBalls(std::int64_t balls);

/// Applies one scoring key to `S` in place: team score and overs, the striker's figures, strike,
/// the bowler's figures, this over and `_lastBall` (stamped `nowMs`). An unknown key changes nothing.
void ball(boost::json::object& S, std::string_view key, std::int64_t nowMs);

/// Puts the score back to the start of an innings: runs, wickets, overs, this over, each batter's
/// runs and balls (batter 1 on strike) and the bowler's figures; teams, target, total overs and
/// names stay.
void newInnings(boost::json::object& S);

/// Puts back into `S` the figures a tap or a new innings changes, as they are in `before`: the
/// team's runs, wickets and overs, this over, each batter's runs, balls and strike, the bowler's
/// overs, runs and wickets and `_lastBall`. Everything else in `S` (names, teams, what is shown)
/// stays as it is now.
void takeScoreFrom(boost::json::object& S, const boost::json::object& before);

/// The score as a short line, "12/1 (2.3)", for replies to button tools.
std::string scoreLine(const boost::json::object& S);

}  // namespace tolvane::cricket
