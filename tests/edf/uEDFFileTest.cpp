/*
 * Drives TEDFFile, its buffered and EDF+ relatives and the header helpers through whole file
 * lifetimes: building bytes, opening, reading or writing records, closing, then checking what the
 * object reports and what the bytes hold. Input comes from a builder that makes a file image,
 * which reaches the object through a stream handler, a borrowed stream or a file in a temporary
 * folder. Settings such as read-only, strict checking and in-memory are mostly made before
 * opening, since they decide how the header is judged and whether closing writes anything. Writing
 * follows a fixed order: CreateNew, header fields, WriteHeader, then records. Many checks come
 * after the object's scope ends, because its destruction is what closes the file.
 */
#include "edf/uEDFFile.h"

#include "common/udStr.h"
#include "edf/uEDF.h"
#include "edf/uEDFTools.h"
#include "tests/support/TestSupport.h"
#include "tests/support/uEdfBuilder.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace kestrel;
using namespace kestrel::edf;
using namespace kestrel::testing;
namespace ef = kestrel::testing::edf_field;

namespace {

// Two ordinary signals of 4 and 2 samples per record, three records with distinct samples.
TEdfFileSpec TwoSignalSpec() {
    return MakeEdfSpec({MakeSignal("EEG Fpz", 4), MakeSignal("EOG", 2)});
}

// The first sample of each signal depends on the record index, so a read from the wrong record
// shows up: record 2 holds 21, -2, 32767, -32768 for the first signal and 2, 200 for the second.
// The constant samples include both ends of the 16-bit range, which would reveal a sign or byte
// order error.
std::vector<TEdfRecordSpec> ThreeRecords() {
    std::vector<TEdfRecordSpec> records;
    for (int r = 0; r < 3; ++r) {
        TEdfRecordSpec record;
        record.Samples = {{static_cast<std::int16_t>(r * 10 + 1), static_cast<std::int16_t>(-2),
                           static_cast<std::int16_t>(32767), static_cast<std::int16_t>(-32768)},
                          {static_cast<std::int16_t>(r), static_cast<std::int16_t>(r * 100)}};
        records.push_back(record);
    }
    return records;
}

// A file object reading bytes from a memory stream that it owns.
void OpenFromBytes(TCustomBaseEDFFile& file, const std::string& bytes) {
    // The handler captures its own copy of the bytes, so the caller's string may be a temporary,
    // and it builds a new stream each time it is called. Passing it as Owned hands its lifetime to
    // the file object.
    file.SetOnGetStream([bytes](TCustomBaseEDFFile&, TStreamSupply& supply) {
        supply.Owned = std::make_unique<common::TMemoryStream>(bytes.data(), bytes.size());
    });
    file.Open();
}

// Joins the names in the fixed order of AllEDFFileProblems, so two equal sets give the same text.
// CorruptedHeaders relies on this to compare whole sets, and the other tests use it as a failure
// message.
std::string StatusText(const TEDFFileProblems& status) {
    std::string text;
    for (auto p : AllEDFFileProblems)
        if (status.Contains(p))
            text += std::string(text.empty() ? "" : ",") + std::string(EDFFileProblemName(p));
    return text;
}

} // namespace

TEST(TEDFFileTest, ReadsRecordsOfAValidFile) {
    TEDFFile file;
    OpenFromBytes(file, BuildEdf(TwoSignalSpec(), ThreeRecords()));
    ASSERT_TRUE(file.IsOpen());
    EXPECT_TRUE(file.IsValid()) << StatusText(file.Status());
    EXPECT_TRUE(file.Status().Empty());
    // RecordSize counts samples, not bytes: 4 + 2 gives 6, while one record takes 12 bytes in the
    // file.
    EXPECT_EQ(file.RecordSize(), 6);
    EXPECT_EQ(file.FileInfo().DataRecordCount(), 3);
    ASSERT_EQ(file.SignalsCount(), 2);
    EXPECT_EQ(file.Signals(0).RecordOffset(), 0);
    // The offset is also in samples, so it can index the record buffer directly: the second signal
    // starts after the 4 samples of the first.
    EXPECT_EQ(file.Signals(1).RecordOffset(), 4);
    EXPECT_EQ(file.Signals(1).SignalLabel(), "EOG");
    file.LoadRecord(2);
    const TRecordBuffer expected{21, -2, 32767, -32768, 2, 200};
    EXPECT_EQ(file.RecordBuffer(), expected);
    file.LoadRecord(0);
    EXPECT_EQ(file.RecordBuffer()[0], 1);
    // Three records give indices 0 to 2. The index just past the end and a negative one raise the
    // same read error, whereas a bad signal index raises EDataFile.
    EXPECT_THROW(file.LoadRecord(3), EDataFileReadData);
    EXPECT_THROW(file.LoadRecord(-1), EDataFileReadData);
    EXPECT_THROW(file.Signals(2), EDataFile);
}

// ReadRecord fills a buffer of the caller's and reports failure by its result, unlike LoadRecord,
// which fills the object's own buffer and raises.
TEST(TEDFFileTest, ReadRecordChecksIndexAndBufferSize) {
    TEDFFile file;
    OpenFromBytes(file, BuildEdf(TwoSignalSpec(), ThreeRecords()));
    // Five samples is one short of the record size, and the value 7 acts as a marker: if a refused
    // read had touched the buffer, the comparison below would fail.
    TRecordBuffer small(5, 7);
    EXPECT_FALSE(file.ReadRecord(0, small));
    EXPECT_EQ(small, TRecordBuffer(5, 7)) << "nothing may be read into a wrong-sized buffer";
    TRecordBuffer buffer = file.NewRecordBuffer();
    ASSERT_EQ(buffer.size(), 6u);
    EXPECT_TRUE(file.ReadRecord(1, buffer));
    EXPECT_EQ(buffer[0], 11);
    EXPECT_FALSE(file.ReadRecord(3, buffer));
    EXPECT_FALSE(file.ReadRecord(-1, buffer));
}

// Walks one object through never opened, open, closed and creating, and pins which exception each
// forbidden call raises in each state.
TEST(TEDFFileTest, StateErrors) {
    TTempDir dir;
    const std::string name = dir.File("a.edf");
    WriteBytes(name, BuildEdf(TwoSignalSpec(), ThreeRecords()));
    TEDFFile file;
    // An object that was never opened has no header to work from, so this is a header error rather
    // than the read error that an index out of range gives.
    EXPECT_THROW(file.LoadRecord(0), EDataFileHeaderInvalid);
    EXPECT_THROW(file.SaveRecord(0), EDataFileHeaderInvalid);
    file.SetFileName(name);
    file.SetReadOnly(true);
    file.Open();
    EXPECT_THROW(file.SetFileName("b.edf"), EDataFileIsOpen);
    EXPECT_THROW(file.SetReadOnly(false), EDataFileIsOpen);
    EXPECT_THROW(file.CreateNew(1, true), EDataFileIsOpen);
    EXPECT_THROW(file.SaveRecord(0), EDataFileReadOnly);
    // The same refusal as the SaveRecord above, but WriteRecord reports it by returning false
    // instead of raising.
    EXPECT_FALSE(file.WriteRecord(0, file.RecordBuffer()));
    file.Close();
    EXPECT_FALSE(file.IsOpen());
    // Header values read at the last opening stay available after closing.
    EXPECT_EQ(file.SignalsCount(), 2);
    EXPECT_EQ(file.FileInfo().DataRecordCount(), 3);

    TEDFFile creating;
    creating.SetFileName(dir.File("new.edf"));
    creating.CreateNew(1, true);
    EXPECT_TRUE(creating.IsCreating());
    EXPECT_THROW(creating.SetReadOnly(true), EDataFileIsCreating);
    // While creating, a change of name counts as a change to an open file, yet a change of the
    // read-only setting has an exception of its own. Callers that catch by type must allow for
    // both.
    EXPECT_THROW(creating.SetFileName("x.edf"), EDataFileIsOpen);
    EXPECT_THROW(creating.CreateNew(1, true), EDataFileIsCreating);
    // Records can be saved only after WriteHeader has accepted the header, because until then
    // there is no fixed record size.
    EXPECT_THROW(creating.SaveRecord(0), EDataFileHeaderInvalid);

    TEDFFile unnamed;
    // A name of blanks alone counts as no name. The message is compared as well as the type, since
    // EDataFile by itself would not tell this case from other failures.
    unnamed.SetFileName("   ");
    try {
        unnamed.CreateNew(1, true);
        FAIL();
    } catch (const EDataFileExists&) {
        FAIL();
    } catch (const EDataFile& e) {
        EXPECT_STREQ(e.what(), "No filename");
    }
}

