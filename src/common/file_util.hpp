// File helpers shared across the program.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tolvane {

/// Creates a folder with all missing parents, mode 0755 where modes apply. Returns success; `ec`
/// gets the system's error of a failure.
bool makeDirs(const std::filesystem::path& dir, std::error_code& ec);
bool makeDirs(const std::filesystem::path& dir);

/// The whole content of a file, or nothing when it can't be read.
std::optional<std::string> readFileBytes(const std::filesystem::path& p);

/// A path from UTF-8 text, and back; on Windows this keeps non-ASCII names intact.
std::filesystem::path pathFromUtf8(std::string_view text);
std::string pathToUtf8(const std::filesystem::path& p);

/// Why a write failed, in words for the user: "the disk is full" (also a full quota), "the app
/// isn't allowed to write there", "its folder is missing", or the system's own words in lower case.
std::string writeFailureReason(const std::error_code& ec);

/// What wasn't saved and why, as one sentence: `what` (a message of its own, like "Couldn't save
/// the image"), ": ", the reason and a full stop: "Couldn't save the image: the disk is full."
std::string notSavedSentence(std::string_view what, const std::error_code& ec);

/// The error of the last failed C or C++ library file call (errno), for file streams, which keep
/// no error of their own; a generic failure when errno is not set.
std::error_code lastFileError();

}  // namespace tolvane
