// EDF+ file objects: creating, saving records with and without onset, opening rules, time
// stamps, the three annotation read modes (one of them on a background thread) and writing the
// annotations back.

#include "common/uStream.h"
#include "edf/uEDF.h"
#include "edf/uThreads.h"
#include "tests/support/TestSupport.h"
#include "tests/support/uEdfBuilder.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace kestrel;
using namespace kestrel::edf;
using namespace kestrel::testing;

namespace {

// A TAL byte string: the time-keeping TAL of the given onset text, then extra TALs.
std::string Tals(const std::string& onset, const std::string& extra = {}) {
    // The NUL that ends a TAL is added as a one-character string because a NUL inside a literal
    // would cut the text short. Tals("+1") gives "+1", 0x14, 0x14, 0: five bytes, with an empty
    // text between the two separators.
    return onset + "\x14\x14" + std::string(1, '\0') + extra;
}

// One annotation TAL with its own onset. Tal("+3", "B", "2") gives "+3", 0x15, "2", 0x14, "B",
// 0x14, 0. The onset is copied as given, sign included, so a test can pass "1.5" to make a
// malformed TAL.
std::string Tal(const std::string& onset, const std::string& text,
                const std::string& duration = {}) {
    std::string tal = onset;
    // The 0x15 mark goes in only together with a duration; without one, the text separator follows
    // the onset directly.
    if (!duration.empty())
        tal += "\x15" + duration;
    tal += "\x14" + text + "\x14" + std::string(1, '\0');
    return tal;
}

// One ordinary signal of 2 samples per record plus an annotation signal of 30 samples; the
// records carry the given TAL bytes.
std::string PlusFile(const std::vector<std::string>& tals, const std::string& reserved = "EDF+C",
                     const std::string& duration = "1", const std::string& ordinarySamples = "2") {
    // The annotation signal's 30 samples are 60 bytes per record, the room that the TAL strings of
    // each record have to share.
    auto spec = MakeEdfPlusSpec({MakeSignal("EEG", 2), MakeAnnotationSignal(30)});
    // The reserved text, the duration and the sample count are plain header text, so a test can
    // combine values that break the rules of the format.
    spec.Reserved = reserved;
    spec.DataRecordDuration = duration;
    spec.Signals[0].SamplesPerRecord = ordinarySamples;
    std::vector<TEdfRecordSpec> records;
    for (std::size_t r = 0; r < tals.size(); ++r) {
        TEdfRecordSpec record;
        // The first sample holds the record number. Tests compare it with RecordBuffer()[0] after
        // LoadRecord to prove that the right record was loaded.
        record.Samples = {{static_cast<std::int16_t>(r), static_cast<std::int16_t>(-1)}};
        // Key 1 is the index of the annotation signal in the spec above, so the bytes end up there
        // and not in the EEG samples.
        record.RawBytes[1] = tals[r];
        records.push_back(record);
    }
    return BuildEdf(spec, records);
}

// Opens the file at path read-only, in the annotation read mode given (when one is).
void OpenReadOnly(TEDFplusFile& file, const std::string& path,
                  std::optional<TAnnotationReadMode> mode = std::nullopt) {
    // Name, read-only flag and read mode are all set before Open, since WhileOpening and
    // Background already act on the mode during that call. Without a mode the file keeps its
    // default.
    file.SetFileName(path);
    file.SetReadOnly(true);
    if (mode)
        file.SetAnnotationReadMode(*mode);
    file.Open();
}

// The ordinary signal of a new EDF+ file (2 samples per record) and the size of its annotation
// signal; then the header is written.
void DescribeSignalsAndWriteHeader(TEDFplusFile& file, int talSamples) {
    // Signal 0 is the ordinary signal and signal 1 the annotation signal that CreateNew(1, true)
    // added behind it. Both are described before WriteHeader, which puts their values into the
    // file.
    auto& s = file.Signals(0);
    s.SetSignalLabel("EEG");
    s.SetPhysicalDimension("uV");
    s.SetPhysicalMinimum(-100);
    s.SetPhysicalMaximum(100);
    s.SetDigitalMinimum(-32768);
    s.SetDigitalMaximum(32767);
    s.SetSamplesPerRecord(2);
    file.Signals(1).SetSamplesPerRecord(talSamples);
    file.WriteHeader();
}

// A new EDF+ file on disk with one ordinary signal (2 samples per 1 s record).
void StartNew(TEDFplusFile& file, const std::string& path, bool continuous, int talSamples = 30) {
    // Leaves a file that is open and has its header but no records yet. The date is a day number
    // and the time a fraction of a day, so 0.5 is noon. With the default talSamples of 30 each
    // record has 60 bytes for TALs.
    file.SetFileName(path);
    file.CreateNew(1, true);
    auto& info = file.FileInfo();
    info.SetPatientId("X X X X");
    info.SetRecordingId("Startdate X X X X");
    info.SetStartDate(40000);
    info.SetStartTimeOfDay(0.5);
    info.SetDataRecordDuration(1);
    info.SetContinuous(continuous);
    DescribeSignalsAndWriteHeader(file, talSamples);
    // A fatal assertion leaves only this helper; the calling test would go on with its next line.
    ASSERT_TRUE(file.IsOpen());
}

// Clears the whole buffer, the annotation signal's part included, then stores value and -value as
// the two samples of signal 0. Records filled with different values can be told apart when read
// back.
void FillRecord(TEDFplusFile& file, int value) {
    auto& buffer = file.RecordBuffer();
    std::fill(buffer.begin(), buffer.end(), std::int16_t{0});
    buffer[0] = static_cast<std::int16_t>(value);
    buffer[1] = static_cast<std::int16_t>(-value);
}

// Parallel vectors: the same index in all four belongs to the same annotation, in the order of the
// list.
struct TSeen {
    std::vector<std::string> Texts;
    std::vector<TExtended> Onsets;
    std::vector<TExtended> Durations;
    std::vector<int> Ordinals;
};

// Walks the list with its own cursor, so Current() moves away from wherever the caller had left
// it. If First() returns false the result is empty. In the on-demand mode the walk also brings in
// records that were not decoded before.
TSeen AllAnnotations(TEDFplusFile& file) {
    TSeen seen;
    auto& list = file.Annotations();
    for (bool ok = list.First(); ok; ok = list.Next()) {
        seen.Texts.push_back(list.Current()->Text());
        seen.Onsets.push_back(list.Current()->Onset());
        seen.Durations.push_back(list.Current()->Duration());
        seen.Ordinals.push_back(list.Current()->SignalOrdinal());
    }
    return seen;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Creating

TEST(TEDFplusFileTest, CreateNewChecksTheExtension) {
    // Mixed case, another extension and no extension are all refused, while other tests here
    // create files ending in ".edf" and ".EDF".
    TTempDir dir;
    for (const char* name : {"a.Edf", "a.eDF", "a.rec", "a"}) {
        SCOPED_TRACE(name);
        TEDFplusFile file;
        file.SetFileName(dir.File(name));
        EXPECT_THROW(file.CreateNew(1, true), EEDFPlusFileNameExt);
    }
    // A file held in memory is exempt from the extension rule, so the same call succeeds with a
    // name that has no extension.
    TEDFplusFile memory;
    memory.SetInMemory(true);
    memory.SetFileName("no extension");
    EXPECT_NO_THROW(memory.CreateNew(1, true));
}

// Asking for 3 signals gives 4: the annotation signal is appended as signal 3. Its default of 10
// samples is 20 bytes of TALs per record.
TEST(TEDFplusFileTest, NewFileHasAnAnnotationSignalAndIsContinuous) {
    TTempDir dir;
    TEDFplusFile file;
    file.SetFileName(dir.File("new.EDF"));
    // Switched off before CreateNew on purpose: the checks at the end show that the header parts
    // made by CreateNew do not take over the file's relaxed setting.
    file.SetStrictChecking(false);
    file.CreateNew(3, true);
    ASSERT_EQ(file.SignalsCount(), 4);
    EXPECT_EQ(file.Signals(3).SignalLabel(), "EDF Annotations");
    EXPECT_EQ(file.Signals(3).SamplesPerRecord(), 10);
    EXPECT_EQ(file.Signals(3).DigitalMinimum(), -32768);
    EXPECT_EQ(file.Signals(3).DigitalMaximum(), 32767);
    EXPECT_EQ(file.FileInfo().Reserved(), "EDF+C");
    EXPECT_EQ(file.AnnotationSignals(), std::vector<int>{3});
    // The new header parts keep the strict rule.
    EXPECT_TRUE(file.FileInfo().StrictChecking());
    EXPECT_TRUE(file.Signals(0).StrictChecking());
}

TEST(TEDFplusFileTest, SaveRecordWithOnsetChecksRecordZeroAndContinuity) {
    TTempDir dir;
    TEDFplusFile file;
    StartNew(file, dir.File("c.edf"), true);
    FillRecord(file, 1);
    // Record 0 has to start within the first second, from 0 up to but not including 1. Both ends
    // are probed from outside, then 0.5 is accepted and becomes the base for the later records.
    EXPECT_THROW(file.SaveRecord(0, 1.0L), EDataFileInvalidBlock0Onset);
    EXPECT_THROW(file.SaveRecord(0, -0.1L), EDataFileInvalidBlock0Onset);
    file.SaveRecord(0, 0.5L);
    EXPECT_EQ(file.FileInfo().FirstRecordOnset(), 0.5L);
    file.SaveRecord(1, 1.5L);
    // Without onset, a continuous record follows from record 0.
    file.SaveRecord(2);
    // Onset of record 0 plus two records of 1 s: 0.5 + 2 = 2.5.
    EXPECT_EQ(file.Annotations().Block(2)->Onset(), 2.5L);
    // Record 3 of a continuous file must start at 0.5 + 3 = 3.5, so 3.0 is refused. The refused
    // call adds nothing: the next one still writes record 3 and the count ends at 4.
    EXPECT_THROW(file.SaveRecord(3, 3.0L), EDataFileContinuous);
    EXPECT_NO_THROW(file.SaveRecord(3, 3.5L));
    EXPECT_EQ(file.FileInfo().DataRecordCount(), 4);
}

TEST(TEDFplusFileTest, SaveRecordWithoutOnsetNeedsAContinuousFileOrAnExistingBlock) {
    TTempDir dir;
    TEDFplusFile file;
    // In a discontinuous file an onset cannot be worked out from the record number. It has to come
    // from the caller or from a block that the annotation list already holds.
    StartNew(file, dir.File("d.edf"), false);
    FillRecord(file, 1);
    EXPECT_THROW(file.SaveRecord(0), EDataFileNotContinuous);
    file.SaveRecord(0, 0);
    file.SaveRecord(1, 7);
    EXPECT_THROW(file.SaveRecord(2), EDataFileNotContinuous);
    // The block supplies the onset 20 for record 2, so the very call that raised just before now
    // succeeds.
    ASSERT_TRUE(file.Annotations().AddBlock(2, 20));
    EXPECT_NO_THROW(file.SaveRecord(2));
    // Records 0 to 2 exist by now, so record 9 would leave a gap behind the end of the file. The
    // explicit onset does not help.
    EXPECT_THROW(file.SaveRecord(9, 30), EDataFileReadData);
}

TEST(TEDFplusFileTest, SaveRecordOnAReadOnlyFileRaises) {
    TTempDir dir;
    const std::string path = dir.File("r.edf");
    WriteBytes(path, PlusFile({Tals("+0"), Tals("+1")}));
    TEDFplusFile file;
    OpenReadOnly(file, path);
    ASSERT_TRUE(file.IsValid());
    // The overloads with and without onset are both tried, as each is an entry point of its own
    // and has to refuse a read-only file.
    EXPECT_THROW(file.SaveRecord(0), EDataFileReadOnly);
    EXPECT_THROW(file.SaveRecord(0, 0), EDataFileReadOnly);
}

// ---------------------------------------------------------------------------------------------
// Opening rules

TEST(TEDFplusFileTest, ZeroDurationRules) {
    // A record duration of 0 is accepted only when the file is discontinuous and the ordinary
    // signal has one sample per record. Each of the two failing rows breaks just one of these
    // conditions.
    struct TRow {
        const char* Name;
        const char* Reserved;
        const char* OrdinarySamples;
        bool Valid;
    };
    const TRow rows[] = {
        {"discontinuous, 1 sample", "EDF+D", "1", true},
        {"continuous, 1 sample", "EDF+C", "1", false},
        {"discontinuous, 2 samples", "EDF+D", "2", false},
    };
    TTempDir dir;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        const std::string path = dir.File("z.edf");
        WriteBytes(path,
                   PlusFile({Tals("+0"), Tals("+5")}, row.Reserved, "0", row.OrdinarySamples));
        TEDFplusFile file;
        OpenReadOnly(file, path);
        EXPECT_EQ(file.IsValid(), row.Valid);
        // The complaint has to be attached to the duration field itself, not merely make the file
        // invalid as a whole.
        EXPECT_EQ(file.FileInfo().FieldValid(FileField::DataRecordDuration), row.Valid);
    }
}

TEST(TEDFplusFileTest, FirstOnsetOutsideTheFirstSecondIsReported) {
    struct TRow {
        const char* Name;
        std::string Record0;
        bool OutOfRange;
    };
    // The first two rows move only the onset of record 0. The third has a valid onset of 0 but
    // puts a text into the first TAL, where the empty text of the time-keeping TAL belongs, and is
    // reported with the same problem.
    const TRow rows[] = {
        {"onset 0.25", Tals("+0.25"), false},
        {"onset 1.2", Tals("+1.2"), true},
        {"text in the first TAL", Tal("+0", "Lights off"), true},
    };
    TTempDir dir;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        const std::string path = dir.File("f.edf");
        // Marked discontinuous because record 1 starts at 2.2 s, which does not follow on from
        // every row's record 0 after 1 s.
        WriteBytes(path, PlusFile({row.Record0, Tals("+2.2")}, "EDF+D"));
        TEDFplusFile file;
        OpenReadOnly(file, path);
        // The problem is only noted in the status; the file remains valid and can be used.
        EXPECT_TRUE(file.IsValid());
        EXPECT_EQ(file.Status().Contains(TEDFFileProblem::firstOnsetOutOfRange), row.OutOfRange);
    }
}

