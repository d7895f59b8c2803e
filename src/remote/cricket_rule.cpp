// The one-tap cricket scoring rule. Written to give exactly what web/sdk/cricket.js gives for the
// same settings and key, JavaScript's loose number reading included.
#include "remote/cricket_rule.hpp"

#include "common/json.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <vector>

namespace tolvane::cricket {

namespace {

namespace js = boost::json;

// Applies one scoring key to a JSON settings object: the total, the bowler's and batters' figures,
// the overs and the text of the current over. ball() first repairs the shape of the object, then
// settles who is on strike, clears a finished over, turns the figures into numbers and books the
// key. The helpers imitate JavaScript's reading of numbers and truth values, so figures typed as
// text still count. Overs are kept as text such as "3.4" and counted in balls through toBalls()
// and fromBalls(). newInnings() resets the same members, takeScoreFrom() restores them and
// scoreLine() only reads them.
bool isWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

/// JavaScript's parseFloat: leading blanks, then the longest decimal number at the start; NaN
/// (here: nothing) when there is none.
std::optional<double> parseFloatJs(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && isWhite(s[i])) ++i;
    std::size_t start = i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // Counts digits on both sides of the point, so ".5" and "5." are numbers while "." and "-"
    // alone are not.
    std::size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        // The exponent is taken only when a digit follows: "2e3" reads as 2000, "2e" and "2e+" as
        // 2.
        std::size_t j = i + 1;
        if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
        std::size_t expStart = j;
        while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
        if (j > expStart) i = j;
    }
    // Only the scanned part is handed over, because strtod by itself would also accept "inf",
    // "nan" and hexadecimal text.
    return std::strtod(std::string(s.substr(start, i - start)).c_str(), nullptr);
}

/// JavaScript's parseInt(text, 10): leading blanks, a sign, then digits; nothing without digits.
std::optional<double> parseIntJs(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && isWhite(s[i])) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    // A double, so a very long row of digits loses precision instead of overflowing an integer.
    double v = 0;
    std::size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') v = v * 10 + (s[i++] - '0'), ++digits;
    if (digits == 0) return std::nullopt;
    return negative ? -v : v;
}

/// A settings value as JavaScript's String() would write it, for the value kinds a form stores.
std::string textOf(const js::value* v) {
    // Unlike String(), a missing or null value gives empty text, which toBalls() reads as no
    // overs.
    if (!v || v->is_null()) return "";
    if (v->is_string()) return std::string(v->get_string());
    if (v->is_bool()) return v->get_bool() ? "true" : "false";
    if (v->is_number()) return json::toString(*v);
    return "";
}

/// numberOf of the script: a number as it is, text through parseFloat, anything else 0; never NaN.
double numberOf(const js::value* v) {
    if (!v) return 0;
    double n = 0;
    if (v->is_number()) n = v->to_number<double>();
    else if (v->is_string()) n = parseFloatJs(v->get_string()).value_or(0);
    // Text such as "1e999" reads as infinity and is turned into 0 here.
    return std::isfinite(n) ? n : 0;
}

// The bound lies below 2^53, where doubles still hold whole numbers exactly, so the cast can't
// overflow: 4.0 is stored as 4, and 2.5 stays a double.
js::value numberValue(double n) {
    // Whole numbers are stored as integers, as JSON.stringify writes them.
    if (std::abs(n) < 9e15 && n == std::floor(n)) return js::value(static_cast<std::int64_t>(n));
    return js::value(n);
}

// Text counts as true unless it is empty, so "false" and "0" are true, and so are objects and
// arrays, as in JavaScript.
bool truthy(const js::value* v) {
    if (!v || v->is_null()) return false;
    if (v->is_bool()) return v->get_bool();
    if (v->is_number()) {
        double n = v->to_number<double>();
        return n != 0 && !std::isnan(n);
    }
    if (v->is_string()) return !v->get_string().empty();
    return true;
}

// Stricter than truthy(): only the boolean true counts, not 1 or the text "true".
bool isTrue(const js::object& o, std::string_view key) {
    auto* v = o.if_contains(key);
    return v && v->is_bool() && v->get_bool();
}

bool isExtra(std::string_view t) {
    if (t.size() < 2) return false;
    // Setting bit 0x20 lowers ASCII letters, so "WD" matches too. Only the first two characters
    // are looked at; a wicket's "W" is too short and stays a legal ball.
    char a = static_cast<char>(t[0] | 0x20), b = static_cast<char>(t[1] | 0x20);
    return (a == 'w' && b == 'd') || (a == 'n' && b == 'b');
}

std::vector<std::string> splitTokens(std::string_view s) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && isWhite(s[i])) ++i;
        std::size_t j = i;
        while (j < s.size() && !isWhite(s[j])) ++j;
        if (j > i) out.emplace_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

