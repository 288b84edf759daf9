// The model of kestrel-tool info, built and written in the test's own process.

#include "tools/kestrel-tool/InfoModel.h"

#include "tests/support/TestSupport.h"
#include "tests/support/uEdfBuilder.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace kestrel::testing;
using namespace kestrel::tool;

namespace {

// Each test writes an input into a temporary directory, builds a TInfoFile from it with
// BuildInfoFile, and checks the model's fields, its exit code and the text or JSON rendered from
// it. One test takes an EDF+ file that opens, the other two inputs that do not. Nul supplies the
// zero byte after each annotation list, since a zero byte inside a literal would end the string
// early on conversion.
std::string Nul() {
    return std::string(1, '\0');
}

TEST(InfoModel, HoldsTheReadingsHeaderAndSignalsOfAnEdfPlusFile) {
    TTempDir dir;
    const std::string path = dir.File("c.edf");
    auto spec = MakeEdfPlusSpec({MakeSignal("EEG Fpz-Cz", 100), MakeAnnotationSignal(40)});
    spec.DataRecordDuration = "2";
    std::vector<TEdfRecordSpec> records(2);
    records[0].RawBytes[1] = "+0\x14\x14" + Nul();
    records[1].RawBytes[1] = "+2\x14\x14" + Nul();
    WriteBytes(path, BuildEdf(spec, records));

    // The 3 comes back in the text as the index in "--def 3:(0)". Strict rules are not asked for,
    // so a true model.Strict can only come from the file's kind.
    const TInfoFile model = BuildInfoFile(path, 3, /*strict=*/false);
    ASSERT_TRUE(model.Opened) << model.Error;
    EXPECT_EQ(InfoExitCode(model), 0);
    EXPECT_EQ(model.Kind, "EDF+");
    // An EDF+ file is always read with strict rules.
    EXPECT_TRUE(model.Strict);
    // Stops the test here if the times are absent, because the next line dereferences them.
    ASSERT_TRUE(model.PlusTimes);
    EXPECT_EQ(model.PlusTimes->Kind, "EDF+C");
    EXPECT_EQ(model.Start, "2003-02-01T04:05:06");
    ASSERT_EQ(model.Signals.size(), 2u);
    // 100 samples in a record of 2 s make 50 Hz.
    EXPECT_EQ(model.Signals[0].RateHz, 50);
    EXPECT_TRUE(model.Signals[1].IsAnnotationSignal);

    const std::string text = InfoFileText(model);
    for (const char* line :
         {"  Type:             EDF+ (continuous)\n", "  Data records:     2 x 2 s\n",
          "  Signal 1 (--def 3:(0)): EEG Fpz-Cz\n", "    Sampling rate      50 Hz\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\nin\n" << text;
    EXPECT_NE(InfoJson({model}).find("\"sampling_rate_hz\": 50.0,"), std::string::npos);
}

TEST(InfoModel, AFileThatCannotBeReadHasItsReasonAndExitCode2) {
    TTempDir dir;
    const std::string missing = dir.File("missing.edf");
    const std::string empty = dir.File("empty.edf");
    WriteBytes(empty, "");
    for (const std::string& path : {missing, empty}) {
        const TInfoFile model = BuildInfoFile(path, 0, true);
        EXPECT_FALSE(model.Opened);
        EXPECT_EQ(InfoExitCode(model), 2);
        // rfind from position 0 can match only at the start, so this checks the prefix and leaves
        // the reason after it open.
        EXPECT_EQ(model.Error.rfind("Cannot open input " + path + ": ", 0), 0u) << model.Error;
        EXPECT_NE(InfoJson({model}).find("\"opened\": false,"), std::string::npos);
    }
}

} // namespace
