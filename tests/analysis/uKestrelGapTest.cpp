// Discontinuous recordings (EDF+D): every results second keeps its clock time across the gaps
// of the recording, and every stretch after a gap is analysed like a recording of its own.

#include "analysis/uKestrel.h"
#include "analysis/uResultsLayout.h"
#include "common/udRoot.h"
#include "edf/uEDF.h"
#include "tests/support/TestSupport.h"
#include "tests/support/uEdfBuilder.h"
#include "uAnalysisFixtures.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace kestrel;
using namespace kestrel::analysis;
using kestrel::testing::TTempDir;
namespace kt = kestrel::testing;

namespace {

// One contiguous stretch of an EDF+ recording: the onset of its first record (seconds from the
// start) and its digital samples, a whole number of records.
struct TStretch {
    double Onset = 0;
    std::vector<std::int16_t> Samples;
};

// Writes an EDF+ file ("EDF+D", or "EDF+C" for one stretch) of one EEG signal at fs Hz in
// records of recordDuration s (uV, digital = 10 x physical), with a time-keeping TAL per record.
void WriteStretches(const std::string& fileName, int fs, double recordDuration,
                    const std::vector<TStretch>& stretches) {
    const auto spr = static_cast<std::size_t>(std::lround(fs * recordDuration));
    auto spec = kt::MakeEdfPlusSpec(
        {kt::MakeSignal("EEG Fpz-Cz", static_cast<int>(spr), "uV", "-3276.8", "3276.7"),
         kt::MakeAnnotationSignal()});
    spec.Reserved = stretches.size() == 1 ? "EDF+C" : "EDF+D";
    char text[32];
    const auto [end, ec] = std::to_chars(text, text + sizeof text, recordDuration);
    spec.DataRecordDuration.assign(text, end);
    std::vector<kt::TEdfRecordSpec> records;
    for (const auto& stretch : stretches) {
        ASSERT_EQ(stretch.Samples.size() % spr, 0u);
        for (std::size_t first = 0; first < stretch.Samples.size(); first += spr) {
            const double onset = stretch.Onset + static_cast<double>(first / spr) * recordDuration;
            const auto [e, err] = std::to_chars(text, text + sizeof text, onset);
            kt::TEdfRecordSpec record;
            const std::int16_t* samples = stretch.Samples.data() + first;
            record.Samples.emplace_back(samples, samples + spr);
            record.RawBytes[1] = "+" + std::string(text, e) + "\x14\x14" + std::string(1, '\0');
            records.push_back(std::move(record));
        }
    }
    kt::WriteBytes(fileName, kt::BuildEdf(spec, records));
}

// `count` digital samples of a sleep-like EEG from sample `first` of one endless sequence.
std::vector<std::int16_t> Eeg(int fs, std::int64_t first, std::int64_t count) {
    std::vector<std::int16_t> samples(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i)
        samples[static_cast<std::size_t>(i)] =
            static_cast<std::int16_t>(std::lround(10 * kt::SleepLikeSample(fs, first + i)));
    return samples;
}

// Analyses signal 0 of a recording as the program does (through a files list) with the Slow
// Wave preset and the given undersampling factor.
void Analyse(const std::string& input, const std::string& output, int underSampling) {
    edf::TEDFFilesList list;
    ASSERT_EQ(list.AddFile(input, false, false, true), 0);
    TKestrelAnalysis a;
    kt::ConfigureSlowWave(a, output);
    a.SetUnderSampling(underSampling);
    a.SetFilesList(&list);
    a.SetSignalDefinition("0:(0)");
    ASSERT_TRUE(a.Run()) << a.Errors().Text();
}

std::int64_t RecordCount(const std::string& fileName) {
    edf::TEDFFile file;
    file.SetFileName(fileName);
    file.SetReadOnly(true);
    file.Open();
    return file.FileInfo().DataRecordCount();
}

// The results seconds [from, to) of a signal, as read by kt::ReadResultsSignal.
std::vector<std::int16_t> Seconds(const std::vector<std::int16_t>& signal, std::size_t from,
                                  std::size_t to) {
    return {signal.begin() + static_cast<std::ptrdiff_t>(from),
            signal.begin() + static_cast<std::ptrdiff_t>(to)};
}

} // namespace

