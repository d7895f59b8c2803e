// File helpers shared across the program.
#pragma once

#include <filesystem>
#include <string>

namespace tolvane {

/// Creates a folder with all missing parents, mode 0755 where modes apply. Returns success.
bool makeDirs(const std::filesystem::path& dir);

/// A path from UTF-8 text, and back; on Windows this keeps non-ASCII names intact.
std::filesystem::path pathFromUtf8(std::string_view text);
std::string pathToUtf8(const std::filesystem::path& p);

}  // namespace tolvane
