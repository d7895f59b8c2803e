// Fuzz target of the Twitch source's message decoder: one EventSub text message, read as the
// source reads it.
#include "connections/twitch_events.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto m = tolvane::readTwitchMessage(input);
    if (!m) return 0;
    // Every text taken comes from the message itself.
    for (const auto* text : {&m->type, &m->sessionId, &m->reconnectUrl, &m->messageId, &m->follower,
                             &m->subscriptionStatus})
        if (text->size() > input.size()) std::abort();
    return 0;
}