// A file whose annotation signals are signals 0 and 2, with one ordinary signal between them.
// Record r carries first[r] in the first annotation signal and second[r] in the second.
std::string TwoAnnotationSignalFile(const std::vector<std::string>& first,
                                    const std::vector<std::string>& second) {
    // Both annotation signals have 20 samples, 40 bytes per record. The loop runs over first and
    // indexes second with the same r, so second must have at least as many entries.
    auto spec =
        MakeEdfPlusSpec({MakeAnnotationSignal(20), MakeSignal("EEG", 2), MakeAnnotationSignal(20)});
    std::vector<TEdfRecordSpec> records;
    for (std::size_t r = 0; r < first.size(); ++r) {
        TEdfRecordSpec record;
        // The annotation signals get empty sample lists because their content comes from RawBytes,
        // keyed by the signal indexes 0 and 2.
        record.Samples = {{}, {static_cast<std::int16_t>(r), 0}, {}};
        record.RawBytes[0] = first[r];
        record.RawBytes[2] = second[r];
        records.push_back(record);
    }
    return BuildEdf(spec, records);
}

// The TAL errors of the first annotation signal of a record stay with the record after the
// second signal has been decoded, both when the file reads a record on demand and when it reads
// all annotations.
TEST(TEDFplusFileTest, RecordsKeepTheTALErrorsOfEveryAnnotationSignal) {
    TTempDir dir;
    const std::string path = dir.File("two.edf");
    // Record 1: its first signal holds an onset without sign after the time-keeping TAL.
    WriteBytes(path,
               TwoAnnotationSignalFile({Tals("+0"), Tals("+1", Tal("1.5", "Lost")), Tals("+2")},
                                       {Tal("+0.5", "A"), Tal("+1.25", "B"), Tal("+2.5", "C")}));
    for (const auto mode : {TAnnotationReadMode::OnDemand, TAnnotationReadMode::WhileOpening}) {
        SCOPED_TRACE(static_cast<int>(mode));
        TEDFplusFile file;
        file.SetFileName(path);
        file.SetReadOnly(true);
        file.SetAnnotationReadMode(mode);
        std::vector<std::pair<std::int32_t, std::int32_t>> told; // (record, ordinal)
        // Installed before Open, because in the WhileOpening mode the records are decoded, and
        // their errors told, during that call.
        file.Annotations().SetOnTALError(
            [&](auto&, auto*, std::int32_t record, TTALStatus, const std::string&,
                std::int32_t ordinal) { told.emplace_back(record, ordinal); });
        file.Open();
        ASSERT_TRUE(file.IsValid());
        ASSERT_EQ(file.AnnotationSignals(), (std::vector<int>{0, 2}));
        auto& list = file.Annotations();
        // In the on-demand mode this request is what decodes record 1, as opening reads only the
        // first and last record. In the other mode the block is already there.
        const auto* block = list.Block(1);
        ASSERT_NE(block, nullptr);
        // Errors() sums up the whole record, while SignalErrors(n) keeps those of annotation
        // signal n apart. The bad onset must show in the total and under 0, and must not spread to
        // 1.
        EXPECT_TRUE(block->Errors().Contains(TTALStatus::BadOnset));
        EXPECT_TRUE(block->SignalErrors(0).Contains(TTALStatus::BadOnset));
        EXPECT_TRUE(block->SignalErrors(1).Empty());
        // The time-keeping TAL stands before the malformed one, so the record still gets its
        // onset.
        EXPECT_EQ(block->Onset(), 1);
        EXPECT_TRUE(list.Block(0)->Errors().Empty());
        EXPECT_TRUE(list.Block(2)->Errors().Empty());
        // Exactly one call for record 1 and ordinal 0: the error is not told again when the second
        // signal of the record is decoded.
        EXPECT_EQ(told, (std::vector<std::pair<std::int32_t, std::int32_t>>{{1, 0}}));
        // The second signal's annotation of that record is still read.
        const auto seen = AllAnnotations(file);
        // "Lost" is missing because its TAL has no valid onset. The ordinals are 1 although the
        // signal index is 2, since ordinals count the annotation signals only.
        EXPECT_EQ(seen.Texts, (std::vector<std::string>{"A", "B", "C"}));
        EXPECT_EQ(seen.Ordinals, (std::vector<int>{1, 1, 1}));
    }
}

