// The request target as a client sent it, split into the path and the query that routing reads.
#pragma once

#include "http/http_types.hpp"

namespace tolvane::http {

/// Sets `path`, `rawQuery` and `hasQuery` from `target` as received; an absolute-form target
/// ("http://host/p?q") keeps only its path and query. False when the target is no path (400).
bool splitTarget(Request& req);

}  // namespace tolvane::http
