// Fuzz target of the pack import's name rules. The input's first line is the uploaded file's
// name, every further line one archive entry name, as the import reads them: "\" turned into "/",
// the description entry found, the id chosen, then each entry's place in the staging folder.
// Whatever the names, an entry lands inside the staging folder or nowhere.
#include "catalogue/pack_names.hpp"
#include "common/overlay_id.hpp"
#include "common/safe_path.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

void checkPlace(const std::string& rel) {
    if (tolvane::cleanSlashPath(rel) != rel) std::abort();
    if (rel.empty() || rel.front() == '/' || rel.find_first_of(std::string_view(":\\\0", 3)) != std::string::npos)
        std::abort();
    for (std::size_t i = 0; i <= rel.size();) {
        std::size_t j = rel.find('/', i);
        if (j == std::string::npos) j = rel.size();
        std::string_view part = std::string_view(rel).substr(i, j - i);
        if (part.empty() || part == "." || part == ".." || part.back() == '.' || part.back() == ' ' ||
            tolvane::isReservedDeviceName(part))
            std::abort();
        i = j + 1;
    }
    // The one safe join takes every place the rules let through.
    auto dest = tolvane::safeJoin("/staging", rel);
    if (!dest || dest->lexically_normal().string().rfind("/staging/", 0) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::size_t eol = input.find('\n');
    std::string_view fileName = input.substr(0, eol);
    std::vector<std::string> names;
    for (std::size_t at = eol; at != std::string_view::npos && at < input.size();) {
        std::size_t next = input.find('\n', at + 1);
        std::string name(input.substr(at + 1, next == std::string_view::npos ? std::string_view::npos : next - at - 1));
        for (char& c : name)
            if (c == '\\') c = '/';
        names.push_back(std::move(name));
        at = next;
    }

    for (std::string_view text : {fileName, input}) {
        std::string s = tolvane::slug(text);
        if (!s.empty() && !tolvane::isOverlayId(s)) std::abort();
        std::string cleaned = tolvane::cleanSlashPath(text);
        if (tolvane::cleanSlashPath(cleaned) != cleaned) std::abort();
    }

    std::string prefix;
    if (auto desc = tolvane::findDescription(names)) {
        const std::string& d = names[*desc];
        if (!(d == "meta.json" || d.ends_with("/meta.json"))) std::abort();
        prefix = d.substr(0, d.size() - std::string_view("meta.json").size());
    }
    boost::json::object meta;
    std::string id = tolvane::chooseId(meta, prefix, fileName);
    if (!id.empty() && !tolvane::isOverlayId(id)) std::abort();
    meta["id"] = fileName;
    id = tolvane::chooseId(meta, prefix, fileName);
    if (!id.empty() && !tolvane::isOverlayId(id)) std::abort();

    for (const std::string& name : names)
        if (auto rel = tolvane::entryTarget(name, prefix)) checkPlace(*rel);
    return 0;
}
