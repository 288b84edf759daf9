/*
 * Checks, on real files in a temporary folder per test, how outputs are written, locked and
 * appended to, and how inputs are judged. A pending file is written under a temporary name beside
 * its target and takes the target's place on commit; destroyed without one, it removes the
 * temporary and leaves the target alone. In a locked run the lock is taken first, handed to the
 * pending files and released after them. Several tests end by listing the folder, so that a
 * leftover temporary or lock file shows up as an extra name.
 */
#include "common/udSafeFile.h"

#include "common/uStream.h"
#include "common/udFileRoles.h"
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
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

// Binary mode keeps line ends as they are. A file that cannot be opened gives an empty string,
// just like an empty file.
std::string ReadAll(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteAll(const std::string& name, const std::string& text) {
    std::ofstream(name, std::ios::binary) << text;
}

// The names in folder, sorted.
std::vector<std::string> Entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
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
        // The temporary has to be in the target's own folder: a rename cannot cross file systems,
        // so one made elsewhere might not be able to take the target's name.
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
    fs::create_symlink(dir.File("input.edf"), dir.File("link.edf"));
    // Writing through the link would overwrite the recording. The name link.edf is replaced
    // instead, so it stops being a link and input.edf keeps its bytes.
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
    // Same content as x.edf but a file of its own, so comparing bytes would give the wrong answer.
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
    ASSERT_EQ(::mkfifo(dir.File("fifo.edf").c_str(), 0600), 0);
    // An empty text means that nothing is wrong. The eight bytes of night.edf are enough to pass,
    // so a complete EDF header is not asked for here.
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

// Opening a FIFO for reading normally waits for a writer, and there is none here: a stream that
// opened it the plain way would hang the test rather than fail it.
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
    // The child leaves through _exit so that it runs neither the remaining tests nor the
    // destructor of its copy of the first lock, which could remove the parent's lock file. It
    // exits with 1 if it got the lock and 0 if it was refused.
    const pid_t child = ::fork();
    if (child == 0) {
        std::string childReason;
        ::_exit(TFileLock::TryAcquire(target, childReason) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    first.reset();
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
        // The searched text has 16 characters and the writer's number one digit, so the line ends
        // start 17 after the match. This holds for up to ten writers.
        EXPECT_EQ(text.compare(at + 17, 4, "\r\n\r\n"), 0) << "entry mixed with another";
    }
    EXPECT_EQ(count, static_cast<std::size_t>(writers * entries));
}

TEST(FileLockTest, ATakenOverLockRemovesOnlyWhatItsDeadWriterMade) {
    TTempDir dir;
    const std::string target = dir.File("out.edf");
    // Named like a temporary of out.edf, but the user's.
    WriteAll(dir.File(".tmp-0123456789abcdef-out.edf"), "user's");
    // A writer killed in mid-run: it holds the lock and two temporaries when it dies.
    const pid_t child = ::fork();
    if (child == 0) {
        std::string reason;
        auto lock = TFileLock::TryAcquire(target, reason);
        // Both temporaries are made under the lock of out.edf, even the one for out.bmp. As _exit
        // skips the destructors, they and the lock file stay on disk, while the system drops the
        // lock itself when the process ends.
        auto results = std::make_unique<TPendingFile>(target, lock.get());
        auto bitmap = std::make_unique<TPendingFile>(dir.File("out.bmp"), lock.get());
        ::_exit(lock ? 0 : 1); // no destructor runs
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    std::string bitmapLeftover;
    for (const auto& name : Entries(dir.Path()))
        if (name.size() > 8 && name.compare(name.size() - 8, 8, "-out.bmp") == 0)
            bitmapLeftover = name;
    ASSERT_FALSE(bitmapLeftover.empty());
    // The user's file, the lock file and the two temporaries.
    ASSERT_EQ(Entries(dir.Path()).size(), 4U);

    // The next run reads the bitmap leftover as its input: that one stays.
    TRunFiles files;
    files.Add(TFileRole::Recording, dir.File(bitmapLeftover));
    std::string reason;
    // Files listed in the roles are spared when leftovers are cleared. The leftover of out.edf is
    // not listed and goes; the user's file stays although it is not listed either.
    auto lock = TFileLock::TryAcquire(target, reason, &files);
    ASSERT_TRUE(lock) << reason;
    lock.reset();
    std::vector<std::string> expected{".tmp-0123456789abcdef-out.edf", bitmapLeftover};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Entries(dir.Path()), expected);
    EXPECT_EQ(ReadAll(dir.File(".tmp-0123456789abcdef-out.edf")), "user's");
}

TEST(FileLockTest, AFileUnderTheLocksNameThatIsNotALockStays) {
    TTempDir dir;
    const std::string target = dir.File("r.edf");
    const std::string lockName = TFileLock::LockFileName(target);
    EXPECT_EQ(lockName, dir.File(".r.edf.kestrel.lock"));
    // The name alone does not make this a lock file. TryAcquire has to refuse, say why and leave
    // the content untouched, since it may be the user's data.
    WriteAll(lockName, "a recording");
    std::string reason;
    EXPECT_FALSE(TFileLock::TryAcquire(target, reason));
    EXPECT_EQ(reason, "Cannot lock " + target + ": " + lockName +
                          " is not a lock file of Kestrel; it was left as it is");
    EXPECT_EQ(ReadAll(lockName), "a recording");
}

TEST(PendingFileTest, ALongNameGetsAShorterTemporaryAndLock) {
    TTempDir dir;
    const std::string name = std::string(251, 'n') + ".edf"; // 255 bytes, the longest allowed
    const std::string target = dir.File(name);
    std::string reason;
    // The usual lock name puts a dot before the target's name and ".kestrel.lock" after it: 1 +
    // 255 + 13 = 269 bytes, more than the 255 allowed. Without shortening, a valid target could
    // not be locked.
    auto lock = TFileLock::TryAcquire(target, reason);
    ASSERT_TRUE(lock) << reason;
    {
        TPendingFile pending(target, lock.get());
        const std::string temp = fs::path(pending.TempName()).filename().string();
        EXPECT_LE(temp.size(), 255U);
        EXPECT_EQ(temp.substr(temp.size() - 4), ".edf");
        WriteAll(pending.TempName(), "results");
        pending.Commit();
    }
    lock.reset();
    EXPECT_EQ(ReadAll(target), "results");
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{name});
}

TEST(PendingFileTest, AFolderMovedAwayKeepsNothingOfTheRun) {
    TTempDir dir;
    fs::create_directory(dir.File("night"));
    const std::string target = dir.File("night/out.edf");
    std::string reason;
    auto lock = TFileLock::TryAcquire(target, reason);
    ASSERT_TRUE(lock) << reason;
    // Held by pointer so that the test can destroy it before the lock: lock.get() passes no
    // ownership, so the lock has to outlive the pending file.
    auto pending = std::make_unique<TPendingFile>(target, lock.get());
    WriteAll(pending->TempName(), "half");
    // From here on the path in TempName() leads nowhere. The temporary and the lock file must
    // still vanish from the moved folder, so the cleanup cannot go by the old path.
    fs::rename(dir.File("night"), dir.File("moved"));
    try {
        pending->Commit();
        FAIL() << "committed into a moved folder";
    } catch (const ESafeFile& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Cannot write " + target + ": its folder was moved or removed during the run");
    }
    pending.reset();
    lock.reset();
    EXPECT_EQ(Entries(dir.File("moved")), std::vector<std::string>{});
}
