// The analysis of an EDF+ recording does not depend on how the files list reads its annotations
// (which follows the file's size): it reads the selected signal over that signal's own span, so
// an annotation that ends after the last data record lengthens neither the run nor the results.

#include "analysis/uKestrel.h"
#include "edf/uEDF.h"
#include "edf/uThreads.h"
#include "tests/support/TestSupport.h"
#include "tests/support/uEdfBuilder.h"
#include "uAnalysisFixtures.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace kestrel;
using namespace kestrel::analysis;
namespace kt = kestrel::testing;

namespace {

constexpr int Fs = 256;
constexpr int Seconds = 600;

// EDF+C of one EEG signal at 256 Hz in 1 s records; record 300 holds an annotation at 650 s
// lasting 60 s, past the last record.
void WriteRecordingWithLateAnnotation(const std::string& fileName) {
    auto spec = kt::MakeEdfPlusSpec(
        {kt::MakeSignal("EEG Fpz-Cz", Fs, "uV", "-3276.8", "3276.7"), kt::MakeAnnotationSignal()});
    const std::string nul(1, '\0');
    std::vector<kt::TEdfRecordSpec> records(Seconds);
    for (int r = 0; r < Seconds; ++r) {
        auto& record = records[static_cast<std::size_t>(r)];
        std::vector<std::int16_t> samples(Fs);
        for (int i = 0; i < Fs; ++i)
            samples[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(
                std::lround(10 * kt::SleepLikeSample(Fs, std::int64_t{r} * Fs + i)));
        record.Samples = {samples};
        record.RawBytes[1] = "+" + std::to_string(r) + "\x14\x14" + nul;
        if (r == 300)
            record.RawBytes[1] += "+650\x15"
                                  "60\x14"
                                  "Arousal\x14" +
                                  nul;
    }
    kt::WriteBytes(fileName, kt::BuildEdf(spec, records));
}

struct TRun {
    std::vector<char> Results;
    double RunSeconds = 0;
};

TRun Analyse(const std::string& input, const std::string& output,
             const edf::TAnnotationReadMode* largeFileMode) {
    edf::TEDFFilesList list;
    if (largeFileMode) {
        list.SetLargeFileThreshold(0);
        list.SetLargeFileReadMode(*largeFileMode);
    }
    EXPECT_EQ(list.AddFile(input, false, false, true), 0);
    TKestrelAnalysis a;
    kt::ConfigureSlowWave(a, output);
    a.SetFilesList(&list);
    a.SetSignalDefinition("0:(0)");
    EXPECT_TRUE(a.Run()) << a.Errors().Text();
    TRun run;
    if (a.RunStartTime() && a.RunEndTime())
        run.RunSeconds = static_cast<double>(a.RunEndTime()->SecondsSince(*a.RunStartTime()));
    if (auto* plus = dynamic_cast<edf::TCustomEDFPlusFile*>(&list.Files(0)))
        while (plus->ReadingAnnotations())
            edf::ProcessThreadMessages();
    const std::string bytes = kt::ReadBytes(output);
    run.Results.assign(bytes.begin(), bytes.end());
    return run;
}

} // namespace

TEST(TKestrelReadModeTest, ResultsDoNotDependOnTheAnnotationReadMode) {
    kt::TTempDir dir;
    const std::string input = dir.File("late.edf");
    WriteRecordingWithLateAnnotation(input);

    // Small files are read while opening; large ones in the files list's mode.
    const TRun whileOpening = Analyse(input, dir.File("while-opening.edf"), nullptr);
    ASSERT_FALSE(whileOpening.Results.empty());
    EXPECT_NEAR(whileOpening.RunSeconds, Seconds, 1e-9);
    const edf::TAnnotationReadMode modes[] = {edf::TAnnotationReadMode::OnDemand,
                                              edf::TAnnotationReadMode::Background};
    for (const auto mode : modes) {
        SCOPED_TRACE(static_cast<int>(mode));
        const TRun run = Analyse(
            input, dir.File("mode" + std::to_string(static_cast<int>(mode)) + ".edf"), &mode);
        EXPECT_NEAR(run.RunSeconds, Seconds, 1e-9);
        EXPECT_TRUE(run.Results == whileOpening.Results);
    }
}
