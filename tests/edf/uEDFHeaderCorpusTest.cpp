// The header model against the real recordings of the shared corpus: each file's header bytes
// are parsed as EDF (strict and lenient) and as EDF+, and compared with the values and validity
// flags that the corpus's expected-value files give.

#include "edf/uEDFHeaderInfo.h"
#include "tests/support/TestSupport.h"
#include "tests/support/uEdfBuilder.h"
#include "tests/support/uJsonValue.h"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace kestrel::edf {
namespace {

using testing::TJsonValue;

// "YYYY-MM-DD" as a day number, computed apart from the library.
double IsoDay(const std::string& text) {
    using namespace std::chrono;
    // The parts are taken from fixed positions, so the text needs its leading zeros: "2002-03-02"
    // gives 2002, 3 and 2. A part without digits makes std::stoi throw, which fails the test.
    const int y = std::stoi(text.substr(0, 4));
    const unsigned m = static_cast<unsigned>(std::stoi(text.substr(5, 2)));
    const unsigned d = static_cast<unsigned>(std::stoi(text.substr(8, 2)));
    return static_cast<double>(
        (sys_days(year{y} / month{m} / day{d}) - sys_days(year{1899} / December / 30)).count());
}

// A date of the header against its expected "YYYY-MM-DD" text or null (no date: NaN).
void ExpectDay(double actual, const TJsonValue& expected) {
    // NaN is not equal even to itself, so a missing date needs std::isnan and cannot go through
    // the comparison below.
    if (expected.IsNull()) {
        EXPECT_TRUE(std::isnan(actual));
    } else {
        EXPECT_EQ(actual, IsoDay(expected.String()));
    }
}

// "hh:mm:ss" as a fraction of a day.
double IsoTime(const std::string& text) {
    // The factors are floating-point, so the division keeps the fraction: "04:05:06" is 14706 /
    // 86400.
    return (std::stoi(text.substr(0, 2)) * 3600.0 + std::stoi(text.substr(3, 2)) * 60.0 +
            std::stoi(text.substr(6, 2))) /
           86400.0;
}

// A parsed header comes in three forms: no signals when the signal count is invalid, signals in
// their initial state when the bytes end too early, and fully parsed signals otherwise.
// InvalidFlags works on all three.
struct TParsedHeader {
    std::unique_ptr<TCustomEDFFileInfo> File;
    std::vector<std::unique_ptr<TCustomEDFSignalInfo>> Signals;
};

// Reads the header the way the file object does: the file header first, then, when the signal
// count is valid and the bytes are there, every signal's fields (field-major).
TParsedHeader ParseHeader(const std::string& bytes, bool plus, bool strict) {
    TParsedHeader h;
    // The two branches make unrelated unique_ptr types. Converting one of them to the base type
    // gives the conditional expression a common type.
    h.File = plus ? std::unique_ptr<TCustomEDFFileInfo>(std::make_unique<TEDFPlusFileInfo>())
                  : std::make_unique<TEDFFileInfo>();
    // Strictness is set before parsing so that the first pass already follows it.
    h.File->SetStrictChecking(strict);
    // With fewer than 256 bytes the texts stay empty, and parsing them clears the numeric flags.
    TEDFFileInfoRaw raw;
    if (bytes.size() >= 256)
        for (int f = 0; f < FieldCount; ++f)
            raw.SetField(f, testing::FileFieldText(bytes, f));
    h.File->ParseFields(raw);
    if (!h.File->FieldValid(FileField::SignalCount))
        return h;
    // A count of 0 is possible here and leaves the signal list empty; the validity test below
    // treats such a header as not fully valid.
    const int ns = h.File->SignalCount();
    for (int i = 0; i < ns; ++i) {
        h.Signals.push_back(
            plus ? std::unique_ptr<TCustomEDFSignalInfo>(std::make_unique<TEDFPlusSignalInfo>())
                 : std::make_unique<TEDFSignalInfo>());
        h.Signals.back()->SetStrictChecking(strict);
    }
    // A header takes 256 bytes plus 256 for each signal, so two signals need 768. The cast makes
    // the product and the comparison unsigned and wide enough.
    if (bytes.size() < static_cast<std::size_t>(ns + 1) * 256)
        return h;
    for (int i = 0; i < ns; ++i) {
        TEDFSignalInfoRaw s;
        // One signal's fields are not next to each other: all labels come first, then all
        // transducer texts, and so on. With two signals the label of signal 1 starts at byte 256 +
        // 16 = 272.
        for (int f = 0; f < FieldCount; ++f)
            s.SetField(f, testing::SignalFieldText(bytes, ns, i, f));
        h.Signals[static_cast<std::size_t>(i)]->ParseFields(s);
    }
    return h;
}

// The invalid flags as (signal or -1, field) pairs.
std::set<std::pair<int, int>> InvalidFlags(const TParsedHeader& h) {
    // The file header has no signal index, so -1 stands for it and cannot clash with a real one. A
    // set makes the comparison independent of the order in which the flags were found.
    std::set<std::pair<int, int>> invalid;
    for (int f = 0; f < FieldCount; ++f)
        if (!h.File->FieldValid(f))
            invalid.insert({-1, f});
    for (std::size_t i = 0; i < h.Signals.size(); ++i)
        for (int f = 0; f < FieldCount; ++f)
            if (!h.Signals[i]->FieldValid(f))
                invalid.insert({static_cast<int>(i), f});
    return invalid;
}

// Builds the same kind of set as InvalidFlags from the JSON list, so the two can be compared as a
// whole and a failure shows both.
std::set<std::pair<int, int>> ExpectedInvalid(const TJsonValue& validity) {
    std::set<std::pair<int, int>> invalid;
    for (const TJsonValue& entry : validity["invalid_fields"].Array()) {
        // The "signal" entry is read just for flags of a signal header; flags of the file header
        // get -1.
        const int signal =
            entry["header"].String() == "file" ? -1 : static_cast<int>(entry["signal"].Number());
        invalid.insert({signal, static_cast<int>(entry["field"].Number())});
    }
    return invalid;
}

// The test parameter is the name of a corpus recording, from which SetUp finds both the recording
// and its file of expected values.
class TEDFHeaderCorpusTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        m_Path = testing::CorpusFile(GetParam());
        const std::string expected = testing::CorpusExpectedFile(GetParam());
        // Either path is empty when the corpus is not there. Skipping in SetUp also keeps the test
        // body from running, so a missing corpus shows up as skipped and not as failed.
        if (m_Path.empty() || expected.empty())
            GTEST_SKIP() << "corpus file " << GetParam() << " is not available";
        m_Expected = TJsonValue::ParseFile(expected);
        // The header is all that is needed; 256 bytes per signal for up to 9999 signals.
        m_Bytes = testing::ReadBytes(m_Path, 256 * 10000);
    }

    std::string m_Path;
    std::string m_Bytes;
    TJsonValue m_Expected;
};

