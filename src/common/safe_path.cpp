// The one safe join for paths built from outside input.
#include "common/safe_path.hpp"

#include "common/file_util.hpp"

namespace tolvane {

// Builds a path under a base directory one component at a time, and gives up at the first one that
// is empty, made of dots or holds a forbidden character.
std::optional<std::filesystem::path> safeJoin(const std::filesystem::path& base, std::string_view relative) {
    if (relative.empty() || relative.front() == '/') return std::nullopt;
    std::filesystem::path out = base;
    std::size_t i = 0;
    // The "<=" gives a trailing slash one more round: "a/" ends in an empty part and is refused.
    while (i <= relative.size()) {
        std::size_t j = relative.find('/', i);
        if (j == std::string_view::npos) j = relative.size();
        std::string_view part = relative.substr(i, j - i);
        if (part.empty() || part == "." || part == "..") return std::nullopt;
        for (char c : part)
            if (c == '\0' || c == ':' || c == '\\') return std::nullopt;
        out /= pathFromUtf8(part);
        i = j + 1;
    }
    return out;
}

}  // namespace tolvane