// The sequence the results writer uses: create, set the header, WriteHeader, save records,
// free the object; the final record count reaches the file on closing.
TEST(TEDFFileTest, WritesANewFile) {
    TTempDir dir;
    const std::string name = dir.File("out.edf");
    {
        TEDFFile file;
        file.SetFileName(name);
        file.CreateNew(2, true);
        auto& info = file.FileInfo();
        info.SetPatientId("X X X X");
        info.SetRecordingId("Startdate X X X X");
        info.SetStartDateTime(36526.5); // 01.01.00 12.00.00
        info.SetDataRecordDuration(0.5);
        for (int i = 0; i < 2; ++i) {
            auto& s = file.Signals(i);
            s.SetSignalLabel(i == 0 ? "SU" : "SS");
            s.SetPhysicalDimension("uV");
            s.SetPhysicalMinimum(-0.5);
            // Nine digits do not fit the 8-character field, so the writer rounds to "1.2346E8" and
            // the value comes back as 123460000. The checks on both sides of the round trip below
            // expect exactly this loss.
            s.SetPhysicalMaximum(123456789);
            s.SetDigitalMinimum(-32768);
            s.SetDigitalMaximum(32767);
            // The two signals get 1 and 2 samples, which makes a record of 3 samples or 6 bytes.
            s.SetSamplesPerRecord(i + 1);
        }
        // A valid header moves the object from creating to open and fixes the record size. The
        // record buffer is sized from it, so the loop below can rely on 3 samples.
        file.WriteHeader();
        ASSERT_TRUE(file.IsOpen()) << StatusText(file.Status());
        EXPECT_FALSE(file.IsCreating());
        EXPECT_EQ(file.RecordSize(), 3);
        for (int r = 0; r < 4; ++r) {
            // This refers to the object's own buffer, which SaveRecord writes out. Assigning three
            // values keeps its size equal to RecordSize, as a record needs.
            auto& buffer = file.RecordBuffer();
            ASSERT_EQ(buffer.size(), 3u);
            buffer = {static_cast<std::int16_t>(r), static_cast<std::int16_t>(-r), 7};
            file.SaveRecord(r);
        }
        EXPECT_EQ(file.FileInfo().DataRecordCount(), 4);
        // Records are written as they come; the header still says 0 until closing.
        EXPECT_EQ(FileFieldText(ReadBytes(name), ef::DataRecordCount), PadField("0", 8));
        // With records in the file, another sample count would change the record layout under
        // them, so the setter refuses it.
        EXPECT_THROW(file.Signals(0).SetSamplesPerRecord(5), EDataFileDataExists);
        // With 4 records saved, index 4 would append the next one. Index 6 would leave a gap, so
        // it is refused.
        EXPECT_THROW(file.SaveRecord(6), EDataFileReadData);
        EXPECT_THROW(file.SaveRecord(-1), EDataFileReadData);
    }
    const std::string bytes = ReadBytes(name);
    // Two signals make a header of 256 + 2 * 256 = 768 bytes, and four records of 3 two-byte
    // samples follow. The block above had to end first, since the final record count is written on
    // closing.
    EXPECT_EQ(bytes.size(), 768u + 4 * 6);
    EXPECT_EQ(FileFieldText(bytes, ef::Version), "0       ");
    EXPECT_EQ(FileFieldText(bytes, ef::HeaderBytes), "768     ");
    EXPECT_EQ(FileFieldText(bytes, ef::DataRecordCount), "4       ");
    EXPECT_EQ(FileFieldText(bytes, ef::DataRecordDuration), "0.5     ");
    EXPECT_EQ(FileFieldText(bytes, ef::SignalCount), "2   ");
    EXPECT_EQ(FileFieldText(bytes, ef::StartDate), "01.01.00");
    EXPECT_EQ(FileFieldText(bytes, ef::StartTime), "12.00.00");
    EXPECT_EQ(SignalFieldText(bytes, 2, 1, ef::Label), PadField("SS", 16));
    EXPECT_EQ(SignalFieldText(bytes, 2, 0, ef::PhysicalMinimum), "-0.5    ");
    EXPECT_EQ(SignalFieldText(bytes, 2, 0, ef::PhysicalMaximum), "1.2346E8");
    EXPECT_EQ(SignalFieldText(bytes, 2, 1, ef::SamplesPerRecord), "2       ");

    TEDFFile back;
    back.SetFileName(name);
    back.SetReadOnly(true);
    back.SetStrictChecking(false); // 3 samples in 0.5 s records: shortRecordDuration
    // IsValid can be asked before Open, as it reads the header by itself; the explicit Open that
    // follows must still succeed.
    ASSERT_TRUE(back.IsValid()) << StatusText(back.Status());
    back.Open();
    EXPECT_EQ(back.FileInfo().DataRecordCount(), 4);
    back.LoadRecord(3);
    EXPECT_EQ(back.RecordBuffer(), (TRecordBuffer{3, -3, 7}));
    EXPECT_EQ(back.Signals(0).PhysicalMaximum(), 123460000);
    EXPECT_TRUE(back.Status().Contains(TEDFFileProblem::shortRecordDuration));
}

// Takes WriteRecord through append, gap and overwrite, where the record count is the only index
// that makes the file grow.
TEST(TEDFFileTest, WriteRecordAppendsOnlyAtTheEnd) {
    TEDFFile file;
    file.SetInMemory(true);
    file.CreateNew(1, false);
    file.FileInfo().SetDataRecordDuration(1);
    file.FileInfo().SetStartDateTime(40000);
    file.Signals(0).SetSignalLabel("A");
    file.Signals(0).SetPhysicalMinimum(0);
    file.Signals(0).SetPhysicalMaximum(1);
    file.Signals(0).SetDigitalMinimum(0);
    file.Signals(0).SetDigitalMaximum(1);
    file.Signals(0).SetSamplesPerRecord(2);
    file.WriteHeader();
    ASSERT_TRUE(file.IsOpen()) << StatusText(file.Status());
    const TRecordBuffer record{1, 2};
    EXPECT_TRUE(file.WriteRecord(0, record));
    EXPECT_EQ(file.FileInfo().DataRecordCount(), 1);
    // The count is 1 here, so index 1 is the next place and index 2 would skip a record. The
    // refused call changes nothing, as the append at index 1 right after it shows.
    EXPECT_FALSE(file.WriteRecord(2, record));
    EXPECT_TRUE(file.WriteRecord(1, record));
    // Index 0 already exists, so the record is replaced in place and the count stays at 2.
    EXPECT_TRUE(file.WriteRecord(0, TRecordBuffer{5, 6}));
    EXPECT_EQ(file.FileInfo().DataRecordCount(), 2);
    EXPECT_FALSE(file.WriteRecord(0, TRecordBuffer{5}));
    // A one-signal header of 512 bytes plus two records of 2 samples at 2 bytes each. The
    // overwrite and the two refused writes added nothing.
    EXPECT_EQ(file.Stream()->Size(), 512 + 8);
    file.LoadRecord(0);
    EXPECT_EQ(file.RecordBuffer(), (TRecordBuffer{5, 6}));
}

