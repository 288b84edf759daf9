// kestrel in batch mode on the cases where a run could destroy or misreport data: for each row
// the exit code, the message, and the state of every file of the folder afterwards (the bytes
// of the files that must not change, no stray temporary or lock file).

#include "common/udSafeFile.h"
#include "tests/analysis/uAnalysisFixtures.h"
#include "tests/support/TestSupport.h"
#include "tests/support/uEdfBuilder.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using kestrel::testing::ReadBytes;
using kestrel::testing::TProgramRun;
using kestrel::testing::TTempDir;

namespace {

TProgramRun RunKestrel(const std::vector<std::string>& args) {
    return kestrel::testing::RunProgramWithArgs(KESTREL_PROGRAM, args);
}

// A recording of `seconds` one-second records, 2 signals at 256 Hz (1024 bytes per record
// after a header of 768 bytes).
void WriteInput(const std::string& name, int seconds) {
    // The first argument of the generator is ignored and the samples depend on i alone, so two
    // recordings of one length are identical.
    kestrel::testing::WriteRecording(name, 256, seconds, 2, [](int, std::int64_t i) {
        return kestrel::testing::SleepLikeSample(256, i);
    });
}

// An EDF header takes 256 bytes plus 256 for each signal: 256 + 2 * 256 = 768.
constexpr std::int64_t InputHeaderBytes = 768;
// Two signals with 256 samples of two bytes each: 2 * 256 * 2 = 1024.
constexpr std::int64_t InputRecordBytes = 1024;

// The tests change parameters by index: 1 signal, 3 F0, 4 B, 6 rate. Extra arguments are added at
// the end so that these places stay valid.
std::vector<std::string> Arguments(const std::string& input, const std::string& output,
                                   std::vector<std::string> extra = {}) {
    std::vector<std::string> args{input, "1",       output,   "1",       "1.5",
                                  "1.8", "0.01666", "/LP:70", "/HP:0.5", "/Batch"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// Every entry of the folder with its bytes (folders as "<folder>", FIFOs as "<special>").
std::map<std::string, std::string> Snapshot(const fs::path& folder) {
    // Keyed by file name, so that a row can look up a file before and after the run and compare
    // the contents.
    std::map<std::string, std::string> files;
    // Does not descend into subfolders. What lies in them has to be checked separately, as the
    // table test does for "d/keep.txt" and "a/keep.edf".
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        // The type is checked before reading because opening a FIFO that has no writer would block
        // the test. The checks follow symbolic links, so a link to /dev/null counts as "<special>"
        // too.
        files[name] = entry.is_directory()       ? "<folder>"
                      : !entry.is_regular_file() ? "<special>"
                                                 : ReadBytes(entry.path().string());
    }
    return files;
}

// Names of temporary and lock files a run must never leave behind.
std::vector<std::string> Leftovers(const fs::path& folder) {
    // Goes by the names alone: the prefix ".tmp-", or ".lock" anywhere. A user's own file can
    // match as well, so a caller that creates such files has to take them out of the list.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(".tmp-", 0) == 0 || name.find(".lock") != std::string::npos)
            names.push_back(name);
    }
    return names;
}

// Whether the folder holds the temporary results of a run writing out.edf (not the temporary a
// lock file is made under).
bool HoldsTemporaryResults(const fs::path& folder) {
    // Looks for names such as ".tmp-0123456789abcdef-out.edf". The suffix "-out.edf" has 8
    // characters, and the size check keeps n.size() - 8 from wrapping around for shorter names. It
    // works for results called out.edf and no others.
    const auto names = Leftovers(folder);
    return std::any_of(names.begin(), names.end(), [](const std::string& n) {
        return n.rfind(".tmp-", 0) == 0 && n.size() > 8 &&
               n.compare(n.size() - 8, 8, "-out.edf") == 0;
    });
}

// One case of the table below. The members after Unchanged have defaults, so a row can stop there.
// Setup runs before the folder is recorded, which makes the files it creates part of the state
// that the run is compared with.
struct TRow {
    const char* Case;
    // Prepares the folder (the recording "in.edf" of 600 s and the results "old.edf" of a
    // run on it exist already) and returns the arguments.
    std::function<std::vector<std::string>(const TTempDir&)> Setup;
    int ExitCode;
    std::string Message; // in stderr; "<dir>" stands for the folder
    // Files whose bytes must be as before the run.
    std::vector<std::string> Unchanged;
    // Files that must not exist afterwards.
    std::vector<std::string> Absent = {};
    // Files that must exist afterwards.
    std::vector<std::string> Present = {};
    // Whether a failure is logged beside the results.
    bool Logged = true;
};

// Replaces each "<dir>" by the folder's path. The search starts again at the beginning after each
// replacement, so the path itself must not contain "<dir>".
std::string Expand(std::string text, const TTempDir& dir) {
    const std::string key = "<dir>";
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key))
        text.replace(at, key.size(), dir.Path().string());
    return text;
}

// GoogleTest makes a new fixture for each test, so each one starts with its own folder holding a
// recording of ten minutes and the results of a run on it.
class KestrelSafetyTest : public ::testing::Test {
protected:
    void SetUp() override {
        WriteInput(m_Dir.File("in.edf"), 600);
        // These results are both the "old results" that failing runs must keep and the reference
        // for runs with the same parameters. If the run fails, the ASSERT keeps the test body from
        // running.
        const auto run = RunKestrel(Arguments(m_Dir.File("in.edf"), m_Dir.File("old.edf")));
        ASSERT_EQ(run.ExitCode, 0) << run.Err;
    }
    TTempDir m_Dir;
};

} // namespace

