// The HTTP/1.1 server: listeners, one coroutine per connection, limits and time-outs.
#include "http/http_server.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "platform/platform.hpp"
#include "http/reply.hpp"
#include "http/request_guard.hpp"
#include "http/request_target.hpp"
#include "http/static_files.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <ctime>

namespace tolvane::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
constexpr auto kTuple = net::as_tuple(net::use_awaitable);
/// Unread request bodies up to this size are read (and their framing checked) before the reply.
constexpr std::size_t kDrainLimit = 64 * 1024;
/// How long a connection closed with a request body still unread keeps reading (and dropping)
/// it after its reply, so that closing does not reset the connection under the reply.
constexpr std::chrono::seconds kLingerTime{2};
/// Room made in the read buffer while a request body is read, which sets the size of each read.
constexpr std::size_t kBodyReadSize = 64 * 1024;
/// Largest piece of a body handed to a sink by readBodyPieces.
constexpr std::size_t kBodyPieceSize = 1024 * 1024;

namespace {

/// The Date header value, formatted once per second per thread.
std::string_view dateNow() {
    thread_local std::time_t cachedAt = 0;
    thread_local std::string cached;
    std::time_t now = std::time(nullptr);
    if (now != cachedAt) {
        cachedAt = now;
        cached = httpDate(now);
    }
    return cached;
}

bool headerValueSafe(std::string_view v) {
    for (char c : v)
        if (c == '\r' || c == '\n' || c == '\0') return false;
    return true;
}

/// Writes the status line and headers of `r` into `out`. `length` is the Content-Length to
/// announce, or npos for none (streams, 1xx/204/304).
void formatHead(std::string& out, const Response& r, std::size_t length, bool close, bool chunked) {
    out.clear();
    out += "HTTP/1.1 ";
    out += std::to_string(r.status);
    out += ' ';
    out += reasonPhrase(r.status);
    out += "\r\n";
    for (const Header& h : r.headers) {
        if (iequals(h.name, "Content-Length") || iequals(h.name, "Transfer-Encoding") ||
            iequals(h.name, "Connection") || !headerValueSafe(h.name) || !headerValueSafe(h.value))
            continue;
        out += h.name;
        out += ": ";
        out += h.value;
        out += "\r\n";
    }
    if (length != std::string::npos) {
        out += "Content-Length: ";
        out += std::to_string(length);
        out += "\r\n";
    }
    if (chunked) out += "Transfer-Encoding: chunked\r\n";
    if (close) out += "Connection: close\r\n";
    out += "Date: ";
    out += dateNow();
    out += "\r\n\r\n";
}

bool statusHasBody(unsigned status) { return !(status < 200 || status == 204 || status == 304); }

struct ListenerState {
    Dispatch dispatch;
    ServerOptions options;
    std::atomic<std::size_t> connections{0};
};

/// A read kept pending on a streaming connection to notice the client going away. It outlives
/// the session if need be: the session detaches it (on the connection's strand) when the stream
/// ends, and a completion that finds it detached does nothing.
struct ClientWatch : std::enable_shared_from_this<ClientWatch> {
    tcp::socket* socket = nullptr;
    std::function<void()> gone;
    std::array<char, 512> scratch;

    void read() {
        socket->async_read_some(net::buffer(scratch), net::bind_executor(socket->get_executor(),
                                                                         [self = shared_from_this()](
                                                                             beast::error_code ec, std::size_t) {
                                                                             if (!self->socket) return;
                                                                             if (!ec) return self->read();
                                                                             self->socket = nullptr;
                                                                             if (auto fn = std::move(self->gone)) fn();
                                                                         }));
    }
};

/// One client connection. Requests are answered one after another.
class Session final : public Exchange {
public:
    Session(tcp::socket socket, std::shared_ptr<ListenerState> state)
        : Exchange(req_), stream_(std::move(socket)), state_(std::move(state)) {
        // Writes are tried at once and only wait when the socket's buffer is full (writeBuffers).
        beast::error_code ec;
        stream_.socket().non_blocking(true, ec);
        tryWriteAtOnce_ = !ec;
        auto peer = stream_.socket().remote_endpoint(ec);
        if (!ec) remote_ = peer.address().to_string();
    }

