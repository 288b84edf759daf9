// The run of the analysis: the seven passes over a results file, their progress and failures,
// the results-file header texts, piB detection, artefacts and smoothing.

#include "analysis/uKestrel.h"
#include "common/uLocale.h"
#include "common/uMath.h"
#include "edf/uEDF.h"
#include "tests/support/TestSupport.h"
#include "uAnalysisFixtures.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace kestrel;
using namespace kestrel::analysis;
using kestrel::testing::TTempDir;
namespace kt = kestrel::testing;

namespace {

using kt::TProgressRecorder;

// Binary mode keeps the bytes as they are on disk, without line-end translation. A file that
// cannot be opened gives an empty string and no error, so a caller that compares two results must
// also make sure that they are not empty.
std::string ReadBytes(const std::string& fileName) {
    std::ifstream in(fileName, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes in.edf with two signals of the same shape: signal 0 at full amplitude and signal 1 at
// half of it. The default 2400 s reach into a second results record of 1800 s, so a run on it also
// shows how a partly filled record is closed.
std::string Recording(const TTempDir& dir, int fs = 256, int seconds = 2400) {
    const std::string name = dir.File("in.edf");
    kt::WriteRecording(name, fs, seconds, 2, [fs](int s, std::int64_t i) {
        return (s == 0 ? 1.0 : 0.5) * kt::SleepLikeSample(fs, i);
    });
    return name;
}

// The value of a log-float code.
TExtended Value(std::int32_t c) {
    // By the declaration in the results header, code c stands for 0.0001 * exp(0.001 * c). Code
    // 5000 is therefore 0.0001 * exp(5), about 0.0148, and adding 1000 to a code multiplies the
    // value by e.
    return common::LogFloatToValue(c);
}

} // namespace

TEST(TKestrelRunTest, WritesTheResultsFileWithItsHeaderTexts) {
    TTempDir dir;
    const std::string input = Recording(dir);
    const std::string output = dir.File("out.edf");
    TKestrelAnalysis a;
    kt::ConfigureSlowWave(a, output);
    a.SetPatientId("P-1 M 01-JAN-1970 Test");
    a.SetInputSignal(std::make_unique<TEDFSignalInput>(input, 0));
    TProgressRecorder progress;
    a.OnProgress().Subscribe(&progress, &TProgressRecorder::OnProgress);
    ASSERT_TRUE(a.Run()) << a.Errors().Text();
    EXPECT_EQ(a.UnderSampling(), 5);
    EXPECT_EQ(a.ComputationValues().Remainder, 1);
    EXPECT_GT(a.PiBCode(), 0);

    edf::TEDFFile file;
    file.SetFileName(output);
    file.SetReadOnly(true);
    file.Open();
    ASSERT_TRUE(file.IsValid());
    const auto& info = file.FileInfo();
    EXPECT_EQ(info.SignalCount(), 14);
    EXPECT_EQ(info.DataRecordCount(), 2); // 2400 s in records of 1800 s
    EXPECT_EQ(static_cast<double>(info.DataRecordDuration()), 1800.0);
    EXPECT_EQ(info.PatientId(), "P-1 M 01-JAN-1970 Test");
    EXPECT_EQ(info.RecordingId(), "Kestrel analysis at 1.0Hz of EEG 1 in in.edf");
    EXPECT_DOUBLE_EQ(info.StartDateTime(), 40000.5);

    const std::string transducer = "fCompute/fc/f0/B=51.200/1.800/1.000/1.500Hz.";
    const char sep = common::LocaleSettings(common::LOCALE_USER_DEFAULT).DecimalSeparator;
    const std::string suffix = std::string(" Smootherrate=0") + sep + "016660/s";
    const std::string declaration =
        "sign*LN[sign*(at 1.0Hz)/(0.0001  )]/(0.001   ) (Varn:J Sleep Res 1998-supp2:132)";
    struct TRow {
        int Index;
        std::string Label, Transducer, Dimension, Prefiltering;
        double PhysMin, PhysMax;
    };
    const std::string piB = "";
    const std::vector<TRow> rows{
        {0, "SU uV**2/x", transducer, "at 1.0Hz", declaration, -32767, 32767},
        {1, "SS uV**2/x", transducer, "at 1.0Hz", declaration, -32767, 32767},
        {2, "SU+uV**2/x", transducer + suffix, "at 1.0Hz", declaration, -32767, 32767},
        {3, "SU-uV**2/x", transducer + suffix, "at 1.0Hz", declaration, -32767, 32767},
        {4, "SS+uV**2/x", transducer + suffix, "at 1.0Hz", declaration, -32767, 32767},
        {5, "SS-uV**2/x", transducer + suffix, "at 1.0Hz", declaration, -32767, 32767},
        {6, "SSPuV**2/x", transducer + suffix, "at 1.0Hz", declaration, -32767, 32767},
        {7, "SS0uV**2/x", transducer + suffix, "at 1.0Hz", declaration, -32767, 32767},
        {8, "HF artifact", transducer, "at 1.0Hz",
         "Detected when [[SS-SU-piB] div piB] >=  9 with physical piB=", -32767, 32767},
        {9, "LF artifact", transducer, "at 1.0Hz",
         "Detected when [[SS-SU-piB] div piB] <= -9 with physical piB=", -32767, 32767},
        {10, "Missing signal", transducer, "at 1.0Hz",
         "Detected when [piB div [SS]] >= 10 with physical piB=", -32767, 32767},
        {11, "Gain", transducer + suffix, "%",
         "Microcontinuity (Method T.Varn) physical piB=", -3276.7, 3276.7},
        {12, "GainJump", transducer + suffix, "%",
         "Microcontinuity jump = 100 * [[SU-/SS-] - [SU+/SS+]]", -3276.7, 3276.7},
        {13, "GainEvent", transducer + suffix, "%", "Microcontinuity event <=  1s", -3276.7,
         3276.7},
    };
    const std::string physical = common::Format("%.2f", {static_cast<double>(a.PhysicalPiB())});
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Label);
        const auto& s = file.Signals(row.Index);
        EXPECT_EQ(s.SignalLabel(), row.Label);
        EXPECT_EQ(s.TransducerType(), row.Transducer);
        EXPECT_EQ(s.PhysicalDimension(), row.Dimension);
        if (row.Index >= 8 && row.Index <= 11)
            EXPECT_EQ(s.Prefiltering(), row.Prefiltering + physical);
        else
            EXPECT_EQ(s.Prefiltering(), row.Prefiltering);
        EXPECT_EQ(s.PhysicalMinimum(), row.PhysMin);
        EXPECT_EQ(s.PhysicalMaximum(), row.PhysMax);
        EXPECT_EQ(s.DigitalMinimum(), -32767);
        EXPECT_EQ(s.DigitalMaximum(), 32767);
        EXPECT_EQ(s.SamplesPerRecord(), 1800);
        EXPECT_EQ(s.IsLogTransformed(), row.Index <= 7);
        if (row.Index <= 7) {
            EXPECT_DOUBLE_EQ(s.LogScale(), 0.0001);
            EXPECT_DOUBLE_EQ(s.LogFactor(), 0.001);
        }
    }

