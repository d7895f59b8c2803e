// The shared scoring of the Cricket Score Banner.
#include "remote/score_book.hpp"

#include "common/json.hpp"
#include "common/log.hpp"
#include "remote/cricket_rule.hpp"
#include "server/settings_store.hpp"

#include <chrono>

namespace tolvane {

namespace {

// Turns pad actions into changes of an overlay's stored settings JSON. A request body is parsed
// into an action, and under App::serverKeysMu the effective settings are read, edited in memory
// and stored, which yields the new version stamp. The disk write follows once that lock is
// released, so its failure is reported in the result while the stored change stays in force.
// Refused actions return before anything is stored. The undo history shares the same lock, which
// keeps snapshots in step with the settings they precede.
std::int64_t nowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Takes App::mu itself, so the caller must not hold it. An overlay with no stamp of its own yet
// reports the start stamp.
std::string versionOf(App& app, std::string_view id) {
    std::lock_guard lock(app.mu);
    auto it = app.ver.find(std::string(id));
    return it != app.ver.end() ? it->second : app.boot;
}

// Nothing means there are no settings for this id; text that isn't a JSON object yields an empty
// object instead.
std::optional<boost::json::object> effectiveObject(App& app, std::string_view id) {
    auto text = settingsFor(app, id);
    if (!text) return std::nullopt;
    boost::json::object obj;
    if (auto v = json::parse(*text); v && v->is_object()) obj = std::move(v->as_object());
    return obj;
}

/// Stores a changed object; the caller holds App::serverKeysMu.
ScoreState storeLocked(App& app, std::string_view id, const boost::json::object& obj) {
    // The stamp is read back after the store while the caller still holds serverKeysMu, so no
    // other change made under that lock can slip between the two.
    std::string text = json::toString(obj, {.sortKeys = true});
    applySettings(app, id, text, text);
    return {versionOf(app, id), obj};
}

/// Writes the store to disk; the failure's cause when it did not work (logged too).
std::error_code persistLogged(App& app) {
    if (auto err = persist(app)) {
        logLine("save failed: " + err->text);
        // A failure without a code becomes io_error, because callers treat an empty code as a
        // successful write.
        return err->code ? err->code : std::make_error_code(std::errc::io_error);
    }
    return {};
}

// A missing key is inserted as null by operator[] and then replaced by an empty object, as is a
// value of another type, so the caller can assign members straight away.
boost::json::object& objectAt(boost::json::object& o, std::string_view key) {
    boost::json::value& v = o[key];
    if (!v.is_object()) v = boost::json::object();
    return v.as_object();
}

}  // namespace

std::optional<ScoreAction> parseScoreAction(const boost::json::object& body) {
    auto text = [&](std::string_view key) -> std::optional<std::string> {
        auto* v = body.if_contains(key);
        if (v && v->is_string()) return std::string(v->get_string());
        return std::nullopt;
    };
    ScoreAction a;
    std::string action = text("action").value_or("");
    if (action == "ball") {
        a.kind = ScoreAction::Kind::ball;
        a.key = text("key").value_or("");
        // Unknown keys are refused here, before an action exists, so they never cost a snapshot.
        if (!cricket::isScoringKey(a.key)) return std::nullopt;
    } else if (action == "undo") {
        a.kind = ScoreAction::Kind::undo;
        a.seen = text("v").value_or("");
    } else if (action == "innings") {
        a.kind = ScoreAction::Kind::innings;
    } else if (action == "names") {
        a.kind = ScoreAction::Kind::names;
        if (auto* b = body.if_contains("batters"); b && b->is_array()) {
            const auto& list = b->as_array();
            // Entries past the second are ignored, and one that isn't a string leaves that name
            // alone: [null, "B"] renames only the second batter.
            for (std::size_t i = 0; i < 2 && i < list.size(); ++i)
                if (list[i].is_string()) a.batterNames[i] = std::string(list[i].get_string());
        }
        a.bowlerName = text("bowler");
    } else {
        return std::nullopt;
    }
    return a;
}

std::string_view refusalText(ScoreRefusal r) {
    switch (r) {
    case ScoreRefusal::noOverlay: return "404 page not found";
    case ScoreRefusal::nothingToUndo: return "Nothing to undo";
    case ScoreRefusal::changedElsewhere: return "The score just changed on another device. Check it, then tap Undo again.";
    }
    return "";
}

std::optional<ScoreState> overlayState(App& app, std::string_view id) {
    // The stamp is read before the settings. If a change lands in between, the client gets an old
    // stamp with newer settings, and its undo is refused rather than applied unseen.
    std::string version = versionOf(app, id);
    auto obj = effectiveObject(app, id);
    if (!obj) return std::nullopt;
    return ScoreState{std::move(version), std::move(*obj)};
}

std::optional<ChangeResult> changeOverlaySettings(App& app, std::string_view id,
                                                  const std::function<bool(boost::json::object&)>& change) {
    ChangeResult result;
    {
        std::lock_guard guard(app.serverKeysMu);
        auto obj = effectiveObject(app, id);
        if (!obj) return std::nullopt;
        if (!change(*obj)) {
            // The returned state holds the object as `change` left it, so a callback that refuses
            // should do so before editing.
            result.state = {versionOf(app, id), std::move(*obj)};
            result.changed = false;
            return result;
        }
        result.state = storeLocked(app, id, *obj);
    }
    result.saveError = persistLogged(app);
    result.persisted = !result.saveError;
    return result;
}

std::expected<ChangeResult, ScoreRefusal> ScoreBook::apply(App& app, const ScoreAction& a) {
    ChangeResult result;
    {
        std::lock_guard guard(app.serverKeysMu);
        auto obj = effectiveObject(app, kScoreOverlay);
        if (!obj) return std::unexpected(ScoreRefusal::noOverlay);
        switch (a.kind) {
        case ScoreAction::Kind::undo: {
            // Two clients showing the same stamp both tap Undo: the first store changes the stamp,
            // so the second no longer matches and is refused instead of undoing another ball.
            if (!a.seen.empty() && a.seen != versionOf(app, kScoreOverlay))
                return std::unexpected(ScoreRefusal::changedElsewhere);
            if (history_.empty()) return std::unexpected(ScoreRefusal::nothingToUndo);
            auto back = json::parse(history_.back());
            history_.pop_back();
            if (back && back->is_object()) {
                if (a.scoreOnly) cricket::takeScoreFrom(*obj, back->as_object());
                else *obj = std::move(back->as_object());
            }
            break;
        }
        case ScoreAction::Kind::names: {
            boost::json::value& batters = (*obj)["batters"];
            if (!batters.is_array()) batters = boost::json::array{boost::json::object(), boost::json::object()};
            auto& list = batters.as_array();
            for (std::size_t i = 0; i < 2; ++i) {
                // An absent name keeps the old one, while an empty string given as a name
                // overwrites it.
                if (!a.batterNames[i]) continue;
                while (list.size() <= i) list.emplace_back(boost::json::object());
                if (!list[i].is_object()) list[i] = boost::json::object();
                list[i].as_object()["name"] = *a.batterNames[i];
            }
            if (a.bowlerName) objectAt(*obj, "bowler")["name"] = *a.bowlerName;
            break;
        }
        case ScoreAction::Kind::ball:
        case ScoreAction::Kind::innings:
            // The snapshot must be taken before the edit below, since undo restores what it holds.
            // With 60 entries kept, the 61st push drops the oldest.
            history_.push_back(json::toString(*obj, {.sortKeys = true}));
            if (history_.size() > kScoreHistoryLimit) history_.pop_front();
            if (a.kind == ScoreAction::Kind::ball) cricket::ball(*obj, a.key, nowMillis());
            else cricket::newInnings(*obj);
            break;
        }
        result.state = storeLocked(app, kScoreOverlay, *obj);
    }
    result.saveError = persistLogged(app);
    result.persisted = !result.saveError;
    return result;
}

}  // namespace tolvane