    ~Session() override { endClientWatch(); }

    net::awaitable<void> run() {
        bool first = true;
        while (true) {
            // Wait for the next request: the header time-out for the first, the idle time-out
            // between requests; once bytes arrive the header must be complete within the header time-out.
            if (buffer_.size() == 0) {
                stream_.expires_after(first ? state_->options.headerTimeout : state_->options.idleTimeout);
                auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(4096), kTuple);
                if (ec) break;
                buffer_.commit(n);
            }
            first = false;
            stream_.expires_after(state_->options.headerTimeout);
            headParser_.emplace();
            headParser_->header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
            headParser_->body_limit(boost::none);
            bodyParser_.reset();
            pieceParser_.reset();
            auto [ec, n] = co_await bhttp::async_read_header(stream_, buffer_, *headParser_, kTuple);
            if (ec) {
                if (ec == bhttp::error::header_limit)
                    co_await sendFinal(errorReply(431, "431 Request Header Fields Too Large"));
                else if (ec != beast::error::timeout && ec != net::error::eof && ec != bhttp::error::end_of_stream &&
                         ec != net::error::connection_reset && headParser_->got_some())
                    co_await sendFinal(errorReply(400, "400 Bad Request"));
                break;
            }
            stream_.expires_never();
            if (!co_await answer()) break;
        }
        beast::error_code ignored;
        if (bodyLeftUnread_) {
            // Closing with unread bytes pending resets the connection, and a reset can destroy the
            // reply before the client has read it (a refused upload would show as a network error).
            // So finish sending, then read and drop what still comes, for a short while.
            stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
            stream_.expires_after(kLingerTime);
            std::vector<char> scratch(64 * 1024);
            while (true) {
                auto [ec, n] = co_await stream_.async_read_some(net::buffer(scratch), kTuple);
                if (ec) break;
            }
        }
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.socket().close(ignored);
    }

    // ---- Exchange ----

    net::awaitable<std::expected<std::string, BodyError>> readBody(std::size_t limit) override {
        if (bodyParser_ || pieceParser_) co_return std::unexpected(BodyError::broken);  // read once only
        if (headParser_->is_done()) {
            bodyDone_ = true;
            co_return std::string();
        }
        if (declaredTooLong(limit)) co_return std::unexpected(BodyError::tooLarge);
        co_await sendContinueIfAsked();
        bodyParser_.emplace(std::move(*headParser_));
        bodyParser_->body_limit(limit);
        // Beast reads as much as the buffer has room for: without room, a large body arrives in
        // reads of a few hundred bytes each.
        buffer_.reserve(kBodyReadSize);
        auto [ec, n] = co_await bhttp::async_read(stream_, buffer_, *bodyParser_, kTuple);
        if (ec) {
            close_ = true;
            if (ec == bhttp::error::body_limit) {
                bodyLeftUnread_ = true;
                co_return std::unexpected(BodyError::tooLarge);
            }
            co_return std::unexpected(BodyError::broken);
        }
        bodyDone_ = true;
        co_return std::move(bodyParser_->get().body());
    }

    net::awaitable<std::expected<std::uint64_t, BodyError>> readBodyPieces(std::size_t limit, BodySink sink) override {
        if (bodyParser_ || pieceParser_) co_return std::unexpected(BodyError::broken);  // read once only
        if (headParser_->is_done()) {
            bodyDone_ = true;
            co_return 0;
        }
        if (declaredTooLong(limit)) co_return std::unexpected(BodyError::tooLarge);
        co_await sendContinueIfAsked();
        pieceParser_.emplace(std::move(*headParser_));
        pieceParser_->body_limit(limit);
        buffer_.reserve(kBodyReadSize);
        std::vector<char> piece(kBodyPieceSize);
        std::uint64_t total = 0;
        while (true) {
            auto& body = pieceParser_->get().body();
            body.data = piece.data();
            body.size = piece.size();
            // Reads until the piece is full ("need buffer") or the body ends.
            auto [ec, n] = co_await bhttp::async_read(stream_, buffer_, *pieceParser_, kTuple);
            if (ec && ec != bhttp::error::need_buffer) {
                close_ = true;
                bodyLeftUnread_ = ec == bhttp::error::body_limit;
                co_return std::unexpected(bodyLeftUnread_ ? BodyError::tooLarge : BodyError::broken);
            }
            std::size_t got = piece.size() - pieceParser_->get().body().size;
            total += got;
            bool done = pieceParser_->is_done();
            bool more = true;
            if (got > 0) more = co_await sink(std::string_view(piece.data(), got));
            if (!more) {
                if (!done) close_ = bodyLeftUnread_ = true;
                co_return std::unexpected(BodyError::stopped);
            }
            if (done) break;
        }
        bodyDone_ = true;
        co_return total;
    }

