// The shared scoring of the Cricket Score Banner: pad actions from the dashboard, phones and button
// tools applied one at a time to the latest stored settings, with one undo history for all of them.
#pragma once

#include "server/app.hpp"

#include <boost/json/object.hpp>

#include <array>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tolvane {

/// The overlay whose score the pad keeps.
inline constexpr std::string_view kScoreOverlay = "cricket-score";
/// Snapshots the shared undo history keeps; the oldest goes first.
inline constexpr std::size_t kScoreHistoryLimit = 60;

/// One pad action as a client sends it.
struct ScoreAction {
    enum class Kind { ball, undo, innings, names };
    Kind kind = Kind::ball;
    std::string key;   ///< ball: "0"–"4", "6", "wd", "nb", "W" or "swap"
    /// undo: the settings version the client showed when the user tapped; empty skips the check.
    std::string seen;
    std::array<std::optional<std::string>, 2> batterNames;  ///< names: new names, when given
    std::optional<std::string> bowlerName;
    /// undo: put back the score only, keeping what was changed since in other settings (names,
    /// teams, what is shown). Asked for while phones or buttons can score as well as the dashboard.
    bool scoreOnly = false;
};

/// Reads {"action": "ball", "key": "4"}, {"action": "undo", "v": "…"}, {"action": "innings"} or
/// {"action": "names", "batters": ["A", "B"], "bowler": "C"}; nothing when it is none of these.
std::optional<ScoreAction> parseScoreAction(const boost::json::object& body);

/// The settings after an action and their version stamp.
struct ScoreState {
    std::string version;
    boost::json::object settings;
};

/// Why an action changed nothing; each has a sentence for the user.
enum class ScoreRefusal {
    noOverlay,         ///< the Score Banner is not installed
    nothingToUndo,     ///< the history is empty
    changedElsewhere,  ///< undo from a client that had not seen the latest change
};
std::string_view refusalText(ScoreRefusal r);

/// Applies a change to an overlay's effective settings as one step with respect to every other
/// such change, the goal counter's updates and saves of overlays with server-held keys
/// (App::serverKeysMu); stores and broadcasts the result with a new version stamp, then writes the
/// store to disk. Returns the new state and whether the disk write worked ("save failed: …" is
/// logged otherwise); nothing when the overlay does not exist. `change` may refuse by returning
/// false, in which case nothing is stored.
struct ChangeResult {
    ScoreState state;
    bool persisted = true;
    std::error_code saveError;  ///< why the disk write failed, when it did
    bool changed = true;
};
std::optional<ChangeResult> changeOverlaySettings(App& app, std::string_view id,
                                                  const std::function<bool(boost::json::object&)>& change);

/// The effective settings of an overlay with their version stamp; nothing when it does not exist.
std::optional<ScoreState> overlayState(App& app, std::string_view id);

/// The one undo history of the scoring pad, shared by every client. Guarded by App::serverKeysMu
/// (taken inside `apply`), so an action and its snapshot can't interleave with another action.
class ScoreBook {
public:
    /// Applies an action to the latest stored settings of the Score Banner. Ball keys, "New innings"
    /// and "swap" record a snapshot first; "undo" restores the last snapshot, but only when the
    /// client had seen the latest version (so two clients pressing Undo for the same ball undo it
    /// once); names change without a snapshot, like any ordinary field.
    std::expected<ChangeResult, ScoreRefusal> apply(App& app, const ScoreAction& action);

private:
    std::deque<std::string> history_;  ///< snapshots as JSON text; guarded by App::serverKeysMu
};

}  // namespace tolvane
