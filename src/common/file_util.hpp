// File helpers shared across the program.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

/// Creates a folder with all missing parents, mode 0755 where modes apply. Returns success.
bool makeDirs(const std::filesystem::path& dir);

/// The whole content of a file, or nothing when it can't be read.
std::optional<std::string> readFileBytes(const std::filesystem::path& p);

/// A path from UTF-8 text, and back; on Windows this keeps non-ASCII names intact.
std::filesystem::path pathFromUtf8(std::string_view text);
std::string pathToUtf8(const std::filesystem::path& p);

}  // namespace tolvane
