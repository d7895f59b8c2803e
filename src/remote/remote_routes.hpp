// The token-guarded routes (the scorer's phone page and its API, the trigger URLs) and the
// dashboard's routes that turn them on and off and score from the pad.
#pragma once

#include "http/router.hpp"
#include "remote/remote_access.hpp"
#include "server/app.hpp"

#include <boost/asio/awaitable.hpp>

namespace tolvane {

/// Adds /remote/ (the phone link), /api/trigger/ (button tools), GET and POST /api/remote
/// (the switches) and POST /api/score (the dashboard pad) to the table.
void addRemoteRoutes(http::RouteTable& table, App& app);

/// Checks `token` for the feature. A wrong one counts against the client's address and is answered
/// only after the wait the wrong-token throttle asks for.
boost::asio::awaitable<bool> tokenAccepted(App& app, const http::Request& req, RemoteFeature feature,
                                           std::string_view token);

}  // namespace tolvane