// Each row gets a fresh folder, is set up, recorded, run and compared. The same checks follow for
// all rows, so a new danger needs a new row and no new code.
TEST_F(KestrelSafetyTest, NoRunDestroysAFileOrReportsAFailureAsSuccess) {
    const auto in = [](const TTempDir& d) { return d.File("in.edf"); };
    const TRow rows[] = {
        {"results file = input",
         [&](const TTempDir& d) { return Arguments(in(d), d.File("./in.edf")); },
         2,
         "The results file <dir>/in.edf is the input file",
         {"in.edf"}},
        {"results file = a hard link to the input",
         [&](const TTempDir& d) {
             // A hard link is a second name of the same file. The two paths have nothing in common
             // that would show it, so the check has to compare the files themselves.
             fs::create_hard_link(in(d), d.File("hard.edf"));
             return Arguments(in(d), d.File("hard.edf"));
         },
         2,
         "The results file <dir>/hard.edf is the input file",
         {"in.edf", "hard.edf"}},
        {"a failing run keeps the old results",
         [&](const TTempDir& d) {
             // The results exist before the run, and the refusal must come before anything touches
             // them.
             auto args = Arguments(in(d), d.File("old.edf"));
             args[4] = "0"; // B = 0 is refused before the first pass
             return args;
         },
         2,
         "B0 should be > 0 and <= 25.6Hz",
         {"old.edf", "in.edf"}},
        {"results file is a folder",
         [&](const TTempDir& d) {
             fs::create_directory(d.File("d"));
             // The temporary stream is closed at the end of the statement, so the file is complete
             // before the program starts.
             std::ofstream(d.File("d/keep.txt")) << "kept";
             return Arguments(in(d), d.File("d"));
         },
         2,
         "The results file <dir>/d is a folder",
         {"in.edf"}},
        {"/BMP bitmap = results file",
         [&](const TTempDir& d) { return Arguments(in(d), d.File("x.bmp"), {"/BMP"}); },
         2,
         "The results file and the histogram bitmap are one file: <dir>/x.bmp",
         {"in.edf"},
         {"x.bmp"}},
        {"log file = results file",
         [&](const TTempDir& d) { return Arguments(in(d), d.File("x.log")); },
         2,
         "The results file and the log file are one file: <dir>/x.log",
         {"in.edf"},
         {"x.log"}},
        {"log file = input",
         [&](const TTempDir& d) {
             // The log takes the name of the results with the extension .log: night.edf would log
             // to night.log, which is the input in this row.
             fs::copy_file(in(d), d.File("night.log"));
             return Arguments(d.File("night.log"), d.File("night.edf"));
         },
         2,
         "The log file <dir>/night.log is the input file",
         {"night.log"},
         {"night.edf"}},
        {"rejected switch value",
         [&](const TTempDir& d) { return Arguments(in(d), d.File("new.edf"), {"/Undersample=0"}); },
         2,
         "Invalid undersample factor",
         {"in.edf"},
         {"new.edf"}},
        {"another run holds the results file",
         [&](const TTempDir& d) {
             // The lock file of a live writer: held by a child process for the run's time.
             return Arguments(in(d), d.File("old.edf"));
         },
         2,
         "another run is writing <dir>/old.edf",
         {"old.edf"}},
        {"missing input",
         [&](const TTempDir& d) { return Arguments(d.File("none.edf"), d.File("new.edf")); },
         2,
         "Cannot open input <dir>/none.edf: No such file or directory",
         {},
         {"new.edf"}},
        {"input is a folder",
         [&](const TTempDir& d) {
             // A folder can carry a name that looks like a recording, so the name says nothing
             // about the type.
             fs::create_directory(d.File("f.edf"));
             return Arguments(d.File("f.edf"), d.File("new.edf"));
         },
         2,
         "Cannot open input <dir>/f.edf: is a folder",
         {},
         {"new.edf"}},
        {"input is a FIFO",
         [&](const TTempDir& d) {
             ::mkfifo(d.File("p.edf").c_str(), 0600);
             // No process writes to this FIFO, so a program that opened it in the ordinary
             // blocking way would wait forever instead of ending with a message.
             return Arguments(d.File("p.edf"), d.File("new.edf"));
         },
         2,
         "Cannot open input <dir>/p.edf: is not a regular file",
         {},
         {"new.edf"}},
        {"empty input",
         [&](const TTempDir& d) {
             // Creates the file and leaves it at zero bytes.
             std::ofstream(d.File("e.edf"));
             return Arguments(d.File("e.edf"), d.File("new.edf"));
         },
         2,
         "Cannot open input <dir>/e.edf: is empty",
         {"e.edf"},
         {"new.edf"}},
        {"input header cut short",
         [&](const TTempDir& d) {
             fs::copy_file(in(d), d.File("h.edf"));
             // 200 bytes are less than the fixed first part of an EDF header (256 bytes), so not
             // even the number of signals can be read.
             fs::resize_file(d.File("h.edf"), 200);
             return Arguments(d.File("h.edf"), d.File("new.edf"));
         },
         2,
         "Cannot open input <dir>/h.edf: header cut short after 200 bytes",
         {"h.edf"},
         {"new.edf"}},
        {"input cut to half its records and inside a record",
         [&](const TTempDir& d) {
             fs::copy_file(in(d), d.File("half.edf"));
             // 768 + 300 * 1024 + 100 = 308068 bytes: 300 whole records and 100 bytes of the next,
             // the numbers in the message. The header still promises 600. The whole records are
             // analysed, hence exit code 0, but the loss has to be said.
             fs::resize_file(d.File("half.edf"), InputHeaderBytes + 300 * InputRecordBytes + 100);
             return Arguments(d.File("half.edf"), d.File("new.edf"));
         },
         0,
         "Incomplete input: <dir>/half.edf holds 300 of 600 records and 100 bytes of a record "
         "cut short",
         {"half.edf"}},
        {"negative F0 reaches its check",
         [&](const TTempDir& d) {
             // "-1" begins like a switch. It has to be taken as the F0 value and be refused by the
             // range check, not be skipped as an unknown switch.
             auto args = Arguments(in(d), d.File("new.edf"));
             args[3] = "-1";
             return args;
         },
         2,
         "0 <= F0 <= Fsample",
         {"in.edf"},
         {"new.edf"}},
        {"an input named like a switch",
         [&](const TTempDir& d) {
             fs::copy_file(in(d), d.File("-night.edf"));
             ::chdir(d.Path().c_str());
             // The bare name is what makes the argument begin with "-"; a full path would begin
             // with "/". For the name to be found the program must start in this folder, which it
             // takes over from the test process.
             return Arguments("-night.edf", d.File("new.edf"));
         },
         0,
         "",
         {"-night.edf"}},
        {"results spelt with .. after a symbolic link: where the system puts it",
         [&](const TTempDir& d) {
             // lnk leads to a/b, so the system resolves "lnk/.." to a. Shortening the text instead
             // would give the folder itself.
             fs::create_directories(d.File("a/b"));
             fs::create_directory_symlink("a/b", d.File("lnk"));
             // This file lies where the shortened path would point. It must stay as it is, while
             // the results appear as a/keep.edf.
             std::ofstream(d.File("keep.edf")) << "keep";
             return Arguments(in(d), d.File("lnk/../keep.edf"));
         },
         0,
         "",
         {"keep.edf", "in.edf"},
         {},
         {"a/keep.edf"}},
        {"input spelt with .. after a symbolic link: the file the system opens",
         [&](const TTempDir& d) {
             fs::create_directories(d.File("a/b"));
             fs::create_directory_symlink("a/b", d.File("lnk"));
             fs::copy_file(in(d), d.File("a/other.edf"));
             // Lies where the shortened path would lead. A run that opened it would fail, so exit
             // code 0 proves that a/other.edf was read.
             std::ofstream(d.File("other.edf")) << "not a recording";
             return Arguments(d.File("lnk/../other.edf"), d.File("new.edf"));
         },
         0,
         "",
         {"other.edf"},
         {},
         {"new.edf"}},
        {"an input named like the old lock file",
         [&](const TTempDir& d) {
             // The lock file of r.edf is called .r.edf.kestrel.lock, so .r.edf.lock is an ordinary
             // file and may be used as input.
             fs::copy_file(in(d), d.File(".r.edf.lock"));
             return Arguments(d.File(".r.edf.lock"), d.File("r.edf"));
         },
         0,
         "",
         {".r.edf.lock"},
         {},
         {"r.edf"}},
        {"the input is the lock file",
         [&](const TTempDir& d) {
             // Exactly the name of the lock file for r.edf. Locking would touch the recording, so
             // the run is refused before that.
             fs::copy_file(in(d), d.File(".r.edf.kestrel.lock"));
             return Arguments(d.File(".r.edf.kestrel.lock"), d.File("r.edf"));
         },
         2,
         "The lock file <dir>/.r.edf.kestrel.lock is the input file",
         {".r.edf.kestrel.lock"},
         {"r.edf"}},
        {"a file under the lock's name that is not a lock",
         [&](const TTempDir& d) {
             // The content "mine" shows that the file comes from someone else. It may be neither
             // taken over as a lock nor deleted, so the run cannot go on.
             std::ofstream(d.File(".old.edf.kestrel.lock")) << "mine";
             return Arguments(in(d), d.File("old.edf"));
         },
         2,
         "<dir>/.old.edf.kestrel.lock is not a lock file of Kestrel",
         {".old.edf.kestrel.lock", "old.edf"}},
        {"results file = the F0 file",
         [&](const TTempDir& d) {
             // The F0 parameter may be a file. It is then an input as well and needs the same
             // protection from being overwritten as the recording.
             std::ofstream(d.File("f0.txt")) << "1\n";
             auto args = Arguments(in(d), d.File("f0.txt"));
             args[3] = d.File("f0.txt");
             return args;
         },
         2,
         "The results file <dir>/f0.txt is the F0 file",
         {"f0.txt", "in.edf"}},
        {"results file is a FIFO",
         [&](const TTempDir& d) {
             ::mkfifo(d.File("p.edf").c_str(), 0600);
             // For p.edf "unchanged" means that it still appears as "<special>": a run that
             // replaced the FIFO by a regular file would be noticed.
             return Arguments(in(d), d.File("p.edf"));
         },
         2,
         "The results file <dir>/p.edf is not a regular file",
         {"p.edf", "in.edf"},
         {},
         {},
         false},
        {"results file is a character device",
         [&](const TTempDir& d) {
             // The link has an ordinary name but leads to a device. The file it leads to counts,
             // and no log may appear beside the link either.
             fs::create_symlink("/dev/null", d.File("null.edf"));
             return Arguments(in(d), d.File("null.edf"));
         },
         2,
         "The results file <dir>/null.edf is not a regular file",
         {"in.edf"},
         {"null.log"},
         {},
         false},
        {"a user's file named like a temporary of the results",
         [&](const TTempDir& d) {
             // The name has the form of the program's own temporaries, for the very results file
             // being written. Tidying up by name pattern would delete it, so a run may remove just
             // what it made itself.
             std::ofstream(d.File(".tmp-0123456789abcdef-old.edf")) << "mine";
             return Arguments(in(d), d.File("old.edf"));
         },
         0,
         "",
         {".tmp-0123456789abcdef-old.edf"}},
        {"the log of another results file: s.edf and s.rec",
         [&](const TTempDir& d) {
             fs::copy_file(d.File("old.edf"), d.File("s.edf"));
             auto args = Arguments(in(d), d.File("s.rec"));
             // The recording has no signal 99, so the run fails and has something to log. Both
             // s.edf and s.rec lead to s.log, and an entry there would seem to be about s.edf, so
             // none is written.
             args[1] = "99";
             return args;
         },
         2,
         "The log file <dir>/s.log belongs to the results file <dir>/s.edf",
         {"s.edf"},
         {"s.log", "s.rec"},
         {},
         false},
        {"results named like a hidden file log to name.log",
         [&](const TTempDir& d) {
             fs::copy_file(in(d), d.File("half.edf"));
             // Cut exactly between two records. The note about the missing half is wanted here
             // because it makes a successful run write a log.
             fs::resize_file(d.File("half.edf"), InputHeaderBytes + 300 * InputRecordBytes);
             // The dot at the start of ".night" does not begin an extension. Taking it for one
             // would leave an empty name and log to ".log".
             return Arguments(d.File("half.edf"), d.File(".night"));
         },
         0,
         "Incomplete input",
         {"half.edf"},
         {".log"},
         {".night", ".night.log"}},
        {"a results name of 251 characters",
         [&](const TTempDir& d) {
             // 247 + 4 = 251 characters, within the usual limit of 255 for a file name. The lock
             // name with its 14 additional characters would have 265 and the temporary name is
             // longer still, yet the run has to succeed.
             return Arguments(in(d), d.File(std::string(247, 'n') + ".edf"));
         },
         0,
         "",
         {"in.edf"},
         {},
         {std::string(247, 'n') + ".edf"}},
        {"misspelt switch",
         [&](const TTempDir& d) { return Arguments(in(d), d.File("new.edf"), {"/Overwrit"}); },
         0,
         "kestrel: warning: Ignored argument \"/Overwrit\"",
         {"in.edf"}},
    };
    // One row changes the current folder of the test process, so the original one is kept for
    // going back.
    const std::string startFolder = fs::current_path().string();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Case);
        TTempDir dir;
        WriteInput(dir.File("in.edf"), 600);
        // The old results are copied from the fixture, which saves a run of the program for each
        // row.
        fs::copy_file(m_Dir.File("old.edf"), dir.File("old.edf"));
        const auto args = row.Setup(dir);
        // Recorded after Setup, so that the row's files are included, and before the lock holder
        // starts, so that its lock file is not.
        const auto before = Snapshot(dir.Path());
        pid_t holder = -1;
        // The row is recognised by its Case text, so the two have to be changed together.
        if (std::string(row.Case) == "another run holds the results file") {
            // The pipe tells the parent when the lock is held. Without it the program could start
            // before the child has the lock, and the run would succeed.
            int ready[2];
            ASSERT_EQ(::pipe(ready), 0);
            holder = ::fork();
            if (holder == 0) {
                std::string reason;
                // The lock object stays in scope while the child sleeps in pause(), so the lock is
                // held until the process is killed.
                auto lock = kestrel::common::TFileLock::TryAcquire(dir.File("old.edf"), reason);
                (void)::write(ready[1], "x", 1);
                ::pause();
                ::_exit(0);
            }
            char c;
            // Blocks until the child has written its byte, which it does after trying to take the
            // lock.
            ASSERT_EQ(::read(ready[0], &c, 1), 1);
            ::close(ready[0]);
            ::close(ready[1]);
        }
        const auto run = RunKestrel(args);
        // The child sleeps without end, so it has to be killed; waitpid then removes it from the
        // process table. SIGKILL gives it no chance to tidy up, so its lock file may stay behind.
        if (holder > 0) {
            ::kill(holder, SIGKILL);
            ::waitpid(holder, nullptr, 0);
        }
        // Back before the row's folder is removed at the end of the loop, so that the test process
        // does not stay in a deleted folder and the next row starts where this one did.
        fs::current_path(startFolder);
        EXPECT_EQ(run.ExitCode, row.ExitCode) << run.Err;
        // An empty Message is found at position 0 in whatever text there is, so rows with "" check
        // the exit code and the files alone.
        EXPECT_NE(run.Err.find(Expand(row.Message, dir)), std::string::npos) << run.Err;
        const auto after = Snapshot(dir.Path());
        for (const auto& name : row.Unchanged) {
            // Catches a misspelt name in a row: a file that was not there before the run cannot be
            // checked for having stayed the same.
            ASSERT_TRUE(before.count(name)) << name;
            EXPECT_TRUE(after.count(name) && after.at(name) == before.at(name)) << name;
        }
        for (const auto& name : row.Absent)
            EXPECT_FALSE(after.count(name)) << name;
        for (const auto& name : row.Present)
            EXPECT_TRUE(fs::exists(dir.File(name))) << name;
        if (before.count("d")) {
            // The snapshot holds just "<folder>" for d, so the file inside is read separately.
            EXPECT_EQ(ReadBytes(dir.File("d/keep.txt")), "kept");
        }
        // The holder's lock file is its own, and a row's own files named like ours are the
        // user's; no other stray file may remain.
        auto leftovers = Leftovers(dir.Path());
        // Asks the lock class for the name instead of spelling it out, so the test follows a
        // change of the naming rule.
        const std::string holderLock =
            fs::path(kestrel::common::TFileLock::LockFileName(dir.File("old.edf")))
                .filename()
                .string();
        leftovers.erase(std::remove_if(leftovers.begin(), leftovers.end(),
                                       [&](const std::string& name) {
                                           // Takes out what may remain: the lock file of old.edf
                                           // and the files that were in the folder before the run.
                                           return name == holderLock || before.count(name) > 0;
                                       }),
                        leftovers.end());
        // GoogleTest evaluates the streamed part on failure alone, so front() is not called on an
        // empty list.
        EXPECT_TRUE(leftovers.empty()) << leftovers.front();
        if (row.ExitCode == 0) {
            // The log of a successful run holds at most the incomplete-input note.
            const std::string log = ReadBytes(dir.File("new.log"));
            EXPECT_TRUE(log.empty() || log.rfind("Incomplete input: ", 0) == 0) << log;
        } else if (row.Logged && std::string(row.Message).find("one file") == std::string::npos &&
                   std::string(row.Message).find("log file") == std::string::npos) {
            // Every failure is logged beside the results, where that destroys nothing.
            const std::string& results = args[2];
            // Cuts the results name at its last dot: "new.edf" gives "new.log". A name without a
            // dot, such as "d", is kept whole, since substr then gets npos, and gives "d.log".
            const std::string log = results.substr(0, results.rfind('.')) + ".log";
            // The first 20 characters are enough to recognise the entry: for "Cannot open input
            // <dir>/none.edf" they are the 18 of "Cannot open input " and two of the path.
            EXPECT_NE(ReadBytes(log).find(Expand(row.Message, dir).substr(0, 20)),
                      std::string::npos)
                << log;
        }
    }
}

