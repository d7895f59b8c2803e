// The goal counter: changes of the follower goal's settings through the store's saving sequence.
#pragma once

#include "connections/follower_name.hpp"
#include "server/app.hpp"

#include <boost/json/object.hpp>

#include <functional>
#include <optional>
#include <string_view>

namespace tolvane {

/// The overlay whose settings the goal counter changes.
inline constexpr std::string_view kGoalOverlay = "follower-goal";

/// Changes the follower goal's settings: reads its effective settings, lets `change` edit them,
/// keeps "current" at 0 or above, stores the result with a new version stamp, sends it to the
/// overlay's event subscribers and saves the store ("save failed: …" is logged and the change
/// stands). The read, change, store and event run as one step with respect to every other goal
/// update and to dashboard saves of the overlay (App::serverKeysMu), so no count is lost and
/// events leave in the order of the changes. Returns the new settings, or nothing when the
/// overlay does not exist. Never call it holding the connection manager's mutex or App::mu.
std::optional<boost::json::object> updateGoal(App& app, const std::function<void(boost::json::object&)>& change);

/// The follower goal's effective settings as an object; nothing when the overlay does not exist.
std::optional<boost::json::object> goalSettings(App& app);

}  // namespace tolvane