    // One sample per second; the rest of the last record holds 0.
    const auto su = kt::ReadResultsSignal(output, 0);
    ASSERT_EQ(su.size(), 3600u);
    for (std::size_t i = 0; i < 2400; i += 97)
        EXPECT_NE(su[i], 0) << i;
    for (std::size_t i = 2400; i < 3600; ++i)
        ASSERT_EQ(su[i], 0) << i;

    // Progress: monotonic through the pass boundaries to 100.
    ASSERT_FALSE(progress.Percents.empty());
    for (std::size_t i = 1; i < progress.Percents.size(); ++i)
        ASSERT_GE(progress.Percents[i], progress.Percents[i - 1]) << i;
    for (const double boundary : {0.0, 30.0, 80.0, 81.0, 84.0, 87.0, 90.0, 100.0})
        EXPECT_NE(std::find(progress.Percents.begin(), progress.Percents.end(), boundary),
                  progress.Percents.end())
            << boundary;
    EXPECT_EQ(progress.Percents.back(), 100.0);
    EXPECT_EQ(progress.Messages.back(), "Computing SSP, SS0 and MC...");
    for (const char* message :
         {"Computing SU and SS...", "Detecting piB from SS and SU signals...",
          "Computing artifact traces...", "Smoothing SS and SU...", "Detecting MC events...",
          "Resmoothing SU and SS rejecting MC events..."})
        EXPECT_NE(std::find(progress.Messages.begin(), progress.Messages.end(), message),
                  progress.Messages.end())
            << message;
}

TEST(TKestrelRunTest, TheSameRunTwiceGivesIdenticalFiles) {
    TTempDir dir;
    const std::string input = Recording(dir, 256, 600);
    std::string first;
    for (int run = 0; run < 2; ++run) {
        TKestrelAnalysis a;
        kt::ConfigureSlowWave(a, dir.File("out.edf"));
        a.SetOverwrite(true);
        a.SetInputSignal(std::make_unique<TEDFSignalInput>(input, 1));
        ASSERT_TRUE(a.Run()) << a.Errors().Text();
        const std::string bytes = ReadBytes(dir.File("out.edf"));
        EXPECT_EQ(bytes.size(), 256u * 15 + 14u * 1800 * 2);
        if (run == 0)
            first = bytes;
        else
            EXPECT_TRUE(bytes == first);
    }
}