// With few file descriptors a run that draws the histogram either succeeds or ends with exit
// code 2 and a message, never with a signal (Qt and GLib end the program when a thread gets
// no descriptor), and a failed run leaves no results, bitmap or temporary file.
TEST_F(KestrelSafetyTest, FewFileDescriptorsEndADrawingRunWithAMessage) {
    if (!KESTREL_PROGRAM_HAS_WINDOWS)
        GTEST_SKIP() << "built without the windows";
    const std::string expected = ReadBytes(m_Dir.File("old.edf"));
    // The small limits move the point of failure step by step through the start of the program.
    // The 64 is a limit under which the run has to succeed.
    for (const int limit : {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 64}) {
        SCOPED_TRACE("ulimit -n " + std::to_string(limit));
        // Removes what the previous limit left, so that the checks below speak about this run. An
        // old new.edf would otherwise look like the results of a failed one.
        for (const char* name : {"new.edf", "new.bmp", "new.log"})
            fs::remove(m_Dir.File(name));
        std::string command = kestrel::testing::ShellQuote(KESTREL_PROGRAM);
        for (const auto& arg : Arguments(m_Dir.File("in.edf"), m_Dir.File("new.edf"), {"/BMP"}))
            command += " " + kestrel::testing::ShellQuote(arg);
        // The offscreen platform of Qt draws without a display server, so the descriptors are the
        // one thing in short supply.
        const TProgramRun run = kestrel::testing::RunAndCapture(
            kestrel::testing::WithDescriptorLimit(limit, command, "QT_QPA_PLATFORM=offscreen"));
        // With three, all held by the standard streams, the dynamic loader cannot open the
        // program's libraries and ends it (127) before it starts.
        if (limit == 3 && run.ExitCode == 127) {
            EXPECT_NE(run.Err.find("error while loading shared libraries"), std::string::npos);
            continue;
        }
        // A program ended by a signal gives neither 0 nor 2, so this also catches an abort inside
        // a library. After such an end the remaining checks would mean nothing, hence the ASSERT.
        ASSERT_TRUE(run.ExitCode == 0 || run.ExitCode == 2) << run.ExitCode << "\n" << run.Err;
        EXPECT_TRUE(Leftovers(m_Dir.Path()).empty());
        if (run.ExitCode == 0) {
            // Same input and parameters as for old.edf, so the bytes must agree: a shortage may
            // stop a run but not change its results.
            EXPECT_EQ(ReadBytes(m_Dir.File("new.edf")), expected);
            EXPECT_EQ(ReadBytes(m_Dir.File("new.bmp"), 2), "BM");
        } else {
            // Two ways to fail properly: the program's own check, whose message then comes first
            // on stderr, or the system's error for a file that could not be opened later.
            EXPECT_TRUE(run.Err.find("kestrel: too few file descriptors available") == 0 ||
                        run.Err.find("Too many open files") != std::string::npos)
                << run.Err;
            EXPECT_FALSE(fs::exists(m_Dir.File("new.edf")));
            EXPECT_FALSE(fs::exists(m_Dir.File("new.bmp")));
        }
        if (limit == 64) {
            // Without this the test would also pass if the run failed under each of the limits.
            EXPECT_EQ(run.ExitCode, 0) << run.Err;
        }
    }
}

