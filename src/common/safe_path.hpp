// The one safe join for paths built from outside input (request paths, archive entries, file names).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tolvane {

/// Joins a "/"-separated relative path under `base`. Refused (nullopt): an empty path or part, a
/// part "." or "..", and any NUL, ":" or "\" (so nothing absolute, drive-rooted or alternate-stream
/// can come through on Windows either).
std::optional<std::filesystem::path> safeJoin(const std::filesystem::path& base, std::string_view relative);

}  // namespace tolvane
