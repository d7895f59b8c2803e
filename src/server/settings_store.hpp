// Overlay settings store: load, merge over defaults, save atomically.
#pragma once

#include "platform/platform.hpp"
#include "server/app.hpp"

#include <boost/json/object.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

inline constexpr std::string_view kCouldNotSave = "could not save settings";

/// Reads settings.json into `app.saved`, once at start: the `overlays` object of a current file,
/// or a first-format file (a top-level `headline`) moved whole under "cricket-bar" and saved at
/// once. A missing or damaged file leaves the store empty.
void loadSettings(App& app);

/// Writes the whole store to settings.json (one-space indentation, keys sorted, each overlay's
/// object in its stored key order) via ".tmp" and a rename. Writes never overlap and a write never
/// replaces a newer snapshot with an older one. Returns the failure, if any; settings.json then
/// stays as it was and no temporary file is left.
std::optional<platform::FileError> persist(App& app);

/// The effective settings of an overlay: its saved object with every missing key filled from its
/// meta.json defaults, as compact JSON with sorted keys. Fails when the overlay does not exist.
std::expected<std::string, std::string> settingsFor(App& app, std::string_view id);

/// Copies every key of `defaults` that `target` lacks; merges objects present on both sides
/// recursively; leaves every other present value (null, lists, scalars) alone.
void deepFill(boost::json::object& target, const boost::json::object& defaults);

/// The live half of saving: store `text` and a new version stamp under the lock and send the
/// overlay's subscribers a "settings" event with `eventData` (or the effective settings when
/// empty). The change is then live; `persist` writes it to disk.
void applySettings(App& app, std::string_view id, std::string text, std::string eventData = {});

}  // namespace tolvane
