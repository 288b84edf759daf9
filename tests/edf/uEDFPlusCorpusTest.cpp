// The EDF+ files of the shared corpus, opened as EDF+ file objects and through a files list,
// against the expected values that accompany them.

#include "edf/uEDF.h"
#include "tests/support/TestSupport.h"
#include "tests/support/uJsonValue.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

using namespace kestrel;
using namespace kestrel::edf;
using namespace kestrel::testing;

namespace {

// Each pair of hex digits becomes one byte, so "4142" gives "AB" and an empty string gives an
// empty one. Because the loop needs i + 1 to be inside the string, a single digit left over at the
// end is dropped. A pair such as "zz" makes std::stoi throw, which ends the calling test as
// failed.
std::string FromHex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// (record, signal ordinal, onset in microseconds, duration in microseconds, text bytes)
using TAnnotationKey = std::tuple<int, int, long long, long long, std::string>;

// Rounding to whole microseconds gives integers that can be sorted and compared exactly: 1.719 s
// becomes 1719000 whether it came from a TAL or from the expected values, even if the two doubles
// differ in their last bits.
long long Micro(double seconds) {
    return std::llround(seconds * 1e6);
}

// Opens the corpus recording name read-only, with the annotation read mode given (when one is);
// false when the corpus does not have the file.
bool OpenCorpusFile(TEDFplusFile& file, const std::string& name,
                    std::optional<TAnnotationReadMode> mode = std::nullopt) {
    // An empty path is how CorpusFile tells that the recording is not there; the callers turn the
    // false returned here into a skipped test.
    const std::string path = CorpusFile(name);
    if (path.empty())
        return false;
    file.SetFileName(path);
    file.SetReadOnly(true);
    // The mode must be in place before Open, since WhileOpening makes Open itself read the
    // annotations. Without a mode the file object keeps its default.
    if (mode)
        file.SetAnnotationReadMode(*mode);
    // The result of opening is not looked at here. True means that the file was found, so the
    // callers still have to check IsValid.
    file.Open();
    return true;
}

// The parameter is the name of a recording. The fixture holds no state, so the tests share nothing
// but the corpus files they read.
class TEDFPlusCorpusTest : public ::testing::TestWithParam<const char*> {};

} // namespace

// Compares in stages: validity and problem names first, then the header values, then the onsets of
// the records, then the annotations. A file that is expected to be invalid stops after the first
// stage, as there is nothing further to compare.
TEST_P(TEDFPlusCorpusTest, OpensAsTheExpectedValuesSay) {
    const std::string name = GetParam();
    const std::string path = CorpusFile(name);
    const std::string expectedPath = CorpusExpectedFile(name);
    if (path.empty() || expectedPath.empty())
        GTEST_SKIP() << "corpus file " << name << " is not available";
    const TJsonValue expected = TJsonValue::ParseFile(expectedPath);
    const TJsonValue& validity = expected["validity"]["edfplus"];

    TEDFplusFile file;
    file.SetFileName(path);
    file.SetReadOnly(true);
    file.SetAnnotationReadMode(TAnnotationReadMode::WhileOpening);
    file.Open();
    EXPECT_EQ(file.IsValid(), validity["is_valid"].Bool());
    // The names are collected in the order of AllEDFFileProblems and compared as a vector, so the
    // expected list has to name the problems in that same order.
    std::vector<std::string> status;
    for (const auto problem : AllEDFFileProblems)
        if (file.Status().Contains(problem))
            status.emplace_back(EDFFileProblemName(problem));
    std::vector<std::string> expectedStatus;
    for (const auto& s : validity["status"].Array())
        expectedStatus.push_back(s.String());
    EXPECT_EQ(status, expectedStatus);
    if (!validity["is_valid"].Bool())
        return;

    const TJsonValue& plus = expected["edfplus"];
    std::vector<int> signals;
    for (const auto& s : plus["annotation_signals"].Array())
        signals.push_back(static_cast<int>(s.Number()));
    EXPECT_EQ(file.AnnotationSignals(), signals);
    EXPECT_EQ(file.FileInfo().Continuous(), plus["continuous_getter"].Bool());
    // The onset is a TExtended and the expected value a double, hence the cast and a tolerance
    // instead of equality.
    EXPECT_NEAR(static_cast<double>(file.FileInfo().FirstRecordOnset()),
                expected["first_record_onset_system"].Number(), 1e-9);
    EXPECT_FALSE(file.AnnotationErrors().HasErrors()) << file.AnnotationErrors().Text();

    const TJsonValue& onsets = plus["record_onsets"];
    EXPECT_EQ(file.FileInfo().DataRecordCount(), static_cast<int>(onsets["count"].Number()));
    // The record count is compared for each valid file, the single onsets just where the expected
    // values list them.
    if (onsets.Has("onsets")) {
        for (std::size_t r = 0; r < onsets["onsets"].Size(); ++r) {
            SCOPED_TRACE(r);
            const auto* block = file.Annotations().Block(static_cast<std::int32_t>(r));
            // An assertion rather than an expectation, because the next line reads through the
            // pointer.
            ASSERT_NE(block, nullptr);
            EXPECT_NEAR(static_cast<double>(block->Onset()), onsets["onsets"][r].Number(), 1e-9);
        }
    }

    // The walk sees the complete list because WhileOpening has read the annotations by now.
    // Vectors are used instead of sets, so an annotation that occurs twice must occur twice on
    // both sides.
    std::vector<TAnnotationKey> mine;
    auto& list = file.Annotations();
    for (bool ok = list.First(); ok; ok = list.Next()) {
        const auto* a = list.Current();
        mine.emplace_back(a->RecordIndex(), a->SignalOrdinal(),
                          Micro(static_cast<double>(a->Onset())),
                          Micro(static_cast<double>(a->Duration())), a->Text());
    }
    std::vector<TAnnotationKey> theirs;
    for (const auto& a : plus["annotations"].Array()) {
        // The expected text is either plain or, under text_hex, given as hex digits; the hex form
        // wins when it is present. Either way the comparison is on bytes.
        const std::string text =
            a.Has("text_hex") ? FromHex(a["text_hex"].String()) : a["text"].String();
        theirs.emplace_back(static_cast<int>(a["record"].Number()),
                            static_cast<int>(a["signal_ordinal"].Number()),
                            Micro(a["onset"].Number()), Micro(a["duration"].Number()), text);
    }
    // Both sides are sorted by the whole key, record first, so the test does not depend on the
    // order in which either side lists its annotations.
    std::sort(mine.begin(), mine.end());
    std::sort(theirs.begin(), theirs.end());
    EXPECT_EQ(mine.size(), static_cast<std::size_t>(plus["annotation_count"].Number()));
    EXPECT_EQ(mine, theirs);
}

