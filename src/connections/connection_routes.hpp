// The connection API and the goal webhook: GET /api/connections, POST /api/connections/{p},
// GET and POST /api/goal/follow.
#pragma once

#include "server/app.hpp"
#include "http/http_types.hpp"
#include "http/router.hpp"

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane {

/// Largest connection action body read.
inline constexpr std::size_t kMaxConnectionBody = 1024 * 1024;
/// Largest form body of a webhook call that is read; a longer one is ignored (the query counts).
inline constexpr std::size_t kMaxWebhookForm = 10 * 1024 * 1024;

/// Decoded name=value pairs of a query string or form body, in order; a pair with a ";" or a bad
/// escape is skipped.
struct FormValues {
    std::vector<std::pair<std::string, std::string>> pairs;
    /// The first value of `name`, or "".
    std::string get(std::string_view name) const;
};
FormValues parseForm(std::string_view text);

/// The goal webhook on already gathered parameters (form body first, then query).
http::Response goalWebhook(App& app, const FormValues& form);

/// The connection action for platform key `p` with the request body (or why it failed to arrive).
http::Response connectionAction(App& app, std::string_view p, const std::expected<std::string, http::BodyError>& body);

/// Adds the four routes to the table.
void addConnectionRoutes(http::RouteTable& table, App& app);

}  // namespace tolvane
