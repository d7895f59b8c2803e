// Re-laying out JSON text that is already known to be valid, without parsing it into values:
// key order, duplicate keys and number spellings stay exactly as written.
#pragma once

#include <string>
#include <string_view>

namespace tolvane::json {

/// Appends `raw` (valid JSON) to `out` indented like Go's json.Indent with an empty prefix: one
/// `indent` per level, the first line continuing where `out` ends, nested lines at `depth` + level,
/// "key": value, empty objects and arrays as {} and []. Strings get the writer's HTML-safe escapes
/// for "<", ">", "&", U+2028 and U+2029.
void appendIndentedRaw(std::string& out, std::string_view raw, int depth, std::string_view indent);

}  // namespace tolvane::json