TEST_F(KestrelSafetyTest, ASuccessfulRunReplacesTheResultsAsStartAnalysisDoes) {
    // Without /Overwrite too: a run started by the program always replaces its results.
    auto args = Arguments(m_Dir.File("in.edf"), m_Dir.File("old.edf"));
    // A rate other than the 0.01666 of the old results makes the new ones differ. With the same
    // rate the bytes would be equal, and a replaced file could not be told from a kept one.
    args[6] = "0.02";
    const std::string before = ReadBytes(m_Dir.File("old.edf"));
    const auto run = RunKestrel(args);
    EXPECT_EQ(run.ExitCode, 0) << run.Err;
    EXPECT_NE(ReadBytes(m_Dir.File("old.edf")), before);
    EXPECT_TRUE(Leftovers(m_Dir.Path()).empty());
}

namespace {

// Starts the batch program with args (its output to /dev/null), waits until it has made at
// least `temporaries` temporary results files, sends it SIGTERM (what a scheduler sends) and
// returns its wait status. On a busy machine the run may end before the signal arrives: the
// caller then tries again (a zero exit status).
int RunAndInterrupt(std::vector<std::string> args, const fs::path& folder,
                    std::ptrdiff_t temporaries) {
    // Forks directly instead of using the helpers, because the process id is needed to send the
    // signal while the program runs.
    const pid_t child = ::fork();
    if (child == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        // execv wants pointers to non-const characters although it does not change them, hence the
        // const_cast. The arguments come from args, a copy that belongs to this function and stays
        // alive until the call.
        std::vector<char*> argv{const_cast<char*>(KESTREL_PROGRAM)};
        for (auto& arg : args)
            argv.push_back(arg.data());
        // execv finds the end of the list by this null pointer.
        argv.push_back(nullptr);
        ::execv(KESTREL_PROGRAM, argv.data());
        ::_exit(127);
    }
    // A limit for the waiting. If the temporaries do not show up within 20 seconds the signal is
    // sent all the same, and the caller judges by the status.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        const auto names = Leftovers(folder);
        if (std::count_if(names.begin(), names.end(), [](const std::string& n) {
                return n.rfind(".tmp-", 0) == 0;
            }) >= temporaries)
            break;
        // Half a millisecond between looks: short enough to catch the run while it works, without
        // keeping a processor fully busy.
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    ::kill(child, SIGTERM);
    int status = 0;
    // A child that has already ended keeps its process id until this call, so the signal above
    // cannot have reached another process. The raw status is returned because the caller tells an
    // exit from an end by signal.
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    return status;
}

} // namespace

