// The quick-tunnel manager.
#include "publiclink/tunnel_manager.hpp"

#include "common/file_util.hpp"
#include "common/http_client.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "http/reply.hpp"
#include "platform/platform.hpp"
#include "server/app.hpp"

#include <boost/json/object.hpp>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

namespace tolvane {

namespace {

// Gets the Cloudflare helper onto disk, runs it against the local public port and turns its output
// into the status record. start() takes a new generation number and hands it to a detached
// runStart() thread, which finds or downloads the helper, launches it, waits for the address,
// probes it and then stays until the helper ends. That thread changes the status only after
// comparing its generation with gen_ under mu_, so a stop() or a later start() silences it. A
// HelperRun with its own mutex joins the start thread to the two threads that read the helper's
// output and await its exit.
constexpr std::string_view kDefaultDownloadBase = "https://github.com/cloudflare/cloudflared/releases/latest/download/";
constexpr std::string_view kDefaultDomain = "trycloudflare.com";

// Keeps a stub or a cut-off file from being run as the helper; applied to files already on disk
// and to a fresh download alike.
constexpr std::uintmax_t kMinHelperBytes = 1024 * 1024;
// The generation is checked before each piece is written, so this size also sets how much more may
// arrive before a stop is noticed.
constexpr std::size_t kDownloadPiece = 256 * 1024;
constexpr std::chrono::seconds kDownloadTimeout{300};
constexpr std::size_t kReadBuffer = 64 * 1024;
// Bounds the memory that output without a line break can take.
constexpr std::size_t kMaxLine = 1024 * 1024;
constexpr std::chrono::seconds kProbeTimeout{5};
constexpr std::chrono::milliseconds kProbePause{1500};
constexpr std::chrono::seconds kOutputDrain{2};

constexpr std::string_view kDownloadFailed = "couldn't download the Cloudflare helper. Check your internet connection";
constexpr const char* kDownloadStatus = "the Cloudflare helper download failed (error %ld)";
constexpr std::string_view kInterrupted = "the download was interrupted. Try again";
constexpr std::string_view kHelperNotSaved = "couldn't save the Cloudflare helper";
constexpr std::string_view kIncomplete = "the Cloudflare helper download was incomplete. Try again";
constexpr std::string_view kCannotStart = "couldn't start the Cloudflare helper. Your antivirus may have blocked it";
constexpr std::string_view kTooLong = "Cloudflare took too long to respond. Try again in a minute";
constexpr std::string_view kNoLink = "Cloudflare didn't give us a link. Check your internet connection and try again";
constexpr std::string_view kRefused =
    "Cloudflare refused to make a new link right now (too many requests). Try again in a few minutes";
constexpr std::string_view kStopped = "the TikTok link stopped working. Click Get TikTok link to make a new one";

// A variable that is set but empty counts as not set.
std::string envOr(const char* name, std::string_view builtIn) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : std::string(builtIn);
}

std::chrono::milliseconds envMillis(const char* name, std::chrono::milliseconds builtIn) {
    const char* v = std::getenv(name);
    if (!v || !*v) return builtIn;
    char* end = nullptr;
    long long n = std::strtoll(v, &end, 10);
    // The whole text has to be a positive number: "1500" gives 1500 ms, while "1500ms", "0" and
    // "-5" keep the built-in wait.
    return *end == '\0' && n > 0 ? std::chrono::milliseconds(n) : builtIn;
}

// Uses the overloads that report through an error code, so a missing or unreadable file gives
// false instead of an exception.
bool largerThanMinimum(const std::filesystem::path& p) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(p, ec)) return false;
    auto size = std::filesystem::file_size(p, ec);
    return !ec && size > kMinHelperBytes;
}

/// What the start task waits for: the address from the reader, or the helper's end.
struct HelperRun {
    // Guards every field below. The condition variable is notified for an address, the exit and
    // the end of the output, but not for a refusal, which is read only after one of those.
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::string> address;
    bool exited = false;
    // True when the address was stored before the exit was recorded. runStart() goes on only then,
    // since an address read later belongs to a helper that has already gone.
    bool addressFirst = false;
    /// The service turned the request down (it answers 429 with a page the helper cannot read).
    bool refused = false;
    /// The reader has reached the end of the helper's output.
    bool outputEnded = false;
};

