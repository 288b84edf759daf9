// The real recordings of the shared corpus, against their expected-value files: validity and
// Status under the EDF (strict, lenient) and EDF+ readings, header values, signal values and
// the sum of every digital sample read through LoadRecord.

#include "common/uDateTime.h"
#include "edf/uEDF.h"
#include "edf/uEDFTools.h"
#include "tests/support/TestSupport.h"
#include "tests/support/uJsonValue.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace kestrel;
using namespace kestrel::edf;
using kestrel::testing::CorpusExpectedFile;
using kestrel::testing::CorpusFile;
using kestrel::testing::TJsonValue;

namespace {

// Problems come out in the order of AllEDFFileProblems, not in the order they were found. The test
// compares this vector element by element with the one from ExpectedNames, so the expected files
// have to list their status names in that same order.
std::vector<std::string> Names(const TEDFFileProblems& status) {
    std::vector<std::string> names;
    for (auto p : AllEDFFileProblems)
        if (status.Contains(p))
            names.emplace_back(EDFFileProblemName(p));
    return names;
}

// The expected Status without the elements that come from decoding TALs, which the EDF+
// header reading does not do.
std::vector<std::string> ExpectedNames(const TJsonValue& status, bool withoutTal) {
    // The order of the JSON array is kept, because the comparison with Names depends on it. With
    // withoutTal set, a list of sizeMismatch and talUnreadable shrinks to sizeMismatch alone.
    std::vector<std::string> names;
    for (const auto& s : status.Array())
        if (!withoutTal || (s.String() != "talUnreadable" && s.String() != "firstOnsetOutOfRange"))
            names.push_back(s.String());
    return names;
}

// Gives a text such as 2000-01-01T12:00:00 for day number 36526.5. The last decoded part, z, is
// left out of the text, and a day number that cannot be decoded gives an empty string.
std::string IsoDateTime(double dayNumber) {
    int y = 0, mo = 0, d = 0, h = 0, n = 0, s = 0, z = 0;
    if (!common::TryDecodeDateTime(dayNumber, y, mo, d, h, n, s, z))
        return {};
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", y, mo, d, h, n, s);
    return buffer;
}

// The parameter is the name of one recording, from which both the recording's path and the path of
// its expected values are looked up.
class TEDFCorpusTest : public ::testing::TestWithParam<const char*> {};

} // namespace

