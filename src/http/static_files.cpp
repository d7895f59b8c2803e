// The static file sender: content type, conditional requests and byte ranges.
#include "http/static_files.hpp"

#include "http/reply.hpp"
#include "common/mime_sniff.hpp"
#include "common/text.hpp"

#include <openssl/rand.h>

#include <charconv>
#include <cstdio>

namespace tolvane::http {

namespace {

// Answers a request for content held in memory with all of it, some byte ranges, or a 304, 412 or
// 416. serveContent puts the validators on the reply, runs the conditional headers through the
// check functions, parses the ranges and only then chooses a body; later steps read headers that
// earlier ones set, so the order matters. The last part converts between Unix seconds and HTTP
// dates: httpDate writes Last-Modified, and parseHttpDate supplies the times that the date
// conditions compare.
constexpr std::size_t kSniffLength = 512;

// The value none means the condition has no say, because its header is absent or can't be applied,
// and the caller may turn to the next one. It must stay distinct from isTrue: a passed
// If-None-Match keeps If-Modified-Since from being looked at.
enum class Cond { none, isTrue, isFalse };

std::string_view trimOws(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

/// Reads one entity tag from the front of `s`; empty when there is none. `remain` gets the rest.
std::string_view scanETag(std::string_view s, std::string_view& remain) {
    s = trimOws(s);
    std::size_t start = s.starts_with("W/") ? 2 : 0;
    remain = {};
    // Two quotes at least must follow the prefix. The subtraction can't wrap, since start is 2
    // only when both prefix characters are there.
    if (s.size() - start < 2 || s[start] != '"') return {};
    for (std::size_t i = start + 1; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // A space or control character makes the tag malformed. A backslash counts as a plain
        // character, so it can't escape a quote.
        if (c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80) continue;
        if (c == '"') {
            remain = s.substr(i + 1);
            return s.substr(0, i + 1);
        }
        return {};
    }
    return {};
}

// Tags are compared with their quotes on. Two equal weak tags still fail, because they begin with
// "W" and not with a quote.
bool etagStrongMatch(std::string_view a, std::string_view b) { return a == b && !a.empty() && a[0] == '"'; }

// The weak marks are ignored, so W/"a" and "a" match.
bool etagWeakMatch(std::string_view a, std::string_view b) {
    if (a.starts_with("W/")) a.remove_prefix(2);
    if (b.starts_with("W/")) b.remove_prefix(2);
    return a == b;
}

// Walks the comma-separated list until a tag strongly matches. A "*" passes whatever the content's
// tag is, even when it has none.
Cond checkIfMatch(const Request& req, std::string_view etag) {
    std::string_view im = req.header("If-Match");
    if (im.empty()) return Cond::none;
    while (true) {
        im = trimOws(im);
        if (im.empty()) break;
        if (im.front() == ',') {
            im.remove_prefix(1);
            continue;
        }
        if (im.front() == '*') return Cond::isTrue;
        std::string_view rest;
        std::string_view tag = scanETag(im, rest);
        // After a malformed tag there is no telling where the next one starts, so the walk ends
        // and later tags don't count.
        if (tag.empty()) break;
        if (etagStrongMatch(tag, etag)) return Cond::isTrue;
        im = rest;
    }
    return Cond::isFalse;
}

// Walks the list as checkIfMatch does, but with the outcome reversed: a match means the client
// already has this content, and the weak comparison is enough for that.
Cond checkIfNoneMatch(const Request& req, std::string_view etag) {
    std::string_view inm = req.header("If-None-Match");
    if (inm.empty()) return Cond::none;
    while (true) {
        inm = trimOws(inm);
        if (inm.empty()) break;
        if (inm.front() == ',') {
            inm.remove_prefix(1);
            continue;
        }
        if (inm.front() == '*') return Cond::isFalse;
        std::string_view rest;
        std::string_view tag = scanETag(inm, rest);
        if (tag.empty()) break;
        if (etagWeakMatch(tag, etag)) return Cond::isFalse;
        inm = rest;
    }
    return Cond::isTrue;
}

bool isGetOrHead(const Request& req) { return req.method == "GET" || req.method == "HEAD"; }

Cond checkIfUnmodifiedSince(const Request& req, const std::optional<std::int64_t>& mod) {
    std::string_view ius = req.header("If-Unmodified-Since");
    if (ius.empty() || !mod) return Cond::none;
    auto t = parseHttpDate(ius);
    if (!t) return Cond::none;
    // Equal times pass, since both sides are whole seconds.
    return *mod <= *t ? Cond::isTrue : Cond::isFalse;
}

Cond checkIfModifiedSince(const Request& req, const std::optional<std::int64_t>& mod) {
    if (!isGetOrHead(req)) return Cond::none;
    std::string_view ims = req.header("If-Modified-Since");
    if (ims.empty() || !mod) return Cond::none;
    auto t = parseHttpDate(ims);
    if (!t) return Cond::none;
    return *mod <= *t ? Cond::isFalse : Cond::isTrue;
}

// The value may be a tag or a date, so the tag is tried first. Unlike in the other date checks, an
// unreadable date or a missing modTime gives isFalse here: the client then gets the whole content,
// not a piece that might not fit its older copy.
Cond checkIfRange(const Request& req, std::string_view etag, const std::optional<std::int64_t>& mod) {
    if (!isGetOrHead(req)) return Cond::none;
    std::string_view ir = req.header("If-Range");
    if (ir.empty()) return Cond::none;
    std::string_view rest;
    std::string_view tag = scanETag(ir, rest);
    if (!tag.empty()) return etagStrongMatch(tag, etag) ? Cond::isTrue : Cond::isFalse;
    if (!mod) return Cond::isFalse;
    auto t = parseHttpDate(ir);
    if (!t) return Cond::isFalse;
    // The date has to be the very same; a later one is no proof that the client's copy is this
    // one.
    return *t == *mod ? Cond::isTrue : Cond::isFalse;
}

void notModified(Response& reply) {
    reply.remove("Content-Type");
    reply.remove("Content-Length");
    reply.remove("Content-Encoding");
    // With an ETag left as validator the date isn't needed; without one it stays, so the client
    // can still revalidate.
    if (!reply.get("ETag").empty()) reply.remove("Last-Modified");
    reply.status = 304;
    reply.setBody({});
}

// Entries made by parseRanges have a length of at least 1 and end within the content. contentRange
// and the substr calls in serveContent depend on that.
struct ByteRange {
    std::uint64_t start = 0;
    std::uint64_t length = 0;
};

// A noOverlap header is well formed but selects no byte, and its 416 states the real size; an
// invalid one is malformed, and its 416 doesn't.
enum class RangeError { none, invalid, noOverlap };

bool parseUint(std::string_view s, std::uint64_t& v) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    // A number too large for 64 bits comes back as an error, so it is refused and doesn't wrap.
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && p == s.data() + s.size();
}

// Collects the usable ranges in the order sent. With size 10, "bytes=2-5,-3,20-" gives start 2
// length 4 and start 7 length 3; the third starts past the end and is left out. One malformed
// entry makes the whole header invalid, and `out` must then not be used.
RangeError parseRanges(std::string_view header, std::uint64_t size, std::vector<ByteRange>& out) {
    out.clear();
    if (header.empty()) return RangeError::none;
    constexpr std::string_view kPrefix = "bytes=";
    if (!header.starts_with(kPrefix)) return RangeError::invalid;
    header.remove_prefix(kPrefix.size());
    bool noOverlap = false;
    while (true) {
        std::size_t comma = header.find(',');
        std::string_view ra = trimOws(header.substr(0, comma));
        if (!ra.empty()) {
            std::size_t dash = ra.find('-');
            if (dash == std::string_view::npos) return RangeError::invalid;
            std::string_view first = trimOws(ra.substr(0, dash));
            std::string_view last = trimOws(ra.substr(dash + 1));
            ByteRange r;
            if (first.empty()) {
                // "-N": the last N bytes.
                std::uint64_t n = 0;
                if (last.empty() || last.front() == '-' || !parseUint(last, n)) return RangeError::invalid;
                // Asking for more than there is means everything: size 10 with "-50" gives start 0
                // and length 10. A count of zero, from "-0" or from empty content, selects
                // nothing.
                if (n > size) n = size;
                if (n == 0) {
                    noOverlap = true;
                } else {
                    r.start = size - n;
                    r.length = n;
                    out.push_back(r);
                }
            } else {
                std::uint64_t start = 0;
                if (!parseUint(first, start)) return RangeError::invalid;
                if (start >= size) {
                    noOverlap = true;
                } else {
                    r.start = start;
                    if (last.empty()) {
                        r.length = size - start;
                    } else {
                        std::uint64_t end = 0;
                        if (!parseUint(last, end) || start > end) return RangeError::invalid;
                        // The end is inclusive. It is clamped before the 1 is added, so even the
                        // largest 64-bit value can't overflow: size 10 with "4-99" gives end 9 and
                        // length 6.
                        if (end >= size) end = size - 1;
                        r.length = end - start + 1;
                    }
                    out.push_back(r);
                }
            }
        }
        if (comma == std::string_view::npos) break;
        header.remove_prefix(comma + 1);
    }
    // Ranges out of reach matter only when no usable one is left.
    if (noOverlap && out.empty()) return RangeError::noOverlap;
    return RangeError::none;
}

// The header wants the last byte's position, not the length: start 2, length 4 and size 10 give
// "bytes 2-5/10". A length of 0 would name a byte before the start.
std::string contentRange(const ByteRange& r, std::uint64_t size) {
    return strPrintf("bytes %llu-%llu/%llu", static_cast<unsigned long long>(r.start),
                     static_cast<unsigned long long>(r.start + r.length - 1), static_cast<unsigned long long>(size));
}

std::string randomBoundary() {
    // Thirty bytes become sixty hex digits, all of which can stand in the boundary parameter
    // without quotes.
    unsigned char raw[30];
    if (RAND_bytes(raw, sizeof raw) != 1) {
        for (auto& b : raw) b = static_cast<unsigned char>(std::rand());
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    for (unsigned char b : raw) {
        s += kHex[b >> 4];
        s += kHex[b & 15];
    }
    return s;
}

// The dot is kept, so "x.tar.gz" gives ".gz". A dot before the last slash belongs to a directory,
// so "a.b/c" gives nothing.
std::string_view extensionOf(std::string_view name) {
    std::size_t slash = name.find_last_of('/');
    std::size_t dot = name.find_last_of('.');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
    return name.substr(dot);
}

}  // namespace

// The caller may set headers such as Content-Type or Cache-Control on `reply` beforehand. The
// status is written only for 206, 304, 412 and 416; a full reply keeps the one it came with.
void serveContent(const Request& req, Response& reply, const Content& content) {
    const std::uint64_t size = content.bytes.size();
    // Both validators go on before any check, because notModified looks for the ETag and the 416
    // reply copies them.
    if (content.modTime) reply.set("Last-Modified", httpDate(*content.modTime));
    if (!content.etag.empty()) reply.set("ETag", content.etag);

    // Preconditions.
    Cond c = checkIfMatch(req, content.etag);
    // The date is consulted only when If-Match is absent, so a tag that matched can't be overruled
    // by it.
    if (c == Cond::none) c = checkIfUnmodifiedSince(req, content.modTime);
    if (c == Cond::isFalse) {
        reply.status = 412;
        reply.setBody({});
        return;
    }
    switch (checkIfNoneMatch(req, content.etag)) {
        case Cond::isFalse:
            // For a reading request a match means "use your copy"; for other methods it means the
            // precondition failed.
            if (isGetOrHead(req)) {
                notModified(reply);
            } else {
                reply.status = 412;
                reply.setBody({});
            }
            return;
        case Cond::none:
            if (checkIfModifiedSince(req, content.modTime) == Cond::isFalse) {
                notModified(reply);
                return;
            }
            break;
        case Cond::isTrue:
            break;
    }
    std::string_view rangeHeader = req.header("Range");
    // When the client's partial copy is out of date, the range is dropped and the whole content is
    // sent.
    if (!rangeHeader.empty() && checkIfRange(req, content.etag, content.modTime) == Cond::isFalse) rangeHeader = {};

    // A type set by the caller wins, then the name's extension, then a guess from the first bytes.
    // The local copy is still needed after the header changes to the multipart type, since each
    // part names it.
    std::string ctype(reply.get("Content-Type"));
    if (ctype.empty()) {
        ctype = std::string(mime::byExtension(extensionOf(content.name)));
        if (ctype.empty()) ctype = std::string(mime::sniff(content.bytes.substr(0, kSniffLength)));
        reply.set("Content-Type", ctype);
    }

    std::vector<ByteRange> ranges;
    RangeError rangeError = parseRanges(rangeHeader, size, ranges);
    if (rangeError == RangeError::noOverlap && size == 0) {
        // Clients that add a Range to every request get the empty file, not an error.
        rangeError = RangeError::none;
    }
    if (rangeError != RangeError::none) {
        Response err = errorReply(416, rangeError == RangeError::noOverlap ? "invalid range: failed to overlap"
                                                                           : "invalid range");
        if (rangeError == RangeError::noOverlap)
            err.set("Content-Range", strPrintf("bytes */%llu", static_cast<unsigned long long>(size)));
        // The error reply starts afresh, so of the caller's headers just these three survive. They
        // have to be read before `reply` is replaced.
        for (const char* keep : {"Last-Modified", "ETag", "Cache-Control"})
            if (auto v = reply.get(keep); !v.empty()) err.set(keep, v);
        reply = std::move(err);
        return;
    }
    std::uint64_t sum = 0;
    // Overlaps count twice: with size 10, "0-9,5-9" sums to 15 and is answered with the whole
    // content.
    for (auto& r : ranges) sum += r.length;
    if (sum > size) ranges.clear();  // more bytes than the file: a confused client or an attack

    reply.set("Accept-Ranges", "bytes");
    // A single range is sent as bare bytes with Content-Range in the reply's header; with several,
    // each part carries its own.
    if (ranges.size() == 1) {
        reply.status = 206;
        reply.set("Content-Range", contentRange(ranges[0], size));
        std::string_view part = content.bytes.substr(ranges[0].start, ranges[0].length);
        if (content.bytesAreStatic) reply.setStaticBody(part);
        else reply.setBody(std::string(part));
    } else if (ranges.size() > 1) {
        reply.status = 206;
        std::string boundary = randomBoundary();
        std::string body;
        for (std::size_t i = 0; i < ranges.size(); ++i) {
            // The line break belongs to the delimiter and not to the part before it, so the first
            // delimiter goes without one.
            body += i == 0 ? "--" : "\r\n--";
            body += boundary;
            body += "\r\nContent-Range: ";
            body += contentRange(ranges[i], size);
            body += "\r\nContent-Type: ";
            body += ctype;
            body += "\r\n\r\n";
            body += content.bytes.substr(ranges[i].start, ranges[i].length);
        }
        body += "\r\n--";
        body += boundary;
        body += "--\r\n";
        // Overwrites the content's own type, which by now is written into each part.
        reply.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
        reply.setBody(std::move(body));
    } else {
        if (content.bytesAreStatic) reply.setStaticBody(content.bytes);
        else reply.setBody(std::string(content.bytes));
    }
}

// ---- HTTP dates ---------------------------------------------------------------------------------

namespace {

// Sunday is index 0, which the weekday sum in httpDate relies on. The names are fixed here because
// HTTP dates are English in any locale.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 for a proleptic Gregorian date (Howard Hinnant's algorithm).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Counts years from March, so that a leap day comes last in its year; January and February
    // belong to the year before.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Days since 1 March. Adding -3 to the unsigned month wraps round to the right value, so March
    // is 0 and February 11.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01 the shifted year is 1969, era 4 and yoe 369; doy is 306 and doe 135080. 4 *
    // 146097 + 135080 is 719468, so the result is 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    // Division truncates towards zero, so a negative count is moved down first to land in the era
    // below.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    // Undoes the March count: mp 0 is March, 9 is December and 10 is January, which with February
    // goes back to the next calendar year below.
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

// Case matters, and 0 stands for an unknown name, which parseHttpDate treats as a bad date.
int monthIndex(std::string_view s) {
    for (int i = 0; i < 12; ++i)
        if (s == kMonths[i]) return i + 1;
    return 0;
}

bool num(std::string_view s, int& out) {
    // Four digits at most keep the sum within an int.
    if (s.empty() || s.size() > 4) return false;
    out = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
    }
    return true;
}

std::optional<std::int64_t> makeTime(int year, int mon, int day, std::string_view hms) {
    int h, mi, s;
    if (hms.size() != 8 || hms[2] != ':' || hms[5] != ':') return std::nullopt;
    if (!num(hms.substr(0, 2), h) || !num(hms.substr(3, 2), mi) || !num(hms.substr(6, 2), s)) return std::nullopt;
    // Second 60 is let through for leap seconds and counts as the first second of the next minute.
    if (mon < 1 || day < 1 || day > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
    return daysFromCivil(year, static_cast<unsigned>(mon), static_cast<unsigned>(day)) * 86400 + h * 3600 + mi * 60 + s;
}

// Runs of spaces count as one, which the padded day in "Jan  2" needs. Commas stay on their word,
// and parseHttpDate looks for them there.
std::vector<std::string_view> fields(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == ' ') ++i;
        std::size_t j = i;
        while (j < s.size() && s[j] != ' ') ++j;
        if (j > i) out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

}  // namespace

std::string httpDate(std::int64_t t) {
    // Rounds down for times before 1970 too: t = -1 gives day -1 and second 86399, which is
    // 23:59:59 on 31 December 1969.
    std::int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
    std::int64_t secs = t - days * 86400;
    std::int64_t y;
    unsigned m, d;
    civilFromDays(days, y, m, d);
    // The remainder can be as low as -6, and adding 11 makes it positive. Day 0 gives 11 % 7 = 4,
    // "Thu"; day -1 gives 3, "Wed".
    int wd = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02u %s %04lld %02d:%02d:%02d GMT", kDays[wd], d, kMonths[m - 1],
                  static_cast<long long>(y), static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                  static_cast<int>(secs % 60));
    return buf;
}

std::optional<std::int64_t> parseHttpDate(std::string_view text) {
    // The number of fields tells the three formats apart: six, four or five. Once a format is
    // recognised, a bad part ends the parse without trying the others.
    auto f = fields(text);
    int day, year;
    // RFC 1123: "Mon, 02 Jan 2006 15:04:05 GMT"
    if (f.size() == 6 && f[0].size() == 4 && f[0].back() == ',' && f[5] == "GMT") {
        int mon = monthIndex(f[2]);
        if (f[1].size() == 2 && num(f[1], day) && mon && f[3].size() == 4 && num(f[3], year))
            return makeTime(year, mon, day, f[4]);
        return std::nullopt;
    }
    // RFC 850: "Monday, 02-Jan-06 15:04:05 GMT"
    if (f.size() == 4 && f[0].back() == ',' && f[3] == "GMT") {
        bool knownDay = false;
        for (auto* name : kLongDays) knownDay |= f[0].substr(0, f[0].size() - 1) == name;
        std::string_view dmy = f[1];
        if (!knownDay || dmy.size() != 9 || dmy[2] != '-' || dmy[6] != '-') return std::nullopt;
        int mon = monthIndex(dmy.substr(3, 3));
        if (!num(dmy.substr(0, 2), day) || !mon || !num(dmy.substr(7, 2), year)) return std::nullopt;
        // Two-digit years turn over at 70: 69 becomes 2069 and 70 becomes 1970.
        year += year < 70 ? 2000 : 1900;
        return makeTime(year, mon, day, f[2]);
    }
    // ANSI C: "Mon Jan  2 15:04:05 2006"
    if (f.size() == 5 && f[0].size() == 3) {
        int mon = monthIndex(f[1]);
        // The day may have one digit here, as its padding is gone after the split; makeTime checks
        // its range.
        if (!mon || !num(f[2], day) || f[4].size() != 4 || !num(f[4], year)) return std::nullopt;
        return makeTime(year, mon, day, f[3]);
    }
    return std::nullopt;
}

}  // namespace tolvane::http