/// What the helper prints when the quick-tunnel service refuses a new tunnel.
constexpr std::string_view kRefusedLine = "failed to unmarshal quick Tunnel";

/// Reads the helper's standard error to its end: logs each line and hands the first tunnel
/// address over. A line longer than the limit is cut there and the rest of it skipped.
void readHelperOutput(std::shared_ptr<platform::ChildProcess> child, std::shared_ptr<HelperRun> run,
                      std::string domain) {
    std::vector<char> buf(kReadBuffer);
    std::string line;
    bool skipping = false;
    // Handles one gathered line. A read may end in the middle of a line, so the text collects in
    // `line` across reads until a line break, the size limit or the end of the output.
    auto finish = [&] {
        while (!line.empty() && line.back() == '\r') line.pop_back();
        logLine("cloudflared: " + line);
        if (line.find(kRefusedLine) != std::string::npos) {
            std::lock_guard lock(run->mu);
            run->refused = true;
        }
        if (auto address = findTunnelAddress(line, domain)) {
            std::lock_guard lock(run->mu);
            // The first address stays for the whole run; later ones are logged but change nothing.
            if (!run->address) {
                run->address = std::move(*address);
                if (!run->exited) run->addressFirst = true;
                run->cv.notify_all();
            }
        }
        line.clear();
    };
    for (;;) {
        std::size_t n = child->readStderr(buf.data(), buf.size());
        if (n == 0) break;
        for (std::size_t i = 0; i < n; ++i) {
            char c = buf[i];
            if (c == '\n') {
                if (!skipping) finish();
                skipping = false;
                line.clear();
            } else if (!skipping) {
                line += c;
                if (line.size() >= kMaxLine) {
                    // The line is handled as it stands at the limit; `skipping` then drops
                    // characters up to the next line break, so the remainder isn't taken for a
                    // line of its own.
                    finish();
                    skipping = true;
                }
            }
        }
    }
    // A helper that ends without a final line break still gets its last words logged and searched.
    if (!line.empty() && !skipping) finish();
    std::lock_guard lock(run->mu);
    // Set after the last line has been handled, so whoever wakes on it already sees a refusal
    // found in that line.
    run->outputEnded = true;
    run->cv.notify_all();
}

}  // namespace

std::string tunnelStateJson(const TunnelState& st) {
    boost::json::object o;
    o["state"] = st.state;
    if (!st.url.empty()) o["url"] = st.url;
    if (!st.error.empty()) o["error"] = st.error;
    if (st.pct != 0) o["pct"] = st.pct;
    return json::toString(o);
}

TunnelSettings TunnelSettings::fromEnvironment() {
    TunnelSettings s;
    // The asset name for this platform is joined to the built-in base only; the environment
    // variable replaces the complete address.
    s.downloadUrl = envOr(kTunnelDownloadEnv, std::string(kDefaultDownloadBase) + platform::tunnelHelperAsset());
    s.domain = envOr(kTunnelDomainEnv, kDefaultDomain);
    // The member's own initial value is passed as the fallback, which keeps the default waits in
    // one place, the struct.
    s.addressWait = envMillis(kTunnelAddressWaitEnv, s.addressWait);
    s.probeWait = envMillis(kTunnelProbeWaitEnv, s.probeWait);
    return s;
}

std::optional<std::string> findTunnelAddress(std::string_view line, std::string_view domain) {
    constexpr std::string_view kScheme = "https://";
    // For "trycloudflare.com" this is "trycloudflare", which makes the API host to look for
    // "api.trycloudflare".
    const std::string_view firstLabel = domain.substr(0, domain.find('.'));
    for (std::size_t at = line.find(kScheme); at != std::string_view::npos; at = line.find(kScheme, at + 1)) {
        std::size_t end = at + kScheme.size();
        while (end < line.size() && ((line[end] >= 'a' && line[end] <= 'z') || (line[end] >= '0' && line[end] <= '9') ||
                                     line[end] == '-'))
            ++end;
        if (end == at + kScheme.size()) continue;
        std::string_view rest = line.substr(end);
        if (rest.size() <= domain.size() || rest[0] != '.' || rest.substr(1, domain.size()) != domain) continue;
        std::string_view match = line.substr(at, end + 1 + domain.size() - at);
        std::string apiHost = "api." + std::string(firstLabel);
        if (match.find(apiHost) != std::string_view::npos) return std::nullopt;
        return std::string(match);
    }
    return std::nullopt;
}

