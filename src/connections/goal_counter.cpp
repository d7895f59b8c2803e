// The goal counter.
#include "connections/goal_counter.hpp"

#include "common/json.hpp"
#include "common/log.hpp"
#include "connections/follower_name.hpp"
#include "server/live_channel.hpp"
#include "server/settings_store.hpp"

namespace tolvane {

// Reads and changes the follower goal's settings. `goalSettings` treats text that isn't a JSON
// object as an empty object and returns nothing only for a missing overlay. `updateGoal` reads,
// edits, stores and broadcasts under `serverKeysMu`, then saves to disk after releasing it.
std::optional<boost::json::object> goalSettings(App& app) {
    auto text = settingsFor(app, kGoalOverlay);
    if (!text) return std::nullopt;
    boost::json::object obj;
    if (auto v = json::parse(*text); v && v->is_object()) obj = std::move(v->as_object());
    return obj;
}

std::optional<boost::json::object> updateGoal(App& app, const std::function<void(boost::json::object&)>& change) {
    std::optional<boost::json::object> obj;
    {
        std::lock_guard guard(app.serverKeysMu);
        obj = goalSettings(app);
        if (!obj) return std::nullopt;
        change(*obj);
        // `numberOf` also reads numbers kept as text, so a "-3" is raised to 0 as well.
        if (numberOf(*obj, "current") < 0) (*obj)["current"] = 0;
        std::string text = json::toString(*obj, {.sortKeys = true});
        {
            // `App::mu` is taken inside `serverKeysMu` and covers just the two map writes; it is
            // free again before the broadcast.
            std::lock_guard lock(app.mu);
            app.saved[std::string(kGoalOverlay)] = text;
            app.ver[std::string(kGoalOverlay)] = nowStamp();
        }
        // Sent before the guard is released, so subscribers see the counts in order.
        broadcast(app, kGoalOverlay, "settings", std::move(text));
    }
    if (auto err = persist(app)) logLine("save failed: " + err->text);
    return obj;
}

}  // namespace tolvane
