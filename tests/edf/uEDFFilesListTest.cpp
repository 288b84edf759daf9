// Buffered file objects, the record cache and the files list.

#include "common/uStream.h"
#include "edf/uEDF.h"
#include "edf/uEDFTools.h"
#include "edf/uThreads.h"
#include "tests/support/TestSupport.h"
#include "tests/support/uEdfBuilder.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace kestrel;
using namespace kestrel::edf;
using namespace kestrel::testing;

namespace {

// A memory stream that counts the bytes read from it.
class TCountingStream : public common::TMemoryStream {
public:
    using TMemoryStream::TMemoryStream;
    // The count grows by the number of bytes asked for, before the base class reads, so a short
    // read at the end of the stream would still count in full.
    std::int64_t Read(void* buffer, std::int64_t count) override {
        BytesRead += count;
        return TMemoryStream::Read(buffer, count);
    }
    std::int64_t BytesRead = 0;
};

// Plain EDF: one signal of 4 samples, records r filled with r.
std::string PlainEdf(int records, const std::string& patient = "P1 X X X") {
    // One signal of four 16-bit samples makes a data record of 8 bytes, and the header takes 256 *
    // 2 = 512 bytes.
    auto spec = MakeEdfSpec({MakeSignal("EEG", 4)});
    spec.PatientId = patient;
    std::vector<TEdfRecordSpec> list;
    for (int r = 0; r < records; ++r) {
        TEdfRecordSpec record;
        // The record index is narrowed to a 16-bit sample, so records can be told apart by value
        // as long as there are at most 32768 of them.
        const auto v = static_cast<std::int16_t>(r);
        record.Samples = {{v, v, v, v}};
        list.push_back(record);
    }
    return BuildEdf(spec, list);
}

// EDF+C with one ordinary signal and an annotation per record ("a<r>" at r + 0.5 s).
std::string PlusEdf(int records, const std::string& patient = "P1 X X X",
                    const std::string& startTime = "04.05.06") {
    // Each record holds 4 + 30 = 34 samples, or 68 bytes, 60 of which belong to the annotation
    // signal. The texts built below have to fit in those 60.
    auto spec = MakeEdfPlusSpec({MakeSignal("EEG", 4), MakeAnnotationSignal(30)});
    spec.PatientId = patient;
    spec.StartTime = startTime;
    std::vector<TEdfRecordSpec> list;
    for (int r = 0; r < records; ++r) {
        TEdfRecordSpec record;
        const auto v = static_cast<std::int16_t>(r);
        record.Samples = {{v, v, v, v}};
        // Record 12 gets "+12", two 0x14 bytes and a NUL as its time-keeping entry, then "+12.5",
        // 0x14, "a12", 0x14 and a NUL: 17 bytes in all. RawBytes is keyed by signal index, so 1 is
        // the annotation signal. The "a" stands in a literal of its own because a hex escape takes
        // in every hex digit after it, and "\x14a" would be one character. The NUL is added as a
        // string because a plain literal would end at it.
        const std::string onset = "+" + std::to_string(r);
        record.RawBytes[1] = onset + "\x14\x14" + std::string(1, '\0') + onset + ".5\x14" + "a" +
                             std::to_string(r) + "\x14" + std::string(1, '\0');
        list.push_back(record);
    }
    return BuildEdf(spec, list);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Record cache

TEST(TBufferedEDFFileTest, ASecondReadComesFromTheCacheAsAnIndependentCopy) {
    // The file works on this local object through a plain pointer. Locals are destroyed in reverse
    // order, so declaring the stream first keeps it alive for as long as the file.
    TCountingStream stream;
    const std::string bytes = PlainEdf(3);
    stream.Write(bytes.data(), static_cast<std::int64_t>(bytes.size()));
    TBufferedEDFFile file;
    file.SetReadOnly(true);
    file.SetOnGetStream(
        [&](TCustomBaseEDFFile&, TStreamSupply& supply) { supply.Borrowed = &stream; });
    file.Open();
    ASSERT_TRUE(file.IsValid());
    // Opening reads the header through the same stream. Clearing the count here leaves just the
    // record reads to be measured.
    stream.BytesRead = 0;
    file.LoadRecord(1);
    EXPECT_EQ(stream.BytesRead, 8);
    // Record 1 is filled with 1. Writing 99 into the buffer would spoil the cached samples if both
    // shared memory; the second load has to bring the 1 back without another read of the stream.
    file.RecordBuffer()[0] = 99;
    file.LoadRecord(1);
    EXPECT_EQ(stream.BytesRead, 8);
    EXPECT_EQ(file.RecordBuffer()[0], 1);
    EXPECT_EQ(file.Cache().CachedBytes(), 8);
    // The three records have the indexes 0 to 2, so 3 and -1 are the nearest indexes on either
    // side. Both make ReadRecord return false instead of throwing.
    TRecordBuffer outside(4, 0);
    EXPECT_FALSE(file.ReadRecord(3, outside));
    EXPECT_FALSE(file.ReadRecord(-1, outside));
}

TEST(TEDFDatablockListTest, LimitEvictsTheLeastRecentlyUsedRecords) {
    TEDFDatablockList cache;
    // The count sets the accepted indexes to 0 through 9, which is why storing record 10 is
    // refused further down.
    cache.SetCount(10);
    cache.SetLimit(8); // 16 bytes: two records of 4 samples
    const TRecordBuffer r(4, 1);
    EXPECT_TRUE(cache.Put(0, r));
    EXPECT_TRUE(cache.Put(1, r));
    // The samples that arrive here are not looked at. The Get matters because a successful lookup
    // also counts as a use and moves record 0 ahead of record 1 in the eviction order.
    TRecordBuffer out;
    EXPECT_TRUE(cache.Get(0, out)); // record 1 is now the oldest
    EXPECT_TRUE(cache.Put(2, r));
    EXPECT_TRUE(cache.Contains(0));
    EXPECT_FALSE(cache.Contains(1));
    EXPECT_TRUE(cache.Contains(2));
    EXPECT_EQ(cache.CachedBytes(), 16);
    // Storing the same record again replaces it without growing.
    EXPECT_TRUE(cache.Put(2, r));
    EXPECT_EQ(cache.CachedCount(), 2);
    // Lowering the limit evicts at once; an empty array or an index outside stores nothing.
    cache.SetLimit(4);
    // Four samples leave room for one record. Record 2 was stored last, so record 0 is the one
    // that goes.
    EXPECT_EQ(cache.CachedCount(), 1);
    EXPECT_TRUE(cache.Contains(2));
    EXPECT_FALSE(cache.Put(3, TRecordBuffer{}));
    EXPECT_FALSE(cache.Put(10, r));
    // Without a limit everything stays.
    cache.SetLimit(0);
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(cache.Put(i, r));
    EXPECT_EQ(cache.CachedCount(), 10);
}

TEST(TBufferedEDFplusFileTest, WrittenRecordsAreCached) {
    TBufferedEDFplusFile file;
    file.SetInMemory(true);
    // The signal objects exist once CreateNew has been given their number, so it comes before the
    // call of Signals(0) below.
    file.CreateNew(1, true);
    file.FileInfo().SetPatientId("X X X X");
    file.FileInfo().SetRecordingId("Startdate X X X X");
    // Dates are day numbers counted from 30 December 1899, and times are fractions of a day: 40000
    // is 6 July 2009 and 0.25 is 06:00.
    file.FileInfo().SetStartDate(40000);
    file.FileInfo().SetStartTimeOfDay(0.25);
    file.FileInfo().SetDataRecordDuration(1);
    auto& s = file.Signals(0);
    s.SetSignalLabel("EEG");
    s.SetPhysicalDimension("uV");
    s.SetPhysicalMinimum(-1);
    s.SetPhysicalMaximum(1);
    s.SetDigitalMinimum(-10);
    s.SetDigitalMaximum(10);
    s.SetSamplesPerRecord(2);
    // The header is written from the values set above, and the file counts as open from then on.
    // Saving a record comes after it.
    file.WriteHeader();
    ASSERT_TRUE(file.IsOpen());
    file.RecordBuffer()[0] = 5;
    file.SaveRecord(0);
    EXPECT_TRUE(file.Cache().Contains(0));
    // The buffer is cleared between saving and loading, so the 5 found at the end must have been
    // put there by LoadRecord and cannot be left over.
    file.RecordBuffer()[0] = 0;
    file.LoadRecord(0);
    EXPECT_EQ(file.RecordBuffer()[0], 5);
}

// ---------------------------------------------------------------------------------------------
// Files list

class TEDFFilesListTest : public ::testing::Test {
protected:
    // The full path is returned so that making a file can be nested in the AddFile call that takes
    // it.
    std::string Write(const std::string& name, const std::string& bytes) {
        const std::string path = m_Dir.File(name);
        WriteBytes(path, bytes);
        return path;
    }
    // GoogleTest builds a new fixture object for each test. A files list declared in a test body
    // is destroyed before this member, so the list lets go of its files first.
    TTempDir m_Dir;
};

TEST_F(TEDFFilesListTest, AddsEdfAndEdfPlusFilesAsBufferedObjects) {
    TEDFFilesList list;
    std::vector<int> changes;
    list.OnChange().Subscribe(common::THandler<int>::Function(
        nullptr, [&](void*, int kind) { changes.push_back(kind); }));
    // AddFile returns the index of the new entry, or -1 when it refuses the file. The second
    // argument asks for the patient check and the third closes the file once it has been added;
    // later tests use both.
    EXPECT_EQ(list.AddFile(Write("a.edf", PlainEdf(2)), false, false, true), 0);
    EXPECT_EQ(list.AddFile(Write("b.edf", PlusEdf(3)), false, false, true), 1);
    EXPECT_NE(dynamic_cast<TBufferedEDFFile*>(&list.Files(0)), nullptr);
    EXPECT_FALSE(list.Files(0).StrictChecking());
    auto* plus = dynamic_cast<TBufferedEDFplusFile*>(&list.Files(1));
    ASSERT_NE(plus, nullptr);
    // A small EDF+ file reads all its annotations while opening.
    EXPECT_TRUE(plus->Annotations().AllBlocksLoaded());
    // A newly added file is selected at once, so two files give a selection of two.
    EXPECT_EQ(list.Selection().Count(), 2);
    // Each AddFile reports kind 1 and then kind 2, in that order, and Clear ends with kind 0.
    EXPECT_EQ(changes, (std::vector<int>{1, 2, 1, 2}));
    // The start and end are handles that can be empty. They are set while the list has files and
    // empty again after Clear, so a caller has to test them before use.
    ASSERT_TRUE(list.StartTime());
    ASSERT_TRUE(list.EndTime());
    // Both files carry the same patient identification, and the list collects it once.
    EXPECT_EQ(list.PatientIds(), std::vector<std::string>{"P1 X X X"});

    list.Clear();
    EXPECT_EQ(list.FileCount(), 0);
    EXPECT_FALSE(list.StartTime());
    EXPECT_FALSE(list.EndTime());
    EXPECT_TRUE(list.PatientIds().empty());
    EXPECT_EQ(changes.back(), 0);
}

TEST_F(TEDFFilesListTest, RefusesDuplicatesBadFilesAndOtherPatients) {
    struct TRow {
        const char* Name;
        std::string File;
        std::string Bytes;
        bool CheckPatient;
        std::int32_t Code;
    };
    TEDFFilesList list;
    const std::string first = Write("first.edf", PlainEdf(2, "Patient_A X X X"));
    ASSERT_EQ(list.AddFile(first, true, false, true), 0);
    // The first two rows leave the patient check off, so their refusal has to come from the
    // duplicate test and the format test. The third row asks for it.
    const TRow rows[] = {
        {"same name in other case", "FIRST.edf", PlainEdf(2, "Patient_A X X X"), false, 1001},
        {"neither EDF nor EDF+", "text.edf", "not an EDF file at all", false, 1002},
        {"another patient", "other.edf", PlainEdf(2, "Patient_B X X X"), true, 1003},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        // Where file names ignore case, the first row writes over first.edf itself. Its bytes are
        // the same, so the file already listed does not change.
        const std::string path = Write(row.File, row.Bytes);
        // On a case-sensitive file system the name differs only in case; the list compares
        // without regard to case.
        std::string name = path;
        // "first.edf" has 9 characters; cutting them off leaves the directory with its separator,
        // to which the other spelling is added.
        if (row.Code == 1001)
            name = first.substr(0, first.size() - 9) + "FIRST.edf";
        EXPECT_EQ(list.AddFile(name, row.CheckPatient, false, true), -1);
        // Exactly one entry is expected on every pass, so each AddFile starts with an empty
        // message list. The successful call at the end leaves it empty for the same reason.
        const auto entries = list.ErrorMessages().Entries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].Code, row.Code);
        EXPECT_EQ(list.FileCount(), 1);
    }
    // A patient identification that differs only in case is the same patient.
    EXPECT_EQ(list.AddFile(Write("third.edf", PlainEdf(2, "patient_a x x x")), true, false, true),
              1);
    EXPECT_TRUE(list.ErrorMessages().Entries().empty());
    EXPECT_EQ(list.PatientIds().size(), 1u);
}

