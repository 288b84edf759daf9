// The record layout of a recording through the programs: the same samples packed into data
// records of another duration give the same results file as the 1-second layout; bytes beyond
// the header's record count are not read, with a warning that kestrel prints and logs and
// kestrel-tool summary shows; a file whose length fits the other sample width than its version
// field names is refused.

#include "tests/support/TestSupport.h"
#include "tests/support/uEdfBuilder.h"

#include <cstddef>
#include <filesystem>
#include <iomanip>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace kestrel::testing;

namespace {

const std::vector<std::string> Parameters = {"1",      "1.5",     "1.8",   "0.01666",
                                             "/LP:70", "/HP:0.5", "/Batch"};

// The samples of a plain EDF file of 16-bit samples, signal by signal as raw bytes, with its
// header.
struct TRecording {
    std::string Header;
    std::vector<std::string> Signals; // the bytes of each signal, all records in order
};

int FieldNumber(const std::string& text) {
    return std::stoi(text);
}

TRecording Unpack(const std::string& bytes) {
    TRecording recording;
    const int signals = FieldNumber(FileFieldText(bytes, edf_field::SignalCount));
    const int records = FieldNumber(FileFieldText(bytes, edf_field::DataRecordCount));
    const std::size_t headerBytes = 256 * static_cast<std::size_t>(signals + 1);
    recording.Header = bytes.substr(0, headerBytes);
    std::vector<std::size_t> spr;
    for (int s = 0; s < signals; ++s)
        spr.push_back(static_cast<std::size_t>(
            FieldNumber(SignalFieldText(bytes, signals, s, edf_field::SamplesPerRecord))));
    recording.Signals.resize(static_cast<std::size_t>(signals));
    std::size_t at = headerBytes;
    for (int r = 0; r < records; ++r)
        for (std::size_t s = 0; s < spr.size(); ++s) {
            recording.Signals[s] += bytes.substr(at, 2 * spr[s]);
            at += 2 * spr[s];
        }
    return recording;
}

// The recording in records of `duration` (its header text) holding `samplesPerRecord` samples of
// every signal; all signals have the same rate.
std::string Repack(const TRecording& recording, const std::string& duration,
                   std::size_t samplesPerRecord) {
    std::string bytes = recording.Header;
    const int signals = static_cast<int>(recording.Signals.size());
    const std::size_t records = recording.Signals[0].size() / (2 * samplesPerRecord);
    PatchFileField(bytes, edf_field::DataRecordCount, std::to_string(records));
    PatchFileField(bytes, edf_field::DataRecordDuration, duration);
    for (int s = 0; s < signals; ++s)
        PatchSignalField(bytes, signals, s, edf_field::SamplesPerRecord,
                         std::to_string(samplesPerRecord));
    bytes.reserve(bytes.size() + records * 2 * samplesPerRecord * recording.Signals.size());
    for (std::size_t r = 0; r < records; ++r)
        for (const auto& signal : recording.Signals)
            bytes.append(signal, r * 2 * samplesPerRecord, 2 * samplesPerRecord);
    return bytes;
}

// A synthetic night of `seconds` seconds at `rate` Hz in 1-second records.
std::string Generate(const TTempDir& dir, int rate, int seconds) {
    const std::string name = dir.File("generated-" + std::to_string(rate) + ".edf");
    std::ostringstream hours;
    hours << std::setprecision(17) << seconds / 3600.0;
    const TProgramRun run =
        RunProgramWithArgs(KESTREL_TOOL_PATH, {"generate", name, "--hours", hours.str(), "--rate",
                                               std::to_string(rate)});
    EXPECT_EQ(run.ExitCode, 0) << run.Err;
    return ReadBytes(name);
}

// Runs kestrel on signal 2 of `bytes` written as folder/night.edf (the results name the input
// file, so every layout is analysed under the same name) into folder/results.edf.
TProgramRun RunOn(const TTempDir& dir, const std::string& folder, const std::string& bytes) {
    std::filesystem::create_directories(dir.Path() / folder);
    const std::string input = dir.File(folder + "/night.edf");
    WriteBytes(input, bytes);
    std::vector<std::string> args = {input, "2", dir.File(folder + "/results.edf")};
    args.insert(args.end(), Parameters.begin(), Parameters.end());
    return RunProgramWithArgs(KESTREL_PATH, args);
}

// The results file of RunOn, which must succeed.
std::string Analyse(const TTempDir& dir, const std::string& folder, const std::string& bytes) {
    const TProgramRun run = RunOn(dir, folder, bytes);
    EXPECT_EQ(run.ExitCode, 0) << run.Err;
    return ReadBytes(dir.File(folder + "/results.edf"));
}

} // namespace