TEST(TEDFFileTest, CreateNewRespectsOverwrite) {
    TTempDir dir;
    const std::string name = dir.File("exists.edf");
    WriteBytes(name, "keep me");
    {
        TEDFFile file;
        file.SetFileName(name);
        // Without leave to overwrite, the call must fail before it touches the file or the
        // object's state; the next checks cover both.
        EXPECT_THROW(file.CreateNew(1, false), EDataFileExists);
        EXPECT_FALSE(file.IsCreating());
    }
    EXPECT_EQ(ReadBytes(name), "keep me");
    {
        TEDFFile file;
        file.SetFileName(name);
        file.CreateNew(1, true);
        EXPECT_TRUE(file.IsCreating());
        // CreateNew empties an existing file at once, not at WriteHeader, so the old content is
        // gone even if the header is never completed.
        EXPECT_EQ(std::filesystem::file_size(name), 0u);
    }
    // A new file that never became valid stays as it is (its header fields are blank where
    // their flags are cleared).
    EXPECT_FALSE(IsEDFFile(name));
    // A folder is never replaced, even an empty one.
    std::filesystem::create_directory(dir.File("folder.edf"));
    TEDFFile folder;
    folder.SetFileName(dir.File("folder.edf"));
    EXPECT_THROW(folder.CreateNew(1, true), EDataFile);
    EXPECT_TRUE(std::filesystem::is_directory(dir.File("folder.edf")));
}

// With InMemory set, CreateNew needs neither a file name nor leave to overwrite, as there is no
// file on disk to replace.
TEST(TEDFFileTest, InMemoryFileNeedsNoName) {
    TEDFFile file;
    file.SetInMemory(true);
    EXPECT_NO_THROW(file.CreateNew(1, false));
    EXPECT_TRUE(file.IsCreating());
    // The header size follows from the signal count given to CreateNew: 256 bytes for the file
    // part and 256 for one signal.
    EXPECT_EQ(file.FileInfo().HeaderBytes(), 512);
}

// The probes answer false for a missing path, a folder or a file of another kind, so callers can
// use them on any path without handling exceptions.
TEST(TEDFFileTest, ProbesDoNotRaise) {
    TTempDir dir;
    EXPECT_FALSE(IsEDFFile(dir.File("missing.edf")));
    EXPECT_FALSE(IsEDFPlusFile(dir.File("missing.edf")));
    EXPECT_FALSE(IsEDFFile(dir.Path().string()));
    const std::string edf = dir.File("a.edf");
    WriteBytes(edf, BuildEdf(TwoSignalSpec(), ThreeRecords()));
    EXPECT_TRUE(IsEDFFile(edf));
    EXPECT_FALSE(IsEDFPlusFile(edf));
    auto plusSpec = MakeEdfPlusSpec({MakeSignal("EEG", 4), MakeAnnotationSignal(30)});
    TEdfRecordSpec record;
    // The key 1 is the index of the annotation signal. The length 5 is passed explicitly because
    // the text ends in a NUL byte, which a plain C string conversion would drop.
    record.RawBytes[1] = std::string("+0\x14\x14\0", 5);
    const std::string plus = dir.File("p.edf");
    WriteBytes(plus, BuildEdf(plusSpec, {record, record}));
    EXPECT_TRUE(IsEDFPlusFile(plus));
}

// The EDF+ probe opens the file as an EDF+ file object, so it looks at the TALs of the first and
// the last record too, not at the header alone.
TEST(TEDFFileTest, EdfPlusProbeReadsTheTimeKeepingTALs) {
    // Each row holds two verdicts, since a header can pass while the full probe fails; the row
    // without data records is the one where they differ.
    struct TRow {
        const char* Name;
        std::vector<std::string> Records; // TAL bytes of each record
        bool HeaderValid;                 // the EDF+ header and record checks alone
        bool Plus;                        // IsEDFPlusFile
    };
    const std::string timeKeeping("+0\x14\x14\0", 5);
    const TRow rows[] = {
        {"time-keeping TALs", {timeKeeping, std::string("+1\x14\x14\0", 5)}, true, true},
        // Text in the first TAL: the record has no onset, which is reported but still valid.
        {"text in the first TAL", {std::string("+0\x14Text\x14\0", 8)}, true, true},
        // Without a data record there is no TAL to read.
        {"no data record", {}, true, false},
    };
    TTempDir dir;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        auto spec = MakeEdfPlusSpec({MakeSignal("EEG", 4), MakeAnnotationSignal(30)});
        std::vector<TEdfRecordSpec> records;
        for (const auto& tal : row.Records) {
            TEdfRecordSpec record;
            record.RawBytes[1] = tal;
            records.push_back(record);
        }
        const std::string path = dir.File("probe.edf");
        WriteBytes(path, BuildEdf(spec, records));
        // This class judges the header and the data size without needing a TAL, so its answer can
        // be set beside that of IsEDFPlusFile for the same bytes.
        detail::TEDFPlusHeaderFile header;
        header.SetFileName(path);
        header.SetReadOnly(true);
        header.Open();
        EXPECT_EQ(header.IsValid(), row.HeaderValid) << StatusText(header.Status());
        EXPECT_EQ(IsEDFPlusFile(path), row.Plus);
        // The probe leaves the file as it was.
        EXPECT_EQ(ReadBytes(path), BuildEdf(spec, records));
    }
}

// Opening recounts the records from the stream length: a non-strict file claiming 100 records
// that holds 40 and a half gets 40, and closing a writable file writes 40.
TEST(TEDFFileTest, RecountsRecordsAtOpening) {
    TTempDir dir;
    const std::string name = dir.File("short.edf");
    auto spec = TwoSignalSpec();
    spec.DataRecordCount = "100";
    std::vector<TEdfRecordSpec> records(40);
    // Six bytes are half of a 12-byte record, which gives the "40 and a half" while the header
    // claims 100.
    std::string bytes = BuildEdf(spec, records) + std::string(6, '\0');
    WriteBytes(name, bytes);
    {
        TEDFFile strict;
        strict.SetFileName(name);
        // No Open call comes before this, so IsValid itself does the opening, and Status and the
        // record count below describe that attempt.
        EXPECT_FALSE(strict.IsValid());
        EXPECT_TRUE(strict.Status().Contains(TEDFFileProblem::sizeMismatch));
        EXPECT_EQ(strict.FileInfo().DataRecordCount(), 0);
    }
    EXPECT_EQ(ReadBytes(name), bytes) << "an invalid file is left untouched";
    {
        // Not read-only on purpose: leaving this block closes a writable, valid file, and that is
        // what puts the recounted 40 into the header. The strict object above was writable too,
        // but being invalid it wrote nothing.
        TEDFFile lenient;
        lenient.SetFileName(name);
        lenient.SetStrictChecking(false);
        EXPECT_TRUE(lenient.IsValid());
        EXPECT_TRUE(lenient.Status().Contains(TEDFFileProblem::sizeMismatch));
        EXPECT_EQ(lenient.FileInfo().DataRecordCount(), 40);
        // What the header promised and the cut record stay known.
        EXPECT_EQ(lenient.HeaderRecordCount(), 100);
        EXPECT_EQ(lenient.TrailingBytes(), 6);
    }
    EXPECT_EQ(FileFieldText(ReadBytes(name), ef::DataRecordCount), PadField("40", 8));
    {
        TEDFFile readOnly;
        readOnly.SetFileName(name);
        readOnly.SetReadOnly(true);
        readOnly.SetStrictChecking(false);
        readOnly.Open();
        EXPECT_EQ(readOnly.FileInfo().DataRecordCount(), 40);
        readOnly.LoadRecord(39);
        EXPECT_THROW(readOnly.LoadRecord(40), EDataFileReadData);
    }
}

