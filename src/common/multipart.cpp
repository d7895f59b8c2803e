// Streaming multipart reader: media-type parameters, part heads and the boundary scan.
#include "common/multipart.hpp"

#include <utility>
#include <vector>

namespace tolvane::multipart {

namespace {

// Turns a multipart body that arrives in chunks into calls on a Sink. feed appends the bytes to
// one buffer and runs a state machine over it: preamble, boundary line, head, body, then boundary
// line again until the closing delimiter. The scan, the head search and the loop share buf_ and
// pos_, the first byte not yet consumed, and feed drops what lies before pos_ once a call runs out
// of input. The media-type parser serves both the request's Content-Type, in boundaryOf, and each
// part's Content-Disposition, in parseHead.
bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

bool isTokenChar(char ch) {
    // Through unsigned char, bytes from 0x80 up compare as large numbers whether char is signed or
    // not, so non-ASCII text ends a token.
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7f) return false;
    switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':': case '\\': case '"':
    case '/': case '[': case ']': case '?': case '=':
        return false;
    default:
        return true;
    }
}

bool isTSpecial(char c) { return c > 0x20 && c < 0x7f && !isTokenChar(c); }

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lowerAscii(c);
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    return true;
}

void trimLeft(std::string_view& s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
}

std::string_view trim(std::string_view s) {
    trimLeft(s);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

// Cuts the longest run of token characters off the front of `s`. An empty result leaves `s`
// untouched, and callers treat it as a syntax error.
std::string_view consumeToken(std::string_view& s) {
    std::size_t n = 0;
    while (n < s.size() && isTokenChar(s[n])) ++n;
    std::string_view tok = s.substr(0, n);
    s.remove_prefix(n);
    return tok;
}

/// A token or a quoted string. In quotes a backslash escapes a special character only (so
/// "C:\dir\a.png" from old browsers keeps its backslashes). False when there is no value.
bool consumeValue(std::string_view& s, std::string& out) {
    out.clear();
    if (s.empty()) return false;
    if (s.front() != '"') {
        std::string_view tok = consumeToken(s);
        out.assign(tok);
        // An unquoted value must have at least one character, whereas a quoted "" below counts as
        // a value that is empty.
        return !tok.empty();
    }
    for (std::size_t i = 1; i < s.size(); ++i) {
        char c = s[i];
        if (c == '"') {
            s.remove_prefix(i + 1);
            return true;
        }
        if (c == '\r' || c == '\n') return false;
        if (c == '\\' && i + 1 < s.size() && isTSpecial(s[i + 1])) c = s[++i];
        out += c;
    }
    // The closing quote never came; `out` then holds partial text and `s` hasn't moved, so neither
    // is of use after a false.
    return false;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/// An RFC 2231 extended value "charset'language'percent-encoded" in UTF-8 or US-ASCII.
std::optional<std::string> decodeExtended(std::string_view v) {
    std::size_t q1 = v.find('\'');
    if (q1 == std::string_view::npos) return std::nullopt;
    std::size_t q2 = v.find('\'', q1 + 1);
    if (q2 == std::string_view::npos) return std::nullopt;
    std::string_view charset = v.substr(0, q1);
    if (!iequals(charset, "utf-8") && !iequals(charset, "us-ascii")) return std::nullopt;
    std::string out;
    // Decoding starts after the second quote, which skips the language: in "utf-8'en'a%20b" the
    // quotes are at 5 and 8, and the text from 9 on gives "a b".
    for (std::size_t i = q2 + 1; i < v.size(); ++i) {
        if (v[i] != '%') {
            out += v[i];
            continue;
        }
        if (i + 2 >= v.size()) return std::nullopt;
        int hi = hexValue(v[i + 1]), lo = hexValue(v[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

struct MediaType {
    std::string type;
    std::vector<std::pair<std::string, std::string>> params;  // names in lower case
    bool paramsOk = true;

    // Compares exactly, so `name` must be in lower case like the stored names. The pointer leads
    // into `params` and lasts only as long as that list is unchanged; null when there is no such
    // parameter.
    const std::string* param(std::string_view name) const {
        for (const auto& [k, v] : params)
            if (k == name) return &v;
        return nullptr;
    }
};

/// Parses "type[/subtype] *(; name=value)". Nothing when the type itself is malformed; with
/// malformed parameters the type comes back with no parameters and paramsOk false.
std::optional<MediaType> parseMediaType(std::string_view v) {
    MediaType mt;
    std::size_t semi = v.find(';');
    std::string_view base = trim(v.substr(0, semi));
    {
        std::string_view rest = base;
        std::string_view major = consumeToken(rest);
        if (major.empty()) return std::nullopt;
        // The subtype is optional because a Content-Disposition such as "form-data" has none. Once
        // there is a slash, a token must follow it and fill the rest.
        if (!rest.empty()) {
            if (rest.front() != '/') return std::nullopt;
            rest.remove_prefix(1);
            std::string_view minor = consumeToken(rest);
            if (minor.empty() || !rest.empty()) return std::nullopt;
        }
    }
    mt.type = lower(base);
    if (semi == std::string_view::npos) return mt;

    std::vector<std::pair<std::string, std::string>> extended;
    // Starts at the semicolon itself, so each round of the loop can demand one before its
    // parameter.
    std::string_view rest = v.substr(semi);
    std::string value;
    auto bad = [&mt] {
        mt.params.clear();
        mt.paramsOk = false;
        return mt;
    };
    while (true) {
        trimLeft(rest);
        if (rest.empty()) break;
        if (rest.front() != ';') return bad();
        rest.remove_prefix(1);
        if (trim(rest).empty()) break;  // a trailing semicolon
        trimLeft(rest);
        std::string key = lower(consumeToken(rest));
        if (key.empty()) return bad();
        trimLeft(rest);
        if (rest.empty() || rest.front() != '=') return bad();
        rest.remove_prefix(1);
        trimLeft(rest);
        if (!consumeValue(rest, value)) return bad();
        // Starred names wait in their own list until everything is read, so "filename*" wins over
        // "filename" in either order. The duplicate check looks at one list only, which lets the
        // two forms appear together. A lone "*" has no name in front of it and stays a plain
        // parameter.
        auto& into = key.size() > 1 && key.back() == '*' ? extended : mt.params;
        for (const auto& [k, _] : into)
            if (k == key) return bad();  // a parameter named twice
        into.emplace_back(std::move(key), value);
    }
    // "name*=utf-8''…" stands in for "name".
    for (auto& [k, v] : extended) {
        auto decoded = decodeExtended(v);
        // An extended value in another charset or with a broken escape is passed over, leaving any
        // plain value in force.
        if (!decoded) continue;
        // For filename="a.txt"; filename*=utf-8''b%20c.txt the key loses its star, matches the
        // plain entry and changes its value to "b c.txt".
        std::string plain = k.substr(0, k.size() - 1);
        bool replaced = false;
        for (auto& [pk, pv] : mt.params)
            if (pk == plain) {
                pv = *decoded;
                replaced = true;
            }
        if (!replaced) mt.params.emplace_back(std::move(plain), std::move(*decoded));
    }
    return mt;
}

/// Reads a part's header lines (CRLF-separated, no blank line) into `head`; false when a line is
/// malformed. Only Content-Disposition matters; the first one counts.
bool parseHead(std::string_view text, PartHead& head) {
    // Names are views into `text`, while values are copies because folded lines get appended to
    // them.
    std::vector<std::pair<std::string_view, std::string>> fields;
    while (!text.empty()) {
        std::size_t eol = text.find("\r\n");
        std::string_view line = text.substr(0, eol);
        text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 2);
        // The CRLF pairs are gone after the split, so a CR or LF found here stands alone and makes
        // the head malformed.
        for (char c : line)
            if (c == '\r' || c == '\n' || c == '\0') return false;
        if (!line.empty() && isBlank(line.front())) {
            // A folded continuation of the line before.
            if (fields.empty()) return false;
            std::string_view more = trim(line);
            if (!more.empty()) {
                // Folds join with one space: "form-data;" followed by an indented name="a" becomes
                // form-data; name="a".
                if (!fields.back().second.empty()) fields.back().second += ' ';
                fields.back().second += more;
            }
            continue;
        }
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return false;
        std::string_view name = line.substr(0, colon);
        // This also refuses a blank between the name and its colon.
        for (char c : name)
            if (!isTokenChar(c)) return false;
        fields.emplace_back(name, std::string(trim(line.substr(colon + 1))));
    }
    for (const auto& [name, value] : fields) {
        if (!iequals(name, "Content-Disposition")) continue;
        // A value that doesn't parse is no error for the part: `head` stays empty and the result
        // is still true. The break below applies then too, so a second Content-Disposition isn't
        // tried.
        if (auto mt = parseMediaType(value)) {
            head.disposition = std::move(mt->type);
            if (const auto* n = mt->param("name")) head.name = *n;
            if (const auto* f = mt->param("filename")) head.filename = *f;
        }
        break;
    }
    return true;
}

}  // namespace

std::optional<std::string> boundaryOf(std::string_view contentType) {
    auto mt = parseMediaType(contentType);
    // The type is already in lower case here, but the boundary keeps its case, since it is matched
    // byte for byte in the body. Malformed parameters leave the list empty and so end in nullopt
    // below.
    if (!mt || (mt->type != "multipart/form-data" && mt->type != "multipart/mixed")) return std::nullopt;
    const std::string* b = mt->param("boundary");
    if (!b || b->empty() || b->size() > kMaxBoundary) return std::nullopt;
    return *b;
}

std::string_view PartHead::formName() const {
    return disposition == "form-data" ? std::string_view(name) : std::string_view();
}

// "C:\pics\a.png" is cut after its last backslash, giving "a.png"; "C:a.png" has no separator and
// loses its first two characters instead. A name of separators only comes out empty. The result is
// a view into `f`.
std::string_view baseName(std::string_view f) {
    while (!f.empty() && (f.back() == '/' || f.back() == '\\')) f.remove_suffix(1);
    std::size_t cut = f.find_last_of("/\\");
    if (cut != std::string_view::npos) f.remove_prefix(cut + 1);
    // A drive-relative name ("C:a.png") keeps the part after the drive.
    if (f.size() >= 2 && f[1] == ':') f.remove_prefix(2);
    return f;
}

Reader::Reader(std::string_view boundary) : delim_("\r\n--") {
    delim_.append(boundary);
    // The first boundary may open the body without a line end before it.
    buf_ = "\r\n";
}

Status Reader::end(Status s) {
    status_ = s;
    state_ = State::finished;
    buf_.clear();
    buf_.shrink_to_fit();
    pos_ = 0;
    return s;
}

Status Reader::feed(std::string_view bytes, Sink& sink) {
    if (status_ != Status::more) return status_;
    buf_.append(bytes);
    Status s = run(sink);
    if (s != Status::more) return end(s);
    // Erasing waits until run has returned, because positions and the views handed to the sink
    // point into buf_. What stays is at most an undecided delimiter, boundary line or head.
    buf_.erase(0, pos_);
    // Shifts the search mark along with the buffer: 180 becomes 80 when 100 bytes go. The min
    // keeps a mark left over from an earlier head from wrapping below zero.
    headScan_ -= std::min(headScan_, pos_);
    pos_ = 0;
    return s;
}

Status Reader::finish() {
    // A body that merely stops is malformed; a result settled earlier is kept.
    if (status_ == Status::more) end(Status::malformed);
    return status_;
}

// True means a delimiter was settled and state_ has moved on. False means more input is needed or,
// with `failed` set, that the sink refused.
bool Reader::scanToDelimiter(Sink& sink, bool& failed) {
    failed = false;
    std::size_t scan = pos_;
    // Consumes up to `end`: handed to the sink inside a part, dropped as preamble outside one.
    // pos_ moves only after the sink has accepted, and never backwards.
    auto pass = [&](std::size_t end) {
        if (end > pos_ && inPart_ && !sink.partData(std::string_view(buf_).substr(pos_, end - pos_))) {
            failed = true;
            return false;
        }
        if (end > pos_) pos_ = end;
        return true;
    };
    while (true) {
        std::size_t at = buf_.find(delim_, scan);
        if (at == std::string::npos) {
            // Only the last delim_.size() - 1 bytes can still be the start of a delimiter.
            std::size_t keep = delim_.size() - 1;
            // With boundary "AB" the delimiter has 6 bytes, so of 100 buffered bytes 95 go out and
            // 5 stay. The result can be ignored because `failed` carries a refusal.
            pass(buf_.size() > keep ? buf_.size() - keep : 0);
            return false;
        }
        std::size_t after = at + delim_.size();
        // The boundary must end there: "--" closes the body, a blank or line end ends the line.
        // Anything else makes it body text that merely looks like a boundary.
        if (after >= buf_.size() || (buf_[after] == '-' && after + 1 >= buf_.size())) {
            // The bytes that decide haven't arrived. The text before the delimiter can go out, but
            // pos_ stops at the delimiter so that the next call finds it again.
            pass(at);
            return false;
        }
        char c = buf_[after];
        // Reading one byte further is in range, as a "-" at the very end of the buffer has
        // returned above.
        bool closing = c == '-' && buf_[after + 1] == '-';
        if (!closing && !(c == ' ' || c == '\t' || c == '\r' || c == '\n')) {
            // Only the search moves on, not pos_, so the look-alike is later passed on with the
            // text around it: with boundary "AB", "\r\n--ABC" is body data.
            scan = at + 1;
            continue;
        }
        // The last slice has to reach the sink before partEnd does.
        if (!pass(at)) return false;
        if (inPart_) {
            inPart_ = false;
            if (!sink.partEnd()) {
                failed = true;
                return false;
            }
        }
        // Closing needs no earlier part, so a body with nothing but the closing delimiter ends as
        // done with no sink calls.
        if (closing) {
            pos_ = after + 2;
            state_ = State::finished;
        } else {
            pos_ = after;
            padding_ = 0;
            state_ = State::boundaryLine;
        }
        return true;
    }
}

Status Reader::run(Sink& sink) {
    // Each `break` below leaves only the switch, so the loop goes on at once with the new state
    // until a case returns.
    while (true) {
        switch (state_) {
        case State::preamble:
        case State::body: {
            bool failed = false;
            if (!scanToDelimiter(sink, failed)) return failed ? Status::stopped : Status::more;
            break;
        }
        case State::boundaryLine: {
            bool lineOk = true;
            // Blanks are consumed as they come and counted in a member, so the limit holds across
            // calls: 1024 pass and the next one fails the line.
            while (pos_ < buf_.size() && isBlank(buf_[pos_]) && lineOk) {
                ++pos_;
                lineOk = ++padding_ <= kMaxBoundaryPadding;
            }
            if (lineOk && pos_ >= buf_.size()) return Status::more;
            if (lineOk && buf_[pos_] == '\r' && pos_ + 1 >= buf_.size()) return Status::more;
            // The two returns above make sure that both bytes are in the buffer when they are read
            // here.
            lineOk = lineOk && buf_[pos_] == '\r' && buf_[pos_ + 1] == '\n';
            if (!lineOk) {
                // Before the first part such a line is preamble text (the scan goes on from here:
                // no delimiter can start inside what was looked at, as only its first byte is a
                // CR); later it breaks the body.
                if (!seenPart_) {
                    state_ = State::preamble;
                    break;
                }
                return Status::malformed;
            }
            pos_ += 2;
            headScan_ = pos_;
            state_ = State::head;
            break;
        }
        case State::head: {
            std::string_view rest = std::string_view(buf_).substr(pos_);
            std::string_view text;
            // The boundary line took its own CRLF, so another one right here is the blank line of
            // a part without headers. The search below would miss it, as it wants two in a row.
            if (rest.starts_with("\r\n")) {
                pos_ += 2;
            } else {
                // Resume the search where the last one stopped, so a head that arrives a byte
                // at a time is still scanned once.
                std::size_t from = headScan_ > pos_ + 3 ? headScan_ - pos_ - 3 : 0;
                std::size_t end = rest.find("\r\n\r\n", from);
                if (end == std::string_view::npos) {
                    // The extra 3 allows for a head of full size whose four-byte terminator is
                    // still one byte short.
                    if (rest.size() > kMaxPartHead + 3) return Status::malformed;
                    headScan_ = buf_.size();
                    return Status::more;
                }
                if (end > kMaxPartHead) return Status::malformed;
                text = rest.substr(0, end);
                // `text` stays valid after this, since buf_ itself isn't changed until run
                // returns.
                pos_ += end + 4;
            }
            PartHead head;
            if (!parseHead(text, head)) return Status::malformed;
            seenPart_ = true;
            if (!sink.partBegin(head)) return Status::stopped;
            // Set only once the sink has taken the head, so partData and partEnd can't come before
            // an accepted partBegin.
            inPart_ = true;
            state_ = State::body;
            break;
        }
        case State::finished:
            return Status::done;
        }
    }
}

}  // namespace tolvane::multipart