    net::awaitable<void> send(Response reply) override {
        if (replied_) co_return;
        replied_ = true;
        // A reply to a request whose body the handler left unread ends the connection. A small
        // body is still read first, so broken framing gets its 400 rather than the reply;
        // clients waiting for "100 Continue" are not made to send.
        if (!bodyParser_ && !pieceParser_ && !headParser_->is_done()) {
            if (!expectsContinue()) {
                stream_.expires_after(state_->options.headerTimeout);
                auto body = co_await readBody(kDrainLimit);
                stream_.expires_never();
                if (!body && body.error() == BodyError::broken) reply = errorReply(400, "400 Bad Request");
            } else {
                bodyLeftUnread_ = true;
            }
            close_ = true;
        }
        co_await write(reply, !keepAlive());
    }

    net::awaitable<bool> startStream(Response head) override {
        if (replied_) co_return false;
        replied_ = true;
        formatHead(headBuf_, head, std::string::npos, req_.isHead(), !req_.isHead());
        bool ok = co_await writeBuffers(net::buffer(headBuf_));
        // A HEAD request gets the head alone: there is no body to stream.
        if (req_.isHead()) co_return false;
        streaming_ = ok;
        co_return ok;
    }

    net::awaitable<bool> writeChunk(std::string_view data) override {
        if (!streaming_ || data.empty()) co_return streaming_;
        char size[24];
        int len = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
        co_return co_await writeBuffers(net::buffer(size, static_cast<std::size_t>(len)),
                                        net::buffer(data.data(), data.size()), net::buffer("\r\n", 2));
    }

    net::awaitable<bool> writeFramed(std::string_view framed) override {
        if (!streaming_ || framed.empty()) co_return streaming_;
        co_return co_await writeBuffers(net::buffer(framed.data(), framed.size()));
    }

    std::optional<std::size_t> writeFramedNow(std::string_view framed) override {
        // Touches the socket alone, which may be written from another thread while a read is
        // pending on it; without non-blocking mode the stream's own coroutine writes everything.
        if (!tryWriteAtOnce_) return 0;
        beast::error_code ec;
        std::size_t sent = stream_.socket().write_some(net::buffer(framed.data(), framed.size()), ec);
        if (ec == net::error::would_block || ec == net::error::try_again) return 0;
        if (ec) return std::nullopt;
        return sent;
    }

    net::awaitable<void> waitClientGone() override {
        char scratch[512];
        while (true) {
            auto [ec, n] = co_await stream_.async_read_some(net::buffer(scratch), kTuple);
            if (ec) co_return;
        }
    }

    void onClientGone(std::function<void()> gone) override {
        endClientWatch();
        watch_ = std::make_shared<ClientWatch>();
        watch_->socket = &stream_.socket();
        watch_->gone = std::move(gone);
        watch_->read();
    }

    bool replied() const override { return replied_; }

private:
    bool keepAlive() const {
        bool ka = bodyParser_    ? bodyParser_->get().keep_alive()
                  : pieceParser_ ? pieceParser_->get().keep_alive()
                                 : headParser_->get().keep_alive();
        // A reply sent before the body was read ends the connection: the unread body is in the way.
        bool bodyRead = bodyDone_ || (!bodyParser_ && !pieceParser_ && headParser_->is_done());
        return ka && !close_ && bodyRead;
    }

    /// Whether the request declares a Content-Length over `limit`; such a body is refused unread.
    /// (The parser compares a declared length with its limit only while reading the head, which
    /// runs without one.)
    bool declaredTooLong(std::size_t limit) {
        auto length = headParser_->content_length();
        if (!length || *length <= limit) return false;
        close_ = bodyLeftUnread_ = true;
        return true;
    }