// The expected kind decides among three outcomes: a buffered EDF+ object, a buffered EDF object,
// or a refusal with an error message. The index is 0 on success because the list was empty before,
// and -1 when the file is refused.
TEST_P(TEDFPlusCorpusTest, FilesListOpensTheExpectedKind) {
    const std::string name = GetParam();
    const std::string path = CorpusFile(name);
    const std::string expectedPath = CorpusExpectedFile(name);
    if (path.empty() || expectedPath.empty())
        GTEST_SKIP() << "corpus file " << name << " is not available";
    const std::string kind =
        TJsonValue::ParseFile(expectedPath)["validity"]["opened_by_files_list_as"].String();
    TEDFFilesList list;
    list.SetLargeFileThreshold(1048576);
    const int index = list.AddFile(path, false, false, true);
    if (kind == "EDF+") {
        ASSERT_EQ(index, 0);
        // The cast works on the address, so an object of another class gives a null pointer and a
        // failed expectation, not an exception.
        EXPECT_NE(dynamic_cast<TBufferedEDFplusFile*>(&list.Files(0)), nullptr);
    } else if (kind == "EDF (StrictChecking off)") {
        ASSERT_EQ(index, 0) << list.ErrorMessages().Text();
        EXPECT_NE(dynamic_cast<TBufferedEDFFile*>(&list.Files(0)), nullptr);
    } else {
        EXPECT_EQ(index, -1);
        // The count is asserted before entry 0 is read; the refusal must leave exactly one
        // message.
        ASSERT_EQ(list.ErrorMessages().Count(), 1u);
        EXPECT_EQ(list.ErrorMessages().Entries()[0].Code, 1002);
    }
}

INSTANTIATE_TEST_SUITE_P(Corpus, TEDFPlusCorpusTest, ::testing::ValuesIn(CorpusRecordings),
                         [](const ::testing::TestParamInfo<const char*>& row) {
                             // Googletest takes letters, digits and underscores in the name of a
                             // parameterised test, so "edfReader__edfPlusD.edf" becomes
                             // "edfReader__edfPlusD_edf". Two recordings whose names differ just
                             // in such replaced characters would clash, as these names must be
                             // unique.
                             std::string n = row.param;
                             for (auto& c : n)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return n;
                         });

TEST(TEDFPlusCorpusTest, DiscontinuousFileEndsAfterItsLastRecord) {
    TEDFplusFile file;
    if (!OpenCorpusFile(file, "edfReader__edfPlusD.edf"))
        GTEST_SKIP() << "corpus file is not available";
    ASSERT_TRUE(file.IsValid());
    const auto start = file.FileInfo().StartTimeStamp();
    // Last record at 19 s, 1 s long: 20 s over 11 records.
    EXPECT_NEAR(static_cast<double>(file.FileInfo().RecordedEndTimeStamp()->SecondsSince(*start)),
                20, 1e-9);
    // Both ends are 20 s here. EndTimeStamp can lie later than RecordedEndTimeStamp when an
    // annotation outlasts the records, so the two are checked separately.
    EXPECT_NEAR(static_cast<double>(file.FileInfo().EndTimeStamp()->SecondsSince(*start)), 20,
                1e-9);
}