TEST(TEDFFileTest, AFileThatShrinksWhileReadSaysWhichRecordIsMissing) {
    TTempDir dir;
    const std::string name = dir.File("shrinking.edf");
    const auto spec = MakeEdfSpec({MakeSignal("EEG", 4000)});
    WriteBytes(name, BuildEdf(spec, std::vector<TEdfRecordSpec>(40)));
    TEDFFile file;
    file.SetFileName(name);
    file.SetReadOnly(true);
    file.Open();
    file.LoadRecord(0);
    // Leaves the header and records 0 to 9 of 8000 bytes each. The open object still counts 40, so
    // index 39 passes the range check and the failure comes from the read itself.
    std::filesystem::resize_file(name, 512 + 10 * 8000);
    try {
        file.LoadRecord(39);
        FAIL() << "no exception";
    } catch (const EDataFileReadData& e) {
        EXPECT_EQ(e.FileName(), name);
        // The message counts records from 1, so index 39 appears as "40 of 40". Reason holds the
        // bare cause, and what() puts a fixed introduction in front of it.
        EXPECT_EQ(e.Reason(), "the file ends inside data record 40 of 40 (it was cut short or "
                              "shrank while being read)");
        EXPECT_EQ(std::string(e.what()), std::string("Error reading file data: ") + e.Reason());
    }
}

// LoadRecordView of the buffered kinds with a record cache that takes no records (as the
// analysis's input files have it) reads runs of records into a window of about 1 MiB. Over
// several windows every view holds the record's bytes as the file has them (EDF, BDF whose
// records have an odd byte count, EDF+ with its TALs known), and a failure in a later record
// comes only at that record, with LoadRecord's message: a file cut short inside a record after
// it was opened, and a stream whose reads fail from a byte on.
TEST(TEDFFileTest, RecordViewsGiveTheFileRecordsAndFailAtTheRecordThatFails) {
    // A memory stream whose reads that reach byte FailFrom raise.
    class TFailingStream : public common::TMemoryStream {
    public:
        using TMemoryStream::TMemoryStream;
        // The check comes before the read, so a failing call delivers no bytes at all. A read that
        // ends exactly at FailFrom still succeeds; one byte more raises.
        std::int64_t Read(void* buffer, std::int64_t count) override {
            if (Position() + count > FailFrom)
                throw std::runtime_error("disk fault");
            return TMemoryStream::Read(buffer, count);
        }
        // The largest value means no read fails until the test sets a position.
        std::int64_t FailFrom = std::numeric_limits<std::int64_t>::max();
    };
    // CutShort shortens the file on disk after opening, and ReadError makes the stream raise. Both
    // must surface at the same record, but with different reasons.
    enum class TFault { None, CutShort, ReadError };
    struct Row {
        const char* name;
        bool bdf;
        bool plus;
        TFault fault;
    };
    const Row rows[] = {{"EDF", false, false, TFault::None},
                        {"BDF", true, false, TFault::None},
                        {"EDF+", false, true, TFault::None},
                        {"EDF cut short", false, false, TFault::CutShort},
                        {"BDF cut short", true, false, TFault::CutShort},
                        {"EDF+ read error", false, true, TFault::ReadError},
                        {"BDF read error", true, false, TFault::ReadError}};
    constexpr int Records = 400;
    constexpr int FailingRecord = 250; // in the second window of each kind
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // One signal of 3001 samples: 6002 bytes per EDF record, 9003 per BDF record.
        std::vector<TEdfSignalSpec> signals = {MakeSignal("EEG", 3001)};
        if (row.plus)
            signals.push_back(MakeAnnotationSignal(10));
        TEdfFileSpec spec = row.plus ? MakeEdfPlusSpec(signals) : MakeEdfSpec(signals);
        if (row.bdf)
            MakeBdf(spec);
        spec.DataRecordCount = std::to_string(Records);
        // Three bytes per sample for BDF and two for EDF: 9003 or 6002 bytes. The odd BDF length
        // means that records do not start on even addresses within a window.
        const std::int64_t sampleBytes = 3001 * (row.bdf ? 3 : 2);
        // The annotation signal adds 10 samples of 2 bytes. No row combines BDF with EDF+, so two
        // bytes per sample is right here.
        const std::int64_t recordBytes = sampleBytes + (row.plus ? 20 : 0);
        std::string bytes = BuildEdfHeader(spec);
        const auto headerBytes = static_cast<std::int64_t>(bytes.size());
        // A fixed start value makes the data the same in every run. The unsigned arithmetic wraps
        // by definition, and the changing bytes keep records apart, so a view at a wrong offset
        // fails the comparison.
        std::uint32_t state = 12345;
        for (int r = 0; r < Records; ++r) {
            for (std::int64_t i = 0; i < sampleBytes; ++i) {
                state = state * 1664525u + 1013904223u;
                bytes += static_cast<char>(state >> 24);
            }
            if (row.plus) {
                std::string tal = "+" + std::to_string(r) + "\x14\x14";
                // Fills the TAL with NUL bytes to the full 20 bytes of the signal. The longest
                // one, for record 399, takes only 6 bytes, so nothing is cut off.
                tal.resize(20, '\0');
                bytes += tal;
            }
        }
        std::unique_ptr<TCustomBaseEDFFile> file;
        if (row.plus) {
            auto plus = std::make_unique<TBufferedEDFplusFile>();
            // The TALs of all records are read during Open, so later view calls do not depend on a
            // separate TAL read.
            plus->SetAnnotationReadMode(TAnnotationReadMode::WhileOpening);
            plus->SetCacheLimit(1);
            file = std::move(plus);
        } else {
            auto edf = std::make_unique<TBufferedEDFFile>();
            edf->SetCacheLimit(1);
            file = std::move(edf);
        }
        file->SetReadOnly(true);
        TTempDir dir;
        const std::string path = dir.File("views.edf");
        std::unique_ptr<TFailingStream> stream;
        // Ownership of the stream passes to the file object at opening, so this plain pointer is
        // kept to set FailFrom afterwards. It is valid only while the file holds the stream.
        TFailingStream* failing = nullptr;
        if (row.fault == TFault::ReadError) {
            stream = std::make_unique<TFailingStream>(bytes.data(), bytes.size());
            failing = stream.get();
            // The handler moves the stream out of the local variable, so it can serve one opening
            // only; a second call would supply nothing.
            file->SetOnGetStream([&stream](TCustomBaseEDFFile&, TStreamSupply& supply) {
                supply.Owned = std::move(stream);
            });
        } else {
            WriteBytes(path, bytes);
            file->SetFileName(path);
        }
        file->Open();
        ASSERT_TRUE(file->IsValid());
        ASSERT_EQ(file->RecordBytes(), recordBytes);
        // The fault lies 100 bytes into record 250, so that record has begun but is incomplete,
        // and record 249 before it is whole.
        const std::int64_t failAt = headerBytes + FailingRecord * recordBytes + 100;
        if (row.fault == TFault::CutShort)
            std::filesystem::resize_file(path, static_cast<std::uintmax_t>(failAt));
        // Set only after Open, because opening in the EDF+ case already reads through the whole
        // file for its TALs and would otherwise fail there.
        if (failing)
            failing->FailFrom = failAt;
        // With a fault, records 0 to 249 must still be readable, even though a window read ahead
        // may run into the damaged place while serving them.
        const int readable = row.fault == TFault::None ? Records : FailingRecord;
        for (int r = 0; r < readable; ++r) {
            const TRecordView view = file->LoadRecordView(r);
            ASSERT_NE(view.Bytes, nullptr);
            // The view may report more bytes than one record, so only the first recordBytes are
            // compared.
            ASSERT_GE(view.Size, recordBytes);
            ASSERT_EQ(std::memcmp(view.Bytes, bytes.data() + headerBytes + r * recordBytes,
                                  static_cast<std::size_t>(recordBytes)),
                      0)
                << "record " << r;
        }
        if (row.fault == TFault::None)
            continue;
        try {
            (void)file->LoadRecordView(FailingRecord);
            FAIL() << "no exception";
        } catch (const EDataFileReadData& e) {
            // The text of the stream's exception passes through as the reason. For the cut file
            // the reason is built from the record number, counted from 1: index 250 becomes 251.
            EXPECT_EQ(e.Reason(), row.fault == TFault::ReadError
                                      ? std::string("disk fault")
                                      : "the file ends inside data record 251 of 400 (it was "
                                        "cut short or shrank while being read)");
        }
    }
}

