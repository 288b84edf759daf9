/*
 * Supplies the EDF header parts and validity check to the base file object, passes separator
 * changes on to those parts, and keeps one record array that is dropped when the layout is
 * recomputed and rebuilt when next asked for.
 */
#include "edf/uEDF.h"

namespace kestrel::edf {

TCustomEDFFile::TCustomEDFFile() {
    InitFileInfo();
}

TCustomEDFFile::~TCustomEDFFile() {
    CloseQuietly();
}

std::unique_ptr<TCustomEDFFileInfo> TCustomEDFFile::CreateFileInfo() {
    return std::make_unique<TEDFFileInfo>(this);
}

std::unique_ptr<TCustomEDFSignalInfo> TCustomEDFFile::CreateSignalInfo() {
    return std::make_unique<TEDFSignalInfo>(this);
}

bool TCustomEDFFile::CheckFile(bool result) {
    return CheckEDFFile(result);
}

void TCustomEDFFile::ApplySeparators() {
    FileInfo().SetDecimalSeparator(m_DecimalSeparator);
    FileInfo().SetThousandSeparator(m_ThousandSeparator);
    // Parsing waits until both separators are set, so no field is read with a mixed pair.
    FileInfo().Reparse();
    for (int i = 0; i < SignalsCount(); ++i) {
        Signals(i).SetDecimalSeparator(m_DecimalSeparator);
        Signals(i).SetThousandSeparator(m_ThousandSeparator);
        Signals(i).Reparse();
    }
}

void TCustomEDFFile::SetDecimalSeparator(char separator) {
    TCustomBaseEDFFile::SetDecimalSeparator(separator);
    ApplySeparators();
}

void TCustomEDFFile::SetThousandSeparator(char separator) {
    TCustomBaseEDFFile::SetThousandSeparator(separator);
    ApplySeparators();
}

TEDFFile::TEDFFile() = default;

TEDFFile::~TEDFFile() {
    // Closes while this class's overrides and record array still exist; the base destructor calls
    // CloseQuietly again, so a repeated call must be harmless.
    CloseQuietly();
}

TRecordBuffer& TEDFFile::RecordBuffer() {
    // An array the caller has resized is also replaced here, losing its samples.
    if (static_cast<std::int64_t>(m_RecordBuffer.size()) != RecordBufferSize())
        m_RecordBuffer = NewRecordBuffer();
    return m_RecordBuffer;
}

void TEDFFile::ComputeRecordLayout() {
    TCustomEDFFile::ComputeRecordLayout();
    // Renewed on the next use, so that a layout nobody reads records with costs no memory.
    m_RecordBuffer.clear();
    m_RecordBuffer.shrink_to_fit();
}

} // namespace kestrel::edf
