// kestrel-tool, run as a program on small files written in code: what every command does with
// files it must not read or write, with standard output that cannot be written and with missing
// or empty arguments. Each row gives the exit code, a part of the message and the files the run
// may write; every other file of the folder must keep its bytes, and no temporary file may be
// left behind.

#include "tests/support/TestSupport.h"
#include "tests/support/uEdfBuilder.h"
#include "tests/tools/ResultsFixture.h"

#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

using namespace kestrel::testing;
namespace fs = std::filesystem;

namespace {

// What a folder holds: per path (relative to it) the bytes of a regular file, the target of a
// symbolic link, or the kind of anything else (which is never read: a FIFO would block).
std::map<std::string, std::string> Contents(const fs::path& folder) {
    std::map<std::string, std::string> contents;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = fs::relative(entry.path(), folder).string();
        const auto status = entry.symlink_status();
        if (fs::is_symlink(status))
            contents[name] = "link to " + fs::read_symlink(entry.path()).string();
        else if (fs::is_regular_file(status))
            contents[name] = "file " + ReadBytes(entry.path().string());
        else
            contents[name] = fs::is_directory(status) ? "folder" : "other";
    }
    return contents;
}

// The files of every row: a two-channel recording of 36 one-second records, a complete
// results file of two records with its input named "rec.edf", and an older picture.
void WriteCommonFiles(const TTempDir& dir) {
    const std::vector<TEdfSignalSpec> signals = {MakeSignal("EEG Fpz-Cz", 64, "uV", "-500", "500"),
                                                 MakeSignal("EEG Pz-Oz", 64, "uV", "-500", "500")};
    WriteBytes(dir.File("rec.edf"),
               BuildEdf(MakeEdfSpec(signals), std::vector<TEdfRecordSpec>(36)));
    TResultsNightSpec night;
    night.InputFile = "rec.edf";
    WriteResultsNight(dir.File("night.edf"), night);
    WriteBytes(dir.File("old.png"), "the picture of an earlier run");
}

// rec.edf without its last 100 bytes (35 whole records and 156 bytes of the last one), and
// with only the first 200 bytes of its header.
void WriteCutRecordings(const TTempDir& dir) {
    const std::string bytes = ReadBytes(dir.File("rec.edf"));
    WriteBytes(dir.File("cut.edf"), bytes.substr(0, bytes.size() - 100));
    WriteBytes(dir.File("stub.edf"), bytes.substr(0, 200));
}

// A hypnogram of the first two epochs of the results file.
void WriteHypnogram(const TTempDir& dir) {
    WriteBytes(dir.File("hyp.tsv"), "onset\tduration\tstage\n0\t30\tW\n30\t30\tN2\n");
}

// An EDF+C recording of two records with their time-keeping annotations.
void WritePlusRecording(const TTempDir& dir) {
    std::vector<TEdfRecordSpec> records(2);
    records[0].RawBytes[1] = std::string("+0\x14\x14", 4) + '\0';
    records[1].RawBytes[1] = std::string("+1\x14\x14", 4) + '\0';
    WriteBytes(
        dir.File("plus.edf"),
        BuildEdf(MakeEdfPlusSpec({MakeSignal("EEG", 2), MakeAnnotationSignal(20)}), records));
}

void WriteLog(const TTempDir& dir, const std::string& entry) {
    WriteBytes(dir.File("night.log"), entry + "\r\n\r\n");
}

struct TRow {
    const char* Name;
    std::function<void(const TTempDir&)> Setup; // files beyond the common ones (may be empty)
    std::string Arguments;                      // run in the folder: relative names
    int ExitCode;
    std::string Message;             // part of standard error (or standard output)
    std::set<std::string> Written{}; // files the run creates or replaces
    bool NeedsPlot = false;          // plot exists only in builds with the Qt parts
    bool NeedsFullDevice = false;    // runs with standard output on /dev/full
};

const std::string FullDevice = "kestrel-tool: cannot write to standard output: No space left on "
                               "device";

void PrintTo(const TRow& row, std::ostream* out) {
    *out << row.Name;
}

