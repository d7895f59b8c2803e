// WebSocket client: URLs and the request head, and the client against a raw TCP peer that sends
// what a well-behaved server never would (bad handshakes, masked frames, oversized lengths).
#include "connections/ws_client.hpp"

#include "raw_peer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using testing::PeerConn;
using testing::RawPeer;
using testing::frameBytes;
using Clock = std::chrono::steady_clock;

// Checks the WebSocket client from parsing a URL to closing the connection. URL and request-head
// tests call the functions directly, while the connection tests mostly hand RawPeer a callback
// that plays the server, dial its URL and compare what both sides saw. The callback runs on the
// peer's own thread and often writes to locals of the test. Such tests therefore keep the peer in
// an inner block and look at those locals only after the block, when the thread has ended.
constexpr auto kDialTimeout = 5000ms;

// An ASSERT can't be used in a function that returns a value, so a failed dial is recorded here
// and a null pointer returned. The caller's ASSERT_TRUE(conn) then stops the test.
std::shared_ptr<WsConn> dialOrFail(const std::string& url, const WsHeaders& h = {}) {
    auto c = wsDial(url, h, kDialTimeout);
    EXPECT_TRUE(c) << (c ? "" : c.error());
    return c ? *c : nullptr;
}

// A steady clock never jumps when the system time is changed. The cast cuts off fractions, so
// 299.9 ms counts as 299.
long long msSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

TEST(WsUrl, Table) {
    struct Row {
        const char* name;
        const char* url;
        bool tls;
        const char* hostPart;
        const char* hostName;
        // When the URL names no port, the wss and https rows expect 443 and the others 80.
        const char* port;
        const char* target;
    } rows[] = {
        {"wss without port dials 443, Host without port", "wss://example.com/feed", true, "example.com", "example.com", "443", "/feed"},
        {"ws with port keeps it in Host", "ws://example.com:8080/x", false, "example.com:8080", "example.com", "8080", "/x"},
        {"https means TLS", "https://h/", true, "h", "h", "443", "/"},
        {"scheme in any case", "WSS://h", true, "h", "h", "443", "/"},
        {"no path but a query", "ws://h?uniqueId=a&apiKey=b%20c", false, "h", "h", "80", "/?uniqueId=a&apiKey=b%20c"},
        {"bracketed IPv6 with port", "ws://[::1]:9000/app", false, "[::1]:9000", "::1", "9000", "/app"},
        {"user info is not the host", "ws://me:pw@h:81/", false, "h:81", "h", "81", "/"},
        {"fragment dropped", "ws://h/p?q=1#frag", false, "h", "h", "80", "/p?q=1"},
        {"valid escapes kept as written", "ws://h/a%2Fb%41", false, "h", "h", "80", "/a%2Fb%41"},
        {"bytes that need escaping are escaped", "ws://h/a b/\xc3\xa9", false, "h", "h", "80", "/a%20b/%C3%A9"},
        {"other scheme is plain", "http://h", false, "h", "h", "80", "/"},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto u = parseWsUrl(r.url);
        ASSERT_TRUE(u) << u.error();
        EXPECT_EQ(u->tls, r.tls);
        EXPECT_EQ(u->hostPart, r.hostPart);
        EXPECT_EQ(u->hostName, r.hostName);
        EXPECT_EQ(u->port, r.port);
        EXPECT_EQ(u->target, r.target);
    }
}

// Each URL carries the marker SECRET in its query. Comparing the parse error as a whole shows that
// nothing of the URL has been copied into it.
TEST(WsUrl, ErrorsNeverShowTheUrl) {
    struct Row {
        const char* name;
        const char* url;
        const char* want;
    } rows[] = {
        {"bad port", "wss://h:12x/?apiKey=SECRET", "parse URL: invalid port after host"},
        {"no scheme", "://h/?apiKey=SECRET", "parse URL: missing protocol scheme"},
        {"no host", "wss:///?apiKey=SECRET", "parse URL: missing host"},
        {"bad escape", "wss://h/%zz?apiKey=SECRET", "parse URL: invalid URL escape"},
        {"control character", "wss://h/\n?apiKey=SECRET", "parse URL: invalid control character in URL"},
        {"space in host", "wss://a b/?apiKey=SECRET", "parse URL: invalid character in host name"},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto u = parseWsUrl(r.url);
        ASSERT_FALSE(u);
        EXPECT_EQ(u.error(), r.want);
        // The same URL goes through the dial. Searching for the marker, not comparing the text,
        // keeps this check independent of any words put around the parse error.
        auto d = wsDial(r.url, {}, 100ms);
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error().find("SECRET"), std::string::npos) << d.error();
    }
}