TEST(TKestrelGapTest, SecondsKeepTheirClockTimeAcrossAGap) {
    // Data 0-600 s and 2400-2700 s: 2700 results seconds in two records, the gap crossing the
    // record boundary at 1800 s. Both kinds of second clock: seconds of 51 or 52 samples,
    // normalised to one second, and seconds of exactly 50.
    struct TRow {
        const char* Name;
        int Fs;
        int UnderSampling;
    };
    const TRow rows[] = {{"256 Hz, factor 5: 51.2 Hz", 256, 5},
                         {"200 Hz, factor 4: 50 Hz", 200, 4}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        TTempDir dir;
        const std::int64_t first = 600LL * row.Fs, second = 300LL * row.Fs;
        const TStretch before{0, Eeg(row.Fs, 0, first)};
        const TStretch after{2400, Eeg(row.Fs, first, second)};
        WriteStretches(dir.File("gap.edf"), row.Fs, 1, {before, after});
        WriteStretches(dir.File("before.edf"), row.Fs, 1, {{0, before.Samples}});
        WriteStretches(dir.File("after.edf"), row.Fs, 1, {{0, after.Samples}});
        for (const char* name : {"gap", "before", "after"})
            Analyse(dir.File(std::string(name) + ".edf"), dir.File(std::string(name) + "-mc.edf"),
                    row.UnderSampling);

        EXPECT_EQ(RecordCount(dir.File("gap-mc.edf")), 2);
        for (int signal : {results::SU, results::SS}) {
            SCOPED_TRACE(signal);
            const auto gap = kt::ReadResultsSignal(dir.File("gap-mc.edf"), signal);
            const auto alone1 = kt::ReadResultsSignal(dir.File("before-mc.edf"), signal);
            const auto alone2 = kt::ReadResultsSignal(dir.File("after-mc.edf"), signal);
            ASSERT_EQ(gap.size(), 3600u);
            ASSERT_EQ(alone2.size(), 1800u);
            // Every second of both stretches holds signal, as an analysis of that stretch alone
            // gives it; the gap and the rest of the last record hold none.
            EXPECT_EQ(std::count(alone2.begin(), alone2.begin() + 300, 0), 0);
            EXPECT_EQ(Seconds(gap, 0, 600), Seconds(alone1, 0, 600));
            EXPECT_EQ(Seconds(gap, 2400, 2700), Seconds(alone2, 0, 300));
            EXPECT_EQ(Seconds(gap, 600, 2400), std::vector<std::int16_t>(1800, 0));
            EXPECT_EQ(Seconds(gap, 2700, 3600), std::vector<std::int16_t>(900, 0));
        }
        const auto missing = kt::ReadResultsSignal(dir.File("gap-mc.edf"), results::MissingSignal);
        EXPECT_EQ(std::count(missing.begin() + 600, missing.begin() + 2400, 0), 0)
            << "every gap second counts as missing signal";
    }
}

