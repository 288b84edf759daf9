#pragma once
// File-type probes: whether a file on disk is a usable EDF or EDF+ file (BDF and BDF+ count as
// EDF and EDF+ here; their headers say which family they belong to).

#include "common/uStream.h"
#include "edf/uEDFFile.h"

#include <string>
#include <string_view>

namespace kestrel::edf {

// The four kinds of file the library reads: the family (version field) and whether the file is
// read as the "+" form with annotations.
enum class TEDFFileKind { EDF, EDFPlus, BDF, BDFPlus };

// "EDF", "EDF+", "BDF" or "BDF+".
std::string_view EDFFileKindName(TEDFFileKind kind);
// The kind of an open file object: BDF when its version field says so, the "+" form for an EDF+
// file object.
TEDFFileKind FileKindOf(const TCustomBaseEDFFile& file);

// What the header of a file says under the EDF+ rules (BDF+ rules for a BDF header), always with
// strict checking and without reading any TALs: the validity and the Status that the EDF+ file
// object finds before it looks at its first and last record.
struct TEDFPlusHeaderVerdict {
    bool Valid = false;
    TEDFFileProblems Status;
};
// Reads the header of the file on the stream, which the caller keeps open (its position
// changes; nothing is written). Stream exceptions pass out unchanged.
TEDFPlusHeaderVerdict ProbeEDFPlusHeader(common::TStream& stream);

// True when name is a valid EDF file under the given rule (opened read-only, examined and
// closed; a writable header is never touched). False when the file does not exist or cannot be
// opened.
bool IsEDFFile(const std::string& name, bool strict = true);
// True when name opens as a valid EDF+ file object (read-only): the EDF+ header and record checks
// and the TALs of the first and the last data record. False when the file does not exist or
// cannot be opened.
bool IsEDFPlusFile(const std::string& name);

// The header of an open file that ends before its header does: "header cut short after 200
// bytes" (shorter than the fixed part), "header cut short after 300 of 768 bytes"; empty
// otherwise. Such a file cannot be read.
std::string HeaderCutText(const edf::TCustomBaseEDFFile& file);
// The same for the file of that name, opened read-only under lenient rules, for a reader that
// refused it; empty also when it cannot be opened at all.
std::string HeaderCutTextOf(const std::string& name);

// Why a file whose length fits the other sample width than its version field names was
// refused (its Status holds sampleWidthMismatch once IsValid has run): "its length fits 3-byte
// samples (BDF), but its version field says EDF"; empty otherwise.
std::string SampleWidthText(const edf::TCustomBaseEDFFile& file);
// The same for the file of that name, opened read-only under lenient rules; empty also when it
// cannot be opened at all.
std::string SampleWidthTextOf(const std::string& name);

// What an open file holds less or more than its header says, from its length and the header as
// read (also when the file was found invalid): "holds 19 of 48 records", "holds 19 of 48
// records and 100 bytes of a record cut short", "ends in 100 bytes of a record cut short",
// "ends in 614400 bytes beyond its 3600 records, which were not read"; empty when its data
// records are complete (or the header gives no record count and no record is cut).
std::string MissingRecordsText(const edf::TCustomBaseEDFFile& file);

namespace detail {

// A file object that reads a file with the EDF+ header parts and checks it by the EDF+ rules,
// without the annotation machinery of the EDF+ file object (the TAL checks are not made). The
// engine of ProbeEDFPlusHeader; use that outside the library.
class TEDFPlusHeaderFile : public TCustomBaseEDFFile {
public:
    TEDFPlusHeaderFile();
    ~TEDFPlusHeaderFile() override;

    TRecordBuffer& RecordBuffer() override;
    void ComputeRecordLayout() override;

protected:
    std::unique_ptr<TCustomEDFFileInfo> CreateFileInfo() override;
    std::unique_ptr<TCustomEDFSignalInfo> CreateSignalInfo() override;
    bool CheckFile(bool result) override;

private:
    TRecordBuffer m_RecordBuffer;
};

} // namespace detail

} // namespace kestrel::edf
