// WebSocket client: dial and handshake, masked frame writes, message reads, close.
#include "connections/ws_client.hpp"

#include "common/net_failure.hpp"
#include "platform/tls_roots.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/read.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <future>
#include <mutex>
#include <random>
#include <thread>

namespace tolvane {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

namespace {

using Clock = std::chrono::steady_clock;

// Appended to the handshake key before hashing; the value is fixed by the WebSocket protocol, so
// both ends compute the same accept string.
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
/// Bytes asked of the network per buffered read.
constexpr std::size_t kReadChunk = 4096;
/// A frame's payload buffer grows by at most what already arrived, and at least by this much:
/// a peer that announces a big frame and sends little of it costs little.
constexpr std::size_t kPayloadStep = 64 * 1024;
/// Longest part of a remote reason phrase that reaches an error text.
constexpr std::size_t kMaxReasonShown = 64;

/// The thread that drives every WebSocket connection's I/O. Made on first use and kept for the
/// life of the process (never destroyed, so no connection can outlive it).
net::io_context& ioContext() {
    // Members are built in declaration order, so the context and its work guard exist before the
    // thread starts running the loop. Moving `thread` up would let it use an unbuilt context.
    struct IoThread {
        net::io_context ioc{1};
        // Without the guard `run()` would return as soon as no operation was pending, and the
        // thread would end between connections.
        net::executor_work_guard<net::io_context::executor_type> guard{ioc.get_executor()};
        std::thread thread{[this] {
            for (;;) {
                try {
                    ioc.run();
                    return;
                } catch (...) {
                    // A handler never throws; keep the loop alive if one ever does.
                }
            }
        }};
    };
    // A function-local static is initialised exactly once even when several threads dial for the
    // first time together.
    static IoThread* t = new IoThread();
    return t->ioc;
}

// Three input bytes become four characters, rounded up: a 16-byte key gives 24 characters and a
// 20-byte digest gives 28. EVP_EncodeBlock also writes a terminating zero, which lands on the
// string's own terminator and so stays inside the buffer.
std::string base64(const unsigned char* data, std::size_t n) {
    std::string out(4 * ((n + 2) / 3), '\0');
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
    out.resize(static_cast<std::size_t>(len));
    return out;
}

// Fills `out` with `n` random bytes, for the handshake key and for the mask of each outgoing
// frame.
void randomBytes(unsigned char* out, int n) {
    if (RAND_bytes(out, n) != 1) {
        // OpenSSL's generator failing is not expected; fall back rather than send a fixed key.
        std::random_device rd;
        for (int i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(rd());
    }
}

bool isAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool isHex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character that passed isHex. Setting bit 0x20 folds upper case to lower: 'F' (0x46)
// becomes 'f' (0x66), which gives 5 + 10 = 15.
int hexValue(unsigned char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

/// Whether a path byte must be escaped when a path is written out.
bool pathNeedsEscape(unsigned char c) {
    if (isAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~') return false;
    // These reserved characters keep their meaning in a path, the slash above all. Whatever is
    // neither listed here nor unreserved gets escaped, including '%', '?', spaces and bytes from
    // 0x80 up.
    return std::string_view("$&+,/:;=@").find(static_cast<char>(c)) == std::string_view::npos;
}

/// Whether a path as written may be sent unchanged.
bool pathValidEncoded(std::string_view s) {
    for (unsigned char c : s) {
        // '%' is let through without looking at the two characters after it, so the caller must
        // already have decoded the path successfully. The other characters listed are accepted as
        // written although escapePath would escape some of them, such as '!' and '('.
        if (std::string_view("!$&'()*+,;=:@[]").find(static_cast<char>(c)) != std::string_view::npos || c == '%') continue;
        if (pathNeedsEscape(c)) return false;
    }
    return true;
}

// Turns each %XX into its byte and copies the rest. Returns nullopt for a broken escape, so "%4"
// at the end and "%zz" both fail, while an empty path gives an empty string.
std::optional<std::string> unescapePath(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        // Both digits must lie inside the string; the length test comes first so that the two
        // lookups after it stay in range.
        if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return std::nullopt;
        out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
        i += 2;
    }
    return out;
}

// Escapes byte by byte with upper-case digits, so a space (0x20) becomes "%20". The input must be
// decoded text, because a '%' in it is itself escaped to "%25".
std::string escapePath(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (pathNeedsEscape(c)) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// A line break inside a name or value would end the header line early and let the remainder pass
// as further header lines; wsDial refuses such text before any connection is made.
bool headerTextSafe(std::string_view s) {
    for (char c : s)
        if (c == '\r' || c == '\n' || c == '\0') return false;
    return true;
}

// The casts matter: std::tolower is undefined for negative values, which a plain char can hold for
// bytes from 0x80 up.
bool iequalsAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

/// A remote phrase made safe to show: printable ASCII only, cut short.
std::string shownPhrase(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (out.size() >= kMaxReasonShown) break;
        out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
    }
    return out;
}

/// The outcome of one asynchronous step.
struct Outcome {
    // Callers test `ec` first. An operation that succeeds just as its timer fires can carry
    // `timedOut` with a clear `ec`, and it counts as a success.
    error_code ec;
    std::size_t n = 0;
    bool timedOut = false;
};

// A TLS peer that drops the TCP connection without a closing alert yields stream_truncated rather
// than eof; both are taken as the end of the stream.
bool isEofCode(const error_code& ec) { return ec == net::error::eof || ec == ssl::error::stream_truncated; }

/// A failed step of a dial in a streamer's words; the system's own text only for the rare rest.
std::string dialFailureText(const Outcome& o) {
    const error_code& ec = o.ec;
    // The timeout flag is looked at first because a step ended by its deadline usually reports a
    // cancelled operation, which would otherwise reach the user as an unexplained failure.
    if (o.timedOut || ec == net::error::timed_out) return std::string(kNetTimedOut);
    if (ec == net::error::connection_refused) return std::string(kNetRefused);
    if (ec == net::error::connection_reset || ec == net::error::connection_aborted || ec == net::error::broken_pipe)
        return std::string(kNetCutOff);
    if (isEofCode(ec) || ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message)
        return std::string(kNetClosed);
    if (ec == net::error::host_not_found || ec == net::error::host_not_found_try_again || ec == net::error::no_data ||
        ec == net::error::no_recovery)
        return std::string(kNetNoAddress);
    if (ec == net::error::network_unreachable || ec == net::error::host_unreachable || ec == net::error::network_down)
        return std::string(kNetUnreachable);
    // Windows' own texts end in a full stop and a line break.
    std::string why = ec.message();
    while (!why.empty() && (why.back() == '\n' || why.back() == '\r' || why.back() == ' ' || why.back() == '.')) why.pop_back();
    // Only the system's own message needs trimming and filtering; the fixed phrases above are
    // returned as they are.
    return std::string(kNetFailed) + " (" + shownPhrase(why) + ")";
}

}  // namespace

// Code 1000 with reason "bye" reads "closed (1000 bye)". An empty reason leaves the space before
// the bracket.
std::string WsCloseError::text() const { return "closed (" + std::to_string(code) + " " + reason + ")"; }

// ---- URL and handshake pieces -------------------------------------------------------------------

std::expected<WsUrl, std::string> parseWsUrl(std::string_view url) {
    auto fail = [](std::string_view why) { return std::unexpected("parse URL: " + std::string(why)); };
    // Control characters are refused up front, so neither the Host line nor the request line built
    // from this URL can contain a line break.
    for (unsigned char c : url)
        if (c < 0x20 || c == 0x7f) return fail("invalid control character in URL");
    std::size_t colon = url.find(':');
    if (colon == 0) return fail("missing protocol scheme");
    if (colon == std::string_view::npos) return fail("missing host");
    std::string scheme;
    for (std::size_t i = 0; i < colon; ++i) {
        unsigned char c = static_cast<unsigned char>(url[i]);
        // The first character must be a letter; digits, '+', '-' and '.' are accepted only after
        // it.
        bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
        if (!ok) return fail("invalid scheme");
        scheme += static_cast<char>(std::tolower(c));
    }
    std::string_view rest = url.substr(colon + 1);
    // The fragment is dropped because it is never sent to a server. When there is no '#', find
    // returns npos and the whole text is kept.
    rest = rest.substr(0, rest.find('#'));
    if (!rest.starts_with("//")) return fail("missing host");
    rest.remove_prefix(2);
    std::size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    std::string_view pathAndQuery = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // Login details before the last '@' are discarded and play no part in the lookup or the Host
    // header.
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (authority.empty()) return fail("missing host");

    WsUrl u;
    // Only these two schemes turn TLS on. Any other well-formed scheme is dialled as plain TCP,
    // with 80 as its default port.
    u.tls = scheme == "wss" || scheme == "https";
    // Keeps brackets and port as written, for the Host header. `hostName` below holds the bare
    // name or address used for the lookup and the certificate check.
    u.hostPart = std::string(authority);
    std::string_view port;
    // A bracketed IPv6 address contains colons of its own, so the port is searched for only after
    // the ']'. "[::1]:8080" gives host name "::1" and port "8080".
    if (authority.front() == '[') {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return fail("missing ']' in host");
        u.hostName = std::string(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return fail("invalid port after host");
            port = after.substr(1);
        }
    } else {
        std::size_t c = authority.rfind(':');
        // With no colon, `c` is npos and the substring is the whole authority.
        u.hostName = std::string(authority.substr(0, c));
        if (c != std::string_view::npos) port = authority.substr(c + 1);
        for (unsigned char ch : u.hostName) {
            if (ch >= 0x80 || isAlnum(ch) || std::string_view("-._~%!$&'()*+,;=").find(static_cast<char>(ch)) != std::string_view::npos)
                continue;
            return fail("invalid character in host name");
        }
    }
    for (char ch : port)
        if (ch < '0' || ch > '9') return fail("invalid port after host");
    if (u.hostName.empty()) return fail("missing host");
    // An absent port and an empty one, as in "host:", both fall back to the scheme's default.
    u.port = !port.empty() ? std::string(port) : (u.tls ? "443" : "80");

    std::size_t q = pathAndQuery.find('?');
    std::string_view rawPath = pathAndQuery.substr(0, q);
    std::string_view query = q == std::string_view::npos ? std::string_view() : pathAndQuery.substr(q + 1);
    // Decoding comes first for two reasons: it rejects broken escapes, and it gives escapePath
    // plain text. "/a b%20c" is not sendable as written, so it is decoded to "/a b c" and escaped
    // once to "/a%20b%20c"; escaping the raw path would turn "%20" into "%2520".
    auto decoded = unescapePath(rawPath);
    if (!decoded) return fail("invalid URL escape");
    u.target = pathValidEncoded(rawPath) ? std::string(rawPath) : escapePath(*decoded);
    if (u.target.empty()) u.target = "/";
    // The query is copied without re-escaping, and a lone trailing '?' is dropped.
    if (!query.empty()) {
        u.target += '?';
        u.target += query;
    }
    return u;
}

// Builds the complete request text. The caller's header names and values go in unchecked, so they
// must have passed the tests in wsDial.
std::string wsRequestHead(const WsUrl& url, std::string_view key, const WsHeaders& header) {
    std::string head;
    head.reserve(512);
    head.append("GET ").append(url.target).append(" HTTP/1.1\r\n");
    head.append("Host: ").append(url.hostPart).append("\r\n");
    head.append("Upgrade: websocket\r\nConnection: Upgrade\r\n");
    head.append("Sec-WebSocket-Key: ").append(key).append("\r\n");
    head.append("Sec-WebSocket-Version: 13\r\n");
    // The default agent is left out when the caller gives one in any letter case, so that the
    // request does not carry two.
    bool hasAgent = false;
    for (auto& [name, values] : header) hasAgent |= iequalsAscii(name, "User-Agent");
    if (!hasAgent) head.append("User-Agent: ").append(kBrowserUserAgent).append("\r\n");
    // A name with several values becomes one line per value, and a name with none adds nothing.
    for (auto& [name, values] : header)
        for (auto& v : values) head.append(name).append(": ").append(v).append("\r\n");
    head.append("\r\n");
    return head;
}

// Computes the answer a real WebSocket server must give for `key`: the base64 of the SHA-1 of key
// and GUID, 28 characters long. wsDial compares it with the reply.
std::string wsAcceptFor(std::string_view key) {
    std::string text(key);
    text += kAcceptGuid;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha1(), nullptr);
    return base64(digest, len);
}

// ---- the connection -----------------------------------------------------------------------------

/// The connection's sockets and buffers. Every socket operation runs on `strand` (the module's I/O
/// thread); the calling thread waits for its outcome. Handlers hold a reference to the Impl, so it
/// lives until the last of them has run.
struct WsConn::Impl : std::enable_shared_from_this<WsConn::Impl> {
    explicit Impl(net::io_context& ioc)
        : strand(net::make_strand(ioc)), resolver(strand), sock(strand), readTimer(strand), writeTimer(strand) {}

