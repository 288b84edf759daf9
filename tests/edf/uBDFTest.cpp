// BDF and BDF+ reading: 24-bit samples and their sign, the header rules with the BDF version and
// reserved texts (byte-patched variants of a file built here), BDF+ TALs, the corpus files
// against their expected values, and the EDF/BDF pair of the corpus.

#include "edf/uEDF.h"
#include "edf/uEDFTools.h"
#include "tests/support/TestSupport.h"
#include "tests/support/uEdfBuilder.h"
#include "tests/support/uJsonValue.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace kestrel;
using namespace kestrel::edf;
using namespace kestrel::testing;

namespace {

// The literal is split because the B after \xFF is a hex digit and would be read as part of the
// escape. One byte and seven letters fill the 8-byte version field.
const std::string BdfVersionText = "\xFF"
                                   "BIOSEMI";

// One BDF data record: the digital values of each signal, or raw bytes (TAL text) for the
// signals listed in RawBytes; cut or filled with zeros to 3 x samples per record bytes.
struct TBdfRecord {
    std::vector<std::vector<std::int32_t>> Samples;
    std::map<int, std::string> RawBytes;
};

// The bytes of a BDF file: the header built from the file description (its version set to BDF) and
// the records as 3-byte little-endian samples.
std::string BuildBdf(TEdfFileSpec spec, const std::vector<TBdfRecord>& records) {
    spec.Version = BdfVersionText;
    // The count is filled in only where the caller left it unset, so a description can also state
    // a count that differs from the records given.
    if (!spec.DataRecordCount)
        spec.DataRecordCount = std::to_string(records.size());
    std::string bytes = BuildEdfHeader(spec);
    for (const auto& record : records) {
        for (std::size_t s = 0; s < spec.Signals.size(); ++s) {
            // The description holds header fields as text, so the count is parsed here; a text
            // that is no number makes stoul throw.
            const std::size_t spr = std::stoul(spec.Signals[s].SamplesPerRecord);
            std::string part;
            // Raw bytes take precedence over Samples for the same signal. A signal with neither
            // becomes zeros through the resize below.
            if (auto raw = record.RawBytes.find(static_cast<int>(s));
                raw != record.RawBytes.end()) {
                part = raw->second;
            } else if (s < record.Samples.size()) {
                for (const std::int32_t v : record.Samples[s]) {
                    // The conversion to unsigned gives the two's complement pattern, whose low
                    // three bytes are the sample: -5 is 0xFFFFFFFB and is written as FB FF FF. The
                    // top byte is dropped, so a value outside -8388608 to 8388607 would come back
                    // as a different number.
                    const auto u = static_cast<std::uint32_t>(v);
                    part += static_cast<char>(u & 0xFF);
                    part += static_cast<char>((u >> 8) & 0xFF);
                    part += static_cast<char>((u >> 16) & 0xFF);
                }
            }
            // The part must have exactly this size, because a reader finds the next signal and the
            // next record by adding up samples per record. It also lets a test give two samples
            // for a signal of thousands.
            part.resize(3 * spr, '\0');
            bytes += part;
        }
    }
    return bytes;
}

TEdfSignalSpec BdfSignal(const std::string& label, int samplesPerRecord) {
    TEdfSignalSpec s = MakeSignal(label, samplesPerRecord, "uV", "-1000", "1000");
    // These are the ends of the signed 24-bit range, -2^23 and 2^23 - 1. They are text because the
    // header stores them so, and the minimum just fills its 8 characters.
    s.DigitalMinimum = "-8388608";
    s.DigitalMaximum = "8388607";
    return s;
}

TEdfSignalSpec BdfAnnotationSignal(int samplesPerRecord) {
    TEdfSignalSpec s = MakeAnnotationSignal(samplesPerRecord);
    // BDF+ has its own label for this signal. With the EDF+ label the file no longer opens as
    // BDF+, which a row of the header rules below checks.
    s.Label = "BDF Annotations";
    s.DigitalMinimum = "-8388608";
    s.DigitalMaximum = "8388607";
    return s;
}

// The bytes of a text literal that holds NUL bytes (without the literal's own terminator).
template <std::size_t N> std::string Bytes(const char (&text)[N]) {
    // Building the string from the pointer alone would stop at the first NUL, and a TAL ends with
    // one.
    return std::string(text, N - 1);
}

// A BDF+C file of two 1 s records: one signal of 4 samples, and the annotation signal with the
// time-keeping TAL and one annotation per record.
std::string BuildBdfPlus() {
    // The 20 annotation samples give 60 bytes per record. The texts below take 23 and 20 of them,
    // so there is room left for the test that adds an annotation.
    TEdfFileSpec spec = MakeEdfPlusSpec({BdfSignal("EEG", 4), BdfAnnotationSignal(20)});
    spec.Reserved = "BDF+C";
    std::vector<TBdfRecord> records(2);
    records[0].Samples = {{1, -1, 8388607, -8388608}};
    // The first TAL, "+0" with an empty text, states the onset of the record. The second is onset
    // 0.5, byte 0x15, duration 1.5, byte 0x14, then the text. The literal is split after \x15 so
    // that the 1 is not taken as a further hex digit.
    records[0].RawBytes[1] = Bytes("+0\x14\x14\0+0.5\x15"
                                   "1.5\x14Spindle\x14\0");
    records[1].Samples = {{2, -2, 3, -3}};
    records[1].RawBytes[1] = Bytes("+1\x14\x14\0+1.25\x14"
                                   "Arousal\x14\0");
    return BuildBdf(spec, records);
}

struct TOpened {
    bool Valid = false;
    TEDFFileProblems Status;
};

// A template, so that the plain and the plus file classes share it. The settings come before Open
// because the checks made while opening depend on them. The file object stays open for the caller,
// and a failed opening shows in Valid and Status rather than as a test failure here.
template <typename TFile> TOpened OpenBytes(TFile& file, const std::string& path, bool strict) {
    file.SetFileName(path);
    file.SetReadOnly(true);
    file.SetStrictChecking(strict);
    file.Open();
    TOpened opened;
    opened.Valid = file.IsValid();
    opened.Status = file.Status();
    return opened;
}

} // namespace