bool waitReachable(const std::string& url, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        OutboundRequest req;
        req.url = url;
        req.timeout = kProbeTimeout;
        req.maxBody = 64 * 1024;
        auto reply = httpRequest(req);
        if (reply && reply->status == 200) return true;
        auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) break;
        // The pause is cut to the time left, so sleeping doesn't overrun the limit. A try begun
        // just before the deadline still gets its full timeout: with a limit of 25 s, one started
        // at 24 s may last until about 29 s.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, kProbePause));
    }
    return false;
}

TunnelManager::TunnelManager(std::filesystem::path dataDir, TunnelSettings settings)
    : dataDir_(std::move(dataDir)), settings_(std::move(settings)) {}

// Taken up by the next launch: runStart() copies the port just before it starts the helper, so a
// change doesn't reach a helper that is already running.
void TunnelManager::setPublicPort(unsigned short port) {
    std::lock_guard lock(mu_);
    publicPort_ = port;
}

TunnelState TunnelManager::status() const {
    std::lock_guard lock(mu_);
    return st_;
}

// The check and the write share one lock, so no stop() can fall between them. The whole record is
// replaced: an address, error or percentage that isn't passed again is cleared, and a false result
// tells the task to give up.
bool TunnelManager::setIf(std::uint64_t gen, std::string state, std::string url, std::string error, int pct) {
    std::lock_guard lock(mu_);
    if (gen_ != gen) return false;
    st_ = TunnelState{std::move(state), std::move(url), std::move(error), pct};
    return true;
}

void TunnelManager::start() {
    std::uint64_t gen = 0;
    {
        std::lock_guard lock(mu_);
        // "idle" and "error" get past this. As the state becomes "starting" under the same lock,
        // two quick calls launch one task, not two.
        if (st_.state == "starting" || st_.state == "downloading" || st_.state == "ready") return;
        st_ = TunnelState{.state = "starting", .url = {}, .error = {}, .pct = 0};
        gen = ++gen_;
    }
    // The lock is released by now, and the task takes it again for its status changes. It works
    // through `this`, so the manager has to outlive it.
    std::thread([this, gen] { runStart(gen); }).detach();
}

void TunnelManager::stop() {
    std::function<void()> cancel;
    {
        std::lock_guard lock(mu_);
        // Moved out and called after the lock is released, so that killing the helper doesn't hold
        // up status() and the other users of mu_.
        cancel = std::move(cancel_);
        cancel_ = nullptr;
        cmd_.reset();
        st_ = TunnelState{};
        // Makes later status changes of the running task fail, so the end of the killed helper
        // isn't reported over "idle".
        ++gen_;
    }
    if (cancel) cancel();
}

// Takes the current generation instead of a new one: progress shows in the status, and a stop()
// during the download abandons it.
std::expected<std::filesystem::path, std::string> TunnelManager::findOrDownload() {
    std::uint64_t gen = 0;
    {
        std::lock_guard lock(mu_);
        gen = gen_;
    }
    return findOrDownloadFor(gen);
}

