// The model of kestrel-tool annotations, built and written in the test's own process.

#include "tools/kestrel-tool/AnnotationsModel.h"

#include "tests/support/TestSupport.h"
#include "tests/support/uEdfBuilder.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace kestrel::testing;
using namespace kestrel::tool;

namespace {

// A NUL inside a literal would end the text when it becomes a std::string, so it is added as a
// string of its own.
std::string Nul() {
    return std::string(1, '\0');
}

// EDF+D: records at 0, 1 and 5 s, record 1 with two annotations (given in the TAL in reverse
// onset order), record 2 with a TAL without its closing byte 20.
std::string Discontinuous() {
    auto spec = MakeEdfPlusSpec({MakeSignal("EEG", 2), MakeAnnotationSignal(40)});
    spec.Reserved = "EDF+D";
    std::vector<TEdfRecordSpec> records(3);
    // Each record opens with a TAL that has an onset and no text, which gives the record's own
    // start time.
    records[0].RawBytes[1] = "+0\x14\x14" + Nul();
    // The literal breaks after \x15 because a hex escape takes every hex digit that follows: \x152
    // would be one character. The break before "broken" below has the same reason, b being a hex
    // digit.
    records[1].RawBytes[1] = "+1\x14\x14" + Nul() + "+1.75\x14Late\x14" + Nul() + "+1.5\x15" +
                             "2\x14Spindle\x14" + Nul();
    records[2].RawBytes[1] = "+5\x14\x14" + Nul() + "+5.5\x14" + "broken" + Nul();
    return BuildEdf(spec, records);
}

TEST(AnnotationsModel, HoldsOnsetsGapsAnnotationsInFileOrderAndTalErrors) {
    TTempDir dir;
    const std::string path = dir.File("d.edf");
    WriteBytes(path, Discontinuous());
    TAnnotationsModel model;
    std::string error;
    ASSERT_TRUE(BuildAnnotationsModel(path, model, error)) << error;
    ASSERT_TRUE(model.Valid);
    EXPECT_EQ(model.Kind, "EDF+D");
    ASSERT_EQ(model.RecordOnsets.size(), 3u);
    EXPECT_EQ(model.RecordOnsets[2], 5);
    // Record 1 starts at 1 s and lasts 1 s, so the next is due at 2 s; record 2 starts at 5 s,
    // which leaves one gap of 3 s. Records 0 and 1 join without one.
    ASSERT_EQ(model.Gaps.size(), 1u);
    EXPECT_EQ(model.Gaps[0].BeforeRecord, 2);
    EXPECT_EQ(model.Gaps[0].From, 2);
    ASSERT_EQ(model.Annotations.size(), 2u);
    // The order of the TAL, not of the onsets.
    EXPECT_EQ(model.Annotations[0].Text, "Late");
    EXPECT_EQ(model.Annotations[1].Text, "Spindle");
    EXPECT_EQ(model.Annotations[1].Duration, 2);
    ASSERT_FALSE(model.TALErrors.empty());
    EXPECT_EQ(model.TALErrors[0].Record, 2);
    EXPECT_STREQ(TALStatusName(model.TALErrors[0].Kind), "Malformed");

    const std::string text = AnnotationsText(model);
    for (const char* line : {"  Type:             EDF+D\n", "    before record 2: 2 .. 5 s (3 s)\n",
                             "    1.5          2           0      1  \"Spindle\"\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\nin\n" << text;
    EXPECT_NE(
        AnnotationsJson(model).find(R"({"before_record": 2, "from": 2, "to": 5, "gap_s": 3})"),
        std::string::npos);
}

TEST(AnnotationsModel, AFileThatIsNoEdfPlusFileHasItsStatusAlone) {
    TTempDir dir;
    const std::string plain = dir.File("plain.edf");
    WriteBytes(plain, BuildEdf(MakeEdfSpec({MakeSignal("EEG", 2)}), {TEdfRecordSpec{}}));
    TAnnotationsModel model;
    std::string error;
    // A true result only means the file could be read; whether it is EDF+ is told by Valid.
    ASSERT_TRUE(BuildAnnotationsModel(plain, model, error)) << error;
    EXPECT_FALSE(model.Valid);
    EXPECT_FALSE(model.Status.empty());
    // rfind from position 0 can match only at the start, so 0 means the text begins with this.
    EXPECT_EQ(AnnotationsText(model).rfind("File: " + plain + "\n  not a valid EDF+ file {", 0),
              0u);
    EXPECT_EQ(AnnotationsJson(model).find("\"annotations\""), std::string::npos);
}

TEST(AnnotationsModel, AFileThatCannotBeOpenedGivesTheReason) {
    TTempDir dir;
    const std::string missing = dir.File("missing.edf");
    TAnnotationsModel model;
    std::string error;
    EXPECT_FALSE(BuildAnnotationsModel(missing, model, error));
    // The reason after the colon is left open, so the test does not depend on its wording.
    EXPECT_EQ(error.rfind("Cannot open input " + missing + ": ", 0), 0u) << error;
}

} // namespace
