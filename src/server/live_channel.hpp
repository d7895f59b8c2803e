// Live overlay channel: the settings read and save routes, test presses, the version poll, the
// event stream, and `broadcast`, the push to event-stream subscribers.
#pragma once

#include "server/app.hpp"
#include "http/router.hpp"

#include <string>
#include <string_view>

namespace tolvane {

/// Pending events a subscriber may hold; further events are dropped for it alone.
inline constexpr std::size_t kEventQueueCapacity = 8;
/// Largest settings body read; a longer one is cut there and so fails to parse.
inline constexpr std::size_t kMaxSettingsBody = 16 * 1024 * 1024;

/// Offers an event to every subscriber of the overlay without waiting; a full queue drops it.
void broadcast(App& app, std::string_view id, std::string_view name, std::string data);

/// A test press: a new test stamp and a "test" event to the overlay's subscribers. False when the
/// overlay does not exist.
bool testPress(App& app, std::string_view id);

/// Adds the five overlay channel routes to the table.
void addLiveChannelRoutes(http::RouteTable& table, App& app);

}  // namespace tolvane
