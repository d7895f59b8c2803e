// JSON parsing and writing. This is the one source file that compiles Boost.JSON's implementation.
#include "common/json.hpp"

#include <boost/container/small_vector.hpp>
#include <boost/json/src.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>

namespace tolvane::json {

std::expected<boost::json::value, std::string> parse(std::string_view text) {
    try {
        boost::json::parse_options opts;
        opts.max_depth = kMaxParseDepth;
        boost::json::stream_parser parser({}, opts);
        boost::system::error_code ec;
        // On failure `write` returns the offset of the byte it stopped at.
        std::size_t used = parser.write(text.data(), text.size(), ec);
        if (!ec) parser.finish(ec);
        if (ec) {
            std::string msg = ec.message();
            msg += " at byte ";
            msg += std::to_string(used);
            return std::unexpected(std::move(msg));
        }
        return parser.release();
    } catch (const std::exception& e) {
        return std::unexpected(std::string("cannot parse JSON: ") + e.what());
    }
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

// ASCII bytes copied into a string literal unchanged: printable ASCII and DEL, except the quote, the backslash
// and the three HTML-significant characters.
constexpr auto kSafeAscii = [] {
    std::array<bool, 128> t{};
    for (int c = 0x20; c < 0x80; ++c) t[c] = true;
    t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
    return t;
}();

// Length of the well-formed UTF-8 sequence at p (lead byte >= 0x80), or 0 when the lead byte does not start one:
// overlong forms, surrogates, code points above U+10FFFF and truncated sequences are all ill-formed.
std::size_t utf8Length(const unsigned char* p, std::size_t n) {
    unsigned char b = p[0];
    auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
    if (b < 0xC2) return 0;
    if (b < 0xE0) return n >= 2 && cont(p[1]) ? 2 : 0;
    if (b < 0xF0) {
        unsigned char lo = b == 0xE0 ? 0xA0 : 0x80;
        unsigned char hi = b == 0xED ? 0x9F : 0xBF;
        return n >= 3 && p[1] >= lo && p[1] <= hi && cont(p[2]) ? 3 : 0;
    }
    if (b < 0xF5) {
        unsigned char lo = b == 0xF0 ? 0x90 : 0x80;
        unsigned char hi = b == 0xF4 ? 0x8F : 0xBF;
        return n >= 4 && p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3]) ? 4 : 0;
    }
    return 0;
}

void writeString(std::string& out, std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    std::size_t start = 0;  // first byte not yet copied to out
    out.push_back('"');
    while (i < n) {
        unsigned char b = p[i];
        if (b < 0x80) {
            if (kSafeAscii[b]) {
                ++i;
                continue;
            }
            out.append(s.data() + start, i - start);
            switch (b) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default: {
                const char esc[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
                out.append(esc, sizeof esc);
            }
            }
            start = ++i;
            continue;
        }
        std::size_t len = utf8Length(p + i, n - i);
        if (len == 0) {
            out.append(s.data() + start, i - start);
            out += "\\ufffd";
            start = ++i;
            continue;
        }
        // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) end lines in JavaScript source.
        if (len == 3 && b == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] & 0xFE) == 0xA8) {
            out.append(s.data() + start, i - start);
            out += p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
            i += 3;
            start = i;
            continue;
        }
        i += len;
    }
    out.append(s.data() + start, n - start);
    out.push_back('"');
}

void writeDouble(std::string& out, double d) {
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    // Shortest round-trip digits in scientific form: "-d.ddde+XX". Plain notation is laid out from those digits
    // here, because to_chars' fixed form prints large values with all their exact digits rather than padding the
    // shortest digits with zeros.
    char sci[32];
    auto res = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
    std::string_view text(sci, static_cast<std::size_t>(res.ptr - sci));

    double a = std::fabs(d);
    if (a != 0 && (a < 1e-6 || a >= 1e21)) {
        // Go writes one-digit negative exponents without the leading zero: e-07 becomes e-7.
        std::size_t n = text.size();
        if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
            sci[n - 2] = sci[n - 1];
            text.remove_suffix(1);
        }
        out += text;
        return;
    }

    std::size_t ePos = text.find('e');
    std::string_view mantissa = text.substr(0, ePos);
    int exp = 0;
    std::from_chars(text.data() + ePos + (text[ePos + 1] == '+' ? 2 : 1), text.data() + text.size(), exp);
    if (mantissa.front() == '-') {
        out.push_back('-');
        mantissa.remove_prefix(1);
    }
    char digits[20];
    std::size_t nd = 0;
    for (char c : mantissa)
        if (c != '.') digits[nd++] = c;

    if (exp < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-exp - 1), '0');
        out.append(digits, nd);
        return;
    }
    std::size_t intLen = static_cast<std::size_t>(exp) + 1;
    if (nd <= intLen) {
        out.append(digits, nd);
        out.append(intLen - nd, '0');
    } else {
        out.append(digits, intLen);
        out.push_back('.');
        out.append(digits + intLen, nd - intLen);
    }
}

