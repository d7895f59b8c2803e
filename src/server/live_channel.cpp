// Live overlay channel: settings routes, test presses, the version poll and the event stream.
#include "server/live_channel.hpp"

#include "catalogue/overlay_registry.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "common/work_pool.hpp"
#include "http/reply.hpp"
#include "server/settings_store.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>

namespace tolvane {

namespace net = boost::asio;

/// One block of an event stream, written as it is: an event (built once per broadcast and shared
/// by every subscriber it goes to) or, when empty, the keep-alive ping.
struct Event {
    std::shared_ptr<const std::string> block;
};

/// One event-stream subscriber's queue. `try_send` never waits, so a broadcast can't be held up.
/// The channel also carries the stream's pings and has room for one beside the events; at most
/// kEventQueueCapacity events are pending, counted in `pendingEvents`.
struct EventQueue {
    explicit EventQueue(net::any_io_executor exec) : channel(exec, kEventQueueCapacity + 1), ping(exec) {}
    net::experimental::concurrent_channel<void(boost::system::error_code, Event)> channel;
    std::atomic<std::size_t> pendingEvents{0};
    bool pingPending = false;  // on the stream's executor only, like `ping`
    net::steady_timer ping;

    /// Queues an event unless kEventQueueCapacity are already pending.
    void offer(const std::shared_ptr<const std::string>& block) {
        if (pendingEvents.fetch_add(1, std::memory_order_relaxed) >= kEventQueueCapacity ||
            !channel.try_send(boost::system::error_code(), Event{block}))
            pendingEvents.fetch_sub(1, std::memory_order_relaxed);
    }
};

namespace {

using http::Exchange;
using http::Request;
using http::Response;

constexpr std::chrono::seconds kPingInterval{20};
constexpr std::string_view kNotAnObject = "settings must be a JSON object";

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
    std::string id(req.param("id"));
    if (!app.registry->readMeta(id)) return notFound();
    {
        std::lock_guard lock(app.mu);
        app.tests[id] = nowStamp();
    }
    broadcast(app, id, "test", "{\"at\":" + std::to_string(nowMillis()) + "}");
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

/// Stores a saved form: 400 unless it is a JSON object; server-held keys keep their stored values.
Response storeSettings(App& app, const std::string& id, const OverlayMeta& meta,
                       std::expected<std::string, http::BodyError> body) {
    if (!body) return http::errorReply(400, kNotAnObject);
    auto parsed = json::parse(*body);
    if (!parsed || !parsed->is_object()) return http::errorReply(400, kNotAnObject);

    auto sk = meta.object.find("serverKeys");
    bool hasServerKeys = sk != meta.object.end() && sk->value().is_array() && !sk->value().as_array().empty();
    std::optional<std::string> err;
    if (hasServerKeys) {
        // Read, merge and store as one step with respect to the goal counter's updates.
        std::lock_guard guard(app.serverKeysMu);
        err = saveSettings(app, id, keepServerKeys(app, id, sk->value().as_array(), std::move(parsed->as_object())));
    } else {
        err = saveSettings(app, id, std::move(*body));
    }
    return err ? http::errorReply(500, kCouldNotSave) : http::noContent();
}

net::awaitable<void> postSettings(App& app, Exchange& ex) {
    std::string id(ex.req.param("id"));
    auto meta = app.registry->readMeta(id);
    if (!meta) {
        co_await ex.send(notFound());
        co_return;
    }
    MetaPtr metaPtr = *meta;
    auto body = co_await ex.readBody(kMaxSettingsBody);
    // Saving ends with a flush to disk: that waits on the work pool, not on an I/O thread.
    Response reply = co_await offload(
        [&app, &id, &metaPtr, &body] { return storeSettings(app, id, *metaPtr, std::move(body)); });
    co_await ex.send(std::move(reply));
}

/// Queues a ping every kPingInterval from the stream's start, on a fixed beat that events don't
/// move, until the stream ends and cancels the timer.
net::awaitable<void> pingEvery(std::shared_ptr<EventQueue> queue) {
    auto next = std::chrono::steady_clock::now() + kPingInterval;
    while (true) {
        queue->ping.expires_at(next);
        auto [ec] = co_await queue->ping.async_wait(net::as_tuple(net::use_awaitable));
        if (ec) co_return;
        next += kPingInterval;
        // A ping still waiting to be written covers this one.
        if (!queue->pingPending) queue->pingPending = queue->channel.try_send(boost::system::error_code(), Event{});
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
    auto queue = std::make_shared<EventQueue>(exec);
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
    bool open = co_await ex.startStream(std::move(head));
    if (open) open = co_await ex.writeChunk(firstBlock);

    // One wait per block: events, pings and the client's going all arrive through the channel.
    if (open) {
        ex.onClientGone([queue] { queue->channel.close(); });
        net::co_spawn(exec, pingEvery(queue), net::detached);
    }
    static constexpr std::string_view kPing = ": ping\n\n";
    while (open) {
        auto [ec, ev] = co_await queue->channel.async_receive(net::as_tuple(net::use_awaitable));
        if (ec) break;
        if (ev.block) {
            queue->pendingEvents.fetch_sub(1, std::memory_order_relaxed);
            open = co_await ex.writeChunk(*ev.block);
        } else {
            queue->pingPending = false;
            open = co_await ex.writeChunk(kPing);
        }
    }
    queue->ping.cancel();
    std::lock_guard lock(app.mu);
    if (auto it = app.subs.find(id); it != app.subs.end()) it->second.erase(queue);
}

}  // namespace

void broadcast(App& app, std::string_view id, std::string_view name, std::string data) {
    std::vector<std::shared_ptr<EventQueue>> queues;
    {
        std::lock_guard lock(app.mu);
        auto it = app.subs.find(std::string(id));
        if (it == app.subs.end()) return;
        queues.assign(it->second.begin(), it->second.end());
    }
    // The block is the same for every subscriber: build it once.
    std::string block;
    block.reserve(name.size() + data.size() + 16);
    block.append("event: ").append(name).append("\ndata: ").append(data).append("\n\n");
    auto shared = std::make_shared<const std::string>(std::move(block));
    for (auto& q : queues) q->offer(shared);
}

void addLiveChannelRoutes(http::RouteTable& table, App& app) {
    table.add("GET /api/overlays/{id}/settings", http::simple([&app](const Request& r) { return getSettings(app, r); }));
    table.add("POST /api/overlays/{id}/settings", [&app](Exchange& ex) { return postSettings(app, ex); });
    table.add("POST /api/overlays/{id}/test", http::simple([&app](const Request& r) { return pressTest(app, r); }));
    table.add("GET /api/overlays/{id}/state", http::simple([&app](const Request& r) { return getState(app, r); }));
    table.add("GET /api/overlays/{id}/events", [&app](Exchange& ex) { return eventStream(app, ex); });
}

}  // namespace tolvane
