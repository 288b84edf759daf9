/*
 * Exercises the file layer that keeps a target whole: TPendingFile collects new content under a
 * temporary name and replaces the target on commit, and WriteFileSafely does this in one call.
 * TFileLock and AppendToFile are checked with a second process and with threads, since they
 * coordinate concurrent writers. Other helpers judge input files and compare paths. Several checks
 * list the whole temporary folder, so a stray temporary or lock file makes them fail.
 */
#include "common/udSafeFile.h"

#include "common/uStream.h"
#include "tests/support/TestSupport.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

using namespace kestrel::common;
using kestrel::testing::TTempDir;
namespace fs = std::filesystem;

namespace {

std::string ReadAll(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the next step.
void WriteAll(const std::string& name, const std::string& text) {
    std::ofstream(name, std::ios::binary) << text;
}

// The names in folder, sorted.
std::vector<std::string> Entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // Directory order is unspecified, so sorting makes the comparisons stable.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

TEST(PendingFileTest, ReplacesTheTargetOnlyWhenCommitted) {
    TTempDir dir;
    const std::string target = dir.File("out.edf");
    WriteAll(target, "old results");
    {
        TPendingFile pending(target);
        // The temporary file must share the target's folder: a rename can replace a file in one
        // step just within a single file system.
        EXPECT_EQ(fs::path(pending.TempName()).parent_path(), dir.Path());
        WriteAll(pending.TempName(), "half");
        // Abandoned: the target keeps its bytes and the temporary file goes.
    }
    EXPECT_EQ(ReadAll(target), "old results");
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"out.edf"});

    WriteFileSafely(target, "new results");
    EXPECT_EQ(ReadAll(target), "new results");
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"out.edf"});
}

TEST(PendingFileTest, ReplacesASymbolicLinkNotWhatItPointsTo) {
    TTempDir dir;
    WriteAll(dir.File("input.edf"), "recording");
    // Makes an output name that leads back to the input. Writing through the link would overwrite
    // the recording; replacing the link itself leaves it intact.
    fs::create_symlink(dir.File("input.edf"), dir.File("link.edf"));
    WriteFileSafely(dir.File("link.edf"), "results");
    EXPECT_EQ(ReadAll(dir.File("input.edf")), "recording");
    EXPECT_FALSE(fs::is_symlink(dir.File("link.edf")));
    EXPECT_EQ(ReadAll(dir.File("link.edf")), "results");
}

TEST(PendingFileTest, NamesTheTargetAndTheReasonOnFailure) {
    TTempDir dir;
    try {
        TPendingFile pending(dir.File("missing/out.edf"));
        FAIL() << "no exception";
    } catch (const ESafeFile& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Cannot write " + dir.File("missing/out.edf") + ": No such file or directory");
    }
    // A folder under the target's name is never replaced.
    fs::create_directory(dir.File("d"));
    EXPECT_THROW(WriteFileSafely(dir.File("d"), "x"), ESafeFile);
    EXPECT_TRUE(fs::is_directory(dir.File("d")));
}

TEST(SameFileTest, ComparesFilesNotSpellings) {
    TTempDir dir;
    const std::string input = dir.File("x.edf");
    WriteAll(input, "x");
    fs::create_symlink(input, dir.File("sym.edf"));
    fs::create_hard_link(input, dir.File("hard.edf"));
    // Same content, different file: it must not count as the same.
    WriteAll(dir.File("other.edf"), "x");
    EXPECT_TRUE(IsSameFile(input, dir.File("./x.edf")));
    EXPECT_TRUE(IsSameFile(input, dir.File("sym.edf")));
    EXPECT_TRUE(IsSameFile(input, dir.File("hard.edf")));
    EXPECT_FALSE(IsSameFile(input, dir.File("other.edf")));
    EXPECT_FALSE(IsSameFile(input, dir.File("missing.edf")));
}