// The list takes a file for EDF+ only when its time-keeping TALs can be read: an EDF+ header
// without data records is looked at as a plain EDF file.
TEST_F(TEDFFilesListTest, EdfPlusHeaderWithoutRecordsIsNotOpenedAsEdfPlus) {
    const std::string path = Write("empty.edf", PlusEdf(0));
    EXPECT_FALSE(IsEDFPlusFile(path));
    TEDFFilesList list;
    const auto index = list.AddFile(path, false, false, true);
    ASSERT_EQ(index, 0) << list.ErrorMessages().Text();
    EXPECT_EQ(dynamic_cast<TBufferedEDFplusFile*>(&list.Files(0)), nullptr);
    EXPECT_NE(dynamic_cast<TBufferedEDFFile*>(&list.Files(0)), nullptr);
}

TEST_F(TEDFFilesListTest, AcceptsAnEdfFileThatIsValidOnlyWithLenientRules) {
    auto spec = MakeEdfSpec({MakeSignal("EEG", 4)});
    spec.PatientId = " leading blank";
    // A record spec without samples is written as zero bytes, which is enough for a file with one
    // complete record.
    const std::string path = Write("lenient.edf", BuildEdf(spec, {TEdfRecordSpec{}}));
    // The leading blank breaks the strict rules, which the second argument asks for. The list
    // still takes the file because it opens plain EDF with strict checking off.
    EXPECT_FALSE(IsEDFFile(path, true));
    TEDFFilesList list;
    EXPECT_EQ(list.AddFile(path, false, false, true), 0);
}

