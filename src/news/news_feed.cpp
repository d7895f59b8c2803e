// News feed: fetch, cache and the /api/news reply.
#include "news/news_feed.hpp"

#include "common/file_util.hpp"
#include "common/http_client.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "http/reply.hpp"
#include "platform/platform.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstdlib>
#include <memory>

namespace tolvane::news {

namespace {

namespace net = boost::asio;
namespace fs = std::filesystem;

/// Longest reason phrase of a remote status line that is passed on.
constexpr std::size_t kMaxReasonLength = 60;

/// A JSON string literal for `s`, escaped by the one writer.
std::string jsonString(std::string_view s) { return json::toString(boost::json::value(boost::json::string_view(s.data(), s.size()))); }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

/// The end of the string literal that opens at `i` (just past its closing quote). `text` is valid JSON.
std::size_t skipString(std::string_view text, std::size_t i) {
    for (++i; i < text.size(); ++i) {
        if (text[i] == '\\') ++i;
        else if (text[i] == '"') return i + 1;
    }
    return text.size();
}

/// The end of the value that starts at `i`. `text` is valid JSON.
std::size_t skipValue(std::string_view text, std::size_t i) {
    char c = text[i];
    if (c == '"') return skipString(text, i);
    if (c == '{' || c == '[') {
        // One counter serves both bracket kinds, since valid JSON closes them in the right order.
        // Strings are skipped whole, so the brace inside {"a":"}"} isn't counted.
        int depth = 0;
        while (i < text.size()) {
            char d = text[i];
            if (d == '"') {
                i = skipString(text, i);
                continue;
            }
            if (d == '{' || d == '[') ++depth;
            else if ((d == '}' || d == ']') && --depth == 0) return i + 1;
            ++i;
        }
        return text.size();
    }
    while (i < text.size() && !isSpace(text[i]) && text[i] != ',' && text[i] != '}' && text[i] != ']') ++i;
    // A number, true, false or null ends before its delimiter, which is left for the caller to
    // read.
    return i;
}

/// Valid JSON text without white space between tokens, with "<", ">", "&", U+2028 and U+2029
/// inside strings escaped as the writer escapes them.
std::string compactRaw(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    bool inString = false;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (!inString) {
            if (isSpace(c)) continue;
            if (c == '"') inString = true;
            out += c;
            continue;
        }
        if (c == '\\') {
            out += c;
            // The escaped character is copied along with its backslash, so an escaped quote
            // doesn't switch inString off and existing escapes pass through unchanged.
            if (i + 1 < raw.size()) out += raw[++i];
        } else if (c == '"') {
            inString = false;
            out += c;
        } else if (c == '<') {
            out += "\\u003c";
        } else if (c == '>') {
            out += "\\u003e";
        } else if (c == '&') {
            out += "\\u0026";
        } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
            // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8. The loop itself steps over the
            // first byte, so two more are skipped here.
            out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

/// The status text of a reply that is not 2xx, as "404 Not Found".
std::string statusText(const OutboundReply& reply) {
    std::string text = std::to_string(reply.status);
    std::string_view reason = http::reasonPhrase(static_cast<unsigned>(reply.status));
    // The remote server's wording is used just for codes without a standard phrase, cut to the
    // limit; if it sent none, the number stands alone.
    if (reason == "Unknown") reason = std::string_view(reply.reason).substr(0, kMaxReasonLength);
    if (!reason.empty()) {
        text += ' ';
        text += reason;
    }
    return text;
}

// The value doesn't matter: "refresh", "refresh=1" and "refresh=0" all count as present. A pair
// without "=" is taken whole as the key, because find then returns npos.
bool hasQueryKey(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        if (auto key = percentDecode(pair.substr(0, pair.find('='))); key && *key == name) return true;
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return false;
}

/// Fetches run here rather than on the shared work pool, so a slow feed never holds up saves or uploads.
net::thread_pool& fetchPool() {
    // The pool is never deleted, as its destructor would join the threads and make program exit
    // wait for a running fetch.
    static auto* pool = new net::thread_pool(2);
    return *pool;
}

}  // namespace

std::expected<FeedObject, std::string> parseFeed(std::string_view text) {
    // The full parse is there to validate: the walk below has no error handling of its own and
    // skipString and skipValue depend on valid text. Keeping each value's text rather than the
    // parsed value preserves its spelling, so 1.50 isn't rewritten.
    auto parsed = json::parse(text);
    if (!parsed) return std::unexpected("the feed isn't valid JSON: " + parsed.error());
    if (!parsed->is_object()) return std::unexpected(std::string("the feed isn't a JSON object"));

    // Valid text of one object: walk its members and keep each value's own text.
    FeedObject feed;
    std::size_t i = 0;
    auto skipSpace = [&] {
        while (i < text.size() && isSpace(text[i])) ++i;
    };
    skipSpace();
    ++i;  // "{"
    for (;;) {
        skipSpace();
        if (i >= text.size() || text[i] == '}') break;
        std::size_t keyEnd = skipString(text, i);
        auto key = json::parse(text.substr(i, keyEnd - i));
        i = keyEnd;
        skipSpace();
        ++i;  // ":"
        skipSpace();
        std::size_t valueEnd = skipValue(text, i);
        if (key && key->is_string()) feed[std::string(key->as_string())] = compactRaw(text.substr(i, valueEnd - i));
        i = valueEnd;
        skipSpace();
        if (i < text.size() && text[i] == ',') ++i;
    }
    return feed;
}

std::string feedJSON(const FeedObject& feed) {
    std::string out = "{";
    for (const auto& [key, value] : feed) {
        // A length above 1 means a member already follows the "{". Values go in as they are, so
        // each must already be valid JSON text; keys are plain text and get quoted.
        if (out.size() > 1) out += ',';
        out += jsonString(key);
        out += ':';
        out += value;
    }
    out += '}';
    return out;
}

std::string newsFeedURL(const fs::path& dataDir) {
    if (auto text = readFileBytes(dataDir / std::string(kFeedFileName))) {
        // Trimming lets the file end in a newline. A file without an http or https address is
        // passed over in favour of the environment variable, then the default.
        std::string_view address = trimSpace(*text);
        if (address.starts_with("https://") || address.starts_with("http://")) return std::string(address);
    }
    if (const char* env = std::getenv(kFeedURLEnv); env && *env) return env;
    return std::string(kDefaultFeedURL);
}

std::expected<FeedObject, std::string> fetchNews(const std::string& address) {
    OutboundRequest req;
    req.url = address;
    req.timeout = kFetchTimeout;
    req.maxBody = kMaxFeedBytes;
    // This call blocks until the reply, an error or the timeout, so it belongs on fetchPool and
    // not on a connection's thread.
    auto reply = httpRequest(req);
    if (!reply) return std::unexpected(reply.error());
    if (reply->status < 200 || reply->status > 299) return std::unexpected(statusText(*reply));
    return parseFeed(reply->body);
}

NewsFeed::NewsFeed(fs::path dataDir, std::string_view builtin) : dataDir_(std::move(dataDir)) {
    // Built-in text that doesn't parse leaves builtin_ empty, and answers then hold just the
    // fetched members and the status fields.
    if (auto parsed = parseFeed(builtin)) builtin_ = std::move(*parsed);
}

std::string NewsFeed::answer(bool refresh) {
    FeedObject reply = builtin_;
    std::string address = newsFeedURL(dataDir_);

    bool fetch;
    {
        std::lock_guard lock(mu_);
        // lastAttempt_ is tested for a value before it is read. Reading the address anew on each
        // call means an edited address file triggers a fetch at once, without waiting for
        // kRefetchAfter.
        fetch = refresh || !lastAttempt_ || Clock::now() - *lastAttempt_ > kRefetchAfter || address != lastAddress_;
    }
    if (fetch) {
        // The mutex is not held during the fetch, so a slow feed doesn't block another call that
        // can answer from held_. Two overlapping calls may both fetch, and the later one to finish
        // sets the state.
        auto got = fetchNews(address);
        std::lock_guard lock(mu_);
        // Failed attempts are timed too, so an unreachable feed isn't asked again on every
        // request.
        lastAttempt_ = Clock::now();
        lastAddress_ = address;
        const fs::path cache = dataDir_ / std::string(kCacheFileName);
        if (got) {
            failure_.clear();
            held_ = std::move(*got);
            // The cache only helps an offline start: a failed write is logged, and the old cache stays.
            if (auto err = platform::writeFileAtomic(cache, feedJSON(*held_), fs::perms(0644)))
                logLine("news cache not saved: " + writeFailureReason(err->code) + " (" + err->text + ")");
        } else {
            failure_ = got.error();
            // The cache is read just when nothing is held; after an earlier success, a failed
            // fetch keeps the content already in memory.
            if (!held_) {
                if (auto text = readFileBytes(cache)) {
                    if (auto cached = parseFeed(*text)) held_ = std::move(*cached);
                }
            }
        }
    }

    bool live;
    std::string failure;
    {
        std::lock_guard lock(mu_);
        live = held_.has_value();
        // Merging is by top-level member: built-in {"a":1,"b":2} with held {"b":3} gives a = 1 and
        // b = 3. Nested objects are replaced whole.
        if (held_)
            for (const auto& [key, value] : *held_) reply[key] = value;
        failure = failure_;
    }
    // Written after the merge so that a feed member of the same name can't override it. Content
    // loaded from the cache counts as live too, with the failure reported beside it in "_error".
    reply["_live"] = live ? "true" : "false";
    if (!failure.empty()) reply["_error"] = jsonString(failure);
    return feedJSON(reply);
}

void addNewsRoute(http::RouteTable& table, App& app) {
    std::string_view builtin;
    if (const EmbeddedFile* f = app.web.open("news.json")) builtin = f->bytes();
    // The handler shares ownership, so the feed's state lasts from request to request for as long
    // as the route does.
    auto feed = std::make_shared<NewsFeed>(app.dataDir, builtin);
    table.add("GET /api/news", [feed](http::Exchange& ex) -> net::awaitable<void> {
        bool refresh = ex.req.hasQuery && hasQueryKey(ex.req.rawQuery, "refresh");
        NewsFeed* f = feed.get();
        // answer may wait on the network and disk, so it runs on fetchPool while this coroutine is
        // suspended; the reply is then built and sent back on the connection's own executor.
        std::string body = co_await net::co_spawn(
            fetchPool(), [f, refresh]() -> net::awaitable<std::string> { co_return f->answer(refresh); },
            net::use_awaitable);
        http::Response r;
        r.set("Content-Type", "application/json");
        r.set("Cache-Control", "no-store");
        body += '\n';
        r.setBody(std::move(body));
        co_await ex.send(std::move(r));
    });
}

}  // namespace tolvane::news
