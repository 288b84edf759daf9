/*
 * Checks how the fixed-width texts of EDF and EDF+ headers become values with validity flags, and
 * how the values become texts again. Many cases build a header image from a spec, cut it into ten
 * fields with FileRaw or SignalRaw, and let ParseFile or ParseSignal turn these into an info
 * object whose flags and values are compared. Both helpers parse strictly first and relax the
 * rules afterwards, so the lenient cases also run the parsing of the kept texts a second time.
 * Other cases drive the setters directly to check the modified mark, the lock on the data layout
 * and the texts that BuildFields writes. No state is shared between the tests.
 */
#include "edf/uEDFHeaderInfo.h"

#include "edf/uDataFile.h"
#include "tests/support/uEdfBuilder.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrel::edf {
namespace {

using testing::BuildEdfHeader;
using testing::MakeAnnotationSignal;
using testing::MakeEdfPlusSpec;
using testing::MakeEdfSpec;
using testing::MakeSignal;
using testing::PadField;
using testing::TEdfFileSpec;
using testing::TEdfSignalSpec;
namespace ef = testing::edf_field;

// Day number of a calendar date, computed apart from the library.
double Day(int y, unsigned m, unsigned d) {
    using namespace std::chrono;
    // The calendar types come from the standard library, so a mistake in the library's own date
    // code cannot hide here. A day past the end of a month would roll over into the next one, so
    // rows with impossible dates use NaN and not this function.
    const sys_days date = year{y} / month{m} / day{d};
    const sys_days epoch = year{1899} / December / 30;
    // 31 December 1899 gives 1 and 24 April 1989 gives 32622.
    return static_cast<double>((date - epoch).count());
}

double TimeOfDay(int h, int n, int s) {
    // The floating-point factors keep the division from cutting the result: 16:13:00 is 58380 /
    // 86400.
    return (h * 3600.0 + n * 60.0 + s) / 86400.0;
}

// Selects the pair of classes under test, so one table can hold rows for both kinds.
enum class TKind { Edf, EdfPlus };

std::unique_ptr<TCustomEDFFileInfo> NewFileInfo(TKind kind) {
    if (kind == TKind::Edf)
        return std::make_unique<TEDFFileInfo>();
    return std::make_unique<TEDFPlusFileInfo>();
}

std::unique_ptr<TCustomEDFSignalInfo> NewSignalInfo(TKind kind) {
    if (kind == TKind::Edf)
        return std::make_unique<TEDFSignalInfo>();
    return std::make_unique<TEDFPlusSignalInfo>();
}

// The ten file-header texts of a header image, as the file object reads them.
TEDFFileInfoRaw FileRaw(const std::string& bytes) {
    TEDFFileInfoRaw raw;
    // A short image gives ten empty texts instead of reading past its end.
    if (bytes.size() < 256)
        return raw;
    for (int f = 0; f < FieldCount; ++f)
        raw.SetField(f, testing::FileFieldText(bytes, f));
    return raw;
}

// There is no length check here: the image has to hold the complete header for signalCount
// signals, because a signal's fields are spread over the whole signal part.
TEDFSignalInfoRaw SignalRaw(const std::string& bytes, int signalCount, int signal) {
    TEDFSignalInfoRaw raw;
    for (int f = 0; f < FieldCount; ++f)
        raw.SetField(f, testing::SignalFieldText(bytes, signalCount, signal, f));
    return raw;
}

std::unique_ptr<TCustomEDFFileInfo> ParseFile(const std::string& bytes, TKind kind,
                                              bool strict = true) {
    auto info = NewFileInfo(kind);
    // A new object checks strictly, and strictness is turned off after parsing. A lenient row
    // therefore has its texts parsed twice, and the second pass has to remove what the first one
    // objected to.
    info->ParseFields(FileRaw(bytes));
    if (!strict)
        info->SetStrictChecking(false);
    return info;
}

std::unique_ptr<TCustomEDFSignalInfo> ParseSignal(const TEdfSignalSpec& spec, TKind kind,
                                                  bool strict = true, char decimal = '.') {
    // The signal is put into a plain EDF header whatever the kind; the kind just chooses the class
    // that reads it. Being the only signal, it is read back as signal 0 of 1.
    TEdfFileSpec file = MakeEdfSpec({spec});
    const std::string bytes = BuildEdfHeader(file);
    auto info = NewSignalInfo(kind);
    // The separator has to be known before the texts are parsed, since it decides whether "0,5" is
    // a number.
    info->SetDecimalSeparator(decimal);
    info->ParseFields(SignalRaw(bytes, 1, 0));
    if (!strict)
        info->SetStrictChecking(false);
    return info;
}

// Taking the common base class lets this serve file and signal headers alike. The numbers are
// field indexes in header order.
std::vector<int> InvalidFields(const TCustomEDFFileHeaderInfo& part) {
    std::vector<int> invalid;
    for (int i = 0; i < part.FieldCount(); ++i)
        if (!part.FieldValid(i))
            invalid.push_back(i);
    return invalid;
}

// A valid log-transformed signal: dimension uV, scale 1, factor 0.001.
TEdfSignalSpec LogSignal() {
    // The dimension "Filtered" and the limits of -32767 and 32767 in both ranges are part of what
    // marks a log-transformed signal; changing one of them is enough to lose it.
    TEdfSignalSpec s = MakeSignal("SU", 1, "Filtered", "-32767", "32767");
    s.DigitalMinimum = "-32767";
    s.DigitalMaximum = "32767";
    // The three parameters stand in slots of eight characters, padded with blanks, so the text is
    // 46 characters long whatever the values are.
    s.Prefiltering = "sign*LN[sign*(uV      )/(1       )]/(0.001   )";
    return s;
}

// ---------------------------------------------------------------------------------------------
// Raw holders

TEST(TEDFInfoRawTest, SettersCutToTheFieldWidthButDoNotPad) {
    TEDFFileInfoRaw file;
    // Ten characters go into a field of eight, so the last two are lost. The short patient text
    // below stays three characters long, since padding is left to whoever writes the bytes.
    file.SetVersion("0123456789");
    file.SetPatientId("abc");
    file.SetSignalCount("123456");
    EXPECT_EQ(file.Version(), "01234567");
    EXPECT_EQ(file.PatientId(), "abc");
    EXPECT_EQ(file.SignalCount(), "1234");

    TEDFSignalInfoRaw signal;
    signal.SetSignalLabel(std::string(20, 'L'));
    signal.SetReserved("r");
    EXPECT_EQ(signal.SignalLabel(), std::string(16, 'L'));
    EXPECT_EQ(signal.Reserved(), "r");
    // An index outside the ten fields gives an empty text and does not throw.
    EXPECT_EQ(signal.Field(99), "");
}

// ---------------------------------------------------------------------------------------------
// File header

TEST(TEDFFileInfoTest, InitialStateHasOnlyTheTextFlagsSet) {
    TEDFFileInfo edf;
    // The text fields 1, 2 and 6 are valid from the start, while numbers and dates need a value
    // first. EDF+ also starts with a valid record duration, field 8, because it allows a duration
    // of 0.
    EXPECT_EQ(InvalidFields(edf), (std::vector<int>{0, 3, 4, 5, 7, 8, 9}));
    EXPECT_TRUE(edf.Continuous());
    TEDFPlusFileInfo plus;
    EXPECT_EQ(InvalidFields(plus), (std::vector<int>{0, 3, 4, 5, 7, 9}));
    EXPECT_FALSE(plus.Modified());
}

TEST(TEDFFileInfoTest, HeaderShorterThan256BytesClearsEveryNumericFlag) {
    const std::string shortFile(100, ' ');
    for (TKind kind : {TKind::Edf, TKind::EdfPlus}) {
        auto info = ParseFile(shortFile, kind);
        // Field 8 is in the list for EDF+ as well: its flag is set in a new object, so parsing
        // empty texts has to clear it.
        for (int f : {0, 3, 4, 5, 7, 8, 9})
            EXPECT_FALSE(info->FieldValid(f)) << f;
        EXPECT_FALSE(info->AllFieldsValid());
    }
}

TEST(TEDFFileInfoTest, ParsesAValidEdfHeader) {
    TEdfFileSpec spec = MakeEdfSpec({MakeSignal("EEG Fpz-Cz", 100), MakeSignal("EOG", 50)});
    spec.StartDate = "24.04.89";
    spec.StartTime = "16.13.00";
    spec.DataRecordCount = "10";
    spec.DataRecordDuration = "30";
    auto info = ParseFile(BuildEdfHeader(spec), TKind::Edf);
    EXPECT_TRUE(info->AllFieldsValid()) << ::testing::PrintToString(InvalidFields(*info));
    EXPECT_EQ(info->Version(), "0");
    EXPECT_EQ(info->PatientId(), "Patient 1");
    EXPECT_EQ(info->RecordingId(), "Recording 1");
    EXPECT_EQ(info->StartDate(), Day(1989, 4, 24));
    EXPECT_DOUBLE_EQ(info->StartTimeOfDay(), TimeOfDay(16, 13, 0));
    EXPECT_DOUBLE_EQ(info->StartDateTime(), Day(1989, 4, 24) + TimeOfDay(16, 13, 0));
    // Two signals give 256 * 3 = 768 bytes.
    EXPECT_EQ(info->HeaderBytes(), 768);
    EXPECT_EQ(info->DataRecordCount(), 10);
    EXPECT_EQ(info->DataRecordDuration(), 30);
    EXPECT_EQ(info->SignalCount(), 2);
    EXPECT_EQ(info->Reserved(), "");
    EXPECT_TRUE(info->Continuous());
    // Parsing stores values without marking the object as modified; that mark is for changes made
    // through the setters.
    EXPECT_FALSE(info->Modified());
    // The text as read keeps its blanks up to the width of eight, while the getters give trimmed
    // texts and numbers.
    EXPECT_EQ(info->FieldsAsRead().DataRecordDuration(), "30      ");
}

struct TDateRow {
    const char* Name;
    TKind Kind;
    bool Strict;
    const char* Text;
    bool Valid;
    double Expected; // NaN: no value stored
};

TEST(TEDFFileInfoTest, StartDateRulesAndTheCenturyRule) {
    const double none = std::nan("");
    // Years 85 to 99 belong to the 1900s and 00 to 84 to the 2000s. Plain EDF under strict
    // checking refuses "1.2.03" but still stores 1 February 2003, so the flag and the value have
    // to be checked apart. EDF+ refuses such forms even when lenient, and no value is expected
    // then. Dates that do not exist are refused by both kinds.
    const TDateRow rows[] = {
        {"85 is 1985", TKind::Edf, true, "01.02.85", true, Day(1985, 2, 1)},
        {"84 is 2084", TKind::Edf, true, "01.02.84", true, Day(2084, 2, 1)},
        {"24.04.89", TKind::Edf, true, "24.04.89", true, Day(1989, 4, 24)},
        {"13.07.00", TKind::Edf, true, "13.07.00", true, Day(2000, 7, 13)},
        {"99 is 1999", TKind::EdfPlus, true, "31.12.99", true, Day(1999, 12, 31)},
        {"EDF+ 13.07.00", TKind::EdfPlus, true, "13.07.00", true, Day(2000, 7, 13)},
        {"missing zeros lenient", TKind::Edf, false, "1.2.03", true, Day(2003, 2, 1)},
        {"blanks lenient", TKind::Edf, false, "01 02 03", true, Day(2003, 2, 1)},
        {"missing zeros strict", TKind::Edf, true, "1.2.03", false, Day(2003, 2, 1)},
        {"blanks strict", TKind::Edf, true, "01 02 03", false, Day(2003, 2, 1)},
        {"slashes lenient", TKind::Edf, false, "01/02/03", true, Day(2003, 2, 1)},
        {"slashes strict", TKind::Edf, true, "01/02/03", false, Day(2003, 2, 1)},
        {"EDF+ missing zeros", TKind::EdfPlus, false, "1.2.03", false, none},
        {"EDF+ blanks", TKind::EdfPlus, true, "01 02 03", false, none},
        {"EDF+ slashes", TKind::EdfPlus, false, "01/02/03", false, none},
        {"31 April", TKind::Edf, false, "31.04.10", false, none},
        {"29 Feb 2000", TKind::Edf, true, "29.02.00", true, Day(2000, 2, 29)},
        {"29 Feb 2001", TKind::EdfPlus, true, "29.02.01", false, none},
        {"month 13", TKind::Edf, false, "01.13.03", false, none},
        {"letters", TKind::Edf, false, "ab.cd.ef", false, none},
        {"empty", TKind::Edf, false, "", false, none},
        {"too short", TKind::Edf, false, "1.2.3", false, none},
    };
    for (const TDateRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TEdfFileSpec spec = MakeEdfSpec({MakeSignal("A")});
        // Reading as EDF+ needs a header with an annotation signal and the reserved text of EDF+;
        // otherwise other flags would fall too.
        if (row.Kind == TKind::EdfPlus)
            spec = MakeEdfPlusSpec({MakeAnnotationSignal()});
        spec.StartDate = row.Text;
        auto info = ParseFile(BuildEdfHeader(spec), row.Kind, row.Strict);
        EXPECT_EQ(info->FieldValid(FileField::StartDate), row.Valid);
        if (!std::isnan(row.Expected)) {
            EXPECT_EQ(info->StartDate(), row.Expected);
        }
        // The builder's default start time is 04.05.06, which has to be added to the expected day.
        if (row.Valid) {
            EXPECT_DOUBLE_EQ(info->StartDateTime(), row.Expected + TimeOfDay(4, 5, 6));
        }
    }
}

TEST(TEDFFileInfoTest, StartTimeRules) {
    const double none = std::nan("");
    // The date row type is used again, with Expected holding a fraction of a day. Hour 24 and
    // minute 60 are refused and not carried over into the next unit.
    const TDateRow rows[] = {
        {"plain", TKind::Edf, true, "16.13.00", true, TimeOfDay(16, 13, 0)},
        {"last second", TKind::EdfPlus, true, "23.59.59", true, TimeOfDay(23, 59, 59)},
        {"colons lenient", TKind::Edf, false, "23:59:59", true, TimeOfDay(23, 59, 59)},
        {"colons strict", TKind::Edf, true, "23:59:59", false, TimeOfDay(23, 59, 59)},
        {"EDF+ colons", TKind::EdfPlus, false, "23:59:59", false, none},
        {"missing zeros lenient", TKind::Edf, false, "1.2.03", true, TimeOfDay(1, 2, 3)},
        {"hour 24", TKind::Edf, false, "24.00.00", false, none},
        {"minute 60", TKind::EdfPlus, true, "12.60.00", false, none},
    };
    for (const TDateRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TEdfFileSpec spec = MakeEdfSpec({MakeSignal("A")});
        // As in the date test, the header is built for the kind that reads it, so the time is the
        // only thing that can be wrong.
        if (row.Kind == TKind::EdfPlus)
            spec = MakeEdfPlusSpec({MakeAnnotationSignal()});
        spec.StartTime = row.Text;
        auto info = ParseFile(BuildEdfHeader(spec), row.Kind, row.Strict);
        EXPECT_EQ(info->FieldValid(FileField::StartTime), row.Valid);
        if (!std::isnan(row.Expected)) {
            EXPECT_DOUBLE_EQ(info->StartTimeOfDay(), row.Expected);
        }
    }
}

// Corruptions of one field of a valid header, each clearing (or keeping) one flag.
struct TFileCorruption {
    const char* Name;
    TKind Kind;
    bool Strict;
    int Field;
    std::string Text;
    bool Valid;
};

TEST(TEDFFileInfoTest, CorruptedFileHeaderFieldsClearTheirFlag) {
    // Rows that are read leniently and still fail show rules which strictness does not affect,
    // such as a version other than "0" or a header size that does not fit the signal count: with
    // one signal it has to be 512. Rows that come in a strict and a lenient form, such as the
    // leading blanks, show what strictness adds. A duration of 0 is refused in EDF and allowed in
    // EDF+.
    const TFileCorruption rows[] = {
        {"version 1", TKind::Edf, false, ef::Version, "1", false},
        {"version with leading blank", TKind::Edf, false, ef::Version, " 0", false},
        {"header bytes disagree", TKind::Edf, false, ef::HeaderBytes, "1024", false},
        {"header bytes negative", TKind::Edf, false, ef::HeaderBytes, "-512", false},
        {"header bytes not a number", TKind::Edf, false, ef::HeaderBytes, "abc", false},
        {"record count -1", TKind::Edf, true, ef::DataRecordCount, "-1", true},
        {"record count -2", TKind::Edf, false, ef::DataRecordCount, "-2", false},
        {"record count beyond 32 bits", TKind::Edf, false, ef::DataRecordCount, "99999999999",
         true}, // cut to 8 characters: 99999999
        {"record count blank", TKind::Edf, false, ef::DataRecordCount, "", false},
        {"record count leading blank strict", TKind::Edf, true, ef::DataRecordCount, " 10", false},
        {"record count leading blank lenient", TKind::Edf, false, ef::DataRecordCount, " 10", true},
        {"duration 0 EDF", TKind::Edf, false, ef::DataRecordDuration, "0", false},
        {"duration 0 EDF+", TKind::EdfPlus, true, ef::DataRecordDuration, "0", true},
        {"duration negative EDF+", TKind::EdfPlus, true, ef::DataRecordDuration, "-1", false},
        {"duration 9.59375", TKind::Edf, true, ef::DataRecordDuration, "9.59375", true},
        {"duration exponent", TKind::Edf, true, ef::DataRecordDuration, "1.5E-3", true},
        {"duration comma", TKind::Edf, false, ef::DataRecordDuration, "0,5", false},
        {"duration two points", TKind::Edf, false, ef::DataRecordDuration, "1.2.3", false},
        {"duration beyond range", TKind::Edf, false, ef::DataRecordDuration, "1E999999", false},
        {"duration beyond double", TKind::Edf, false, ef::DataRecordDuration, "1E4000", false},
        {"duration leading blank strict", TKind::Edf, true, ef::DataRecordDuration, " 1", false},
        {"signal count negative", TKind::Edf, false, ef::SignalCount, "-1", false},
        {"signal count leading blank strict", TKind::Edf, true, ef::SignalCount, " 1", false},
        {"signal count text", TKind::Edf, false, ef::SignalCount, "x", false},
        {"reserved text in EDF", TKind::Edf, true, ef::Reserved, "reserved", true},
        {"reserved text in EDF+", TKind::EdfPlus, true, ef::Reserved, "reserved", false},
        {"reserved blank in EDF+", TKind::EdfPlus, true, ef::Reserved, "", false},
        {"reserved EDF+D", TKind::EdfPlus, true, ef::Reserved, "EDF+D", true},
        {"reserved lower case edf+c", TKind::EdfPlus, true, ef::Reserved, "edf+c", true},
        {"patient non-ASCII strict", TKind::Edf, true, ef::PatientId, "M\xfcller", false},
        {"patient non-ASCII lenient", TKind::Edf, false, ef::PatientId, "M\xfcller", true},
        {"patient control character strict", TKind::Edf, true, ef::PatientId, "a\tb", false},
        {"patient leading blank strict", TKind::Edf, true, ef::PatientId, " X X X X", false},
        {"patient all blank strict", TKind::Edf, true, ef::PatientId, "", true},
        {"recording non-ASCII strict", TKind::Edf, true, ef::RecordingId, "\x80", false},
    };
    for (const TFileCorruption& row : rows) {
        SCOPED_TRACE(row.Name);
        TEdfFileSpec spec = row.Kind == TKind::Edf ? MakeEdfSpec({MakeSignal("A")})
                                                   : MakeEdfPlusSpec({MakeAnnotationSignal()});
        std::string bytes = BuildEdfHeader(spec);
        // The field is changed in the finished image, so the builder cannot adjust another field
        // to the bad text.
        testing::PatchFileField(bytes, row.Field, row.Text);
        auto info = ParseFile(bytes, row.Kind, row.Strict);
        EXPECT_EQ(info->FieldValid(row.Field), row.Valid);
        // Nothing else is touched by the corruption (a wrong signal count also breaks the
        // header-bytes agreement).
        for (int f = 0; f < FieldCount; ++f)
            if (f != row.Field && !(row.Field == ef::SignalCount && f == ef::HeaderBytes)) {
                EXPECT_TRUE(info->FieldValid(f)) << "field " << f;
            }
    }
}

TEST(TEDFFileInfoTest, HeaderBytesKeepTheValueReadWhenTheyDisagree) {
    std::string bytes = BuildEdfHeader(MakeEdfSpec({MakeSignal("A"), MakeSignal("B")}));
    testing::PatchFileField(bytes, ef::HeaderBytes, "1024");
    auto info = ParseFile(bytes, TKind::Edf);
    EXPECT_FALSE(info->FieldValid(FileField::HeaderBytes));
    // A wrong size clears the flag but does not change the number. Two signals need 768, yet 1024
    // can still be read and reported, and the signal count keeps its own flag.
    EXPECT_EQ(info->HeaderBytes(), 1024);
    EXPECT_EQ(info->SignalCount(), 2);
    EXPECT_TRUE(info->FieldValid(FileField::SignalCount));
}

TEST(TEDFFileInfoTest, RecordDurationKeepsItsFraction) {
    TEdfFileSpec spec = MakeEdfSpec({MakeSignal("A")});
    spec.DataRecordDuration = "9.59375";
    auto info = ParseFile(BuildEdfHeader(spec), TKind::Edf);
    // 9.59375 is 9 + 19/32 and has an exact binary form, so the values can be compared without a
    // tolerance.
    EXPECT_EQ(info->DataRecordDuration(), 9.59375L);
    // Changing the separator is followed by Reparse, which applies it to the kept text; with a
    // comma "9.59375" is no longer a number.
    info->SetDecimalSeparator(',');
    info->Reparse();
    EXPECT_FALSE(info->FieldValid(FileField::DataRecordDuration));
    spec.DataRecordDuration = "0,5";
    auto comma = std::make_unique<TEDFFileInfo>();
    // Here the separator is set before the first parse, so "0,5" is accepted without a second
    // pass.
    comma->SetDecimalSeparator(',');
    comma->ParseFields(FileRaw(BuildEdfHeader(spec)));
    EXPECT_TRUE(comma->FieldValid(FileField::DataRecordDuration));
    EXPECT_EQ(comma->DataRecordDuration(), 0.5L);
}

TEST(TEDFFileInfoTest, StrictCheckingReparsesFromTheTextsAsRead) {
    TEdfFileSpec spec = MakeEdfSpec({MakeSignal("A")});
    spec.StartDate = "1.2.03";
    spec.PatientId = "Jos\xe9";
    auto info = ParseFile(BuildEdfHeader(spec), TKind::Edf);
    EXPECT_FALSE(info->FieldValid(FileField::StartDate));
    EXPECT_FALSE(info->FieldValid(FileField::PatientId));
    // Both failed fields become valid without the header being read again, because the object
    // keeps the texts it was given. Going back to strict works from the same texts and clears the
    // date flag once more, even though a date is stored by then.
    info->SetStrictChecking(false);
    EXPECT_TRUE(info->AllFieldsValid());
    EXPECT_EQ(info->StartDate(), Day(2003, 2, 1));
    info->SetStrictChecking(true);
    EXPECT_FALSE(info->FieldValid(FileField::StartDate));
}

TEST(TEDFFileInfoTest, SettersFollowTheirRulesAndTrackModified) {
    TEDFFileInfo info;
    // Trailing blanks are dropped before the value is stored, so setting "0" afterwards is no
    // change and leaves Modified false.
    info.SetVersion("0   ");
    EXPECT_EQ(info.Version(), "0");
    EXPECT_TRUE(info.FieldValid(FileField::Version));
    EXPECT_TRUE(info.Modified());
    info.SetModified(false);
    info.SetVersion("0");
    EXPECT_FALSE(info.Modified());

    info.SetSignalCount(3);
    // Setting the number of signals also sets the header size: (3 + 1) * 256 = 1024. A negative
    // count gives a size of 0 and an invalid count.
    EXPECT_EQ(info.HeaderBytes(), 1024);
    EXPECT_TRUE(info.FieldValid(FileField::HeaderBytes));
    info.SetSignalCount(-2);
    EXPECT_EQ(info.HeaderBytes(), 0);
    EXPECT_FALSE(info.FieldValid(FileField::SignalCount));
    // A count whose header size does not fit 32 bits is refused, not wrapped.
    info.SetSignalCount(std::numeric_limits<std::int32_t>::max());
    EXPECT_FALSE(info.FieldValid(FileField::SignalCount));

    info.SetModified(false);
    // This gives the duration a value to start from. The mark it leaves is reset so that the next
    // call is judged alone.
    info.SetDataRecordDuration(1);
    info.SetModified(false);
    // The difference of 1e-18 is below the tolerance for equal durations, so it is not taken as a
    // change.
    info.SetDataRecordDuration(1 + 1e-18L);
    EXPECT_FALSE(info.Modified());
    info.SetDataRecordDuration(1.5);
    EXPECT_TRUE(info.Modified());

    info.SetModified(false);
    // The whole part goes into the date and the fraction into the time, here 06:00.
    info.SetStartDateTime(Day(2010, 5, 5) + 0.25);
    EXPECT_TRUE(info.Modified());
    EXPECT_EQ(info.StartDate(), Day(2010, 5, 5));
    EXPECT_DOUBLE_EQ(info.StartTimeOfDay(), 0.25);
    info.SetModified(false);
    // At this size neighbouring doubles are about 7e-12 apart, so adding 1e-15 gives the same
    // number and nothing is modified.
    info.SetStartDateTime(Day(2010, 5, 5) + 0.25 + 1e-15);
    EXPECT_FALSE(info.Modified());
    // Negative and NaN dates are both refused. Day 0 is a real date, so it cannot be used to mean
    // that there is none.
    info.SetStartDate(-1);
    EXPECT_FALSE(info.FieldValid(FileField::StartDate));
    info.SetStartDate(std::nan(""));
    EXPECT_FALSE(info.FieldValid(FileField::StartDate));

    // The record count also fills a blank as-read text, so a re-parse keeps it.
    info.SetDataRecordCount(-1);
    // A count of -1 is valid because it says that the number of records is not known yet. Values
    // below it are refused.
    EXPECT_TRUE(info.FieldValid(FileField::DataRecordCount));
    EXPECT_EQ(info.FieldsAsRead().DataRecordCount(), "-1");
    info.SetDataRecordCount(-2);
    EXPECT_FALSE(info.FieldValid(FileField::DataRecordCount));
}

TEST(TEDFFileInfoTest, DataLayoutIsLockedWhileDataExists) {
    auto info = ParseFile(BuildEdfHeader(MakeEdfSpec({MakeSignal("A")})), TKind::Edf);
    info->SetDataExists(true);
    EXPECT_THROW(info->SetSignalCount(2), EDataFileDataExists);
    // One signal already gives 512, so this call would change nothing and still throws. The same
    // holds for SetSignalCount(1) below: with data present both setters refuse every call.
    // SetSamplesPerRecord of a signal does accept its present value.
    EXPECT_THROW(info->SetHeaderBytes(512), EDataFileDataExists);
    // The exception is caught by hand so that its text can be compared; FAIL reports the case
    // where none is thrown.
    try {
        info->SetSignalCount(1);
        FAIL() << "no exception";
    } catch (const EDataFileDataExists& e) {
        EXPECT_STREQ(e.what(), "Data file already contains data");
    }
    // Re-parsing lifts the lock for its own duration only.
    EXPECT_NO_THROW(info->SetStrictChecking(false));
    // Changing the strictness stores signal count and header size again, which the lock would
    // forbid, so the lock must be back in place once that is done.
    EXPECT_TRUE(info->DataExists());
    EXPECT_TRUE(info->AllFieldsValid());
}

TEST(TEDFPlusFileInfoTest, ReservedFieldDecidesContinuity) {
    TEDFPlusFileInfo info;
    info.SetReserved("EDF+C");
    EXPECT_TRUE(info.Continuous());
    info.SetReserved("edf+c");
    EXPECT_TRUE(info.FieldValid(FileField::Reserved));
    // The validity check ignores case but the test for continuity does not, so "edf+c" is a valid
    // field of a file that does not count as continuous. SetContinuous writes the text in
    // capitals.
    EXPECT_FALSE(info.Continuous());
    info.SetContinuous(true);
    EXPECT_EQ(info.Reserved(), "EDF+C");
    info.SetContinuous(false);
    EXPECT_EQ(info.Reserved(), "EDF+D");
    EXPECT_FALSE(info.Continuous());

    TEDFFileInfo edf;
    edf.SetReserved("EDF+D");
    edf.SetContinuous(false);
    // Plain EDF has no discontinuous form: the setter has no effect, and a reserved text that
    // looks like EDF+D is kept as ordinary text.
    EXPECT_TRUE(edf.Continuous());
    EXPECT_EQ(edf.Reserved(), "EDF+D");
}

TEST(TEDFPlusFileInfoTest, RecordingFieldTakesTheHeaderStartDate) {
    TEdfFileSpec spec = MakeEdfPlusSpec({MakeAnnotationSignal()});
    spec.StartDate = "02.03.02";
    spec.RecordingId = "Startdate 01-FEB-2003 PSG-1234/2003 NN Telemetry03";
    auto info = ParseFile(BuildEdfHeader(spec), TKind::EdfPlus);
    EXPECT_TRUE(info->AllFieldsValid());
    // The date in the recording text, 1 February 2003, gives way to the header's start date, 2
    // March 2002. The blank at the end separates an additional subfield that is empty; BuildFields
    // leaves it off.
    EXPECT_EQ(info->RecordingId(), "Startdate 02-MAR-2002 PSG-1234/2003 NN Telemetry03 ");
    EXPECT_EQ(info->RecordingInfo().StartDate(), Day(2002, 3, 2));
    EXPECT_EQ(info->BuildFields().RecordingId(),
              "Startdate 02-MAR-2002 PSG-1234/2003 NN Telemetry03");

    // A field without the Startdate token keeps its text as the additional subfield.
    spec.RecordingId = "110 seconds from 13-JUL-2000";
    info = ParseFile(BuildEdfHeader(spec), TKind::EdfPlus);
    // The three subfields between the date and the free text are unknown, so each is written as X.
    EXPECT_EQ(info->RecordingId(), "Startdate 02-MAR-2002 X X X 110 seconds from 13-JUL-2000");
    // Plain EDF keeps the text as it stands.
    auto edf = ParseFile(BuildEdfHeader(spec), TKind::Edf);
    EXPECT_EQ(edf->RecordingId(), "110 seconds from 13-JUL-2000");
}

TEST(TCustomEDFFileInfoTest, EndDateTimeNeedsAValidHeader) {
    TEdfFileSpec spec = MakeEdfSpec({MakeSignal("A")});
    spec.DataRecordCount = "10";
    spec.DataRecordDuration = "30";
    spec.StartDate = "24.04.89";
    spec.StartTime = "16.13.00";
    auto info = ParseFile(BuildEdfHeader(spec), TKind::Edf);
    const double start = Day(1989, 4, 24) + TimeOfDay(16, 13, 0);
    // Ten records of 30 s last 300 s, which are 300 / 86400 of a day.
    EXPECT_NEAR(info->EndDateTime(), start + 300.0 / 86400.0, 1e-12);
    EXPECT_NEAR(info->StartTimeStamp()->SecondsSinceDateTime(start), 0, 1e-3);
    EXPECT_NEAR(info->EndTimeStamp()->SecondsSince(*info->StartTimeStamp()), 300, 1e-3);
    // A single invalid field is enough: the end depends on the start, the record count and the
    // duration, so the object throws instead of giving a time from a header it does not accept.
    info->SetVersion("1");
    try {
        (void)info->EndDateTime();
        FAIL() << "no exception";
    } catch (const EDataFileFieldValue& e) {
        EXPECT_STREQ(e.what(), "Invalid field value(s)");
    }
    // The recorded end follows the same rule as the planned one.
    EXPECT_THROW((void)info->RecordedEndTimeStamp(), EDataFileFieldValue);
}

TEST(TCustomEDFFileInfoTest, FirstRecordOnsetMovesTheEdfPlusStartOnly) {
    TEDFFileInfo edf;
    // Plain EDF has no time-keeping annotations, so an onset is ignored and stays 0.
    edf.SetFirstRecordOnset(0.5);
    EXPECT_EQ(edf.FirstRecordOnset(), 0);

    TEDFPlusFileInfo plus;
    plus.SetStartDateTime(Day(2020, 1, 24) + TimeOfDay(4, 5, 56));
    // The header holds whole seconds. The fraction therefore goes into StartTimeStamp, while
    // StartDateTime keeps what the header says.
    plus.SetFirstRecordOnset(0.3945312L);
    EXPECT_NEAR(
        static_cast<double>(plus.StartTimeStamp()->SecondsSinceDateTime(plus.StartDateTime())),
        0.3945312, 1e-9);
    // NaN stands for an onset that is not known and counts as 0, so the time stamp falls back to
    // the header start.
    plus.SetFirstRecordOnset(std::numeric_limits<TExtended>::quiet_NaN());
    EXPECT_NEAR(
        static_cast<double>(plus.StartTimeStamp()->SecondsSinceDateTime(plus.StartDateTime())), 0,
        1e-9);

    plus.SetStartTimeStamp(common::MakeHPDateTime(Day(2001, 1, 1) + 0.5));
    EXPECT_DOUBLE_EQ(plus.StartDateTime(), Day(2001, 1, 1) + 0.5);
    // Without a time stamp the start becomes 0, the first day of the day numbers at midnight.
    plus.SetStartTimeStamp(nullptr);
    EXPECT_EQ(plus.StartDateTime(), 0);
}

TEST(TCustomEDFFileInfoTest, BuildFieldsWritesValidFieldsOnly) {
    TEdfFileSpec spec = MakeEdfSpec({MakeSignal("A"), MakeSignal("B")});
    spec.StartDate = "1.2.03";
    spec.StartTime = "04.05.06";
    spec.DataRecordCount = "12";
    spec.DataRecordDuration = "1.234E-5";
    auto info = ParseFile(BuildEdfHeader(spec), TKind::Edf);
    // The result refers to storage inside the object and is not a copy, as the address check below
    // shows. The next BuildFields fills it again, so its texts have to be compared before
    // strictness is changed.
    const TEDFFileInfoRaw& built = info->BuildFields();
    EXPECT_EQ(built.Version(), "0");
    EXPECT_EQ(built.PatientId(), "Patient 1");
    EXPECT_EQ(built.StartDate(), ""); // invalid under strict checking
    EXPECT_EQ(built.StartTime(), "04.05.06");
    EXPECT_EQ(built.HeaderBytes(), "768");
    EXPECT_EQ(built.DataRecordCount(), "12");
    EXPECT_EQ(built.DataRecordDuration(), "1.234E-5");
    EXPECT_EQ(built.SignalCount(), "2");
    EXPECT_EQ(&built, &info->FieldsBuilt());

    info->SetStrictChecking(false);
    // Once the date is accepted it is written in the regular form with leading zeros, not as it
    // was read.
    EXPECT_EQ(info->BuildFields().StartDate(), "01.02.03");
}

TEST(TCustomEDFFileInfoTest, DurationTextsInEightCharacters) {
    // Each text has to fit into eight characters. 0.0001234567 is cut to "0.000123"; for
    // 0.00001234 the plain form would keep two digits, so the exponent form "1.234E-5" is used.
    // 123456789 has nine digits and becomes the rounded "1.2346E8".
    const struct {
        TExtended Value;
        const char* Text;
    } rows[] = {{30, "30"},
                {0.5, "0.5"},
                {1, "1"},
                {0.0001234567L, "0.000123"},
                {0.00001234L, "1.234E-5"},
                {123456789, "1.2346E8"},
                {9.59375L, "9.59375"},
                {1e300L, "1E300"},
                {0.1L, "0.1"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Text);
        TEDFFileInfo info;
        info.SetDataRecordDuration(row.Value);
        EXPECT_EQ(info.BuildFields().DataRecordDuration(), row.Text);
    }
    TEDFFileInfo comma;
    // The separator used for reading is also used for writing, so the text can be parsed again by
    // the same object.
    comma.SetDecimalSeparator(',');
    comma.SetDataRecordDuration(0.25);
    EXPECT_EQ(comma.BuildFields().DataRecordDuration(), "0,25");
}

// ---------------------------------------------------------------------------------------------
// Patient and recording subfields

TEST(TEDFPatientInfoTest, SplitsTheSubfields) {
    TEDFPatientInfo p;
    // The first four subfields end at a blank, and an underscore inside them stands for one.
    // Everything after the fourth is a single text that keeps its double blanks.
    p.Parse("MCH-0234567 F 02-MAY-1951 Haagse_Harry some  free text");
    EXPECT_EQ(p.Code(), "MCH-0234567");
    EXPECT_EQ(p.Sex(), 'F');
    EXPECT_EQ(p.BirthDate(), Day(1951, 5, 2));
    EXPECT_EQ(p.PatientName(), "Haagse Harry");
    EXPECT_EQ(p.Additional(), "some  free text");

    p.Parse("X X X X");
    // An X means unknown. It becomes an empty text, the character 0 for the sex and NaN for the
    // date, so a caller has to test for all three.
    EXPECT_EQ(p.Code(), "");
    EXPECT_EQ(p.Sex(), '\0');
    EXPECT_TRUE(std::isnan(p.BirthDate()));
    EXPECT_EQ(p.PatientName(), "");
    EXPECT_EQ(p.Additional(), "");

    // The first day of the day numbers is a date like any other.
    p.Parse("-1 X 30-DEC-1899 triggers_test");
    EXPECT_EQ(p.Code(), "-1");
    // 30 December 1899 is day 0, which is why a missing birth date is NaN and not 0.
    EXPECT_EQ(p.BirthDate(), 0.0);
    EXPECT_EQ(p.PatientName(), "triggers test");

    // Letter case does not matter for the X, the sex or the month; the sex is stored as a capital
    // letter.
    p.Parse("x m 30-jun-1969 x");
    EXPECT_EQ(p.Sex(), 'M');
    EXPECT_EQ(p.BirthDate(), Day(1969, 6, 30));
    EXPECT_EQ(p.PatientName(), "");

    // Consecutive blanks give empty subfields.
    p.Parse("A  31-APR-2000 B");
    EXPECT_EQ(p.Code(), "A");
    // The empty piece between the two blanks is the sex. The next piece is thus still read as the
    // birth date, and "B" as the name.
    EXPECT_EQ(p.Sex(), '\0');
    EXPECT_TRUE(std::isnan(p.BirthDate())); // there is no 31 April
    EXPECT_EQ(p.PatientName(), "B");

    p.SetSpaceReplacement('-');
    EXPECT_EQ(p.Code(), "A");
    // The original text is kept apart from the subfields, so changing the replacement character
    // does not alter it.
    EXPECT_EQ(p.Text(), "A  31-APR-2000 B");
}

TEST(TEDFPatientInfoTest, SpaceReplacementIsReappliedToTheLastText) {
    TEDFPatientInfo p;
    p.Parse("Mr-X M X Jan_Peter-Smith");
    EXPECT_EQ(p.Code(), "Mr-X");
    EXPECT_EQ(p.PatientName(), "Jan Peter-Smith");
    // The setter splits the last text again with the new character: hyphens turn into blanks and
    // underscores now stay, in the code as well as in the name.
    p.SetSpaceReplacement('-');
    EXPECT_EQ(p.Code(), "Mr X");
    EXPECT_EQ(p.PatientName(), "Jan_Peter Smith");
}

TEST(TEDFRecordingInfoTest, ParsesAndBuildsTheSubfields) {
    TEDFRecordingInfo r;
    // The leading word and the month are accepted in lower case. Build writes them in the standard
    // form and turns the blank of "NN Tech" back into an underscore.
    r.Parse("startdate 02-mar-2002 PSG-1234/2002 NN_Tech Telemetry03 free  text");
    EXPECT_EQ(r.StartDate(), Day(2002, 3, 2));
    EXPECT_EQ(r.AdminCode(), "PSG-1234/2002");
    EXPECT_EQ(r.Technician(), "NN Tech");
    EXPECT_EQ(r.Equipment(), "Telemetry03");
    EXPECT_EQ(r.Additional(), "free  text");
    EXPECT_EQ(r.Build(), "Startdate 02-MAR-2002 PSG-1234/2002 NN_Tech Telemetry03 free  text");

    r.Parse("Startdate X X x X");
    EXPECT_TRUE(std::isnan(r.StartDate()));
    EXPECT_EQ(r.AdminCode(), "");
    EXPECT_EQ(r.Technician(), "");
    // Four unknown subfields are written as X. The blank at the end stays because the additional
    // text follows it, even when that is empty.
    EXPECT_EQ(r.Build(), "Startdate X X X X ");

    // Without the leading word "Startdate" the text is not split at all. It goes into the
    // additional subfield, so Build makes a conforming field from it without losing a word.
    r.Parse("Recorded at home");
    EXPECT_TRUE(std::isnan(r.StartDate()));
    EXPECT_EQ(r.AdminCode(), "");
    EXPECT_EQ(r.Additional(), "Recorded at home");
    EXPECT_EQ(r.Build(), "Startdate X X X X Recorded at home");
}

// ---------------------------------------------------------------------------------------------
// Signal header

TEST(TCustomEDFSignalInfoTest, InitialStateHasOnlyTheTextFlagsSet) {
    TEDFSignalInfo s;
    // The two physical and two digital limits and the number of samples need a value; the five
    // text fields are valid when empty.
    EXPECT_EQ(InvalidFields(s), (std::vector<int>{3, 4, 5, 6, 8}));
    EXPECT_FALSE(s.ScalingValid());
}

TEST(TCustomEDFSignalInfoTest, ParsesAValidSignalHeader) {
    auto s = ParseSignal(MakeSignal("EEG Fpz-Cz", 3000, "uV", "-192", "192"), TKind::Edf);
    EXPECT_TRUE(s->AllFieldsValid());
    EXPECT_EQ(s->SignalLabel(), "EEG Fpz-Cz");
    EXPECT_EQ(s->TransducerType(), "AgAgCl electrode");
    EXPECT_EQ(s->PhysicalDimension(), "uV");
    EXPECT_EQ(s->PhysicalMinimum(), -192);
    EXPECT_EQ(s->PhysicalMaximum(), 192);
    EXPECT_EQ(s->DigitalMinimum(), -32768);
    EXPECT_EQ(s->DigitalMaximum(), 32767);
    EXPECT_EQ(s->Prefiltering(), "HP:0.1Hz LP:75Hz");
    EXPECT_EQ(s->SamplesPerRecord(), 3000);
    EXPECT_EQ(s->Reserved(), "");
    EXPECT_TRUE(s->ScalingValid());
    // The gain is the physical range over the digital one: (192 + 192) / (32767 + 32768) = 384 /
    // 65535, about 0.00586 uV for one digital step.
    EXPECT_NEAR(static_cast<double>(s->Gain()), 384.0 / 65535.0, 1e-18);
    EXPECT_FALSE(s->Modified());
    EXPECT_FALSE(s->IsAnnotationSignal());
    EXPECT_FALSE(s->IsLogTransformed());
}

struct TSignalRow {
    const char* Name;
    TKind Kind;
    bool Strict;
    int Field;
    std::string Text;
    std::vector<int> Invalid; // flags cleared afterwards, by the FieldValid query
};

TEST(TCustomEDFSignalInfoTest, FieldRulesOfTheSignalHeader) {
    using ef::DigitalMaximum;
    using ef::DigitalMinimum;
    // The digital range is -100 to 100 unless a row changes it, so a minimum of 100 empties the
    // range and clears both limits, while -32769 does not fit 16 bits and clears just its own.
    // "-100.0" is a whole number and passes when lenient; "-100.5" does not. Under strict checking
    // a leading blank clears the physical maximum but leaves the physical minimum valid.
    const TSignalRow rows[] = {
        {"digital min = max", TKind::Edf, false, DigitalMinimum, "100", {5, 6}},
        {"digital min > max", TKind::EdfPlus, true, DigitalMinimum, "32767", {5, 6}},
        {"digital beyond 16 bits", TKind::Edf, false, DigitalMinimum, "-32769", {5}},
        {"digital with zero fraction strict", TKind::Edf, true, DigitalMinimum, "-100.0", {5}},
        {"digital with zero fraction lenient", TKind::Edf, false, DigitalMinimum, "-100.0", {}},
        {"digital with fraction lenient", TKind::Edf, false, DigitalMinimum, "-100.5", {5}},
        {"digital zero fraction out of range", TKind::Edf, false, DigitalMaximum, "32768.0", {6}},
        {"digital leading blank strict", TKind::Edf, true, DigitalMaximum, " 100", {6}},
        {"digital leading blank lenient", TKind::Edf, false, DigitalMaximum, " 100", {}},
        {"physical max leading blank strict", TKind::Edf, true, ef::PhysicalMaximum, " 100", {4}},
        {"physical max leading blank lenient", TKind::Edf, false, ef::PhysicalMaximum, " 100", {}},
        {"physical min leading blank strict", TKind::Edf, true, ef::PhysicalMinimum, " -100", {}},
        {"physical not a number", TKind::Edf, false, ef::PhysicalMinimum, "abc", {3}},
        {"physical beyond double", TKind::Edf, false, ef::PhysicalMaximum, "1E400", {4}},
        {"physical comma", TKind::Edf, false, ef::PhysicalMaximum, "0,5", {4}},
        {"samples 0", TKind::Edf, false, ef::SamplesPerRecord, "0", {8}},
        {"samples negative", TKind::Edf, false, ef::SamplesPerRecord, "-5", {8}},
        {"samples leading blank strict", TKind::Edf, true, ef::SamplesPerRecord, " 5", {8}},
        {"samples fraction", TKind::Edf, false, ef::SamplesPerRecord, "2.5", {8}},
        {"label non-ASCII strict", TKind::Edf, true, ef::Label, "EEG \xb5V", {0}},
        {"label non-ASCII lenient", TKind::Edf, false, ef::Label, "EEG \xb5V", {}},
        {"label leading blank strict", TKind::EdfPlus, true, ef::Label, " EEG", {0}},
        {"dimension control char strict", TKind::Edf, true, ef::PhysicalDimension, "u\x01", {2}},
        {"reserved text", TKind::Edf, true, ef::SignalReserved, "anything", {}},
    };
    for (const TSignalRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TEdfSignalSpec spec = MakeSignal("EEG", 10);
        spec.DigitalMinimum = "-100";
        spec.DigitalMaximum = "100";
        spec.Field(row.Field) = row.Text;
        auto s = ParseSignal(spec, row.Kind, row.Strict);
        // The whole list of cleared flags is compared, so a row also fails when a fault spreads to
        // a field it should not touch.
        EXPECT_EQ(InvalidFields(*s), row.Invalid);
    }
}

TEST(TCustomEDFSignalInfoTest, DigitalRangeOfEdfPlusIsCheckedByTheQuery) {
    TEDFPlusSignalInfo plus;
    // Neither setter refuses the value, since the other limit may still be about to change. The
    // range is judged when a flag is asked for, so raising the maximum to 11 makes both limits
    // valid again.
    plus.SetDigitalMinimum(10);
    plus.SetDigitalMaximum(10);
    EXPECT_FALSE(plus.FieldValid(SignalField::DigitalMinimum));
    EXPECT_FALSE(plus.FieldValid(SignalField::DigitalMaximum));
    plus.SetDigitalMaximum(11);
    EXPECT_TRUE(plus.FieldValid(SignalField::DigitalMinimum));
    EXPECT_TRUE(plus.FieldValid(SignalField::DigitalMaximum));
    // Written back with blank digital fields when the range is reversed.
    plus.SetDigitalMinimum(20);
    EXPECT_EQ(plus.BuildFields().DigitalMinimum(), "");

    TEDFSignalInfo edf;
    edf.SetDigitalMinimum(10);
    edf.SetDigitalMaximum(10);
    // In plain EDF the setters leave the flags set even for an empty range, although parsing the
    // same values clears them. ScalingValid is what reports the problem, and the gain is 0 instead
    // of a division by zero.
    EXPECT_TRUE(edf.FieldValid(SignalField::DigitalMinimum));
    EXPECT_FALSE(edf.ScalingValid());
    EXPECT_EQ(edf.Gain(), 0);
}

TEST(TCustomEDFSignalInfoTest, SeparatorsOfThePart) {
    TEdfSignalSpec spec = MakeSignal("EEG", 10, "uV", "-0,5", "0,5");
    // With ',' and strict checking every physical value is invalid, even one that parses.
    auto strict = ParseSignal(spec, TKind::Edf, true, ',');
    EXPECT_EQ(InvalidFields(*strict), (std::vector<int>{3, 4}));
    auto lenient = ParseSignal(spec, TKind::Edf, false, ',');
    EXPECT_TRUE(lenient->AllFieldsValid());
    EXPECT_EQ(lenient->PhysicalMinimum(), -0.5);
    // The value goes back with the comma it was read with, so the texts stay consistent.
    EXPECT_EQ(lenient->BuildFields().PhysicalMinimum(), "-0,5");
    // Texts with '.' do not parse with ','.
    auto dots = ParseSignal(MakeSignal("EEG", 10, "uV", "-0.5", "0.5"), TKind::Edf, false, ',');
    EXPECT_EQ(InvalidFields(*dots), (std::vector<int>{3, 4}));
}

TEST(TCustomEDFSignalInfoTest, GainAndScaling) {
    // A reversed physical range gives a negative gain (inverted polarity).
    auto s = ParseSignal(MakeSignal("Fp1", 128, "uV", "8711", "-8711"), TKind::EdfPlus);
    EXPECT_TRUE(s->ScalingValid());
    // The range runs from 8711 down to -8711, which gives -17422 / 65535, about -0.266.
    EXPECT_NEAR(static_cast<double>(s->Gain()), -17422.0 / 65535.0, 1e-17);
    // A digital value is scaled by its distance from the digital minimum. Digital 0 lies 32768
    // steps above it, which gives 8711 - 8711.133, about -0.133.
    const TExtended physical = s->PhysicalMinimum() + (0 - s->DigitalMinimum()) * s->Gain();
    EXPECT_NEAR(static_cast<double>(physical), 8711 - 32768 * 17422.0 / 65535.0, 1e-9);

    // Equal limits leave no range to divide by, so scaling is invalid until they differ again.
    s->SetPhysicalMaximum(8711);
    EXPECT_FALSE(s->ScalingValid());
    s->SetPhysicalMaximum(0);
    EXPECT_TRUE(s->ScalingValid());
    s->SetPhysicalMaximum(std::nan(""));
    EXPECT_FALSE(s->FieldValid(SignalField::PhysicalMaximum));
    EXPECT_FALSE(s->ScalingValid());
}

TEST(TCustomEDFSignalInfoTest, SamplesPerRecordIsLockedWhileDataExists) {
    auto s = ParseSignal(MakeSignal("EEG", 10), TKind::Edf);
    s->SetDataExists(true);
    // Setting the present value is allowed, because it does not move any sample in the file.
    // Another value would change the record size.
    EXPECT_NO_THROW(s->SetSamplesPerRecord(10));
    EXPECT_THROW(s->SetSamplesPerRecord(11), EDataFileDataExists);
    // Parsing stores the number of samples again, so the lock has to be lifted for it and put
    // back.
    EXPECT_NO_THROW(s->Reparse());
    EXPECT_TRUE(s->DataExists());
    EXPECT_EQ(s->SamplesPerRecord(), 10);
}

TEST(TCustomEDFSignalInfoTest, ModifiedFollowsValueChanges) {
    auto s = ParseSignal(MakeSignal("EEG", 10), TKind::Edf);
    EXPECT_FALSE(s->Modified());
    // The blanks are trimmed before the comparison, so the label counts as unchanged.
    s->SetSignalLabel("EEG     ");
    EXPECT_FALSE(s->Modified());
    s->SetPhysicalMinimum(-100 + 1e-11);
    EXPECT_FALSE(s->Modified()); // within 1e-12 relative
    s->SetPhysicalMinimum(-100.001);
    EXPECT_TRUE(s->Modified());
}

// Describes one departure from a conforming annotation signal; a Field of -1 leaves the signal as
// it is.
struct TAnnotationRow {
    const char* Name;
    int Field;
    std::string Text;
    bool Annotation;
};

TEST(TCustomEDFSignalInfoTest, AnnotationSignalTest) {
    // The test is exact on the label with its letter case, on the empty text fields and on the
    // full 16-bit digital range. The physical limits just have to differ: 0 to 1 passes and 1 to 1
    // does not. A number of samples that is not valid also rules the signal out.
    const TAnnotationRow rows[] = {
        {"conforming", -1, "", true},
        {"physical range 0..1", ef::PhysicalMinimum, "0", true},
        {"empty physical range", ef::PhysicalMinimum, "1", false},
        {"dimension -", ef::PhysicalDimension, "-", false},
        {"prefiltering", ef::Prefiltering, "HP:0Hz LP:0Hz N:0Hz", false},
        {"transducer", ef::TransducerType, "none", false},
        {"reserved", ef::SignalReserved, "x", false},
        {"digital minimum -32767", ef::DigitalMinimum, "-32767", false},
        {"digital maximum 32766", ef::DigitalMaximum, "32766", false},
        {"other label", ef::Label, "EDF Annotation", false},
        {"lower case label", ef::Label, "edf annotations", false},
        {"invalid samples", ef::SamplesPerRecord, "0", false},
    };
    for (const TAnnotationRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TEdfSignalSpec spec = MakeAnnotationSignal(60);
        if (row.Field >= 0)
            spec.Field(row.Field) = row.Text;
        // The answer must not depend on the kind or the strictness of the reading, so every row is
        // read in two ways.
        EXPECT_EQ(ParseSignal(spec, TKind::EdfPlus)->IsAnnotationSignal(), row.Annotation);
        EXPECT_EQ(ParseSignal(spec, TKind::Edf, false)->IsAnnotationSignal(), row.Annotation);
    }
}

// The last three members hold the expected parameters and are compared in rows where Log is true.
struct TLogRow {
    const char* Name;
    int Field;
    std::string Text;
    bool Log;
    std::string Dimension;
    double Scale;
    double Factor;
};

TEST(TCustomEDFSignalInfoTest, LogTransformedSignals) {
    const std::string head = "sign*LN[sign*(";
    // The pattern may stand anywhere in the prefiltering text, but inside it every parameter has
    // to begin in the first of its eight columns, so " uV" and " 1" are refused. A blank dimension
    // is allowed. A missing bracket, a wrong sign or any other dimension or limit in the header
    // leaves an ordinary signal.
    const TLogRow rows[] = {
        {"plain", -1, "", true, "uV", 1, 0.001},
        {"text before and after", ef::Prefiltering,
         "LP:1Hz " + head + "mV      )/(0.0001  )]/(1E-3    ) more", true, "mV", 0.0001, 0.001},
        {"blank dimension", ef::Prefiltering, head + "        )/(2       )]/(0.5     )", true, "",
         2, 0.5},
        {"dimension with leading blank", ef::Prefiltering,
         head + " uV     )/(1       )]/(0.001   )", false, "", 0, 0},
        {"scale with leading blank", ef::Prefiltering, head + "uV      )/( 1      )]/(0.001   )",
         false, "", 0, 0},
        {"factor not a number", ef::Prefiltering, head + "uV      )/(1       )]/(abc     )", false,
         "", 0, 0},
        {"pattern cut short", ef::Prefiltering, head + "uV      )/(1       )]/(0.001", false, "", 0,
         0},
        {"skeleton broken", ef::Prefiltering, head + "uV      )/(1       )]*(0.001   )", false, "",
         0, 0},
        {"dimension not Filtered", ef::PhysicalDimension, "uV", false, "", 0, 0},
        {"digital minimum -32768", ef::DigitalMinimum, "-32768", false, "", 0, 0},
        {"physical maximum 32766", ef::PhysicalMaximum, "32766", false, "", 0, 0},
    };
    for (const TLogRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TEdfSignalSpec spec = LogSignal();
        if (row.Field >= 0)
            spec.Field(row.Field) = row.Text;
        auto s = ParseSignal(spec, TKind::Edf);
        EXPECT_EQ(s->IsLogTransformed(), row.Log);
        // For a recognised signal PhysicalDimension gives the unit from the pattern, which is what
        // a user wants to see. The header still says "Filtered", and that is what BuildFields has
        // to write for the signal to be recognised again.
        if (row.Log) {
            EXPECT_EQ(s->PhysicalDimension(), row.Dimension);
            EXPECT_EQ(s->LogDimension(), row.Dimension);
            EXPECT_DOUBLE_EQ(s->LogScale(), row.Scale);
            EXPECT_DOUBLE_EQ(s->LogFactor(), row.Factor);
            EXPECT_EQ(s->StoredPhysicalDimension(), "Filtered");
            EXPECT_EQ(s->BuildFields().PhysicalDimension(), "Filtered");
        } else {
            // Without the pattern the two dimensions are the same and the log values are empty or
            // 0.
            EXPECT_EQ(s->PhysicalDimension(), s->StoredPhysicalDimension());
            EXPECT_EQ(s->LogDimension(), "");
            EXPECT_EQ(s->LogFactor(), 0);
        }
    }
}

TEST(TCustomEDFSignalInfoTest, LogPrefilteringTextIsRecognised) {
    const std::string text = detail::LogTransformPrefilteringText("uV", 0.0001, 0.001);
    EXPECT_EQ(text, "sign*LN[sign*(uV      )/(0.0001  )]/(0.001   )");
    // The fixed text takes 22 characters and the three slots take 24.
    EXPECT_EQ(text.size(), 46u);
    // "-1.5E-300" has nine characters and does not fit a slot, so the result is an empty text and
    // not a pattern with a wrong number in it.
    EXPECT_EQ(detail::LogTransformPrefilteringText("uV", -1.5e-300, 1), "");
}

TEST(TCustomEDFSignalInfoTest, AssignCopiesValuesFlagsAndTheLogDimension) {
    auto source = ParseSignal(LogSignal(), TKind::Edf, false);
    TEDFPlusSignalInfo copy;
    // The comma is set to show that Assign takes over the source's separator; strictness is copied
    // too.
    copy.SetDecimalSeparator(',');
    copy.Assign(*source);
    EXPECT_FALSE(copy.StrictChecking());
    EXPECT_EQ(copy.DecimalSeparator(), '.');
    EXPECT_EQ(copy.SignalLabel(), "SU");
    // Assign copies the dimension that the source shows, "uV", and not the stored "Filtered". The
    // copy is therefore an ordinary signal, even though it has the prefiltering text of the
    // source.
    EXPECT_EQ(copy.StoredPhysicalDimension(), "uV");
    EXPECT_FALSE(copy.IsLogTransformed());
    EXPECT_EQ(copy.DigitalMinimum(), -32767);
    EXPECT_EQ(copy.Prefiltering(), source->Prefiltering());
    EXPECT_TRUE(copy.AllFieldsValid());
    EXPECT_TRUE(copy.ScalingValid());
    // The values differ from those of a new object, so the copy counts as modified. Assigning one
    // blank object to another changes nothing and leaves the mark off.
    EXPECT_TRUE(copy.Modified());

    TEDFSignalInfo blank;
    TEDFSignalInfo second;
    second.Assign(blank);
    EXPECT_FALSE(second.Modified());
    EXPECT_EQ(InvalidFields(second), InvalidFields(blank));
}

TEST(TCustomEDFSignalInfoTest, BuildFieldsWritesNumbersInEightCharacters) {
    TEDFSignalInfo s;
    s.SetSignalLabel("EEG");
    s.SetPhysicalMinimum(-32767);
    s.SetPhysicalMaximum(123456789);
    s.SetDigitalMinimum(-2048);
    s.SetDigitalMaximum(2047);
    s.SetSamplesPerRecord(100);
    TEDFSignalInfoRaw built = s.BuildFields();
    EXPECT_EQ(built.SignalLabel(), "EEG");
    EXPECT_EQ(built.PhysicalMinimum(), "-32767");
    // Nine digits do not fit into eight characters, so the number is rounded to five digits with
    // an exponent.
    EXPECT_EQ(built.PhysicalMaximum(), "1.2346E8");
    EXPECT_EQ(built.DigitalMinimum(), "-2048");
    EXPECT_EQ(built.DigitalMaximum(), "2047");
    EXPECT_EQ(built.SamplesPerRecord(), "100");
    // A value that does not fit the field even with two digits leaves it empty.
    s.SetPhysicalMinimum(-1.5e-300);
    EXPECT_EQ(s.BuildFields().PhysicalMinimum(), "");
}

// ---------------------------------------------------------------------------------------------
// The fixture builder

TEST(TEdfBuilderTest, WritesFieldsAndLittleEndianRecords) {
    // The two signals give 256 * 3 = 768 header bytes and records of 2 + 3 = 5 samples, or 10
    // bytes.
    TEdfFileSpec spec = MakeEdfPlusSpec({MakeSignal("EEG", 2), MakeAnnotationSignal(3)});
    testing::TEdfRecordSpec record;
    record.Samples = {{-2, 0x1234}};
    // The length is given because the text ends in a NUL, at which a plain conversion would stop.
    record.RawBytes[1] = std::string("+0\x14\x14\0", 5);
    const std::string bytes = testing::BuildEdf(spec, {record, {}});
    ASSERT_EQ(bytes.size(), 768u + 2 * 10);
    EXPECT_EQ(bytes.substr(184, 8), "768     ");
    EXPECT_EQ(bytes.substr(236, 8), "2       ");
    EXPECT_EQ(bytes.substr(252, 4), "2   ");
    // Labels are 16 characters wide and stored one after another, so the second one starts at 256
    // + 16.
    EXPECT_EQ(bytes.substr(256 + 16, 16), PadField("EDF Annotations", 16));
    EXPECT_EQ(testing::SignalFieldText(bytes, 2, 1, ef::SamplesPerRecord), PadField("3", 8));
    // The eight fields before this one take 16 + 80 + 40 + 80 = 216 characters for each signal.
    // That makes 256 + 432 + 8 = 696 for the second signal.
    EXPECT_EQ(testing::SignalFieldOffset(2, 1, ef::SamplesPerRecord),
              256u + 2 * (16 + 80 + 8 * 5 + 80) + 8);
    // The samples are stored with the low byte first: -2 becomes FE FF and 0x1234 becomes 34 12.
    const std::size_t r0 = testing::RecordOffset(2, 5, 0);
    EXPECT_EQ(bytes.substr(r0, 4), std::string("\xfe\xff\x34\x12", 4));
    // Five bytes were given for an annotation signal of six, and the builder fills the rest with
    // zero. A record without any content is zero throughout.
    EXPECT_EQ(bytes.substr(r0 + 4, 6), std::string("+0\x14\x14\0\0", 6));
    EXPECT_EQ(bytes.substr(testing::RecordOffset(2, 5, 1)), std::string(10, '\0'));
}

// ---------------------------------------------------------------------------------------------
// Comparison rules

TEST(TEDFHeaderComparisonTest, RealNumberRules) {
    // The tolerance is relative for large values and absolute near 0: at 1e6 a difference of 1e-11
    // still counts as equal, while 0 and 2e-16 are different.
    EXPECT_TRUE(detail::SameExtended(1, 1 + 1e-17L));
    EXPECT_FALSE(detail::SameExtended(1, 1 + 1e-15L));
    EXPECT_TRUE(detail::SameExtended(0, 1e-16L));
    EXPECT_FALSE(detail::SameExtended(0, 2e-16L));
    EXPECT_TRUE(detail::SameExtended(1e6L, 1e6L + 1e-11L));
    // Two NaN values count as the same, unlike with the == operator, so setting a missing value
    // again is not a change.
    EXPECT_TRUE(detail::SameExtended(std::nanl(""), std::nanl("")));
    EXPECT_FALSE(detail::SameExtended(0, std::nanl("")));

    // This test has the opposite sense: true means different. The limit is relative, so a
    // difference of 1e-13 passes at 1 and one of 1e-7 passes at 1e6.
    EXPECT_FALSE(detail::DoubleChanged(1, 1 + 1e-13));
    EXPECT_TRUE(detail::DoubleChanged(1, 1 + 1e-11));
    EXPECT_FALSE(detail::DoubleChanged(1e6, 1e6 + 1e-7));
    EXPECT_TRUE(detail::DoubleChanged(0, std::nan("")));

    // Whole numbers pass with a small tolerance for rounding. Infinity has no fraction to look at
    // and is refused, which keeps it out of the integer fields.
    EXPECT_TRUE(detail::IsZeroFraction(-3));
    EXPECT_TRUE(detail::IsZeroFraction(5 + 1e-17L));
    EXPECT_FALSE(detail::IsZeroFraction(5.5));
    EXPECT_FALSE(detail::IsZeroFraction(std::numeric_limits<TExtended>::infinity()));
}

// ---------------------------------------------------------------------------------------------
// Robustness: arbitrary bytes in every field never crash, throw or allocate without bound.

TEST(TEDFHeaderRobustnessTest, ArbitraryFieldBytesOnlyClearFlags) {
    // The generator's sequence is fixed by the standard. With a constant seed and plain remainders
    // instead of distributions, every platform gets the same texts and a failure can be repeated.
    std::mt19937 random(20261220);
    const std::string interesting[] = {
        "-1",      "2147483647", "-2147483648", "99999999", "1E4932",
        "-0",      "0x10",       "+5",          "1e",       ".",
        "-.5E-3",  "nan",        "inf",         "\xff\xfe", std::string(1, '\0'),
        "9.59375", "01.02.03",   "29.02.00",    "-32768.0"};
    for (int round = 0; round < 3000; ++round) {
        TEDFFileInfoRaw file;
        TEDFSignalInfoRaw signal;
        for (int f = 0; f < FieldCount; ++f) {
            std::string text;
            // Half of the texts are near misses of numbers and dates, which get further into the
            // parsers than random bytes do.
            if (random() % 2) {
                text = interesting[random() % std::size(interesting)];
            } else {
                // Up to 11 bytes are made, more than the narrow fields hold, so the cutting in
                // SetField is tested as well.
                const std::size_t length = random() % 12;
                for (std::size_t i = 0; i < length; ++i)
                    text += static_cast<char>(random() % 256);
            }
            // The same text goes to field f of both headers, although the fields differ in width
            // and meaning.
            file.SetField(f, text);
            signal.SetField(f, text);
        }
        for (TKind kind : {TKind::Edf, TKind::EdfPlus}) {
            auto fileInfo = NewFileInfo(kind);
            auto signalInfo = NewSignalInfo(kind);
            ASSERT_NO_THROW(fileInfo->ParseFields(file));
            ASSERT_NO_THROW(signalInfo->ParseFields(signal));
            // Turning strictness off parses the same bytes again, so both sets of rules see every
            // text.
            ASSERT_NO_THROW(fileInfo->SetStrictChecking(false));
            ASSERT_NO_THROW(signalInfo->SetStrictChecking(false));
            ASSERT_NO_THROW((void)fileInfo->BuildFields());
            ASSERT_NO_THROW((void)signalInfo->BuildFields());
            (void)signalInfo->IsLogTransformed();
            (void)signalInfo->IsAnnotationSignal();
            // An accepted count must not be negative, since callers use it to create that many
            // signals. The header size must be written exactly when its flag is set.
            if (fileInfo->FieldValid(FileField::SignalCount)) {
                EXPECT_GE(fileInfo->SignalCount(), 0);
                EXPECT_EQ(fileInfo->BuildFields().HeaderBytes().empty(),
                          !fileInfo->FieldValid(FileField::HeaderBytes));
            }
        }
    }
}

} // namespace
} // namespace kestrel::edf