TEST_F(TEDFFilesListTest, LargeEdfPlusFilesReadTheirAnnotationsAsConfigured) {
    // The file has 768 header bytes and 50 * 68 record bytes, 4168 in all, which is above the
    // threshold of 1000 used in both blocks.
    const std::string path = Write("large.edf", PlusEdf(50));
    {
        TEDFFilesList list;
        list.SetLargeFileThreshold(1000);
        list.SetLargeFileReadMode(TAnnotationReadMode::OnDemand);
        ASSERT_EQ(list.AddFile(path, false, false, true), 0);
        // A cast to a reference throws std::bad_cast when the object has another type, so a
        // wrongly chosen class ends the test here.
        auto& plus = dynamic_cast<TBufferedEDFplusFile&>(list.Files(0));
        EXPECT_EQ(plus.AnnotationReadMode(), TAnnotationReadMode::OnDemand);
        // The start and end were looked up; records in between are still not decoded.
        EXPECT_FALSE(plus.Annotations().BlockExists(25));
        // Loading a record also decodes its annotations, so block 25 appears as a side effect.
        plus.LoadRecord(25);
        EXPECT_TRUE(plus.Annotations().BlockExists(25));
    }
    {
        TEDFFilesList list;
        int allRead = 0, fileRead = 0, started = 0;
        list.SetOnAllAnnotationsRead([&](TCustomEDFFilesList&) { ++allRead; });
        list.SetOnAnnotationsRead([&](TCustomEDFPlusFile&) { ++fileRead; });
        list.SetOnReadingStarted([&](TCustomEDFPlusFile&) { ++started; });
        list.SetLargeFileThreshold(1000);
        list.SetLargeFileReadMode(TAnnotationReadMode::Background);
        // The limit counts samples and is handed to the files that are added afterwards. Of
        // records with 34 samples one fits into 40 and two would need 68, so reading the whole
        // file must not leave more than one in the cache.
        list.SetRecordCacheLimit(40);
        ASSERT_EQ(list.AddFile(path, false, false, true), 0);
        auto& plus = dynamic_cast<TBufferedEDFplusFile&>(list.Files(0));
        EXPECT_EQ(plus.CacheLimit(), 40);
        EXPECT_EQ(started, 1);
        // The loop handles this thread's messages until the background reader has finished, and
        // the callbacks are counted after that. The file is the only one in the list, so its own
        // event and the event for the whole list each come once.
        while (plus.ReadingAnnotations())
            ProcessThreadMessages();
        EXPECT_EQ(fileRead, 1);
        EXPECT_EQ(allRead, 1);
        EXPECT_TRUE(plus.Annotations().AllBlocksLoaded());
        // 34 samples a record, at most 40 samples cached.
        EXPECT_LE(plus.Cache().CachedBytes(), 80);
    }
}

