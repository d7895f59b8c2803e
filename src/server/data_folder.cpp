// Choosing the data folder and migrating legacy folders.
#include "server/data_folder.hpp"

#include "common/file_util.hpp"

namespace tolvane {

namespace {

/// Whether a status query on the path succeeds.
bool statOk(const std::filesystem::path& p) {
    std::error_code ec;
    auto st = std::filesystem::status(p, ec);
    return !ec && st.type() != std::filesystem::file_type::not_found;
}

/// Whether the path certainly does not exist (any other failure is not "missing").
bool isMissing(const std::filesystem::path& p) {
    std::error_code ec;
    auto st = std::filesystem::status(p, ec);
    return st.type() == std::filesystem::file_type::not_found &&
           (!ec || ec == std::errc::no_such_file_or_directory);
}

}  // namespace

DataFolder chooseDataFolder(const std::string& option, const std::optional<std::filesystem::path>& base) {
    namespace fs = std::filesystem;
    if (!option.empty()) return {pathFromUtf8(option), std::nullopt};
    fs::path root = base ? *base : fs::path(".");
    DataFolder df{root / kDataFolderName, std::nullopt};

    // The folder of the oldest name is taken only when the newer legacy name is absent.
    fs::path legacy = root / kLegacyFolderNames[0];
    if (!statOk(legacy)) legacy = root / kLegacyFolderNames[1];
    if (isMissing(df.path) && statOk(legacy)) {
        std::error_code ec;
        fs::rename(legacy, df.path, ec);
        if (ec) df.path = legacy;
        else df.movedFrom = legacy;
    }
    return df;
}

}  // namespace tolvane