// Every 24-bit pattern that tells a right reader from a wrong one: the extremes, the values next
// to the 16-bit limits, -1 (all bits set) and the sign bit alone.
TEST(TBDFFileTest, ReadsTwentyFourBitSamplesWithTheirSign) {
    const std::vector<std::int32_t> values = {0,        1,        -1,        32767,    32768,
                                              -32768,   -32769,   65535,     -65536,   8388607,
                                              -8388608, 0x7FFF00, -0x7FFF00, 0x123456, -0x123456};
    // Signal B has one sample directly behind the 15 of A. A wrong sample width or offset would
    // therefore show in B even if the first samples of A came out right.
    TEdfFileSpec spec =
        MakeEdfSpec({BdfSignal("A", static_cast<int>(values.size())), BdfSignal("B", 1)});
    spec.Reserved = "24BIT";
    TTempDir dir;
    const std::string path = dir.File("extremes.bdf");
    WriteBytes(path,
               BuildBdf(spec, {TBdfRecord{{values, {-5}}, {}}, TBdfRecord{{values, {7}}, {}}}));

    TEDFFile file;
    const TOpened opened = OpenBytes(file, path, true);
    ASSERT_TRUE(opened.Valid);
    EXPECT_EQ(file.SampleWidth(), BDFSampleWidth);
    EXPECT_EQ(FileKindOf(file), TEDFFileKind::BDF);
    // RecordSize counts samples and RecordBytes counts bytes, here 16 and 48. Mixing them up reads
    // past or short of the record.
    EXPECT_EQ(file.RecordSize(), static_cast<std::int64_t>(values.size()) + 1);
    EXPECT_EQ(file.RecordBytes(), 3 * file.RecordSize());
    EXPECT_EQ(file.Signals(0).DigitalMinimum(), -8388608);
    EXPECT_EQ(file.Signals(0).DigitalMaximum(), 8388607);
    for (std::int64_t r = 0; r < 2; ++r) {
        SCOPED_TRACE(r);
        file.LoadRecord(r);
        const auto& buffer = file.RecordBuffer();
        std::vector<std::int32_t> got(values.size() + 1);
        // Start and count are in samples, not bytes, so one call decodes both signals of the
        // record. The loop below reads the same samples one at a time, which holds the two
        // functions to the same result.
        ASSERT_TRUE(DigitalSamples(buffer, file.SampleWidth(), 0,
                                   static_cast<std::int64_t>(got.size()), got.data()));
        for (std::size_t i = 0; i < values.size(); ++i) {
            EXPECT_EQ(got[i], values[i]) << i;
            EXPECT_EQ(DigitalSample(buffer, file.SampleWidth(), static_cast<std::int64_t>(i)),
                      values[i]);
        }
        // B differs between the records (-5, then 7) while A repeats, so this value proves that
        // LoadRecord really moved on.
        EXPECT_EQ(got.back(), r == 0 ? -5 : 7);
        // Nothing beyond the record.
        EXPECT_FALSE(DigitalSamples(buffer, file.SampleWidth(), 1,
                                    static_cast<std::int64_t>(got.size()), got.data()));
    }
}