TEST_F(KestrelSafetyTest, SigtermInMidRunCancelsAndKeepsTheOldResults) {
    // Long enough to be caught in mid-run.
    WriteInput(m_Dir.File("long.edf"), 6 * 3600);
    // Makes the old results from the long recording itself, so that they are of the same length as
    // those the interrupted run would write.
    ASSERT_EQ(RunKestrel(Arguments(m_Dir.File("long.edf"), m_Dir.File("old.edf"))).ExitCode, 0);
    const std::string before = ReadBytes(m_Dir.File("old.edf"));
    auto args = Arguments(m_Dir.File("long.edf"), m_Dir.File("old.edf"));
    // With another rate a completed run would leave other bytes, so the comparison at the end
    // really shows that the old results were kept.
    args[6] = "0.02";
    int status = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
        // An attempt that finished before the signal has replaced the results, so the old ones are
        // put back first.
        std::ofstream(m_Dir.File("old.edf"), std::ios::binary) << before;
        status = RunAndInterrupt(args, m_Dir.Path(), 1);
        // SIGTERM ends a process that does not handle it. The program has to catch it and exit by
        // itself, or it could not remove its temporaries and write the log.
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        // Zero means that the run was done before the signal came. If that happens five times in a
        // row, the check for exit code 2 below fails.
        if (WEXITSTATUS(status) != 0)
            break;
    }
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_EQ(ReadBytes(m_Dir.File("old.edf")), before);
    EXPECT_NE(ReadBytes(m_Dir.File("old.log")).find("Canceled by user"), std::string::npos);
    EXPECT_TRUE(Leftovers(m_Dir.Path()).empty());
}