// What the results file on disk holds when each pass begins: the passes keep the records in
// memory as well, but every pass must have written all of them by the time it ends.
TEST(TKestrelRunTest, TheFileOnDiskHoldsEveryPassWhenTheNextOneBegins) {
    TTempDir dir;
    const std::string input = Recording(dir, 256, 3700); // three results records
    TKestrelAnalysis a;
    kt::ConfigureSlowWave(a, dir.File("out.edf"));
    a.SetInputSignal(std::make_unique<TEDFSignalInput>(input, 1));
    struct TSnapshots {
        TKestrelAnalysis* Analysis = nullptr;
        std::vector<std::pair<std::string, std::string>> Taken; // message, file bytes
        void OnProgress(void*, const std::string& message, double) {
            if ((Taken.empty() || Taken.back().first != message) && Analysis->ResultsFile())
                Taken.emplace_back(message, ReadBytes(Analysis->ResultsFile()->FileName()));
        }
    } snapshots;
    snapshots.Analysis = &a;
    a.OnProgress().Subscribe(&snapshots, &TSnapshots::OnProgress);
    ASSERT_TRUE(a.Run()) << a.Errors().Text();
    const std::string final = ReadBytes(dir.File("out.edf"));
    constexpr std::size_t header = 256 * 15, samples = 1800, record = 14 * samples * 2;
    ASSERT_EQ(final.size(), header + 3 * record);
    // The bytes of signal `signal` in every record of a file's bytes.
    const auto signalBytes = [&](const std::string& bytes, int signal) {
        std::string out;
        for (std::size_t r = 0; r < 3; ++r) {
            const std::size_t at =
                header + r * record + static_cast<std::size_t>(signal) * samples * 2;
            if (at + samples * 2 <= bytes.size())
                out += bytes.substr(at, samples * 2);
        }
        return out;
    };
    const auto at = [&](const std::string& message) -> const std::string& {
        for (const auto& [m, bytes] : snapshots.Taken)
            if (m == message)
                return bytes;
        ADD_FAILURE() << "no snapshot at " << message;
        return final;
    };
    const std::string zeros(3 * samples * 2, '\0');
    // After the artefact pass: its three signals as in the end, the later ones still 0.
    const std::string& smoothing = at("Smoothing SS and SU...");
    for (const int signal : {8, 9, 10})
        EXPECT_EQ(signalBytes(smoothing, signal), signalBytes(final, signal)) << signal;
    for (const int signal : {2, 3, 4, 5, 11, 13})
        EXPECT_EQ(signalBytes(smoothing, signal), zeros) << signal;
    // After the smoothing: the smoothed traces are there.
    const std::string& events = at("Detecting MC events...");
    for (const int signal : {2, 3, 4, 5})
        EXPECT_NE(signalBytes(events, signal), zeros) << signal;
    // After the MC event pass: GainEvent as in the end (no later pass writes it).
    const std::string& resmoothing = at("Resmoothing SU and SS rejecting MC events...");
    EXPECT_NE(signalBytes(final, 13), zeros);
    EXPECT_EQ(signalBytes(resmoothing, 13), signalBytes(final, 13));
}

TEST(TKestrelRunTest, WholeNumberComputationFrequency) {
    // 250 Hz, factor 5: 50 Hz exactly, remainder 0, seconds of exactly 50 samples.
    TTempDir dir;
    const std::string input = Recording(dir, 250, 300);
    TKestrelAnalysis a;
    kt::ConfigureSlowWave(a, dir.File("out.edf"));
    a.SetUnderSampling(5);
    a.SetInputSignal(std::make_unique<TEDFSignalInput>(input, 0));
    ASSERT_TRUE(a.Run()) << a.Errors().Text();
    EXPECT_EQ(a.ComputationValues().ComputationFrequency, 50.0);
    EXPECT_EQ(a.ComputationValues().Remainder, 0);
    EXPECT_EQ(a.ComputationValues().WholeSamplesPerSecond, 50);
    const auto su = kt::ReadResultsSignal(dir.File("out.edf"), 1);
    ASSERT_EQ(su.size(), 1800u);
    EXPECT_NE(su[299], 0);
    EXPECT_EQ(su[300], 0);
}

TEST(TKestrelRunTest, PartialLastSecondIsDiscarded) {
    // 1000.5 s at 50 Hz (factor 1 of a 50 Hz input in half-second records): 1000 seconds.
    std::vector<double> samples(50 * 1000 + 25);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = kt::SleepLikeSample(50, static_cast<std::int64_t>(i));
    TTempDir dir;
    TKestrelAnalysis a;
    a.ApplyQuickSettings(TQuickSetting::SlowWave);
    // 25 Hz is half of the 50 Hz sample rate, the highest frequency such an input can carry. The
    // 70 Hz of the other tests would lie above it.
    a.SetLowestLPFilter(25);
    a.SetUnderSampling(1);
    a.SetOutputFileName(dir.File("out.edf"));
    a.SetInputSignal(std::make_unique<kt::TMemoryInput>(50, 25, samples));
    ASSERT_TRUE(a.Run()) << a.Errors().Text();
    const auto ss = kt::ReadResultsSignal(dir.File("out.edf"), 1);
    ASSERT_EQ(ss.size(), 1800u);
    // Index 999 is the last complete second. The 25 samples left over would belong to index 1000,
    // which must stay 0 instead of holding a value from half a second.
    EXPECT_NE(ss[999], 0);
    EXPECT_EQ(ss[1000], 0);
}