TEST(WsHandshake, AcceptValueAndRequestHead) {
    // The worked example of the protocol's own definition.
    EXPECT_EQ(wsAcceptFor("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");

    const std::string ua = "User-Agent: " + std::string(kBrowserUserAgent) + "\r\n";
    // The URL has a port of its own and no path, so the expected head must show the port in Host
    // and a slash before the query.
    auto u = *parseWsUrl("ws://example.com:8080?x=1");
    struct Row {
        const char* name;
        WsHeaders header;
        std::string wantTail;  // what follows the Sec-WebSocket-Version line
    } rows[] = {
        {"built-in User-Agent", {}, ua + "\r\n"},
        {"Origin sent after it", {{"Origin", {"https://kick.com"}}}, ua + "Origin: https://kick.com\r\n\r\n"},
        {"caller's User-Agent replaces it", {{"user-agent", {"mine"}}}, "user-agent: mine\r\n\r\n"},
        {"one line per value", {{"X-A", {"1", "2"}}}, ua + "X-A: 1\r\nX-A: 2\r\n\r\n"},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        // With a fixed key the whole head is predictable, so the order of the lines and the blank
        // line at the end are checked too.
        EXPECT_EQ(wsRequestHead(u, "KEY", r.header),
                  "GET /?x=1 HTTP/1.1\r\nHost: example.com:8080\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: KEY\r\nSec-WebSocket-Version: 13\r\n" +
                      r.wantTail);
    }
    // A line break inside a value would start a header line of its own, so the dial has to refuse
    // it. The expected error is about the header and not the connection, and it names the header
    // without showing its value.
    auto bad = wsDial("ws://127.0.0.1:1/", {{"X-Evil", {"a\r\nInjected: 1"}}}, 100ms);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "invalid header field value for X-Evil");
}

TEST(WsDial, SendsTheHeadAndKeepsBytesBehindTheReply) {
    std::string head, url;
    unsigned short port = 0;
    {
        // The frame is handed over together with the handshake reply, so the client may receive
        // both in one read. Bytes after the reply's blank line must then be kept for readMessage.
        RawPeer peer([&](PeerConn& c) { head = c.acceptUpgrade(frameBytes(kWsText, "right behind")); });
        auto conn = dialOrFail(peer.url("?room=7"), {{"Origin", {"https://kick.com"}}});
        ASSERT_TRUE(conn);
        auto msg = conn->readMessage(2000ms);
        ASSERT_TRUE(msg) << msg.error().text;
        EXPECT_EQ(msg->opcode, kWsText);
        EXPECT_EQ(msg->data, "right behind");
        // Saved while the peer still exists, because the head is compared after the block.
        url = peer.url("?room=7");
        port = peer.port();
    }
    // The peer's thread has ended here, so its copy of the head is complete.
    std::string key = PeerConn::headerValue(head, "Sec-WebSocket-Key");
    // A key of 16 bytes is 24 characters in base64: 15 bytes give 20, and the last byte gives two
    // more and the == padding.
    EXPECT_EQ(key.size(), 24u);
    EXPECT_TRUE(key.ends_with("=="));
    auto u = *parseWsUrl(url);
    // The key is taken from the received head, so everything else can be compared byte for byte
    // with what wsRequestHead builds.
    EXPECT_EQ(head, wsRequestHead(u, key, {{"Origin", {"https://kick.com"}}}));
    EXPECT_TRUE(head.starts_with("GET /?room=7 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n"));
}

