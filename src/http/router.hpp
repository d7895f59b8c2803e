// The route table: method-and-path patterns, path cleaning and most-specific dispatch.
#pragma once

#include "http/http_types.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::http {

/// The cleaned form of a raw request path: "." and ".." segments resolved, doubled slashes
/// collapsed, a leading "/" added, a trailing "/" kept. Percent-encoded dots are left alone.
std::string cleanPath(std::string_view path);

/// A route table built once at start-up and read concurrently afterwards.
///
/// Patterns are "[METHOD ]/path": segments are literals or `{name}` wildcards standing for exactly
/// one non-empty segment; a pattern ending in "/" covers its whole subtree. A GET pattern also
/// answers HEAD. Among matching patterns the most specific wins: a literal segment beats a
/// wildcard, which beats the end of a subtree pattern, compared from the left; on a tie a pattern
/// with a method beats one without. The router itself never answers 405.
class RouteTable {
public:
    void add(std::string_view pattern, Handler handler);

    struct Decision {
        /// Set when the request must be redirected (301) instead: path cleaning or the trailing
        /// slash of a subtree pattern. The query is kept.
        std::optional<std::string> redirect;
        /// Set when the path has a malformed percent escape (400).
        bool badPath = false;
        const Handler* handler = nullptr;
        std::vector<std::pair<std::string, std::string>> params;
        /// The pattern text that matched, for tests and logs.
        std::string_view pattern;
    };

    /// Resolves a request. `path` is the raw path of the target.
    Decision resolve(std::string_view method, std::string_view path, std::string_view rawQuery) const;

private:
    struct Segment {
        std::string text;  // literal text, or the wildcard's name
        bool wildcard = false;
    };
    struct Route {
        std::string method;  // empty: any
        std::vector<Segment> segments;
        bool subtree = false;
        std::string pattern;
        Handler handler;
    };

    /// Matches decoded path segments against a route; fills params on success.
    static bool matches(const Route& r, const std::vector<std::string>& segs,
                        std::vector<std::pair<std::string, std::string>>* params);
    /// Negative when `a` is more specific than `b` for this path, positive when less, 0 when equal.
    static int compareSpecificity(const Route& a, const Route& b, std::size_t pathSegments);
    static bool methodFits(const Route& r, std::string_view method);

    std::vector<Route> routes_;
};

}  // namespace tolvane::http
