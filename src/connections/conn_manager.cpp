// Connection manager: settings, statuses, source tasks, counting, and the shared source helpers.
#include "connections/conn_manager.hpp"

#include "common/json.hpp"
#include "common/log.hpp"
#include "connections/follower_name.hpp"
#include "connections/goal_counter.hpp"
#include "connections/kick_source.hpp"
#include "connections/tiktok_source.hpp"
#include "connections/twitch_source.hpp"
#include "http/reply.hpp"

#include <cmath>
#include <condition_variable>
#include <cstdlib>

namespace tolvane {

namespace {

// Runs a background task per platform and turns the follows it reports into status records and
// goal updates. Starting a platform cancels the previous task through its stop token and launches
// a new thread; the task reports back through setStatus, follow and total, and view renders
// settings and statuses as JSON. Settings, statuses, counted names and thread bookkeeping share
// `mu`, which is released before the goal is updated and before a thread is joined. The free
// functions at the end serve the tasks: cancellable waits, closing a blocked connection, REST
// calls, back-off and URL escaping.
constexpr std::string_view kKeyMask = "\u2022\u2022\u2022\u2022";
constexpr std::chrono::seconds kRestTimeout{15};
constexpr std::size_t kRestBodyLimit = 8 * 1024 * 1024;
constexpr std::string_view kRestReplyNotJSON = "its reply wasn't valid JSON";
constexpr std::string_view kRestReplyTooBig = "its reply was too big";
/// Longest part of a remote reason phrase that reaches an error text.
constexpr std::size_t kMaxReasonShown = 64;

std::int64_t nowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

/// Reads the time scale once: a finite number above 1, else none (1).
double timeScale() {
    static const double scale = [] {
        const char* v = std::getenv(kTimeScaleVariable);
        if (!v || !*v) return 1.0;
        auto d = parseDecimal(v);
        // A scale can shorten waits but never lengthen them: 0.5 and infinity both give 1.
        return d && std::isfinite(*d) && *d > 1 ? *d : 1.0;
    }();
    return scale;
}

std::string escapeBytes(std::string_view s, std::string_view keep, bool spaceAsPlus) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    // Works on bytes, not characters, so "é" in UTF-8 becomes "%C3%A9". The type must be unsigned:
    // a negative char would make `c >> 4` a negative index into kHex.
    for (unsigned char c : s) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     keep.find(static_cast<char>(c)) != std::string_view::npos;
        if (plain) {
            out += static_cast<char>(c);
        } else if (c == ' ' && spaceAsPlus) {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

bool iequalsAscii(std::string_view a, std::string_view b) { return http::iequals(a, b); }

}  // namespace

boost::json::object statusJSON(const ConnStatus& s) {
    boost::json::object o;
    o["state"] = s.state;
    o["message"] = s.message;
    o["follows"] = s.follows;
    if (!s.last.empty()) o["last"] = s.last;
    if (s.lastAt != 0) o["lastAt"] = s.lastAt;
    return o;
}

std::string maskKey(std::string_view key) {
    if (key.empty()) return "";
    // Four shown bytes would be most of so short a key. With 7 bytes, "abcdefg" shows "defg" after
    // the mask.
    if (key.size() <= 6) return std::string(kKeyMask);
    std::string out(kKeyMask);
    out.append(key.substr(key.size() - 4));
    return out;
}

ConnManager::ConnManager(App& a, std::filesystem::path p) : app(a), path(std::move(p)) {
    cfg = loadConnConfig(path);
    // A platform counts as known by having a record here: start and setStatus do nothing for a
    // name without one.
    for (auto platform : kPlatforms) {
        status[std::string(platform)] = ConnStatus{};
    }
    tasks_["tiktok"] = runTikTok;
    tasks_["twitch"] = runTwitch;
    tasks_["kick"] = runKick;
}

ConnManager::~ConnManager() {
    stopAll();
    std::vector<Task> tasks;
    {
        // The threads are moved out so that `mu` is free during the joins. A task on its way out
        // may still call setStatus or follow, which take `mu`, and joining under the lock would
        // then deadlock.
        std::lock_guard lock(mu);
        tasks.swap(running_);
    }
    for (auto& t : tasks)
        if (t.thread.joinable()) t.thread.join();
}

std::optional<platform::FileError> ConnManager::saveLocked() {
    auto err = saveConnConfig(path, cfg);
    if (err) logLine("connections: save failed: " + err->text);
    return err;
}

void ConnManager::startEnabled() {
    ConnConfig c;
    {
        std::lock_guard lock(mu);
        // Works on a copy because start locks `mu` itself and std::mutex can't be locked twice by
        // one thread.
        c = cfg;
    }
    if (c.tiktok.enabled) start("tiktok");
    if (c.twitch.enabled && !c.twitch.token.empty()) start("twitch");
    if (c.kick.enabled) start("kick");
}

// Takes effect at the next start; a task already running keeps the copy it was started with.
void ConnManager::setSourceTask(std::string_view p, SourceTask task) {
    std::lock_guard lock(mu);
    tasks_[std::string(p)] = std::move(task);
}

void ConnManager::start(std::string_view p) {
    {
        std::lock_guard lock(mu);
        if (!status.contains(p)) return;
    }
    stop(p);
    std::stop_source source;
    SourceTask task;
    std::vector<std::thread> finished;
    {
        std::lock_guard lock(mu);
        // A start that slipped in since the stop above is ended as well: one task per platform.
        if (auto it = cancel_.find(p); it != cancel_.end()) it->second.request_stop();
        // Copies of a stop_source share one state, so a stop requested through the map reaches the
        // token handed to the thread below.
        cancel_[std::string(p)] = source;
        seen[std::string(p)].clear();
        task = tasks_[std::string(p)];
        // Collects the threads of earlier tasks that have ended; those still winding down stay for
        // a later start or the destructor. Each thread is moved out before its entry is erased,
        // since destroying a joinable std::thread ends the process.
        for (auto it = running_.begin(); it != running_.end();) {
            if (it->done->load()) {
                finished.push_back(std::move(it->thread));
                it = running_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& t : finished) t.join();
    // Comes before the thread exists, so it can't overwrite the task's own first status. With the
    // token, a stop that came since the lock was released keeps its "off".
    setStatus(p, "connecting", "Connecting\u2026", source.get_token());
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([this, task = std::move(task), ctx = source.get_token(), done] {
        // An exception that left the thread function would end the whole process.
        try {
            task(*this, ctx);
        } catch (const std::exception& e) {
            logLine(std::string("connection task failed: ") + e.what());
        } catch (...) {
            logLine("connection task failed");
        }
        // Set however the task ended, as the thread's last step, so a join after seeing it true is
        // short.
        done->store(true);
    });
    std::lock_guard lock(mu);
    // If the task has ended by now, its flag is already true and the next start collects it.
    running_.push_back(Task{std::move(thread), std::move(done)});
}

void ConnManager::stop(std::string_view p) {
    std::lock_guard lock(mu);
    if (auto it = cancel_.find(p); it != cancel_.end()) {
        // Stop callbacks registered on the token run right here, on this thread and with `mu`
        // held, so none of them may lock `mu`.
        it->second.request_stop();
        cancel_.erase(it);
    }
    if (auto it = status.find(p); it != status.end()) {
        it->second.state = "off";
        it->second.message.clear();
    }
}

void ConnManager::stopAll() {
    for (auto p : kPlatforms) stop(p);
}

void ConnManager::setStatus(std::string_view p, std::string_view state, std::string_view message) {
    std::lock_guard lock(mu);
    if (auto it = status.find(p); it != status.end()) {
        it->second.state = state;
        it->second.message = message;
    }
}

void ConnManager::setStatus(std::string_view p, std::string_view state, std::string_view message,
                            const std::stop_token& ctx) {
    std::lock_guard lock(mu);
    // `stop` cancels under `mu`, so a task cancelled before this point can't get past it.
    if (ctx.stop_requested()) return;
    if (auto it = status.find(p); it != status.end()) {
        it->second.state = state;
        it->second.message = message;
    }
}

void ConnManager::follow(std::string_view p, std::string_view name, std::int64_t n) {
    if (n < 1) return;
    // The key is worked out before locking, to keep the time under `mu` short.
    std::string key = dedupeKey(name);
    {
        std::lock_guard lock(mu);
        // Names are remembered only while dedupe is on, so one counted while it was off counts
        // once more after it is switched on. A name whose key is empty can't be told from others
        // and counts every time.
        if (cfg.dedupe && !key.empty() && p != kWebhookPlatform) {
            auto it = seen.find(p);
            if (it == seen.end()) it = seen.emplace(std::string(p), std::set<std::string>{}).first;
            // A known name drops the whole call, whatever `n` is: neither the status nor the goal
            // changes.
            if (!it->second.insert(std::move(key)).second) return;
        }
        // A platform without a record, such as the webhook, skips this but still moves the goal
        // below.
        if (auto it = status.find(p); it != status.end()) {
            it->second.follows += n;
            it->second.last = name;
            it->second.lastAt = nowMillis();
        }
    }
    updateGoal(app, [&](boost::json::object& o) {
        // Adds to the value found inside the update, not to one read earlier: 41 with `n` = 2
        // becomes 43.
        o["current"] = numberOf(o, "current") + static_cast<double>(n);
        if (!name.empty()) o["lastFollower"] = name;
    });
}

void ConnManager::total(std::string_view p, std::int64_t value, std::string_view name) {
    updateGoal(app, [&](boost::json::object& o) {
        // Replaces the count instead of adding to it, so reporting the same total twice changes
        // nothing.
        o["current"] = value;
        if (!name.empty()) o["lastFollower"] = name;
    });
    if (name.empty()) return;
    std::lock_guard lock(mu);
    if (auto it = status.find(p); it != status.end()) {
        // One named report is one follow here, however far the total moved: from 100 to 103 still
        // adds 1.
        it->second.follows += 1;
        it->second.last = name;
        it->second.lastAt = nowMillis();
    }
}

boost::json::value ConnManager::view() {
    std::lock_guard lock(mu);
    // Members in ascending key order at every level but inside a status record, which keeps its
    // field order.
    boost::json::object out;
    out["dedupe"] = cfg.dedupe;
    boost::json::object kick;
    kick["channel"] = cfg.kick.channel;
    kick["channelId"] = cfg.kick.channelId;
    kick["enabled"] = cfg.kick.enabled;
    kick["useTotal"] = cfg.kick.useTotal;
    out["kick"] = std::move(kick);
    boost::json::object statuses;
    for (auto& [p, s] : status) statuses[p] = statusJSON(s);  // std::map: keys in order
    out["status"] = std::move(statuses);
    boost::json::object tiktok;
    tiktok["apiKey"] = maskKey(cfg.tiktok.apiKey);
    tiktok["enabled"] = cfg.tiktok.enabled;
    tiktok["hasKey"] = !cfg.tiktok.apiKey.empty();
    tiktok["user"] = cfg.tiktok.user;
    out["tiktok"] = std::move(tiktok);
    boost::json::object twitch;
    twitch["clientId"] = cfg.twitch.clientId;
    twitch["enabled"] = cfg.twitch.enabled;
    twitch["login"] = cfg.twitch.login;
    twitch["signedIn"] = !cfg.twitch.token.empty();
    twitch["useTotal"] = cfg.twitch.useTotal;
    out["twitch"] = std::move(twitch);
    return out;
}

std::unique_ptr<ConnManager> newConnManager(App& app) {
    return std::make_unique<ConnManager>(app, app.dataDir / std::string(kConnectionsFile));
}

bool sleepCtx(const std::stop_token& ctx, std::chrono::milliseconds d) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate is always false, so a spurious wake-up goes back to waiting; only the time-out
    // or a stop request ends it.
    cv.wait_for(lock, ctx, d, [] { return false; });
    return !ctx.stop_requested();
}

// The thread is detached, so it and the returned function share the Watcher and the last one to
// let go frees it. The returned function must be called: without it and without a cancel, the
// thread waits on and keeps `conn` alive.
std::function<void()> watch(const std::stop_token& ctx, std::shared_ptr<WsConn> conn) {
    struct Watcher {
        std::mutex m;
        std::condition_variable_any cv;
        bool ended = false;     ///< the owner's read loop is over
        bool finished = false;  ///< the watcher thread is done with the connection
    };
    auto w = std::make_shared<Watcher>();
    std::thread([w, ctx, conn = std::move(conn)] {
        std::unique_lock lock(w->m);
        w->cv.wait(lock, ctx, [&] { return w->ended; });
        // When the owner has finished and a cancel arrives too, the owner wins and the watcher
        // leaves the connection alone.
        bool cancelled = !w->ended;
        // Unlocked during the close, so the owner, whose read ends because of it, can set `ended`
        // meanwhile.
        lock.unlock();
        if (cancelled) (void)conn->close();
        lock.lock();
        w->finished = true;
        w->cv.notify_all();
    }).detach();
    return [w] {
        std::unique_lock lock(w->m);
        w->ended = true;
        w->cv.notify_all();
        // Once this returns the watcher no longer uses the connection, so its close can't overlap
        // with the owner's own.
        w->cv.wait(lock, [&] { return w->finished; });
    };
}

GetJSONResult getJSON(OutboundRequest req, boost::json::value* out) {
    bool hasAgent = false;
    for (auto& [name, value] : req.headers) hasAgent |= iequalsAscii(name, "User-Agent");
    if (!hasAgent) req.headers.emplace_back("User-Agent", std::string(kBrowserUserAgent));
    // Removes the caller's Accept headers in any letter case, so exactly one is sent.
    std::erase_if(req.headers, [](const auto& h) { return iequalsAscii(h.first, "Accept"); });
    req.headers.emplace_back("Accept", "application/json");
    req.timeout = kRestTimeout;
    // A body nobody reads is not kept: the transfer ends at its first byte.
    req.maxBody = out ? kRestBodyLimit : 0;
    auto reply = httpRequest(req);
    if (!reply) return {0, reply.error()};
    if (reply->status >= 200 && reply->status <= 299) {
        if (!out) return {reply->status, std::nullopt};
        // A body cut at the limit can't be whole JSON; parsing it anyway could cost several times
        // its 8 MiB (a long list of small numbers) before failing at its end.
        if (reply->truncated) return {reply->status, std::string(kRestReplyTooBig)};
        auto v = json::parse(reply->body);
        // The parser's own words (offsets, limits) mean nothing to a streamer.
        if (!v) return {reply->status, std::string(kRestReplyNotJSON)};
        *out = std::move(*v);
        return {reply->status, std::nullopt};
    }
    std::string reason;
    // The phrase is remote text bound for an error message: it is cut at 64 bytes, and control or
    // non-ASCII bytes become "?".
    for (unsigned char c : reply->reason) {
        if (reason.size() >= kMaxReasonShown) break;
        reason += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
    }
    // HTTP/2 replies carry no reason phrase, so the standard one for the code fills in.
    if (reason.empty()) {
        std::string_view standard = http::reasonPhrase(static_cast<unsigned>(reply->status));
        if (standard != "Unknown") reason = standard;
    }
    return {reply->status, std::to_string(reply->status) + " " + reason};
}

std::string endpointFromEnv(const char* variable, std::string_view builtIn) {
    const char* v = std::getenv(variable);
    return v && *v ? std::string(v) : std::string(builtIn);
}

// Starting from kFirstBackoff the waits run 5, 10, 20, 40, 60, 60 seconds: 40 doubles to 80 and is
// capped.
std::chrono::seconds nextBackoff(std::chrono::seconds current) { return std::min(current * 2, kMaxBackoff); }

std::chrono::milliseconds sourceTime(std::chrono::milliseconds d) {
    double scale = timeScale();
    if (scale <= 1) return d;
    auto scaled = static_cast<std::int64_t>(static_cast<double>(d.count()) / scale);
    // With a scale of 100, 5 s becomes 50 ms, while 20 ms would be cut to 0; the floor of 1 ms
    // keeps a retry loop from spinning without a wait.
    return std::chrono::milliseconds(std::max<std::int64_t>(scaled, 1));
}

// A real "+" is not in the kept set, so it stays distinct from a space: "a b+c" gives "a+b%2Bc".
std::string queryEscape(std::string_view s) { return escapeBytes(s, "-_.~", true); }

// "/" is escaped, so the text can't split into two segments: "a/b c" gives "a%2Fb%20c".
std::string pathSegmentEscape(std::string_view s) { return escapeBytes(s, "-_.~$&+,:;=@", false); }

}  // namespace tolvane