// The header rules with the BDF texts, on byte-patched copies of one valid BDF+ file.
TEST(TBDFFileTest, HeaderRulesWithTheBdfTexts) {
    const std::string valid = BuildBdfPlus();
    // The signal header stores one field for the whole set of signals before the next field
    // begins, so the place of a field depends on the number of signals and the patches have to
    // know it.
    const int ns = 2;
    struct TRow {
        const char* Name;
        std::function<void(std::string&)> Patch;
        bool PlusValid;         // read by the EDF+ file object (strict)
        bool PlainValid;        // read by the EDF file object (strict)
        int InvalidFileField;   // -1: none
        int InvalidSignalField; // of signal 0 or 1 (given by InvalidSignal); -1: none
        int InvalidSignal;
        // Compared as a whole set, so an additional problem fails the row just as a missing one
        // does.
        TEDFFileProblems PlainStatus;
    };
    using P = TEDFFileProblem;
    // The rows fall into two groups. A broken version, a digital limit outside 24 bits or a short
    // file stops both readers. A wrong reserved text, annotation label or annotation range breaks
    // the plus rules alone, so the plain reader still opens the file with an empty status.
    const std::vector<TRow> rows = {
        {"valid", [](std::string&) {}, true, true, -1, -1, 0, {}},
        {"version byte 0xFE",
         [](std::string& b) { b[0] = '\xFE'; },
         false,
         false,
         edf_field::Version,
         -1,
         0,
         {P::fileHeaderInvalid}},
        {"version without the 0xFF byte",
         [](std::string& b) { PatchFileField(b, edf_field::Version, "BIOSEMI"); },
         false,
         false,
         edf_field::Version,
         -1,
         0,
         {P::fileHeaderInvalid}},
        {"reserved BDF+D",
         [](std::string& b) { PatchFileField(b, edf_field::Reserved, "BDF+D"); },
         true,
         true,
         -1,
         -1,
         0,
         {}},
        {"reserved EDF+C in a BDF file: plain BDF",
         [](std::string& b) { PatchFileField(b, edf_field::Reserved, "EDF+C"); },
         false,
         true,
         edf_field::Reserved,
         -1,
         0,
         {}},
        {"annotation signal labelled as in EDF+",
         [ns](std::string& b) { PatchSignalField(b, ns, 1, edf_field::Label, "EDF Annotations"); },
         false,
         true,
         -1,
         -1,
         0,
         {}},
        {"annotation signal with the 16-bit digital range",
         [ns](std::string& b) {
             // Both limits change together, so the pair stays a valid range in itself and the row
             // fails for not being the 24-bit range.
             PatchSignalField(b, ns, 1, edf_field::DigitalMinimum, "-32768");
             PatchSignalField(b, ns, 1, edf_field::DigitalMaximum, "32767");
         },
         false,
         true,
         -1,
         -1,
         0,
         {}},
        {"digital minimum below the 24-bit range",
         [ns](std::string& b) {
             // One below -2^23. It still has 8 characters, so it fits the field and is refused for
             // its value.
             PatchSignalField(b, ns, 0, edf_field::DigitalMinimum, "-8388609");
         },
         false,
         false,
         -1,
         edf_field::DigitalMinimum,
         0,
         {P::otherwiseInvalid}},
        {"digital maximum above the 24-bit range",
         [ns](std::string& b) { PatchSignalField(b, ns, 0, edf_field::DigitalMaximum, "8388608"); },
         false,
         false,
         -1,
         edf_field::DigitalMaximum,
         0,
         {P::otherwiseInvalid}},
        {"a record cut short",
         [](std::string& b) { b.resize(b.size() - 5); },
         false,
         false,
         -1,
         -1,
         0,
         {P::sizeMismatch}},
    };
    TTempDir dir;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        // Each row patches a fresh copy; patches made on one shared text would add up from row to
        // row.
        std::string bytes = valid;
        row.Patch(bytes);
        const std::string path = dir.File("patched.bdf");
        WriteBytes(path, bytes);
        {
            // The inner block ends the plus object before the plain reader opens the same path.
            // The next row then overwrites that file after both are gone.
            TEDFplusFile plus;
            EXPECT_EQ(OpenBytes(plus, path, true).Valid, row.PlusValid);
            EXPECT_EQ(IsEDFPlusFile(path), row.PlusValid);
        }
        TEDFFile plain;
        const TOpened opened = OpenBytes(plain, path, true);
        EXPECT_EQ(opened.Valid, row.PlainValid);
        EXPECT_TRUE(opened.Status == row.PlainStatus);
        // The sample width follows from the version field. When that field is not recognised, the
        // width is 2, as for EDF, which is the case in the two version rows.
        EXPECT_EQ(plain.SampleWidth(), row.InvalidFileField == edf_field::Version ? 2 : 3);
        if (row.InvalidFileField >= 0) {
            TEDFPlusFileInfo info;
            // The fields are parsed again under the plus rules, because the plain reader finds
            // nothing wrong with the reserved text "EDF+C" and would not mark it.
            info.ParseFields(plain.FileInfo().FieldsAsRead());
            EXPECT_FALSE(info.FieldValid(row.InvalidFileField));
        }
        if (row.InvalidSignalField >= 0) {
            EXPECT_FALSE(plain.Signals(row.InvalidSignal).FieldValid(row.InvalidSignalField));
        }
    }
}

