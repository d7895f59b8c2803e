// Fuzz target of the JSON reader and the writers behind it. Whatever the reader accepts must come
// out of each writer as JSON that reads back to the same value, so a stored or served value never
// turns into something the next reader refuses or reads as something else.
#include "common/json.hpp"
#include "common/json_raw.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

namespace bj = boost::json;

bool isNumber(const bj::value& v) { return v.is_int64() || v.is_uint64() || v.is_double(); }

double toDouble(const bj::value& v) {
    if (v.is_int64()) return static_cast<double>(v.get_int64());
    if (v.is_uint64()) return static_cast<double>(v.get_uint64());
    return v.get_double();
}

/// Whether two values are the same. Numbers compare by value: whole doubles come back as integers
/// ("-0" as 0), and Boost.JSON 1.81 reads some long or far-off numbers an ulp or so away from the
/// nearest double, so doubles may differ in their last bits. `anyOrder` compares objects by key.
bool same(const bj::value& a, const bj::value& b, bool anyOrder) {
    if (isNumber(a) && isNumber(b)) {
        if (a.is_double() || b.is_double()) {
            double x = toDouble(a), y = toDouble(b);
            if (std::isinf(x) || std::isinf(y) || std::isnan(x) || std::isnan(y)) return true;  // written as null
            return x == y || std::fabs(x - y) <= std::fabs(x) * 1e-14;
        }
        return a == b;
    }
    if (a.is_double() && !std::isfinite(a.get_double())) return b.is_null();
    if (a.kind() != b.kind()) return false;
    if (a.is_array()) {
        const auto &x = a.get_array(), &y = b.get_array();
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i)
            if (!same(x[i], y[i], anyOrder)) return false;
        return true;
    }
    if (a.is_object()) {
        const auto &x = a.get_object(), &y = b.get_object();
        if (x.size() != y.size()) return false;
        std::size_t i = 0;
        for (const auto& kv : x) {
            const bj::value* other = anyOrder ? y.if_contains(kv.key()) : nullptr;
            if (!anyOrder) {
                const auto& at = y.begin()[i++];
                if (at.key() != kv.key()) return false;
                other = &at.value();
            }
            if (!other || !same(kv.value(), *other, anyOrder)) return false;
        }
        return true;
    }
    return a == b;
}

void expectSame(const bj::value& v, const std::string& written, bool anyOrder = false) {
    auto back = tolvane::json::parse(written);
    if (!back) std::abort();  // a writer wrote something the reader refuses
    if (!same(v, *back, anyOrder)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto v = tolvane::json::parse(input);
    if (!v) {
        if (v.error().empty()) std::abort();
        return 0;
    }
    // Compact, HTML-safe: "<", ">", "&", U+2028 and U+2029 only ever appear escaped.
    std::string once = tolvane::json::toString(*v);
    if (once.find_first_of("<>&") != std::string::npos || once.find("\xE2\x80\xA8") != std::string::npos ||
        once.find("\xE2\x80\xA9") != std::string::npos)
        std::abort();
    expectSame(*v, once);
    expectSame(*v, tolvane::json::toString(*v, {.sortKeys = true}), true);
    std::string indented;
    tolvane::json::writeIndented(indented, *v, "", "  ");
    expectSame(*v, indented);

    // The raw re-layout works on text already known to be valid, as stored settings are; it keeps
    // the text's own keys and numbers, so it reads back as the input does.
    std::string raw;
    tolvane::json::appendIndentedRaw(raw, input, 0, "  ");
    expectSame(*v, raw);
    return 0;
}