TEST(TKestrelRunTest, ExistingResultsFileWithoutOverwrite) {
    TTempDir dir;
    const std::string input = Recording(dir, 256, 60);
    const std::string output = dir.File("out.edf");
    { std::ofstream(output) << "keep me"; }
    TKestrelAnalysis a;
    kt::ConfigureSlowWave(a, output);
    a.SetInputSignal(std::make_unique<TEDFSignalInput>(input, 0));
    TProgressRecorder progress;
    a.OnProgress().Subscribe(&progress, &TProgressRecorder::OnProgress);
    EXPECT_FALSE(a.Run());
    const auto entries = a.Errors().Entries();
    ASSERT_EQ(entries.size(), 1u) << a.Errors().Text();
    EXPECT_EQ(entries[0].Message, "Output file already exists.");
    EXPECT_EQ(entries[0].Code, 1002);
    ASSERT_FALSE(progress.Percents.empty());
    EXPECT_EQ(progress.Percents.back(), 100.0);
    EXPECT_EQ(ReadBytes(output), "keep me");
}

TEST(TKestrelRunTest, InvalidParametersCreateNoFileAndNoProgress) {
    TTempDir dir;
    const std::string input = Recording(dir, 256, 60);
    TKestrelAnalysis a;
    kt::ConfigureSlowWave(a, dir.File("out.edf"));
    a.SetLowestLPFilter(0); // fMax = 0
    a.SetHighestHPFilter(0);
    a.SetInputSignal(std::make_unique<TEDFSignalInput>(input, 0));
    TProgressRecorder progress;
    a.OnProgress().Subscribe(&progress, &TProgressRecorder::OnProgress);
    EXPECT_FALSE(a.Run());
    EXPECT_EQ(a.Errors().Entries().at(0).Message,
              "No valid IIRunderSampler value with these parameters. F0 and/or Fc too large, or "
              "LP too small");
    EXPECT_TRUE(progress.Percents.empty());
    EXPECT_FALSE(std::filesystem::exists(dir.File("out.edf")));
}

namespace {

// The names in folder, sorted: a failed run must leave no temporary or lock file behind.
std::vector<std::string> FolderEntries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // The directory iterator gives names in no fixed order. Sorting lets two listings be compared
    // as vectors.
    std::sort(names.begin(), names.end());
    return names;
}