TEST(InputFileProblemTest, SaysWhatIsWrong) {
    TTempDir dir;
    WriteAll(dir.File("night.edf"), "0       ");
    WriteAll(dir.File("empty.edf"), "");
    fs::create_directory(dir.File("folder"));
    // Opening a FIFO for reading normally waits for a writer, so the check must find its type
    // without such an open.
    ASSERT_EQ(::mkfifo(dir.File("fifo.edf").c_str(), 0600), 0);
    const std::pair<std::string, std::string> cases[] = {
        {"night.edf", ""},
        {"missing.edf", "No such file or directory"},
        {"empty.edf", "is empty"},
        {"folder", "is a folder"},
        {"fifo.edf", "is not a regular file"},
    };
    for (const auto& [name, problem] : cases)
        EXPECT_EQ(InputFileProblem(dir.File(name)), problem) << name;
}

TEST(FileStreamTest, RefusesAFifoWithoutBlocking) {
    TTempDir dir;
    const std::string fifo = dir.File("f.edf");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_THROW(TFileStream(fifo, TFileMode::OpenRead), EFOpenError);
    EXPECT_THROW(TFileStream(fifo, TFileMode::Create), EStreamError);
}

TEST(FileLockTest, OneWriterAtATime) {
    TTempDir dir;
    const std::string target = dir.File("out.edf");
    std::string reason;
    auto first = TFileLock::TryAcquire(target, reason);
    ASSERT_TRUE(first) << reason;
    // flock locks belong to open files, so a second open in this process already conflicts;
    // another process is checked too.
    EXPECT_FALSE(TFileLock::TryAcquire(target, reason));
    EXPECT_EQ(reason, "another run is writing " + target);
    const pid_t child = ::fork();
    // The child reports through its exit code, 0 meaning the lock was refused. It leaves with
    // _exit so that neither destructors of the inherited objects nor exit handlers run a second
    // time.
    if (child == 0) {
        std::string childReason;
        ::_exit(TFileLock::TryAcquire(target, childReason) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    first.reset();
    // Releasing the lock also removes its file, and taking it did not create the target, so the
    // folder is empty.
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{});
    EXPECT_TRUE(TFileLock::TryAcquire(target, reason));
}

TEST(AppendToFileTest, ConcurrentEntriesAllSurviveWhole) {
    TTempDir dir;
    const std::string log = dir.File("out.log");
    constexpr int writers = 8, entries = 50;
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w)
        threads.emplace_back([&, w] {
            // w is captured by value because the loop variable changes, and then goes away, while
            // the threads still run.
            const std::string entry = "entry of writer " + std::to_string(w) + "\r\n\r\n";
            for (int i = 0; i < entries; ++i)
                AppendToFile(log, entry);
        });
    for (auto& thread : threads)
        thread.join();
    const std::string text = ReadAll(log);
    std::size_t count = 0;
    for (std::size_t at = text.find("entry of writer "); at != std::string::npos;
         at = text.find("entry of writer ", at + 1)) {
        ++count;
        // The searched text has 16 characters and the writer number one digit, so the line ends
        // must start at offset 17. This holds for up to ten writers.
        EXPECT_EQ(text.compare(at + 17, 4, "\r\n\r\n"), 0) << "entry mixed with another";
    }
    EXPECT_EQ(count, static_cast<std::size_t>(writers * entries));
}

TEST(PendingFileTest, LeftoversOfKilledWritersAreRemovedAndNothingElse) {
    TTempDir dir;
    const std::string target = dir.File("out.edf");
    // A leftover's name is .tmp-, 16 hexadecimal digits, a dash and the target's name. The first
    // two qualify; the third belongs to another target and the fourth has no such digits, so both
    // stay, as does the target.
    for (const char* name : {".tmp-0123456789abcdef-out.edf", ".tmp-fedcba9876543210-out.edf",
                             ".tmp-0123456789abcdef-other.edf", ".tmp-short-out.edf", "out.edf"})
        WriteAll(dir.File(name), "x");
    TPendingFile::RemoveLeftovers(target);
    EXPECT_EQ(Entries(dir.Path()), (std::vector<std::string>{".tmp-0123456789abcdef-other.edf",
                                                             ".tmp-short-out.edf", "out.edf"}));
}