TEST_P(TEDFCorpusTest, MatchesExpectedValues) {
    const std::string path = CorpusFile(GetParam());
    const std::string expectedPath = CorpusExpectedFile(GetParam());
    // A recording that is absent, or has no expected-value file, skips its test instead of failing
    // it.
    if (path.empty() || expectedPath.empty())
        GTEST_SKIP() << "corpus file " << GetParam() << " is not present";
    const TJsonValue expected = TJsonValue::ParseFile(expectedPath);
    const TJsonValue& validity = expected["validity"];

    // Key is the name of the reading under "validity" in the expected file and also labels
    // failures. Plus picks the class to open the file with, Strict the checking mode.
    struct TReading {
        const char* Key;
        bool Plus;
        bool Strict;
    };
    for (const TReading& r :
         {TReading{"edf_strict", false, true}, TReading{"edf_nonstrict", false, false},
          TReading{"edfplus", true, true}}) {
        SCOPED_TRACE(r.Key);
        std::unique_ptr<TCustomBaseEDFFile> file;
        if (r.Plus)
            file = std::make_unique<detail::TEDFPlusHeaderFile>();
        else
            file = std::make_unique<TEDFFile>();
        // Name and read-only mode have to be set before Open, as their setters raise on an open
        // file. Read-only also protects the recording: a writable file gets its recounted number
        // of records written into the header on closing.
        file->SetFileName(path);
        file->SetReadOnly(true);
        file->SetStrictChecking(r.Strict);
        file->Open();
        const bool valid = file->IsValid();
        const auto& e = validity[r.Key];
        EXPECT_EQ(Names(file->Status()), ExpectedNames(e["status"], r.Plus));
        // An expected verdict that may rest on a TAL problem cannot be compared with a reading
        // that does not decode TALs. If the expected status is talUnreadable alone, the filtered
        // list has 0 elements against 1 and the EDF+ validity check is skipped; the status and
        // field checks still run.
        const auto withoutTal = ExpectedNames(e["status"], true);
        if (!r.Plus || withoutTal.size() == e["status"].Size()) {
            EXPECT_EQ(valid, e["is_valid"].Bool());
        }
        EXPECT_EQ(file->FileInfo().AllFieldsValid(), e["all_fields_valid"].Bool());
    }

    // Header and signal values, and every record, through the lenient EDF reading.
    TEDFFile file;
    file.SetFileName(path);
    file.SetReadOnly(true);
    file.SetStrictChecking(false);
    file.Open();
    const bool valid = file.IsValid();
    const TJsonValue& header = expected["header"];
    const auto& info = file.FileInfo();
    EXPECT_EQ(info.Version(), header["version"].String());
    EXPECT_EQ(info.PatientId(), header["patient_id"].Latin1());
    EXPECT_EQ(info.RecordingId(), header["recording_id"].Latin1());
    EXPECT_EQ(info.Reserved(), header["reserved"].Latin1());
    EXPECT_EQ(info.HeaderBytes(), header["header_bytes"].Number());
    EXPECT_EQ(info.SignalCount(), header["signal_count"].Number());
    // For an invalid file the comparison ends with the header texts and counts above; the values
    // below, from the start time to the record sums, are checked for valid files.
    if (!valid)
        return;
    EXPECT_EQ(IsoDateTime(info.StartDateTime()), header["start_datetime"].String());
    EXPECT_EQ(info.DataRecordCount(), header["record_count_from_length"].Number());
    EXPECT_DOUBLE_EQ(static_cast<double>(info.DataRecordDuration()),
                     header["record_duration"].Number());
    EXPECT_EQ(file.RecordSize(), header["record_size_samples"].Number());

    const TJsonValue& signals = expected["signals"];
    // An assertion rather than an expectation, since the loop below uses the file's signal index
    // to address the expected array.
    ASSERT_EQ(static_cast<std::size_t>(file.SignalsCount()), signals.Size());
    for (int i = 0; i < file.SignalsCount(); ++i) {
        SCOPED_TRACE(i);
        const auto& s = file.Signals(i);
        const auto& e = signals[static_cast<std::size_t>(i)];
        EXPECT_EQ(s.SignalLabel(), e["label"].Latin1());
        EXPECT_EQ(s.TransducerType(), e["transducer"].Latin1());
        EXPECT_EQ(s.PhysicalDimension(), e["physical_dimension"].Latin1());
        EXPECT_DOUBLE_EQ(s.PhysicalMinimum(), e["physical_min"].Number());
        EXPECT_DOUBLE_EQ(s.PhysicalMaximum(), e["physical_max"].Number());
        EXPECT_EQ(s.DigitalMinimum(), e["digital_min"].Number());
        EXPECT_EQ(s.DigitalMaximum(), e["digital_max"].Number());
        EXPECT_EQ(s.SamplesPerRecord(), e["samples_per_record"].Number());
        EXPECT_EQ(s.IsAnnotationSignal(), e["is_annotation_signal"].Bool());
        EXPECT_EQ(s.ScalingValid(), e["scaling_valid"].Bool());
    }

    // Digital sums of the signals listed under "samples", over all records.
    std::vector<long long> sums(static_cast<std::size_t>(file.SignalsCount()), 0);
    for (std::int64_t r = 0; r < info.DataRecordCount(); ++r) {
        file.LoadRecord(r);
        const auto& buffer = file.RecordBuffer();
        for (int i = 0; i < file.SignalsCount(); ++i) {
            const auto& s = file.Signals(i);
            // RecordOffset counts samples, not bytes, within the record buffer: in a record with
            // signals of 4 and 2 samples, the second signal starts at 4 and its samples are
            // buffer[4] and buffer[5].
            for (int k = 0; k < s.SamplesPerRecord(); ++k)
                sums[static_cast<std::size_t>(i)] +=
                    buffer[static_cast<std::size_t>(s.RecordOffset() + k)];
        }
    }
    for (const auto& e : expected["samples"].Array()) {
        // Entries without a sum, or with a null one, have nothing to compare.
        if (!e.Has("digital_sum") || e["digital_sum"].IsNull())
            continue;
        const auto index = static_cast<std::size_t>(e["signal"].Number());
        SCOPED_TRACE(e["label"].String());
        // The index comes from the JSON file, so it is checked before it addresses the sums.
        ASSERT_LT(index, sums.size());
        EXPECT_EQ(static_cast<double>(sums[index]), e["digital_sum"].Number());
    }
}

INSTANTIATE_TEST_SUITE_P(Corpus, TEDFCorpusTest,
                         ::testing::ValuesIn(kestrel::testing::CorpusRecordings),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                             // GoogleTest does not accept dots or dashes in test names, so a name
                             // like "a-1.edf" becomes "a1edf". Names that differ in punctuation
                             // alone would collide, and parameter names must be unique within the
                             // suite.
                             std::string name;
                             for (const char* c = param.param; *c; ++c)
                                 if (std::isalnum(static_cast<unsigned char>(*c)))
                                     name += *c;
                             return name;
                         });