TEST_F(TEDFFilesListTest, ChangingTheReadModeReachesTheFilesAlreadyListed) {
    TEDFFilesList list;
    std::vector<bool> stopped;
    std::vector<bool> allStopped;
    std::vector<int> removing;
    list.SetOnReadingStopped([&](TCustomEDFPlusFile&, bool silent) { stopped.push_back(silent); });
    list.SetOnAllReadingStopped(
        [&](TCustomEDFFilesList&, bool silent) { allStopped.push_back(silent); });
    list.SetOnFileRemoving([&](TCustomEDFFilesList&, int index) { removing.push_back(index); });
    // With a threshold of 0 even this small EDF+ file counts as large and is given to the
    // background reader.
    list.SetLargeFileThreshold(0);
    list.SetLargeFileReadMode(TAnnotationReadMode::Background);
    ASSERT_EQ(list.AddFile(Write("one.edf", PlusEdf(200)), false, false, true), 0);
    ASSERT_EQ(list.AddFile(Write("two.edf", PlainEdf(2)), false, false, true), 1);
    auto& plus = dynamic_cast<TBufferedEDFplusFile&>(list.Files(0));
    // No messages have been handled since the file was added, and 200 records give the reader work
    // to do, so it is expected to be still running.
    EXPECT_TRUE(plus.ReadingAnnotations());
    // Leaving the background mode stops the reader (not silently).
    list.SetLargeFileReadMode(TAnnotationReadMode::OnDemand);
    EXPECT_EQ(plus.AnnotationReadMode(), TAnnotationReadMode::OnDemand);
    EXPECT_FALSE(plus.ReadingAnnotations());
    // There is one entry in each vector because two.edf is plain EDF and has no reader to stop.
    EXPECT_EQ(stopped, std::vector<bool>{false});
    EXPECT_EQ(allStopped, std::vector<bool>{false});
    list.Clear();
    // Both files are announced with the index they had in the full list: 0 and 1, not 0 twice.
    EXPECT_EQ(removing, (std::vector<int>{0, 1}));
}

