/*
 * Exercises path, size and deletion helpers against the real file system, mostly inside a
 * temporary folder that each such test makes for itself. The deletion tests build a small tree,
 * call one helper and then look at what is left on disk, since the return value alone would not
 * show a wrongly deleted file. Permission bits and symbolic links set up the cases where deletion
 * is hard or must stop short.
 */
#include "common/udDisk.h"

#include "tests/support/TestSupport.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace kestrel::common;
using kestrel::testing::TTempDir;
namespace fs = std::filesystem;

namespace {

// The stream closes on return, so the size is on disk before the caller looks; size 0 leaves an
// empty file.
void WriteFile(const std::string& path, std::size_t size) {
    std::ofstream out(path, std::ios::binary);
    out << std::string(size, 'x');
}

} // namespace

TEST(JoinPathTest, AddsOneDelimiter) {
    EXPECT_EQ(JoinPath("", "a.edf"), "a.edf");
    EXPECT_EQ(JoinPath("/data", ""), "/data");
    EXPECT_EQ(JoinPath("/data", "a.edf"), "/data/a.edf");
    EXPECT_EQ(JoinPath("/data/", "a.edf"), "/data/a.edf");
    EXPECT_EQ(JoinPath("", ""), "");
}

TEST(TempPathTest, EndsWithADelimiterAndExists) {
    const std::string temp = TempPath();
    ASSERT_FALSE(temp.empty());
    EXPECT_EQ(temp.back(), '/');
    EXPECT_TRUE(fs::is_directory(temp));
}

TEST(UniqueTempFolderNameTest, IsAFreshBracedGuid) {
    // A random GUID has fixed spots: the third group starts with 4, the version, and the fourth
    // with 8, 9, A or B, the variant.
    const std::regex guid(
        R"(\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\})");
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string name = UniqueTempFolderName();
        ASSERT_EQ(name.rfind(TempPath(), 0), 0u);
        const std::string tail = name.substr(TempPath().size());
        EXPECT_TRUE(std::regex_match(tail, guid)) << tail;
        EXPECT_FALSE(fs::exists(name));
        seen.insert(name);
    }
    EXPECT_EQ(seen.size(), 50u);
}

TEST(IsValidFileNameTest, LooksAtTheNamePartOnly) {
    EXPECT_FALSE(IsValidFileName(""));
    EXPECT_FALSE(IsValidFileName("/data/results/"));
    EXPECT_TRUE(IsValidFileName("/no/such/folder/out.edf"));
    EXPECT_TRUE(IsValidFileName("out.edf"));
    EXPECT_TRUE(IsValidFileName(".hidden"));
    EXPECT_FALSE(IsValidFileName("."));
    EXPECT_FALSE(IsValidFileName(".."));
    EXPECT_FALSE(IsValidFileName(std::string(300, 'a')));
    // The explicit length keeps the embedded zero byte, at which a plain literal would end.
    EXPECT_FALSE(IsValidFileName(std::string("a\0b", 3)));
}

TEST(IsValidFileNameTest, LeavesNoTemporaryFolderBehind) {
    // A temporary folder of the test's own, so that other programs making and removing their
    // folders in the shared one at the same time cannot show up here.
    TTempDir own;
    const char* previous = std::getenv("TMPDIR");
    // Copied because a later setenv may invalidate the pointer from getenv.
    const std::string saved = previous ? previous : "";
    ::setenv("TMPDIR", own.Path().c_str(), 1);
    // Puts the variable back even when an ASSERT leaves the test early. Had separates an unset
    // TMPDIR from an empty one, which Value alone could not.
    struct TRestore {
        bool Had;
        std::string Value;
        ~TRestore() {
            if (Had)
                ::setenv("TMPDIR", Value.c_str(), 1);
            else
                ::unsetenv("TMPDIR");
        }
    } restore{previous != nullptr, saved};
    // If TempPath ignored the changed variable, the listings below would watch the wrong folder
    // and prove nothing.
    ASSERT_EQ(TempPath(), own.Path().string() + "/");
    std::set<std::string> before;
    for (const auto& e : fs::directory_iterator(TempPath()))
        before.insert(e.path().string());
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(IsValidFileName("x.edf"));
    std::set<std::string> after;
    for (const auto& e : fs::directory_iterator(TempPath()))
        after.insert(e.path().string());
    for (const auto& name : after) {
        if (!before.count(name)) {
            // New entries are tolerated unless they carry the brace of a temporary folder name.
            EXPECT_EQ(name.find('{'), std::string::npos) << name;
        }
    }
}

