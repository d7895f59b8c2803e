// WebSocket client: the RFC 6455 client that the follower sources share, over TCP or TLS.
//
// A blocking client for the source tasks' own threads: each call waits for its outcome. The
// sockets are driven by one background I/O thread of this module, so a call must never be made
// from that thread (no caller runs there).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

/// Opcodes of the frames this client reads and writes.
inline constexpr int kWsContinuation = 0;
inline constexpr int kWsText = 1;
inline constexpr int kWsBinary = 2;
inline constexpr int kWsClose = 8;
inline constexpr int kWsPing = 9;
inline constexpr int kWsPong = 10;

/// Largest frame, and largest whole message (all its fragments), that a read accepts.
inline constexpr std::uint64_t kWsMaxMessage = 32 * 1024 * 1024;
/// Largest handshake reply head that a dial reads.
inline constexpr std::size_t kWsMaxHandshakeReply = 64 * 1024;
/// Deadline of each frame's write.
inline constexpr std::chrono::seconds kWsWriteTimeout{10};
/// The User-Agent sent when the caller gives none (the REST helper uses it as well).
inline constexpr std::string_view kBrowserUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0 Safari/537.36";

/// Extra handshake headers: name as the caller spells it -> its values, one line per value.
using WsHeaders = std::map<std::string, std::vector<std::string>>;

/// The peer sent a close frame: its status code (1005 when it carried none) and reason.
struct WsCloseError {
    int code = 1005;
    std::string reason;
    /// "closed (4004 reason)"; a code without reason leaves the blank: "closed (1005 )".
    std::string text() const;
};

/// Why a read ended. `close` is set when the peer closed; otherwise `text` names the I/O failure
/// ("read: i/o timeout", "EOF", "message too big", …).
struct WsReadError {
    std::string text;
    std::optional<WsCloseError> close;
};

/// One complete data message: the opcode of its first frame and the joined payload.
struct WsMessage {
    int opcode = kWsText;
    std::string data;
};

/// One open WebSocket connection, owned by the task that dialled it. Reads come from one thread
/// at a time; writes may come from any thread and never interleave on the wire; `close` may be
/// called from another thread while a read is blocked, which makes that read fail.
class WsConn {
public:
    struct Impl;
    explicit WsConn(std::shared_ptr<Impl> impl);
    /// Drops the network connection if `close` was not called.
    ~WsConn();
    WsConn(const WsConn&) = delete;
    WsConn& operator=(const WsConn&) = delete;

    /// Sends one complete frame (FIN set), masked with a fresh key, within kWsWriteTimeout.
    std::optional<std::string> write(int opcode, std::string_view payload);
    /// `write` of a text frame.
    std::optional<std::string> writeText(std::string_view text);
    /// The next complete data message. A timeout above zero bounds the wait for each frame
    /// (control frames included, so pings keep a quiet connection alive); zero waits without
    /// limit. Pings are answered, pongs skipped; a close frame is echoed and ends the read with
    /// `WsReadError::close`. A frame, or a message, over kWsMaxMessage fails with
    /// "message too big" before its payload is read; below that, memory is taken as the payload
    /// arrives, not as its header announces it.
    std::expected<WsMessage, WsReadError> readMessage(std::chrono::milliseconds timeout);
    /// Sends a normal close (1000) without waiting for the answer, then closes the connection.
    /// Later calls only report that it is closed.
    std::optional<std::string> close();

private:
    std::shared_ptr<Impl> impl_;
};

/// Opens a WebSocket connection. The schemes "wss" and "https" use TLS with the system's trusted
/// roots, SNI and host-name verification; any other scheme plain TCP. `timeout` bounds the
/// name lookup, TCP connect and TLS handshake together, and again the sending of the request
/// and the reading of the reply. Errors never show the URL's query (it may carry a key); network
/// failures are told in the words of common/net_failure.hpp ("the connection was refused"), as
/// the sources show them to the streamer.
std::expected<std::shared_ptr<WsConn>, std::string> wsDial(std::string_view url, const WsHeaders& header,
                                                           std::chrono::milliseconds timeout);

// ---- pieces of the handshake, exposed for tests ------------------------------------------------

/// What a dial takes from its URL.
struct WsUrl {
    bool tls = false;
    std::string hostPart;  ///< the host part as written, with its port only when it had one
    std::string hostName;  ///< without port or brackets: what is resolved, sent as SNI and verified
    std::string port;      ///< the port written, else "443" (TLS) or "80"
    std::string target;    ///< escaped path ("/" when empty), then "?" and the query when there is one
};

/// Parses a WebSocket URL. The error names what is wrong, never the URL itself.
std::expected<WsUrl, std::string> parseWsUrl(std::string_view url);

/// The handshake request head, lines in their fixed order, ending with the empty line.
std::string wsRequestHead(const WsUrl& url, std::string_view key, const WsHeaders& header);

/// Base64 of the SHA-1 of the key and the protocol's GUID: the reply's expected accept value.
std::string wsAcceptFor(std::string_view key);

// ---- the frame reader, apart from the socket (for tests) ------------------------------------

/// Reads exactly `n` bytes into `dst`; the text of the failure otherwise ("EOF", "read: i/o
/// timeout", …). `atFrameStart` is set for the first bytes of each frame.
using WsReadExact = std::function<std::optional<std::string>(char* dst, std::size_t n, bool atFrameStart)>;
/// Sends a control frame in answer (a pong, the close echo); its failure is ignored.
using WsReplyFrame = std::function<void(int opcode, std::string_view payload)>;

/// The frame loop of `WsConn::readMessage` over any byte source: reads frames until a whole data
/// message is in, answering pings and close frames through `reply`.
std::expected<WsMessage, WsReadError> wsReadMessage(const WsReadExact& read, const WsReplyFrame& reply);

}  // namespace tolvane