// Replaces a member of another kind with an empty object. The reference returned holds only until
// another member is added to `o`.
js::object& objectMember(js::object& o, std::string_view key) {
    js::value& v = o[key];
    if (!v.is_object()) v = js::object();
    return v.as_object();
}

/// Adds `by` to a member read as a number, storing the result as a number.
void add(js::object& o, std::string_view key, double by) { o[key] = numberValue(numberOf(o.if_contains(key)) + by); }

}  // namespace

bool isScoringKey(std::string_view key) {
    for (std::string_view k : {"0", "1", "2", "3", "4", "6", "wd", "nb", "W", "swap"})
        if (key == k) return true;
    return false;
}

// "3.4" gives 3 * 6 + 4 = 22 balls. Anything after a second point is ignored, and a part without
// leading digits counts as 0.
std::int64_t toBalls(std::string_view overs) {
    std::string_view text = overs.empty() ? std::string_view("0") : overs;
    std::size_t dot = text.find('.');
    std::string_view whole = text.substr(0, dot);
    std::string_view part;
    if (dot != std::string_view::npos) {
        part = text.substr(dot + 1);
        part = part.substr(0, part.find('.'));
    }
    double w = parseIntJs(whole).value_or(0);
    double b = parseIntJs(part).value_or(0);
    // The ball part is held at 5, since a sixth ball would be the next whole over: "3.9" gives 23.
    // Negative parts count as 0.
    return static_cast<std::int64_t>(w > 0 ? w : 0) * 6 + static_cast<std::int64_t>(b > 0 ? std::min(5.0, b) : 0);
}

// The inverse for valid overs: 22 gives "3.4" and 24 gives "4.0"; a negative count gives "0.0".
std::string fromBalls(std::int64_t balls) {
    std::int64_t n = balls < 0 ? 0 : balls;
    return std::to_string(n / 6) + "." + std::to_string(n % 6);
}

void ball(js::object& S, std::string_view k, std::int64_t nowMs) {
    if (!isScoringKey(k)) return;
    // Every member is made before any reference into S is taken: adding a member may move the others.
    objectMember(S, "score");
    objectMember(S, "bowler");
    if (!S["batters"].is_array()) S["batters"] = js::array{js::object(), js::object()};
    js::object& score = S["score"].as_object();
    js::object& bowler = S["bowler"].as_object();
    js::array& batters = S["batters"].as_array();
    while (batters.size() < 2) batters.emplace_back(js::object());
    for (std::size_t i : {0u, 1u})
        if (!batters[i].is_object()) batters[i] = js::object();
    // Taken only once the array has both entries, because growing it may move them.
    js::object& b1 = batters[0].as_object();
    js::object& b2 = batters[1].as_object();

    // The second batter is on strike only when marked alone; with both or neither marked it is the
    // first.
    std::size_t on = isTrue(b2, "striker") && !isTrue(b1, "striker") ? 1 : 0;
    if (!isTrue(b1, "striker") && !isTrue(b2, "striker")) b1["striker"] = true;
    auto setStrike = [&](std::size_t i) {
        on = i;
        batters[i].as_object()["striker"] = true;
        batters[1 - i].as_object()["striker"] = false;
    };

    if (k == "swap") {
        // A swap is no delivery: it returns before the over, the figures and the last ball are
        // touched.
        bool first = !truthy(b1.if_contains("striker"));
        b1["striker"] = first;
        b2["striker"] = !first;
        return;
    }

    // A finished over stays on screen until the next ball.
    std::vector<std::string> tokens = splitTokens(textOf(S.if_contains("thisOver")));
    // Six legal balls make a full over, extras not counted: "1 wd 0 4 W 2 1" is cleared, while "1
    // wd 0 4 W 2" has five and goes on.
    if (std::count_if(tokens.begin(), tokens.end(), [](const std::string& t) { return !isExtra(t); }) >= 6)
        tokens.clear();

    // Bound before any change of strike, so the runs and the ball faced go to the batter who was
    // on strike when the key came.
    js::object& striker = batters[on].as_object();
    for (auto [obj, name] : {std::pair{&score, "runs"}, {&score, "wickets"}, {&bowler, "runs"}, {&bowler, "wickets"},
                             {&striker, "runs"}, {&striker, "balls"}})
        (*obj)[name] = numberValue(numberOf(obj->if_contains(name)));

    bool legal = true;
    if (k == "wd" || k == "nb") {
        add(score, "runs", 1);
        add(bowler, "runs", 1);
        // A wide or no-ball costs one run but isn't counted in the overs or in the balls the
        // batter has faced.
        legal = false;
    } else if (k == "W") {
        score["wickets"] = numberValue(std::min(10.0, numberOf(score.if_contains("wickets")) + 1));
        add(bowler, "wickets", 1);
        add(striker, "balls", 1);
    } else {
        // The other keys have been dealt with above and isScoringKey() has let nothing else in, so
        // a single digit is left.
        int n = k[0] - '0';
        add(score, "runs", n);
        add(bowler, "runs", n);
        add(striker, "runs", n);
        add(striker, "balls", 1);
        if (n % 2 == 1) setStrike(1 - on);
    }
    if (legal) {
        std::int64_t balls = toBalls(textOf(score.if_contains("overs"))) + 1;
        score["overs"] = fromBalls(balls);
        bowler["overs"] = fromBalls(toBalls(textOf(bowler.if_contains("overs"))) + 1);
        // An over's end changes the strike on top of an odd run. At "3.5" the key "1" swaps once
        // for the run; the count becomes 24, the overs "4.0", and the second swap gives the same
        // batter the strike again.
        if (balls % 6 == 0) setStrike(1 - on);
    }
    tokens.emplace_back(k);
    std::string over;
    for (const auto& t : tokens) {
        if (!over.empty()) over += ' ';
        over += t;
    }
    S["thisOver"] = over;
    // Extras are recorded here as well, but a swap never gets this far.
    S["_lastBall"] = js::object{{"token", k}, {"at", nowMs}};
}

