// The one route table of the program and the handlers of the server core: the root handler over
// the embedded tree, the overlay front handler, and /api/ping, /api/version and /api/quit.
#include "server/routes.hpp"

#include "catalogue/overlay_registry.hpp"
#include "catalogue/pack_import.hpp"
#include "common/overlay_id.hpp"
#include "common/text.hpp"
#include "connections/connection_routes.hpp"
#include "library/image_library.hpp"
#include "news/news_feed.hpp"
#include "publiclink/tunnel_manager.hpp"
#include "export/export_receiver.hpp"
#include "remote/remote_routes.hpp"
#include "server/live_channel.hpp"
#include "http/reply.hpp"
#include "http/static_files.hpp"

#include <thread>

namespace tolvane {

namespace {

using http::Request;
using http::Response;

// Compared with the path before percent-decoding. The trailing slashes keep out names that merely
// start alike, such as "/uix".
constexpr std::string_view kStaticPrefixes[] = {"/sdk/", "/ui/", "/fonts/", "/examples/"};

Response notFound() { return http::errorReply(404, http::kNotFound); }

/// Serves one file of the embedded tree by its decoded request path, or 404.
Response serveEmbedded(const App& app, const Request& req, std::string_view decodedPath, std::string_view cacheControl) {
    // Tree names carry no leading slash: "/ui/app.js" is looked up as "ui/app.js". The path must
    // not be empty, or substr throws; rootHandler passes only paths that begin with a slash.
    std::string_view rel = decodedPath.substr(1);
    // Escaped dots survive path cleaning; no file path may climb out of the tree.
    for (std::size_t i = 0; i <= rel.size();) {
        // Takes one segment per round and compares it whole, so "a..b" passes. For "ui/.." the
        // first round gives "ui" and moves i to 3; the second finds no slash, takes ".." and
        // answers 400.
        std::size_t j = rel.find('/', i);
        if (j == std::string_view::npos) j = rel.size();
        if (rel.substr(i, j - i) == "..") return http::errorReply(400, "invalid URL path");
        i = j + 1;
    }
    const EmbeddedFile* f = app.web.open(rel);
    if (!f) return notFound();
    Response r;
    r.set("Cache-Control", cacheControl);
    // No modification time is given, so the etag is the only validator a conditional request can
    // be checked against.
    http::serveContent(req, r, {.name = f->path, .bytes = f->bytes(), .bytesAreStatic = true, .modTime = std::nullopt, .etag = f->etag});
    return r;
}

Response rootHandler(const App& app, const Request& req) {
    if (req.path == "/" || req.path == "/index.html") {
        const EmbeddedFile* f = app.web.open("index.html");
        if (!f) return notFound();
        Response r;
        r.set("Content-Type", "text/html; charset=utf-8");
        r.set("Cache-Control", "no-store");
        r.setStaticBody(f->bytes());
        return r;
    }
    // Anything else is 404 even if the tree holds such a file, so a new top-level file or folder
    // must be listed here or in kStaticPrefixes to be reachable.
    bool isStatic = req.path == "/categories.json";
    for (auto prefix : kStaticPrefixes) isStatic |= req.path.starts_with(prefix);
    if (!isStatic) return notFound();
    // "%2e%2e" becomes ".." only at this point, which is why serveEmbedded checks the segments of
    // the decoded path and not of the raw one. A malformed escape ends in 400.
    auto decoded = percentDecode(req.path);
    if (!decoded) return http::errorReply(400, "400 Bad Request");
    // With "no-cache" a browser may keep the file but must revalidate it before each use; the
    // index page above is "no-store" and is not kept at all.
    return serveEmbedded(app, req, *decoded, "no-cache");
}

// Splits the path into overlay id and file: "/overlay/cricket-bar/a/b.js" gives the id
// "cricket-bar" and the file "a/b.js". Relies on the route's prefix being present in the path.
Response overlayFront(const App& app, const Request& req) {
    std::string_view rest = req.path.substr(std::string_view("/overlay/").size());
    if (rest.empty()) return http::redirectReply(req, 302, "/overlay/cricket-bar/");
    std::size_t slash = rest.find('/');
    // Without a slash the count is npos and the id is all of the rest. It is validated before it
    // goes into the redirect below.
    std::string_view id = rest.substr(0, slash);
    if (!isOverlayId(id)) return notFound();
    // A page's relative links resolve against its last slash: from "/overlay/cricket-bar",
    // "style.css" would become "/overlay/style.css". The redirect adds the slash and keeps the
    // query, so "?x=1" still reaches the page.
    if (slash == std::string_view::npos) {
        std::string loc = "/overlay/" + std::string(id) + "/";
        if (req.hasQuery) {
            loc += '?';
            loc += req.rawQuery;
        }
        return http::redirectReply(req, 302, loc);
    }
    return app.registry->serveOverlayFile(req, id, rest.substr(slash + 1));
}

}  // namespace

// The handlers built here hold `app` by reference, so it must outlive the table.
std::unique_ptr<http::RouteTable> routes(App& app, std::function<void()> quit) {
    auto table = std::make_unique<http::RouteTable>();
    auto root = http::simple([&app](const Request& req) { return rootHandler(app, req); });

    table->add("/", root);
    table->add("/overlay/", http::simple([&app](const Request& req) { return overlayFront(app, req); }));
    table->add("/api/ping", http::simple([](const Request&) {
                   return http::textReply(std::string(kIdentity) + " " + std::string(kVersion));
               }));
    table->add("/api/version", http::simple([](const Request&) { return http::textReply(kVersion); }));
    table->add("GET /api/overlays",
               http::simple([&app](const Request&) { return http::writeJSON(app.registry->listOverlays()); }));
    table->add("DELETE /api/overlays/{id}",
               http::simple([&app](const Request& req) { return app.registry->removeOverlay(req.param("id")); }));
    addLiveChannelRoutes(*table, app);
    addConnectionRoutes(*table, app);
    addPackImportRoute(*table, app);
    library::addLibraryRoutes(*table, app);
    addTunnelRoute(*table, app);
    table->add("POST /api/export", exportHandler(app));
    table->add("POST /api/open-folder", openFolderHandler(app));
    news::addNewsRoute(*table, app);
    addRemoteRoutes(*table, app);
    // The pattern names no method, so the handler itself turns away everything but POST.
    table->add("/api/quit", [quit](http::Exchange& ex) -> boost::asio::awaitable<void> {
        if (ex.req.method != "POST") {
            co_await ex.send(http::errorReply(405, http::kMethodNotAllowed));
            co_return;
        }
        co_await ex.send(http::noContent());
        // Started only after the send has completed, so the client gets its answer before shutdown
        // begins. The separate thread has its own copy of `quit` and keeps the shutdown off the
        // thread that runs this coroutine.
        std::thread(quit).detach();
    });

    return table;
}

}  // namespace tolvane