// The record-size limit counts bytes, as for EDF: 20 481 three-byte samples (61 443 bytes) are
// too many with strict checking and open without it.
TEST(TBDFFileTest, RecordSizeLimitCountsBytes) {
    TTempDir dir;
    for (const int samples : {20480, 20481}) {
        SCOPED_TRACE(samples);
        TEdfFileSpec spec = MakeEdfSpec({BdfSignal("A", samples)});
        const std::string path = dir.File("large.bdf");
        WriteBytes(path, BuildBdf(spec, {TBdfRecord{{{1, -1}}, {}}}));
        // With 20480 samples a record has 61440 bytes and just meets the limit; one sample more
        // crosses it.
        const bool tooLarge = 3 * samples > MaxRecordBytes;
        TEDFFile strict;
        const TOpened s = OpenBytes(strict, path, true);
        EXPECT_EQ(s.Valid, !tooLarge);
        EXPECT_EQ(s.Status.Contains(TEDFFileProblem::recordTooLarge), tooLarge);
        TEDFFile lenient;
        const TOpened l = OpenBytes(lenient, path, false);
        ASSERT_TRUE(l.Valid);
        // Without strict checking the problem is still reported; it merely no longer makes the
        // file invalid.
        EXPECT_EQ(l.Status.Contains(TEDFFileProblem::recordTooLarge), tooLarge);
        lenient.LoadRecord(0);
        // Reading a sample shows that the oversized record can really be loaded, not just that the
        // header was accepted.
        EXPECT_EQ(DigitalSample(lenient.RecordBuffer(), 3, 1), -1);
    }
}

