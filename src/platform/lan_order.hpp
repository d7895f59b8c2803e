// Ordering of local-network addresses, shared by both platform halves.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace tolvane::platform {

/// Whether an IPv4 address (host byte order) is one a phone on the same network could reach:
/// not loopback, not link-local, not unspecified.
inline bool usableLanAddress(std::uint32_t a) {
    if ((a >> 24) == 127 || (a >> 24) == 0) return false;
    if ((a >> 16) == 0xA9FE) return false;  // 169.254/16
    return true;
}

/// Private ranges (10/8, 172.16/12, 192.168/16) come first: those are the home network.
inline bool privateAddress(std::uint32_t a) {
    return (a >> 24) == 10 || (a >> 20) == 0xAC1 || (a >> 16) == 0xC0A8;
}

/// Dotted text of usable addresses, private ones first, without duplicates.
inline std::vector<std::string> orderLanAddresses(std::vector<std::uint32_t> list) {
    std::stable_sort(list.begin(), list.end(),
                     [](std::uint32_t x, std::uint32_t y) { return privateAddress(x) && !privateAddress(y); });
    std::vector<std::string> out;
    for (std::uint32_t a : list) {
        if (!usableLanAddress(a)) continue;
        std::string s = std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
                        std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
        if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
    }
    return out;
}

}  // namespace tolvane::platform