TEST(TEDFplusFileTest, UnreadableTalsMakeTheFileInvalid) {
    TTempDir dir;
    const std::string path = dir.File("u.edf");
    // No data record at all.
    WriteBytes(path, PlusFile({}));
    TEDFplusFile file;
    OpenReadOnly(file, path);
    EXPECT_FALSE(file.IsValid());
    // With no record there is no time-keeping TAL to read, and this is the problem the status
    // names.
    EXPECT_TRUE(file.Status().Contains(TEDFFileProblem::talUnreadable));
}

TEST(TEDFplusFileTest, OpeningReadsTheOnsetsOfTheFirstAndLastRecordOnly) {
    TTempDir dir;
    const std::string path = dir.File("o.edf");
    WriteBytes(path, PlusFile({Tals("+0.5"), Tals("+3"), Tals("+4", Tal("+4.5", "x")), Tals("+9")},
                              "EDF+D"));
    TEDFplusFile file;
    OpenReadOnly(file, path);
    ASSERT_TRUE(file.IsValid());
    auto& list = file.Annotations();
    // BlockExists only looks and does not decode, unlike Block(). Asking for Block(1) here would
    // load the record and defeat the check.
    EXPECT_TRUE(list.BlockExists(0));
    EXPECT_TRUE(list.BlockExists(3));
    EXPECT_FALSE(list.BlockExists(1));
    EXPECT_EQ(file.FileInfo().FirstRecordOnset(), 0.5L);
    // Header start 04.05.06 on 01.02.03, advanced by the onset of record 0.
    auto start = file.FileInfo().StartTimeStamp();
    EXPECT_NEAR(static_cast<double>(start->Seconds()), 4 * 3600 + 5 * 60 + 6.5, 1e-9);
    // End of a discontinuous file: header start + last onset + duration.
    auto end = file.FileInfo().RecordedEndTimeStamp();
    // The last record starts at 9 s and lasts 1 s, so it ends 10 s after the header start. The
    // start stamp already includes the 0.5 s of record 0, which leaves 9.5.
    EXPECT_NEAR(static_cast<double>(end->SecondsSince(*start)), 9.5, 1e-9);
    // LoadRecord decodes a missing block.
    file.LoadRecord(2);
    EXPECT_TRUE(list.BlockExists(2));
    EXPECT_EQ(list.Block(2)->Onset(), 4);
    EXPECT_EQ(file.RecordBuffer()[0], 2);
}