TEST(WsDial, FailedHandshakes) {
    struct Row {
        const char* name;
        std::function<std::string(const std::string& key)> reply;  // "" closes without a reply
        std::string want;
    } rows[] = {
        {"status 200", [](auto&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi"); }, "server said 200 OK"},
        {"status 403", [](auto&) { return std::string("HTTP/1.1 403 Forbidden\r\n\r\n"); }, "server said 403 Forbidden"},
        {"wrong accept",
         [](auto&) { return std::string("HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: xyz=\r\n\r\n"); },
         "bad websocket handshake"},
        {"missing accept", [](auto&) { return std::string("HTTP/1.1 101 Switching Protocols\r\n\r\n"); }, "bad websocket handshake"},
        {"accept of another key",
         [](auto&) { return "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: " + wsAcceptFor("AAAAAAAAAAAAAAAAAAAAAA==") + "\r\n\r\n"; },
         "bad websocket handshake"},
        {"reply head over 64 KiB",
         [](auto& key) {
             // The accept value is right for this key, so only the size can make the handshake
             // fail: the padding alone is 70000 bytes, over the 65536 of 64 KiB.
             return "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: " + wsAcceptFor(key) + "\r\nX-Pad: " +
                    std::string(70000, 'a') + "\r\n\r\n";
         },
         "handshake reply too big"},
        {"no HTTP at all", [](auto&) { return std::string("SSH-2.0-OpenSSH_9.2\r\n\r\n"); }, "bad websocket handshake"},
        {"peer hangs up", [](auto&) { return std::string(); }, "it closed the connection without answering"},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        bool clientClosed = false;
        {
            RawPeer peer([&](PeerConn& c) {
                // The head is read first because some replies are computed from the client's key.
                std::string head = c.readHead();
                std::string reply = r.reply(PeerConn::headerValue(head, "Sec-WebSocket-Key"));
                if (reply.empty()) return;
                c.write(reply);
                // Waits for the client to hang up, which shows that a failed dial doesn't leave
                // its socket open. The result is read only after the peer's block has ended.
                clientClosed = c.readsEof();
            });
            auto conn = wsDial(peer.url(), {}, kDialTimeout);
            ASSERT_FALSE(conn);
            EXPECT_EQ(conn.error(), r.want);
        }
        // In the hang-up row the callback returns before it sets clientClosed, so there is nothing
        // to check.
        if (r.name != std::string_view("peer hangs up")) EXPECT_TRUE(clientClosed) << "the client keeps the connection after a failed handshake";
    }
}

TEST(WsDial, HandshakeTimesOut) {
    RawPeer peer([](PeerConn& c) {
        c.readHead();
        c.readsEof();  // answers nothing; waits for the client to give up
    });
    auto t0 = Clock::now();
    auto conn = wsDial(peer.url(), {}, 300ms);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error(), "it didn't answer in time");
    // The lower bound is 50 ms below the limit to allow for timer rounding. The upper one is wide
    // enough for a slow machine, yet still shows that the 300 ms limit ended the wait.
    EXPECT_GE(msSince(t0), 250);
    EXPECT_LT(msSince(t0), 3000);
}

TEST(WsDial, NetworkFailuresInPlainWords) {
    unsigned short closedPort = 0;
    {
        boost::asio::io_context ioc;
        // Port 0 lets the system pick a free port. The acceptor is destroyed at the end of this
        // block, so the number is then known but nothing listens on it.
        boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
        closedPort = a.local_endpoint().port();
    }
    auto refused = wsDial("ws://127.0.0.1:" + std::to_string(closedPort) + "/", {}, kDialTimeout);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the connection was refused");

    RawPeer peer([](PeerConn& c) {
        // Once the head has been read, the client has connected and sent its request, so the reset
        // reaches it while it waits for the reply.
        c.readHead();
        c.reset();
    });
    auto reset = wsDial(peer.url(), {}, kDialTimeout);
    ASSERT_FALSE(reset);
    EXPECT_EQ(reset.error(), "the connection was cut off");
}

TEST(WsWrite, LengthFormsAreMaskedAndIntact) {
    struct Row {
        std::size_t len;
        // The 7-bit length field of the frame header. Up to 125 it is the length itself, 126 says
        // that a 16-bit length follows and 127 a 64-bit one. The rows sit on the edges: 65535 is
        // the last length with code 126, and 65536 needs 127.
        int wantCode;
    } rows[] = {{0, 0}, {125, 125}, {126, 126}, {65535, 126}, {65536, 127}};
    std::vector<PeerConn::Frame> got;
    {
        RawPeer peer([&](PeerConn& c) {
            c.acceptUpgrade();
            // Reads as many frames as the test writes, so the callback ends by itself once the
            // last one is in.
            for (std::size_t i = 0; i < std::size(rows); ++i) got.push_back(c.readFrame());
        });
        auto conn = dialOrFail(peer.url());
        ASSERT_TRUE(conn);
        for (auto& r : rows) {
            std::string payload(r.len, '\0');
            // The alphabet repeats, so index 27 holds 'b'. A lost or doubled byte shows up at the
            // index where it happens.
            for (std::size_t i = 0; i < r.len; ++i) payload[i] = static_cast<char>('a' + i % 26);
            std::string copy = payload;
            // The result is an error value: false means the frame was written. Client frames must
            // be masked, and masking the caller's bytes in place would show in the comparison with
            // the copy.
            EXPECT_FALSE(conn->write(kWsBinary, payload));
            EXPECT_EQ(payload, copy) << "the caller's buffer changed";
        }
    }
    // Ends the test on a short list, because the loop pairs each frame with the row at the same
    // index.
    ASSERT_EQ(got.size(), std::size(rows));
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE("length " + std::to_string(rows[i].len));
        EXPECT_TRUE(got[i].ok);
        EXPECT_TRUE(got[i].fin);
        EXPECT_TRUE(got[i].masked);
        EXPECT_EQ(got[i].opcode, kWsBinary);
        EXPECT_EQ(got[i].lengthCode, rows[i].wantCode);
        EXPECT_EQ(got[i].payload.size(), rows[i].len);
        // Reports the first difference only. One expectation per byte could fill the log with
        // 65536 failures.
        for (std::size_t k = 0; k < got[i].payload.size(); ++k)
            if (got[i].payload[k] != static_cast<char>('a' + k % 26)) {
                ADD_FAILURE() << "payload differs at " << k;
                break;
            }
    }
}

