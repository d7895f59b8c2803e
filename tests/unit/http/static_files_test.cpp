// The static file sender: ranges, conditional requests and content types.
#include "http/static_files.hpp"

#include <gtest/gtest.h>

namespace tolvane::http {
namespace {

// Sends a small fixed body through serveContent under different request headers and checks the
// status, the headers and the bytes that come back. The serve helper builds the request for the
// range and conditional tests, while the content type test makes its own calls because it varies
// the name and the bytes. The last test covers the date functions that the conditional table also
// uses to make its header values.
constexpr std::string_view kBody = "0123456789abcdefghij";  // 20 bytes
// The double quotes belong to the tag, so request headers must include them to match.
constexpr std::string_view kTag = "\"abc\"";

// Header values are views, so the strings behind them must live until this returns. Without a
// modTime the content has no date to compare against.
Response serve(std::vector<std::pair<std::string_view, std::string_view>> headers, std::string_view method = "GET",
               std::optional<std::int64_t> modTime = std::nullopt) {
    Request req;
    req.method = method;
    req.path = "/f.txt";
    req.headers = std::move(headers);
    Response r;
    serveContent(req, r, {.name = "f.txt", .bytes = kBody, .bytesAreStatic = true, .modTime = modTime, .etag = kTag});
    return r;
}

// Ends past the file are clamped: "5-100" stops at 19, and "-50" starts at 0. A start of 20 is one
// past the last byte and gets 416 with the size in Content-Range, while malformed ranges get 416
// without that header.
TEST(StaticFiles, Ranges) {
    struct Row {
        const char* range;
        unsigned status;
        std::string_view body;
        const char* contentRange;
    } rows[] = {
        {"", 200, kBody, ""},
        {"bytes=0-3", 206, "0123", "bytes 0-3/20"},
        {"bytes=18-", 206, "ij", "bytes 18-19/20"},
        {"bytes=-3", 206, "hij", "bytes 17-19/20"},
        {"bytes=-50", 206, kBody, "bytes 0-19/20"},
        {"bytes=5-100", 206, "56789abcdefghij", "bytes 5-19/20"},
        {"bytes= 2-2 ", 206, "2", "bytes 2-2/20"},
        {"bytes=20-", 416, "invalid range: failed to overlap\n", "bytes */20"},
        {"bytes=5-2", 416, "invalid range\n", ""},
        {"bytes=abc", 416, "invalid range\n", ""},
        {"items=0-3", 416, "invalid range\n", ""},
        {"bytes=0-15,0-15", 200, kBody, ""},  // more bytes than the file: ranges ignored
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.range);
        // The header is sent even for the first row, so an empty Range value must act like no
        // range at all.
        Response reply = serve({{"Range", r.range}});
        EXPECT_EQ(reply.status, r.status);
        EXPECT_EQ(reply.content(), r.body);
        EXPECT_EQ(reply.get("Content-Range"), r.contentRange);
    }
}

// Two ranges of two bytes add up to 4, well under the 20 of the file, so they are honoured. Each
// part repeats its own range and content type.
TEST(StaticFiles, MultipleRangesAreMultipart) {
    Response r = serve({{"Range", "bytes=0-1,10-11"}});
    EXPECT_EQ(r.status, 206u);
    std::string ctype(r.get("Content-Type"));
    ASSERT_TRUE(ctype.starts_with("multipart/byteranges; boundary="));
    // The boundary isn't known beforehand, so it is read back from the header and used to build
    // the expected body.
    std::string boundary = ctype.substr(ctype.find('=') + 1);
    std::string want = "--" + boundary +
                       "\r\nContent-Range: bytes 0-1/20\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01"
                       "\r\n--" + boundary +
                       "\r\nContent-Range: bytes 10-11/20\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nab"
                       "\r\n--" + boundary + "--\r\n";
    EXPECT_EQ(r.content(), want);
}

TEST(StaticFiles, Conditionals) {
    const std::int64_t mod = 1700000000;
    // The rows keep only views of these dates, so the strings need names. A temporary made inside
    // the table would be gone once the table was initialised.
    const std::string modDate = httpDate(mod);
    const std::string before = httpDate(mod - 60);
    struct Row {
        const char* name;
        std::vector<std::pair<std::string_view, std::string_view>> headers;
        std::string_view method;
        unsigned status;
    } rows[] = {
        {"if-none-match hit", {{"If-None-Match", "\"abc\""}}, "GET", 304},
        {"if-none-match weak hit", {{"If-None-Match", "W/\"abc\""}}, "GET", 304},
        {"if-none-match list", {{"If-None-Match", "\"x\", \"abc\""}}, "GET", 304},
        {"if-none-match star", {{"If-None-Match", "*"}}, "HEAD", 304},
        {"if-none-match miss", {{"If-None-Match", "\"x\""}}, "GET", 200},
        {"if-none-match on POST", {{"If-None-Match", "\"abc\""}}, "POST", 412},
        {"if-match miss", {{"If-Match", "\"x\""}}, "GET", 412},
        {"if-match hit", {{"If-Match", "\"abc\""}}, "GET", 200},
        {"if-modified-since same", {{"If-Modified-Since", modDate}}, "GET", 304},
        {"if-modified-since older", {{"If-Modified-Since", before}}, "GET", 200},
        {"if-unmodified-since older", {{"If-Unmodified-Since", before}}, "GET", 412},
        {"if-range etag match", {{"Range", "bytes=0-0"}, {"If-Range", "\"abc\""}}, "GET", 206},
        {"if-range etag miss", {{"Range", "bytes=0-0"}, {"If-Range", "\"zzz\""}}, "GET", 200},
        {"if-range date match", {{"Range", "bytes=0-0"}, {"If-Range", modDate}}, "GET", 206},
    };
    // A matching If-None-Match gives 304 for GET and HEAD but 412 for POST, and a weak tag counts
    // as a match. A failed If-Range drops the range and sends the whole body with 200 instead of
    // an error.
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        Response reply = serve(r.headers, r.method, mod);
        EXPECT_EQ(reply.status, r.status);
        // A 304 tells the client to use its own copy, so neither a body nor a content type may go
        // with it.
        if (r.status == 304) {
            EXPECT_TRUE(reply.content().empty());
            EXPECT_TRUE(reply.get("Content-Type").empty());
        }
    }
}

