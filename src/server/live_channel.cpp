// Live overlay channel: settings routes, test presses, the version poll and the event stream.
#include "server/live_channel.hpp"

#include "catalogue/overlay_registry.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/work_pool.hpp"
#include "http/reply.hpp"
#include "platform/platform.hpp"
#include "server/settings_store.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>

namespace tolvane {

namespace net = boost::asio;

/// One event-stream subscriber: the events waiting for it and who is writing to its connection.
///
/// A broadcast writes its event straight to every idle subscriber's connection (see Fanout): the
/// usual case, an event that fits the socket's buffer, costs one non-blocking write and wakes
/// nobody. Only when a subscriber is busy (its own coroutine is writing, or a write did not go
/// through whole) does the event wait in `events`, and the stream's coroutine writes it in order.
/// Either way one writer at a time, chosen under `mu`.
struct EventQueue {
    explicit EventQueue(http::Exchange& ex, net::any_io_executor exec) : ex(ex), wake(exec, 1), ping(exec) {}

    http::Exchange& ex;
    std::mutex mu;
    bool busy = true;  // the coroutine owns the connection (it starts with the first block)
    bool ended = false;  // the stream's handler has finished: nobody may write any more
    bool failed = false;  // a direct write found the connection broken
    bool pingDue = false;
    std::shared_ptr<const std::string> rest;  // an event a direct write took only part of
    std::size_t restFrom = 0;
    std::deque<std::shared_ptr<const std::string>> events;  // framed blocks, at most kEventQueueCapacity

    /// Tells the idle coroutine there is work; closed when the client goes.
    net::experimental::concurrent_channel<void(boost::system::error_code)> wake;
    net::steady_timer ping;

