// Outbound HTTP on libcurl.
#include "common/http_client.hpp"

#include "common/net_failure.hpp"

#include <curl/curl.h>

#include <memory>

namespace tolvane {

namespace {

/// Bodies up to this size grow as they arrive; a longer one reserves its cap.
constexpr std::size_t kSmallBody = 256 * 1024;

// Where onData collects a reply. `body` is borrowed from the caller and must stay in place until
// the transfer ends; `max` is the most bytes kept.
struct Sink {
    std::string* body;
    std::size_t max;
    bool truncated = false;
};

// libcurl calls this for each piece of the body. Returning anything but `len` makes it end the
// transfer with CURLE_WRITE_ERROR, which httpRequest accepts when `truncated` is set.
std::size_t onData(char* ptr, std::size_t size, std::size_t n, void* user) {
    auto* sink = static_cast<Sink*>(user);
    std::size_t len = size * n;
    // A big body gets its whole cap at once: pages never written cost no memory, and the body is
    // never copied as it grows (doubling would hold the old and the new copy together).
    if (sink->body->size() + len > kSmallBody && sink->body->capacity() < sink->max) sink->body->reserve(sink->max);
    // Can't wrap below zero, because the body never grows past `max`. With max 1000 and 900 bytes
    // held, a 300-byte piece adds 100 and stops; a body of exactly 1000 is not truncated.
    std::size_t room = sink->max - sink->body->size();
    if (len > room) {
        sink->body->append(ptr, room);
        sink->truncated = true;
        return 0;  // stop the transfer; what we kept is the reply
    }
    sink->body->append(ptr, len);
    return len;
}

/// Keeps the reason phrase of each status line; after redirects the last one is the reply's.
std::size_t onHeader(char* ptr, std::size_t size, std::size_t n, void* user) {
    auto* reason = static_cast<std::string*>(user);
    std::string_view line(ptr, size * n);
    if (line.starts_with("HTTP/")) {
        reason->clear();
        // Skips the version and the code: "HTTP/1.1 404 Not Found" leaves "Not Found". A status
        // line without a phrase leaves the reason empty.
        std::size_t sp = line.find(' ');
        if (sp != std::string_view::npos) sp = line.find(' ', sp + 1);
        if (sp != std::string_view::npos) {
            line.remove_prefix(sp + 1);
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
            reason->assign(line);
        }
    }
    // The full length must be returned for ignored lines too, or libcurl aborts the transfer.
    return size * n;
}

/// A failed transfer in a streamer's words; curl's own text for the rare rest.
std::string failureText(CURLcode rc) {
    switch (rc) {
        case CURLE_COULDNT_CONNECT: return std::string(kNetRefused);
        case CURLE_OPERATION_TIMEDOUT: return std::string(kNetTimedOut);
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: return std::string(kNetNoAddress);
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE: return std::string(kNetCutOff);
        case CURLE_GOT_NOTHING: return std::string(kNetClosed);
        case CURLE_PEER_FAILED_VERIFICATION: return std::string(kNetUntrusted);
        case CURLE_SSL_CONNECT_ERROR: return std::string(kNetTlsFailed);
        default: return curl_easy_strerror(rc);
    }
}

// A line break would end the header early and start another one, and a NUL would cut the text
// short when httpRequest passes it on as a C string.
bool headerSafe(const std::string& s) {
    for (char c : s)
        if (c == '\r' || c == '\n' || c == '\0') return false;
    return true;
}

}  // namespace

// Call once at start, before other threads use libcurl.
void initHttpClient() { curl_global_init(CURL_GLOBAL_DEFAULT); }

// Blocks until the transfer ends. Any HTTP status counts as a reply, so a 404 is returned as a
// value; the error side is for requests that couldn't be made or completed.
std::expected<OutboundReply, std::string> httpRequest(const OutboundRequest& req) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return std::unexpected(std::string("could not start a request"));
    OutboundReply reply;
    Sink sink{&reply.body, req.maxBody};

