// The shared reply writers.
#include "http/reply.hpp"

#include "common/file_util.hpp"
#include "common/json.hpp"
#include "platform/platform.hpp"

#include <boost/json/value.hpp>

namespace tolvane::http {

// Builds whole Response values for handlers to return: JSON, plain text, errors, redirects and
// empty replies. The JSON and text writers leave the status alone and so rely on the default of a
// new Response. A failed write goes through notSavedReply, which takes both the status and the
// sentence from the same error code and passes them to errorReply. redirectReply uses reasonPhrase
// for its link text and escapes the location before it enters the HTML.
Response writeJSON(const boost::json::value& value, bool sortKeys) {
    Response r;
    r.set("Content-Type", "application/json");
    r.set("Cache-Control", "no-store");
    json::write(r.body, value, json::WriteOptions{.sortKeys = sortKeys});
    r.body += '\n';
    return r;
}

Response errorReply(unsigned status, std::string_view message) {
    Response r;
    r.status = status;
    r.set("Content-Type", "text/plain; charset=utf-8");
    r.set("X-Content-Type-Options", "nosniff");
    // The extra byte is for the newline, so neither append has to grow the body again.
    r.body.reserve(message.size() + 1);
    r.body.append(message).push_back('\n');
    return r;
}

// A full disk is the one cause told apart; other error codes end as 500.
unsigned writeFailureStatus(const std::error_code& ec) { return platform::isDiskFull(ec) ? 507 : 500; }

Response notSavedReply(std::string_view what, const std::error_code& ec) {
    return errorReply(writeFailureStatus(ec), notSavedSentence(what, ec));
}

Response textReply(std::string_view text) {
    Response r;
    r.set("Content-Type", "text/plain; charset=utf-8");
    r.body.assign(text);
    return r;
}

namespace {

// Escapes both kinds of quote as well as the brackets, so the result can stand inside a quoted
// attribute. It reads the input once and appends, so the "&" of an entity just written isn't
// escaped again.
void appendHtmlEscaped(std::string& out, std::string_view s) {
    for (char c : s) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
}

}  // namespace

Response redirectReply(const Request& req, unsigned status, std::string_view location) {
    Response r;
    r.status = status;
    r.set("Location", location);
    // Other methods, such as POST, get the Location header with no body and no Content-Type.
    if (req.method == "GET" || req.method == "HEAD") {
        r.set("Content-Type", "text/html; charset=utf-8");
        r.body = "<a href=\"";
        appendHtmlEscaped(r.body, location);
        r.body += "\">";
        r.body += reasonPhrase(status);
        r.body += "</a>.\n\n";
    }
    return r;
}

Response noContent() {
    Response r;
    r.status = 204;
    return r;
}

// The views point at string literals, so callers may keep them. A code without a case here gives
// "Unknown", which redirectReply would then show as its link text.
std::string_view reasonPhrase(unsigned status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Request Entity Too Large";
        case 415: return "Unsupported Media Type";
        case 416: return "Requested Range Not Satisfiable";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 507: return "Insufficient Storage";
        default: return "Unknown";
    }
}

}  // namespace tolvane::http
