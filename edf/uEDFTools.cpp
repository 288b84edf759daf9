/*
 * Judges EDF and BDF files from outside: whether one is valid, which of the four kinds it is, and
 * in words why it is cut short, oversized or refused. The probes build a temporary file object,
 * set it read-only before it touches the file, let it check itself and report the outcome; the
 * object closes when it goes out of scope. The text functions work on an object the caller has
 * opened and compare its header fields with the file's length. That length comes from the file
 * system by name, not from the object's stream. The variants that take a name open a file through
 * TextOfOpenedFile first.
 */
#include "edf/uEDFTools.h"

#include "edf/uEDF.h"

#include <filesystem>
#include <system_error>

namespace kestrel::edf {

namespace {

bool FileExists(const std::string& name) {
    // With an error code passed in, a failed lookup gives false instead of throwing. Directories
    // and devices are refused as well.
    std::error_code error;
    return !name.empty() && std::filesystem::is_regular_file(name, error);
}

} // namespace

bool IsEDFFile(const std::string& name, bool strict) {
    if (!FileExists(name))
        return false;
    try {
        TEDFFile file;
        file.SetFileName(name);
        file.SetStrictChecking(strict);
        file.SetReadOnly(true);
        return file.IsValid();
    } catch (const common::EStreamError&) {
        // Stream errors alone count as "no" here, while IsEDFPlusFile catches the wider ERoot;
        // other exceptions reach the caller.
        return false;
    }
}

bool IsEDFPlusFile(const std::string& name) {
    if (!FileExists(name))
        return false;
    try {
        // The EDF+ file object reads the TALs of the first and the last record while opening
        // (and nothing more: annotations are read on demand), so a file whose time-keeping TALs
        // cannot be read is not taken for EDF+. Read-only: destroying it writes nothing.
        TEDFplusFile file;
        file.SetFileName(name);
        file.SetReadOnly(true);
        file.Open();
        return file.IsValid();
    } catch (const common::ERoot&) {
        return false;
    }
}

namespace detail {

TEDFPlusHeaderFile::TEDFPlusHeaderFile() {
    InitFileInfo();
}

TEDFPlusHeaderFile::~TEDFPlusHeaderFile() {
    CloseQuietly();
}

std::unique_ptr<TCustomEDFFileInfo> TEDFPlusHeaderFile::CreateFileInfo() {
    return std::make_unique<TEDFPlusFileInfo>(this);
}

std::unique_ptr<TCustomEDFSignalInfo> TEDFPlusHeaderFile::CreateSignalInfo() {
    return std::make_unique<TEDFPlusSignalInfo>(this);
}

bool TEDFPlusHeaderFile::CheckFile(bool result) {
    return CheckEDFPlusFile(result);
}

TRecordBuffer& TEDFPlusHeaderFile::RecordBuffer() {
    // Allocated on first use, and again when the record size no longer matches, so a caller should
    // fetch the buffer anew after a layout change.
    if (static_cast<std::int64_t>(m_RecordBuffer.size()) != RecordBufferSize())
        m_RecordBuffer = NewRecordBuffer();
    return m_RecordBuffer;
}

void TEDFPlusHeaderFile::ComputeRecordLayout() {
    TCustomBaseEDFFile::ComputeRecordLayout();
    // The old buffer belongs to the old layout. Dropping it makes the next RecordBuffer call
    // allocate one of the new size.
    m_RecordBuffer.clear();
    m_RecordBuffer.shrink_to_fit();
}

} // namespace detail

std::string_view EDFFileKindName(TEDFFileKind kind) {
    switch (kind) {
    case TEDFFileKind::EDF:
        return "EDF";
    case TEDFFileKind::EDFPlus:
        return "EDF+";
    case TEDFFileKind::BDF:
        return "BDF";
    case TEDFFileKind::BDFPlus:
        return "BDF+";
    }
    // Reached for a value outside the enumerators, which a cast could produce.
    return "EDF";
}

TEDFFileKind FileKindOf(const TCustomBaseEDFFile& file) {
    // Both casts are needed: the header-only class derives straight from the common base, so the
    // first cast does not recognise it.
    const bool plus = dynamic_cast<const TCustomEDFPlusFile*>(&file) != nullptr ||
                      dynamic_cast<const detail::TEDFPlusHeaderFile*>(&file) != nullptr;
    if (file.SampleWidth() == BDFSampleWidth)
        return plus ? TEDFFileKind::BDFPlus : TEDFFileKind::BDF;
    return plus ? TEDFFileKind::EDFPlus : TEDFFileKind::EDF;
}

TEDFPlusHeaderVerdict ProbeEDFPlusHeader(common::TStream& stream) {
    detail::TEDFPlusHeaderFile file;
    file.SetReadOnly(true);
    file.SetStrictChecking(true);
    // The stream is lent, not handed over. Capturing it by reference is enough because the file
    // object dies before this function returns.
    file.SetOnGetStream(
        [&stream](TCustomBaseEDFFile&, TStreamSupply& supply) { supply.Borrowed = &stream; });
    file.Open();
    TEDFPlusHeaderVerdict verdict;
    // IsValid runs first because the check fills the Status that is read next.
    verdict.Valid = file.IsValid();
    verdict.Status = file.Status();
    file.Close();
    return verdict;
}

namespace {

// The file's length in bytes, -1 when it cannot be found.
std::int64_t FileLength(const TCustomBaseEDFFile& file) {
    std::error_code error;
    const auto size = std::filesystem::file_size(file.FileName(), error);
    return error ? -1 : static_cast<std::int64_t>(size);
}

// Bytes of one data record from the signal headers as read, -1 when a field does not say.
std::int64_t RecordBytesAsRead(const TCustomBaseEDFFile& file) {
    std::int64_t samples = 0;
    for (int i = 0; i < file.SignalsCount(); ++i) {
        const auto& signal = file.Signals(i);
        // One unreadable or negative sample count makes the sum meaningless, so the whole result
        // is unknown.
        if (!signal.FieldValid(SignalField::SamplesPerRecord) || signal.SamplesPerRecord() < 0)
            return -1;
        samples += signal.SamplesPerRecord();
    }
    // Two signals of 256 samples at 2 bytes each give 1024 bytes. Without signals there is no
    // record size.
    return file.SignalsCount() > 0 ? file.SampleWidth() * samples : -1;
}

} // namespace

std::string HeaderCutText(const TCustomBaseEDFFile& file) {
    const std::int64_t length = FileLength(file);
    const auto& info = file.FileInfo();
    std::int64_t needed = FileHeaderSize;
    // The header's own size counts only when it exceeds the fixed part. A field saying 768 with a
    // 300-byte file gives "after 300 of 768 bytes"; at 200 bytes the field itself is not complete,
    // so no total is named.
    if (info.FieldValid(FileField::HeaderBytes) && info.HeaderBytes() > needed)
        needed = info.HeaderBytes();
    if (length < 0 || length >= needed)
        return {};
    return "header cut short after " + std::to_string(length) +
           (length < FileHeaderSize ? std::string(" bytes")
                                    : " of " + std::to_string(needed) + " bytes");
}

namespace {

// text of the file name opened read-only without strict checking, empty when it cannot be
// opened at all.
template <typename TText> std::string TextOfOpenedFile(const std::string& name, TText&& text) {
    try {
        TEDFFile file;
        file.SetFileName(name);
        file.SetReadOnly(true);
        file.SetStrictChecking(false);
        file.Open();
        return text(file);
    } catch (const std::exception&) {
        return {};
    }
}

} // namespace

std::string HeaderCutTextOf(const std::string& name) {
    return TextOfOpenedFile(name, [](const TEDFFile& file) { return HeaderCutText(file); });
}

std::string SampleWidthText(const TCustomBaseEDFFile& file) {
    // The problem is recorded by IsValid, so an object that has not been checked yet gives an
    // empty text.
    if (!file.Status().Contains(TEDFFileProblem::sampleWidthMismatch))
        return {};
    return file.SampleWidth() == EDFSampleWidth
               ? "its length fits 3-byte samples (BDF), but its version field says EDF"
               : "its length fits 2-byte samples (EDF), but its version field says BDF";
}

std::string SampleWidthTextOf(const std::string& name) {
    return TextOfOpenedFile(name, [](TEDFFile& file) {
        (void)file.IsValid();
        return SampleWidthText(file);
    });
}

std::string MissingRecordsText(const TCustomBaseEDFFile& file) {
    const auto& info = file.FileInfo();
    const std::int64_t length = FileLength(file);
    const std::int64_t recordBytes = RecordBytesAsRead(file);
    if (length < 0 || recordBytes <= 0 || !info.FieldValid(FileField::HeaderBytes) ||
        length < info.HeaderBytes())
        return {};
    const std::int64_t dataBytes = length - info.HeaderBytes();
    const std::int64_t present = dataBytes / recordBytes;
    const std::int64_t cut = dataBytes % recordBytes;
    const std::int64_t claimed = file.HeaderRecordCount();
    // A negative count means the header gives none, so nothing can lie beyond it.
    if (claimed >= 0 && dataBytes > claimed * recordBytes)
        return "ends in " + std::to_string(dataBytes - claimed * recordBytes) +
               " bytes beyond its " + std::to_string(claimed) + " records, which were not read";
    std::string text;
    // With a 768-byte header, 1024-byte records and a length of 20324, dataBytes is 19556, so
    // present is 19 and cut is 100. A claim of 48 gives "holds 19 of 48 records and 100 bytes of a
    // record cut short"; without a claim only the cut part is told.
    if (claimed > present)
        text = "holds " + std::to_string(present) + " of " + std::to_string(claimed) + " records";
    if (cut > 0)
        text += (text.empty() ? "ends in " : " and ") + std::to_string(cut) +
                " bytes of a record cut short";
    return text;
}

} // namespace kestrel::edf
