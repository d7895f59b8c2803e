// WebSocket client against a real peer: the npm `ws` server run by node, plain and over TLS with a
// certificate made here and trusted through SSL_CERT_FILE.
#include "connections/ws_client.hpp"

#include "common/file_util.hpp"
#include "common/json.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include <unistd.h>

namespace tolvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

/// The fixture server in a node process of its own; it ends when its standard input closes.
class NodePeer {
public:
    // Starts node and waits for it to write its port number to a file. It looks up to 200 times
    // with 50 ms between, about 10 s in all. If the file never appears, the port stays 0 and SetUp
    // reports it.
    NodePeer(const fs::path& dir, const std::string& name, const std::string& tlsArgs) {
        portFile_ = dir / (name + ".port");
        // With exec, node takes the place of the shell, so the pipe is node's own standard input
        // and pclose waits for node itself. The TLS arguments are added unquoted because the
        // caller passes two paths that are already quoted, or nothing for the plain server.
        std::string cmd = "exec node '" + std::string(TOLVANE_FIXTURES) + "/ws-peer.mjs' '" + portFile_.string() + "' " + tlsArgs;
        pipe_ = popen(cmd.c_str(), "w");
        for (int i = 0; i < 200 && pipe_; ++i) {
            if (auto text = readFileBytes(portFile_)) {
                port_ = std::atoi(text->c_str());
                break;
            }
            std::this_thread::sleep_for(50ms);
        }
    }
    ~NodePeer() {
        // Closing the pipe ends node's standard input, and pclose then waits until the process is
        // gone. The pipe is null if popen failed.
        if (pipe_) pclose(pipe_);
    }
    int port() const { return port_; }

private:
    fs::path portFile_;
    FILE* pipe_ = nullptr;
    int port_ = 0;
};

class WsPeerTest : public ::testing::Test {
protected:
    // Runs once for the suite, so the tests share one certificate and two servers.
    static void SetUpTestSuite() {
        // The process number keeps test runs at the same time out of each other's files.
        dir_ = fs::temp_directory_path() / ("tolvane-wspeer-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        cert_ = (dir_ / "cert.pem").string();
        std::string key = (dir_ / "key.pem").string();
        // Self-signed, and valid for the name localhost alone. The certificate test relies on this
        // when it dials the same server as 127.0.0.1.
        std::string openssl = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                              "-subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout '" +
                              key + "' -out '" + cert_ + "' >/dev/null 2>&1";
        ASSERT_EQ(std::system(openssl.c_str()), 0) << "openssl could not make a certificate";
        plain_ = new NodePeer(dir_, "plain", "");
        tls_ = new NodePeer(dir_, "tls", "'" + cert_ + "' '" + key + "'");
    }
    static void TearDownTestSuite() {
        // The servers are stopped first, as their port files and the certificate lie in the
        // directory removed below.
        delete plain_;
        delete tls_;
        // With an error code remove_all reports a failure there instead of throwing, so a leftover
        // file doesn't break the run.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // Sets the trusted certificate before each test, because CertificateChecks changes the
    // variable for the whole process.
    void SetUp() override {
        ASSERT_NE(plain_->port(), 0) << "the node ws peer did not start";
        ASSERT_NE(tls_->port(), 0) << "the node ws peer over TLS did not start";
        ::setenv("SSL_CERT_FILE", cert_.c_str(), 1);
    }

    // The host is a parameter so that a test can reach the TLS server by a name its certificate
    // doesn't hold.
    static std::string url(bool tls, const std::string& host, const std::string& path) {
        return (tls ? "wss://" : "ws://") + host + ":" + std::to_string(tls ? tls_->port() : plain_->port()) + path;
    }
    static std::shared_ptr<WsConn> dial(bool tls, const std::string& path, const WsHeaders& h = {}) {
        auto c = wsDial(url(tls, "localhost", path), h, 5000ms);
        EXPECT_TRUE(c) << (c ? "" : c.error());
        return c ? *c : nullptr;
    }

    static inline fs::path dir_;
    static inline std::string cert_;
    static inline NodePeer* plain_ = nullptr;
    static inline NodePeer* tls_ = nullptr;
};

TEST_F(WsPeerTest, EchoesEveryLengthFormPlainAndOverTls) {
    // Both sides of each change in length form, and 1 MiB, which over TLS takes at least 64
    // records of at most 16 KiB.
    const std::size_t sizes[] = {0, 1, 125, 126, 65535, 65536, 1 << 20};
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "wss" : "ws");
        auto conn = dial(tls, "/echo");
        ASSERT_TRUE(conn);
        for (std::size_t n : sizes) {
            SCOPED_TRACE(n);
            // Odd sizes go out as binary and even ones as text, so 125 and 126 cover both kinds.
            int opcode = n % 2 ? kWsBinary : kWsText;
            std::string payload(n, '\0');
            // Letters only, so the text frames are valid UTF-8. The step of 31 gives a, f, k and
            // so on, and runs through all 26 letters before it repeats.
            for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<char>('a' + (i * 31) % 26);
            ASSERT_FALSE(conn->write(opcode, payload));
            auto msg = conn->readMessage(5000ms);
            ASSERT_TRUE(msg) << msg.error().text;
            EXPECT_EQ(msg->opcode, opcode);
            // Compared inside EXPECT_TRUE so that a failure doesn't print up to 1 MiB of payload.
            EXPECT_TRUE(msg->data == payload);
        }
        EXPECT_FALSE(conn->close());
    }
}