template <typename Int>
void writeInteger(std::string& out, Int v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

void writeScalar(std::string& out, const boost::json::value& v) {
    switch (v.kind()) {
    case boost::json::kind::null: out += "null"; break;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64: writeInteger(out, v.get_int64()); break;
    case boost::json::kind::uint64: writeInteger(out, v.get_uint64()); break;
    case boost::json::kind::double_: writeDouble(out, v.get_double()); break;
    case boost::json::kind::string: {
        const auto& s = v.get_string();
        writeString(out, std::string_view(s.data(), s.size()));
        break;
    }
    case boost::json::kind::array:
    case boost::json::kind::object: break;  // handled by the caller
    }
}

struct Layout {
    bool sortKeys = false;
    bool indented = false;
    std::string_view prefix;
    std::string_view indent;
};

// One open array or object: which member comes next and, for sorted objects, where its member order starts in
// the shared `sorted` list.
struct Frame {
    const boost::json::value* container;
    std::size_t next;
    std::size_t size;
    std::size_t sortedBegin;
};

void newline(std::string& out, const Layout& layout, std::size_t depth) {
    out.push_back('\n');
    out += layout.prefix;
    for (std::size_t i = 0; i < depth; ++i) out += layout.indent;
}

// Writes `root` without recursion: open containers live on `stack`, so the depth of the value costs heap, not
// call stack. Small values need no allocation at all.
void writeValue(std::string& out, const boost::json::value& root, const Layout& layout) {
    boost::container::small_vector<Frame, 16> stack;
    boost::container::small_vector<const boost::json::key_value_pair*, 32> sorted;
    const boost::json::value* v = &root;
    for (;;) {
        if (v->is_object()) {
            const auto& obj = v->get_object();
            if (obj.empty()) {
                out += "{}";
            } else {
                out.push_back('{');
                std::size_t sortedBegin = sorted.size();
                if (layout.sortKeys) {
                    for (const auto& kv : obj) sorted.push_back(&kv);
                    // string_view compares as unsigned bytes.
                    std::sort(sorted.begin() + static_cast<std::ptrdiff_t>(sortedBegin), sorted.end(),
                              [](const auto* a, const auto* b) {
                                  return std::string_view(a->key().data(), a->key().size()) <
                                         std::string_view(b->key().data(), b->key().size());
                              });
                }
                stack.push_back(Frame{v, 0, obj.size(), sortedBegin});
            }
        } else if (v->is_array()) {
            const auto& arr = v->get_array();
            if (arr.empty()) {
                out += "[]";
            } else {
                out.push_back('[');
                stack.push_back(Frame{v, 0, arr.size(), 0});
            }
        } else {
            writeScalar(out, *v);
        }

        // Move to the next value to write, closing every container that is done.
        for (;;) {
            if (stack.empty()) return;
            Frame& f = stack.back();
            bool isObject = f.container->is_object();
            if (f.next == f.size) {
                if (isObject && layout.sortKeys) sorted.resize(f.sortedBegin);
                stack.pop_back();
                if (layout.indented) newline(out, layout, stack.size());
                out.push_back(isObject ? '}' : ']');
                continue;
            }
            if (f.next > 0) out.push_back(',');
            if (layout.indented) newline(out, layout, stack.size());
            if (isObject) {
                const auto& kv = layout.sortKeys ? *sorted[f.sortedBegin + f.next]
                                                 : f.container->get_object().begin()[f.next];
                writeString(out, std::string_view(kv.key().data(), kv.key().size()));
                out += layout.indented ? ": " : ":";
                v = &kv.value();
            } else {
                v = &f.container->get_array()[f.next];
            }
            ++f.next;
            break;
        }
    }
}

}  // namespace

void write(std::string& out, const boost::json::value& v, WriteOptions opts) {
    Layout layout;
    layout.sortKeys = opts.sortKeys;
    writeValue(out, v, layout);
}

std::string toString(const boost::json::value& v, WriteOptions opts) {
    std::string out;
    write(out, v, opts);
    return out;
}

void writeIndented(std::string& out, const boost::json::value& v, std::string_view prefix, std::string_view indent) {
    Layout layout;
    layout.indented = true;
    layout.prefix = prefix;
    layout.indent = indent;
    writeValue(out, v, layout);
}

}  // namespace tolvane::json
