// A loopback TCP peer for tests: it accepts one connection on 127.0.0.1 and runs a script on it
// with blocking socket calls, so a test can send what a well-behaved server never would.
#pragma once

#include "connections/ws_client.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace tolvane::testing {

/// One accepted connection with a read buffer, for the peer's script.
class PeerConn {
public:
    explicit PeerConn(boost::asio::ip::tcp::socket& s) : sock_(s) {}

    /// Drops the connection with a reset (RST) instead of an orderly close.
    void reset() {
        boost::system::error_code ec;
        sock_.set_option(boost::asio::socket_base::linger(true, 0), ec);
        sock_.close(ec);
    }

    /// Reads a request head up to and including its empty line.
    std::string readHead() {
        boost::system::error_code ec;
        std::size_t n = boost::asio::read_until(sock_, buf_, "\r\n\r\n", ec);
        if (ec) return {};
        std::string head(boost::asio::buffers_begin(buf_.data()), boost::asio::buffers_begin(buf_.data()) + n);
        buf_.consume(n);
        return head;
    }

    /// The value of a header line in a head ("" when absent).
    static std::string headerValue(std::string_view head, std::string_view name) {
        std::string needle = "\r\n" + std::string(name) + ": ";
        std::size_t at = head.find(needle);
        if (at == std::string_view::npos) return {};
        at += needle.size();
        return std::string(head.substr(at, head.find("\r\n", at) - at));
    }

    /// Reads the request and answers 101 with the right accept value; returns the request head.
    std::string acceptUpgrade(std::string_view extra = {}) {
        std::string head = readHead();
        write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
              wsAcceptFor(headerValue(head, "Sec-WebSocket-Key")) + "\r\n\r\n" + std::string(extra));
        return head;
    }

    bool write(std::string_view bytes) {
        boost::system::error_code ec;
        boost::asio::write(sock_, boost::asio::buffer(bytes.data(), bytes.size()), ec);
        return !ec;
    }

    /// Reads exactly `n` bytes; fewer when the connection ends first.
    std::string readExact(std::size_t n) {
        boost::system::error_code ec;
        if (buf_.size() < n) boost::asio::read(sock_, buf_, boost::asio::transfer_at_least(n - buf_.size()), ec);
        std::size_t k = std::min(n, buf_.size());
        std::string out(boost::asio::buffers_begin(buf_.data()), boost::asio::buffers_begin(buf_.data()) + k);
        buf_.consume(k);
        return out;
    }

    /// Whether the client has closed its side (a read finds the end of the stream).
    bool readsEof() {
        if (buf_.size() > 0) return false;
        char c;
        boost::system::error_code ec;
        sock_.read_some(boost::asio::buffer(&c, 1), ec);
        return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
    }

    /// One frame as the client sent it, unmasked.
    struct Frame {
        bool ok = false;
        bool fin = false;
        int opcode = 0;
        bool masked = false;
        int lengthCode = 0;  ///< the 7-bit length field: the length itself, 126 or 127
        std::string payload;
    };
    Frame readFrame() {
        Frame f;
        std::string h = readExact(2);
        if (h.size() < 2) return f;
        auto b0 = static_cast<unsigned char>(h[0]), b1 = static_cast<unsigned char>(h[1]);
        f.fin = b0 & 0x80;
        f.opcode = b0 & 0x0f;
        f.masked = b1 & 0x80;
        f.lengthCode = b1 & 0x7f;
        std::uint64_t len = static_cast<std::uint64_t>(f.lengthCode);
        if (len >= 126) {
            std::string ext = readExact(len == 126 ? 2 : 8);
            len = 0;
            for (char c : ext) len = (len << 8) | static_cast<unsigned char>(c);
        }
        std::string key = f.masked ? readExact(4) : std::string();
        f.payload = readExact(len);
        if (f.payload.size() != len) return f;
        for (std::size_t i = 0; f.masked && i < f.payload.size(); ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ key[i & 3]);
        f.ok = true;
        return f;
    }

private:
    boost::asio::ip::tcp::socket& sock_;
    boost::asio::streambuf buf_;
};

/// A server frame: FIN and opcode, the length in its shortest form, optionally masked.
inline std::string frameBytes(int opcode, std::string_view payload, bool fin = true, bool mask = false) {
    std::string out;
    out += static_cast<char>((fin ? 0x80 : 0) | opcode);
    std::uint64_t len = payload.size();
    char maskBit = mask ? static_cast<char>(0x80) : 0;
    if (len < 126) {
        out += static_cast<char>(maskBit | static_cast<char>(len));
    } else if (len <= 0xffff) {
        out += static_cast<char>(maskBit | 126);
        out += static_cast<char>(len >> 8);
        out += static_cast<char>(len & 0xff);
    } else {
        out += static_cast<char>(maskBit | 127);
        for (int s = 56; s >= 0; s -= 8) out += static_cast<char>((len >> s) & 0xff);
    }
    const unsigned char key[4] = {0x12, 0x34, 0x56, 0x78};
    if (mask) out.append(reinterpret_cast<const char*>(key), 4);
    std::size_t start = out.size();
    out.append(payload);
    for (std::size_t i = 0; mask && i < payload.size(); ++i) out[start + i] = static_cast<char>(out[start + i] ^ key[i & 3]);
    return out;
}

/// Accepts one connection and runs `script` on it on a thread of its own.
class RawPeer {
public:
    using Script = std::function<void(PeerConn&)>;

    explicit RawPeer(Script script) : acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this, script = std::move(script)] {
            boost::asio::ip::tcp::socket sock(ioc_);
            boost::system::error_code ec;
            acceptor_.accept(sock, ec);
            accepted_ = true;
            if (ec || stopping_) return;
            PeerConn conn(sock);
            script(conn);
            sock.close(ec);
        });
    }

    ~RawPeer() {
        if (!accepted_) {
            // Nobody connected: connect once so the blocked accept returns.
            stopping_ = true;
            boost::asio::ip::tcp::socket poke(ioc_);
            boost::system::error_code ec;
            poke.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
        }
        thread_.join();
    }

    unsigned short port() const { return port_; }
    std::string url(std::string_view pathAndQuery = "/") const {
        return "ws://127.0.0.1:" + std::to_string(port_) + std::string(pathAndQuery);
    }

private:
    boost::asio::io_context ioc_;
    boost::asio::ip::tcp::acceptor acceptor_;
    unsigned short port_ = 0;
    std::atomic<bool> accepted_{false};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace tolvane::testing
