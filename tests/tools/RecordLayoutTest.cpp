// The record layout of a recording through the programs: the same samples packed into data
// records of another duration give the same results file as the 1-second layout.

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

// The results of signal 2 of `bytes` written as folder/night.edf (the results name the input
// file, so every layout is analysed under the same name).
std::string Analyse(const TTempDir& dir, const std::string& folder, const std::string& bytes) {
    std::filesystem::create_directories(dir.Path() / folder);
    const std::string input = dir.File(folder + "/night.edf");
    const std::string results = dir.File(folder + "/results.edf");
    WriteBytes(input, bytes);
    std::vector<std::string> args = {input, "2", results};
    args.insert(args.end(), Parameters.begin(), Parameters.end());
    const TProgramRun run = RunProgramWithArgs(KESTREL_PATH, args);
    EXPECT_EQ(run.ExitCode, 0) << run.Err;
    return ReadBytes(results);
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
