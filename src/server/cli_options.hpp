// The command line: -port, -no-browser and -data, with one or two dashes.
#pragma once

#include <string>
#include <variant>
#include <vector>

namespace tolvane {

struct Options {
    int port = 3000;
    bool noBrowser = false;
    std::string data;  // empty: the user's config folder
};

/// The usage text printed for -h and for bad command lines.
std::string usageText(const std::string& program);

/// What parsing decided: run with options, or exit with a status after printing `message`
/// (usage and any error) to standard error.
struct ExitRequest {
    int status;
    std::string message;
};

/// Parses the arguments after the program name. Flags stop at the first non-flag argument or
/// after "--"; "-name=value" and "-name value" both work, booleans take only the "=" form.
std::variant<Options, ExitRequest> parseOptions(const std::vector<std::string>& args, const std::string& program);

}  // namespace tolvane