    /// Writes the event now if the connection is idle, else queues it unless kEventQueueCapacity
    /// are already waiting. Called by the fan-out's writer.
    void offer(const std::shared_ptr<const std::string>& block) {
        std::lock_guard lock(mu);
        if (ended || failed) return;
        if (busy) {
            if (events.size() < kEventQueueCapacity) events.push_back(block);
            return;
        }
        auto sent = ex.writeFramedNow(*block);
        if (sent && *sent == block->size()) return;
        if (sent) {
            rest = block;
            restFrom = *sent;
        } else {
            failed = true;
        }
        busy = true;
        wake.try_send(boost::system::error_code());
    }
};

namespace {

using http::Exchange;
using http::Request;
using http::Response;

constexpr std::chrono::seconds kPingInterval{20};
constexpr std::string_view kNotAnObject = "settings must be a JSON object";
constexpr std::string_view kChangedElsewhere = "These settings just changed on another device.";
/// Largest settings form stored on the I/O thread that read it.
constexpr std::size_t kInlineFormLimit = 64 * 1024;

Response notFound() { return http::errorReply(404, http::kNotFound); }

Response jsonText(std::string body) {
    Response r;
    r.set("Content-Type", "application/json");
    r.set("Cache-Control", "no-store");
    r.setBody(std::move(body));
    return r;
}

long long nowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string effectiveVersionLocked(App& app, const std::string& id) {
    auto it = app.ver.find(id);
    return it != app.ver.end() ? it->second : app.boot;
}

Response getSettings(App& app, const Request& req) {
    auto s = settingsFor(app, req.param("id"));
    if (!s) return notFound();
    return jsonText(std::move(*s));
}

Response getState(App& app, const Request& req) {
    std::string id(req.param("id"));
    auto meta = app.registry->readMeta(id);
    if (!meta) return notFound();
    std::string v, t;
    {
        std::lock_guard lock(app.mu);
        v = effectiveVersionLocked(app, id);
        if (auto it = app.tests.find(id); it != app.tests.end()) t = it->second;
    }
    // Written by hand: this is the reply every overlay page asks for three times a second.
    std::string body = "{";
    if (queryValue(req.rawQuery, "v") != v) {
        auto s = settingsFor(app, id);
        if (!s) return notFound();
        body += "\"settings\":";
        body += *s;
        body += ',';
    }
    body += "\"t\":";
    json::write(body, boost::json::value(t));
    body += ",\"v\":";
    json::write(body, boost::json::value(v));
    body += "}\n";
    return jsonText(std::move(body));
}

Response pressTest(App& app, const Request& req) {
    if (!testPress(app, req.param("id"))) return notFound();
    return http::noContent();
}

/// Merges the stored values of the server-held keys into a saved form; returns the text to store.
std::string keepServerKeys(App& app, const std::string& id, const boost::json::array& serverKeys,
                           boost::json::object sent) {
    std::string stored;
    {
        std::lock_guard lock(app.mu);
        if (auto it = app.saved.find(id); it != app.saved.end()) stored = it->second;
    }
    if (auto v = json::parse(stored); v && v->is_object()) {
        const auto& storedObj = v->as_object();
        for (const auto& key : serverKeys) {
            if (!key.is_string()) continue;
            if (auto it = storedObj.find(key.as_string()); it != storedObj.end()) sent[key.as_string()] = it->value();
        }
    }
    return json::toString(sent, {.sortKeys = true});
}

/// What became of a saved form.
enum class FormOutcome { stored, notAnObject, changedElsewhere };

/// The version a form was made from, sent by a page that shares the overlay with other devices:
/// the If-Match header without its quotes; empty when there is none.
std::string baseVersionOf(const Request& req) {
    std::string_view v = trimSpace(req.header("If-Match"));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return std::string(v);
}

/// Stores a saved form and sends it to the subscribers. Server-held keys keep their stored values.
/// A form made from an older version than the stored one (`base`, when given) is not stored: a
/// phone or a button changed the settings meanwhile, and the page merges its edits and sends again.
/// `version` gets the stored form's version. Writing to disk is the caller's next step.
FormOutcome applyForm(App& app, const std::string& id, const OverlayMeta& meta,
                      std::expected<std::string, http::BodyError> body, const std::string& base,
                      std::string& version) {
    if (!body) return FormOutcome::notAnObject;
    auto parsed = json::parse(*body);
    if (!parsed || !parsed->is_object()) return FormOutcome::notAnObject;

    auto sk = meta.object.find("serverKeys");
    bool hasServerKeys = sk != meta.object.end() && sk->value().is_array() && !sk->value().as_array().empty();
    // Read, compare, merge and store as one step with respect to the goal counter's and the
    // shared score's updates.
    std::unique_lock guard(app.serverKeysMu, std::defer_lock);
    if (hasServerKeys || !base.empty()) guard.lock();
    if (!base.empty()) {
        std::lock_guard lock(app.mu);
        if (effectiveVersionLocked(app, id) != base) return FormOutcome::changedElsewhere;
    }
    if (hasServerKeys)
        applySettings(app, id, keepServerKeys(app, id, sk->value().as_array(), std::move(parsed->as_object())));
    else
        applySettings(app, id, std::move(*body));
    std::lock_guard lock(app.mu);
    version = effectiveVersionLocked(app, id);
    return FormOutcome::stored;
}

net::awaitable<void> postSettings(App& app, Exchange& ex) {
    std::string id(ex.req.param("id"));
    auto meta = app.registry->readMeta(id);
    if (!meta) {
        co_await ex.send(notFound());
        co_return;
    }
    MetaPtr metaPtr = *meta;
    std::string base = baseVersionOf(ex.req);
    auto body = co_await ex.readBody(kMaxSettingsBody);
    // A form of usual size is parsed and stored right here: the trip to the work pool would cost
    // more than the parse, and the subscribers would wait for it. A large one goes to the pool.
    std::string version;
    FormOutcome outcome;
    if (body && body->size() <= kInlineFormLimit)
        outcome = applyForm(app, id, *metaPtr, std::move(body), base, version);
    else
        outcome = co_await offload([&] { return applyForm(app, id, *metaPtr, std::move(body), base, version); });
    if (outcome == FormOutcome::notAnObject) {
        co_await ex.send(http::errorReply(400, kNotAnObject));
        co_return;
    }
    if (outcome == FormOutcome::changedElsewhere) {
        co_await ex.send(http::errorReply(412, kChangedElsewhere));
        co_return;
    }
    // The flush to disk waits on the work pool, not on an I/O thread.
    auto err = co_await offload([&app] { return persist(app); });
    Response reply = http::noContent();
    if (err) {
        logLine("save failed: " + err->text);
        reply = http::notSavedReply(kCouldNotSave, err->code);
    } else if (!base.empty()) {
        reply.set("ETag", "\"" + version + "\"");
    }
    co_await ex.send(std::move(reply));
}

/// Asks for a ping every kPingInterval from the stream's start, on a fixed beat that events don't
/// move, until the stream ends and cancels the timer.
net::awaitable<void> pingEvery(std::shared_ptr<EventQueue> queue) {
    auto next = std::chrono::steady_clock::now() + kPingInterval;
    while (true) {
        queue->ping.expires_at(next);
        auto [ec] = co_await queue->ping.async_wait(net::as_tuple(net::use_awaitable));
        if (ec) co_return;
        next += kPingInterval;
        std::lock_guard lock(queue->mu);
        if (queue->ended) co_return;  // the beat fired just as the stream ended
        // A ping still waiting to be written covers this one.
        queue->pingDue = true;
        if (!queue->busy) {
            queue->busy = true;
            queue->wake.try_send(boost::system::error_code());
        }
    }
}

/// The subscriber's part of the writing: the first block, then whatever the fan-out left
/// to it (the rest of a partial write, queued events, pings), until the client goes.
net::awaitable<void> writeQueued(EventQueue& queue, const std::string& firstBlock) {
    static const std::string kPing = http::frameChunk(": ping\n\n");
    if (!co_await queue.ex.writeChunk(firstBlock)) co_return;
    while (true) {
        std::shared_ptr<const std::string> block;
        std::size_t from = 0;
        bool ping = false;
        {
            std::lock_guard lock(queue.mu);
            if (queue.failed) co_return;
            if (queue.rest) {
                block = std::move(queue.rest);
                from = queue.restFrom;
            } else if (!queue.events.empty()) {
                block = std::move(queue.events.front());
                queue.events.pop_front();
            } else if (queue.pingDue) {
                queue.pingDue = false;
                ping = true;
            } else {
                queue.busy = false;  // from here on the fan-out writes
            }
        }
        if (block || ping) {
            std::string_view bytes = ping ? std::string_view(kPing) : std::string_view(*block).substr(from);
            if (!co_await queue.ex.writeFramed(bytes)) co_return;
            continue;
        }
        auto [ec] = co_await queue.wake.async_receive(net::as_tuple(net::use_awaitable));
        if (ec) co_return;  // the client has gone
    }
}

net::awaitable<void> eventStream(App& app, Exchange& ex) {
    std::string id(ex.req.param("id"));
    auto first = settingsFor(app, id);
    if (!first) {
        co_await ex.send(notFound());
        co_return;
    }
    auto exec = co_await net::this_coro::executor;
    auto queue = std::make_shared<EventQueue>(ex, exec);
    {
        std::lock_guard lock(app.mu);
        app.subs[id].insert(queue);
    }
    Response head;
    head.set("Content-Type", "text/event-stream");
    head.set("Cache-Control", "no-store");
    head.set("X-Accel-Buffering", "no");
    // Plain statements around co_await: g++ 12 mishandles temporaries inside conditional
    // expressions that contain one.
    std::string firstBlock = "retry: 2000\nevent: settings\ndata: " + *first + "\n\n";
    if (co_await ex.startStream(std::move(head))) {
        ex.onClientGone([queue] { queue->wake.close(); });
        net::co_spawn(exec, pingEvery(queue), net::detached);
        co_await writeQueued(*queue, firstBlock);
    }
    queue->ping.cancel();
    {
        // The connection may go once this handler returns: no write after this.
        std::lock_guard lock(queue->mu);
        queue->ended = true;
    }
    std::lock_guard lock(app.mu);
    if (auto it = app.subs.find(id); it != app.subs.end()) it->second.erase(queue);
}

}  // namespace

namespace {

/// Subscribers a fan-out writer takes at a time when several share an event.
constexpr std::size_t kFanoutChunk = 16;
/// Largest fan-out the broadcasting thread writes alone.
constexpr std::size_t kSoloFanout = 2 * kFanoutChunk;
/// Largest fan-out the broadcasting thread takes part in; a larger one is left to the fan-out threads.
constexpr std::size_t kInlineFanout = 128;

/// Writes broadcasts to their subscribers, one broadcast after another, so every subscriber gets
/// its events in broadcast order.
///
/// A small fan-out (the usual few overlay pages) is written at once by the thread that broadcast
/// it: handing it to another thread costs a wake-up that takes longer than the writes. A middling
/// one is shared: the broadcasting thread starts at once and the two fan-out threads take chunks
/// of it as they wake. A large one, or one that comes while another is being written, is left to
/// the fan-out threads alone, so that a save's reply never waits for it. They run at a lower
/// priority: on a machine with few cores a large fan-out would otherwise hold up the replies and
/// the reads of the very subscribers it writes to.
class Fanout {
public:
    Fanout() {
        for (auto& thread : threads_) net::post(thread, [] { platform::lowerThreadPriority(); });
    }