TEST(WsWrite, ConcurrentWritersNeverInterleave) {
    constexpr int kThreads = 4, kFrames = 60;
    // The peer's thread alone touches the counts and the flag until the block ends, so they need
    // no lock.
    std::map<char, int> counts;
    bool allIntact = true;
    {
        RawPeer peer([&](PeerConn& c) {
            c.acceptUpgrade();
            for (int i = 0; i < kThreads * kFrames; ++i) {
                auto f = c.readFrame();
                // Each writer repeats one letter of its own. A second letter in a payload, or a
                // frame that can't be read, means that two writes were mixed.
                if (!f.ok || f.payload.empty() || f.payload.find_first_not_of(f.payload[0]) != std::string::npos) {
                    allIntact = false;
                    // After a bad frame the start of the next one is unknown, so reading on would
                    // tell nothing.
                    return;
                }
                ++counts[f.payload[0]];
            }
        });
        auto conn = dialOrFail(peer.url());
        ASSERT_TRUE(conn);
        std::vector<std::thread> writers;
        // Sizes follow 1 + (i * 7919) % 90000: i = 0 gives 1 byte, i = 1 gives 7920 and i = 9
        // gives 71272, one for each length form. The added 1 keeps payloads from being empty, as
        // the peer knows the writer by the first byte. The thread number is captured by value
        // because the loop goes on changing it.
        for (int t = 0; t < kThreads; ++t)
            writers.emplace_back([&, t] {
                // Sizes across all three length forms, so frames take several socket writes.
                for (int i = 0; i < kFrames; ++i)
                    EXPECT_FALSE(conn->write(kWsText, std::string(static_cast<std::size_t>(1 + (i * 7919) % 90000), static_cast<char>('A' + t))));
            });
        // All writes have to be finished before the connection and the peer are destroyed at the
        // end of the block.
        for (auto& w : writers) w.join();
    }
    EXPECT_TRUE(allIntact);
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(counts[static_cast<char>('A' + t)], kFrames);
}

