// Request and reply helpers, and the adapter for plain handlers.
#include "http/http_types.hpp"

namespace tolvane::http {

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        // Only A to Z are folded, so bytes outside ASCII must match exactly and the locale plays
        // no part.
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string_view Request::header(std::string_view name) const {
    for (auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    // An absent header and one with an empty value look the same here; hasHeader tells them apart.
    return {};
}

bool Request::hasHeader(std::string_view name) const {
    for (auto& [k, v] : headers)
        if (iequals(k, name)) return true;
    return false;
}

std::string_view Request::param(std::string_view name) const {
    // Unlike header names, wildcard names are compared case-sensitively.
    for (auto& [k, v] : params)
        if (k == name) return v;
    return {};
}

void Response::set(std::string_view name, std::string_view value) {
    for (auto it = headers.begin(); it != headers.end();) {
        if (iequals(it->name, name)) {
            // The first match keeps its place and its spelling: with A:1, B:2, a:3, setting "a" to
            // 9 leaves A:9, B:2.
            it->value.assign(value);
            ++it;
            for (auto rest = it; rest != headers.end();) {
                // Erasing invalidates iterators from that point on, so the scan continues from the
                // one erase returns.
                if (iequals(rest->name, name)) rest = headers.erase(rest);
                else ++rest;
            }
            return;
        }
        ++it;
    }
    headers.push_back({std::string(name), std::string(value)});
}

void Response::add(std::string_view name, std::string_view value) {
    headers.push_back({std::string(name), std::string(value)});
}

void Response::remove(std::string_view name) {
    std::erase_if(headers, [&](const Header& h) { return iequals(h.name, name); });
}

// The view points into the stored header, so a later set, add or remove can invalidate it.
std::string_view Response::get(std::string_view name) const {
    for (auto& h : headers)
        if (iequals(h.name, name)) return h.value;
    return {};
}

Handler simple(std::function<Response(const Request&)> fn) {
    // The coroutine reads fn from the closure, so the Handler must outlive the awaitable it
    // returns.
    return [fn = std::move(fn)](Exchange& ex) -> boost::asio::awaitable<void> { co_await ex.send(fn(ex.req)); };
}

}  // namespace tolvane::http