TEST(FileSize64Test, SizesAndMissingFiles) {
    TTempDir dir;
    WriteFile(dir.File("a.bin"), 1234);
    WriteFile(dir.File("empty"), 0);
    EXPECT_EQ(FileSize64(dir.File("a.bin")), 1234);
    EXPECT_EQ(FileSize64(dir.File("empty")), 0);
    EXPECT_EQ(FileSize64(dir.File("missing")), -1);
    // A folder counts as having no size, like a missing file; 0 is kept for files that exist but
    // are empty.
    EXPECT_EQ(FileSize64(dir.Path().string()), -1);
    EXPECT_EQ(FileSize64(""), -1);
}

TEST(DeleteFilesTest, DeletesMatchingFilesOnly) {
    TTempDir dir;
    WriteFile(dir.File("a.edf"), 1);
    WriteFile(dir.File("b.edf"), 1);
    WriteFile(dir.File("c.log"), 1);
    // Matches the pattern by name, yet being a folder it must survive, and the call still
    // succeeds.
    fs::create_directory(dir.File("sub.edf"));
    EXPECT_TRUE(DeleteFiles(dir.File("*.edf")));
    EXPECT_FALSE(fs::exists(dir.File("a.edf")));
    EXPECT_FALSE(fs::exists(dir.File("b.edf")));
    EXPECT_TRUE(fs::exists(dir.File("c.log")));
    EXPECT_TRUE(fs::is_directory(dir.File("sub.edf")));
    EXPECT_FALSE(DeleteFiles(dir.File("missing/*")));
}

TEST(DeleteFolderTest, RemovesNestedAndReadOnlyContents) {
    TTempDir dir;
    const std::string root = dir.File("root");
    fs::create_directories(root + "/a/b");
    WriteFile(root + "/f1", 10);
    WriteFile(root + "/.dotfile", 10);
    WriteFile(root + "/a/f2", 10);
    WriteFile(root + "/a/b/f3", 10);
    chmod((root + "/a/b/f3").c_str(), 0444);
    // Removing an entry needs write permission on its folder, so for a user other than root f3
    // cannot go until DeleteFolder makes b writable. The file's own read-only mode would not
    // prevent that on POSIX systems.
    chmod((root + "/a/b").c_str(), 0555);
    EXPECT_TRUE(DeleteFolder(root));
    EXPECT_FALSE(fs::exists(root));
}

TEST(DeleteFolderTest, NeverFollowsLinksToFolders) {
    TTempDir dir;
    const std::string keep = dir.File("keep");
    fs::create_directories(keep);
    WriteFile(keep + "/precious", 10);
    const std::string root = dir.File("root");
    fs::create_directories(root);
    // The link must be removed as an entry of root; descending through it would empty keep.
    fs::create_directory_symlink(keep, root + "/link");
    EXPECT_TRUE(DeleteFolder(root));
    EXPECT_FALSE(fs::exists(root));
    EXPECT_TRUE(fs::exists(keep + "/precious"));
}

TEST(DeleteFolderTest, FailsForAMissingFolder) {
    TTempDir dir;
    EXPECT_FALSE(DeleteFolder(dir.File("missing")));
}

TEST(EmptyFolderTest, KeepsTheFolderAndSkipsDotFolders) {
    TTempDir dir;
    fs::create_directories(dir.File(".keep"));
    fs::create_directories(dir.File("sub"));
    WriteFile(dir.File("sub/x"), 1);
    WriteFile(dir.File("y"), 1);
    EXPECT_TRUE(EmptyFolder(dir.Path().string(), false, false, false));
    EXPECT_TRUE(fs::exists(dir.Path()));
    EXPECT_FALSE(fs::exists(dir.File("sub")));
    EXPECT_FALSE(fs::exists(dir.File("y")));
    EXPECT_TRUE(fs::exists(dir.File(".keep")));
}

TEST(EmptyFolderTest, SubfolderThatCannotBeRemovedRaises) {
    if (geteuid() == 0)
        GTEST_SKIP() << "permissions do not bind root";
    TTempDir dir;
    fs::create_directories(dir.File("sub"));
    WriteFile(dir.File("sub/x"), 1);
    chmod(dir.File("sub").c_str(), 0555); // its file cannot be deleted without clearing
    EXPECT_THROW((void)EmptyFolder(dir.Path().string(), false, false, false), EInOutError);
    // Write permission is given back so that sub/x can be deleted afterwards.
    chmod(dir.File("sub").c_str(), 0755);
}

TEST(ClearAttributesTest, GivesWritePermission) {
    TTempDir dir;
    WriteFile(dir.File("r.edf"), 1);
    chmod(dir.File("r.edf").c_str(), 0444);
    EXPECT_TRUE(ClearAttributes(dir.File("*.edf"), faReadOnly));
    struct stat st {};
    ASSERT_EQ(stat(dir.File("r.edf").c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IWUSR);
}
