// Fuzz target of the Kick source's message decoder: one Pusher text frame, read as the source
// reads it (the envelope, its data as an object or as JSON text, a follow event's data), and the
// same bytes read as a channel lookup reply, which is also what a user may paste.
#include "common/json.hpp"
#include "connections/kick_events.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    if (auto e = tolvane::readPusherEvent(input)) {
        if (e->event.size() > input.size()) std::abort();
        if (tolvane::isFollowEvent(e->event)) {
            tolvane::KickFollow f = tolvane::readKickFollow(e->data);
            if (f.unfollow && !f.name.empty()) std::abort();
            if (f.name.size() > input.size()) std::abort();
        }
    }
    if (auto v = tolvane::json::parse(input); v && v->is_object()) {
        auto info = tolvane::kickFromJSON(v->get_object());
        if (info && info->id == 0) std::abort();
        if (!info && info.error() != tolvane::kNoKickChannelId) std::abort();
    }
    return 0;
}