// ---------------------------------------------------------------------------------------------
// Time stamps of a new file

TEST(TEDFplusFileTest, SettingTheStartKeepsItsFractionInRecordZero) {
    TEDFplusFile file;
    file.SetInMemory(true);
    file.CreateNew(1, true);
    // One o'clock on day 40000 plus a quarter of a second. The header has whole seconds only, so
    // the 0.25 s must be kept elsewhere.
    auto stamp = common::MakeHPDateTime(40000, 3600 * common::PicosecondsPerSecond +
                                                   common::PicosecondsPerSecond / 4);
    file.FileInfo().SetStartTimeStamp(stamp);
    // The header's share is the whole seconds: 3600 s is 1/24 of a day. The remaining 0.25 s
    // becomes the onset of block 0, and StartTimeStamp() joins the two again.
    EXPECT_DOUBLE_EQ(file.FileInfo().StartDateTime(), 40000 + 1.0 / 24);
    ASSERT_NE(file.Annotations().Block(0), nullptr);
    EXPECT_EQ(file.Annotations().Block(0)->Onset(), 0.25L);
    EXPECT_TRUE(
        file.FileInfo().StartTimeStamp()->Compare(*stamp, common::THPCompareOperator::Equal));
    // The annotation list counts from the whole seconds of the start, as the TAL onsets do.
    ASSERT_TRUE(file.Annotations().StartTime());
    EXPECT_EQ(file.Annotations().StartTime()->Day(), 40000);
    EXPECT_EQ(file.Annotations().StartTime()->TimeOfDay(), 3600 * common::PicosecondsPerSecond);
}