const std::vector<TRow>& Rows() {
    static const std::vector<TRow> rows = {
        // Outputs that are inputs, folders or given twice; outputs replaced only when complete.
        {"plot over its results file through a hard link",
         [](const TTempDir& d) { fs::create_hard_link(d.File("night.edf"), d.File("same.edf")); },
         "plot night.edf -o same.edf",
         2,
         "kestrel-tool plot: The picture same.edf is the results file night.edf",
         {},
         true},
        {"plot over the recording of --input",
         nullptr,
         "plot night.edf --input rec.edf -o ./rec.edf",
         2,
         "kestrel-tool plot: The picture ./rec.edf is the recording rec.edf",
         {},
         true},
        {"plot into a folder",
         [](const TTempDir& d) { fs::create_directory(d.File("pictures")); },
         "plot night.edf -o pictures",
         2,
         "The picture pictures is a folder",
         {},
         true},
        {"plot with two outputs",
         nullptr,
         "plot night.edf -o a.png -o b.png",
         2,
         "one output file only",
         {},
         true},
        {"plot replaces an image when it is complete",
         nullptr,
         "plot night.edf --input rec.edf -o old.png",
         0,
         "",
         {"old.png"},
         true},
        {"plot over the recording found beside the results",
         nullptr,
         "plot night.edf -o rec.edf",
         2,
         "kestrel-tool plot: The picture rec.edf is the recording",
         {},
         true},
        {"export over the recording found beside the results", nullptr,
         "export night.edf -o rec.edf", 2,
         "kestrel-tool export: The export rec.edf is the recording"},
        {"export over its results file", nullptr, "export night.edf -o ./night.edf", 2,
         "kestrel-tool export: The export ./night.edf is the results file night.edf"},
        {"export over its results file through /proc/self/fd", nullptr,
         "export night.edf -o /proc/self/fd/3 3<night.edf", 2,
         "The export /proc/self/fd/3 is the results file night.edf"},
        {"export over the log of its results file", nullptr, "export night.edf -o night.log", 2,
         "kestrel-tool export: The export night.log is the log file"},
        {"export over the hypnogram", WriteHypnogram,
         "export night.edf --hypnogram hyp.tsv -o hyp.tsv", 2,
         "kestrel-tool export: The export hyp.tsv is the hypnogram"},
        {"export into a FIFO", [](const TTempDir& d) { mkfifo(d.File("out.tsv").c_str(), 0600); },
         "export night.edf -o out.tsv", 2,
         "kestrel-tool export: The export out.tsv is not a regular file"},
        {"export into a link to a character device",
         [](const TTempDir& d) { fs::create_symlink("/dev/null", d.File("null.tsv")); },
         "export night.edf -o null.tsv", 2,
         "kestrel-tool export: The export null.tsv is not a regular file"},
        {"export over the recording through a symbolic link",
         [](const TTempDir& d) { fs::create_symlink("rec.edf", d.File("link.edf")); },
         "export night.edf -o link.edf", 2, "The export link.edf is the recording rec.edf"},
        {"export over the recording through a hard link",
         [](const TTempDir& d) { fs::create_hard_link(d.File("rec.edf"), d.File("same.edf")); },
         "export night.edf -o same.edf", 2, "The export same.edf is the recording rec.edf"},
        {"export over the recording through the parent of a symbolic link",
         [](const TTempDir& d) {
             fs::create_directories(d.File("a/b"));
             fs::create_directory_symlink("a/b", d.File("l"));
         },
         "export night.edf -o l/../../rec.edf", 2,
         "The export l/../../rec.edf is the recording rec.edf"},
        {"export replaces a table when it is complete",
         [](const TTempDir& d) { WriteBytes(d.File("old.tsv"), "an earlier table"); },
         "export night.edf -o old.tsv",
         0,
         "",
         {"old.tsv"}},
        {"generate with the hypnogram as its recording", nullptr,
         "generate g.edf --hypnogram g.edf", 2,
         "kestrel-tool generate: The recording and the hypnogram are one file: g.edf"},
        {"generate with a hypnogram into a folder",
         [](const TTempDir& d) { fs::create_directory(d.File("stages")); },
         "generate g.edf --hypnogram stages/", 2,
         "kestrel-tool generate: The hypnogram stages/ is a folder"},
        {"generate into a folder", [](const TTempDir& d) { fs::create_directory(d.File("out")); },
         "generate out", 2, "kestrel-tool generate: The recording out is a folder"},
        {"generate replaces a recording when it is complete",
         nullptr,
         "generate rec.edf --hours 0.01",
         0,
         "",
         {"rec.edf"}},
        {"generate into a missing folder", nullptr, "generate none/x.edf", 2,
         "Cannot write none/x.edf"},

        // Results files that are not complete.
        {"plot refuses a cancelled night",
         [](const TTempDir& d) { WriteLog(d, "Canceled by user"); },
         "plot night.edf -o old.png",
         2,
         "night.edf is not complete: run failure in log (--force draws it all the same)",
         {},
         true},
        {"plot --force draws a cancelled night with a warning",
         [](const TTempDir& d) { WriteLog(d, "Canceled by user"); },
         "plot night.edf -o new.png --force",
         0,
         "warning: night.edf is not complete: run failure in log",
         {"new.png"},
         true},
        {"plot refuses a night of an incomplete input",
         [](const TTempDir& d) {
             WriteLog(d, "Incomplete input: /data/rec.edf holds 19 of 48 records");
         },
         "plot night.edf -o new.png",
         2,
         "not complete: incomplete input: /data/rec.edf holds 19 of 48 records",
         {},
         true},
        {"summary of a night of an incomplete input",
         [](const TTempDir& d) {
             WriteLog(d, "Incomplete input: /data/rec.edf holds 19 of 48 records");
         },
         "summary night.edf", 2, "\tno\tincomplete input: /data/rec.edf holds 19 of 48 records\n"},

        {"summary finds the log of a results file named with a leading dot",
         [](const TTempDir& d) {
             WriteResultsNight(d.File(".night"), TResultsNightSpec{});
             WriteBytes(d.File(".night.log"), "Canceled by user\r\n\r\n");
         },
         "summary .night", 2, "\tno\trun failure in log\n"},

        // Standard output that cannot be written: the reason, and never exit code 0.
        {"summary into a full device",
         nullptr,
         "summary night.edf",
         2,
         FullDevice,
         {},
         false,
         true},
        {"summary --json into a full device",
         nullptr,
         "summary --json night.edf",
         2,
         FullDevice,
         {},
         false,
         true},
        {"info into a full device", nullptr, "info rec.edf", 2, FullDevice, {}, false, true},
        {"info --json into a full device",
         nullptr,
         "info --json rec.edf",
         2,
         FullDevice,
         {},
         false,
         true},
        {"signal into a full device",
         nullptr,
         "signal rec.edf --def '0:(0)'",
         2,
         FullDevice,
         {},
         false,
         true},
        {"annotations into a full device",
         WritePlusRecording,
         "annotations plus.edf",
         2,
         FullDevice,
         {},
         false,
         true},
        {"export into a full device", nullptr, "export night.edf", 2, FullDevice, {}, false, true},
        {"help into a full device", nullptr, "export --help", 2, FullDevice, {}, false, true},

        // Missing and empty arguments.
        {"expr of an empty formula", nullptr, "expr ''", 2, "the formula is empty"},
        {"signal with an empty definition", nullptr, "signal rec.edf --def ''", 2,
         "the definition (--def) is empty"},
        {"plot without a value for -o",
         nullptr,
         "plot night.edf -o",
         2,
         "-o needs a value",
         {},
         true},
        {"plot with a missing --input",
         nullptr,
         "plot night.edf --input nosuch.edf -o new.png",
         2,
         "Cannot open input nosuch.edf: No such file or directory",
         {},
         true},
        {"plot with an --input lacking the signal",
         [](const TTempDir& d) {
             WriteBytes(d.File("other.edf"), BuildEdf(MakeEdfSpec({MakeSignal("Resp", 1)}),
                                                      std::vector<TEdfRecordSpec>(2)));
         },
         "plot night.edf --input other.edf -o new.png",
         2,
         "other.edf has no signal \"EEG Fpz-Cz\"",
         {},
         true},
        {"info of an empty file name", nullptr, "info ''", 2,
         "Cannot open input: the file name is empty"},
        {"annotations without a file", nullptr, "annotations", 2, "give exactly one file"},
        {"summary without a file", nullptr, "summary", 2, "no results file given"},
        {"generate without a file", nullptr, "generate --hours 1", 2, "no OUT.edf given"},
        {"filter without --fs", nullptr, "filter 'LP(1/30)' </dev/null", 2, "--fs HZ is required"},
        {"no command", nullptr, "", 2, "no command given"},

        // Inputs that cannot be read: never a hang, always the file and the reason.
        {"info of a FIFO", [](const TTempDir& d) { mkfifo(d.File("f.edf").c_str(), 0600); },
         "info f.edf", 2, "Cannot open input f.edf: is not a regular file"},
        {"annotations of a FIFO", [](const TTempDir& d) { mkfifo(d.File("f.edf").c_str(), 0600); },
         "annotations f.edf", 2, "Cannot open input f.edf: is not a regular file"},
        {"signal of a FIFO", [](const TTempDir& d) { mkfifo(d.File("f.edf").c_str(), 0600); },
         "signal f.edf --def '0:(0)'", 2, "Cannot open input f.edf: is not a regular file"},
        {"plot of a FIFO",
         [](const TTempDir& d) { mkfifo(d.File("f.edf").c_str(), 0600); },
         "plot f.edf -o new.png",
         2,
         "Cannot open input f.edf: is not a regular file",
         {},
         true},
        {"summary of a FIFO", [](const TTempDir& d) { mkfifo(d.File("f.edf").c_str(), 0600); },
         "summary f.edf", 2, "cannot open: is not a regular file"},
        {"info of a folder", [](const TTempDir& d) { fs::create_directory(d.File("d.edf")); },
         "info d.edf", 2, "Cannot open input d.edf: is a folder"},
        {"signal of an empty file", [](const TTempDir& d) { WriteBytes(d.File("e.edf"), ""); },
         "signal e.edf --def '0:(0)'", 2, "Cannot open input e.edf: is empty"},
        {"annotations of a header cut short", WriteCutRecordings, "annotations stub.edf", 2,
         "Cannot open input stub.edf: header cut short after 200 bytes"},
        {"signal of a recording cut short", WriteCutRecordings,
         "signal cut.edf --def '0:(0)' --format f64le >/dev/null", 2,
         "cut.edf holds 35 of 36 records and 156 bytes of a record cut short"},
    };
    return rows;
}

