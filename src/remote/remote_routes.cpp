// The token-guarded routes and the dashboard's remote-control routes.
#include "remote/remote_routes.hpp"

#include "catalogue/overlay_registry.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/overlay_id.hpp"
#include "common/text.hpp"
#include "common/work_pool.hpp"
#include "connections/conn_manager.hpp"
#include "connections/goal_counter.hpp"
#include "http/reply.hpp"
#include "platform/lan_addresses.hpp"
#include "remote/cricket_rule.hpp"
#include "remote/remote_control.hpp"
#include "server/live_channel.hpp"
#include "server/settings_store.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <vector>

namespace tolvane {

namespace {

namespace net = boost::asio;
using http::Exchange;
using http::Request;
using http::Response;

/// Largest body of a pad action or a switch change.
constexpr std::size_t kMaxActionBody = 16 * 1024;
constexpr std::string_view kBadRequest = "bad request";

Response notFound() { return http::errorReply(404, http::kNotFound); }

/// The decoded segments of a path below `prefix`; nothing when an escape is malformed.
std::optional<std::vector<std::string>> segmentsAfter(std::string_view path, std::string_view prefix) {
    // Decoding comes before the split, so an escaped slash separates too: "a%2Fb" gives "a" and
    // "b". `path` must begin with `prefix`, which the routes these callers are registered under
    // ensure.
    auto decoded = percentDecode(path.substr(prefix.size()));
    if (!decoded) return std::nullopt;
    std::vector<std::string> out;
    std::string_view rest = *decoded;
    // Empty segments are kept: "abc/" gives "abc" and "", while "abc" gives one segment.
    // `phoneRoute` tells the page's address from an incomplete one by this. The result has at
    // least one segment, even for an empty rest.
    while (true) {
        std::size_t slash = rest.find('/');
        out.emplace_back(rest.substr(0, slash));
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return out;
}

// Without the settings the reply holds just the version, which is enough for a page that already
// has that state.
Response stateReply(const ScoreState& s, bool withSettings = true) {
    boost::json::object reply{{"v", s.version}};
    if (withSettings) reply["settings"] = s.settings;
    return http::writeJSON(reply);
}

/// Whether anything besides the dashboard can score: then an undo takes back the score only, and
/// leaves alone what the dashboard or a button changed since (the overlay hidden, a name fixed).
bool othersCanScore(App& app) {
    RemoteSettings s = app.remote->access.settings();
    return s.phone.on || s.triggers.on;
}

/// A pad action from the dashboard or a phone: the body is one action as JSON.
Response scoreAction(App& app, const std::expected<std::string, http::BodyError>& body) {
    if (!body) return http::errorReply(400, kBadRequest);
    auto parsed = json::parse(*body);
    if (!parsed || !parsed->is_object()) return http::errorReply(400, kBadRequest);
    auto action = parseScoreAction(parsed->as_object());
    if (!action) return http::errorReply(400, kBadRequest);
    // Set here after parsing, so the switches and not the request's body decide how much an undo
    // takes back.
    action->scoreOnly = othersCanScore(app);
    auto done = app.remote->score.apply(app, *action);
    if (!done) {
        if (done.error() == ScoreRefusal::noOverlay) return notFound();
        // An empty history is an answer, not a failure: the pad says so without a failed request.
        if (done.error() == ScoreRefusal::nothingToUndo)
            return http::writeJSON(boost::json::object{{"refused", refusalText(done.error())}});
        return http::errorReply(409, refusalText(done.error()));
    }
    // A result can be there and still not have been saved, so both are checked before the new
    // state is reported.
    if (!done->persisted) return http::notSavedReply(kCouldNotSave, done->saveError);
    return stateReply(done->state);
}

// ---- the phone link ------------------------------------------------------------------------------

net::awaitable<void> phoneRoute(App& app, Exchange& ex) {
    // The route is registered for the whole prefix and for no particular method, so this coroutine
    // sorts out both, and does it after the token check.
    auto segs = segmentsAfter(ex.req.path, "/remote/");
    // Plain statements around co_await: g++ 12 mishandles temporaries in conditions that hold one.
    bool allowed = false;
    if (segs && !segs->empty()) {
        std::string token = (*segs)[0];
        // `tokenAccepted` takes a view and may suspend for seconds, so the token sits in a local
        // string that lives across the wait.
        allowed = co_await tokenAccepted(app, ex.req, RemoteFeature::phone, token);
    }
    // A malformed path, a wrong token and a link that is turned off get the same 404 as an unknown
    // path, so the reply doesn't tell them apart.
    if (!allowed) {
        co_await ex.send(notFound());
        co_return;
    }
    // "-" stands for a path that doesn't have exactly two segments. It matches no branch below, so
    // "/remote/<token>" without the final slash and longer paths end in the last 404.
    std::string_view what = segs->size() == 2 ? std::string_view((*segs)[1]) : std::string_view("-");
    const bool read = ex.req.method == "GET" || ex.req.method == "HEAD";
    if (read && what.empty()) {
        const EmbeddedFile* f = app.web.open("remote/phone.html");
        if (!f) {
            co_await ex.send(notFound());
            co_return;
        }
        Response r;
        r.set("Content-Type", "text/html; charset=utf-8");
        r.set("Cache-Control", "no-store");
        // The address holds the secret: never hand it on to another site.
        r.set("Referrer-Policy", "no-referrer");
        r.set("X-Robots-Tag", "noindex");
        r.setStaticBody(f->bytes());
        co_await ex.send(std::move(r));
    } else if (read && what == "state") {
        auto s = overlayState(app, kScoreOverlay);
        // A phone sends the version it has as `v`. If that is still the current one it gets the
        // version alone, otherwise the settings as well.
        Response reply = s ? stateReply(*s, queryValue(ex.req.rawQuery, "v") != s->version) : notFound();
        co_await ex.send(std::move(reply));
    } else if (ex.req.method == "POST" && what == "score") {
        auto body = co_await ex.readBody(kMaxActionBody);
        // Capturing `body` by reference works because this coroutine, and its locals with it,
        // stays suspended until the offloaded call has returned.
        Response reply = co_await offload([&app, &body] { return scoreAction(app, body); });
        co_await ex.send(std::move(reply));
    } else {
        co_await ex.send(notFound());
    }
}

// ---- trigger URLs --------------------------------------------------------------------------------

/// Whether an overlay's form has the "Show on stream" switch (a toggle on `visible`).
bool hasVisibleSwitch(const OverlayMeta& meta) {
    // Both key and type have to fit, so a text field named "visible" doesn't count. `runTrigger`
    // asks this before it writes `visible`, which keeps the member out of overlays that have no
    // such switch.
    auto* fields = meta.object.if_contains("fields");
    if (!fields || !fields->is_array()) return false;
    for (const auto& f : fields->as_array()) {
        if (!f.is_object()) continue;
        auto* key = f.as_object().if_contains("key");
        auto* type = f.as_object().if_contains("type");
        if (key && key->is_string() && key->get_string() == "visible" && type && type->is_string() &&
            type->get_string() == "toggle")
            return true;
    }
    return false;
}

/// Whether an overlay can be told to show its next headline or message: its meta.json names the
/// action (`nextLabel`, e.g. "Next headline") and the page steps on a new `_next` stamp.
bool stepsItems(const OverlayMeta& meta) {
    auto* label = meta.object.if_contains("nextLabel");
    return label && label->is_string() && !label->get_string().empty();
}

Response okReply(boost::json::object extra) {
    extra["ok"] = true;
    return http::writeJSON(extra);
}

Response triggerFailed(unsigned status, std::string_view message) {
    // Button tools show the body as it is: a short JSON result there too.
    Response r = http::writeJSON(boost::json::object{{"ok", false}, {"error", message}});
    r.status = status;
    return r;
}

// The reply has both keys whatever the settings hold, with null for a missing one, so a tool can
// rely on its shape.
Response goalReply(const std::optional<boost::json::object>& settings) {
    if (!settings) return notFound();
    boost::json::object out;
    for (std::string_view key : {"current", "goal"}) {
        auto* v = settings->if_contains(key);
        out[key] = v ? *v : boost::json::value(nullptr);
    }
    return okReply(std::move(out));
}

/// One trigger: the path below the token, already split.
Response runTrigger(App& app, const std::vector<std::string>& what) {
    // `triggerRoute` lets a path through only with at least one segment after the token, so
    // `what[0]` exists. It may be empty, which matches no verb and ends in a 404.
    const std::string& verb = what[0];
    const std::string arg = what.size() > 1 ? what[1] : std::string();
    if (what.size() > 2) return notFound();
    if (verb == "score" || verb == "swap" || verb == "undo") {
        ScoreAction a;
        if (verb == "undo") {
            // A trailing slash counts as a further segment: "undo/" splits into "undo" and "" and
            // is refused.
            if (what.size() != 1) return notFound();
            a.kind = ScoreAction::Kind::undo;
            a.scoreOnly = true;
        } else {
            // "score/4" gives the key "4" and "swap" the key "swap". A bare "score" leaves the key
            // empty, which is not one of the scoring keys, so nothing reaches the score book.
            a.key = verb == "swap" ? "swap" : arg;
            if ((verb == "swap" && what.size() != 1) || !cricket::isScoringKey(a.key)) return notFound();
        }
        auto done = app.remote->score.apply(app, a);
        if (!done) {
            if (done.error() == ScoreRefusal::noOverlay) return notFound();
            // This covers an empty history too: an undo with nothing to take back is a 409 for a
            // button tool, whereas `scoreAction` gives the pad a normal reply.
            return triggerFailed(409, refusalText(done.error()));
        }
        if (!done->persisted) return triggerFailed(500, kCouldNotSave);
        return okReply({{"score", cricket::scoreLine(done->state.settings)}});
    }
    if (verb == "goal") {
        if (arg == "plus") {
            // Plus goes to the connection manager as a follow on the webhook platform, unlike
            // minus and reset, which edit the goal's settings directly. The reply then reads the
            // goal back.
            app.conns->follow(kWebhookPlatform, "", 1);
            return goalReply(goalSettings(app));
        }
        if (arg == "minus")
            return goalReply(updateGoal(app, [](boost::json::object& o) { o["current"] = numberOf(o, "current") - 1; }));
        if (arg == "reset") return goalReply(updateGoal(app, [](boost::json::object& o) { o["current"] = 0; }));
        return notFound();
    }
    // The verbs from here on act on one overlay, so the id's form is checked before it is used to
    // read the meta data. Whether the verb itself exists shows only further down, after that read.
    if (what.size() != 2 || !isOverlayId(arg)) return notFound();
    auto meta = app.registry->readMeta(arg);
    if (!meta) return notFound();
    if (verb == "test") {
        if (!testPress(app, arg)) return notFound();
        return okReply({{"test", arg}});
    }
    if (verb == "show" || verb == "hide" || verb == "toggle") {
        if (!hasVisibleSwitch(**meta)) return notFound();
        bool shown = false;
        // Reading the old value and setting the new one happen inside the same change, so a toggle
        // works from the settings it is about to alter. `shown` is captured by reference to carry
        // the outcome to the reply.
        auto done = changeOverlaySettings(app, arg, [&](boost::json::object& o) {
            // A missing switch counts as on.
            auto* v = o.if_contains("visible");
            // Only an explicit false is off. With a `visible` that is missing or not a boolean,
            // toggle therefore hides the overlay.
            bool now = !(v && v->is_bool() && !v->get_bool());
            shown = verb == "show" ? true : verb == "hide" ? false : !now;
            o["visible"] = shown;
            return true;
        });
        if (!done) return notFound();
        if (!done->persisted) return triggerFailed(500, kCouldNotSave);
        return okReply({{"visible", shown}});
    }
    if (verb == "next") {
        if (!stepsItems(**meta)) return notFound();
        auto done = changeOverlaySettings(app, arg, [](boost::json::object& o) {
            auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
            // The page steps when the stamp is a new one, so it holds the current time in
            // milliseconds; a constant would work just once.
            o["_next"] = boost::json::object{{"at", now}};
            return true;
        });
        if (!done) return notFound();
        if (!done->persisted) return triggerFailed(500, kCouldNotSave);
        return okReply({{"next", arg}});
    }
    return notFound();
}

net::awaitable<void> triggerRoute(App& app, Exchange& ex) {
    auto segs = segmentsAfter(ex.req.path, "/api/trigger/");
    // GET is accepted although a trigger changes things, so a tool that can only open a URL works
    // too. HEAD is refused.
    const bool methodFits = ex.req.method == "GET" || ex.req.method == "POST";
    bool allowed = false;
    // A path without a verb, or with another method, fails before the token is looked at. It is
    // therefore not counted as a wrong try and doesn't wait.
    if (segs && segs->size() >= 2 && methodFits) {
        std::string token = (*segs)[0];
        allowed = co_await tokenAccepted(app, ex.req, RemoteFeature::triggers, token);
    }
    if (!allowed) {
        co_await ex.send(notFound());
        co_return;
    }
    std::vector<std::string> what(segs->begin() + 1, segs->end());
    // The result is dropped, so a body over the limit doesn't keep the trigger from running.
    if (ex.req.method == "POST") co_await ex.readBody(kMaxActionBody);  // what tools send is not read
    Response reply = co_await offload([&app, &what] { return runTrigger(app, what); });
    co_await ex.send(std::move(reply));
}

// ---- the dashboard's side ------------------------------------------------------------------------

boost::json::object linkView(const RemoteSettings::Link& l) { return {{"on", l.on}, {"token", l.on ? l.token : ""}}; }

Response remoteView(App& app) {
    // One copy serves all three links, so a change made meanwhile can't mix old and new values.
    // The port comes from the listener, not the settings: `lan` can be true while `lanPort` is 0,
    // if no port could be opened.
    RemoteSettings s = app.remote->access.settings();
    // `linkView` sends an empty token for a link that is off; the stored one is kept and is shown
    // again once the link is on.
    boost::json::object phone = linkView(s.phone);
    phone["lan"] = s.phoneLan;
    phone["lanPort"] = app.remote->lanPort();
    boost::json::array addresses;
    for (auto& a : platform::lanIPv4Addresses()) addresses.emplace_back(a);
    phone["lanAddresses"] = std::move(addresses);
    return http::writeJSON(boost::json::object{
        {"phone", phone}, {"triggers", linkView(s.triggers)}, {"webhook", linkView(s.webhook)}});
}

Response changeRemote(App& app, const std::expected<std::string, http::BodyError>& body) {
    if (!body) return http::errorReply(400, kBadRequest);
    auto parsed = json::parse(*body);
    if (!parsed || !parsed->is_object()) return http::errorReply(400, kBadRequest);
    auto changed = app.remote->access.change(parsed->as_object());
    if (!changed) return http::errorReply(500, changed.error());
    // Has to follow `change`, because it reads the phone switches from there. If no port can be
    // opened the reply is a 500, but the switches stay saved, and the next change sent from the
    // dashboard tries the ports again.
    if (auto err = app.remote->syncLanListener()) return http::errorReply(500, *err);
    return remoteView(app);
}

}  // namespace

// A token that fits is answered at once and leaves the address's count as it is. Otherwise the try
// is counted, the wait is sat out and the answer is false, so a caller needs no delay of its own.
net::awaitable<bool> tokenAccepted(App& app, const Request& req, RemoteFeature feature, std::string_view token) {
    RemoteAccess& access = app.remote->access;
    if (access.allows(feature, token)) co_return true;
    // Only wrong tries wait: a phone with the right link is never held up by someone guessing.
    std::string address(req.remoteAddress);
    auto now = WrongTokenThrottle::Clock::now();
    // Asked before this try is recorded: the first five wrong tries within a window are answered
    // at once and the sixth waits 250 ms. Recording comes before the wait, so tries sent side by
    // side raise the count for one another.
    auto delay = access.throttle.delayFor(address, now);
    access.throttle.recordWrong(address, now);
    if (delay.count() > 0) {
        // The timer suspends this coroutine without blocking its thread. With `as_tuple` an
        // interrupted wait comes back as an error code and not as an exception, and the answer is
        // false either way.
        net::steady_timer timer(co_await net::this_coro::executor, delay);
        co_await timer.async_wait(net::as_tuple(net::use_awaitable));
    }
    co_return false;
}

// The two prefix routes check a token first and then choose by method and path themselves; the
// others name their method here. The handlers keep a reference to `app`, which must therefore
// outlive the table.
void addRemoteRoutes(http::RouteTable& table, App& app) {
    table.add("/remote/", [&app](Exchange& ex) { return phoneRoute(app, ex); });
    table.add("/api/trigger/", [&app](Exchange& ex) { return triggerRoute(app, ex); });
    table.add("GET /api/remote", http::simple([&app](const Request&) { return remoteView(app); }));
    // The reference to `app` lives in the lambda object and not in the coroutine's frame, so the
    // stored handler has to stay alive until a running request is done.
    table.add("POST /api/remote", [&app](Exchange& ex) -> net::awaitable<void> {
        auto body = co_await ex.readBody(kMaxActionBody);
        Response reply = co_await offload([&app, &body] { return changeRemote(app, body); });
        co_await ex.send(std::move(reply));
    });
    // Runs the same `scoreAction` with the same body limit as the phone's route, so a tap has the
    // same effect from either side.
    table.add("POST /api/score", [&app](Exchange& ex) -> net::awaitable<void> {
        auto body = co_await ex.readBody(kMaxActionBody);
        Response reply = co_await offload([&app, &body] { return scoreAction(app, body); });
        co_await ex.send(std::move(reply));
    });
}

}  // namespace tolvane
