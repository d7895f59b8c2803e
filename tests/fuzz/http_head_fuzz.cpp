// Fuzz target of the server's request head: the bytes a client sends, read as a local listener
// reads them (Beast's parser with the server's limits, the field count, the target split, the Host
// and cross-origin guard, the route table with the program's patterns, and a drained body).
#include "http/http_server.hpp"
#include "http/request_guard.hpp"
#include "http/request_target.hpp"
#include "http/router.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

namespace bhttp = boost::beast::http;
using namespace tolvane::http;

/// Largest body the server reads to check its framing before an early reply.
constexpr std::size_t kDrainLimit = 64 * 1024;

const RouteTable& programRoutes() {
    static const RouteTable table = [] {
        RouteTable t;
        for (const char* pattern :
             {"/", "/overlay/", "/library/", "/api/ping", "/api/version", "GET /api/overlays", "POST /api/overlays/import",
              "DELETE /api/overlays/{id}", "GET /api/overlays/{id}/settings", "POST /api/overlays/{id}/settings",
              "POST /api/overlays/{id}/test", "GET /api/overlays/{id}/state", "GET /api/overlays/{id}/events",
              "GET /api/library", "POST /api/library", "DELETE /api/library/{name}", "POST /api/open-folder",
              "POST /api/export", "GET /api/connections", "POST /api/connections/{p}", "GET /twitch/callback",
              "POST /api/connections/twitch/token", "GET /api/goal/follow", "POST /api/goal/follow", "GET /api/news",
              "/api/quit", "/api/tunnel"})
            t.add(pattern, Handler());
        return t;
    }();
    return table;
}

bool looksLoopback(std::string_view host) {
    std::string lower;
    for (char c : host) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return lower.starts_with("localhost") || lower.starts_with("127.") || lower.starts_with("[::1]");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    boost::beast::flat_buffer buffer;
    auto space = buffer.prepare(size);
    if (size > 0) std::memcpy(space.data(), data, size);
    buffer.commit(size);

    bhttp::request_parser<bhttp::empty_body> head;
    head.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    head.body_limit(boost::none);
    boost::beast::error_code ec;
    while (!head.is_header_done()) {
        std::size_t used = head.put(buffer.data(), ec);
        buffer.consume(used);
        if (ec) return 0;  // 431, 400 or a wait for more bytes: the connection ends
        if (used == 0) return 0;
    }

    const auto& msg = head.get();
    Request req;
    req.method = msg.method_string();
    req.target = msg.target();
    std::size_t count = 0;
    for (const auto& f : msg) {
        if (++count > kMaxHeaderFields) return 0;  // 431
        req.headers.emplace_back(f.name_string(), f.value());
    }
    if (!splitTarget(req)) return 0;  // 400
    if (req.path.empty() || req.path.front() != '/' || req.path.find('?') != std::string_view::npos) std::abort();

    if (localRequestAllowed(req, req.path)) {
        // What passes the guard came for this machine.
        std::string_view host = req.header("Host");
        if (!host.empty() && !looksLoopback(host)) std::abort();
        auto d = programRoutes().resolve(req.method, req.path, req.rawQuery);
        if (d.redirect) {
            // A redirect stays on this server: never to "//host" or "/\host", which browsers
            // take for another site.
            std::string_view to = *d.redirect;
            if (to.size() < 1 || to[0] != '/' || (to.size() > 1 && (to[1] == '/' || to[1] == '\\'))) std::abort();
        }
    }

    // The body, as far as the server reads it before an early reply. A declared length over the
    // limit is refused unread, as the server does (the parser checks a length only in the head).
    if (auto length = head.content_length(); length && *length > kDrainLimit) return 0;
    bhttp::request_parser<bhttp::string_body> body(std::move(head));
    body.body_limit(kDrainLimit);
    while (!body.is_done()) {
        std::size_t used = body.put(buffer.data(), ec);
        buffer.consume(used);
        if (ec || used == 0) break;
    }
    if (body.get().body().size() > kDrainLimit) std::abort();
    return 0;
}