    // Declared first because the resolver, socket and timers are constructed from it. That also
    // makes it their default executor, so the inner steps of composed reads, writes and handshakes
    // run on it too.
    net::strand<net::io_context::executor_type> strand;
    tcp::resolver resolver;
    tcp::socket sock;
    // Declaration order fixes destruction order: the TLS stream goes first, then its context, then
    // the socket it refers to.
    std::unique_ptr<ssl::context> sslCtx;
    std::unique_ptr<ssl::stream<tcp::socket&>> tls;  ///< over `sock` when the URL asked for TLS
    net::steady_timer readTimer;   ///< deadline of the read under way
    // Writers share this timer under `wmu`. The dial uses it without the lock, since it takes one
    // step at a time and no other thread has the connection yet.
    net::steady_timer writeTimer;  ///< deadline of the write (or dial step) under way
    /// Bytes read but not yet used; the handshake reply's parser leaves what followed it here.
    boost::beast::flat_buffer buf;
    std::mutex wmu;  ///< held for the whole of one frame's write
    std::atomic<bool> closed{false};
    bool atEof = false;  ///< the peer ended the stream; used by the reading thread only

    /// Starts `start(handler)` on the strand and waits until the handler runs. When `deadline`
    /// passes first, `cancel` runs on the strand and must make the operation end.
    template <class Start, class Cancel>
    Outcome await(net::steady_timer& timer, std::optional<Clock::time_point> deadline, Start start, Cancel cancel) {
        // Touched only from handlers on the strand, so plain bools are enough. The struct is
        // shared because the timer handler can run after the operation has finished and await has
        // returned.
        struct Flags {
            bool finished = false;
            bool timedOut = false;
        };
        auto done = std::make_shared<std::promise<Outcome>>();
        auto result = done->get_future();
        // The timer is captured by reference, which holds because `self` keeps its owning Impl
        // alive.
        net::dispatch(strand, [self = shared_from_this(), &timer, deadline, start = std::move(start),
                               cancel = std::move(cancel), done]() mutable {
            // When the deadline has already passed, the operation is not started. Steps sharing
            // one deadline therefore fail at once when an earlier step used up the time.
            if (deadline && Clock::now() >= *deadline) {
                done->set_value({net::error::timed_out, 0, true});
                return;
            }
            auto flags = std::make_shared<Flags>();
            if (deadline) {
                timer.expires_at(*deadline);
                timer.async_wait([self, flags, cancel](error_code ec) mutable {
                    // `ec` is set when the timer was cancelled in time. The `finished` test covers
                    // a timer that had already expired with its handler queued when the operation
                    // completed; without it, `cancel` could abort the next operation.
                    if (ec || flags->finished) return;
                    flags->timedOut = true;
                    cancel();
                });
            }
            // Cancelling does not end the wait by itself: the result is set only here, once the
            // operation's own handler runs. A `cancel` that failed to end the operation would
            // leave the caller waiting.
            start([self, flags, done, &timer, armed = deadline.has_value()](error_code ec, std::size_t n) {
                flags->finished = true;
                if (armed) timer.cancel();
                done->set_value({ec, n, flags->timedOut});
            });
        });
        // Returns only when the operation is over, which is what lets callers pass buffers and
        // locals by reference. It must not be called on the I/O thread: that single thread would
        // block here and never run the handler it waits for.
        return result.get();
    }