void newInnings(js::object& S) {
    // Filled completely before "thisOver" is set, as adding a member to `S` may move this object.
    js::object& score = objectMember(S, "score");
    score["runs"] = 0;
    score["wickets"] = 0;
    score["overs"] = "0.0";
    S["thisOver"] = "";
    js::value& battersValue = S["batters"];
    if (!battersValue.is_array()) battersValue = js::array{js::object(), js::object()};
    std::size_t i = 0;
    for (js::value& b : battersValue.as_array()) {
        // An entry that isn't an object is left alone but still counted, so the strike goes to the
        // first position only.
        if (b.is_object()) {
            b.as_object()["runs"] = 0;
            b.as_object()["balls"] = 0;
            b.as_object()["striker"] = i == 0;
        }
        ++i;
    }
    // Copied out before the bowler object is replaced below; the name is the only member that
    // survives.
    js::value name = "Bowler";
    if (auto* bowler = S.if_contains("bowler"); bowler && bowler->is_object()) {
        if (auto* n = bowler->as_object().if_contains("name")) name = *n;
    }
    S["bowler"] = js::object{{"name", name}, {"overs", "0.0"}, {"runs", 0}, {"wickets", 0}};
}

void takeScoreFrom(js::object& S, const js::object& before) {
    // A figure missing from `before` is removed, so that the figures are exactly those of then.
    auto copy = [](js::object& to, const js::object& from, std::initializer_list<std::string_view> keys) {
        for (auto key : keys) {
            if (const js::value* v = from.if_contains(key)) to[key] = *v;
            else to.erase(key);
        }
    };
    auto member = [](const js::object& o, std::string_view key) -> const js::object* {
        const js::value* v = o.if_contains(key);
        return v && v->is_object() ? &v->as_object() : nullptr;
    };
    // Stands in for a part missing from `before`, which makes copy() remove all the listed
    // figures. Names and other members of `S` stay as they are.
    static const js::object kNone;
    copy(S, before, {"thisOver", "_lastBall"});
    const js::object* score = member(before, "score");
    copy(objectMember(S, "score"), score ? *score : kNone, {"runs", "wickets", "overs"});
    const js::object* bowler = member(before, "bowler");
    copy(objectMember(S, "bowler"), bowler ? *bowler : kNone, {"overs", "runs", "wickets"});

    const js::value* thenValue = before.if_contains("batters");
    const js::array* then = thenValue && thenValue->is_array() ? &thenValue->as_array() : nullptr;
    js::value& nowValue = S["batters"];
    if (!nowValue.is_array()) nowValue = js::array();
    js::array& now = nowValue.as_array();
    while (then && now.size() < then->size()) now.emplace_back(js::object());
    for (std::size_t i = 0; i < now.size(); ++i) {
        if (!now[i].is_object()) now[i] = js::object();
        // Batters are matched by position. If `S` has three and `before` two, the third keeps its
        // entry but loses its runs, balls and strike.
        const js::object* b = then && i < then->size() && (*then)[i].is_object() ? &(*then)[i].as_object() : nullptr;
        copy(now[i].as_object(), b ? *b : kNone, {"runs", "balls", "striker"});
    }
}

// Gives text such as "152/3 (18.2)"; without a score object it is "0/0 (0.0)".
std::string scoreLine(const js::object& S) {
    const js::value* score = S.if_contains("score");
    const js::object* s = score && score->is_object() ? &score->as_object() : nullptr;
    auto num = [&](std::string_view key) { return json::toString(numberValue(numberOf(s ? s->if_contains(key) : nullptr))); };
    std::string overs = s ? textOf(s->if_contains("overs")) : "";
    return num("runs") + "/" + num("wickets") + " (" + (overs.empty() ? "0.0" : overs) + ")";
}

}  // namespace tolvane::cricket