// A list of signals cancelled in mid-run: no temporary or lock file stays, and every results
// file is either the old one, with "Canceled by user" in its log, or the complete new one.
TEST_F(KestrelSafetyTest, SigtermInMidRunOfAListKeepsTheOldResultsOfEverySignal) {
    WriteInput(m_Dir.File("long.edf"), 6 * 3600);
    const std::string before = ReadBytes(m_Dir.File("old.edf"));
    // {n} stands for the signal's number, so the list "2,1" writes old2.edf and old1.edf.
    auto args = Arguments(m_Dir.File("long.edf"), m_Dir.File("old{n}.edf"));
    args[1] = "2,1";
    int status = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
        for (const char* name : {"old1.edf", "old2.edf"}) {
            // Both files start with the results of the ten-minute recording, which differ in
            // length from those of the six-hour one. A file equal to before was therefore not
            // replaced.
            std::ofstream(m_Dir.File(name), std::ios::binary) << before;
            // The first four characters are "old1" or "old2". The logs are removed too, so that an
            // entry of an earlier attempt is not taken for one of this attempt.
            fs::remove(m_Dir.File(std::string(name, 4) + ".log"));
        }
        // Waits for two temporaries, one for each signal of the list.
        status = RunAndInterrupt(args, m_Dir.Path(), 2);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        if (WEXITSTATUS(status) != 0)
            break;
    }
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_TRUE(Leftovers(m_Dir.Path()).empty());
    int kept = 0;
    for (const char* number : {"1", "2"}) {
        SCOPED_TRACE(number);
        const std::string results = ReadBytes(m_Dir.File(std::string("old") + number + ".edf"));
        const std::string log = ReadBytes(m_Dir.File(std::string("old") + number + ".log"));
        if (results == before) {
            // Counted because exit code 2 says that something was cancelled: at least one signal
            // must then have kept its old results.
            ++kept;
            EXPECT_NE(log.find("Canceled by user"), std::string::npos) << log;
        } else {
            // 6 * 3600 = 21600 samples for a recording of 21600 seconds. A file cut off by the
            // signal would have fewer.
            EXPECT_EQ(kestrel::testing::ReadResultsSignal(
                          m_Dir.File(std::string("old") + number + ".edf"), 11)
                          .size(),
                      6u * 3600u);
        }
    }
    EXPECT_GE(kept, 1);
}