TEST(StaticFiles, NoModificationTimeMeansNoDateValidators) {
    // If a date were compared here, one this late would give 304. The temporary string lives until
    // the whole statement ends, so the view stays valid during the call.
    Response r = serve({{"If-Modified-Since", httpDate(4102444800)}});  // year 2100
    EXPECT_EQ(r.status, 200u);
    EXPECT_TRUE(r.get("Last-Modified").empty());
    EXPECT_EQ(r.get("Accept-Ranges"), "bytes");
}

// A known extension wins even when the bytes say nothing, as with "x" for a.js. Otherwise the
// bytes decide, and the dot in "dir.v1/noext" doesn't count because it belongs to the folder.
TEST(StaticFiles, ContentTypeByExtensionElseSniffed) {
    Request req;
    req.method = "GET";
    struct Row {
        const char* name;
        std::string_view bytes;
        const char* want;
    } rows[] = {
        {"a.js", "x", "text/javascript; charset=utf-8"},
        {"a.ttf", "x", "font/ttf"},
        {"noext", "<!DOCTYPE html><p>", "text/html; charset=utf-8"},
        {"noext", "\x89PNG\r\n\x1a\n", "image/png"},
        {"dir.v1/noext", "plain words", "text/plain; charset=utf-8"},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        Response reply;
        serveContent(req, reply, {.name = r.name, .bytes = r.bytes, .bytesAreStatic = false, .modTime = {}, .etag = {}});
        EXPECT_EQ(reply.get("Content-Type"), r.want);
    }
}

TEST(HttpDate, FormatsAndParsesEveryForm) {
    EXPECT_EQ(httpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(httpDate(1136214245), "Mon, 02 Jan 2006 15:04:05 GMT");
    // Three spellings of one moment must give the same number: the usual form, the one with a full
    // weekday and a two-digit year, and the C asctime form, which pads the day with a space.
    EXPECT_EQ(parseHttpDate("Mon, 02 Jan 2006 15:04:05 GMT"), 1136214245);
    EXPECT_EQ(parseHttpDate("Monday, 02-Jan-06 15:04:05 GMT"), 1136214245);
    EXPECT_EQ(parseHttpDate("Mon Jan  2 15:04:05 2006"), 1136214245);
    EXPECT_FALSE(parseHttpDate("yesterday"));
    EXPECT_FALSE(parseHttpDate("Mon, 02 Foo 2006 15:04:05 GMT"));
}

}  // namespace
}  // namespace tolvane::http
