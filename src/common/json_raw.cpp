// Re-laying out valid JSON text without parsing it into values.
#include "common/json_raw.hpp"

namespace tolvane::json {

namespace {

// Makes one pass over the bytes and keeps only a nesting level and one pending flag, so no value
// tree is built. Whitespace between tokens is dropped and the layout is rebuilt from the brackets,
// commas and colons, while string contents are consumed by an inner loop, so punctuation there
// never affects the layout.
void newline(std::string& out, int level, std::string_view indent) {
    out += '\n';
    for (int i = 0; i < level; ++i) out += indent;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

void appendIndentedRaw(std::string& out, std::string_view raw, int depth, std::string_view indent) {
    int level = depth;
    bool needIndent = false;  // an opening bracket was written; indent before the next value
    for (std::size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (isSpace(c)) continue;
        // The level rises here rather than at the bracket, so an empty container never changes it.
        // With depth 0, {"a":[]} breaks the line before "a", prints [] inline, then returns to
        // level 0 for the last brace.
        if (needIndent && c != ']' && c != '}') {
            needIndent = false;
            ++level;
            newline(out, level, indent);
        }
        switch (c) {
            case '"': {
                out += '"';
                for (++i; i < raw.size(); ++i) {
                    char s = raw[i];
                    if (s == '\\') {
                        out += s;
                        // Copying the escaped byte along with its backslash keeps \" from ending
                        // the string; this relies on valid input, where a byte follows each
                        // backslash.
                        out += raw[++i];
                        continue;
                    }
                    if (s == '"') break;
                    if (s == '<') out += "\\u003c";
                    else if (s == '>') out += "\\u003e";
                    else if (s == '&') out += "\\u0026";
                    else if (s == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
                             (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
                        out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
                        // Skips two bytes; the loop's own increment passes the third.
                        i += 2;
                    } else out += s;
                }
                out += '"';
                break;
            }
            case '{':
            case '[':
                out += c;
                needIndent = true;
                break;
            case ',':
                out += c;
                newline(out, level, indent);
                break;
            case ':':
                out += ": ";
                break;
            case '}':
            case ']':
                if (needIndent) {
                    needIndent = false;  // empty: "{}" / "[]"
                } else {
                    --level;
                    newline(out, level, indent);
                }
                out += c;
                break;
            default:
                out += c;
        }
    }
}

}  // namespace tolvane::json