    curl_slist* headers = nullptr;
    for (auto& [k, v] : req.headers) {
        if (!headerSafe(k) || !headerSafe(v)) {
            // The list has no owner until `headerList` takes it below, so this early return must
            // free it.
            curl_slist_free_all(headers);
            return std::unexpected(std::string("invalid header value"));
        }
        headers = curl_slist_append(headers, (k + ": " + v).c_str());
    }
    // libcurl keeps only the pointer to the list, so it has to live until curl_easy_perform
    // returns.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers, curl_slist_free_all);

    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    // Keeps libcurl from using signals for timeouts, which doesn't work well with several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Covers the whole transfer, redirects included, not just connecting.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    // libcurl may be built with other schemes, such as file; both the first address and redirects
    // are held to these two.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onData);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &reply.reason);
    // "*" matches every host, so proxies set in the environment are bypassed as well.
    if (req.noProxy) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    if (headerList) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());
    if (req.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
        // A POST without a body still goes through here, so that it is sent as a POST with length
        // 0. libcurl doesn't copy the body, and the explicit size lets it hold NUL bytes.
        if (req.method == "POST" || !req.body.empty()) {
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
        }
    }

    CURLcode rc = curl_easy_perform(h);
    reply.truncated = sink.truncated;
    // A write error with `truncated` set is onData's own stop at the cap, so the kept part is
    // returned as a reply.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.truncated))
        return std::unexpected(failureText(rc));
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
    return reply;
}

namespace {

// What the stream callback needs, all borrowed from httpGetStream's frame and valid only while
// that call runs.
struct StreamState {
    CURL* h;
    const std::function<bool(long, long long)>* onReply;
    const std::function<bool(std::string_view)>* onBody;
    StreamOutcome* out;
};

// Calls onReply at most once, guarded by `replied`, and returns whether to go on. It runs at the
// first piece of the body, when the status is known; libcurl drops the bodies of redirects it
// follows, so this is the final reply's status. The length stays -1 when the server gave none.
bool announceReply(StreamState& st) {
    if (st.out->replied) return true;
    st.out->replied = true;
    curl_easy_getinfo(st.h, CURLINFO_RESPONSE_CODE, &st.out->status);
    curl_off_t length = -1;
    curl_easy_getinfo(st.h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if ((*st.onReply)(st.out->status, static_cast<long long>(length))) return true;
    st.out->stopped = true;
    return false;
}

std::size_t onStreamData(char* ptr, std::size_t size, std::size_t n, void* user) {
    auto* st = static_cast<StreamState*>(user);
    std::size_t len = size * n;
    if (!announceReply(*st)) return 0;
    // An empty piece is not passed on; returning its length, 0, counts as success here.
    if (len == 0 || (*st->onBody)(std::string_view(ptr, len))) return len;
    st->out->stopped = true;
    return 0;
}

}  // namespace

// Both callbacks run on the calling thread, inside this call. The outcome has three ends:
// `stopped` when a callback said no, `error` when the transfer failed, neither when it completed.
StreamOutcome httpGetStream(const std::string& url, std::chrono::milliseconds timeout,
                            const std::function<bool(long status, long long length)>& onReply,
                            const std::function<bool(std::string_view piece)>& onBody) {
    StreamOutcome out;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) {
        out.error = "could not start a request";
        return out;
    }
    CURL* h = curl.get();
    StreamState st{h, &onReply, &onBody, &out};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onStreamData);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &st);
    CURLcode rc = curl_easy_perform(h);
    // Must come before the check of `rc`: a callback's refusal ends the transfer with a write
    // error, which would otherwise be reported as a failure.
    if (out.stopped) return out;
    if (rc != CURLE_OK) {
        // A reply whose head arrived but whose body then failed counts as replied.
        if (!out.replied) {
            // The status is 0 when no reply head came. When one did, `replied` is set without
            // calling onReply, as there is no body to offer.
            long status = 0;
            curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
            if (status != 0) {
                out.replied = true;
                out.status = status;
            }
        }
        out.error = failureText(rc);
        return out;
    }
    // A reply with an empty body, such as a 204, may never reach onStreamData, so onReply gets its
    // call here; after a body this does nothing.
    if (!announceReply(st)) return out;
    return out;
}

}  // namespace tolvane
