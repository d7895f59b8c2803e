// File helpers shared across the program.
#include "common/file_util.hpp"

#include "platform/platform.hpp"

#include <fstream>
#include <sstream>

namespace tolvane {

bool makeDirs(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::path missing;
    // Remember the outermost folder we create so only new folders get their mode set.
    for (auto p = dir; !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) {
        missing = p;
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
    return std::filesystem::is_directory(dir, ec);
}

std::optional<std::string> readFileBytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(ss).str();
}

std::filesystem::path pathFromUtf8(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string pathToUtf8(const std::filesystem::path& p) {
    auto u8 = p.u8string();
    return std::string(u8.begin(), u8.end());
}

}  // namespace tolvane