// False as the third argument of frameBytes marks a frame that others should follow. Each row
// needs just one readMessage call, which has to pass over pongs and unfinished parts until a
// message is complete.
TEST(WsRead, Messages) {
    // Over 65535 bytes, so this fragment needs the 64-bit length, while the 300 bytes sent before
    // it need the 16-bit one.
    const std::string bigFragment(70000, 'f');
    struct Row {
        const char* name;
        std::string frames;
        // A message in fragments is reported with the opcode of its first frame, not that of the
        // continuations.
        int wantOpcode;
        std::string wantData;
    } rows[] = {
        {"masked server frame is accepted and unmasked", frameBytes(kWsText, "hello", true, true), kWsText, "hello"},
        {"text in three fragments",
         frameBytes(kWsText, "Hel", false) + frameBytes(kWsContinuation, "lo ", false) + frameBytes(kWsContinuation, "world"),
         kWsText, "Hello world"},
        {"pong skipped", frameBytes(kWsPong, "x") + frameBytes(kWsBinary, "bin"), kWsBinary, "bin"},
        {"new data frame drops the unfinished message", frameBytes(kWsText, "ab", false) + frameBytes(kWsBinary, "cd"), kWsBinary, "cd"},
        {"reserved opcode starts a message", frameBytes(3, "r"), 3, "r"},
        {"continuation with nothing under way", frameBytes(kWsContinuation, "zz"), kWsContinuation, "zz"},
        {"16- and 64-bit lengths", frameBytes(kWsBinary, std::string(300, 's'), false) + frameBytes(kWsContinuation, bigFragment),
         kWsBinary, std::string(300, 's') + bigFragment},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        RawPeer peer([&](PeerConn& c) {
            c.acceptUpgrade();
            c.write(r.frames);
            // Keeps the socket open until the client closes, so the end of the connection can't be
            // what ends the read.
            c.readsEof();
        });
        auto conn = dialOrFail(peer.url());
        ASSERT_TRUE(conn);
        auto msg = conn->readMessage(2000ms);
        ASSERT_TRUE(msg) << msg.error().text;
        EXPECT_EQ(msg->opcode, r.wantOpcode);
        EXPECT_EQ(msg->data, r.wantData);
        // Releases the peer from readsEof, so its thread can finish before the next row.
        conn->close();
    }
}

TEST(WsRead, PingBetweenFragmentsIsAnsweredWithoutDisturbingTheMessage) {
    PeerConn::Frame pong;
    {
        RawPeer peer([&](PeerConn& c) {
            c.acceptUpgrade();
            c.write(frameBytes(kWsText, "ab", false) + frameBytes(kWsPing, "p1") + frameBytes(kWsContinuation, "cd"));
            // The test itself writes nothing, so this frame must come from inside readMessage,
            // which answers the ping while it is still collecting the message.
            pong = c.readFrame();
        });
        auto conn = dialOrFail(peer.url());
        ASSERT_TRUE(conn);
        auto msg = conn->readMessage(2000ms);
        ASSERT_TRUE(msg) << msg.error().text;
        EXPECT_EQ(msg->data, "abcd");
    }
    EXPECT_TRUE(pong.ok);
    EXPECT_EQ(pong.opcode, kWsPong);
    EXPECT_TRUE(pong.masked);
    EXPECT_EQ(pong.payload, "p1");
}