    struct Event {
        std::shared_ptr<const std::string> block;
        std::vector<std::shared_ptr<EventQueue>> queues;
    };

    void send(Event event) {
        {
            std::lock_guard lock(mu_);
            if (writing_ || event.queues.size() > kInlineFanout) {
                waiting_.push_back(std::move(event));
                if (!writing_) startNext();
                return;
            }
            writing_ = true;
        }
        if (event.queues.size() <= kSoloFanout) {
            for (const auto& q : event.queues) q->offer(event.block);
            finish();
            return;
        }
        // The fan-out threads join in as they wake; the caller starts at once.
        auto writing = std::make_shared<Writing>(std::move(event), kFanoutThreads + 1);
        for (auto& thread : threads_) net::post(thread, [this, writing] { writeChunks(*writing); });
        writeChunks(*writing);
    }

private:
    /// An event being written, by the fan-out threads and maybe its caller; the last writer to finish
    /// starts the next.
    struct Writing {
        Writing(Event e, int writers) : event(std::move(e)), running(writers) {}
        const Event event;
        std::atomic<std::size_t> next{0};  // the first subscriber no thread has taken yet
        std::atomic<int> running;  // writers that have not finished
    };

    /// Hands the first waiting event to the fan-out threads. Under mu_.
    void startNext() {
        writing_ = true;
        auto writing = std::make_shared<Writing>(std::move(waiting_.front()), kFanoutThreads);
        waiting_.pop_front();
        for (auto& thread : threads_) net::post(thread, [this, writing] { writeChunks(*writing); });
    }