TEST_F(WsPeerTest, PeerSeesTheHandshakeHeaders) {
    auto conn = dial(true, "/headers?x=1", {{"Origin", {"https://kick.com"}}});
    ASSERT_TRUE(conn);
    auto msg = conn->readMessage(5000ms);
    ASSERT_TRUE(msg) << msg.error().text;
    auto seen = json::parse(msg->data);
    ASSERT_TRUE(seen && seen->is_object());
    // Node gives header names in lower case, so they are looked up that way. The reference points
    // into the parsed value, which has to outlive it.
    const auto& h = seen->at("headers").as_object();
    EXPECT_EQ(seen->at("url").as_string(), "/headers?x=1");
    EXPECT_EQ(h.at("origin").as_string(), "https://kick.com");
    EXPECT_EQ(h.at("user-agent").as_string(), kBrowserUserAgent);
    EXPECT_EQ(h.at("host").as_string(), "localhost:" + std::to_string(tls_->port()));
    conn->close();
}

TEST_F(WsPeerTest, FragmentsWithAPingBetween) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "wss" : "ws");
        auto conn = dial(tls, "/fragments");
        ASSERT_TRUE(conn);
        auto msg = conn->readMessage(5000ms);
        ASSERT_TRUE(msg) << msg.error().text;
        EXPECT_EQ(msg->opcode, kWsText);
        EXPECT_EQ(msg->data, "Hello world");
        auto answer = conn->readMessage(5000ms);
        ASSERT_TRUE(answer) << answer.error().text;
        EXPECT_EQ(answer->data, "pong between");
        conn->close();
    }
}

TEST_F(WsPeerTest, PeerCloseCarriesItsCodeAndReason) {
    auto conn = dial(true, "/close");
    ASSERT_TRUE(conn);
    auto msg = conn->readMessage(5000ms);
    ASSERT_FALSE(msg);
    ASSERT_TRUE(msg.error().close);
    EXPECT_EQ(msg.error().close->code, 4004);
    EXPECT_EQ(msg.error().close->reason, "bye");
    EXPECT_EQ(msg.error().text, "closed (4004 bye)");
    conn->close();
}

TEST_F(WsPeerTest, WritersOnSeveralThreadsWhileReading) {
    // The peer ends the connection on any malformed frame, so interleaved writes would show.
    constexpr int kThreads = 4, kEach = 50;
    auto conn = dial(true, "/echo");
    ASSERT_TRUE(conn);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                EXPECT_FALSE(conn->writeText(std::string(static_cast<std::size_t>(100 + i * 1500), static_cast<char>('A' + t))));
        });
    // Reading starts while the writers are still busy. They send 7370000 bytes in all, and if
    // nobody took the echoes, full socket buffers could bring both sides to a halt.
    std::map<char, int> counts;
    for (int i = 0; i < kThreads * kEach; ++i) {
        auto msg = conn->readMessage(5000ms);
        ASSERT_TRUE(msg) << msg.error().text;
        ASSERT_FALSE(msg->data.empty());
        EXPECT_EQ(msg->data.find_first_not_of(msg->data[0]), std::string::npos);
        // The order of the echoes depends on which thread got to write first, so only the number
        // for each letter is compared.
        ++counts[msg->data[0]];
    }
    for (auto& w : writers) w.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(counts[static_cast<char>('A' + t)], kEach);
    conn->close();
}

TEST_F(WsPeerTest, CertificateChecks) {
    struct Row {
        const char* name;
        std::string host;
        std::string trusted;  // SSL_CERT_FILE
        std::string want;     // start of the error
    } rows[] = {
        {"name not in the certificate", "127.0.0.1", cert_, "its security certificate isn't trusted (IP address mismatch)"},
        {"certificate not trusted", "localhost", (dir_ / "nothing.pem").string(), "its security certificate isn't trusted"},
    };
    // The first row trusts the right certificate, so only the name can fail. The second uses the
    // right name but a file that is never created, so only the trust can fail.
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        ::setenv("SSL_CERT_FILE", r.trusted.c_str(), 1);
        // Calls wsDial directly, because the fixture's dial always uses localhost and counts a
        // failed connection as a test failure.
        auto conn = wsDial(url(true, r.host, "/echo"), {}, 5000ms);
        ASSERT_FALSE(conn);
        EXPECT_TRUE(conn.error().starts_with(r.want)) << conn.error();
    }
}

}  // namespace
}  // namespace tolvane