// A start with a sub-second part: the header holds 04.05.06 and record 0 the onset 0.25. The TAL
// onsets count from 04:05:06, so an annotation at +1.5 is at 04:05:07.5, and 04:05:07.35 lies in
// record 1 (1.25 to 2.25 s after the header start).
TEST(TEDFplusFileTest, SubSecondStartGivesAbsoluteAnnotationTimes) {
    TTempDir dir;
    const std::string path = dir.File("sub.edf");
    WriteBytes(path, PlusFile({Tals("+0.25"), Tals("+1.25", Tal("+1.5", "A")),
                               Tals("+2.25", Tal("+3", "B", "2")), Tals("+3.25")}));
    TEDFplusFile file;
    OpenReadOnly(file, path, TAnnotationReadMode::WhileOpening);
    ASSERT_TRUE(file.IsValid());
    auto& list = file.Annotations();
    // Turns seconds of the day on day 37653 into a time stamp. Rounding to whole milliseconds
    // first keeps binary fractions such as that of 1.35 from shifting the result by some
    // picoseconds.
    const auto at = [](double secondsOfDay) {
        // Whole milliseconds are enough for the times below.
        return common::MakeHPDateTime(37653, std::llround(secondsOfDay * 1000) *
                                                 (common::PicosecondsPerSecond / 1000));
    };
    const double header = 4 * 3600 + 5 * 60 + 6;
    const auto expectAt = [&](const common::IHPDateTimePtr& stamp, double secondsOfDay) {
        ASSERT_TRUE(stamp);
        EXPECT_NEAR(static_cast<double>(stamp->SecondsSince(*at(secondsOfDay))), 0, 1e-9);
    };
    ASSERT_EQ(file.FileInfo().StartDate(), 37653); // 01.02.03
    // The two starts differ by design: the file's start includes the onset of record 0, the list's
    // start does not. Adding an annotation onset to the file's start would count the 0.25 s twice.
    expectAt(file.FileInfo().StartTimeStamp(), header + 0.25);
    expectAt(list.StartTime(), header);
    const auto seen = AllAnnotations(file);
    EXPECT_EQ(seen.Texts, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(seen.Onsets, (std::vector<TExtended>{1.5L, 3}));
    ASSERT_EQ(list.AnnotationCount(), 2);
    expectAt(list.Annotation(0)->TimeStamp(), header + 1.5);
    expectAt(list.Annotation(1)->TimeStamp(), header + 3);
    expectAt(list.FirstAnnotationTime(), header + 1.5);
    struct TProbe {
        double Seconds; // after the header start
        std::int32_t Record;
    };
    // The probes lie close to the record limits at 1.25, 2.25 and 3.25 s. Counted from the
    // sub-second start instead, 1.35 would become 1.1 and fall into record 0, and 2.3 would become
    // 2.05 and fall into record 1.
    for (const auto& probe :
         {TProbe{0.25, 0}, TProbe{1.2, 0}, TProbe{1.35, 1}, TProbe{2.3, 2}, TProbe{3.5, 3}}) {
        SCOPED_TRACE(probe.Seconds);
        EXPECT_EQ(list.BlockAtTime(*at(header + probe.Seconds)), probe.Record);
    }
    // Four records of 1 s end at 04:05:10.25; annotation B lasts until 04:05:11.
    expectAt(file.FileInfo().RecordedEndTimeStamp(), header + 4.25);
    // The recorded end stops with the last record, 3.25 + 1 = 4.25 s. This one also covers
    // annotations, so B, which starts at 3 s and lasts 2 s, moves it to 5 s.
    expectAt(file.FileInfo().EndTimeStamp(), header + 5);
}

// Written and read back, an annotation keeps its absolute time when the start has a sub-second
// part: the list of a new file counts from the whole seconds of the start too.
TEST(TEDFplusFileTest, SubSecondStartRoundTripsAnnotationTimes) {
    TTempDir dir;
    const std::string path = dir.File("subw.edf");
    const auto headerStart = common::MakeHPDateTime(40000, 3600 * common::PicosecondsPerSecond);
    const auto start = common::MakeHPDateTime(*headerStart, 0.25L);
    {
        // This block never calls WriteAnnotations: the annotation reaches the disk when the file
        // object is destroyed at the closing brace, before the file is opened again below.
        TEDFplusFile file;
        file.SetFileName(path);
        file.CreateNew(1, true);
        auto& info = file.FileInfo();
        info.SetPatientId("X X X X");
        info.SetRecordingId("Startdate X X X X");
        // Takes the place of the separate date and time setters used in StartNew, which would not
        // carry the quarter second.
        info.SetStartTimeStamp(start);
        info.SetDataRecordDuration(1);
        DescribeSignalsAndWriteHeader(file, 30);
        ASSERT_TRUE(file.IsOpen());
        for (int i = 0; i < 3; ++i) {
            FillRecord(file, i);
            // The onsets repeat the fraction of the start: 0.25, 1.25 and 2.25. Record 0 is what
            // brings the 0.25 s back on reading, since the header cannot hold it.
            file.SaveRecord(i, i + 0.25L);
        }
        // The last two arguments are the duration and the onset. The onset counts from the header
        // start, so 1.5 lies in record 1, which runs from 1.25 to 2.25 s.
        ASSERT_GE(file.Annotations().Add(1, "A", 0, 0, 1.5L), 0);
        const auto* a = file.Annotations().Annotation(0);
        EXPECT_NEAR(static_cast<double>(a->TimeStamp()->SecondsSince(*headerStart)), 1.5, 1e-9);
    }
    TEDFplusFile file;
    OpenReadOnly(file, path, TAnnotationReadMode::WhileOpening);
    ASSERT_TRUE(file.IsValid());
    EXPECT_TRUE(
        file.FileInfo().StartTimeStamp()->Compare(*start, common::THPCompareOperator::Equal));
    auto& list = file.Annotations();
    ASSERT_EQ(list.AnnotationCount(), 1);
    EXPECT_EQ(list.Annotation(0)->Onset(), 1.5L);
    EXPECT_NEAR(static_cast<double>(list.Annotation(0)->TimeStamp()->SecondsSince(*headerStart)),
                1.5, 1e-9);
    EXPECT_EQ(list.BlockAtTime(*common::MakeHPDateTime(*headerStart, 1.35L)), 1);
}

TEST(TEDFplusFileTest, DurationIsPassedToTheAnnotationList) {
    TEDFplusFile file;
    file.SetInMemory(true);
    file.CreateNew(1, true);
    // Changing the header field must reach the list at once, without a header being written or a
    // record saved.
    file.FileInfo().SetDataRecordDuration(2.5L);
    EXPECT_EQ(file.Annotations().RecordDuration(), 2.5L);
}

// ---------------------------------------------------------------------------------------------
// Writing annotations

TEST(TEDFplusFileTest, RoundTripOfAwkwardAnnotationsInADiscontinuousFile) {
    TTempDir dir;
    const std::string path = dir.File("round.edf");
    // Multi-byte UTF-8 text as escapes. The blanks also end the hex escapes, which would otherwise
    // take in any hex digits that follow.
    const std::string chinese = "\xe6\xb5\x8b\xe8\xaf\x95 \xe2\x80\x94 test";
    // 200 bytes of text alone exceed the 120 bytes of TAL space in a record, whatever else the
    // record holds.
    const std::string tooLong(200, 'L');
    // Record onsets with uneven gaps, none smaller than the 1 s duration, so the records do not
    // overlap.
    const std::vector<TExtended> onsets{0, 2, 3.5L, 10, 11};
    {
        TEDFplusFile file;
        StartNew(file, path, false, 60); // 120 bytes of TALs per record
        for (std::size_t r = 0; r < onsets.size(); ++r) {
            FillRecord(file, static_cast<int>(r) + 1);
            file.SaveRecord(static_cast<std::int64_t>(r), onsets[r]);
        }
        auto& list = file.Annotations();
        // The cases are a multi-byte text, blanks at both ends together with a duration, an empty
        // text, and several annotations sharing one record. Each must survive writing and
        // decoding.
        EXPECT_GE(list.Add(0, chinese, 0, 0, 0.1L), 0);
        EXPECT_GE(list.Add(1, "  blanks at both ends  ", 0, 1.5L, 2), 0);
        EXPECT_GE(list.Add(1, "", 0, 0, 2.2L), 0);
        for (int k = 0; k < 5; ++k)
            EXPECT_GE(list.Add(3, "n" + std::to_string(k), 0, 0, 10 + k * 0.1L), 0);
        // Record 4 cannot hold this one: it stays out of the file, but the record keeps its
        // onset and the other records are written.
        EXPECT_GE(list.Add(4, tooLong, 0, 0, 11), 0);
        // False means that at least one annotation was left out, not that nothing was written. The
        // single message below names the only one missing.
        EXPECT_FALSE(file.WriteAnnotations());
        const auto entries = file.ErrorMessages().Entries();
        ASSERT_EQ(entries.size(), 1u) << file.ErrorMessages().Text();
        EXPECT_EQ(entries[0].Message,
                  "Annotation \"" + tooLong + "\" at 11 s does not fit into data record 4");
    }
    TEDFplusFile back;
    back.SetFileName(path);
    back.SetReadOnly(true);
    back.SetAnnotationReadMode(TAnnotationReadMode::WhileOpening);
    back.Open();
    ASSERT_TRUE(back.IsValid()) << back.Status().Empty();
    EXPECT_FALSE(back.FileInfo().Continuous());
    EXPECT_EQ(back.FileInfo().DataRecordCount(), 5);
    EXPECT_FALSE(back.AnnotationErrors().HasErrors()) << back.AnnotationErrors().Text();
    for (std::size_t r = 0; r < onsets.size(); ++r) {
        SCOPED_TRACE(r);
        ASSERT_NE(back.Annotations().Block(static_cast<std::int32_t>(r)), nullptr);
        // Record 4 is part of this check too: its onset of 11 must be in the file although its
        // annotation was dropped.
        EXPECT_EQ(back.Annotations().Block(static_cast<std::int32_t>(r))->Onset(), onsets[r]);
        back.LoadRecord(static_cast<std::int64_t>(r));
        // Writing TALs must leave the ordinary signal alone, so each record still has the value
        // that FillRecord gave it, r + 1.
        EXPECT_EQ(back.RecordBuffer()[0], static_cast<std::int16_t>(r + 1));
    }
    const TSeen seen = AllAnnotations(back);
    // The decoder trims the texts.
    const std::vector<std::string> texts{chinese, "blanks at both ends", "", "n0", "n1", "n2", "n3",
                                         "n4"};
    ASSERT_EQ(seen.Texts.size(), texts.size());
    // Sorted by onset: 0.1, 2, 2.2, 10, 10.1, ...
    EXPECT_EQ(seen.Texts, texts);
    // Compared with a tolerance because 0.1 and 10.4 have no exact binary value. The record onsets
    // above are exact in binary and can be compared directly.
    EXPECT_NEAR(static_cast<double>(seen.Onsets[0]), 0.1, 1e-12);
    EXPECT_NEAR(static_cast<double>(seen.Durations[1]), 1.5, 1e-12);
    EXPECT_NEAR(static_cast<double>(seen.Onsets[7]), 10.4, 1e-12);
    // The end follows the last record's onset.
    auto end = back.FileInfo().EndTimeStamp();
    // The last record starts at 11 s and lasts 1 s, which gives 12. Five records laid end to end
    // would give only 5.
    EXPECT_NEAR(static_cast<double>(end->SecondsSince(*back.FileInfo().StartTimeStamp())), 12,
                1e-9);
}

TEST(TEDFplusFileTest, OverlappingRecordsEndReadingAllAnnotations) {
    TTempDir dir;
    const std::string path = dir.File("overlap.edf");
    // Record 1 lasts from 2 to 3 s, but record 2 starts at 2.5 s, inside it.
    WriteBytes(path, PlusFile({Tals("+0"), Tals("+2"), Tals("+2.5"), Tals("+9")}, "EDF+D"));
    TEDFplusFile file;
    OpenReadOnly(file, path, TAnnotationReadMode::WhileOpening);
    // The wrong order is an annotation error and leaves the file valid. There is a single entry
    // for it, as reading stops there.
    EXPECT_TRUE(file.IsValid());
    const auto entries = file.AnnotationErrors().Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Message, "Data records are not ordered in time");
    EXPECT_EQ(entries[0].Code, 1000);
}

