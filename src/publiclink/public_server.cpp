// The public overlay server.
#include "publiclink/public_server.hpp"

#include "common/overlay_id.hpp"
#include "common/text.hpp"
#include "http/reply.hpp"
#include "remote/remote_control.hpp"

namespace tolvane {

namespace {

/// Matches "/api/overlays/<id>/(settings|events|state)" where the id is one or more of a-z, 0-9, "-".
bool isOverlayApiPath(std::string_view path) {
    constexpr std::string_view kPrefix = "/api/overlays/";
    if (!path.starts_with(kPrefix)) return false;
    path.remove_prefix(kPrefix.size());
    std::size_t slash = path.find('/');
    if (slash == 0 || slash == std::string_view::npos) return false;
    for (char c : path.substr(0, slash))
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    std::string_view what = path.substr(slash + 1);
    return what == "settings" || what == "events" || what == "state";
}

}  // namespace

bool publicPathAllowed(std::string_view method, std::string_view path) {
    // Dot segments that arrive escaped survive the route table's path cleaning: a path that climbs
    // out of an allowed prefix once decoded is not let through.
    for (std::size_t i = 0; i < path.size();) {
        std::size_t j = path.find('/', i + 1);
        if (j == std::string_view::npos) j = path.size();
        std::string_view segment = path.substr(i + 1, j - i - 1);
        if (segment == "." || segment == "..") return false;
        i = j;
    }
    // The scorer's phone link; its handler answers a wrong token with the same 404 as here.
    if (isPhoneLinkPath(method, path)) return true;
    if (method != "GET" && method != "HEAD") return false;
    for (std::string_view prefix : {"/overlay/", "/sdk/", "/fonts/", "/library/"})
        if (path.starts_with(prefix)) return true;
    return isOverlayApiPath(path);
}

std::expected<unsigned short, std::string> startPublicServer(boost::asio::io_context& ioc,
                                                             const http::RouteTable& table, unsigned start) {
    auto loopback = boost::asio::ip::make_address_v4("127.0.0.1");
    for (unsigned port = start; port < start + kPublicPortTries && port <= 65535; ++port) {
        auto acceptor = http::listenTcp(ioc, loopback, static_cast<unsigned short>(port));
        if (!acceptor) continue;
        auto dispatch = http::routeDispatch(table);
        auto filtered = [dispatch](http::Exchange& ex) -> boost::asio::awaitable<void> {
            const auto& req = ex.req;
            auto decoded = percentDecode(req.path);
            const bool readOnly = req.method == "GET" || req.method == "HEAD";
            if (readOnly && decoded && (*decoded == "/" || *decoded == "/overlay")) {
                co_await ex.send(http::redirectReply(req, 302, "/overlay/cricket-bar/"));
                co_return;
            }
            if (!decoded || !publicPathAllowed(req.method, *decoded)) {
                co_await ex.send(http::errorReply(404, http::kNotFound));
                co_return;
            }
            // Everything arrives from the tunnel's helper on this machine; the address it reports
            // is the one whose wrong tokens count together.
            if (auto client = req.header("Cf-Connecting-IP"); !client.empty()) ex.req.remoteAddress = client;
            co_await dispatch(ex);
        };
        http::serve(std::move(*acceptor), filtered, http::ServerOptions{.localGuard = false});
        return static_cast<unsigned short>(port);
    }
    return std::unexpected(std::string("no free port for the web link"));
}

}  // namespace tolvane