TEST_P(TEDFHeaderCorpusTest, ValidityFlagsOfEveryReading) {
    const struct {
        const char* Key;
        bool Plus;
        bool Strict;
    } readings[] = {
        {"edfplus", true, true}, {"edf_strict", false, true}, {"edf_nonstrict", false, false}};
    for (const auto& reading : readings) {
        SCOPED_TRACE(reading.Key);
        const TJsonValue& validity = m_Expected["validity"][reading.Key];
        TParsedHeader h = ParseHeader(m_Bytes, reading.Plus, reading.Strict);
        EXPECT_EQ(InvalidFlags(h), ExpectedInvalid(validity));
        // The flags alone are not enough: a header with a signal count of 0 has no signal that
        // could be invalid, yet it is not counted as a valid file.
        const bool allValid = InvalidFlags(h).empty() && !h.Signals.empty();
        EXPECT_EQ(allValid, validity["all_fields_valid"].Bool());
    }
}

TEST_P(TEDFHeaderCorpusTest, FileHeaderValues) {
    const TJsonValue& raw = m_Expected["raw"]["file_header"];
    const TJsonValue& header = m_Expected["header"];
    // The files list opens EDF+ strictly and plain EDF leniently, so one value serves as both the
    // kind and the strictness.
    const bool plus = m_Expected["validity"]["opened_by_files_list_as"].String() == "EDF+";
    TParsedHeader h = ParseHeader(m_Bytes, plus, plus);
    const TCustomEDFFileInfo& f = *h.File;

    // The texts as read keep their padding blanks, so they are compared with the raw values. The
    // getters below are compared with the trimmed ones.
    EXPECT_EQ(f.FieldsAsRead().PatientId(), raw["patient_id"].Latin1());
    EXPECT_EQ(f.FieldsAsRead().DataRecordDuration(), raw["record_duration"].Latin1());
    EXPECT_EQ(f.Version(), header["version"].Latin1());
    EXPECT_EQ(f.PatientId(), header["patient_id"].Latin1());
    // The EDF+ getter puts the header's start date into the recording text, so its result can
    // differ from the stored field and has an expected value of its own.
    const std::string recording = header.Has("recording_id_edfplus_getter") && plus
                                      ? header["recording_id_edfplus_getter"].Latin1()
                                      : header["recording_id"].Latin1();
    // An EDF+ recording text without a last subfield ends in a blank, which is cut off here. For a
    // text of blanks alone find_last_not_of returns npos, and npos + 1 wraps to 0, which gives an
    // empty text.
    EXPECT_EQ(std::string(f.RecordingId().substr(0, f.RecordingId().find_last_not_of(' ') + 1)),
              recording);
    EXPECT_EQ(f.Reserved(), header["reserved"].Latin1());
    EXPECT_EQ(f.StartDate(), IsoDay(header["start_date"].String()));
    // Day numbers are whole and can be compared exactly. The time is a fraction, and 1e-12 of a
    // day is less than a tenth of a microsecond.
    EXPECT_NEAR(f.StartTimeOfDay(), IsoTime(header["start_time"].String()), 1e-12);
    EXPECT_EQ(f.HeaderBytes(), header["header_bytes"].Number());
    EXPECT_EQ(f.DataRecordCount(), header["record_count_header"].Number());
    EXPECT_DOUBLE_EQ(static_cast<double>(f.DataRecordDuration()),
                     header["record_duration"].Number());
    EXPECT_EQ(f.SignalCount(), header["signal_count"].Number());

    const TJsonValue& patient = header["patient_subfields"];
    const TEDFPatientInfo& p = f.PatientInfo();
    EXPECT_EQ(p.Code(), patient["code"].Latin1());
    // An unknown sex is the character 0. It has to become an empty text and not a text holding one
    // NUL, hence the length of 0 or 1.
    EXPECT_EQ(std::string(p.Sex() ? 1 : 0, p.Sex()), patient["sex"].String());
    ExpectDay(p.BirthDate(), patient["birth_date"]);
    EXPECT_EQ(p.PatientName(), patient["name"].Latin1());
    EXPECT_EQ(p.Additional(), patient["additional"].Latin1());

    // The subfields as the field itself gives them (before an EDF+ header puts its date in).
    TEDFRecordingInfo r;
    // Parsing the field as read gives the date written in the text itself; the getter would give
    // the header's start date instead.
    r.Parse(f.FieldsAsRead().RecordingId().substr(
        0, f.FieldsAsRead().RecordingId().find_last_not_of(' ') + 1));
    const TJsonValue& rec = header["recording_subfields"];
    ExpectDay(r.StartDate(), rec["start_date"]);
    EXPECT_EQ(r.AdminCode(), rec["admin_code"].Latin1());
    EXPECT_EQ(r.Technician(), rec["technician"].Latin1());
    EXPECT_EQ(r.Equipment(), rec["equipment"].Latin1());
    EXPECT_EQ(r.Additional(), rec["additional"].Latin1());
}