// Every record duration the EDF rules allow, from 0.001 s to 1000 s (records beyond 61,440
// bytes, which the analysis reads under lenient rules, among them), at whole and fractional
// computation frequencies: the seconds of the results end at the same samples as in the
// 1-second layout, so the results files are the same bytes.
TEST(RecordLayoutTest, RepackedRecordsGiveTheResultsOfTheOneSecondLayout) {
    struct Row {
        const char* name;
        int rate;
        const char* duration;
        std::size_t samplesPerRecord;
    };
    const Row rows[] = {
        {"128Hz-0.125s", 128, "0.125", 16},      {"128Hz-0.25s", 128, "0.25", 32},
        {"128Hz-0.5s", 128, "0.5", 64},          {"128Hz-2s", 128, "2", 256},
        {"128Hz-30s", 128, "30", 3840},          {"128Hz-1000s", 128, "1000", 128000},
        {"256Hz-0.125s", 256, "0.125", 32},      {"256Hz-0.5s", 256, "0.5", 128},
        {"256Hz-30s", 256, "30", 7680},          {"1000Hz-0.001s", 1000, "0.001", 1},
        {"1000Hz-0.1s", 1000, "0.1", 100},       {"1000Hz-0.25s", 1000, "0.25", 250},
        {"1000Hz-1000s", 1000, "1000", 1000000},
    };
    constexpr int Seconds = 3000; // a whole number of records of every duration
    TTempDir dir;
    std::map<int, TRecording> recordings;
    std::map<int, std::string> references;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (!recordings.count(row.rate)) {
            const std::string generated = Generate(dir, row.rate, Seconds);
            ASSERT_FALSE(generated.empty());
            recordings[row.rate] = Unpack(generated);
            references[row.rate] =
                Analyse(dir, "1s-" + std::to_string(row.rate),
                        Repack(recordings[row.rate], "1", static_cast<std::size_t>(row.rate)));
            ASSERT_GT(references[row.rate].size(), 256u);
        }
        const std::string results = Analyse(
            dir, row.name, Repack(recordings[row.rate], row.duration, row.samplesPerRecord));
        EXPECT_TRUE(results == references[row.rate]);
    }
}

// Bytes after the records the header counts (a longer tail, or the whole file twice as `cat
// in.edf in.edf` makes it) are not read: the results are those of the records alone, and the
// warning names the bytes left out on standard error, in the log and in the summary's problem
// column, while the night stays complete.
TEST(RecordLayoutTest, BytesBeyondTheHeadersRecordsAreNotRead) {
    TTempDir dir;
    // Long enough for a reliable piB, so that the night is complete but for the warning.
    const std::string recording = Generate(dir, 128, 1900);
    ASSERT_FALSE(recording.empty());
    const std::size_t dataBytes = recording.size() - 768; // two signals: 3 x 256 header bytes
    const std::string reference = Analyse(dir, "reference", recording);
    ASSERT_GT(reference.size(), 256u);
    struct Row {
        const char* name;
        std::string bytes;
        std::size_t extra;
    };
    const Row rows[] = {
        {"tail", recording + recording.substr(768, 100 * 512), 100 * 512},
        {"cat", recording + recording, recording.size()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(row.bytes.size(), 768 + dataBytes + row.extra);
        const TProgramRun run = RunOn(dir, row.name, row.bytes);
        ASSERT_EQ(run.ExitCode, 0) << run.Err;
        const std::string warning = "ends in " + std::to_string(row.extra) +
                                    " bytes beyond its 1900 records, which were not read";
        EXPECT_NE(run.Err.find(warning), std::string::npos) << run.Err;
        EXPECT_NE(ReadBytes(dir.File(std::string(row.name) + "/results.log")).find(warning),
                  std::string::npos);
        EXPECT_TRUE(ReadBytes(dir.File(std::string(row.name) + "/results.edf")) == reference);
        const TProgramRun summary = RunProgramWithArgs(
            KESTREL_TOOL_PATH, {"summary", dir.File(std::string(row.name) + "/results.edf")});
        EXPECT_EQ(summary.ExitCode, 0) << summary.Out << summary.Err;
        EXPECT_NE(summary.Out.find("\tyes\tinput warning: "), std::string::npos) << summary.Out;
        EXPECT_NE(summary.Out.find(warning), std::string::npos) << summary.Out;
    }
}

// A BDF whose version field says EDF: its length fits records of 3-byte samples but not of
// 2-byte ones, so it is refused with that reason instead of being read as 16-bit samples.
TEST(RecordLayoutTest, ABdfWithAnEdfVersionFieldIsRefused) {
    TTempDir dir;
    const std::string recording = Generate(dir, 128, 60);
    ASSERT_FALSE(recording.empty());
    std::string wide = recording.substr(0, 768);
    for (std::size_t at = 768; at + 1 < recording.size(); at += 2) {
        wide += '\0'; // the 16-bit value times 256
        wide += recording.substr(at, 2);
    }
    const TProgramRun run = RunOn(dir, "wide", wide);
    EXPECT_EQ(run.ExitCode, 2);
    EXPECT_NE(run.Err.find("its length fits 3-byte samples (BDF), but its version field says EDF"),
              std::string::npos)
        << run.Err;
    EXPECT_FALSE(std::filesystem::exists(dir.File("wide/results.edf")));
}