std::expected<std::filesystem::path, std::string> TunnelManager::findOrDownloadFor(std::uint64_t gen) {
    const std::string name = platform::tunnelHelperName();
    if (auto exe = platform::ownExecutable()) {
        auto beside = exe->parent_path() / name;
        if (largerThanMinimum(beside)) return beside;
    }
    const auto target = dataDir_ / name;
    if (largerThanMinimum(target)) return target;

    setIf(gen, "downloading");
    // The download grows under a ".part" name in the same folder and is renamed when complete, so
    // the search above doesn't find a half-written file under the final name.
    auto part = target;
    part += ".part";
    std::ofstream out;
    // The log keeps the system's words; the status says what wasn't saved and why.
    auto notSaved = [&part](const char* op, const std::error_code& ec) {
        logLine(std::string("cloudflared: ") + op + " " + pathToUtf8(part) + ": " + ec.message());
        return notSavedSentence(kHelperNotSaved, ec);
    };
    std::string writeError;
    std::string piece;
    std::uintmax_t written = 0;
    long long length = -1;
    bool abandoned = false;
    // A download that doesn't make it into place leaves no partial file behind; one abandoned for
    // a newer download leaves the file to that one.
    struct PartGuard {
        std::ofstream& out;
        const std::filesystem::path& part;
        const bool& abandoned;
        bool kept = false;
        ~PartGuard() {
            // Closed before the removal because Windows can refuse to delete a file that is still
            // open.
            if (out.is_open()) out.close();
            if (kept || abandoned) return;
            std::error_code ec;
            std::filesystem::remove(part, ec);
        }
    } guard{out, part, abandoned};

    // A stop (and perhaps a new start) since this download began abandons it before it writes
    // another piece into the file that a new download may be using.
    auto current = [&] {
        std::lock_guard lock(mu_);
        abandoned = gen_ != gen;
        return !abandoned;
    };
    // Writes the first `n` bytes of the buffer and drops them from it. False means either a stop
    // or a failed write; only the failed write fills `writeError`, which is how the checks after
    // the transfer tell them apart.
    auto flush = [&](std::size_t n) {
        if (!current()) return false;
        out.write(piece.data(), static_cast<std::streamsize>(n));
        if (!out) {
            writeError = notSaved("write", lastFileError());
            return false;
        }
        piece.erase(0, n);
        written += n;
        // Multiplied before dividing, since whole-number division would otherwise give 0 until the
        // end: 13107200 of 52428800 bytes gives 25. Without a known length the percentage stays 0.
        if (length > 0) setIf(gen, "downloading", {}, {}, static_cast<int>(written * 100 / static_cast<std::uintmax_t>(length)));
        return true;
    };
    auto outcome = httpGetStream(
        settings_.downloadUrl, kDownloadTimeout,
        [&](long status, long long contentLength) {
            if (status != 200 || !current()) return false;
            length = contentLength;
            // Cleared so that a stale value isn't reported as the cause; if opening fails and
            // leaves it at 0, "permission denied" is used instead.
            errno = 0;
            out.open(part, std::ios::binary | std::ios::trunc);
            if (!out) {
                writeError = notSaved("open", errno ? lastFileError() : std::make_error_code(std::errc::permission_denied));
                return false;
            }
            return true;
        },
        [&](std::string_view bytes) {
            piece.append(bytes);
            // Incoming chunks can have any size; they are regrouped here into pieces of fixed
            // size, and one large chunk may fill several.
            while (piece.size() >= kDownloadPiece)
                if (!flush(kDownloadPiece)) return false;
            return true;
        });
    if (!outcome.replied) return std::unexpected(std::string(kDownloadFailed));
    if (outcome.status != 200) return std::unexpected(strPrintf(kDownloadStatus, outcome.status));
    // A failed write or a stop can end the transfer from this side, so both are checked before the
    // transfer's own error, which would be shown as an interruption.
    if (!writeError.empty()) return std::unexpected(writeError);
    if (abandoned) return std::unexpected(std::string("stopped"));
    if (!outcome.error.empty()) return std::unexpected(std::string(kInterrupted));
    // The tail shorter than one piece is still in the buffer: a file of 600 KiB leaves 88 KiB to
    // write here.
    if (!piece.empty() && !flush(piece.size())) {
        if (!writeError.empty()) return std::unexpected(writeError);
        return std::unexpected(std::string("stopped"));
    }
    out.close();
    // Closing writes out what the stream still buffers, so a full disk may show up only now.
    if (!out) return std::unexpected(notSaved("close", lastFileError()));
    if (written < kMinHelperBytes) return std::unexpected(std::string(kIncomplete));
    std::error_code ec;
    // Done before the rename, so the helper already has its execute permission when it appears
    // under its final name.
    std::filesystem::permissions(part, std::filesystem::perms(0755), std::filesystem::perm_options::replace, ec);
    if (ec) return std::unexpected("chmod " + pathToUtf8(part) + ": " + ec.message());
    std::filesystem::rename(part, target, ec);
    if (ec) return std::unexpected("rename " + pathToUtf8(part) + " " + pathToUtf8(target) + ": " + ec.message());
    guard.kept = true;
    return target;
}