TEST(TEDFPlusCorpusTest, SubSecondStartComesFromRecordZero) {
    TEDFplusFile file;
    if (!OpenCorpusFile(file, "edfReader__edfAnnonC.edf"))
        GTEST_SKIP() << "corpus file is not available";
    ASSERT_TRUE(file.IsValid());
    const auto start = file.FileInfo().StartTimeStamp();
    // 14:15:16 in the header, 0.7 s onset of record 0.
    EXPECT_NEAR(static_cast<double>(start->Seconds()), 14 * 3600 + 15 * 60 + 16.7, 1e-9);
    // The annotation list counts from the header start, as the TAL onsets do.
    ASSERT_TRUE(file.Annotations().StartTime());
    // 51316 s of the day, against 51316.7 for the start of the recording above: the 0.7 s must not
    // be added to the list's start, or it would count twice in the annotation times.
    EXPECT_NEAR(static_cast<double>(file.Annotations().StartTime()->Seconds()),
                14 * 3600 + 15 * 60 + 16, 1e-9);
}

// Files whose start has a sub-second part: the TAL onsets count from the header start (whole
// seconds), and record 0's onset is that sub-second part. Annotation time stamps and the record
// found for a time must be the header start plus the TAL onset, while the onsets read back as the
// TALs give them.
namespace {

// One recording with the values expected from it. The times are relative to the header start
// except HeaderSeconds, which counts from midnight.
struct TSubSecondRow {
    const char* Name;
    double HeaderSeconds; // start time of the header, seconds of the day
    double FirstOnset;    // onset of record 0
    const char* Text;     // an annotation of the file
    double Onset;         // its TAL onset
    double ProbeSeconds;  // a time, seconds after the header start
    // The record that BlockAtTime must return for ProbeSeconds.
    std::int32_t ProbeRecord;
    double End; // seconds after the header start at which the recording ends
};

// Googletest finds this overload through the namespace of the row type, so it has to stay beside
// the struct. Without it a failing row would be shown as raw bytes.
void PrintTo(const TSubSecondRow& row, std::ostream* out) {
    *out << row.Name;
}

class TSubSecondCorpusTest : public ::testing::TestWithParam<TSubSecondRow> {};

} // namespace

// Two reference points are used: headerStart, from which the onsets count, and start, which lies
// FirstOnset later. For the first row the annotation at 1.719 s must be 1.719 s after the one and
// 1.019 s after the other.
TEST_P(TSubSecondCorpusTest, AnnotationTimesAreHeaderStartPlusOnset) {
    const auto& row = GetParam();
    TEDFplusFile file;
    if (!OpenCorpusFile(file, row.Name, TAnnotationReadMode::WhileOpening))
        GTEST_SKIP() << "corpus file " << row.Name << " is not available";
    ASSERT_TRUE(file.IsValid());
    auto& list = file.Annotations();
    ASSERT_TRUE(list.StartTime());
    const auto headerStart = common::MakeHPDateTime(*list.StartTime());
    EXPECT_NEAR(static_cast<double>(headerStart->Seconds()), row.HeaderSeconds, 1e-9);
    const auto start = file.FileInfo().StartTimeStamp();
    EXPECT_NEAR(static_cast<double>(start->SecondsSince(*headerStart)), row.FirstOnset, 1e-9);
    ASSERT_NE(list.Block(0), nullptr);
    EXPECT_NEAR(static_cast<double>(list.Block(0)->Onset()), row.FirstOnset, 1e-12);

    // The loop does not stop at a match, so the last annotation with the text is the one checked.
    // The pointer is used after the loop, which is fine as long as the list is not changed in
    // between.
    const TEDFPlusAnnotation* found = nullptr;
    for (bool ok = list.First(); ok; ok = list.Next())
        if (list.Current()->Text() == row.Text)
            found = list.Current();
    ASSERT_NE(found, nullptr);
    EXPECT_NEAR(static_cast<double>(found->Onset()), row.Onset, 1e-12);
    const auto stamp = found->TimeStamp();
    ASSERT_TRUE(stamp);
    EXPECT_NEAR(static_cast<double>(stamp->SecondsSince(*headerStart)), row.Onset, 1e-9);
    EXPECT_NEAR(static_cast<double>(stamp->SecondsSince(*start)), row.Onset - row.FirstOnset, 1e-9);

    EXPECT_EQ(list.BlockAtTime(*common::MakeHPDateTime(*headerStart, row.ProbeSeconds)),
              row.ProbeRecord);
    // The start of the recording is the first instant of record 0, so a record includes its own
    // onset.
    EXPECT_EQ(list.BlockAtTime(*start), 0);
    EXPECT_NEAR(static_cast<double>(file.FileInfo().EndTimeStamp()->SecondsSince(*headerStart)),
                row.End, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    Corpus, TSubSecondCorpusTest,
    ::testing::Values(TSubSecondRow{"edfReader__edfAnnonC.edf", 14 * 3600 + 15 * 60 + 16, 0.7,
                                    "Test5", 1.719, 1.25, 5, 1.9},
                      TSubSecondRow{"pyedflib__test_utf8.edf", 4 * 3600 + 5 * 60 + 56, 0.3945312,
                                    "XLEvent", 290.5019531, 290.5019531, 290, 698.3945312}),
    [](const auto& rowInfo) {
        std::string n = rowInfo.param.Name;
        for (auto& c : n)
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return n;
    });