TEST(WsRead, CloseFrames) {
    struct Row {
        const char* name;
        // The first two bytes are the code, high byte first: 0x0f 0xa4 is 15 * 256 + 164 = 4004.
        // The rest is the reason.
        std::string payload;
        // 1005 stands for "no code received". The protocol doesn't allow it in a frame, so those
        // rows expect an empty echo.
        int wantCode;
        std::string wantReason;
        std::string wantText;
        // The answer repeats the code but leaves out the reason.
        std::string wantEcho;
    } rows[] = {
        {"code and reason", std::string("\x0f\xa4x", 3), 4004, "x", "closed (4004 x)", std::string("\x0f\xa4", 2)},
        {"empty payload", "", 1005, "", "closed (1005 )", ""},
        {"one byte is no code", "\x03", 1005, "", "closed (1005 )", ""},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        PeerConn::Frame echo;
        {
            RawPeer peer([&](PeerConn& c) {
                c.acceptUpgrade();
                c.write(frameBytes(kWsClose, r.payload));
                echo = c.readFrame();
            });
            auto conn = dialOrFail(peer.url());
            ASSERT_TRUE(conn);
            auto msg = conn->readMessage(2000ms);
            ASSERT_FALSE(msg);
            ASSERT_TRUE(msg.error().close);
            EXPECT_EQ(msg.error().close->code, r.wantCode);
            EXPECT_EQ(msg.error().close->reason, r.wantReason);
            EXPECT_EQ(msg.error().text, r.wantText);
            conn->close();
        }
        EXPECT_TRUE(echo.ok);
        EXPECT_EQ(echo.opcode, kWsClose);
        EXPECT_TRUE(echo.masked);
        EXPECT_EQ(echo.payload, r.wantEcho);
    }
}

TEST(WsRead, SizeLimits) {
    // A frame header alone is sent for the refused cases: the read must fail before any payload.
    auto header64 = [](int opcode, std::uint64_t len, bool fin = true) {
        std::string h;
        h += static_cast<char>((fin ? 0x80 : 0) | opcode);
        h += static_cast<char>(127);
        // Network order, highest byte first: 33554433, which is 32 MiB + 1, ends in the bytes 02
        // 00 00 01.
        for (int s = 56; s >= 0; s -= 8) h += static_cast<char>((len >> s) & 0xff);
        return h;
    };
    // Half the limit. Followed by a continuation of half + 1 it makes 32 MiB + 1, so the message
    // is one byte too long though neither frame is. The check must add up the fragments.
    const std::string half(16 * 1024 * 1024, 'h');
    // The row with all 64 length bits set is there because a signed reading would make it -1,
    // which passes a plain upper limit.
    struct Row {
        const char* name;
        std::function<void(PeerConn&)> send;
        bool wantOk;
        std::size_t wantSize;
    } rows[] = {
        {"frame of 32 MiB + 1 refused", [&](PeerConn& c) { c.write(header64(kWsBinary, kWsMaxMessage + 1)); }, false, 0},
        {"length taken as unsigned", [&](PeerConn& c) { c.write(header64(kWsBinary, ~0ull)); }, false, 0},
        {"message over 32 MiB in fragments refused",
         [&](PeerConn& c) { c.write(frameBytes(kWsBinary, half, false) + header64(kWsContinuation, half.size() + 1)); }, false, 0},
        {"frame of exactly 32 MiB accepted",
         [&](PeerConn& c) { c.write(header64(kWsBinary, kWsMaxMessage) + std::string(kWsMaxMessage, 'x')); }, true, kWsMaxMessage},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        RawPeer peer([&](PeerConn& c) {
            c.acceptUpgrade();
            r.send(c);
            // The socket stays open with no payload sent, so a client that went on to read one
            // would hang here until its time-out.
            c.readsEof();
        });
        auto conn = dialOrFail(peer.url());
        ASSERT_TRUE(conn);
        auto t0 = Clock::now();
        auto msg = conn->readMessage(10000ms);
        EXPECT_EQ(bool(msg), r.wantOk);
        if (msg) EXPECT_EQ(msg->data.size(), r.wantSize);
        else EXPECT_EQ(msg.error().text, "message too big");
        // Half of the 10 s given to the read, so a failure by time-out can't pass for a refusal.
        if (!r.wantOk) EXPECT_LT(msSince(t0), 5000) << "waited for a payload it should never read";
        conn->close();
    }
}