    /// Builds the request view, runs the checks and the dispatcher, and finishes the reply.
    /// Returns whether the connection stays open for another request.
    net::awaitable<bool> answer() {
        const auto& msg = headParser_->get();
        req_ = Request{};
        req_.method = msg.method_string();
        req_.target = msg.target();
        req_.remoteAddress = remote_;
        replied_ = streaming_ = close_ = bodyDone_ = false;

        std::size_t count = 0;
        for (const auto& f : msg) {
            if (++count > kMaxHeaderFields) {
                co_await sendFinal(errorReply(431, "431 Request Header Fields Too Large"));
                co_return false;
            }
            req_.headers.emplace_back(f.name_string(), f.value());
        }

        if (!splitTarget(req_)) {
            co_await sendFinal(errorReply(400, "400 Bad Request"));
            co_return false;
        }

        if (state_->options.localGuard && !localRequestAllowed(req_, req_.path)) {
            co_await send(errorReply(403, kForbidden));
        } else {
            co_await state_->dispatch(*this);
            if (!replied_) co_await send(errorReply(500, "internal error"));
        }
        endClientWatch();
        if (streaming_) {
            co_await writeBuffers(net::buffer("0\r\n\r\n", 5));
            co_return false;
        }
        co_return keepAlive();
    }

    bool expectsContinue() const {
        const auto& msg = headParser_->get();
        return msg.version() >= 11 && iequals(msg[bhttp::field::expect], "100-continue");
    }

    net::awaitable<void> sendContinueIfAsked() {
        if (expectsContinue()) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            co_await writeBuffers(net::buffer(kContinue.data(), kContinue.size()));
        }
    }

    net::awaitable<void> write(const Response& reply, bool close) {
        bool hasBody = statusHasBody(reply.status);
        std::string_view body = hasBody ? reply.content() : std::string_view();
        formatHead(headBuf_, reply, hasBody ? body.size() : std::string::npos, close, false);
        if (req_.isHead()) body = {};
        co_await writeBuffers(net::buffer(headBuf_), net::buffer(body.data(), body.size()));
        if (close) close_ = true;
    }

    /// A reply after which the connection closes (malformed or over-limit requests).
    net::awaitable<void> sendFinal(Response reply) {
        replied_ = true;
        close_ = true;
        co_await write(reply, true);
    }

    /// Detaches the client watch of a finished stream; its pending read ends with the connection.
    void endClientWatch() {
        if (!watch_) return;
        watch_->socket = nullptr;
        watch_->gone = nullptr;
        watch_.reset();
    }

    /// Writes up to three buffers (empty ones are skipped) under the write time-out. What the
    /// socket takes at once is written without waiting (the usual case: a reply or an event fits
    /// its buffer); only the rest goes through an asynchronous write.
    net::awaitable<bool> writeBuffers(net::const_buffer a, net::const_buffer b = {}, net::const_buffer c = {}) {
        std::array<net::const_buffer, 3> bufs{a, b, c};
        std::size_t total = net::buffer_size(bufs);
        beast::error_code ec;
        std::size_t sent = tryWriteAtOnce_ ? stream_.socket().write_some(bufs, ec) : 0;
        if (ec == net::error::would_block || ec == net::error::try_again) {
            ec = {};
            sent = 0;
        }
        if (!ec && sent == total) co_return true;
        if (!ec) {
            beast::buffers_suffix<std::array<net::const_buffer, 3>> rest(bufs);
            rest.consume(sent);
            stream_.expires_after(kWriteTimeout);
            std::tie(ec, std::ignore) = co_await net::async_write(stream_, rest, kTuple);
            stream_.expires_never();
        }
        if (ec) {
            close_ = true;
            streaming_ = false;
            co_return false;
        }
        co_return true;
    }

    Request req_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<bhttp::request_parser<bhttp::empty_body>> headParser_;
    std::optional<bhttp::request_parser<bhttp::string_body>> bodyParser_;
    std::optional<bhttp::request_parser<bhttp::buffer_body>> pieceParser_;
    std::shared_ptr<ListenerState> state_;
    std::string headBuf_;
    bool replied_ = false;
    bool streaming_ = false;
    bool close_ = false;
    bool bodyDone_ = false;
    bool bodyLeftUnread_ = false;  // a request body was refused unread: linger before closing
    bool tryWriteAtOnce_ = false;  // the socket is in non-blocking mode
    std::string remote_;  // the client's address, for the handlers
    std::shared_ptr<ClientWatch> watch_;
};

