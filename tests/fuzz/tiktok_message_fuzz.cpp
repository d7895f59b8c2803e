// Fuzz target of the TikTok source's message decoder: one Euler Stream text message, read as the
// source reads it (decoded as JSON, then walked for follows).
#include "common/json.hpp"
#include "connections/tiktok_events.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto message = tolvane::json::parse(input);
    if (!message) return 0;
    auto names = tolvane::tiktokFollows(*message);
    // Each follow is an event object of its own, and a name is text taken from the message.
    if (names.size() > static_cast<std::size_t>(std::count(input.begin(), input.end(), '{'))) std::abort();
    for (const auto& name : names)
        if (name.size() > input.size()) std::abort();
    return 0;
}