TEST(TEDFplusFileTest, ReadOnlyDestructionWritesNothing) {
    TTempDir dir;
    const std::string path = dir.File("ro.edf");
    const std::string bytes = PlusFile({Tals("+0"), Tals("+1")});
    WriteBytes(path, bytes);
    {
        TEDFplusFile file;
        OpenReadOnly(file, path);
        ASSERT_TRUE(file.IsValid());
        // The list of a read-only file still accepts changes in memory. The comparison after the
        // block shows that destruction does not carry them to the disk.
        EXPECT_GE(file.Annotations().Add(1, "not written", 0, 0, 1.2L), 0);
    }
    EXPECT_EQ(ReadBytes(path), bytes);
}

TEST(TEDFplusFileTest, ABlockOnePastTheEndIsAppendedAsARecord) {
    TTempDir dir;
    const std::string path = dir.File("append.edf");
    WriteBytes(path, PlusFile({Tals("+0"), Tals("+1")}));
    {
        TEDFplusFile file;
        file.SetFileName(path);
        file.Open();
        ASSERT_TRUE(file.IsValid());
        // The file has records 0 and 1, so block 2 is exactly one past the end. No SaveRecord
        // follows; the record is created when the annotations are written on destruction.
        ASSERT_TRUE(file.Annotations().AddBlock(2, 2));
        EXPECT_GE(file.Annotations().Add(2, "appended", 0, 0, 2.5L), 0);
        // Added after "appended" but expected before it when read back, because the list is
        // ordered by onset and not by the order of adding.
        EXPECT_GE(file.Annotations().Add(0, "early", 0, 0, 0.5L), 0);
    }
    TEDFplusFile back;
    back.SetFileName(path);
    back.SetReadOnly(true);
    back.SetAnnotationReadMode(TAnnotationReadMode::WhileOpening);
    back.Open();
    ASSERT_TRUE(back.IsValid());
    EXPECT_EQ(back.FileInfo().DataRecordCount(), 3);
    EXPECT_EQ(AllAnnotations(back).Texts, (std::vector<std::string>{"early", "appended"}));
    back.LoadRecord(2);
    // The appended record never had samples of its own, so its ordinary signal reads as zero.
    EXPECT_EQ(back.RecordBuffer()[0], 0);
}

namespace {

// A continuous file of two 1 s records with the default TAL area (20 bytes a record): "A" at
// 0.5 s in record 0 and "K" at 1.5 s in record 1, written by the library itself.
void WriteTwoAnnotatedRecords(const std::string& path) {
    TEDFplusFile file;
    StartNew(file, path, true, 10);
    for (int r = 0; r < 2; ++r) {
        FillRecord(file, r + 1);
        // Saving without onset works because the file is continuous: the records start at 0 and 1
        // s.
        file.SaveRecord(r);
    }
    ASSERT_GE(file.Annotations().Add(0, "A", 0, 0, 0.5L), 0);
    ASSERT_GE(file.Annotations().Add(1, "K", 0, 0, 1.5L), 0);
    ASSERT_TRUE(file.WriteAnnotations()) << file.ErrorMessages().Text();
}

// Returns the first annotation with exactly this text, or nullptr if there is none. The list keeps
// ownership, so the pointer must not be deleted.
const TEDFPlusAnnotation* FindAnnotation(TEDFplusFile& file, const std::string& text) {
    for (std::int32_t i = 0; i < file.Annotations().AnnotationCount(); ++i)
        if (file.Annotations().Annotation(i)->Text() == text)
            return file.Annotations().Annotation(i);
    return nullptr;
}

// Opens the file writable with every annotation read.
void OpenWritable(TEDFplusFile& file, const std::string& path) {
    // The read-only flag is left alone, so changes can be written, also when the object is
    // destroyed. Reading everything first lets a test find annotations of any record.
    file.SetFileName(path);
    file.SetAnnotationReadMode(TAnnotationReadMode::WhileOpening);
    file.Open();
    ASSERT_TRUE(file.IsValid());
}

} // namespace