TEST_F(TEDFFilesListTest, TimesSpanAllFiles) {
    TEDFFilesList list;
    ASSERT_EQ(
        list.AddFile(Write("early.edf", PlusEdf(4, "P X X X", "04.05.06")), false, false, true), 0);
    ASSERT_EQ(list.AddFile(Write("late.edf", PlusEdf(2, "P X X X", "05.00.00")), false, true, true),
              1);
    // Added with close after: it stays listed, closed.
    EXPECT_FALSE(list.Files(1).IsOpen());
    const auto start = list.StartTime();
    const auto end = list.EndTime();
    ASSERT_TRUE(start && end);
    // The early file starts at 04:05:06, second 14706 of the day. The late one starts at 05:00:00
    // and has two records of one second, so the list ends at second 18002, although that file is
    // closed.
    EXPECT_NEAR(static_cast<double>(start->Seconds()), 4 * 3600 + 5 * 60 + 6, 1e-9);
    EXPECT_NEAR(static_cast<double>(end->Seconds()), 5 * 3600 + 2, 1e-9);
    // EndTime is handed out as a copy.
    end->AddSeconds(100);
    EXPECT_NEAR(static_cast<double>(list.EndTime()->Seconds()), 5 * 3600 + 2, 1e-9);
    // Deleting a file also takes it out of the selection, which held both.
    list.Delete(0);
    EXPECT_EQ(list.FileCount(), 1);
    EXPECT_EQ(list.Selection().Count(), 1);
}