class CmdFilesTest : public ::testing::TestWithParam<TRow> {};

TEST_P(CmdFilesTest, ExitCodeMessageAndFiles) {
    const TRow& row = GetParam();
    if (row.NeedsPlot && !KESTREL_TOOL_HAS_PLOT)
        GTEST_SKIP() << "kestrel-tool plot is built only with the Qt parts";
    if (row.NeedsFullDevice && !fs::is_character_file("/dev/full"))
        GTEST_SKIP() << "this system has no /dev/full";
    TTempDir dir;
    WriteCommonFiles(dir);
    if (row.Setup)
        row.Setup(dir);
    const auto before = Contents(dir.Path());

    // A command that blocked would be killed (exit code 124) rather than hang the test.
    // Standard output goes to /dev/full in a subshell, which the capture does not override.
    const std::string command = "timeout 60 " + ShellQuote(KESTREL_TOOL_PATH) + " " + row.Arguments;
    const TProgramRun run =
        RunAndCapture("cd " + ShellQuote(dir.Path().string()) + " && " +
                      (row.NeedsFullDevice ? "(" + command + " >/dev/full)" : command));
    EXPECT_EQ(run.ExitCode, row.ExitCode) << run.Err;
    EXPECT_NE((run.Err + run.Out).find(row.Message), std::string::npos) << run.Err << run.Out;

    const auto after = Contents(dir.Path());
    for (const auto& [name, content] : before) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(after.count(name)) << "removed";
        if (row.Written.count(name))
            EXPECT_NE(after.at(name), content) << "not replaced";
        else
            EXPECT_TRUE(after.at(name) == content) << "changed";
    }
    for (const auto& [name, content] : after) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(before.count(name) || row.Written.count(name)) << "left behind";
        EXPECT_EQ(name.find(".tmp-"), std::string::npos) << "temporary file left behind";
    }
    for (const auto& name : row.Written)
        EXPECT_TRUE(after.count(name)) << name << " not written";
}