    void cancelSocket() {
        // Pending operations finish with operation_aborted, and their handlers still run. The
        // socket itself stays open.
        error_code ignored;
        sock.cancel(ignored);
    }

    template <class Buffers, class Handler>
    void asyncReadSome(const Buffers& b, Handler h) {
        if (tls) tls->async_read_some(b, std::move(h));
        else sock.async_read_some(b, std::move(h));
    }

    template <class Buffers, class Handler>
    void asyncReadAll(const Buffers& b, Handler h) {
        if (tls) net::async_read(*tls, b, std::move(h));
        else net::async_read(sock, b, std::move(h));
    }

    template <class Buffers, class Handler>
    void asyncWrite(const Buffers& b, Handler h) {
        if (tls) net::async_write(*tls, b, std::move(h));
        else net::async_write(sock, b, std::move(h));
    }

    /// The text of a failed read or write.
    std::string ioText(std::string_view what, const Outcome& o) const {
        std::string w(what);
        // The order decides the wording: a deadline or a local close both surface as an aborted
        // operation, so these causes are tested before the system's text is used.
        if (o.timedOut || o.ec == net::error::timed_out) return w + ": i/o timeout";
        if (closed.load()) return w + ": use of closed network connection";
        return w + ": " + o.ec.message();
    }

