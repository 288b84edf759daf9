#include "edf/uEDFTools.h"

#include "edf/uEDF.h"

#include <filesystem>
#include <system_error>

namespace kestrel::edf {

namespace {

bool FileExists(const std::string& name) {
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
    if (static_cast<std::int64_t>(m_RecordBuffer.size()) != RecordSize())
        m_RecordBuffer = NewRecordBuffer();
    return m_RecordBuffer;
}

void TEDFPlusHeaderFile::ComputeRecordLayout() {
    TCustomBaseEDFFile::ComputeRecordLayout();
    m_RecordBuffer.clear();
    m_RecordBuffer.shrink_to_fit();
}

} // namespace detail

} // namespace kestrel::edf
