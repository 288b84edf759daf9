// Start and end times of EDF+ files whose annotations go beyond the data: the same in every
// annotation read mode, for the file object and for the files list.

#include "common/uHPDateTime.h"
#include "edf/uEDF.h"
#include "edf/uThreads.h"
#include "tests/support/TestSupport.h"
#include "tests/support/uEdfBuilder.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace kestrel;
using namespace kestrel::edf;
using namespace kestrel::testing;

namespace {

// EDF+C of three 1 s records starting 04:05:06. The middle record, which opening does not
// decode, holds an annotation 2 s before the start and one at 7 s lasting 2 s, which ends 6 s
// after the last record.
std::string LateAnnotationFile() {
    auto spec = MakeEdfPlusSpec({MakeSignal("EEG", 2), MakeAnnotationSignal(40)});
    const std::string nul(1, '\0');
    std::vector<TEdfRecordSpec> records(3);
    records[0].RawBytes[1] = "+0\x14\x14" + nul + "+0.5\x14" + "lights off\x14" + nul;
    records[1].RawBytes[1] = "+1\x14\x14" + nul + "-2\x14" + "before\x14" + nul + "+7\x15" +
                             "2\x14" + "after the recording\x14" + nul;
    records[2].RawBytes[1] = "+2\x14\x14" + nul;
    for (auto& record : records)
        record.Samples = {{1, 2}};
    return BuildEdf(spec, records);
}

struct TTimesRow {
    const char* Name;
    std::string Path;     // empty: the corpus file is absent
    double StartOffset;   // files list start, seconds from the header start
    double DataEndOffset; // end of the last record
    double EndOffset;     // EndTimeStamp and files list end
};

const TAnnotationReadMode Modes[] = {TAnnotationReadMode::OnDemand,
                                     TAnnotationReadMode::WhileOpening,
                                     TAnnotationReadMode::Background};

double SecondsFrom(const common::IHPDateTimePtr& t, const common::IHPDateTime& origin) {
    return t ? static_cast<double>(t->SecondsSince(origin)) : -1e9;
}

class TEDFPlusTimesTest : public ::testing::Test {
protected:
    std::vector<TTimesRow> Rows() {
        const std::string generated = m_Dir.File("late.edf");
        WriteBytes(generated, LateAnnotationFile());
        // The corpus file's last annotation ends 600 s after its start, its 20 records at 20 s.
        return {{"generated, an annotation after the last record", generated, -2, 3, 9},
                {"corpus edfReader__edfPlusC", CorpusFile("edfReader__edfPlusC.edf"), 0, 20, 600}};
    }
    TTempDir m_Dir;
};

} // namespace

TEST_F(TEDFPlusTimesTest, FileEndIsTheSameInEveryReadMode) {
    for (const auto& row : Rows()) {
        SCOPED_TRACE(row.Name);
        if (row.Path.empty()) {
            std::printf("corpus file of \"%s\" is not available: row skipped\n", row.Name);
            continue;
        }
        for (const auto mode : Modes) {
            SCOPED_TRACE(static_cast<int>(mode));
            TEDFplusFile file;
            file.SetFileName(row.Path);
            file.SetReadOnly(true);
            file.SetAnnotationReadMode(mode);
            file.Open();
            ASSERT_TRUE(file.IsValid());
            const auto header = common::MakeHPDateTime(file.FileInfo().StartDateTime());
            EXPECT_NEAR(SecondsFrom(file.FileInfo().StartTimeStamp(), *header), 0, 1e-9);
            EXPECT_NEAR(SecondsFrom(file.FileInfo().RecordedEndTimeStamp(), *header),
                        row.DataEndOffset, 1e-9);
            EXPECT_NEAR(SecondsFrom(file.DataEndTimeStamp(), *header), row.DataEndOffset, 1e-9);
            EXPECT_NEAR(SecondsFrom(file.FileInfo().EndTimeStamp(), *header), row.EndOffset, 1e-9);
            EXPECT_TRUE(file.Annotations().AllBlocksLoaded());
            while (file.ReadingAnnotations())
                ProcessThreadMessages();
        }
    }
}

TEST_F(TEDFPlusTimesTest, FilesListTimesAreTheSameInEveryReadMode) {
    for (const auto& row : Rows()) {
        SCOPED_TRACE(row.Name);
        if (row.Path.empty())
            continue;
        for (const auto mode : Modes) {
            SCOPED_TRACE(static_cast<int>(mode));
            TEDFFilesList list;
            list.SetLargeFileThreshold(0); // every file is "large": read in the mode given
            list.SetLargeFileReadMode(mode);
            ASSERT_EQ(list.AddFile(row.Path, false, false, true), 0);
            auto& file = dynamic_cast<TCustomEDFPlusFile&>(list.Files(0));
            EXPECT_EQ(file.AnnotationReadMode(), mode);
            const auto header = common::MakeHPDateTime(file.FileInfo().StartDateTime());
            EXPECT_NEAR(SecondsFrom(list.StartTime(), *header), row.StartOffset, 1e-9);
            EXPECT_NEAR(SecondsFrom(list.EndTime(), *header), row.EndOffset, 1e-9);
            while (file.ReadingAnnotations())
                ProcessThreadMessages();
        }
    }
}

// Adding a file read on demand decodes only its first and last records; the times decode the
// rest when they are asked for.
TEST_F(TEDFPlusTimesTest, AddingAFileReadOnDemandDecodesOnlyItsFirstAndLastRecords) {
    const std::string path = m_Dir.File("late.edf");
    WriteBytes(path, LateAnnotationFile());
    TEDFFilesList list;
    list.SetLargeFileThreshold(0);
    ASSERT_EQ(list.AddFile(path, false, false, true), 0);
    auto& file = dynamic_cast<TCustomEDFPlusFile&>(list.Files(0));
    EXPECT_TRUE(file.Annotations().BlockExists(0));
    EXPECT_FALSE(file.Annotations().BlockExists(1));
    EXPECT_TRUE(file.Annotations().BlockExists(2));
    ASSERT_TRUE(list.EndTime());
    EXPECT_TRUE(file.Annotations().BlockExists(1));
    EXPECT_EQ(file.Annotations().AnnotationCount(), 3);
}

// A file added with close after gets its times while it is still open.
TEST_F(TEDFPlusTimesTest, AFileClosedAfterAddingKeepsItsAnnotationTimes) {
    const std::string path = m_Dir.File("late.edf");
    WriteBytes(path, LateAnnotationFile());
    TEDFFilesList list;
    list.SetLargeFileThreshold(0);
    ASSERT_EQ(list.AddFile(path, false, true, true), 0);
    EXPECT_FALSE(list.Files(0).IsOpen());
    const auto header = common::MakeHPDateTime(list.Files(0).FileInfo().StartDateTime());
    EXPECT_NEAR(SecondsFrom(list.StartTime(), *header), -2, 1e-9);
    EXPECT_NEAR(SecondsFrom(list.EndTime(), *header), 9, 1e-9);
}