TEST(WsRead, TimeoutIsPerFrameAndPingsKeepTheReadAlive) {
    // Scaled down from minutes: pings every 150 ms against a 1 s read time-out, for 1.5 s. The
    // wide margin keeps a loaded machine's scheduling delays from looking like a lost ping.
    int pongs = 0;
    {
        RawPeer peer([&](PeerConn& c) {
            c.acceptUpgrade();
            for (int i = 0; i < 10; ++i) {
                std::this_thread::sleep_for(150ms);
                c.write(frameBytes(kWsPing, "k"));
                // Each ping waits for its answer, so the next one is sent only after the client
                // has dealt with the last.
                if (c.readFrame().opcode == kWsPong) ++pongs;
            }
            c.write(frameBytes(kWsText, "done"));
            c.readsEof();
        });
        auto conn = dialOrFail(peer.url());
        ASSERT_TRUE(conn);
        // The text arrives after about 1500 ms, more than the limit given here. The call can
        // succeed only if each ping starts the limit anew.
        auto msg = conn->readMessage(1000ms);
        ASSERT_TRUE(msg) << msg.error().text;
        EXPECT_EQ(msg->data, "done");
        // Nothing more comes: the time-out ends the next read.
        auto t0 = Clock::now();
        auto quiet = conn->readMessage(200ms);
        ASSERT_FALSE(quiet);
        EXPECT_EQ(quiet.error().text, "read: i/o timeout");
        EXPECT_GE(msSince(t0), 150);
        EXPECT_LT(msSince(t0), 3000);
        conn->close();
    }
    EXPECT_EQ(pongs, 10);
}

TEST(WsClose, FromAnotherThreadEndsABlockedRead) {
    PeerConn::Frame closeFrame;
    bool eofAfter = false;
    {
        RawPeer peer([&](PeerConn& c) {
            c.acceptUpgrade();
            closeFrame = c.readFrame();
            eofAfter = c.readsEof();
        });
        auto conn = dialOrFail(peer.url());
        ASSERT_TRUE(conn);
        // The lambda holds its own copy of the shared pointer, so the connection stays alive for
        // as long as this thread uses it.
        std::thread closer([conn] {
            // Gives the main thread time to block in the read before the close comes.
            std::this_thread::sleep_for(200ms);
            EXPECT_FALSE(conn->close());
        });
        auto t0 = Clock::now();
        auto msg = conn->readMessage(0ms);  // no time-out: only the close can end it
        // Joined before the first ASSERT, because returning from the test with a thread still
        // joinable would terminate the program.
        closer.join();
        ASSERT_FALSE(msg);
        EXPECT_EQ(msg.error().text, "read: use of closed network connection");
        EXPECT_LT(msSince(t0), 3000);
        EXPECT_TRUE(conn->close()) << "a second close reports the connection closed";
        EXPECT_TRUE(conn->write(kWsText, "late"));
    }
    EXPECT_TRUE(closeFrame.ok);
    EXPECT_EQ(closeFrame.opcode, kWsClose);
    EXPECT_TRUE(closeFrame.masked);
    // 0x03 0xe8 is 3 * 256 + 232 = 1000, the code for a normal closure, with no reason after it.
    EXPECT_EQ(closeFrame.payload, std::string("\x03\xe8", 2));
    EXPECT_TRUE(eofAfter);
}

TEST(WsRead, PeerGoneIsEof) {
    RawPeer peer([](PeerConn& c) {
        c.acceptUpgrade();
        // The header 81 05 announces a final text frame of five bytes, but only "he" follows. The
        // count of 4 covers the header and those two bytes, and then the callback returns.
        c.write(std::string("\x81\x05he", 4));  // a frame cut short
    });
    auto conn = dialOrFail(peer.url());
    ASSERT_TRUE(conn);
    auto msg = conn->readMessage(2000ms);
    ASSERT_FALSE(msg);
    EXPECT_EQ(msg.error().text, "unexpected EOF");
    // The first error tells of a frame that was broken off. A later read has no frame under way,
    // so it reports a plain end.
    auto again = conn->readMessage(2000ms);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text, "EOF");
}

}  // namespace
}  // namespace tolvane