// "+0" 20 20 0 and "+0.5" 20 "A" 20 0 leave 7 of the 20 bytes of record 0: a 30-character text
// cannot go in, an annotation at the record's onset (2 bytes in the time-keeping TAL) can.
TEST(TEDFplusFileTest, AnnotationsThatDoNotFitLeaveTheRecordsAnnotationsInPlace) {
    TTempDir dir;
    const std::string path = dir.File("full.edf");
    WriteTwoAnnotatedRecords(path);
    const std::string tooLong = "thirty characters of a comment";
    ASSERT_EQ(tooLong.size(), 30u);
    {
        TEDFplusFile file;
        OpenWritable(file, path);
        ASSERT_EQ(AllAnnotations(file).Texts, (std::vector<std::string>{"A", "K"}));
        // Needs 38 bytes: "+0.25" is 5, the text 30, and the two separators and the NUL 3. "B" is
        // added after it on purpose, to show that one annotation that does not fit does not hold
        // back the next.
        ASSERT_GE(file.Annotations().Add(0, tooLong, 0, 0, 0.25L), 0);
        ASSERT_GE(file.Annotations().Add(0, "B", 0, 0, 0), 0);
        EXPECT_FALSE(file.WriteAnnotations());
        const auto entries = file.ErrorMessages().Entries();
        ASSERT_EQ(entries.size(), 1u) << file.ErrorMessages().Text();
        EXPECT_EQ(entries[0].Code, AnnotationNotWritten);
        EXPECT_EQ(entries[0].Message,
                  "Annotation \"" + tooLong + "\" at 0.25 s does not fit into data record 0");
        // What was written counts as in the file from now on; what was not is still to write,
        // and is tried (and reported) again at the next write.
        const auto* a = FindAnnotation(file, "B");
        ASSERT_NE(a, nullptr);
        EXPECT_FALSE(a->Modified());
        // The assertion also assigns: a now points to the annotation that was left out. It and its
        // block stay modified, which is how the next write knows to try them again.
        ASSERT_NE(a = FindAnnotation(file, tooLong), nullptr);
        EXPECT_TRUE(a->Modified());
        EXPECT_TRUE(file.Annotations().Block(0)->Modified());
        EXPECT_FALSE(file.WriteAnnotations());
        // Still one message after two failed writes: the second write's report replaces the first
        // and does not add to it.
        EXPECT_EQ(file.ErrorMessages().Count(), 1u);
    }
    TEDFplusFile back;
    OpenReadOnly(back, path, TAnnotationReadMode::WhileOpening);
    ASSERT_TRUE(back.IsValid());
    ASSERT_NE(back.Annotations().Block(0), nullptr);
    EXPECT_EQ(back.Annotations().Block(0)->Onset(), 0);
    EXPECT_EQ(back.Annotations().Block(1)->Onset(), 1);
    const TSeen seen = AllAnnotations(back);
    // "A" was already in the record and must survive the rewrite. "B" comes first because its
    // onset is 0.
    EXPECT_EQ(seen.Texts, (std::vector<std::string>{"B", "A", "K"}));
    EXPECT_EQ(seen.Onsets, (std::vector<TExtended>{0, 0.5L, 1.5L}));
    back.LoadRecord(0);
    EXPECT_EQ(back.RecordBuffer()[0], 1);
}

// An annotation read from the file whose new text no longer fits: writing the record without it
// would lose it, so the record stays as it is and the changed annotation is reported.
TEST(TEDFplusFileTest, AChangedAnnotationThatNoLongerFitsLeavesItsRecordAlone) {
    TTempDir dir;
    const std::string path = dir.File("edited.edf");
    WriteTwoAnnotatedRecords(path);
    // The whole file is kept for a byte-by-byte comparison, which also covers the write attempted
    // when the file object is destroyed.
    const std::string before = ReadBytes(path);
    {
        TEDFplusFile file;
        OpenWritable(file, path);
        ASSERT_TRUE(file.Annotations().First());
        ASSERT_EQ(file.Annotations().Current()->Text(), "A");
        // The new TAL needs 4 + 1 + 18 + 1 + 1 = 25 bytes, but the time-keeping TAL leaves only 15
        // of the 20. In the test before, the annotation that did not fit was new, so its record
        // could be rewritten without losing anything.
        file.Annotations().Current()->SetText("A much longer text");
        EXPECT_FALSE(file.WriteAnnotations());
        const auto entries = file.ErrorMessages().Entries();
        // Two messages in a fixed order: first the record that was left alone, then the annotation
        // that caused it.
        ASSERT_EQ(entries.size(), 2u) << file.ErrorMessages().Text();
        EXPECT_EQ(entries[0].Code, RecordNotRewritten);
        EXPECT_EQ(entries[0].Message,
                  "Data record 0 was left as it was: its annotations do not fit into it");
        EXPECT_EQ(entries[1].Code, AnnotationNotWritten);
        EXPECT_EQ(entries[1].Message,
                  "Annotation \"A much longer text\" at 0.5 s does not fit into data record 0");
    }
    EXPECT_EQ(ReadBytes(path), before);
}

// ---------------------------------------------------------------------------------------------
// Read modes

namespace {

// 400 records of a discontinuous file, each with one annotation "a<r>".
std::string ManyRecords(int count) {
    // Record r starts at 2r s and has its annotation half a second later: r = 3 gives "+6" and
    // "a3" at "+6.5". The gap of 1 s between records is why the file is marked discontinuous.
    std::vector<std::string> tals;
    for (int r = 0; r < count; ++r)
        tals.push_back(Tals("+" + std::to_string(2 * r),
                            Tal("+" + std::to_string(2 * r) + ".5", "a" + std::to_string(r))));
    return PlusFile(tals, "EDF+D");
}

} // namespace

