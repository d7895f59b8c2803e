// The HTTP/1.1 server: listeners, one coroutine per connection, limits and time-outs.
#pragma once

#include "http/http_types.hpp"
#include "http/router.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <system_error>

namespace tolvane::http {

/// Limits that hold on every listener.
inline constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
inline constexpr std::size_t kMaxHeaderFields = 100;
inline constexpr std::chrono::seconds kHeaderTimeout{10};
inline constexpr std::chrono::seconds kIdleTimeout{75};
inline constexpr std::chrono::seconds kWriteTimeout{60};
inline constexpr std::size_t kMaxConnections = 1024;

/// Answers one request. The server has already read the head; the dispatcher chooses a handler.
using Dispatch = std::function<boost::asio::awaitable<void>(Exchange&)>;

/// A dispatcher that resolves requests through the route table: redirects (301) for unclean paths
/// and subtree roots, 400 for malformed escapes, else the matched handler with its wildcards.
Dispatch routeDispatch(const RouteTable& table);

struct ServerOptions {
    /// Apply the Host and cross-origin checks of the local listeners.
    bool localGuard = true;
    std::chrono::seconds headerTimeout = kHeaderTimeout;
    std::chrono::seconds idleTimeout = kIdleTimeout;
    std::size_t maxConnections = kMaxConnections;
};

/// Opens a listening TCP socket on address:port, or the error in the usual
/// "listen tcp 127.0.0.1:3000: bind: address already in use" form.
std::expected<boost::asio::ip::tcp::acceptor, std::string> listenTcp(boost::asio::io_context& ioc,
                                                                     const boost::asio::ip::address& address,
                                                                     unsigned short port);

/// Serves the listener on the io_context until the process ends, or until the returned function
/// is called: that closes the listener (connections already open finish on their own).
std::function<void()> serve(boost::asio::ip::tcp::acceptor acceptor, Dispatch dispatch, ServerOptions options = {});

}  // namespace tolvane::http
