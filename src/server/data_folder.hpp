// Choosing the data folder and moving the folders of earlier product names into it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tolvane {

inline constexpr const char* kDataFolderName = "TolvaneStudio";
inline constexpr const char* kLegacyFolderNames[] = {"QuillfenContentStudio", "Marlowcast"};

struct DataFolder {
    std::filesystem::path path;
    /// The legacy folder that was moved into place, when that happened.
    std::optional<std::filesystem::path> movedFrom;
};

/// Settles the data folder: `option` when given (used as written, no migration); else
/// TolvaneStudio in `base` (the roaming configuration folder, or "." when unknown), after moving
/// a legacy folder there if the new one doesn't exist yet. When the move fails the legacy folder
/// serves for this run. The folder itself is not created here.
DataFolder chooseDataFolder(const std::string& option, const std::optional<std::filesystem::path>& base);

}  // namespace tolvane
