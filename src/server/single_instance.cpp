// The single-instance hand-over.
#include "server/single_instance.hpp"

#include "common/http_client.hpp"
#include "http/http_server.hpp"
#include "server/routes.hpp"

#include <thread>

namespace tolvane {

namespace {

constexpr std::chrono::milliseconds kPingTimeout{800};
constexpr std::chrono::milliseconds kQuitTimeout{2000};
constexpr std::chrono::milliseconds kPortPollInterval{200};
// 40 polls of 200 ms give the port 8 s to come free, on top of the quit request's own timeout.
constexpr int kPortPolls = 40;

std::string loopbackURL(int port, const char* path) { return "http://127.0.0.1:" + std::to_string(port) + path; }

}  // namespace

// Looks at the first 64 bytes only and splits off at most two words, so text after the version is
// ignored. The identity word followed by "2.3 extra" gives "2.3"; the identity word alone counts
// as version "1.0".
std::optional<std::string> versionFromPing(std::string_view reply) {
    reply = reply.substr(0, 64);
    std::vector<std::string_view> words;
    std::size_t i = 0;
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (i < reply.size() && words.size() < 2) {
        while (i < reply.size() && isSpace(reply[i])) ++i;
        std::size_t j = i;
        while (j < reply.size() && !isSpace(reply[j])) ++j;
        // Trailing whitespace leaves j equal to i at the end of the text, and no empty word is
        // stored.
        if (j > i) words.push_back(reply.substr(i, j - i));
        i = j;
    }
    if (words.empty() || words[0] != kIdentity) return std::nullopt;
    return words.size() > 1 ? std::string(words[1]) : std::string("1.0");
}

std::optional<std::string> runningCopy(int port) {
    OutboundRequest req;
    req.url = loopbackURL(port, "/api/ping");
    req.timeout = kPingTimeout;
    req.maxBody = 64;
    req.noProxy = true;
    auto reply = httpRequest(req);
    if (!reply) return std::nullopt;
    return versionFromPing(reply->body);
}

void closeOldCopy(int port) {
    OutboundRequest req;
    req.method = "POST";
    req.url = loopbackURL(port, "/api/quit");
    req.headers = {{"Content-Type", "text/plain"}};
    req.timeout = kQuitTimeout;
    req.maxBody = 0;
    req.noProxy = true;
    (void)httpRequest(req);

    // Never run: it exists only because an acceptor needs a context.
    boost::asio::io_context ioc;
    auto loopback = boost::asio::ip::make_address_v4("127.0.0.1");
    for (int i = 0; i < kPortPolls; ++i) {
        std::this_thread::sleep_for(kPortPollInterval);
        // Being able to listen is the proof that the port is free. The probe acceptor closes on
        // return, so the caller can bind the port itself. When all polls fail the function returns
        // just the same, without telling the caller.
        if (auto acceptor = http::listenTcp(ioc, loopback, static_cast<unsigned short>(port))) return;
    }
}

}  // namespace tolvane
