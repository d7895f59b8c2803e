// Overlay settings store: load, merge over defaults, save atomically.
#include "server/settings_store.hpp"

#include "catalogue/overlay_registry.hpp"
#include "common/file_util.hpp"
#include "common/json.hpp"
#include "common/json_raw.hpp"
#include "common/log.hpp"
#include "platform/platform.hpp"
#include "server/live_channel.hpp"

#include <boost/json/parser.hpp>


namespace tolvane {

namespace {

/// The raw text of each member of a JSON object text, in order; nullopt when it isn't an object.
/// Values are checked for validity but kept as written.
std::optional<std::vector<std::pair<std::string, std::string>>> rawMembers(std::string_view text) {
    // The scan below does little checking of its own: it relies on this parse having proved the
    // text to be a valid object.
    auto v = json::parse(text);
    if (!v || !v->is_object()) return std::nullopt;
    std::vector<std::pair<std::string, std::string>> out;
    // Re-find each member's text span: walk the top level of the already validated text.
    std::size_t i = text.find('{') + 1;
    auto skipSpace = [&] {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    };
    // Enters on the opening quote and leaves i just past the closing one. A backslash skips two
    // characters, so an escaped quote does not end the string.
    auto skipString = [&] {
        ++i;  // opening quote
        while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
        ++i;
    };
    auto skipValue = [&] {
        char c = text[i];
        if (c == '"') {
            skipString();
        } else if (c == '{' || c == '[') {
            // Both bracket kinds share one counter, which is enough in valid JSON: {"a":[1]}
            // counts 1, 2, 1, 0. Strings are skipped whole, so a brace inside one is not counted.
            int depth = 0;
            while (i < text.size()) {
                char d = text[i];
                if (d == '"') {
                    skipString();
                    continue;
                }
                // Advances before the test, so the break leaves i just past the closing bracket.
                ++i;
                if (d == '{' || d == '[') ++depth;
                else if ((d == '}' || d == ']') && --depth == 0) break;
            }
        } else {
            while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' && text[i] != ' ' &&
                   text[i] != '\n' && text[i] != '\r' && text[i] != '\t')
                ++i;
        }
    };
    // One member per round: {"a": 1, "b": [2]} yields ("a", "1") and ("b", "[2]").
    while (true) {
        skipSpace();
        if (i >= text.size() || text[i] == '}') break;
        std::size_t keyStart = i;
        skipString();
        std::string_view keyText = text.substr(keyStart, i - keyStart);
        skipSpace();
        ++i;  // ':'
        skipSpace();
        std::size_t valueStart = i;
        skipValue();
        std::string_view valueText = text.substr(valueStart, i - valueStart);
        while (!valueText.empty() && (valueText.back() == ' ' || valueText.back() == '\n' ||
                                      valueText.back() == '\r' || valueText.back() == '\t'))
            valueText.remove_suffix(1);
        // The key is parsed with its quotes to decode escapes, so it compares equal to a plain id;
        // the value stays raw.
        auto key = json::parse(keyText);
        out.emplace_back(key && key->is_string() ? std::string(key->as_string()) : std::string(), std::string(valueText));
        skipSpace();
        if (i < text.size() && text[i] == ',') ++i;
    }
    return out;
}

}  // namespace

// A file that can't be read or isn't an object leaves app.saved untouched. The layout is told by
// its keys, not by the "version" member: "overlays" is looked for first, then a top-level
// "headline".
void loadSettings(App& app) {
    auto text = readFileBytes(app.settingsPath);
    if (!text) return;
    auto members = rawMembers(*text);
    if (!members) return;
    for (auto& [key, value] : *members) {
        if (key != "overlays") continue;
        auto overlays = rawMembers(value);
        if (!overlays) return;
        // No version stamps are set here, so loaded overlays answer with app.boot until their
        // first save.
        std::lock_guard lock(app.mu);
        for (auto& [id, settings] : *overlays) app.saved[id] = settings;
        return;
    }
    for (auto& [key, value] : *members) {
        if (key != "headline") continue;
        {
            // Scoped so that the lock is released before persist, which takes app.mu itself.
            std::lock_guard lock(app.mu);
            // In the flat layout the whole file is one overlay's settings, so its text is stored
            // unsplit.
            app.saved["cricket-bar"] = *text;
        }
        logLine("moved v1 settings to the cricket-bar overlay");
        (void)persist(app);
        return;
    }
}