TEST_F(KestrelSafetyTest, RunsSharingOneLogKeepEveryEntry) {
    // 30 failing runs at once (B = 0), all logging into old.log.
    std::vector<std::thread> runs;
    for (int i = 0; i < 30; ++i)
        runs.emplace_back([&, i] {
            // Each thread builds its own argument list and gets i by value, as the loop goes on
            // changing its variable while the threads run.
            auto args = Arguments(m_Dir.File("in.edf"), m_Dir.File("old.edf"));
            args[4] = "0";
            // Alternates between signals 1 and 2, so that the runs are not all the same. They
            // still share one results file and with it one log.
            args[1] = std::to_string(1 + i % 2);
            (void)RunKestrel(args);
        });
    // The log is complete once each thread has seen its program end.
    for (auto& run : runs)
        run.join();
    const std::string log = ReadBytes(m_Dir.File("old.log"));
    std::size_t entries = 0;
    // Counts the empty lines that close the entries. Going on 4 characters after each find keeps
    // one end from being counted twice. A lost or overwritten entry would give fewer than 30.
    for (auto at = log.find("\r\n\r\n"); at != std::string::npos; at = log.find("\r\n\r\n", at + 4))
        ++entries;
    EXPECT_EQ(entries, 30u) << log;
    EXPECT_TRUE(Leftovers(m_Dir.Path()).empty());
}

TEST_F(KestrelSafetyTest, AFullDiskKeepsTheOldResultsAndSaysSo) {
    // A file system of 128 KiB: room for the old results (55 KiB) but not beside a new copy of
    // a longer night's (104 KiB).
    const kestrel::testing::TTestMount mountPoint("128k");
    // Mounting needs privileges that an ordinary user does not have, so the test is skipped there
    // instead of failing.
    if (!mountPoint.Mounted())
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
    const std::string results = mountPoint.File("out.edf");
    fs::copy_file(m_Dir.File("old.edf"), results);
    // The input lies outside the small file system, so that the results are what fills it: 128 -
    // 55 leaves 73 KiB where 104 are needed.
    WriteInput(m_Dir.File("hour.edf"), 3600);
    const auto run = RunKestrel(Arguments(m_Dir.File("hour.edf"), results));
    EXPECT_EQ(run.ExitCode, 2);
    EXPECT_NE(run.Err.find("Cannot write " + results + ": No space left on device"),
              std::string::npos)
        << run.Err;
    // Said once, of the results file by its name.
    EXPECT_EQ(run.Err.find("Cannot write"), run.Err.rfind("Cannot write")) << run.Err;
    // The temporary name means nothing to the user, who knows the results file by the name given
    // on the command line.
    EXPECT_EQ(run.Err.find(".tmp-"), std::string::npos) << run.Err;
    // The new results are written beside the old ones and take their place when complete, so
    // running out of space costs nothing that was there before.
    EXPECT_EQ(ReadBytes(results), ReadBytes(m_Dir.File("old.edf")));
    EXPECT_TRUE(Leftovers(mountPoint.Path()).empty());
}

