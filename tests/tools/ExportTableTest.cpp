// The table of kestrel-tool export, built and written in the test's own process.

#include "tools/kestrel-tool/ExportTable.h"

#include "tests/support/TestSupport.h"
#include "tests/tools/ResultsFixture.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace kestrel::testing;
using namespace kestrel::tool;

namespace {

// A night of one record with data in its first 3 s, read with the codes.
TResultsFile ShortNight(const TTempDir& dir) {
    // One record with three seconds of data; the gain lambda gives 100, 200 and 300 for seconds 0,
    // 1 and 2, so no two seconds share a value.
    TResultsNightSpec spec;
    spec.Records = 1;
    spec.DataSeconds = 3;
    spec.Gain = [](std::int64_t s) { return static_cast<std::int16_t>(100 * (s + 1)); };
    const std::string path = dir.File("night1-sw.edf");
    WriteResultsNight(path, spec);
    TResultsFile results = ReadResultsFile(path, true, true);
    // EXPECT rather than ASSERT, because a fatal assertion can only stand in a function that
    // returns void.
    EXPECT_TRUE(results.Readable) << results.Problem;
    return results;
}

TEST(ExportTable, HasAColumnPerSignalThePowersInTheInputsUnitAndTheStage) {
    TTempDir dir;
    const TResultsFile results = ShortNight(dir);
    // The three stages passed below pair with these three seconds, one stage a row.
    ASSERT_EQ(results.Traces.Seconds, 3);
    const TExportTable table =
        BuildExportTable(results, 2.0, "uV", {TSleepStage::W, TSleepStage::N2, TSleepStage::R});
    // Stops the test before the indexing and back() below could reach into a table that is too
    // short.
    ASSERT_GE(table.Names.size(), 4u);
    EXPECT_EQ(table.Names[0], "time");
    EXPECT_EQ(table.Names[1], "seconds");
    EXPECT_EQ(table.Names.back(), "stage");
    EXPECT_NE(std::find(table.Names.begin(), table.Names.end(), "ssp_uV2"), table.Names.end());

    const std::string tsv = ExportDelimited(table, '\t');
    // rfind with position 0 looks at the start alone, so this is a prefix test.
    EXPECT_EQ(tsv.rfind(table.Names[0] + "\t" + table.Names[1] + "\t", 0), 0u);
    // 2023-03-15 22:30:00 and the two seconds after it.
    for (const char* start : {"\n2023-03-15T22:30:00\t0\t", "\n2023-03-15T22:30:02\t2\t"})
        EXPECT_NE(tsv.find(start), std::string::npos) << start;
    // R belongs to the last second, and the stage is the last column, hence the line end right
    // after it.
    EXPECT_NE(tsv.find("\tR\n"), std::string::npos);
    const std::string json = ExportJson(table);
    EXPECT_EQ(json.rfind("[\n {\"time\": \"2023-03-15T22:30:00\", \"seconds\": 0, ", 0), 0u);
    EXPECT_NE(json.find("\"stage\": \"N2\"}"), std::string::npos);
    // The last object is followed by no comma.
    EXPECT_EQ(json.substr(json.size() - 4), "}\n]\n");
}

TEST(ExportTable, WithoutTheRecordingOrAHypnogramTheTableHasTheResultsColumnsAlone) {
    TTempDir dir;
    const TResultsFile results = ShortNight(dir);
    // A 0 in place of 2.0 and an empty stage list leave out the power columns and the stage
    // column.
    const TExportTable table = BuildExportTable(results, 0, "uV", {});
    for (const auto& name : table.Names)
        EXPECT_TRUE(name != "stage" && !name.ends_with("2")) << name;
    EXPECT_EQ(ExportCells(table, 1).size(), table.Names.size());
    // In UTF-8 the micro sign is two bytes and each becomes an underscore; with the separating one
    // that makes three.
    EXPECT_EQ(PowerColumnName("ssp", "µV"), "ssp___V2");
    EXPECT_EQ(PowerColumnName("ss0", ""), "ss0_unit2");
}

} // namespace
