// Failed writes: the reason a user reads, the status it gets, and an atomic write that meets a
// full disk (the /dev/full device stands in for one).
#include "common/file_util.hpp"
#include "http/reply.hpp"
#include "platform/platform.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// Checks that an error code from a failed save turns into one fixed sentence and one status, then
// provokes a real failure to see what stays on disk. The first test runs a table through both the
// sentence builder and the reply builder. The second relies on a device that refuses writes, so it
// is skipped where /dev/full doesn't exist.
TEST(WriteFailure, ReasonAndStatus) {
    struct Row {
        const char* name;
        std::error_code ec;
        const char* sentence;
        unsigned status;
    } rows[] = {
        {"full disk", {ENOSPC, std::generic_category()}, "Couldn't save the image: the disk is full.", 507},
#ifdef EDQUOT
        {"full quota", {EDQUOT, std::generic_category()}, "Couldn't save the image: the disk is full.", 507},
#endif
        {"no permission", {EACCES, std::generic_category()}, "Couldn't save the image: the app isn't allowed to write there.", 500},
        {"read-only disk", {EROFS, std::generic_category()}, "Couldn't save the image: the app isn't allowed to write there.", 500},
        {"folder gone", {ENOENT, std::generic_category()}, "Couldn't save the image: its folder is missing.", 500},
        {"disk error", {EIO, std::generic_category()}, "Couldn't save the image: the disk refused the write.", 500},
        {"anything else, in the system's words", {EISDIR, std::generic_category()}, "Couldn't save the image: is a directory.", 500},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(notSavedSentence("Couldn't save the image", r.ec), r.sentence);
        // The reply body must be the sentence just checked plus one newline, so a single column
        // serves both comparisons.
        auto reply = http::notSavedReply("Couldn't save the image", r.ec);
        EXPECT_EQ(reply.status, r.status);
        EXPECT_EQ(reply.body, std::string(r.sentence) + "\n");
    }
}

TEST(WriteFileAtomic, FullDiskKeepsTheOldFileAndLeavesNoTemporary) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
    // GoogleTest leaves the seed at 0 unless shuffling is on, so the folder name can repeat
    // between runs. Leftovers have to go first, because creating the symlink fails if its name is
    // taken.
    fs::path dir = fs::temp_directory_path() / ("tolvane-full-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::path target = dir / "settings.json";
    // The unnamed stream closes at the semicolon, so the old text is written out before the write
    // under test begins.
    std::ofstream(target) << "old";
    // The temporary file's name leads to a device on which every write fails with ENOSPC.
    fs::create_symlink("/dev/full", dir / "settings.json.tmp");

    auto err = platform::writeFileAtomic(target, "new content", fs::perms(0644));
    ASSERT_TRUE(err);
    EXPECT_TRUE(platform::isDiskFull(err->code)) << err->text;
    EXPECT_NE(err->text.find("settings.json.tmp"), std::string::npos) << err->text;
    // symlink_status looks at the link itself, while a plain exists would follow it to the device.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "settings.json.tmp")));
    std::ifstream in(target);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "old");
    fs::remove_all(dir);
}

}  // namespace
}  // namespace tolvane