TEST(TEDFplusFileTest, ReadModesAndTheirEvents) {
    TTempDir dir;
    const std::string path = dir.File("modes.edf");
    WriteBytes(path, ManyRecords(40));
    for (const auto mode : {TAnnotationReadMode::OnDemand, TAnnotationReadMode::WhileOpening,
                            TAnnotationReadMode::Background}) {
        SCOPED_TRACE(static_cast<int>(mode));
        TEDFplusFile file;
        int read = 0, started = 0;
        // Both handlers are set before opening, since the events can already come during Open.
        file.SetOnAnnotationsRead([&](TCustomEDFPlusFile&) { ++read; });
        file.SetOnReadingStarted([&](TCustomEDFPlusFile&) { ++started; });
        OpenReadOnly(file, path, mode);
        ASSERT_TRUE(file.IsValid());
        if (mode == TAnnotationReadMode::OnDemand) {
            // Record 5 is neither the first nor the last, so nothing has decoded it yet, and no
            // event is raised either.
            EXPECT_FALSE(file.Annotations().BlockExists(5));
            EXPECT_EQ(read, 0);
        } else if (mode == TAnnotationReadMode::WhileOpening) {
            EXPECT_TRUE(file.Annotations().AllBlocksLoaded());
            EXPECT_EQ(read, 1);
        } else {
            EXPECT_EQ(started, 1);
            // The owner keeps processing thread messages while it waits, so that what the reader
            // hands over to this thread gets handled. Once the loop ends, the event must have come
            // exactly once.
            while (file.ReadingAnnotations())
                ProcessThreadMessages();
            EXPECT_EQ(read, 1);
            EXPECT_TRUE(file.Annotations().AllBlocksLoaded());
        }
        // The same 40 annotations in every mode; in the on-demand mode it is this walk that loads
        // the missing records.
        EXPECT_EQ(AllAnnotations(file).Texts.size(), 40u);
    }
}

TEST(TEDFplusFileTest, BackgroundReaderRunsWhileTheOwnerReadsRecords) {
    TTempDir dir;
    const std::string path = dir.File("bg.edf");
    const int count = 400;
    WriteBytes(path, ManyRecords(count));
    TBufferedEDFplusFile file;
    OpenReadOnly(file, path, TAnnotationReadMode::Background);
    ASSERT_TRUE(file.IsValid());
    for (int pass = 0; pass < 2; ++pass) {
        // Records are loaded from the last to the first, twice, while the reader works on the same
        // file. If the two disturbed each other's position or buffer, the sample would not match
        // the record number.
        for (int r = count - 1; r >= 0; --r) {
            file.LoadRecord(r);
            ASSERT_EQ(file.RecordBuffer()[0], static_cast<std::int16_t>(r));
            // The owner may look at the annotations read so far meanwhile.
            if (r % 50 == 0) {
                auto& list = file.Annotations();
                // The count depends on how far the reader has come, so only its upper limit is
                // certain. A record decoded by both threads and counted twice could push it beyond
                // that limit.
                EXPECT_LE(list.AnnotationCount(), count);
                // The owner may ask for a record that the reader has not reached, and must get its
                // block all the same.
                EXPECT_NE(list.Block(r), nullptr);
            }
        }
    }
    while (file.ReadingAnnotations())
        ProcessThreadMessages();
    EXPECT_FALSE(file.AnnotationErrors().HasErrors());
    const TSeen seen = AllAnnotations(file);
    ASSERT_EQ(seen.Texts.size(), static_cast<std::size_t>(count));
    // Every annotation is there once and in order of time, no matter which thread decoded its
    // record.
    for (int r = 0; r < count; ++r)
        EXPECT_EQ(seen.Texts[static_cast<std::size_t>(r)], "a" + std::to_string(r));
}

TEST(TEDFplusFileTest, StoppingABackgroundReader) {
    TTempDir dir;
    const std::string path = dir.File("stop.edf");
    WriteBytes(path, ManyRecords(400));
    for (const bool silent : {false, true}) {
        SCOPED_TRACE(silent);
        TEDFplusFile file;
        int stopped = 0, read = 0;
        // Starts as the opposite of the expected value, so a handler that is never called cannot
        // pass the check.
        bool silentSeen = !silent;
        file.SetOnReadingStopped([&](TCustomEDFPlusFile&, bool s) {
            ++stopped;
            silentSeen = s;
        });
        file.SetOnAnnotationsRead([&](TCustomEDFPlusFile&) { ++read; });
        OpenReadOnly(file, path, TAnnotationReadMode::Background);
        file.StopReadingAnnotations(silent);
        EXPECT_FALSE(file.ReadingAnnotations());
        EXPECT_EQ(stopped, 1);
        EXPECT_EQ(silentSeen, silent);
        // A stop that is not silent also raises the event for read annotations, a silent one does
        // not. The stopped event comes in both cases and passes the flag on.
        EXPECT_EQ(read, silent ? 0 : 1);
        // Without a reader, stopping does nothing.
        file.StopReadingAnnotations(false);
        EXPECT_EQ(stopped, 1);
        // Leaving the background mode on a running reader stops it; destruction stops it too.
        file.SetAnnotationReadMode(TAnnotationReadMode::OnDemand);
        // Selecting the background mode on an open file starts a new reader. The loop body ends
        // while it runs, so the destructor has to deal with an active reader.
        file.SetAnnotationReadMode(TAnnotationReadMode::Background);
        EXPECT_TRUE(file.ReadingAnnotations());
    }
}

TEST(TSimpleThreadTest, EndHandlerRunsInTheOwningThread) {
    std::atomic<int> ran{0};
    const auto owner = std::this_thread::get_id();
    // A default thread id stands for no thread. If the end handler never ran, handlerThread would
    // differ from owner and the last check would fail.
    std::thread::id handlerThread;
    std::thread::id callbackThread;
    // Create takes the callback, an untyped data pointer and an int, and passes both values on.
    // The callback checks that they arrive unchanged.
    auto thread = TSimpleThread::Create(
        [&](void* data, TSimpleThread& self, int value) {
            callbackThread = std::this_thread::get_id();
            EXPECT_EQ(data, &ran);
            EXPECT_EQ(value, 7);
            EXPECT_FALSE(self.Terminated());
            ran = 1;
        },
        &ran, 7);
    // Set before Start, so the handler is in place however quickly the callback ends.
    thread->SetOnTerminate([&] { handlerThread = std::this_thread::get_id(); });
    thread->Start();
    // No thread messages are processed here, so the end handler has to run within WaitFor itself,
    // in the thread that waits.
    thread->WaitFor();
    EXPECT_EQ(ran, 1);
    EXPECT_NE(callbackThread, owner);
    EXPECT_EQ(handlerThread, owner);
}
