// The request target split into path and query.
#include "http/request_target.hpp"

namespace tolvane::http {

bool splitTarget(Request& req) {
    std::string_view target = req.target;
    if (target.starts_with("http://") || target.starts_with("https://")) {
        // Absolute form: keep the path and query only.
        std::size_t scheme = target.find("//") + 2;
        std::size_t slash = target.find('/', scheme);
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    if (target.empty() || target.front() != '/') return false;
    std::size_t q = target.find('?');
    req.path = target.substr(0, q);
    req.hasQuery = q != std::string_view::npos;
    req.rawQuery = req.hasQuery ? target.substr(q + 1) : std::string_view();
    return true;
}

}  // namespace tolvane::http