TEST(TEDFFileTest, UnknownRecordCountIsCounted) {
    auto spec = TwoSignalSpec();
    // The value -1 stands for an unknown count and is not an error, so even the strict default
    // accepts the file. The 36 data bytes divided by 12 give 3 records.
    spec.DataRecordCount = "-1";
    TEDFFile file;
    OpenFromBytes(file, BuildEdf(spec, ThreeRecords()));
    EXPECT_TRUE(file.IsValid());
    EXPECT_TRUE(file.Status().Contains(TEDFFileProblem::recordCountUndefined));
    EXPECT_EQ(file.FileInfo().DataRecordCount(), 3);
}

// Records beyond the header's count are not records of the file: a lenient open reads the
// header's count and keeps the rest as ExtraBytes, which MissingRecordsText names.
TEST(TEDFFileTest, BytesBeyondTheHeadersRecordsAreNotCounted) {
    TTempDir dir;
    const std::string name = dir.File("longer.edf");
    auto spec = TwoSignalSpec();
    spec.DataRecordCount = "2";
    WriteBytes(name, BuildEdf(spec, ThreeRecords()) + std::string(5, '\0'));
    TEDFFile file;
    file.SetFileName(name);
    file.SetReadOnly(true);
    file.SetStrictChecking(false);
    ASSERT_TRUE(file.IsValid());
    EXPECT_TRUE(file.Status().Contains(TEDFFileProblem::sizeMismatch));
    EXPECT_EQ(file.FileInfo().DataRecordCount(), 2);
    EXPECT_EQ(file.HeaderRecordCount(), 2);
    // The header promises 2 records, so the third whole record of 12 bytes and the 5 bytes after
    // it are all extra. TrailingBytes stays 0, since it covers only a cut record within the
    // promised ones.
    EXPECT_EQ(file.ExtraBytes(), 12 + 5);
    EXPECT_EQ(file.TrailingBytes(), 0);
    EXPECT_EQ(MissingRecordsText(file),
              "ends in 17 bytes beyond its 2 records, which were not read");
}

// A length that records of the other sample width fill exactly makes the file invalid under
// both rules, with the reason; any other mismatch leaves a lenient file valid.
TEST(TEDFFileTest, LengthOfTheOtherSampleWidthIsRefused) {
    struct TRow {
        const char* Name;
        bool Bdf;
        std::size_t DataBytes;
        bool Refused;
    };
    // Three records of 6 samples: 36 bytes as EDF, 54 as BDF.
    const TRow rows[] = {
        {"EDF version, 3-byte length", false, 54, true},
        {"BDF version, 2-byte length", true, 36, true},
        {"EDF version, other length", false, 50, false},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TTempDir dir;
        const std::string name = dir.File("night.edf");
        auto spec = TwoSignalSpec();
        // The version literal is written in two pieces because a hex escape takes in every hex
        // digit that follows it, and the B of BIOSEMI would be read as part of the number.
        if (row.Bdf)
            spec.Version = "\xFF"
                           "BIOSEMI";
        spec.DataRecordCount = "3";
        // Only the header comes from the builder. The data is a plain run of bytes, so its length
        // can be set apart from the sample width that the version announces.
        WriteBytes(name, BuildEdfHeader(spec) + std::string(row.DataBytes, '\1'));
        for (const bool strict : {true, false}) {
            TEDFFile file;
            file.SetFileName(name);
            file.SetReadOnly(true);
            file.SetStrictChecking(strict);
            // No row has the length its own version needs, so strict checking rejects them all.
            // Lenient checking accepts only the 50-byte row, which fits neither 36 nor 54.
            EXPECT_EQ(file.IsValid(), !row.Refused && !strict);
            EXPECT_EQ(file.Status().Contains(TEDFFileProblem::sampleWidthMismatch), row.Refused);
            EXPECT_EQ(SampleWidthText(file).empty(), !row.Refused);
        }
    }
    // A path that cannot be opened gives an empty text, not an exception.
    EXPECT_EQ(SampleWidthTextOf("/nonexistent/night.edf"), "");
}