std::string FileBytes(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace

// The SE filter's band is checked before the first pass: the message names B0, its value and
// the limit, and no internal text reaches the user.
TEST(TKestrelRunTest, ZeroBandwidthIsRefusedBeforeTheFirstPass) {
    TTempDir dir;
    const std::string input = Recording(dir, 256, 60);
    TKestrelAnalysis a;
    kt::ConfigureSlowWave(a, dir.File("out.edf"));
    a.SetB(0);
    a.SetInputSignal(std::make_unique<TEDFSignalInput>(input, 0));
    EXPECT_FALSE(a.Run());
    const auto entries = a.Errors().Entries();
    ASSERT_EQ(entries.size(), 2u) << a.Errors().Text();
    EXPECT_EQ(entries[0].Message, "B0 should be > 0 and <= 25.6Hz");
    EXPECT_EQ(entries[1].Message, "B0 is 0 Hz; the SE filter of the input signal runs at the "
                                  "computation frequency of 51.2 Hz and takes bands up to half "
                                  "of it");
    EXPECT_EQ(entries[0].Code, 0);
    // A failed run writes no results file.
    EXPECT_EQ(FolderEntries(dir.Path().string()),
              std::vector<std::string>{std::filesystem::path(input).filename().string()});
}

TEST(TKestrelRunTest, AFailedOrCancelledRunLeavesTheOldResultsAsTheyWere) {
    TTempDir dir;
    const std::string input = Recording(dir, 256, 4000); // 3 records
    const std::string output = dir.File("out.edf");
    {
        TKestrelAnalysis first;
        kt::ConfigureSlowWave(first, output);
        first.SetInputSignal(std::make_unique<TEDFSignalInput>(input, 0));
        ASSERT_TRUE(first.Run()) << first.Errors().Text();
    }
    const std::string before = FileBytes(output);
    const auto entriesBefore = FolderEntries(dir.Path().string());

    TKestrelAnalysis a;
    kt::ConfigureSlowWave(a, output);
    a.SetOverwrite(true);
    a.SetSmootherRate(0.02);
    a.SetInputSignal(std::make_unique<TEDFSignalInput>(input, 0));
    struct TCanceller {
        TKestrelAnalysis* Analysis;
        void OnProgress(void*, const std::string&, double percent) {
            if (percent > 20)
                Analysis->SetCancelled(true);
        }
    } canceller{&a};
    a.OnProgress().Subscribe(&canceller, &TCanceller::OnProgress);
    EXPECT_FALSE(a.Run());
    const auto entries = a.Errors().Entries();
    ASSERT_EQ(entries.size(), 1u) << a.Errors().Text();
    EXPECT_EQ(entries[0].Message, "Canceled by user");
    EXPECT_EQ(FileBytes(output), before);
    EXPECT_EQ(FolderEntries(dir.Path().string()), entriesBefore);
}

TEST(TKestrelRunTest, ASecondRunOnTheSameResultsFileIsRefused) {
    TTempDir dir;
    const std::string input = Recording(dir, 256, 60);
    const std::string output = dir.File("out.edf");
    TKestrelAnalysis a;
    kt::ConfigureSlowWave(a, output);
    a.SetInputSignal(std::make_unique<TEDFSignalInput>(input, 0));
    std::string reason;
    {
        const auto held = common::TFileLock::TryAcquire(output, reason);
        ASSERT_TRUE(held) << reason;
        EXPECT_FALSE(a.Run());
        EXPECT_EQ(a.Errors().Text(), "another run is writing " + output + "\r\n");
        EXPECT_EQ(a.Errors().Entries()[0].Code, CodeOutputUnwritable);
    }
    EXPECT_FALSE(std::filesystem::exists(output));
    EXPECT_TRUE(a.Run()) << a.Errors().Text();
}

TEST(TKestrelRunTest, MissingSignalAndInvalidFile) {
    TTempDir dir;
    // A file that cannot be opened gives the general ERoot. A file that opens but is no EDF, and a
    // signal number outside the file, give EAnalysisInput; the cases below depend on this
    // difference.
    EXPECT_THROW(TEDFSignalInput(dir.File("none.edf"), 0), common::ERoot);
    { std::ofstream(dir.File("bad.edf")) << "this is no EDF file"; }
    EXPECT_THROW(TEDFSignalInput(dir.File("bad.edf"), 0), EAnalysisInput);
    const std::string input = Recording(dir, 256, 10);
    // The recording has signals 0 and 1, so 2 is the first number past the end.
    EXPECT_THROW(TEDFSignalInput(input, 2), EAnalysisInput);
}

TEST(TKestrelRunTest, UnwritableResultsFolder) {
    TTempDir dir;
    const std::string input = Recording(dir, 256, 60);
    TKestrelAnalysis a;
    kt::ConfigureSlowWave(a, dir.File("missing/folder/out.edf"));
    a.SetInputSignal(std::make_unique<TEDFSignalInput>(input, 0));
    EXPECT_FALSE(a.Run());
    const auto entries = a.Errors().Entries();
    ASSERT_EQ(entries.size(), 1u) << a.Errors().Text();
    EXPECT_EQ(entries[0].Message,
              "Cannot write " + dir.File("missing/folder/out.edf") + ": No such file or directory");
}

TEST(TKestrelRunTest, PatientIdentificationIsMadeHeaderSafe) {
    EXPECT_EQ(detail::HeaderSafeText("  P\xc3\xa9ter \tX"), "P__ter _X");
    EXPECT_EQ(detail::HeaderSafeText("Plain"), "Plain");
    TTempDir dir;
    const std::string input = Recording(dir, 256, 60);
    TKestrelAnalysis a;
    kt::ConfigureSlowWave(a, dir.File("out.edf"));
    a.SetPatientId(" J\xc3\xb6rg");
    a.SetInputSignal(std::make_unique<TEDFSignalInput>(input, 0));
    ASSERT_TRUE(a.Run()) << a.Errors().Text();
    edf::TEDFFile file;
    file.SetFileName(dir.File("out.edf"));
    file.SetReadOnly(true);
    file.Open();
    EXPECT_EQ(file.FileInfo().PatientId(), "J__rg");
}

// ---- passes on known traces ----

namespace {

// SU = 0 and SS at the level of code 5000 for `seconds` seconds.
void FlatTraces(kt::TTracesAnalysis& a, std::size_t seconds) {
    a.SU.assign(seconds, 0);
    a.SS.assign(seconds, Value(5000));
}

void ConfigureTraces(kt::TTracesAnalysis& a, const TTempDir& dir) {
    kt::ConfigureSlowWave(a, dir.File("out.edf"));
    a.SetInputSignal(std::make_unique<kt::TMemoryInput>(256, 256, std::vector<double>{}));
}

} // namespace

TEST(TKestrelRunTest, PiBOfANarrowHistogramPeak) {
    TTempDir dir;
    kt::TTracesAnalysis a;
    ConfigureTraces(a, dir);
    FlatTraces(a, 3000);
    THistogramInfo seen;
    int calls = 0;
    // The handler keeps a copy of the histogram data for the checks after the run and counts its
    // calls, as the histogram must be reported exactly once.
    a.SetOnHistogram([&](void* sender, const THistogramInfo& info) {
        EXPECT_EQ(sender, &a);
        seen = info;
        ++calls;
    });
    ASSERT_TRUE(a.Run()) << a.Errors().Text();
    // The histogram is smoothed over 183 codes, so a single peak turns into a plateau reaching 91
    // codes to either side. The maximum may be found anywhere on it, hence the tolerance of 91.
    EXPECT_LE(std::abs(a.PiBCode() - 5000), 91) << a.PiBCode();
    ASSERT_EQ(calls, 1);
    EXPECT_EQ(seen.PiB, a.PiBCode());
    EXPECT_EQ(seen.HistogramLow, -2000);
    // Index i stands for code i - 2000, so the 32001 entries cover the codes -2000 to 30000, and
    // code 5000 is found at index 7000.
    ASSERT_EQ(seen.Histogram.size(), 32001u);
    EXPECT_EQ(seen.Histogram[7000], 3000); // the zero-filled end is not counted
    // One entry of 3000 averaged over the 183 codes of the window gives about 16.39.
    EXPECT_NEAR(seen.SmoothedHistogram[7000], 3000.0 / 183, 1e-9);
    // The template's peak sits at index 3999: the correlation starts there and its largest
    // entry is the piB.
    ASSERT_EQ(seen.Correlation.size(), 32001u);
    for (std::size_t i = 0; i < 3999; ++i)
        ASSERT_EQ(seen.Correlation[i], 0.0) << i;
    // The upper end has no correlation either: index 30001 is code 28001, so piB can be found only
    // up to code 28000.
    for (std::size_t i = 30001; i < 32001; ++i)
        ASSERT_EQ(seen.Correlation[i], 0.0) << i;
    const auto best = std::max_element(seen.Correlation.begin(), seen.Correlation.end());
    EXPECT_EQ(best - seen.Correlation.begin(), a.PiBCode() + 2000);
    EXPECT_EQ(seen.FileName, "/data/in.edf");
    EXPECT_EQ(seen.SignalLabel, "EEG Fpz-Cz");
    EXPECT_EQ(seen.UnderSampling, 5);
    // No artefacts on a flat trace, until the zero-filled end of the last record, which counts
    // as missing signal.
    for (const int signal : {8, 9, 10}) {
        const auto values = kt::ReadResultsSignal(dir.File("out.edf"), signal);
        // The padding begins at second 3000 and counts as missing signal. Its mark spreads six
        // seconds back, to 2994, so the traces are free of marks only before that.
        for (std::size_t i = 0; i < 2994; ++i)
            ASSERT_EQ(values[i], 0) << signal << " " << i;
    }
    EXPECT_EQ(kt::ReadResultsSignal(dir.File("out.edf"), 10)[3100], 14);
}

// Code 0 is left out of the histogram. With SS at 0.00005, below the 0.0001 of the scale, nothing
// remains to count: the histogram is still reported, with a piB of 0, and the run then fails.
TEST(TKestrelRunTest, EmptyHistogramLeavesNoPiB) {
    TTempDir dir;
    kt::TTracesAnalysis a;
    ConfigureTraces(a, dir);
    a.SU.assign(100, 0);
    a.SS.assign(100, 0.00005); // within +-Y0: code 0
    int calls = 0;
    a.SetOnHistogram([&](void*, const THistogramInfo& info) {
        EXPECT_EQ(info.PiB, 0);
        ++calls;
    });
    EXPECT_FALSE(a.Run());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(a.PiBCode(), 0);
    const auto entries = a.Errors().Entries();
    ASSERT_EQ(entries.size(), 1u) << a.Errors().Text();
    EXPECT_EQ(entries[0].Message, "piB=0 is smaller than LogFloat_Y0*10");
}

TEST(TKestrelRunTest, ArtefactsSpreadAroundTheirSeconds) {
    TTempDir dir;
    kt::TTracesAnalysis a;
    ConfigureTraces(a, dir);
    FlatTraces(a, 3000);
    // SU is 0 and piB lies close to the flat SS level, so this factor puts [SS-SU-piB]/piB far
    // above the limit of 9 in a single second.
    a.SS[1000] = Value(5000) * 3000;          // isolated: d near 1000
    for (std::size_t i = 2000; i < 2100; ++i) // long artefact
        a.SS[i] = Value(5000) * 3000;
    // A hundredth of the normal level is below piB / 10, the level from which a second counts as
    // missing signal.
    for (std::size_t i = 2500; i < 2600; ++i) // missing signal
        a.SS[i] = Value(5000) / 100;
    ASSERT_TRUE(a.Run()) << a.Errors().Text();
    const auto hf = kt::ReadResultsSignal(dir.File("out.edf"), 8);
    // These are the sums of two counts, one running forward and one backward, each 7 at the
    // artefact and one less with every second away from it. Second 1000 gets 7 + 7 = 14, 999 and
    // 1001 get 6, 994 and 1006 get 1, and 993 and 1007 are clear again.
    const std::vector<std::int16_t> around{0, 1, 2, 3, 4, 5, 6, 14, 6, 5, 4, 3, 2, 1, 0};
    for (std::size_t i = 0; i < around.size(); ++i)
        EXPECT_EQ(hf[993 + i], around[i]) << i;
    // A long artefact has the same slopes outside its edges: 1 to 6 over the seconds 1994 to 1999,
    // and 6 down to 1 over 2100 to 2105. In between, the value stays at 14.
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(hf[1994 + i], i + 1);
        EXPECT_EQ(hf[2100 + i], 6 - i);
    }
    for (std::size_t i = 2000; i < 2100; ++i)
        ASSERT_EQ(hf[i], 14) << i;
    const auto missing = kt::ReadResultsSignal(dir.File("out.edf"), 10);
    EXPECT_EQ(missing[2550], 14);
    // Five seconds before the stretch begins at 2500. The slope starts with 1 at 2494, so 2 is due
    // here.
    EXPECT_EQ(missing[2495], 2);
    EXPECT_EQ(missing[2400], 0);
    const auto lf = kt::ReadResultsSignal(dir.File("out.edf"), 9);
    // With SU at 0 and SS not negative, [SS-SU-piB]/piB cannot fall below -1, so the LF limit of
    // -9 is out of reach in every second.
    for (const auto v : lf)
        ASSERT_EQ(v, 0);
}