// Builds the file text under app.mu and writes it under persistMu, so a slow disk holds up other
// writers but not readers of the settings.
std::optional<platform::FileError> persist(App& app) {
    std::string bytes = "{\n \"overlays\": ";
    std::uint64_t seq;
    {
        std::lock_guard lock(app.mu);
        // Numbered under the same lock that guards the texts, so a higher number means a later
        // snapshot.
        seq = ++app.snapshotSeq;
        if (app.saved.empty()) {
            bytes += "{}";
        } else {
            bytes += "{";
            bool first = true;
            for (auto& [id, text] : app.saved) {  // std::map: ids in ascending order
                bytes += first ? "\n  " : ",\n  ";
                first = false;
                json::write(bytes, boost::json::value(id));
                bytes += ": ";
                // The text goes in raw, so each saved text must be valid JSON: rawMembers rejects
                // the whole file if it doesn't parse.
                json::appendIndentedRaw(bytes, text, 2, " ");
            }
            bytes += "\n }";
        }
    }
    bytes += ",\n \"version\": 2\n}";

    std::lock_guard writeLock(app.persistMu);
    // If snapshots 5 and 6 are taken and 6 is written first, 5 finds writtenSeq at 6 and reports
    // success without writing, since 6 was taken later. writtenSeq moves only after a successful
    // write, so a failed 6 would not stop 5.
    if (seq <= app.writtenSeq) return std::nullopt;  // a newer snapshot is already on disk
    if (auto err = platform::writeFileAtomic(app.settingsPath, bytes, std::filesystem::perms(0644))) return err;
    app.writtenSeq = seq;
    return std::nullopt;
}

// Values in `target` win, null and arrays included; only a pair of objects is merged further.
// Target {"a":{"x":1}} with defaults {"a":{"x":0,"y":2},"b":3} becomes {"a":{"x":1,"y":2},"b":3}.
void deepFill(boost::json::object& target, const boost::json::object& defaults) {
    // An explicit stack instead of recursion: objects nest as deep as the parser allowed.
    std::vector<std::pair<boost::json::object*, const boost::json::object*>> work{{&target, &defaults}};
    while (!work.empty()) {
        auto [t, d] = work.back();
        work.pop_back();
        // Adding keys to `t` may move its members, so its nested objects are visited only after
        // every missing key of this level is in.
        for (const auto& member : *d)
            if (!t->contains(member.key())) t->emplace(member.key(), member.value());
        for (const auto& member : *d) {
            // Always found, because the loop above has put in every missing key. This level gets
            // no more keys, so the pointers pushed here stay valid.
            auto it = t->find(member.key());
            if (it->value().is_object() && member.value().is_object())
                work.emplace_back(&it->value().as_object(), &member.value().as_object());
        }
    }
}

std::expected<std::string, std::string> settingsFor(App& app, std::string_view id) {
    auto meta = app.registry->readMeta(id);
    if (!meta) return std::unexpected(meta.error());
    std::string key(id);
    std::string stored, version;
    bool have = false;
    {
        std::lock_guard lock(app.mu);
        if (auto it = app.saved.find(key); it != app.saved.end()) {
            stored = it->second;
            have = true;
        }
        // Read under the same lock as the text; otherwise an old text could be cached under a
        // newer version.
        auto v = app.ver.find(key);
        version = v != app.ver.end() ? v->second : app.boot;
    }
    // Every change of the stored text comes with a new version stamp, and a changed meta.json
    // with a new parsed object, so the pair names the result.
    {
        // Held for the lookup and again for the store, but not during the merge, so two threads
        // may work out the same result at once.
        std::lock_guard lock(app.effectiveMu);
        if (auto it = app.effective.find(key);
            it != app.effective.end() && it->second.version == version && it->second.meta == *meta)
            return it->second.json;
    }
    boost::json::object obj;
    if (have) {
        // A stored text that is not an object counts as empty, and the defaults alone are
        // returned.
        if (auto v = json::parse(stored); v && v->is_object()) obj = std::move(v->as_object());
    }
    const auto& metaObj = (*meta)->object;
    if (auto it = metaObj.find("defaults"); it != metaObj.end() && it->value().is_object())
        deepFill(obj, it->value().as_object());
    std::string out = json::toString(obj, {.sortKeys = true});
    std::lock_guard lock(app.effectiveMu);
    // A slow thread may put an older result over a newer one; the version check then misses and
    // the next call merges again.
    app.effective[key] = App::EffectiveSettings{std::move(version), *meta, out};
    return out;
}

// Changes memory only; writing to disk is left to the caller. saveOrderMu is held from the store
// through the broadcast, so events go out in the order of the saves.
void applySettings(App& app, std::string_view id, std::string text, std::string eventData) {
    std::string key(id);
    std::lock_guard order(app.saveOrderMu);
    {
        std::lock_guard lock(app.mu);
        // Text and stamp change under one lock, which settingsFor relies on to pair them.
        app.saved[key] = std::move(text);
        app.ver[key] = nowStamp();
    }
    if (eventData.empty()) {
        // Runs after app.mu is released, since settingsFor locks it too. If the overlay's meta
        // can't be read, the text stays stored but no event is sent.
        if (auto eff = settingsFor(app, id)) eventData = std::move(*eff);
    }
    if (!eventData.empty()) broadcast(app, id, "settings", std::move(eventData));
}

}  // namespace tolvane