    static bool isEof(const error_code& ec) { return isEofCode(ec); }

    /// Reads exactly `n` bytes into `dst`: first from `buf`, then from the network. Small reads go
    /// through `buf` (so a following frame's bytes are kept); a large remainder is read straight
    /// into `dst`. `atFrameStart` tells an end of stream before a frame from one inside it.
    std::optional<std::string> readExact(char* dst, std::size_t n, std::optional<Clock::time_point> deadline,
                                         bool atFrameStart) {
        std::size_t have = 0;
        // Moves as much as is available, and no more than is still needed, from `buf` to `dst`. It
        // runs on the calling thread, but only between awaits, when no handler is using `buf`.
        auto takeBuffered = [&] {
            std::size_t k = std::min(buf.size(), n - have);
            if (k == 0) return;
            std::memcpy(dst + have, buf.data().data(), k);
            buf.consume(k);
            have += k;
        };
        takeBuffered();
        while (have < n) {
            // The end of the stream stays the end: the socket is not asked again.
            if (atEof) return std::string(atFrameStart && have == 0 ? "EOF" : "unexpected EOF");
            std::size_t missing = n - have;
            Outcome o;
            // Reaching this point means `buf` has been emptied, so reading straight into `dst`
            // cannot overtake older bytes. For example, 65536 missing bytes go direct, while a
            // 2-byte frame head goes through `buf`.
            if (missing > kReadChunk) {
                o = await(readTimer, deadline,
                          [this, dst, have, missing](auto h) { asyncReadAll(net::buffer(dst + have, missing), h); },
                          [this] { cancelSocket(); });
                // Counted even on failure, so a stream that breaks off partway is told apart from
                // one that ended before the frame.
                have += o.n;
            } else {
                o = await(readTimer, deadline,
                          [this](auto h) {
                              // May receive more than this call needs. The surplus stays in `buf`
                              // for the next call, and a short read simply sends the loop round
                              // again.
                              auto space = buf.prepare(kReadChunk);
                              asyncReadSome(space, [this, h](error_code ec, std::size_t got) mutable {
                                  buf.commit(got);
                                  h(ec, got);
                              });
                          },
                          [this] { cancelSocket(); });
                takeBuffered();
            }
            // An error that arrives together with the last needed bytes is not reported here: the
            // request was met, and a later read meets the failure itself.
            if (o.ec && have < n) {
                // Only an end caused by the peer is remembered as such; a timeout or a local close
                // keeps its own text.
                if (isEof(o.ec) && !o.timedOut && !closed.load()) {
                    atEof = true;
                    return std::string(atFrameStart && have == 0 ? "EOF" : "unexpected EOF");
                }
                return ioText("read", o);
            }
        }
        return std::nullopt;
    }