net::awaitable<void> acceptLoop(std::shared_ptr<tcp::acceptor> accepting, std::shared_ptr<ListenerState> state) {
    tcp::acceptor& acceptor = *accepting;
    while (true) {
        auto [ec, socket] = co_await acceptor.async_accept(net::make_strand(acceptor.get_executor()), kTuple);
        if (ec) {
            if (ec == net::error::operation_aborted || !acceptor.is_open()) co_return;
            // Out of descriptors and the like: wait a moment rather than spin.
            net::steady_timer t(acceptor.get_executor(), std::chrono::milliseconds(50));
            co_await t.async_wait(kTuple);
            continue;
        }
        if (state->connections.load() >= state->options.maxConnections) {
            beast::error_code ignored;
            socket.close(ignored);
            continue;
        }
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        ++state->connections;
        auto exec = socket.get_executor();
        net::co_spawn(
            exec,
            [socket = std::move(socket), state]() mutable -> net::awaitable<void> {
                Session s(std::move(socket), state);
                co_await s.run();
            },
            [state](std::exception_ptr e) {
                --state->connections;
                if (e) {
                    try {
                        std::rethrow_exception(e);
                    } catch (const std::exception& ex) {
                        logLine(strPrintf("http: connection failed: %s", ex.what()));
                    } catch (...) {
                        logLine("http: connection failed");
                    }
                }
            });
    }
}

}  // namespace

std::string frameChunk(std::string_view data) {
    char size[24];
    int len = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    std::string framed;
    framed.reserve(static_cast<std::size_t>(len) + data.size() + 2);
    framed.append(size, static_cast<std::size_t>(len)).append(data).append("\r\n");
    return framed;
}

Dispatch routeDispatch(const RouteTable& table) {
    return [&table](Exchange& ex) -> net::awaitable<void> {
        auto d = table.resolve(ex.req.method, ex.req.path, ex.req.rawQuery);
        if (d.redirect) {
            co_await ex.send(redirectReply(ex.req, 301, *d.redirect));
        } else if (d.badPath) {
            co_await ex.send(errorReply(400, "400 Bad Request"));
        } else if (!d.handler) {
            co_await ex.send(errorReply(404, kNotFound));
        } else {
            ex.req.params = std::move(d.params);
            co_await (*d.handler)(ex);
        }
    };
}

std::expected<tcp::acceptor, std::string> listenTcp(net::io_context& ioc, const net::ip::address& address,
                                                    unsigned short port) {
    tcp::endpoint ep(address, port);
    tcp::acceptor acc(ioc);
    beast::error_code ec;
    const char* format = address.is_v6() ? "listen tcp [%s]:%u: " : "listen tcp %s:%u: ";
    std::string where = strPrintf(format, address.to_string().c_str(), static_cast<unsigned>(port));
    acc.open(ep.protocol(), ec);
    if (ec) return std::unexpected(where + "socket: " + ec.message());
    if (address.is_v6()) acc.set_option(net::ip::v6_only(true), ec);
    if (platform::listenerMayReuseAddress()) acc.set_option(tcp::acceptor::reuse_address(true), ec);
    acc.bind(ep, ec);
    if (ec) return std::unexpected(where + "bind: " + toLowerAscii(ec.message()));
    acc.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(where + "listen: " + toLowerAscii(ec.message()));
    return acc;
}

std::function<void()> serve(tcp::acceptor acceptor, Dispatch dispatch, ServerOptions options) {
    auto state = std::make_shared<ListenerState>();
    state->dispatch = std::move(dispatch);
    state->options = options;
    auto exec = acceptor.get_executor();
    auto accepting = std::make_shared<tcp::acceptor>(std::move(acceptor));
    net::co_spawn(exec, acceptLoop(accepting, std::move(state)), net::detached);
    return [accepting, exec] {
        net::post(exec, [accepting] {
            beast::error_code ignored;
            accepting->close(ignored);
        });
    };
}

}  // namespace tolvane::http
