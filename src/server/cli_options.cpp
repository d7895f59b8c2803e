// The command line: -port, -no-browser and -data.
#include "server/cli_options.hpp"

#include "common/text.hpp"

#include <charconv>

namespace tolvane {

// Parses the arguments left to right into options, or stops at the first problem with an exit
// request carrying the reason and the usage text. Each flag is split into name and optional value
// before its name is checked, and a repeated flag overwrites the earlier one.
std::string usageText(const std::string& program) {
    return "Usage of " + program +
           ":\n"
           "  -data string\n"
           "    \tfolder for settings (default: your user config folder)\n"
           "  -no-browser\n"
           "    \tdon't open the dashboard on start\n"
           "  -port int\n"
           "    \tport for the dashboard and overlays (default 3000)\n";
}

namespace {

std::optional<int> parsePort(std::string_view s) {
    int v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be a number from 1 to 65535: "3000x" stops short of the end, "70000" is
    // out of range and an empty value doesn't parse.
    if (ec != std::errc() || p != s.data() + s.size() || v < 1 || v > 65535) return std::nullopt;
    return v;
}

std::optional<bool> parseBool(std::string_view s) {
    for (auto t : {"1", "t", "T", "true", "TRUE", "True"})
        if (s == t) return true;
    for (auto f : {"0", "f", "F", "false", "FALSE", "False"})
        if (s == f) return false;
    return std::nullopt;
}

}  // namespace

std::variant<Options, ExitRequest> parseOptions(const std::vector<std::string>& args, const std::string& program) {
    Options o;
    auto fail = [&](const std::string& why) { return ExitRequest{2, why + "\n" + usageText(program)}; };
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view a = args[i];
        // A lone "-" counts as a non-flag too; whatever follows the stopping point is ignored.
        if (a.size() < 2 || a[0] != '-') break;  // first non-flag ends the flags
        std::size_t dashes = a[1] == '-' ? 2 : 1;
        if (dashes == 2 && a.size() == 2) break;  // "--"
        std::string_view name = a.substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + std::string(a));
        std::optional<std::string_view> value;
        // Only the first "=" splits, so "-data=a=b" gives the value "a=b".
        if (auto eq = name.find('='); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        if (name == "h" || name == "help") return ExitRequest{0, usageText(program)};
        if (name == "no-browser") {
            // The next argument is never taken as the value: in "-no-browser false", the flag is
            // set and "false" ends the flags.
            if (!value) {
                o.noBrowser = true;
                continue;
            }
            auto b = parseBool(*value);
            if (!b)
                return fail("invalid boolean value \"" + std::string(*value) + "\" for -no-browser: parse error");
            o.noBrowser = *b;
            continue;
        }
        if (name != "port" && name != "data") return fail("flag provided but not defined: -" + std::string(name));
        if (!value) {
            if (i + 1 >= args.size()) return fail("flag needs an argument: -" + std::string(name));
            // The next argument is consumed whatever it looks like, so "-data -no-browser" names a
            // folder "-no-browser".
            value = args[++i];
        }
        if (name == "port") {
            auto p = parsePort(*value);
            if (!p) return fail("invalid value \"" + std::string(*value) + "\" for flag -port: parse error");
            o.port = *p;
        } else {
            o.data = std::string(*value);
        }
    }
    return o;
}

}  // namespace tolvane