    void writeChunks(Writing& w) {
        const std::size_t n = w.event.queues.size();
        for (std::size_t from; (from = w.next.fetch_add(kFanoutChunk)) < n;) {
            const std::size_t to = std::min(from + kFanoutChunk, n);
            for (std::size_t i = from; i < to; ++i) w.event.queues[i]->offer(w.event.block);
        }
        if (w.running.fetch_sub(1) == 1) finish();
    }

    /// The event being written is done: starts the next one that came meanwhile, if any.
    void finish() {
        std::lock_guard lock(mu_);
        if (waiting_.empty())
            writing_ = false;
        else
            startNext();  // not the caller's to write: it has a reply to send
    }

    static constexpr int kFanoutThreads = 2;
    std::mutex mu_;
    bool writing_ = false;  // an event is being written: the rest wait in order
    std::deque<Event> waiting_;
    std::array<net::thread_pool, kFanoutThreads> threads_{net::thread_pool(1), net::thread_pool(1)};
};

Fanout& fanout() {
    // Never destroyed: quitting ends the process while events may still be on their way.
    static auto* instance = new Fanout;
    return *instance;
}

}  // namespace

void broadcast(App& app, std::string_view id, std::string_view name, std::string data) {
    Fanout::Event event;
    {
        std::lock_guard lock(app.mu);
        auto it = app.subs.find(std::string(id));
        if (it == app.subs.end() || it->second.empty()) return;
        event.queues.assign(it->second.begin(), it->second.end());
    }
    // The block is the same for every subscriber: build and frame it once.
    std::string block;
    block.reserve(name.size() + data.size() + 16);
    block.append("event: ").append(name).append("\ndata: ").append(data).append("\n\n");
    event.block = std::make_shared<const std::string>(http::frameChunk(block));
    fanout().send(std::move(event));
}

bool testPress(App& app, std::string_view overlayId) {
    std::string id(overlayId);
    if (!app.registry->readMeta(id)) return false;
    {
        std::lock_guard lock(app.mu);
        app.tests[id] = nowStamp();
    }
    broadcast(app, id, "test", "{\"at\":" + std::to_string(nowMillis()) + "}");
    return true;
}

void addLiveChannelRoutes(http::RouteTable& table, App& app) {
    table.add("GET /api/overlays/{id}/settings", http::simple([&app](const Request& r) { return getSettings(app, r); }));
    table.add("POST /api/overlays/{id}/settings", [&app](Exchange& ex) { return postSettings(app, ex); });
    table.add("POST /api/overlays/{id}/test", http::simple([&app](const Request& r) { return pressTest(app, r); }));
    table.add("GET /api/overlays/{id}/state", http::simple([&app](const Request& r) { return getState(app, r); }));
    table.add("GET /api/overlays/{id}/events", [&app](Exchange& ex) { return eventStream(app, ex); });
}

}  // namespace tolvane