void TunnelManager::runStart(std::uint64_t gen) {
    auto helper = findOrDownloadFor(gen);
    if (!helper) {
        // After a stop the error is "stopped", but the generation has moved on by then, so setIf()
        // drops it.
        setIf(gen, "error", {}, helper.error());
        return;
    }
    if (!setIf(gen, "starting")) return;

    unsigned short port = 0;
    {
        std::lock_guard lock(mu_);
        port = publicPort_;
    }
    auto started = platform::startChild({pathToUtf8(*helper), "tunnel", "--no-autoupdate", "--url",
                                         strPrintf("http://127.0.0.1:%d", port)});
    if (!started) {
        logLine("cloudflared: couldn't start " + pathToUtf8(*helper) + ": " + started.error());
        setIf(gen, "error", {}, std::string(kCannotStart));
        return;
    }
    std::shared_ptr<platform::ChildProcess> child = *started;
    {
        // The check and the registration share one lock: a stop() before it shows in gen_, and one
        // after it finds `cancel_` set, so no helper is left running between the two.
        std::lock_guard lock(mu_);
        if (gen_ != gen) {
            // Stopped while the helper was being found or started: it must not run on.
            child->kill();
            return;
        }
        cmd_ = child;
        cancel_ = [child] { child->kill(); };
    }

    auto run = std::make_shared<HelperRun>();
    // Reads until the output ends, even after the address is known, because a helper whose pipe is
    // full would block on its next line. The shared `run` stays alive for this thread when
    // runStart() returns early.
    std::thread(readHelperOutput, child, run, settings_.domain).detach();
    // Awaits the exit on a thread of its own, so the wait below can end on whichever comes first,
    // the address or the exit.
    std::thread([child, run] {
        child->wait();
        std::lock_guard lock(run->mu);
        run->exited = true;
        run->cv.notify_all();
    }).detach();

    std::string address;
    {
        std::unique_lock lock(run->mu);
        bool woke = run->cv.wait_for(lock, settings_.addressWait, [&] { return run->address || run->exited; });
        if (!woke) {
            // Released first so that the reader and the exit thread can take the mutex while the
            // helper is being killed.
            lock.unlock();
            child->kill();
            setIf(gen, "error", {}, std::string(kTooLong));
            return;
        }
        if (!run->addressFirst) {
            // Its last lines may still be on their way through the pipe: they tell why it ended.
            run->cv.wait_for(lock, kOutputDrain, [&] { return run->outputEnded; });
            const bool refused = run->refused;
            lock.unlock();
            setIf(gen, "error", {}, std::string(refused ? kRefused : kNoLink));
            return;
        }
        address = *run->address;
    }
    // Shows the address while the state is still "starting", before the probe has reached it.
    if (!setIf(gen, "starting", address)) return;
    // The result isn't used: the probe only delays "ready", which follows after `probeWait` even
    // when no 200 came.
    waitReachable(address + "/overlay/cricket-bar/", settings_.probeWait);
    if (!setIf(gen, "ready", address)) return;

    child->wait();
    std::lock_guard lock(mu_);
    // After a stop() the generation differs and "idle" stays. A helper that ended without one
    // turns "ready" into "error", from which start() can run again.
    if (gen_ == gen && st_.state == "ready") st_ = TunnelState{.state = "error", .url = {}, .error = std::string(kStopped), .pct = 0};
}

void addTunnelRoute(http::RouteTable& table, App& app) {
    table.add("/api/tunnel", http::simple([&app](const http::Request& req) {
                  TunnelManager* tn = app.tn;
                  if (!tn) return http::errorReply(404, http::kNotFound);
                  if (req.method == "POST") {
                      // Returns at once, as the work runs on its own thread; the reply below
                      // therefore carries the state just set, not the finished link.
                      tn->start();
                  } else if (req.method == "DELETE") {
                      tn->stop();
                  } else if (req.method != "GET") {
                      return http::errorReply(405, http::kMethodNotAllowed);
                  }
                  http::Response r;
                  r.set("Content-Type", "application/json");
                  // The dashboard polls this address, so a cached reply would show it an old
                  // state.
                  r.set("Cache-Control", "no-store");
                  r.body = tunnelStateJson(tn->status()) + "\n";
                  return r;
              }));
}

}  // namespace tolvane