// A step of the gain, in the middle of a results record and near the end of one, so that the
// forward (1790) or the backward (1810) jump restart goes back into the record before.
TEST(TKestrelRunTest, GainFollowsAJumpWithoutLagging) {
    for (const std::size_t step : {1500, 1790, 1810}) {
        SCOPED_TRACE(step);
        TTempDir dir;
        kt::TTracesAnalysis a;
        ConfigureTraces(a, dir);
        // Only the length of 3000 seconds matters here, since the loop below gives each second new
        // values.
        FlatTraces(a, 3000);
        const TExtended s = Value(8000);
        for (std::size_t i = 0; i < 3000; ++i) {
            a.SS[i] = s;
            // The ratio of SU to SS is the gain: 10 % before the step and 150 % from the step on,
            // stored as 100 and 1500.
            a.SU[i] = (i < step ? 0.1L : 1.5L) * s;
        }
        ASSERT_TRUE(a.Run()) << a.Errors().Text();
        const auto su = kt::ReadResultsSignal(dir.File("out.edf"), 0);
        const auto ss = kt::ReadResultsSignal(dir.File("out.edf"), 1);
        const auto gain = kt::ReadResultsSignal(dir.File("out.edf"), 11);
        const auto jump = kt::ReadResultsSignal(dir.File("out.edf"), 12);
        const auto suMinus = kt::ReadResultsSignal(dir.File("out.edf"), 3);
        // The traces themselves came through every restart unchanged.
        for (std::size_t i = 0; i < 3000; ++i) {
            ASSERT_EQ(su[i], su[i < step ? 0 : 2999]) << i;
            ASSERT_EQ(ss[i], ss[0]) << i;
        }
        // The jump (GainJump about 700, above the threshold of 500) sits at the step.
        EXPECT_GE(jump[step], 650);
        // The backward smoothing restarted at the jump: it does not lead into the seconds
        // before the step, so the gain changes from one second to the next instead of over a
        // minute.
        EXPECT_LT(suMinus[step - 1], suMinus[step - 100] + 100);
        EXPECT_NEAR(gain[step - 1], 100, 5);
        EXPECT_GT(gain[step], 700);
        EXPECT_NEAR(gain[step - 100], 100, 5);
        // 300 seconds are five times the smoother's 60, so what is left of a change from 100 to
        // 1500 is about 1400 * exp(-5), or 9 steps. That lies well within the 30 allowed.
        EXPECT_NEAR(gain[step + 300], 1500, 30);
    }
}