TEST(TBDFFileTest, BdfPlusTalsAndRecordOnsets) {
    TTempDir dir;
    const std::string path = dir.File("plus.bdf");
    WriteBytes(path, BuildBdfPlus());
    for (const auto mode : {TAnnotationReadMode::OnDemand, TAnnotationReadMode::WhileOpening,
                            TAnnotationReadMode::Background}) {
        SCOPED_TRACE(static_cast<int>(mode));
        TEDFplusFile file;
        file.SetAnnotationReadMode(mode);
        ASSERT_TRUE(OpenBytes(file, path, true).Valid);
        EXPECT_EQ(FileKindOf(file), TEDFFileKind::BDFPlus);
        EXPECT_TRUE(file.FileInfo().Continuous());
        ASSERT_EQ(file.AnnotationSignals(), std::vector<int>{1});
        // The same two calls follow in each of the modes, so the list is compared after the blocks
        // have been requested and reading has been stopped, whichever way it began.
        file.LoadAllAnnotationBlocks();
        file.StopReadingAnnotations(true);
        auto& list = file.Annotations();
        // The records hold four TALs, but the two that keep time are not listed as annotations.
        // Their onset appears on the block instead, 1.0 for record 1 below.
        ASSERT_EQ(list.AnnotationCount(), 2);
        EXPECT_EQ(list.Annotation(0)->Text(), "Spindle");
        EXPECT_DOUBLE_EQ(static_cast<double>(list.Annotation(0)->Onset()), 0.5);
        EXPECT_DOUBLE_EQ(static_cast<double>(list.Annotation(0)->Duration()), 1.5);
        EXPECT_EQ(list.Annotation(1)->Text(), "Arousal");
        EXPECT_DOUBLE_EQ(static_cast<double>(list.Annotation(1)->Onset()), 1.25);
        ASSERT_NE(list.Block(1), nullptr);
        EXPECT_DOUBLE_EQ(static_cast<double>(list.Block(1)->Onset()), 1.0);
        file.LoadRecord(0);
        // Samples 2 and 3 of record 0 are the two extremes, so the ordinary signal is still read
        // properly beside the annotation signal.
        EXPECT_EQ(DigitalSample(file.RecordBuffer(), 3, 2), 8388607);
        EXPECT_EQ(DigitalSample(file.RecordBuffer(), 3, 3), -8388608);
    }
    // The files list opens it as the buffered EDF+ kind.
    TEDFFilesList list;
    ASSERT_EQ(list.AddFile(path, false, false, true), 0);
    EXPECT_NE(dynamic_cast<TBufferedEDFplusFile*>(&list.Files(0)), nullptr);
}

// An annotation added to a BDF+ file opened for writing goes into the 3-byte slots of its
// record's annotation signal; the ordinary samples and the other TALs stay as they were.
TEST(TBDFFileTest, AnnotationsWrittenIntoABdfPlusFile) {
    TTempDir dir;
    const std::string path = dir.File("plus.bdf");
    const std::string before = BuildBdfPlus();
    WriteBytes(path, before);
    {
        // OpenBytes would set the file to read-only, so it is opened by hand here. The enclosing
        // block destroys the object before the bytes are read back.
        TEDFplusFile file;
        file.SetFileName(path);
        file.SetAnnotationReadMode(TAnnotationReadMode::WhileOpening);
        file.Open();
        ASSERT_TRUE(file.IsValid());
        // The 0.5 comes back as the duration after reopening. The annotation goes into record 1,
        // and the list then shows it behind Arousal.
        ASSERT_GE(file.Annotations().Add(1, "Added", 0, 0.5L, 1.5L), 0);
        ASSERT_TRUE(file.WriteAnnotations()) << file.ErrorMessages().Text();
    }
    const std::string after = ReadBytes(path);
    ASSERT_EQ(after.size(), before.size());
    // The header has one block of 256 bytes for the file and one for each of the two signals, 768
    // in total. A record is 72 bytes, and the 12 added below are the four EEG samples of record 1.
    // The annotation signal of that record thus starts at byte 852, and what lies before it must
    // be unchanged.
    const std::size_t headerBytes = 3 * 256;
    const std::size_t recordBytes = 3 * (4 + 20);
    // Only the annotation signal of record 1 changed.
    EXPECT_EQ(after.substr(0, headerBytes + recordBytes + 12),
              before.substr(0, headerBytes + recordBytes + 12));
    EXPECT_NE(after.substr(headerBytes + recordBytes + 12),
              before.substr(headerBytes + recordBytes + 12));
    TEDFplusFile file;
    file.SetAnnotationReadMode(TAnnotationReadMode::WhileOpening);
    ASSERT_TRUE(OpenBytes(file, path, true).Valid);
    auto& list = file.Annotations();
    ASSERT_EQ(list.AnnotationCount(), 3);
    std::vector<std::string> texts;
    for (std::int32_t i = 0; i < list.AnnotationCount(); ++i)
        texts.push_back(list.Annotation(i)->Text());
    EXPECT_EQ(texts, (std::vector<std::string>{"Spindle", "Arousal", "Added"}));
    EXPECT_DOUBLE_EQ(static_cast<double>(list.Annotation(2)->Duration()), 0.5);
    // The last EEG sample of record 1 sits right before the rewritten bytes, so it would be the
    // first to suffer from a write that started too early.
    file.LoadRecord(1);
    EXPECT_EQ(DigitalSample(file.RecordBuffer(), 3, 3), -3);
}

