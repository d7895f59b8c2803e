// The route table: method-and-path patterns, path cleaning and most-specific dispatch.
#include "http/router.hpp"

#include "common/text.hpp"

namespace tolvane::http {

// Turns a method and a raw path into a handler, a redirect or a bad-path verdict. RouteTable::add
// parses each pattern into segments; resolve then redirects a path that differs from its cleanPath
// form, decodes the rest segment by segment and scans the routes for the most specific match. If
// nothing but the root subtree fits, a second scan looks for a missing trailing slash. A Decision
// points into routes_, so add must not run while one is in use.
std::string cleanPath(std::string_view p) {
    if (p.empty()) return "/";
    // Resolve segments as path.Clean does on a rooted path.
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i <= p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        std::string_view seg = p.substr(i, j - i);
        if (seg.empty() || seg == ".") {
            // skip
        } else if (seg == "..") {
            // With nothing left to pop, ".." is dropped, so "/../a" becomes "/a".
            if (!out.empty()) out.pop_back();
        } else {
            out.push_back(seg);
        }
        i = j + 1;
    }
    std::string cleaned;
    for (auto seg : out) {
        cleaned += '/';
        cleaned += seg;
    }
    if (cleaned.empty()) cleaned.push_back('/');
    // The input's last character decides: "/a/b/../" becomes "/a/", but "/a/b/.." becomes "/a".
    if (p.back() == '/' && cleaned != "/") cleaned += '/';
    return cleaned;
}

namespace {

/// Splits "/a/b/" into {"a", "b", ""}; the path starts with "/".
std::vector<std::string_view> splitRaw(std::string_view path) {
    // The views point into `path`, which must outlive them. "/" alone gives one empty segment.
    std::vector<std::string_view> segs;
    std::size_t i = 1;
    while (true) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) {
            segs.push_back(path.substr(i));
            break;
        }
        segs.push_back(path.substr(i, j - i));
        i = j + 1;
    }
    return segs;
}

}  // namespace

void RouteTable::add(std::string_view pattern, Handler handler) {
    Route r;
    r.pattern = std::string(pattern);
    if (auto sp = pattern.find(' '); sp != std::string_view::npos) {
        r.method = std::string(pattern.substr(0, sp));
        pattern.remove_prefix(sp + 1);
    }
    auto segs = splitRaw(pattern);
    // The empty last segment becomes the subtree flag. The pattern "/" is left with no segments at
    // all and so matches every path.
    if (!segs.empty() && segs.back().empty()) {
        r.subtree = true;
        segs.pop_back();
    }
    for (auto s : segs) {
        if (s.size() >= 2 && s.front() == '{' && s.back() == '}')
            r.segments.push_back({std::string(s.substr(1, s.size() - 2)), true});
        else
            r.segments.push_back({std::string(s), false});
    }
    r.handler = std::move(handler);
    routes_.push_back(std::move(r));
}

bool RouteTable::methodFits(const Route& r, std::string_view method) {
    if (r.method.empty() || r.method == method) return true;
    return r.method == "GET" && method == "HEAD";
}

bool RouteTable::matches(const Route& r, const std::vector<std::string>& segs,
                         std::vector<std::pair<std::string, std::string>>* params) {
    if (r.subtree) {
        // A subtree needs at least one segment beyond its own: "/a/" matches "/a/" and "/a/b" but
        // not "/a", which resolve redirects.
        if (segs.size() <= r.segments.size()) return false;
    } else if (segs.size() != r.segments.size()) {
        return false;
    }
    for (std::size_t i = 0; i < r.segments.size(); ++i) {
        const Segment& s = r.segments[i];
        if (s.wildcard) {
            if (segs[i].empty()) return false;
        } else if (segs[i] != s.text) {
            return false;
        }
    }
    // Filled only after every segment has fitted, so a failed match leaves the caller's params as
    // they were.
    if (params) {
        params->clear();
        for (std::size_t i = 0; i < r.segments.size(); ++i)
            if (r.segments[i].wildcard) params->emplace_back(r.segments[i].text, segs[i]);
    }
    return true;
}

int RouteTable::compareSpecificity(const Route& a, const Route& b, std::size_t pathSegments) {
    // Rank of what a pattern has at position i: literal 2, wildcard 1, covered by its subtree 0.
    auto rank = [](const Route& r, std::size_t i) {
        if (i < r.segments.size()) return r.segments[i].wildcard ? 1 : 2;
        return 0;
    };
    // The leftmost difference decides. For the path "/a/b", "/{x}/b" ranks 1, 2 and "/a/" ranks 2,
    // 0, so "/a/" wins at the first position.
    for (std::size_t i = 0; i < pathSegments; ++i) {
        int ra = rank(a, i), rb = rank(b, i);
        if (ra != rb) return ra > rb ? -1 : 1;
    }
    bool ma = !a.method.empty(), mb = !b.method.empty();
    if (ma != mb) return ma ? -1 : 1;
    return 0;
}

RouteTable::Decision RouteTable::resolve(std::string_view method, std::string_view path,
                                         std::string_view rawQuery) const {
    Decision d;
    auto withQuery = [&](std::string loc) {
        if (!rawQuery.empty()) {
            loc += '?';
            loc += rawQuery;
        }
        return loc;
    };

    std::string cleaned = cleanPath(path);
    if (cleaned != path) {
        // Browsers read a location "/\host" as "//host", another site: that backslash goes escaped.
        if (cleaned.size() > 1 && cleaned[1] == '\\') cleaned.replace(1, 1, "%5C");
        d.redirect = withQuery(std::move(cleaned));
        return d;
    }

    // Splitting comes before decoding, so an escaped slash stays inside its segment instead of
    // making a new one.
    std::vector<std::string> segs;
    for (auto raw : splitRaw(path)) {
        auto dec = percentDecode(raw);
        if (!dec) {
            d.badPath = true;
            return d;
        }
        segs.push_back(std::move(*dec));
    }

    const Route* best = nullptr;
    for (const Route& r : routes_) {
        if (!methodFits(r, method) || !matches(r, segs, nullptr)) continue;
        // Only a strictly more specific route replaces the best one, so on a full tie the route
        // added first stays.
        if (!best || compareSpecificity(r, *best, segs.size()) < 0) best = &r;
    }

    // A path naming a subtree pattern's root without its slash is redirected to it, unless a
    // pattern more specific than the root handler matches the path as it is.
    bool onlyRoot = !best || (best->segments.empty() && best->subtree);
    if (onlyRoot && !(segs.size() == 1 && segs[0].empty())) {
        for (const Route& r : routes_) {
            // For the path "/a" and the pattern "/a/" both counts are 1; the empty segment added
            // below gives matches the extra one it asks of a subtree.
            if (!r.subtree || r.segments.size() != segs.size()) continue;
            std::vector<std::string> withSlash = segs;
            withSlash.emplace_back();
            if (matches(r, withSlash, nullptr)) {
                d.redirect = withQuery(std::string(path) + "/");
                return d;
            }
        }
    }

    // With no match the handler stays null, which the caller must check before the call.
    if (best) {
        matches(*best, segs, &d.params);
        d.handler = &best->handler;
        d.pattern = best->pattern;
    }
    return d;
}

}  // namespace tolvane::http