TEST(TKestrelGapTest, PartialSecondsAtTheEdgesOfAStretchHoldNoSignal) {
    // 200 Hz in records of 0.25 s (50 samples), factor 4. The first stretch ends at 300.25 s,
    // so second 300 is partial, and its 60050 samples leave the undersampling two samples into
    // a step. The second starts at 400.3 s and ends at 500.3 s, so seconds 400 and 500 are
    // partial; its seconds start at 401 s and are those of its samples from 401 s on (0.7 s =
    // 140 samples in) analysed alone.
    TTempDir dir;
    const int fs = 200;
    const TStretch before{0, Eeg(fs, 0, 1201 * 50)};
    const TStretch after{400.3, Eeg(fs, 1201 * 50, 400 * 50)};
    const std::vector<std::int16_t> trimmed(after.Samples.begin() + 140,
                                            after.Samples.begin() + 140 + 99 * fs);
    WriteStretches(dir.File("gap.edf"), fs, 0.25, {before, after});
    WriteStretches(dir.File("before.edf"), fs, 0.25, {{0, before.Samples}});
    WriteStretches(dir.File("trimmed.edf"), fs, 0.25, {{0, trimmed}});
    for (const char* name : {"gap", "before", "trimmed"})
        Analyse(dir.File(std::string(name) + ".edf"), dir.File(std::string(name) + "-mc.edf"), 4);

    EXPECT_EQ(RecordCount(dir.File("gap-mc.edf")), 1);
    const auto ss = kt::ReadResultsSignal(dir.File("gap-mc.edf"), results::SS);
    const auto alone1 = kt::ReadResultsSignal(dir.File("before-mc.edf"), results::SS);
    const auto alone2 = kt::ReadResultsSignal(dir.File("trimmed-mc.edf"), results::SS);
    EXPECT_EQ(std::count(alone2.begin(), alone2.begin() + 99, 0), 0);
    EXPECT_EQ(Seconds(ss, 0, 300), Seconds(alone1, 0, 300));
    EXPECT_EQ(Seconds(ss, 300, 401), std::vector<std::int16_t>(101, 0));
    EXPECT_EQ(Seconds(ss, 401, 500), Seconds(alone2, 0, 99));
    EXPECT_EQ(ss[500], 0);
    const auto missing = kt::ReadResultsSignal(dir.File("gap-mc.edf"), results::MissingSignal);
    EXPECT_EQ(std::count(missing.begin() + 300, missing.begin() + 401, 0), 0);
}

TEST(TKestrelGapTest, PlaceOfAStretchOnTheSecondsOfTheRun) {
    // Hand-computed: a sample's middle lies half a sample period (1 / 512 s at 256 Hz) after
    // its start; the samples whose middle lies before the first second are skipped.
    struct TRow {
        const char* Name;
        TExtended Offset;
        double Fs;
        std::int64_t NextSecond;
        std::int64_t FirstSecond, Skipped;
    };
    const TRow rows[] = {
        {"on a whole second", 522, 256, 300, 522, 0},
        {"a rounding error after a whole second", 522 + 1e-9L, 256, 300, 522, 0},
        {"a rounding error before a whole second", 522 - 1e-9L, 256, 300, 522, 0},
        {"less than half a sample after a whole second", 522.001L, 256, 300, 522, 0},
        {"less than half a sample before a whole second", 521.999L, 256, 300, 522, 0},
        // 0.7 s = 179.2 samples before 523 s: samples 0 to 178 have their middle before it.
        {"inside a second", 522.3L, 256, 300, 523, 179},
        // 2 ms before 522 s: sample 0 has its middle at 521.99995 s.
        {"more than half a sample before a whole second", 521.998L, 256, 300, 522, 1},
        {"starting before the seconds written", 100, 256, 300, 300, 200 * 256},
        {"the first second of the run", 0, 200, 0, 0, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        const auto place = detail::PlaceStretch(row.Offset, row.Fs, row.NextSecond);
        EXPECT_EQ(place.FirstSecond, row.FirstSecond);
        EXPECT_EQ(place.SkippedSamples, row.Skipped);
    }
    const TExtended nan = std::numeric_limits<TExtended>::quiet_NaN();
    EXPECT_THROW((void)detail::PlaceStretch(nan, 256, 0), common::EMathError);
    EXPECT_THROW((void)detail::PlaceStretch(1, 0, 0), common::EMathError);
    EXPECT_THROW((void)detail::PlaceStretch(1e30L, 256, 0), common::EMathError);
}
