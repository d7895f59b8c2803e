// The remote controls of this run and the local-network listener.
#include "remote/remote_control.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "http/http_server.hpp"
#include "http/reply.hpp"

namespace tolvane {

namespace {

// Decides which requests belong to the phone link and runs a listener that passes only those on to
// the shared route table. `setListenerHome` has to come first, because `syncLanListener` opens
// nothing without an io_context. After that, each `syncLanListener` call compares the setting with
// the listener's state and opens it, closes it or leaves it be. The filter looks at path, method
// and origin; the token is left to the route.
constexpr std::string_view kNoLanPort = "Couldn't open a port on the local network.";

}  // namespace

bool isPhoneLinkPath(std::string_view method, std::string_view path) {
    if (!path.starts_with("/remote/")) return false;
    std::string_view rest = path.substr(8);
    std::size_t slash = rest.find('/');
    // In "/remote/abc/score" the token is "abc" and `what` is "score". An empty token is refused,
    // and so is "/remote/abc" without its final slash.
    if (slash == 0 || slash == std::string_view::npos) return false;
    std::string_view what = rest.substr(slash + 1);
    if (what.find('/') != std::string_view::npos) return false;
    if (method == "GET" || method == "HEAD") return what.empty() || what == "state";
    return method == "POST" && what == "score";
}

bool lanRequestAllowed(const http::Request& req, std::string_view decodedPath) {
    if (!isPhoneLinkPath(req.method, decodedPath)) return false;
    if (req.method != "POST") return true;
    // When this header is present it decides alone; Origin is looked at only in its absence.
    if (req.hasHeader("Sec-Fetch-Site")) {
        std::string_view site = req.header("Sec-Fetch-Site");
        return http::iequals(site, "same-origin") || http::iequals(site, "none");
    }
    if (!req.hasHeader("Origin")) return true;
    std::string_view origin = req.header("Origin");
    return origin.starts_with("http://") && http::iequals(origin.substr(7), req.header("Host"));
}

void RemoteControl::setListenerHome(boost::asio::io_context& ioc, const http::RouteTable& table, unsigned firstPort) {
    std::lock_guard lock(lanMu_);
    ioc_ = &ioc;
    table_ = &table;
    firstPort_ = firstPort;
}

unsigned short RemoteControl::lanPort() const {
    std::lock_guard lock(lanMu_);
    return lanPort_;
}

std::optional<std::string> RemoteControl::syncLanListener() {
    // Read before `lanMu_` is taken, so the two mutexes are never held together here.
    const bool want = access.phoneOnLan();
    std::lock_guard lock(lanMu_);
    if (!want) {
        if (stopLan_) stopLan_();
        stopLan_ = nullptr;
        lanPort_ = 0;
        return std::nullopt;
    }
    // A set `stopLan_` is also the sign that the listener is open, so a repeated call keeps the
    // present port.
    if (stopLan_ || !ioc_) return std::nullopt;
    auto any = boost::asio::ip::make_address_v4("0.0.0.0");
    // `port` is wider than a port number so that the loop can end after 65535; an unsigned short
    // would wrap to 0.
    for (unsigned port = firstPort_; port < firstPort_ + kLanPortTries && port <= 65535; ++port) {
        auto acceptor = http::listenTcp(*ioc_, any, static_cast<unsigned short>(port));
        if (!acceptor) continue;
        auto dispatch = http::routeDispatch(*table_);
        // Holds `this`, so this object must stay in place for as long as the listener can call the
        // filter.
        auto filtered = [this, dispatch](http::Exchange& ex) -> boost::asio::awaitable<void> {
            auto decoded = percentDecode(ex.req.path);
            // The switch is read on every request: turned off, the link answers nothing at once.
            if (!decoded || !access.phoneOnLan() || !lanRequestAllowed(ex.req, *decoded)) {
                co_await ex.send(http::errorReply(404, http::kNotFound));
                co_return;
            }
            co_await dispatch(ex);
        };
        stopLan_ = http::serve(std::move(*acceptor), filtered, http::ServerOptions{.localGuard = false});
        lanPort_ = static_cast<unsigned short>(port);
        logLine(strPrintf("phone link on the local network at port %u", port));
        return std::nullopt;
    }
    logLine("phone link: no free port on the local network");
    return std::string(kNoLanPort);
}

}  // namespace tolvane