TEST_P(TEDFHeaderCorpusTest, SignalHeaderValues) {
    const TJsonValue& signals = m_Expected["signals"];
    // The signal values have to be the same whether the header is read as EDF or as EDF+.
    for (bool plus : {false, true}) {
        SCOPED_TRACE(plus ? "EDF+" : "EDF");
        TParsedHeader h = ParseHeader(m_Bytes, plus, true);
        // This has to stop the test when it fails, because the loop uses the expected number of
        // signals to index the parsed ones.
        ASSERT_EQ(h.Signals.size(), signals.Size());
        for (std::size_t i = 0; i < signals.Size(); ++i) {
            SCOPED_TRACE("signal " + std::to_string(i));
            const TJsonValue& e = signals[i];
            const TCustomEDFSignalInfo& s = *h.Signals[i];
            EXPECT_EQ(s.SignalLabel(), e["label"].Latin1());
            EXPECT_EQ(s.TransducerType(), e["transducer"].Latin1());
            EXPECT_EQ(s.PhysicalDimension(), e["physical_dimension"].Latin1());
            EXPECT_EQ(s.PhysicalMinimum(), e["physical_min"].Number());
            EXPECT_EQ(s.PhysicalMaximum(), e["physical_max"].Number());
            EXPECT_EQ(s.DigitalMinimum(), e["digital_min"].Number());
            EXPECT_EQ(s.DigitalMaximum(), e["digital_max"].Number());
            EXPECT_EQ(s.Prefiltering(), e["prefiltering"].Latin1());
            EXPECT_EQ(s.Reserved(), e["reserved"].Latin1());
            EXPECT_EQ(s.SamplesPerRecord(), e["samples_per_record"].Number());
            EXPECT_EQ(s.IsAnnotationSignal(), e["is_annotation_signal"].Bool());
            EXPECT_EQ(s.ScalingValid(), e["scaling_valid"].Bool());
            // The gain is compared where the scaling is valid. The tolerance grows with the gain:
            // for 0.005 it is 5e-18.
            if (e["scaling_valid"].Bool()) {
                const double gain = e["gain"].Number();
                EXPECT_NEAR(static_cast<double>(s.Gain()), gain, std::fabs(gain) * 1e-15);
            }
        }
    }
}