// A night whose results outgrow the memory limit is read back from the file by the passes; the
// file's bytes must not depend on which way the records travelled. Limits: none held (0), the
// first record only (forgotten during pass 1) and all held (the default). The traces with a
// jump make the smoothing restart across a record boundary in both directions.
TEST(TKestrelRunTest, ResultsKeptInMemoryOrReadFromTheFileGiveTheSameBytes) {
    constexpr std::size_t recordBytes = 14 * 1800 * 2;
    const auto run = [](std::size_t limit, std::size_t step, const std::string& output) {
        kt::TTracesAnalysis a;
        kt::ConfigureSlowWave(a, output);
        a.SetInputSignal(std::make_unique<kt::TMemoryInput>(256, 256, std::vector<double>{}));
        FlatTraces(a, 3000);
        const TExtended s = Value(8000);
        for (std::size_t i = 0; i < 3000; ++i) {
            a.SS[i] = s;
            a.SU[i] = (i < step ? 0.1L : 1.5L) * s;
        }
        a.SetResultsMemoryLimit(limit);
        EXPECT_TRUE(a.Run()) << a.Errors().Text();
        return ReadBytes(output);
    };
    for (const std::size_t step : {1790, 1810}) {
        SCOPED_TRACE(step);
        TTempDir dir;
        const std::string held = run(std::size_t{16} << 20, step, dir.File("held.edf"));
        ASSERT_FALSE(held.empty());
        EXPECT_EQ(run(0, step, dir.File("file.edf")), held);
        EXPECT_EQ(run(recordBytes, step, dir.File("first.edf")), held);
    }
    TTempDir dir;
    const std::string input = Recording(dir, 256, 3700);
    const auto analyse = [&](std::size_t limit, const std::string& output) {
        TKestrelAnalysis a;
        kt::ConfigureSlowWave(a, output);
        a.SetInputSignal(std::make_unique<TEDFSignalInput>(input, 1));
        a.SetResultsMemoryLimit(limit);
        EXPECT_TRUE(a.Run()) << a.Errors().Text();
        return ReadBytes(output);
    };
    EXPECT_EQ(analyse(0, dir.File("real-file.edf")),
              analyse(std::size_t{16} << 20, dir.File("real-held.edf")));
}