// A file whose start has a sub-second part (record 0 at +0.25) with an annotation at +0.1, before
// record 0, and one that lasts past the last record: the list spans the annotations, at the header
// start plus their onsets.
TEST_F(TEDFFilesListTest, TimesOfASubSecondStartFollowTheAnnotations) {
    auto spec = MakeEdfPlusSpec({MakeSignal("EEG", 4), MakeAnnotationSignal(30)});
    const std::string nul(1, '\0');
    std::vector<TEdfRecordSpec> records(2);
    // The annotation at +0.1 lies before record 0 at +0.25, so the list starts at 04:05:06.1.
    // "early" is a separate literal because its first letters are hex digits and would be drawn
    // into the escape.
    records[0].RawBytes[1] = "+0.25\x14\x14" + nul + "+0.1\x14" + "early\x14" + nul;
    // The byte 0x15 separates an onset from its duration. The annotation lasts from 1.5 to 4.5 s,
    // past the end of the last record at 2.25 s, so the list ends at 04:05:10.5.
    records[1].RawBytes[1] = "+1.25\x14\x14" + nul + "+1.5\x15" + "3\x14" + "late\x14" + nul;
    TEDFFilesList list;
    ASSERT_EQ(list.AddFile(Write("sub.edf", BuildEdf(spec, records)), false, false, true), 0);
    ASSERT_TRUE(list.StartTime() && list.EndTime());
    EXPECT_NEAR(static_cast<double>(list.StartTime()->Seconds()), 4 * 3600 + 5 * 60 + 6.1, 1e-9);
    EXPECT_NEAR(static_cast<double>(list.EndTime()->Seconds()), 4 * 3600 + 5 * 60 + 10.5, 1e-9);
}

TEST(TEDFFileObjectsListTest, DuplicateRules) {
    TEDFFile file;
    // The same object is added twice under each rule. Ignore gives back the index of the entry
    // already there, Error throws, and Accept appends a second entry at index 1.
    TEDFFileObjectsList ignore(false, TDuplicates::Ignore);
    EXPECT_EQ(ignore.Add(&file), 0);
    EXPECT_EQ(ignore.Add(&file), 0);
    EXPECT_EQ(ignore.Count(), 1);
    TEDFFileObjectsList error(false, TDuplicates::Error);
    error.Add(&file);
    EXPECT_THROW(error.Add(&file), EListError);
    TEDFFileObjectsList accept(false, TDuplicates::Accept);
    accept.Add(&file);
    EXPECT_EQ(accept.Add(&file), 1);
}