namespace {

// Runs kestrel with args, stops it once it writes its temporary results in folder, does
// action, and lets it go on; its standard error goes to errorFile. The exit code, or -1 when
// the run ended before it could be stopped (on a busy machine; the caller tries again).
int RunInterruptedBy(const std::vector<std::string>& args, const fs::path& folder,
                     const std::function<void()>& action, const std::string& errorFile) {
    // Stopping the program makes the timing certain: action runs while the temporary results exist
    // and the program can do nothing. A plain delay could hit another moment.
    const pid_t child = ::fork();
    if (child == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        // The child opens the file itself, before execv; it is emptied each time, so it holds the
        // messages of the last attempt alone.
        const int err = ::open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(null, 1);
        ::dup2(err, 2);
        std::vector<char*> argv{const_cast<char*>(KESTREL_PROGRAM)};
        for (const auto& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        ::execv(KESTREL_PROGRAM, argv.data());
        ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        // Looks for the temporary of out.edf, so the caller has to use this name for the results.
        if (HoldsTemporaryResults(folder))
            break;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ::kill(child, SIGSTOP);
    int status = 0;
    // SIGSTOP does not take effect at once. With WUNTRACED waitpid returns when the child has
    // stopped, and also when it has ended instead.
    if (::waitpid(child, &status, WUNTRACED) != child)
        return -1;
    // The run was over before the signal came. This waitpid has already collected it, so there is
    // nothing left to clean up.
    if (!WIFSTOPPED(status))
        return -1;
    // Stopped too late, once the results were in place: tried again.
    if (!HoldsTemporaryResults(folder)) {
        ::kill(child, SIGCONT);
        (void)::waitpid(child, &status, 0);
        // By now the child has been let go on and waited for, so it cannot interfere with the
        // folder of the next attempt.
        return -1;
    }
    action();
    ::kill(child, SIGCONT);
    // The second wait is for the real end. An end by a signal has no exit code and is reported as
    // -1 like a missed stop.
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

} // namespace

TEST_F(KestrelSafetyTest, WhatChangesDuringARunFailsItAndLeavesNothingBehind) {
    WriteInput(m_Dir.File("long.edf"), 6 * 3600);
    const std::string old = ReadBytes(m_Dir.File("old.edf"));
    // A change made behind the program's back. Folder says where to look afterwards, because one
    // of the actions moves the results folder.
    struct TCase {
        const char* Name;
        std::function<void(const fs::path& night)> Action;
        const char* Message; // on standard error
        const char* Folder;  // where the results folder is afterwards
    };
    const TCase cases[] = {
        {"the input rewritten in place",
         [&](const fs::path&) {
             // Opened for reading and writing without truncation, so the file keeps its length and
             // its other bytes. The length alone does not show the change.
             std::fstream file(m_Dir.File("long.edf"),
                               std::ios::in | std::ios::out | std::ios::binary);
             // 768 + 100 * 1024 = 103168, the first byte of the record with index 100, well inside
             // the data.
             file.seekp(InputHeaderBytes + 100 * InputRecordBytes);
             // Two samples of the first signal become 0x7f7f, which is 32639. The stream is closed
             // at the end of the function, so the bytes are in the file before the program goes
             // on.
             file.write("\x7f\x7f\x7f\x7f", 4);
         },
         "changed while it was read; no results were written", "night"},
        {"the results folder moved away",
         [&](const fs::path& night) { fs::rename(night, m_Dir.File("moved")); },
         "its folder was moved or removed during the run", "moved"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        int exitCode = -1;
        // -1 means that the run was not caught at the right moment. After ten such attempts it is
        // still -1, and the check for exit code 2 fails.
        for (int attempt = 0; attempt < 10 && exitCode < 0; ++attempt) {
            // Each attempt begins with a new night folder. The one moved away by the attempt
            // before goes too, or the rename would meet an existing folder.
            fs::remove_all(m_Dir.File("night"));
            fs::remove_all(m_Dir.File("moved"));
            fs::create_directory(m_Dir.File("night"));
            fs::copy_file(m_Dir.File("old.edf"), m_Dir.File("night/out.edf"));
            exitCode = RunInterruptedBy(
                Arguments(m_Dir.File("long.edf"), m_Dir.File("night/out.edf")), m_Dir.File("night"),
                [&] { c.Action(m_Dir.File("night")); }, m_Dir.File("err.txt"));
        }
        EXPECT_EQ(exitCode, 2);
        // The old results travel with the folder, so after a move they have to be found,
        // unchanged, under the new name.
        const fs::path folder = m_Dir.File(c.Folder);
        EXPECT_EQ(ReadBytes((folder / "out.edf").string()), old);
        EXPECT_TRUE(Leftovers(folder).empty()) << Leftovers(folder).front();
        // The error file lies outside the night folder, where neither the move nor the check for
        // leftovers touches it.
        EXPECT_NE(ReadBytes(m_Dir.File("err.txt")).find(c.Message), std::string::npos)
            << ReadBytes(m_Dir.File("err.txt"));
    }
}

TEST_F(KestrelSafetyTest, AnUnwritableLogOrTemporaryFolderIsSaid) {
    // An incomplete input must be logged; a log that cannot take the note fails the run.
    fs::copy_file(m_Dir.File("in.edf"), m_Dir.File("half.edf"));
    // Exactly 300 of the 600 records, so the run has a note for the log without being faulty
    // otherwise.
    fs::resize_file(m_Dir.File("half.edf"), InputHeaderBytes + 300 * InputRecordBytes);
    // The log must exist before it can be bound onto itself, and its name is the one that results
    // in old.edf lead to.
    std::ofstream(m_Dir.File("old.log")) << "";
    const std::string old = ReadBytes(m_Dir.File("old.edf"));
    // Read-only even for root: the log bound read-only onto itself.
    const std::string log = m_Dir.File("old.log");
    // The mount belongs to the if statement and lasts to its end, so the log is writable again
    // before the second half of the test.
    if (const auto readOnly = kestrel::testing::TTestMount::ReadOnly(log); readOnly.Mounted()) {
        const auto run = RunKestrel(Arguments(m_Dir.File("half.edf"), m_Dir.File("old.edf")));
        EXPECT_EQ(run.ExitCode, 2);
        EXPECT_NE(run.Err.find("Cannot write " + log + ": Read-only file system"),
                  std::string::npos)
            << run.Err;
        // Results from half a recording must not appear without the note that says so. When the
        // note cannot be written, the old results stay.
        EXPECT_EQ(ReadBytes(m_Dir.File("old.edf")), old);
        EXPECT_TRUE(Leftovers(m_Dir.Path()).empty());
    } else {
        // A message instead of GTEST_SKIP, which would leave the function and drop the second
        // half, which needs no root.
        std::cout << "[ SKIPPED  ] the read-only log needs root (a bind mount)\n";
    }
    // A temporary folder that cannot be written keeps no valid name from being used.
    const auto run = kestrel::testing::RunAndCapture(
        "TMPDIR=/proc/self " + kestrel::testing::ShellQuote(KESTREL_PROGRAM) + " " + [&] {
            // Builds the quoted argument list in a function called on the spot, so that the whole
            // command stays one expression.
            std::string line;
            for (const auto& arg : Arguments(m_Dir.File("in.edf"), m_Dir.File("new.edf")))
                line += kestrel::testing::ShellQuote(arg) + " ";
            return line;
        }());
    // No file can be created under /proc/self, not even by root. The run succeeds all the same, so
    // it must not depend on TMPDIR for its results.
    EXPECT_EQ(run.ExitCode, 0) << run.Err;
    EXPECT_TRUE(fs::exists(m_Dir.File("new.edf")));
}