// Record size and duration limits, with StrictChecking on and off.
TEST(TEDFFileTest, RecordLimits) {
    // The limit rows sit on both sides of 61440 bytes: 30720 samples of 2 bytes just fit and 30721
    // do not. The two-signal row shows that the limit applies to the whole record, not to one
    // signal.
    struct TRow {
        const char* Name;
        std::vector<int> Samples;
        std::string Duration;
        TEDFFileProblem Problem;
        bool Flagged;
    };
    const TRow rows[] = {
        {"61442 bytes", {30721}, "1", TEDFFileProblem::recordTooLarge, true},
        {"61440 bytes", {30720}, "1", TEDFFileProblem::recordTooLarge, false},
        {"61442 bytes in two signals", {30000, 721}, "1", TEDFFileProblem::recordTooLarge, true},
        {"short record of 100 samples",
         {60, 40},
         "0.5",
         TEDFFileProblem::shortRecordDuration,
         true},
        {"short record of 20000 samples",
         {20000},
         "0.5",
         TEDFFileProblem::shortRecordDuration,
         false},
        {"1 s record", {100}, "1", TEDFFileProblem::shortRecordDuration, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        std::vector<TEdfSignalSpec> signals;
        for (int n : row.Samples)
            signals.push_back(MakeSignal("S", n));
        auto spec = MakeEdfSpec(signals);
        spec.DataRecordDuration = row.Duration;
        const std::string bytes = BuildEdf(spec, {TEdfRecordSpec{}});
        for (const bool strict : {true, false}) {
            SCOPED_TRACE(strict ? "strict" : "lenient");
            TEDFFile file;
            // Strictness is set before opening, as it decides whether a flagged problem also makes
            // the file invalid.
            file.SetStrictChecking(strict);
            OpenFromBytes(file, bytes);
            const bool valid = file.IsValid();
            EXPECT_EQ(file.Status().Contains(row.Problem), row.Flagged)
                << StatusText(file.Status());
            // Both problems are reported under either setting, but they only cost the file its
            // validity when checking is strict.
            EXPECT_EQ(valid, !(row.Flagged && strict));
        }
    }
}

// One surplus byte is forgiven in a plain EDF file under lenient checking, but it makes an EDF+
// file invalid even then.
TEST(TEDFFileTest, SizeMismatchEDFAgainstEDFPlus) {
    const std::string edf = BuildEdf(TwoSignalSpec(), ThreeRecords()) + "x";
    {
        TEDFFile file;
        file.SetStrictChecking(false);
        OpenFromBytes(file, edf);
        EXPECT_TRUE(file.IsValid());
        EXPECT_TRUE(file.Status().Contains(TEDFFileProblem::sizeMismatch));
    }
    auto plusSpec = MakeEdfPlusSpec({MakeSignal("EEG", 4), MakeAnnotationSignal(30)});
    TEdfRecordSpec record;
    record.RawBytes[1] = std::string("+0\x14\x14\0", 5);
    const std::string plus = BuildEdf(plusSpec, {record});
    {
        detail::TEDFPlusHeaderFile file;
        OpenFromBytes(file, plus);
        EXPECT_TRUE(file.IsValid()) << StatusText(file.Status());
    }
    {
        detail::TEDFPlusHeaderFile file;
        file.SetStrictChecking(false);
        OpenFromBytes(file, plus + "x");
        EXPECT_FALSE(file.IsValid());
        EXPECT_TRUE(file.Status().Contains(TEDFFileProblem::sizeMismatch));
    }
    {
        detail::TEDFPlusHeaderFile file;
        // The header declares EDF+ but has no annotation signal, and so no place for the
        // time-keeping TALs; the file is refused with a problem of its own.
        OpenFromBytes(file, BuildEdf(MakeEdfPlusSpec({MakeSignal("EEG", 4)}), {record}));
        EXPECT_FALSE(file.IsValid());
        EXPECT_TRUE(file.Status().Contains(TEDFFileProblem::noAnnotationSignal));
    }
}

// Broken headers: each row patches a valid file and names the validity and Status expected.
// None may crash, hang or allocate without bound.
TEST(TEDFFileTest, CorruptedHeaders) {
    // Status is the exact set expected, not a minimum: an additional problem fails the row just as
    // a missing one does.
    struct TRow {
        const char* Name;
        std::size_t Offset;
        std::string Bytes;
        bool Valid;
        TEDFFileProblems Status;
    };
    const std::size_t countOffset = FileFieldOffset(ef::DataRecordCount);
    const std::size_t signalsOffset = FileFieldOffset(ef::SignalCount);
    // The offset of a signal field depends on the signal count, because the header stores each
    // kind of field for all signals before the next kind begins.
    const std::size_t samplesOffset = SignalFieldOffset(2, 0, ef::SamplesPerRecord);
    const TRow rows[] = {
        {"version",
         FileFieldOffset(ef::Version),
         "1       ",
         false,
         {TEDFFileProblem::fileHeaderInvalid}},
        {"record count 2^31", countOffset, "21474836", false, {TEDFFileProblem::sizeMismatch}},
        {"record count -5", countOffset, "-5      ", false, {TEDFFileProblem::fileHeaderInvalid}},
        {"signal count 9999", signalsOffset, "9999", false, {TEDFFileProblem::fileHeaderInvalid}},
        {"signal count -1", signalsOffset, "-1  ", false, {TEDFFileProblem::fileHeaderInvalid}},
        {"signal count 0", signalsOffset, "0   ", false, {TEDFFileProblem::fileHeaderInvalid}},
        {"header bytes",
         FileFieldOffset(ef::HeaderBytes),
         "999999  ",
         false,
         {TEDFFileProblem::fileHeaderInvalid}},
        {"duration",
         FileFieldOffset(ef::DataRecordDuration),
         "abc     ",
         false,
         {TEDFFileProblem::fileHeaderInvalid}},
        {"non-ASCII patient",
         FileFieldOffset(ef::PatientId),
         "\xc3\xa9t\xe9",
         false,
         {TEDFFileProblem::fileHeaderInvalid}},
        {"samples 99999999",
         samplesOffset,
         "99999999",
         false,
         {TEDFFileProblem::recordTooLarge, TEDFFileProblem::sizeMismatch}},
        {"samples -4", samplesOffset, "-4      ", false, {TEDFFileProblem::otherwiseInvalid}},
        {"samples 0", samplesOffset, "0       ", false, {TEDFFileProblem::otherwiseInvalid}},
        {"digital range empty",
         SignalFieldOffset(2, 1, ef::DigitalMinimum),
         "32767   ",
         false,
         {TEDFFileProblem::otherwiseInvalid}},
        {"NUL bytes in label",
         SignalFieldOffset(2, 0, ef::Label),
         std::string(16, '\0'),
         false,
         {TEDFFileProblem::otherwiseInvalid}},
    };
    const std::string valid = BuildEdf(TwoSignalSpec(), ThreeRecords());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        // Each row starts again from an intact image, so just one field is damaged and the
        // resulting Status can be traced to it.
        std::string bytes = valid;
        Patch(bytes, row.Offset, row.Bytes);
        TEDFFile file;
        OpenFromBytes(file, bytes);
        EXPECT_EQ(file.IsValid(), row.Valid);
        EXPECT_EQ(StatusText(file.Status()), StatusText(row.Status));
        // An invalid file must look empty: no record size, no records and no buffer, so that no
        // caller can size or index anything from damaged header values.
        if (!row.Valid) {
            EXPECT_EQ(file.RecordSize(), 0);
            EXPECT_EQ(file.FileInfo().DataRecordCount(), 0);
            EXPECT_TRUE(file.RecordBuffer().empty());
            // This object has been opened, so the failure is a read error for an index out of
            // range, not the header error that StateErrors expects of an object never opened.
            EXPECT_THROW(file.LoadRecord(0), EDataFileReadData);
        }
    }
}

TEST(TEDFFileTest, TruncatedFiles) {
    const std::string valid = BuildEdf(TwoSignalSpec(), ThreeRecords());
    // The lengths fall around the header's boundaries: 0, 100 and 255 end inside the fixed 256
    // bytes, 256 has no signal part, and 600 and 767 stop inside the signal part, the last a
    // single byte short of 768.
    for (const std::size_t length : {std::size_t{0}, std::size_t{100}, std::size_t{255},
                                     std::size_t{256}, std::size_t{600}, std::size_t{767}}) {
        SCOPED_TRACE(length);
        TEDFFile file;
        OpenFromBytes(file, valid.substr(0, length));
        EXPECT_FALSE(file.IsValid());
        EXPECT_FALSE(file.Status().Empty());
        EXPECT_EQ(file.FileInfo().DataRecordCount(), 0);
    }
    // Header complete, data cut in the middle of record 1: one whole record remains (lenient).
    TEDFFile file;
    file.SetStrictChecking(false);
    // The 17 data bytes hold one record of 12 and 5 bytes of the next. Lenient checking counts
    // only the whole one, so index 1 is out of range below.
    OpenFromBytes(file, valid.substr(0, 768 + 12 + 5));
    EXPECT_TRUE(file.IsValid());
    EXPECT_EQ(file.FileInfo().DataRecordCount(), 1);
    file.LoadRecord(0);
    EXPECT_THROW(file.LoadRecord(1), EDataFileReadData);
}

