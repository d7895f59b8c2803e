// The program's one text log: app.log in the data folder, or standard error until it opens.
#pragma once

#include <filesystem>
#include <string_view>

namespace tolvane {

/// Opens (creating or truncating) the log file with mode 0644. On failure lines keep going to
/// standard error. Returns whether the file opened.
bool openLogFile(const std::filesystem::path& path);

/// Writes one line: the local date and time ("2026/12/15 13:04:05 "), the message, a newline.
void logLine(std::string_view message);

}  // namespace tolvane
