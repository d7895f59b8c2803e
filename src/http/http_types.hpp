// The request, reply and exchange types that route handlers work with, free of Beast.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane::http {

/// Case-insensitive ASCII comparison, for header names and tokens.
bool iequals(std::string_view a, std::string_view b);

struct Header {
    std::string name;
    std::string value;
};

/// A received request head. Views stay valid while the handler runs.
struct Request {
    std::string_view method;    // "GET"
    std::string_view target;    // as received
    std::string_view path;      // raw (still percent-encoded) path of the target
    std::string_view rawQuery;  // after "?", without it
    bool hasQuery = false;
    std::vector<std::pair<std::string_view, std::string_view>> headers;
    /// The client's IP address as text ("127.0.0.1"); a front filter may replace it with the address
    /// a trusted proxy reports.
    std::string_view remoteAddress;
    /// Wildcard values of the matched route pattern, percent-decoded ({"id", "cricket-bar"}).
    std::vector<std::pair<std::string, std::string>> params;

    /// The first header of that name (any case), or empty.
    std::string_view header(std::string_view name) const;
    /// Whether a header of that name is present at all.
    bool hasHeader(std::string_view name) const;
    /// The decoded wildcard value, or empty.
    std::string_view param(std::string_view name) const;
    bool isHead() const { return method == "HEAD"; }
};

/// A complete reply. The body is either owned (`body`) or a view of memory that lives for the whole
/// run (`staticBody`, used for embedded files); `staticBody` wins when set.
struct Response {
    unsigned status = 200;
    std::vector<Header> headers;
    std::string body;
    std::string_view staticBody;
    bool useStaticBody = false;

    /// Replaces every header of that name with one of this value.
    void set(std::string_view name, std::string_view value);
    /// Adds a header, keeping others of the same name.
    void add(std::string_view name, std::string_view value);
    /// Removes every header of that name.
    void remove(std::string_view name);
    std::string_view get(std::string_view name) const;
    std::string_view content() const { return useStaticBody ? staticBody : std::string_view(body); }
    void setStaticBody(std::string_view bytes) {
        staticBody = bytes;
        useStaticBody = true;
        body.clear();
    }
    void setBody(std::string text) {
        body = std::move(text);
        useStaticBody = false;
    }
};

/// Why a request body could not be read.
enum class BodyError {
    tooLarge,  ///< longer than the limit the handler gave
    broken,    ///< the client sent malformed framing or went away
    stopped,   ///< the handler's sink asked to stop reading
};

/// Takes one piece of a request body as it arrives; returns false to stop reading. The piece is
/// valid until the returned awaitable completes.
using BodySink = std::function<boost::asio::awaitable<bool>(std::string_view piece)>;

/// One request being answered. Handlers read the body (if they need it) and then send one reply,
/// or start a stream and write chunks to it.
class Exchange {
public:
    explicit Exchange(Request& req) : req(req) {}
    virtual ~Exchange() = default;

    Request& req;

    /// Reads the request body, at most `limit` bytes; a longer body is an error.
    virtual boost::asio::awaitable<std::expected<std::string, BodyError>> readBody(std::size_t limit) = 0;

    /// Reads the request body in pieces (each up to about 1 MiB) and hands each to `sink` as it
    /// arrives, so that a large body is never held whole; at most `limit` bytes in all. Returns the
    /// number of bytes read. A body is read once, by this or by readBody.
    virtual boost::asio::awaitable<std::expected<std::uint64_t, BodyError>> readBodyPieces(std::size_t limit,
                                                                                         BodySink sink) = 0;

    /// Sends a complete reply (no body for HEAD). Content-Length is filled in.
    virtual boost::asio::awaitable<void> send(Response reply) = 0;

    /// Starts a streamed reply with `head`'s status and headers; the body follows in chunks.
    /// Returns false when the client has gone.
    virtual boost::asio::awaitable<bool> startStream(Response head) = 0;
    /// Writes one chunk of a streamed reply and flushes it. Returns false when the client has gone.
    virtual boost::asio::awaitable<bool> writeChunk(std::string_view data) = 0;
    /// Writes bytes already framed as chunks (see frameChunk), or the rest of such bytes that
    /// writeFramedNow did not take. Returns false when the client has gone.
    virtual boost::asio::awaitable<bool> writeFramed(std::string_view framed) = 0;
    /// Writes as much of `framed` as the connection takes at once, without waiting; returns how
    /// much, or nothing when the connection has failed. Unlike the other members this one may be
    /// called from any thread, as long as the handler that started the stream is still running
    /// and no other write to the stream is under way: keeping writes apart is the caller's job.
    virtual std::optional<std::size_t> writeFramedNow(std::string_view framed) = 0;

    /// Completes when the client closes the connection (or it fails); bytes it sends meanwhile are
    /// discarded. Cancellable, for racing against other waits while streaming.
    virtual boost::asio::awaitable<void> waitClientGone() = 0;

    /// Calls `gone` once, on the connection's executor, when the client closes the connection (or
    /// it fails) while the current reply is still streaming; bytes it sends meanwhile are
    /// discarded. The watch stays in place across writes, so a long stream pays for it once.
    virtual void onClientGone(std::function<void()> gone) = 0;

    /// Whether a reply (or stream head) was sent.
    virtual bool replied() const = 0;
};

/// `data` framed as one chunk of a streamed reply: its size in hex, CRLF, the data, CRLF.
std::string frameChunk(std::string_view data);

using Handler = std::function<boost::asio::awaitable<void>(Exchange&)>;

/// Adapts a plain function that builds a reply from the request head.
Handler simple(std::function<Response(const Request&)> fn);

}  // namespace tolvane::http