TEST(TEDFFileTest, StrictCheckingReparsesTheHeader) {
    auto spec = TwoSignalSpec();
    // The leading blank breaks the strict text rule for this field, while the number itself can
    // still be read under lenient checking.
    spec.Signals[0].PhysicalMaximum = " 100";
    TEDFFile file;
    OpenFromBytes(file, BuildEdf(spec, ThreeRecords()));
    EXPECT_FALSE(file.IsValid());
    // Changing the setting on an open file judges the header again at once, so the checks below
    // pass without a new Open.
    file.SetStrictChecking(false);
    EXPECT_TRUE(file.ValidAtOpen());
    EXPECT_TRUE(file.Signals(0).FieldValid(SignalField::PhysicalMaximum));
}

TEST(TEDFFileTest, DecimalSeparatorReparsesEDFHeaders) {
    TEDFFile file;
    OpenFromBytes(file, BuildEdf(TwoSignalSpec(), ThreeRecords()));
    ASSERT_TRUE(file.ValidAtOpen());
    // The fields are parsed again with the comma, and the physical minimum no longer reads as a
    // number. Unlike a change of strictness, this leaves the stored validity alone.
    file.SetDecimalSeparator(',');
    EXPECT_FALSE(file.Signals(0).FieldValid(SignalField::PhysicalMinimum));
    EXPECT_TRUE(file.ValidAtOpen()) << "the validity found at opening is not recomputed";
}

TEST(TEDFFileTest, WriterFormatsFields) {
    TTempDir dir;
    const std::string name = dir.File("w.edf");
    {
        TEDFFile file;
        file.SetFileName(name);
        // Set before CreateNew: the writer uses the file's separator, new header parts keep '.'.
        file.SetDecimalSeparator(',');
        file.CreateNew(2, true);
        // In comma form this becomes "1,234E-5", exactly the 8 characters of the field; written
        // without an exponent it would lose digits.
        file.FileInfo().SetDataRecordDuration(0.00001234L);
        file.FileInfo().SetStartDateTime(40000);
        for (int i = 0; i < 2; ++i) {
            auto& s = file.Signals(i);
            s.SetSignalLabel("L");
            s.SetPhysicalMinimum(-0.5);
            s.SetPhysicalMaximum(32767);
            s.SetDigitalMinimum(-32767);
            s.SetDigitalMaximum(32767);
            s.SetSamplesPerRecord(1);
        }
        // Signal 1 is changed from the plain values of the loop to a log-transformed one.
        // IsLogTransformed needs the matching dimension and prefiltering text, and the assertion
        // makes sure the setup worked before the file is written.
        auto& log = file.Signals(1);
        log.SetPhysicalMinimum(-32767);
        log.SetPhysicalDimension("Filtered");
        log.SetPrefiltering(detail::LogTransformPrefilteringText("uV", 1, 0.001));
        ASSERT_TRUE(log.IsLogTransformed());
        // Patient text that breaks the text rule: its field is written as blanks.
        file.FileInfo().SetPatientId(" leading blank");
        // The setter keeps the text but marks the field as not valid, and that flag is what makes
        // the writer leave the field blank.
        ASSERT_FALSE(file.FileInfo().FieldValid(FileField::PatientId));
        file.WriteHeader();
        // WriteHeader puts the fields into the file even though the header is not valid, but the
        // object stays in the creating state, so no records could be saved yet.
        EXPECT_TRUE(file.IsCreating());
    }
    const std::string bytes = ReadBytes(name);
    EXPECT_EQ(FileFieldText(bytes, ef::DataRecordDuration), "1,234E-5");
    EXPECT_EQ(FileFieldText(bytes, ef::PatientId), std::string(80, ' '));
    EXPECT_EQ(SignalFieldText(bytes, 2, 0, ef::PhysicalMinimum), "-0,5    ");
    EXPECT_EQ(SignalFieldText(bytes, 2, 1, ef::PhysicalDimension), "Filtered");
    EXPECT_EQ(SignalFieldText(bytes, 2, 1, ef::PhysicalMinimum), "-32767  ");
}

// An integer too wide for its field used to be cut (-12345678 written as "-1234567", a valid
// BDF value, 123456789 records as "12345678"), so the file read back another valid header. The
// writer now refuses it: closing raises, and a refused file header leaves the file untouched.
TEST(TEDFFileTest, WriterRefusesIntegersWiderThanTheirFields) {
    TTempDir dir;
    const std::string name = dir.File("wide.edf");
    const std::string original = BuildEdf(TwoSignalSpec(), ThreeRecords());
    WriteBytes(name, original);
    {
        TEDFFile file;
        file.SetFileName(name);
        file.Open();
        ASSERT_TRUE(file.IsValid());
        // The value has nine digits and the field eight. The setter accepts it as a valid count,
        // so the problem surfaces only when closing turns it into text.
        file.FileInfo().SetDataRecordCount(123456789);
        ASSERT_TRUE(file.FileInfo().FieldValid(FileField::DataRecordCount));
        // Close raises but still releases the file, so the object ends up closed and the
        // destructor at the end of the block has nothing left to write.
        EXPECT_THROW(file.Close(), common::EConvertError);
        EXPECT_FALSE(file.IsOpen());
    }
    EXPECT_EQ(ReadBytes(name), original);
    {
        TEDFFile file;
        file.SetFileName(name);
        file.Open();
        // The minus sign counts towards the width: nine characters for a field of eight. Cutting
        // the last one would give -1234567, the value ruled out below.
        file.Signals(1).SetDigitalMinimum(-12345678);
        EXPECT_THROW(file.Close(), common::EConvertError);
    }
    TEDFFile file;
    file.SetFileName(name);
    file.SetReadOnly(true);
    file.Open();
    EXPECT_NE(file.Signals(1).DigitalMinimum(), -1234567);
    // The file must still open after the two refused writes, with its original count of 3.
    EXPECT_EQ(file.HeaderRecordCount(), 3);
}

// The table pins how a number is fitted into 8 characters: plain notation while it fits, fewer
// digits or an exponent when it does not. For example 99999999 is kept whole, but 999999999
// becomes "1E9".
TEST(FloatToFieldTextTest, GeneralFormatInEightCharacters) {
    struct TRow {
        long double Value;
        const char* Text;
    };
    const TRow rows[] = {
        {1, "1"},
        {0.5, "0.5"},
        {-32767, "-32767"},
        {123456789, "1.2346E8"},
        {0.00012345L, "0.000123"},
        {0.00001234L, "1.234E-5"},
        {0.0001234567L, "0.000123"},
        {30, "30"},
        {0, "0"},
        {-0.25, "-0.25"},
        {99999999, "99999999"},
        {999999999, "1E9"},
        {9.59375L, "9.59375"},
        {-1191.40L, "-1191.4"},
        {1e-300L, "1E-300"},
        {0.1L, "0.1"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Text);
        // The long double is narrowed to double before the call, so digits that exist only in the
        // wider type play no part in the expected text.
        EXPECT_EQ(common::FloatToFieldText(static_cast<double>(row.Value), 8), row.Text);
    }
    EXPECT_EQ(common::FloatToFieldText(-0.5, 8, ','), "-0,5");
    // "-1.5E-300" needs nine characters, so the call raises. The positive 1e-300 in the table
    // fits, as "1E-300" takes only six.
    EXPECT_THROW(common::FloatToFieldText(-1.5e-300, 8), common::EConvertError);
    // The division gives infinity, which has no text in a header field. The type of the exception
    // is left open here.
    EXPECT_ANY_THROW(common::FloatToFieldText(1.0 / 0.0, 8));
}

