// The embedded web tree: lookups over the sorted table of the generated source.
#include "common/embedded_tree.hpp"

#include <algorithm>

namespace tolvane {

namespace {

// Binary search for the first file whose path is not less than `key`, possibly the end. It relies
// on the table being sorted in the same byte order that string_view compares with.
auto lowerBound(std::string_view key) {
    auto files = embeddedFiles();
    return std::lower_bound(files.begin(), files.end(), key,
                            [](const EmbeddedFile& f, std::string_view k) { return std::string_view(f.path) < k; });
}

}  // namespace

EmbeddedTree::EmbeddedTree(std::string_view root) : root_(root) {
    // The slash lets full() join by plain appending. An empty root stays empty, since table paths
    // have no leading slash.
    if (!root_.empty() && root_.back() != '/') root_ += '/';
}

std::string EmbeddedTree::full(std::string_view path) const {
    std::string p = root_;
    p += path;
    return p;
}

const EmbeddedFile* EmbeddedTree::open(std::string_view path) const {
    std::string key = full(path);
    auto it = lowerBound(key);
    // The search lands on the next path when there is no exact match, so the name must be
    // compared.
    if (it == embeddedFiles().end() || std::string_view(it->path) != key) return nullptr;
    return &*it;
}

bool EmbeddedTree::isDir(std::string_view path) const {
    std::string prefix = full(path);
    // Without the slash, "overlays/bar" would also match files under "overlays/bar-2/".
    if (!prefix.empty() && prefix.back() != '/') prefix += '/';
    auto it = lowerBound(prefix);
    // Paths sharing a prefix sit together in the sorted table, starting at the lower bound, so one
    // entry settles it.
    return it != embeddedFiles().end() && std::string_view(it->path).starts_with(prefix);
}

std::vector<std::string> EmbeddedTree::list(std::string_view path) const {
    std::string prefix = full(path);
    if (!prefix.empty() && prefix.back() != '/') prefix += '/';
    std::vector<std::string> names;
    auto files = embeddedFiles();
    for (auto it = lowerBound(prefix); it != files.end(); ++it) {
        std::string_view p(it->path);
        if (!p.starts_with(prefix)) break;
        std::string_view rest = p.substr(prefix.size());
        std::string name(rest.substr(0, rest.find('/')));
        // Files of one subfolder are neighbours, so comparing with the last name is enough:
        // "lib/x.js" and "lib/y.js" add "lib" once.
        if (names.empty() || names.back() != name) names.push_back(std::move(name));
    }
    return names;
}

EmbeddedTree EmbeddedTree::sub(std::string_view path) const { return EmbeddedTree(full(path)); }

}  // namespace tolvane
