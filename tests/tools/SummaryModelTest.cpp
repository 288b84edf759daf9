// The row of kestrel-tool summary, built and written in the test's own process.

#include "tools/kestrel-tool/SummaryModel.h"

#include "tests/support/TestSupport.h"
#include "tests/tools/ResultsFixture.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace kestrel::testing;
using namespace kestrel::tool;

namespace {

// 3600 s of data in two records: HF marks the first 360 s; Gain 20 % elsewhere, 90 % there.
std::string WriteNight(const TTempDir& dir) {
    // A results file written by the fixture is summarised into a TSummaryRow, given sleep stages
    // and rendered as TSV and JSON. Summarise comes first, because AddStages extends the row it
    // returns. The other tests summarise paths where no file was written, which still gives a row
    // to render.
    TResultsNightSpec spec;
    spec.HF = [](std::int64_t g) { return std::int16_t(g < 360 ? 3 : 0); };
    // Stored in tenths of a percent: 900 is 90 %, 200 is 20 %.
    spec.Gain = [](std::int64_t g) { return std::int16_t(g < 360 ? 900 : 200); };
    const std::string path = dir.File("night1-sw.edf");
    WriteResultsNight(path, spec);
    return path;
}

TEST(SummaryModel, ARowHasTheNightsFiguresAndThoseOfEachStage) {
    TTempDir dir;
    const std::string path = WriteNight(dir);
    TSummaryRow row = Summarise(path, {});
    ASSERT_TRUE(row.Results.Readable) << row.Results.Problem;
    // 360 marked seconds of 3600.
    EXPECT_DOUBLE_EQ(row.HFPct, 10);
    // 3240 seconds at 20 % outnumber 360 at 90 %, so the median is 20, where a mean would give 27.
    EXPECT_DOUBLE_EQ(row.GainMedian, 20);

    // W for the first half hour, N2 after it (2023-03-15 22:30:00 is the results start).
    const std::string stages = dir.File("stages.txt");
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // AddStages reads it.
    std::ofstream(stages) << "onset\tduration\tstage\n0\t1800\tW\n1800\t1800\tN2\n";
    std::vector<std::string> warnings;
    AddStages(row, stages, 30, TStageCodes::None, warnings);
    ASSERT_TRUE(row.Staged) << row.Results.Problem;
    const auto& w = row.Stages[static_cast<std::size_t>(TSleepStage::W)];
    EXPECT_EQ(w.Seconds, 1800);
    // All 360 marked seconds lie in the first 1800, which are W: 360 / 1800 = 20 %.
    EXPECT_DOUBLE_EQ(w.ArtifactPct, 20);
    EXPECT_EQ(row.Stages[static_cast<std::size_t>(TSleepStage::N3)].Seconds, 0);

    const std::string tsv = SummaryTsv({row}, true);
    EXPECT_EQ(tsv.rfind("file\tinput_file\tsignal\t", 0), 0u);
    EXPECT_NE(tsv.find("\tseconds_W\t"), std::string::npos);
    EXPECT_NE(tsv.find("\t1800\t20.00\t20.0\t"), std::string::npos) << tsv;
    const std::string json = SummaryJson({row}, true);
    // A stage that never occurs has 0 seconds in the model but null in the JSON.
    EXPECT_NE(json.find("\"N3\": {\"seconds\": null,"), std::string::npos) << json;
}

TEST(SummaryModel, AMissingFileIsARowWithItsProblemAndNoFigures) {
    TTempDir dir;
    const TSummaryRow row = Summarise(dir.File("missing-sw.edf"), {});
    EXPECT_FALSE(row.Results.Readable);
    EXPECT_FALSE(row.Results.Complete());
    const std::string tsv = SummaryTsv({row}, false);
    EXPECT_NE(tsv.find("\tNA\tno\tno results file\n"), std::string::npos) << tsv;
    EXPECT_NE(SummaryJson({row}, false)
                  .find("\"complete\": false, \"problem\": \"no results "
                        "file\"}"),
              std::string::npos);
}

TEST(SummaryModel, JsonKeepsUtf8NamesAndEscapesOtherBytes) {
    TTempDir dir;
    // "nuit-é" in UTF-8, then a byte that is no UTF-8 (Latin-1 "é").
    const TSummaryRow row = Summarise(dir.File("nuit-\xc3\xa9-\xe9.edf"), {});
    const std::string json = SummaryJson({row}, false);
    // The doubled backslash makes the expected text hold the escape itself, six characters, not
    // the byte.
    EXPECT_NE(json.find("nuit-\xc3\xa9-\\u00e9.edf\""), std::string::npos) << json;
}

} // namespace
