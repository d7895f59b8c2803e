// The overlay id rule: 1 to 40 of a-z, 0-9 and "-", not starting with "-".
#pragma once

#include <string_view>

namespace tolvane {

/// Whether `id` is a well-formed overlay id. An id that breaks the rule names no overlay.
constexpr bool isOverlayId(std::string_view id) {
    if (id.empty() || id.size() > 40 || id.front() == '-') return false;
    for (char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

}  // namespace tolvane