TEST_P(TEDFHeaderCorpusTest, RebuiltFieldsReadBackToTheSameValues) {
    const bool plus = m_Expected["validity"]["opened_by_files_list_as"].String() == "EDF+";
    TParsedHeader h = ParseHeader(m_Bytes, plus, plus);
    // The reference points into h.File, which stays alive to the end of the test. The built texts
    // carry no padding, so this also shows that parsing does not depend on it.
    const TEDFFileInfoRaw& built = h.File->BuildFields();
    auto again = plus ? std::unique_ptr<TCustomEDFFileInfo>(std::make_unique<TEDFPlusFileInfo>())
                      : std::make_unique<TEDFFileInfo>();
    again->SetStrictChecking(plus);
    again->ParseFields(built);
    for (int f = 0; f < FieldCount; ++f)
        EXPECT_EQ(again->FieldValid(f), h.File->FieldValid(f)) << f;
    EXPECT_EQ(again->StartDateTime(), h.File->StartDateTime());
    EXPECT_EQ(again->DataRecordDuration(), h.File->DataRecordDuration());
    for (const auto& signal : h.Signals) {
        // The copy is a plain EDF object whichever kind the signal was, because the test is about
        // the written texts and not about the rules of one kind.
        TEDFSignalInfo copy;
        copy.ParseFields(signal->BuildFields());
        EXPECT_EQ(copy.SignalLabel(), signal->SignalLabel());
        EXPECT_EQ(copy.PhysicalMinimum(), signal->PhysicalMinimum());
        EXPECT_EQ(copy.PhysicalMaximum(), signal->PhysicalMaximum());
        EXPECT_EQ(copy.SamplesPerRecord(), signal->SamplesPerRecord());
    }
}

// The fixture builder writes the same bytes as the real writers did, field for field.
TEST_P(TEDFHeaderCorpusTest, BuilderReproducesTheHeaderBytes) {
    const TJsonValue& raw = m_Expected["raw"];
    const TJsonValue& file = raw["file_header"];
    testing::TEdfFileSpec spec;
    spec.Version = file["version"].Latin1();
    spec.PatientId = file["patient_id"].Latin1();
    spec.RecordingId = file["recording_id"].Latin1();
    spec.StartDate = file["start_date"].Latin1();
    spec.StartTime = file["start_time"].Latin1();
    // The size is taken over as text and not computed from the signals, so the builder reproduces
    // what the recording's writer put there, even if it is unusual.
    spec.HeaderBytes = file["header_bytes"].Latin1();
    spec.Reserved = file["reserved"].Latin1();
    spec.DataRecordCount = file["record_count"].Latin1();
    spec.DataRecordDuration = file["record_duration"].Latin1();
    spec.SignalCount = file["signal_count"].Latin1();
    // The keys stand in the order of the field indexes 0 to 9, since the loop below uses the same
    // number for the key and for the field.
    const char* const keys[] = {
        "label",       "transducer",  "physical_dimension", "physical_min",       "physical_max",
        "digital_min", "digital_max", "prefiltering",       "samples_per_record", "reserved"};
    for (const TJsonValue& signal : raw["signals"].Array()) {
        testing::TEdfSignalSpec s;
        for (int f = 0; f < FieldCount; ++f)
            s.Field(f) = signal[keys[f]].Latin1();
        spec.Signals.push_back(s);
    }
    const std::string header = testing::BuildEdfHeader(spec);
    // The recording goes on after its header, so a prefix is compared. This check comes first to
    // make sure the prefix can be as long as the built header.
    ASSERT_LE(header.size(), m_Bytes.size());
    EXPECT_EQ(header, m_Bytes.substr(0, header.size()));
}

INSTANTIATE_TEST_SUITE_P(Corpus, TEDFHeaderCorpusTest,
                         ::testing::ValuesIn(testing::CorpusRecordings),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                             std::string name;
                             // GoogleTest takes letters, digits and underscores in a test name, so
                             // every other character becomes an X: "a-b.edf" turns into "aXbXedf".
                             // The names must also stay distinct. The cast is needed because
                             // std::isalnum is undefined for negative values.
                             for (const char* c = param.param; *c; ++c)
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : 'X';
                             return name;
                         });

} // namespace
} // namespace kestrel::edf
