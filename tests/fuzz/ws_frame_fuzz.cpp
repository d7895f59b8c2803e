// Fuzz target of the WebSocket client's frame reader: the input is what a peer sends after the
// handshake. Messages are read one after another, as a follower source reads them, until the
// stream ends or the read fails.
#include "connections/ws_client.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::size_t at = 0;
    auto read = [&](char* dst, std::size_t n, bool atFrameStart) -> std::optional<std::string> {
        if (input.size() - at < n) {
            bool clean = atFrameStart && at == input.size();
            at = input.size();
            return std::string(clean ? "EOF" : "unexpected EOF");
        }
        std::memcpy(dst, input.data() + at, n);
        at += n;
        return std::nullopt;
    };
    std::string lastPing;
    auto reply = [&](int opcode, std::string_view payload) {
        if (opcode == tolvane::kWsPong) lastPing = payload;
        else if (opcode != tolvane::kWsClose || (payload.size() != 0 && payload.size() != 2)) std::abort();
    };

    std::size_t delivered = 0;
    for (;;) {
        std::size_t before = at;
        auto msg = tolvane::wsReadMessage(read, reply);
        if (!msg) {
            if (msg.error().text.empty()) std::abort();
            break;
        }
        if (at <= before) std::abort();  // every message costs bytes: no endless loop on nothing
        if (msg->opcode == tolvane::kWsClose || msg->opcode == tolvane::kWsPing || msg->opcode == tolvane::kWsPong ||
            msg->opcode < 0 || msg->opcode > 15)
            std::abort();
        if (msg->data.size() > tolvane::kWsMaxMessage) std::abort();
        delivered += msg->data.size();
        if (delivered > input.size()) std::abort();
    }
    if (lastPing.size() > input.size()) std::abort();
    return 0;
}