    /// Closes the TCP connection on the strand; ends any read or write under way.
    std::optional<std::string> closeSocket() {
        auto done = std::make_shared<std::promise<std::optional<std::string>>>();
        auto result = done->get_future();
        net::dispatch(strand, [self = shared_from_this(), done] {
            // The flag is set before the socket is closed, so operations aborted by the close
            // report a closed connection. The exchange also makes the first caller the only one to
            // close; later ones get the error text.
            if (self->closed.exchange(true)) {
                done->set_value("close: use of closed network connection");
                return;
            }
            self->resolver.cancel();
            error_code ec;
            self->sock.close(ec);
            done->set_value(ec ? std::optional<std::string>("close: " + ec.message()) : std::nullopt);
        });
        return result.get();
    }
};

WsConn::WsConn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsConn::~WsConn() {
    // Nothing is left to do after an explicit close, so no step is queued.
    if (impl_->closed.load()) return;
    // Drop the connection without waiting; the posted step keeps the Impl alive until it has run.
    net::dispatch(impl_->strand, [self = impl_] {
        if (self->closed.exchange(true)) return;
        error_code ignored;
        self->sock.close(ignored);
    });
}

// Sends one complete, masked frame and blocks until it is written, fails, or passes
// kWsWriteTimeout. Returns nullopt on success and an error text otherwise.
std::optional<std::string> WsConn::write(int opcode, std::string_view payload) {
    unsigned char key[4];
    randomBytes(key, 4);
    std::string frame;
    // The largest head is 14 bytes: 2 fixed, 8 of extended length and 4 of mask.
    frame.reserve(payload.size() + 14);
    // The top bit marks a final frame, so each outgoing message is a single frame and is never
    // split.
    frame += static_cast<char>(0x80 | (opcode & 0x0f));
    std::uint64_t len = payload.size();
    // Lengths up to 125 fit in the second byte; 126 and 127 there announce a 2-byte or 8-byte
    // length, high byte first. A payload of 300 bytes is written as 126, then 0x01 0x2c. Bit 0x80
    // in that byte says the payload is masked, as the protocol requires from a client.
    if (len < 126) {
        frame += static_cast<char>(0x80 | len);
    } else if (len <= 0xffff) {
        frame += static_cast<char>(0x80 | 126);
        frame += static_cast<char>(len >> 8);
        frame += static_cast<char>(len & 0xff);
    } else {
        frame += static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((len >> shift) & 0xff);
    }
    frame.append(reinterpret_cast<const char*>(key), 4);
    std::size_t start = frame.size();
    frame.append(payload);
    // Masks the copy inside the frame, leaving the caller's text untouched. The four key bytes
    // repeat: byte 5 uses key[1].
    for (std::size_t i = 0; i < payload.size(); ++i) frame[start + i] = static_cast<char>(frame[start + i] ^ key[i & 3]);

    Impl& c = *impl_;
    // Held until the write completes, because a pong sent by the reading thread may meet a message
    // from another thread and their bytes must not mix. The deadline is taken after the lock, so
    // waiting for another writer does not use up this frame's time.
    std::lock_guard lock(c.wmu);
    Outcome o = c.await(c.writeTimer, Clock::now() + kWsWriteTimeout,
                        [&c, &frame](auto h) { c.asyncWrite(net::buffer(frame), h); }, [&c] { c.cancelSocket(); });
    if (o.ec) return c.ioText("write", o);
    return std::nullopt;
}

std::optional<std::string> WsConn::writeText(std::string_view text) { return write(kWsText, text); }

// Blocks until a whole message, a close frame or a failure. A timeout of zero or less means no
// deadline. Only one thread may read at a time, since `buf`, `atEof` and the read timer have no
// lock.
std::expected<WsMessage, WsReadError> WsConn::readMessage(std::chrono::milliseconds timeout) {
    Impl& c = *impl_;
    std::optional<Clock::time_point> deadline;
    // The wait is bounded per frame: it starts again at each frame's first byte.
    auto read = [&](char* dst, std::size_t n, bool atFrameStart) {
        // Later reads of the same frame keep this deadline, so head and payload together must
        // arrive in time. A ping is a frame too, so each one received renews the wait.
        if (atFrameStart && timeout.count() > 0) deadline = Clock::now() + timeout;
        return c.readExact(dst, n, deadline, atFrameStart);
    };
    // A reply that cannot be sent is ignored here; reading goes on, and a broken connection shows
    // up at the next read.
    auto reply = [this](int opcode, std::string_view payload) { (void)write(opcode, payload); };
    return wsReadMessage(read, reply);
}

// Reads frames until a message is complete, joining fragments and answering pings and close frames
// on the way. It reaches the network only through `read` and `reply`; `read` must deliver exactly
// the bytes asked for or return an error text.
std::expected<WsMessage, WsReadError> wsReadMessage(const WsReadExact& read, const WsReplyFrame& reply) {
    auto fail = [](std::string text) { return std::unexpected(WsReadError{std::move(text), std::nullopt}); };
    WsMessage msg;
    bool underWay = false;
    for (;;) {
        unsigned char head[2];
        // Only this read passes true, marking the one place where an end of stream falls between
        // frames.
        if (auto e = read(reinterpret_cast<char*>(head), 2, true)) return fail(std::move(*e));
        bool fin = head[0] & 0x80;
        int opcode = head[0] & 0x0f;
        bool masked = head[1] & 0x80;
        std::uint64_t len = head[1] & 0x7f;
        if (len >= 126) {
            unsigned char ext[8];
            std::size_t extLen = len == 126 ? 2 : 8;
            if (auto e = read(reinterpret_cast<char*>(ext), extLen, false)) return fail(std::move(*e));
            len = 0;
            // Assembles the length high byte first: 0x01 0x2c gives 1 * 256 + 44 = 300.
            for (std::size_t i = 0; i < extLen; ++i) len = (len << 8) | ext[i];
        }
        // Checked before any payload is read. Bounding `len` first also keeps the sum in the next
        // test from wrapping when a peer announces a 64-bit length.
        if (len > kWsMaxMessage) return fail("message too big");
        // The message as a whole is bounded too, not only each of its fragments.
        if (opcode == kWsContinuation && underWay && msg.data.size() + len > kWsMaxMessage)
            return fail("message too big");
        unsigned char key[4] = {0, 0, 0, 0};
        // A masked frame is accepted and unmasked, although servers normally send theirs unmasked.
        if (masked) {
            if (auto e = read(reinterpret_cast<char*>(key), 4, false)) return fail(std::move(*e));
        }
        // The buffer grows as the bytes arrive, never ahead of them by more than it holds.
        std::string payload;
        while (payload.size() < len) {
            std::size_t have = payload.size();
            // The step is 64 KiB at first, and afterwards at most doubles the buffer. A
            // 200000-byte payload is read as 65536, 65536 and 68928 bytes.
            std::size_t step = std::min<std::uint64_t>(len - have, std::max(kPayloadStep, have));
            payload.resize(have + step);
            if (auto e = read(payload.data() + have, step, false)) return fail(std::move(*e));
        }
        if (masked)
            for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ key[i & 3]);

        // Control frames leave through `continue` or `return` and so skip the `fin` test at the
        // end: a ping between two fragments neither ends nor alters the message being collected.
        switch (opcode) {
            case kWsClose: {
                WsCloseError closeErr;
                // The first two bytes hold the status code, high byte first, so 0x03 0xe8 is 1000;
                // the rest is the reason. A shorter payload keeps the defaults of WsCloseError.
                if (payload.size() >= 2) {
                    closeErr.code = (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
                    closeErr.reason = payload.substr(2);
                }
                // Echoes the status code without the reason, or sends an empty close frame if none
                // came. The socket stays open; closing it is left to the connection's owner.
                reply(kWsClose, payload.size() >= 2 ? std::string_view(payload).substr(0, 2) : std::string_view());
                std::string text = closeErr.text();
                return std::unexpected(WsReadError{std::move(text), std::move(closeErr)});
            }
            case kWsPing:
                reply(kWsPong, payload);
                continue;
            case kWsPong:
                continue;
            case kWsContinuation:
                // A continuation adds to the message under way. With none started it begins one
                // itself, and that message keeps the continuation opcode.
                if (underWay) {
                    msg.data += payload;
                } else {
                    msg.opcode = kWsContinuation;
                    msg.data = std::move(payload);
                    underWay = true;
                }
                break;
            default:
                msg.opcode = opcode;
                msg.data = std::move(payload);
                underWay = true;
                break;
        }
        // Without the final bit the loop goes on to the next frame, keeping what `msg` has
        // collected so far.
        if (fin) return msg;
    }
}

// Says goodbye with status 1000 (0x03e8), then closes the socket. The frame's outcome is ignored
// so that a dead peer cannot prevent the close, though the write may first take up to its timeout.
// A second call returns the closed-connection error.
std::optional<std::string> WsConn::close() {
    (void)write(kWsClose, std::string_view("\x03\xe8", 2));
    return impl_->closeSocket();
}

// ---- dialling -----------------------------------------------------------------------------------

namespace {

/// Sets up TLS on a connected socket: trusted roots, SNI for names, and the host-name or address
/// check of the certificate.
std::optional<std::string> prepareTls(WsConn::Impl& c, const std::string& hostName) {
    // The context is configured before the stream is made from it, because a new SSL object copies
    // settings such as the minimum protocol version at creation.
    c.sslCtx = std::make_unique<ssl::context>(ssl::context::tls_client);
    SSL_CTX* ctx = c.sslCtx->native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    platform::loadSystemTrustRoots(ctx);
    c.tls = std::make_unique<ssl::stream<tcp::socket&>>(c.sock, *c.sslCtx);
    SSL* s = c.tls->native_handle();
    // Makes the handshake fail on a certificate that does not verify. The name or address set on
    // `param` below becomes part of that verification.
    SSL_set_verify(s, SSL_VERIFY_PEER, nullptr);
    X509_VERIFY_PARAM* param = SSL_get0_param(s);
    error_code ec;
    // Used only to learn whether the host is a literal address. Addresses are matched against the
    // certificate's IP entries and send no SNI, which is defined for host names only.
    net::ip::make_address(hostName, ec);
    if (!ec) {
        if (X509_VERIFY_PARAM_set1_ip_asc(param, hostName.c_str()) != 1) return "tls: bad server address";
    } else {
        if (SSL_set_tlsext_host_name(s, hostName.c_str()) != 1) return "tls: bad server name";
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        // A length of 0 tells OpenSSL to measure the zero-terminated string itself.
        if (X509_VERIFY_PARAM_set1_host(param, hostName.c_str(), 0) != 1) return "tls: bad server name";
    }
    return std::nullopt;
}

std::string tlsFailure(WsConn::Impl& c, const Outcome& o) {
    // The certificate verdict is read first, since the handshake's own error says only that
    // verification failed. This result gives the reason, such as an expired certificate.
    long verify = SSL_get_verify_result(c.tls->native_handle());
    if (!o.timedOut && verify != X509_V_OK)
        return std::string(kNetUntrusted) + " (" + X509_verify_cert_error_string(verify) + ")";
    // A handshake that stops, or a peer that hangs up or resets, reads as any other dial failure.
    if (o.ec.category() == net::error::get_ssl_category() && !o.timedOut) return std::string(kNetTlsFailed);
    return dialFailureText(o);
}

}  // namespace

// Runs lookup, connect, optional TLS, request and reply in turn, blocking through each. Every
// failure after the Impl is made closes the socket and returns a text; a WsConn is created only
// after the server's answer has been checked.
std::expected<std::shared_ptr<WsConn>, std::string> wsDial(std::string_view url, const WsHeaders& header,
                                                           std::chrono::milliseconds timeout) {
    auto u = parseWsUrl(url);
    if (!u) return std::unexpected(u.error());
    // Headers are checked before any network work. A colon is refused in names because it would
    // shift where the name ends and the value begins.
    for (auto& [name, values] : header) {
        if (name.empty() || !headerTextSafe(name) || name.find(':') != std::string::npos)
            return std::unexpected(std::string("invalid header field name"));
        for (auto& v : values)
            if (!headerTextSafe(v)) return std::unexpected(std::string("invalid header field value for " + shownPhrase(name)));
    }
    // Each call starts a fresh allowance, and it is called twice, so a dial can take up to about
    // twice `timeout`. Zero or less means no limit.
    auto limit = [&]() -> std::optional<Clock::time_point> {
        if (timeout.count() <= 0) return std::nullopt;
        return Clock::now() + timeout;
    };
    auto impl = std::make_shared<WsConn::Impl>(ioContext());
    WsConn::Impl& c = *impl;
    auto dropConnection = [&c] { (void)c.closeSocket(); };

    // Name lookup, TCP connect and TLS handshake share one deadline.
    auto dialDeadline = limit();
    tcp::resolver::results_type endpoints;
    Outcome o = c.await(
        c.writeTimer, dialDeadline,
        [&c, &u, &endpoints](auto h) {
            c.resolver.async_resolve(u->hostName, u->port,
                                     [h, &endpoints](error_code ec, tcp::resolver::results_type r) mutable {
                                         // The endpoints are stored before `h` runs, because `h`
                                         // releases the waiting thread, which goes on to use them.
                                         endpoints = std::move(r);
                                         h(ec, 0);
                                     });
        },
        [&c] { c.resolver.cancel(); });
    if (o.ec) {
        dropConnection();
        return std::unexpected(dialFailureText(o));
    }
    o = c.await(
        c.writeTimer, dialDeadline,
        [&c, &endpoints](auto h) {
            // Tries the resolved endpoints in order until one accepts. The wrapper drops the
            // chosen endpoint to fit the handler signature that await supplies.
            net::async_connect(c.sock, endpoints, [h](error_code ec, const tcp::endpoint&) mutable { h(ec, 0); });
        },
        [&c] { c.cancelSocket(); });
    if (o.ec) {
        dropConnection();
        return std::unexpected(dialFailureText(o));
    }
    if (u->tls) {
        // The TLS objects are set up here, while no operation is pending on the socket. From then
        // on `c.tls` is set, and that is what routes later reads and writes through TLS.
        if (auto err = prepareTls(c, u->hostName)) {
            dropConnection();
            return std::unexpected(*err);
        }
        o = c.await(
            c.writeTimer, dialDeadline,
            [&c](auto h) { c.tls->async_handshake(ssl::stream_base::client, [h](error_code ec) mutable { h(ec, 0); }); },
            [&c] { c.cancelSocket(); });
        if (o.ec) {
            std::string text = tlsFailure(c, o);
            dropConnection();
            return std::unexpected(text);
        }
    }

    unsigned char keyBytes[16];
    randomBytes(keyBytes, 16);
    // The key is needed twice: in the request, and again when the reply's accept value is checked.
    std::string key = base64(keyBytes, 16);
    std::string head = wsRequestHead(*u, key, header);

    // Sending the request and reading the reply share the second deadline.
    auto exchangeDeadline = limit();
    o = c.await(c.writeTimer, exchangeDeadline, [&c, &head](auto h) { c.asyncWrite(net::buffer(head), h); },
                [&c] { c.cancelSocket(); });
    if (o.ec) {
        dropConnection();
        return std::unexpected(dialFailureText(o));
    }
    // Only the header is parsed. Frames the server sends right behind its reply stay in `c.buf`,
    // where readExact takes them first.
    bhttp::response_parser<bhttp::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(kWsMaxHandshakeReply));
    o = c.await(
        c.writeTimer, exchangeDeadline,
        [&c, &parser](auto h) {
            if (c.tls) bhttp::async_read_header(*c.tls, c.buf, parser, h);
            else bhttp::async_read_header(c.sock, c.buf, parser, h);
        },
        [&c] { c.cancelSocket(); });
    if (o.ec) {
        std::string text = dialFailureText(o);
        // These cases replace the general wording. A peer that hangs up before or during its reply
        // also reports an HTTP parser error, so the closed text is kept for it rather than being
        // called a bad handshake.
        if (o.ec == bhttp::error::header_limit) text = "handshake reply too big";
        // Whatever came back was no HTTP reply at all.
        else if (o.ec.category() == bhttp::make_error_code(bhttp::error::bad_version).category() && text != kNetClosed)
            text = "bad websocket handshake";
        dropConnection();
        return std::unexpected(text);
    }
    const auto& reply = parser.get();
    // Only 101 switches to WebSocket. Redirects and other answers are reported with their status
    // and cleaned phrase, and are not followed.
    if (reply.result_int() != 101) {
        std::string text = "server said " + std::to_string(reply.result_int()) + " " + shownPhrase(reply.reason());
        dropConnection();
        return std::unexpected(text);
    }
    // A missing header is treated as an empty value, which can never equal the 28-character
    // expected one.
    auto accept = reply.find(bhttp::field::sec_websocket_accept);
    std::string_view got = accept == reply.end() ? std::string_view() : std::string_view(accept->value());
    if (got != wsAcceptFor(key)) {
        dropConnection();
        return std::unexpected(std::string("bad websocket handshake"));
    }
    // The connection takes over the Impl with its socket, TLS state and any bytes already
    // buffered.
    return std::make_shared<WsConn>(std::move(impl));
}

}  // namespace tolvane
