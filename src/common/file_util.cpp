// File helpers shared across the program.
#include "common/file_util.hpp"

#include "platform/platform.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>

namespace tolvane {

bool makeDirs(const std::filesystem::path& dir) {
    std::error_code ec;
    return makeDirs(dir, ec);
}

bool makeDirs(const std::filesystem::path& dir, std::error_code& ec) {
    ec.clear();
    std::filesystem::path missing;
    // Remember the outermost folder we create so only new folders get their mode set.
    for (auto p = dir; !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) {
        // Overwritten on each step up, so it ends as the outermost missing folder. For /a/b/c with
        // only /a present, it ends as /a/b, and the mode is set on c, then b.
        missing = p;
        // A root is its own parent, so without this an unreachable root would loop forever.
        if (p == p.parent_path()) break;
    }
    std::filesystem::create_directories(dir, ec);
    if (ec) return false;
    if (!missing.empty()) {
        for (auto p = dir;; p = p.parent_path()) {
            platform::setFileMode(p, std::filesystem::perms(0755));
            if (p == missing || p == p.parent_path()) break;
        }
    }
    // Catches a `dir` that exists but is not a folder, and makes sure `ec` is set for it.
    if (std::filesystem::is_directory(dir, ec)) return true;
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
    return false;
}

std::optional<std::string> readFileBytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    // Only the input stream is checked. Copying an empty file sets the fail bit on `ss`, not on
    // `in`, so it yields an empty string rather than nothing.
    if (in.bad()) return std::nullopt;
    return std::move(ss).str();
}

std::filesystem::path pathFromUtf8(std::string_view text) {
    // A u8string is read as UTF-8 on every platform, whereas plain char text would be taken in the
    // system's own code page on Windows.
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string pathToUtf8(const std::filesystem::path& p) {
    auto u8 = p.u8string();
    return std::string(u8.begin(), u8.end());
}

std::string writeFailureReason(const std::error_code& ec) {
    if (platform::isDiskFull(ec)) return "the disk is full";
    // Comparing with std::errc goes through error conditions, so system codes that map to these
    // match too, not just errno values.
    if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
        ec == std::errc::read_only_file_system)
        return "the app isn't allowed to write there";
    if (ec == std::errc::no_such_file_or_directory) return "its folder is missing";
    if (ec == std::errc::io_error) return "the disk refused the write";
    // An `ec` without an error gives empty text and so ends at the general reason below.
    std::string text = ec ? ec.message() : std::string();
    while (!text.empty() && (text.back() == '.' || text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.empty()) return "the disk refused the write";
    // The reason follows a colon in notSavedSentence, hence the small first letter: "Too many open
    // files" becomes "too many open files".
    if (text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

std::string notSavedSentence(std::string_view what, const std::error_code& ec) {
    std::string out(what);
    out += ": ";
    out += writeFailureReason(ec);
    out += '.';
    return out;
}

std::error_code lastFileError() {
    // Later library calls may overwrite errno, so call this directly after the failure, before any
    // cleanup or logging.
    int err = errno;
    return std::error_code(err ? err : EIO, std::generic_category());
}

}  // namespace tolvane
