// The one route table of the program and the handlers of the server core.
#pragma once

#include "server/app.hpp"
#include "http/router.hpp"

#include <functional>
#include <memory>

namespace tolvane {

/// The program version: what /api/version answers and what a new copy compares.
inline constexpr std::string_view kVersion = TOLVANE_VERSION;
/// The identity word that /api/ping answers before the version.
inline constexpr std::string_view kIdentity = "marlowcast";

/// Builds the route table shared by every listener. `quit` runs on a background thread after a
/// POST /api/quit was answered.
std::unique_ptr<http::RouteTable> routes(App& app, std::function<void()> quit);

}  // namespace tolvane