// The passes step the seconds record by record and carry their state from one record to the
// next (the smoother, the jump candidate, the MC-event delay lines): the seconds' results must
// not depend on the record length. Records of 1800, 8, 3 and 2 seconds, with MC-event lags of
// 1 and 5 seconds (a lag longer than a record takes its delayed values from several records
// before), once with the records read back from the file. The traces hold two jumps, an
// artefact burst and a stretch without signal.
TEST(TKestrelRunTest, TheRecordLengthDoesNotChangeTheSecondsResults) {
    struct TLaggedTraces : kt::TTracesAnalysis {
        explicit TLaggedTraces(std::int32_t lag) { m_Constants.MCEventSamples = lag; }
    };
    const auto run = [](std::int32_t lag, std::int32_t recordSamples, std::size_t memoryLimit) {
        TTempDir dir;
        TLaggedTraces a(lag);
        ConfigureTraces(a, dir);
        a.SetResultRecordSamples(recordSamples);
        a.SetResultsMemoryLimit(memoryLimit);
        FlatTraces(a, 3600);
        const TExtended s = Value(8000);
        for (std::size_t i = 0; i < 3600; ++i) {
            a.SS[i] = (i >= 500 && i < 506 ? 60 : 1) * s * (1 + 0.01L * static_cast<int>(i % 7));
            a.SU[i] = (i >= 1001 && i < 2203 ? 1.5L : 0.1L) * s;
            if (i >= 3000 && i < 3040)
                a.SS[i] = a.SU[i] = Value(50);
        }
        EXPECT_TRUE(a.Run()) << a.Errors().Text();
        std::vector<std::vector<std::int16_t>> signals;
        for (int signal = 0; signal < results::SignalCount; ++signal)
            signals.push_back(kt::ReadResultsSignal(dir.File("out.edf"), signal));
        return signals;
    };
    for (const std::int32_t lag : {1, 5}) {
        SCOPED_TRACE(lag);
        const auto reference = run(lag, 1800, std::size_t{16} << 20);
        ASSERT_EQ(reference[results::SU].size(), 3600u);
        // The traces make the passes do their work: artefacts, MC events and (seen with the
        // shorter lag) a jump above the threshold, which the final pass restarts after.
        EXPECT_GT(*std::max_element(reference[results::HFArtifact].begin(),
                                    reference[results::HFArtifact].end()),
                  0);
        EXPECT_GT(*std::max_element(reference[results::MissingSignal].begin(),
                                    reference[results::MissingSignal].end()),
                  0);
        if (lag == 1) {
            EXPECT_GE(reference[results::GainJump][1001], 500);
        }
        EXPECT_NE(reference[results::GainEvent][1001], 0);
        const struct {
            std::int32_t RecordSamples;
            std::size_t MemoryLimit;
        } rows[] = {{8, std::size_t{16} << 20},
                    {3, std::size_t{16} << 20},
                    {2, std::size_t{16} << 20},
                    {2, 0}};
        for (const auto& row : rows) {
            SCOPED_TRACE(::testing::Message()
                         << row.RecordSamples << " s records, memory limit " << row.MemoryLimit);
            const auto signals = run(lag, row.RecordSamples, row.MemoryLimit);
            for (int signal = 0; signal < results::SignalCount; ++signal)
                EXPECT_EQ(signals[static_cast<std::size_t>(signal)],
                          reference[static_cast<std::size_t>(signal)])
                    << "signal " << signal;
        }
    }
}

// ---- input selection ----

TEST(TKestrelRunTest, SelectionThroughTheFilesList) {
    TTempDir dir;
    const std::string input = Recording(dir, 256, 600);
    edf::TEDFFilesList list;
    ASSERT_EQ(list.AddFile(input, false, false, true), 0);

    TKestrelAnalysis direct;
    kt::ConfigureSlowWave(direct, dir.File("direct.edf"));
    direct.SetInputSignal(std::make_unique<TEDFSignalInput>(input, 1));
    ASSERT_TRUE(direct.Run()) << direct.Errors().Text();

    TKestrelAnalysis a;
    kt::ConfigureSlowWave(a, dir.File("combi.edf"));
    int changes = 0;
    struct TCounter {
        int* Count;
        void OnChange(void*) { ++*Count; }
    } counter{&changes};
    a.OnChange().Subscribe(&counter, &TCounter::OnChange);
    // A definition without files list selects nothing and adds no message.
    a.SetSignalDefinition("0:(1)");
    EXPECT_EQ(changes, 1);
    EXPECT_FALSE(a.Errors().HasErrors());
    EXPECT_TRUE(std::isnan(a.SampleFrequency()));
    a.SetFilesList(&list);
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(a.SampleFrequency(), 256.0);
    ASSERT_TRUE(a.Run()) << a.Errors().Text();
    // The combination layer positions its window on sample middles, so its stretch may start
    // or end a sample apart from the whole-file reader: the same traces within 1 %.
    const auto viaList = kt::ReadResultsSignal(dir.File("combi.edf"), 0);
    const auto viaFile = kt::ReadResultsSignal(dir.File("direct.edf"), 0);
    ASSERT_EQ(viaList.size(), viaFile.size());
    for (std::size_t i = 0; i < viaList.size(); ++i)
        ASSERT_LE(std::abs(viaList[i] - viaFile[i]), 10) << i;

    a.Reset();
    EXPECT_EQ(a.FilesList(), nullptr);
    EXPECT_TRUE(std::isnan(a.SampleFrequency()));
}