// ---------------------------------------------------------------------------------------------
// The corpus

namespace {

class TBDFCorpusTest : public ::testing::TestWithParam<const char*> {};

// The physical value of a digital one through the file's scaling.
double Physical(const TCustomEDFSignalInfo& s, std::int32_t digital) {
    // The digital minimum maps to the physical minimum, and each step above it adds one gain. The
    // difference of two 24-bit values is below 2^24, so the integer subtraction cannot overflow.
    return static_cast<double>(s.PhysicalMinimum() + (digital - s.DigitalMinimum()) * s.Gain());
}

} // namespace

TEST_P(TBDFCorpusTest, ValuesAndAnnotationsAgreeWithTheExpectedValues) {
    const std::string path = CorpusFile(std::string("bdf/") + GetParam());
    if (path.empty() || !std::filesystem::exists(path))
        GTEST_SKIP() << "corpus absent";
    const TJsonValue expected =
        TJsonValue::ParseFile(CorpusFile(std::string("bdf/expected/") + GetParam() + ".json"));
    const std::string kind = expected["kind"].String();
    // The prefix covers the continuous and the discontinuous kind alike, and it decides which file
    // class is created below.
    const bool plus = kind.starts_with("BDF+");
    // The 139-signal file's records are larger than the EDF limit: readable without strict rules.
    std::unique_ptr<TCustomBaseEDFFile> file;
    if (plus)
        file = std::make_unique<TEDFplusFile>();
    else
        file = std::make_unique<TEDFFile>();
    file->SetFileName(path);
    file->SetReadOnly(true);
    file->SetStrictChecking(false);
    file->Open();
    ASSERT_TRUE(file->IsValid());
    EXPECT_EQ(file->SampleWidth(), BDFSampleWidth);
    EXPECT_EQ(std::string(EDFFileKindName(FileKindOf(*file))), plus ? "BDF+" : "BDF");
    const auto& header = expected["header"];
    const auto& info = file->FileInfo();
    EXPECT_EQ(info.PatientId(), header["patient"].String());
    EXPECT_EQ(info.HeaderBytes(), header["header_bytes"].Number());
    EXPECT_EQ(info.DataRecordCount(), header["records_in_file"].Number());
    EXPECT_EQ(static_cast<double>(info.DataRecordDuration()), header["record_duration"].Number());
    ASSERT_EQ(file->SignalsCount(), header["signal_count"].Number());

    const auto& signals = expected["signals"].Array();
    std::vector<std::vector<double>> values(signals.size());
    // The start values lie outside the 24-bit range, so the first sample replaces both. A signal
    // without samples would keep them.
    std::vector<std::int32_t> digitalMin(signals.size(), 1 << 30),
        digitalMax(signals.size(), -(1 << 30));
    std::vector<std::int32_t> digital;
    for (std::int32_t r = 0; r < info.DataRecordCount(); ++r) {
        file->LoadRecord(r);
        for (int i = 0; i < file->SignalsCount(); ++i) {
            const auto& s = file->Signals(i);
            if (s.IsAnnotationSignal())
                continue;
            // One buffer serves the signals in turn, so it is resized to the samples of the
            // current one before decoding.
            digital.resize(static_cast<std::size_t>(s.SamplesPerRecord()));
            ASSERT_TRUE(DigitalSamples(file->RecordBuffer(), file->SampleWidth(), s.RecordOffset(),
                                       s.SamplesPerRecord(), digital.data()));
            for (const std::int32_t d : digital) {
                // Records are visited in order, so the values of a signal are joined in time
                // order. The first and last samples and the sum below depend on that.
                values[static_cast<std::size_t>(i)].push_back(Physical(s, d));
                digitalMin[static_cast<std::size_t>(i)] =
                    std::min(digitalMin[static_cast<std::size_t>(i)], d);
                digitalMax[static_cast<std::size_t>(i)] =
                    std::max(digitalMax[static_cast<std::size_t>(i)], d);
            }
        }
    }
    for (std::size_t i = 0; i < signals.size(); ++i) {
        const auto& e = signals[i];
        const auto& s = file->Signals(static_cast<int>(i));
        SCOPED_TRACE(e["label"].String());
        EXPECT_EQ(s.SignalLabel(), e["label"].String());
        EXPECT_EQ(s.DigitalMinimum(), e["digital_min"].Number());
        EXPECT_EQ(s.DigitalMaximum(), e["digital_max"].Number());
        EXPECT_EQ(s.IsAnnotationSignal(), e["annotation"].Bool());
        // The header fields are compared for annotation signals too. The sample checks need a
        // "values" entry, and for an annotation signal nothing was collected above.
        if (!e.Has("values"))
            continue;
        const auto& v = e["values"];
        const auto& got = values[i];
        ASSERT_EQ(static_cast<double>(got.size()), v["sample_count"].Number());
        // A single sample may be off by 1e-12 of the physical range. The sum may collect such
        // errors from its samples, so its tolerance grows with their number: for a range of 2000
        // and 1000 samples it is 2e-6. The lower bound of 1 keeps it above zero for an empty
        // signal.
        const double tolerance = 1e-12 * std::fabs(s.PhysicalMaximum() - s.PhysicalMinimum()) *
                                 std::max<double>(1, got.size());
        for (std::size_t k = 0; k < v["first20"].Size(); ++k)
            EXPECT_NEAR(got[k], v["first20"][k].Number(),
                        1e-12 * std::fabs(s.PhysicalMaximum() - s.PhysicalMinimum()))
                << k;
        // Counts from the end: with 100 samples and five expected values, k runs over 95 to 99.
        // The sample count was asserted above, so both sides mean the same samples.
        for (std::size_t k = 0; k < v["last5"].Size(); ++k)
            EXPECT_NEAR(got[got.size() - v["last5"].Size() + k], v["last5"][k].Number(),
                        1e-12 * std::fabs(s.PhysicalMaximum() - s.PhysicalMinimum()));
        double sum = 0;
        for (const double x : got)
            sum += x;
        EXPECT_NEAR(sum, v["sum"].Number(), tolerance);
        EXPECT_EQ(digitalMin[i], v["digital_observed_min"].Number());
        EXPECT_EQ(digitalMax[i], v["digital_observed_max"].Number());
    }

    if (!plus)
        return;
    // The cast needs no check at run time, because plus also chose TEDFplusFile when the object
    // was created.
    auto& plusFile = static_cast<TEDFplusFile&>(*file);
    plusFile.LoadAllAnnotationBlocks();
    auto& list = plusFile.Annotations();
    const auto& annotations = expected["annotations"].Array();
    ASSERT_EQ(static_cast<std::size_t>(list.AnnotationCount()), annotations.size());
    for (std::size_t k = 0; k < annotations.size(); ++k) {
        const auto* a = list.Annotation(static_cast<std::int32_t>(k));
        const auto& e = annotations[k];
        EXPECT_EQ(a->Text(), e["text"].String()) << k;
        EXPECT_NEAR(static_cast<double>(a->Onset()), e["onset"].Number(), 1e-9) << k;
        // The expected file has null for an annotation without a duration, while the reader
        // reports 0, so null is compared as 0.
        EXPECT_NEAR(static_cast<double>(a->Duration()),
                    e["duration"].IsNull() ? 0 : e["duration"].Number(), 1e-9)
            << k;
    }
    const auto& onsets = expected["record_onsets"];
    EXPECT_EQ(list.BlockCount(), onsets["count"].Number());
    for (std::size_t k = 0; k < onsets["first10"].Size(); ++k)
        EXPECT_NEAR(static_cast<double>(list.Block(static_cast<std::int32_t>(k))->Onset()),
                    onsets["first10"][k].Number(), 1e-9);
    EXPECT_NEAR(static_cast<double>(info.FirstRecordOnset()),
                header["first_record_onset_s"].Number(), 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Corpus, TBDFCorpusTest,
                         ::testing::Values("edfio__short_psg.bdf", "edfio__SC4001EC-Hypnogram.bdf",
                                           "edfio__test_subsecond.bdf", "edfio__mne_test.bdf"),
                         [](const auto& param) {
                             // Test names may hold letters, digits and underscores, so
                             // "edfio__mne_test.bdf" becomes "edfio__mne_test_bdf". The cast to
                             // unsigned char is needed because isalnum is undefined for negative
                             // char values.
                             std::string name = param.param;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

// The corpus pair: the BDF twin of short_psg holds the same signal headers and digital samples
// as the EDF file, so every physical sample agrees exactly.
TEST(TBDFCorpusPairTest, SamePhysicalSamplesAsTheEdfFile) {
    const std::string edfPath = CorpusFile("edfio__short_psg.edf");
    const std::string bdfPath = CorpusFile("bdf/edfio__short_psg.bdf");
    if (edfPath.empty() || !std::filesystem::exists(bdfPath))
        GTEST_SKIP() << "corpus absent";
    TEDFFile edf, bdf;
    ASSERT_TRUE(OpenBytes(edf, edfPath, true).Valid);
    ASSERT_TRUE(OpenBytes(bdf, bdfPath, true).Valid);
    EXPECT_EQ(edf.SampleWidth(), EDFSampleWidth);
    EXPECT_EQ(bdf.SampleWidth(), BDFSampleWidth);
    ASSERT_EQ(edf.SignalsCount(), bdf.SignalsCount());
    ASSERT_EQ(edf.FileInfo().DataRecordCount(), bdf.FileInfo().DataRecordCount());
    // Equal in samples although the records differ in bytes, two per sample against three. The
    // buffers below are sized by it and can share one length.
    ASSERT_EQ(edf.RecordSize(), bdf.RecordSize());
    std::vector<std::int32_t> e(static_cast<std::size_t>(edf.RecordSize()));
    std::vector<std::int32_t> b(e.size());
    for (std::int32_t r = 0; r < edf.FileInfo().DataRecordCount(); ++r) {
        edf.LoadRecord(r);
        bdf.LoadRecord(r);
        ASSERT_TRUE(DigitalSamples(edf.RecordBuffer(), 2, 0, edf.RecordSize(), e.data()));
        ASSERT_TRUE(DigitalSamples(bdf.RecordBuffer(), 3, 0, bdf.RecordSize(), b.data()));
        for (int i = 0; i < edf.SignalsCount(); ++i) {
            const auto& se = edf.Signals(i);
            const auto& sb = bdf.Signals(i);
            // Offsets count samples, so with equal offsets the same index finds the same sample in
            // both decoded records.
            ASSERT_EQ(se.RecordOffset(), sb.RecordOffset());
            for (std::int32_t k = 0; k < se.SamplesPerRecord(); ++k) {
                const auto at = static_cast<std::size_t>(se.RecordOffset() + k);
                ASSERT_EQ(Physical(se, e[at]), Physical(sb, b[at])) << r << " " << i << " " << k;
            }
        }
    }
}