// A file above 4 GiB, made sparse: the header is written, the file extended without data, and
// the last record written and read back through 64-bit positions.
TEST(TEDFFileTest, SparseFileAboveFourGiB) {
    TTempDir dir;
    const std::string name = dir.File("big.edf");
    auto spec = MakeEdfSpec({MakeSignal("A", 2048)});
    const std::int64_t recordBytes = 4096;
    // 2^32 / 4096 is 1048576, and with 10 more there are 1048586 records. The last one then starts
    // 9 * 4096 + 512 bytes past the 4 GiB mark, where a 32-bit position would wrap round to the
    // start of the file.
    const std::int64_t records = ((std::int64_t{1} << 32) / recordBytes) + 10;
    spec.DataRecordCount = std::to_string(records);
    {
        common::TFileStream stream(name, common::TFileMode::Create);
        const std::string header = BuildEdfHeader(spec);
        stream.WriteBuffer(header.data(), static_cast<std::int64_t>(header.size()));
        // Extends the file to the exact length the header promises, as the strict default would
        // reject any other. The gap reads back as zeros.
        stream.SetSize(512 + records * recordBytes);
    }
    const std::int64_t last = records - 1;
    {
        TEDFFile file;
        file.SetFileName(name);
        file.Open();
        ASSERT_TRUE(file.IsValid()) << StatusText(file.Status());
        ASSERT_EQ(file.FileInfo().DataRecordCount(), records);
        // The buffer is filled without loading the record first, which is fine because every
        // sample is overwritten before saving.
        auto& buffer = file.RecordBuffer();
        for (std::size_t i = 0; i < buffer.size(); ++i)
            buffer[i] = static_cast<std::int16_t>(i * 3 + 1);
        // The index already exists, so this replaces a record and leaves the count and the file
        // length as they were.
        file.SaveRecord(last);
    }
    TEDFFile file;
    file.SetFileName(name);
    file.SetReadOnly(true);
    file.Open();
    EXPECT_EQ(file.Stream()->Size(), 512 + records * recordBytes);
    file.LoadRecord(last);
    EXPECT_EQ(file.RecordBuffer()[0], 1);
    EXPECT_EQ(file.RecordBuffer()[2047], static_cast<std::int16_t>(2047 * 3 + 1));
    file.LoadRecord(last - 1);
    // The neighbouring record was never written, so a zero here shows that the save did not start
    // too early and spill into it.
    EXPECT_EQ(file.RecordBuffer()[0], 0);
}

// Several threads read records of one object at once, each with its own buffer; a borrowed
// stream is used as it comes and let go (not freed) on closing.
TEST(TEDFFileTest, ConcurrentReadsOnABorrowedStream) {
    auto spec = MakeEdfSpec({MakeSignal("A", 50), MakeSignal("B", 30)});
    std::vector<TEdfRecordSpec> records(200);
    for (int r = 0; r < 200; ++r)
        records[static_cast<std::size_t>(r)].Samples = {
            std::vector<std::int16_t>(50, static_cast<std::int16_t>(r)),
            std::vector<std::int16_t>(30, static_cast<std::int16_t>(-r))};
    const std::string bytes = BuildEdf(spec, records);
    // Declared outside the block so that it outlives the file object, which only borrows it.
    common::TMemoryStream stream(bytes.data(), bytes.size());
    {
        TEDFFile file;
        file.SetReadOnly(true);
        file.SetOnGetStream(
            [&stream](TCustomBaseEDFFile&, TStreamSupply& supply) { supply.Borrowed = &stream; });
        file.Open();
        ASSERT_TRUE(file.IsValid());
        EXPECT_FALSE(file.OwnsStream());
        std::vector<std::thread> threads;
        // The threads only count mismatches, and the main thread checks the total after joining
        // them.
        std::atomic<int> failures{0};
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&file, &failures, t] {
                // The object's RecordBuffer is shared, so parallel readers must each bring a
                // buffer of their own.
                TRecordBuffer buffer = file.NewRecordBuffer();
                // The threads start at records 0, 37, 74 and 111 and wrap round after 199, so each
                // reads all 200 records five times while the others are at different positions in
                // the same stream.
                for (int pass = 0; pass < 5; ++pass)
                    for (int r = (t * 37) % 200, n = 0; n < 200; ++n, r = (r + 1) % 200) {
                        // Checks the first and last sample of both signals: positions 0 to 49 must
                        // hold r and 50 to 79 its negative. A read that mixed in another thread's
                        // position would show a different r.
                        if (!file.ReadRecord(r, buffer) || buffer[0] != r || buffer[49] != r ||
                            buffer[50] != -r || buffer[79] != -r)
                            ++failures;
                    }
            });
        // All threads must be joined before the file goes out of scope, as they use it by
        // reference.
        for (auto& thread : threads)
            thread.join();
        EXPECT_EQ(failures.load(), 0);
    }
    // The stream can still be used and has kept its size, which shows that closing the file did
    // not free it.
    EXPECT_EQ(stream.Size(), static_cast<std::int64_t>(bytes.size()));
}

// An InMemory file is filled from its file on disk and never written back.
TEST(TEDFFileTest, InMemoryFileIsNotWrittenBack) {
    TTempDir dir;
    const std::string name = dir.File("m.edf");
    auto spec = TwoSignalSpec();
    // An unknown count gives closing something to correct: a writable file on disk would have its
    // -1 replaced by the real count, so unchanged bytes at the end are real evidence.
    spec.DataRecordCount = "-1";
    const std::string bytes = BuildEdf(spec, ThreeRecords());
    WriteBytes(name, bytes);
    {
        TEDFFile file;
        file.SetFileName(name);
        file.SetInMemory(true);
        file.Open();
        ASSERT_TRUE(file.IsValid());
        EXPECT_EQ(file.FileInfo().DataRecordCount(), 3);
        file.LoadRecord(2);
        file.RecordBuffer()[0] = 999;
        file.SaveRecord(2);
        // Index 3 equals the record count, so this appends a fourth record. Like the change to
        // record 2, it reaches the memory stream alone.
        file.SaveRecord(3);
    }
    EXPECT_EQ(ReadBytes(name), bytes);
}

// The header parts of an EDF+ file keep the point as their separator, so no field is parsed again
// with the comma. DecimalSeparatorReparsesEDFHeaders expects the opposite of plain EDF.
TEST(TEDFFileTest, DecimalSeparatorOfEDFPlusOnlyChangesTheWriter) {
    auto spec = MakeEdfPlusSpec({MakeSignal("EEG", 4), MakeAnnotationSignal(30)});
    TEdfRecordSpec record;
    record.RawBytes[1] = std::string("+0\x14\x14\0", 5);
    detail::TEDFPlusHeaderFile file;
    OpenFromBytes(file, BuildEdf(spec, {record}));
    ASSERT_TRUE(file.IsValid());
    file.SetDecimalSeparator(',');
    EXPECT_EQ(file.DecimalSeparator(), ',');
    EXPECT_TRUE(file.Signals(0).FieldValid(SignalField::PhysicalMinimum));
    // The file object and its signals now hold different separators on purpose; code that reads
    // header text must ask the signal, not the file.
    EXPECT_EQ(file.Signals(0).DecimalSeparator(), '.');
}