std::string RowName(const ::testing::TestParamInfo<TRow>& info) {
    std::string name;
    bool upper = true;
    for (const char c : std::string(info.param.Name)) {
        if (std::isalnum(static_cast<unsigned char>(c))) {
            name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
            upper = false;
        } else {
            upper = true;
        }
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Rows, CmdFilesTest, ::testing::ValuesIn(Rows()), RowName);

// On a full file system an output is not written: the message gives the file and the reason,
// and the file of an earlier run keeps its bytes.
TEST(CmdFilesFullDiskTest, AnOutputKeepsItsOldBytesAndSaysWhy) {
    TTempDir dir;
    WriteCommonFiles(dir);
    const kestrel::testing::TTestMount mountPoint("128k");
    if (!mountPoint.Mounted())
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
    struct TCase {
        const char* Command;
        const char* Output;
        bool NeedsPlot;
    };
    // The old file fills the file system but for a few kB, less than a new table or picture.
    for (const TCase& c : {TCase{"export", "night.tsv", false}, TCase{"plot", "night.png", true}}) {
        if (c.NeedsPlot && !KESTREL_TOOL_HAS_PLOT)
            continue;
        SCOPED_TRACE(c.Command);
        const std::string output = mountPoint.File(c.Output);
        const std::string old(120000, 'x');
        WriteBytes(output, old);
        const TProgramRun run =
            RunAndCapture(ShellQuote(KESTREL_TOOL_PATH) + " " + c.Command + " " +
                          ShellQuote(dir.File("night.edf")) + " -o " + ShellQuote(output));
        EXPECT_EQ(run.ExitCode, 2);
        EXPECT_NE(run.Err.find(std::string("kestrel-tool ") + c.Command + ": Cannot write " +
                               output + ": No space left on device"),
                  std::string::npos)
            << run.Err;
        EXPECT_EQ(ReadBytes(output), old);
        EXPECT_EQ(Contents(mountPoint.Path()).size(), 1u) << "temporary file left behind";
        fs::remove(output);
    }
}

} // namespace
