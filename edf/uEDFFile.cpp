#include "edf/uEDFFile.h"

#include "common/uDateTime.h"
#include "common/udStr.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>

namespace kestrel::edf {

using common::TStream;

std::string_view EDFFileProblemName(TEDFFileProblem problem) {
    switch (problem) {
    case TEDFFileProblem::fileHeaderInvalid:
        return "fileHeaderInvalid";
    case TEDFFileProblem::otherwiseInvalid:
        return "otherwiseInvalid";
    case TEDFFileProblem::recordCountUndefined:
        return "recordCountUndefined";
    case TEDFFileProblem::recordTooLarge:
        return "recordTooLarge";
    case TEDFFileProblem::shortRecordDuration:
        return "shortRecordDuration";
    case TEDFFileProblem::sizeMismatch:
        return "sizeMismatch";
    case TEDFFileProblem::noAnnotationSignal:
        return "noAnnotationSignal";
    case TEDFFileProblem::talUnreadable:
        return "talUnreadable";
    case TEDFFileProblem::firstOnsetOutOfRange:
        return "firstOnsetOutOfRange";
    case TEDFFileProblem::sampleWidthMismatch:
        return "sampleWidthMismatch";
    }
    return "unknown";
}

namespace {

// Text padded with blanks to width and cut to width.
void AppendField(std::string& out, std::string_view text, int width) {
    const auto w = static_cast<std::size_t>(width);
    if (text.size() >= w) {
        out.append(text.substr(0, w));
    } else {
        out.append(text);
        out.append(w - text.size(), ' ');
    }
}

using detail::TwoDigits;

std::string DateText(double date) {
    int year = 0, month = 0, day = 0;
    if (!common::TryDecodeDate(std::floor(date), year, month, day))
        return {};
    return TwoDigits(day) + "." + TwoDigits(month) + "." + TwoDigits(year % 100);
}

std::string TimeText(double timeOfDay) {
    if (!std::isfinite(timeOfDay))
        return {};
    const double fraction = timeOfDay - std::floor(timeOfDay);
    auto milliseconds = static_cast<std::int64_t>(std::llround(fraction * 86400000.0));
    std::int64_t seconds = std::min<std::int64_t>(milliseconds / 1000, 86399);
    const int h = static_cast<int>(seconds / 3600);
    const int n = static_cast<int>(seconds / 60 % 60);
    const int s = static_cast<int>(seconds % 60);
    return TwoDigits(h) + "." + TwoDigits(n) + "." + TwoDigits(s);
}

std::string Decimal(std::int64_t value) {
    return std::to_string(value);
}

// The text of an integer header field. A number is never cut to the field's width (cut, it
// would read back as another valid number: -12345678 as -1234567): one that does not fit raises
// common::EConvertError, which refuses the header write like a real number that does not fit.
std::string DecimalField(std::int64_t value, int width) {
    std::string text = Decimal(value);
    if (text.size() > static_cast<std::size_t>(width))
        throw common::EConvertError("Number " + text + " exceeds its header field of " +
                                    std::to_string(width) + " characters");
    return text;
}

// 16-bit samples from file order into host order (nothing to do on a little-endian host). BDF
// buffers keep the bytes of the file.
void SamplesFromLittleEndian(std::int16_t* samples, std::size_t count, int sampleWidth) {
    if constexpr (std::endian::native == std::endian::big) {
        if (sampleWidth != EDFSampleWidth)
            return;
        for (std::size_t i = 0; i < count; ++i) {
            const auto u = static_cast<std::uint16_t>(samples[i]);
            samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>((u >> 8) | (u << 8)));
        }
    } else {
        (void)samples;
        (void)count;
        (void)sampleWidth;
    }
}

void SamplesFromLittleEndian(TRecordBuffer& buffer, int sampleWidth) {
    SamplesFromLittleEndian(buffer.data(), buffer.size(), sampleWidth);
}

} // namespace

bool DigitalSamples(const TRecordView& record, int sampleWidth, std::int64_t first,
                    std::int64_t count, std::int32_t* out) {
    const std::int64_t width = sampleWidth == EDFSampleWidth ? 2 : 3;
    if (first < 0 || count < 0 || (first + count) * width > record.Size)
        return false;
    if (sampleWidth == EDFSampleWidth) {
        std::copy_n(record.Samples() + first, count, out);
        return true;
    }
    const std::uint8_t* p = record.Bytes + 3 * first;
    for (std::int64_t j = 0; j < count; ++j, p += 3)
        out[j] = Int24Sample(p);
    return true;
}

bool DigitalSamples(const TRecordBuffer& record, int sampleWidth, std::int64_t first,
                    std::int64_t count, std::int32_t* out) {
    return DigitalSamples(ViewOf(record), sampleWidth, first, count, out);
}

// ---------------------------------------------------------------------------------------------
// Construction

TCustomBaseEDFFile::TCustomBaseEDFFile() = default;

TCustomBaseEDFFile::~TCustomBaseEDFFile() {
    CloseQuietly();
}

void TCustomBaseEDFFile::InitFileInfo() {
    m_FileInfo = CreateFileInfo();
    m_FileInfo->SetStrictChecking(m_StrictChecking);
}

void TCustomBaseEDFFile::CloseQuietly() noexcept {
    try {
        SetActive(false);
    } catch (...) {
        // A destructor cannot report the header writer's failure; the stream is let go anyway.
        ReleaseStream();
        m_IsOpen = false;
    }
}

// ---------------------------------------------------------------------------------------------
// Properties

void TCustomBaseEDFFile::SetFileName(const std::string& fileName) {
    if (m_IsOpen || m_IsCreating)
        throw EDataFileIsOpen();
    m_FileName = fileName;
}

void TCustomBaseEDFFile::SetReadOnly(bool readOnly) {
    if (m_IsOpen)
        throw EDataFileIsOpen();
    if (m_IsCreating)
        throw EDataFileIsCreating();
    m_ReadOnly = readOnly;
}

void TCustomBaseEDFFile::SetStrictChecking(bool strict) {
    m_StrictChecking = strict;
    if (!(m_IsOpen || m_IsCreating))
        return;
    m_FileInfo->SetStrictChecking(strict);
    for (auto& signal : m_Signals)
        signal->SetStrictChecking(strict);
    m_ValidAtOpen = HeaderValid();
}

void TCustomBaseEDFFile::SetDecimalSeparator(char separator) {
    m_DecimalSeparator = separator;
}

void TCustomBaseEDFFile::SetThousandSeparator(char separator) {
    m_ThousandSeparator = separator;
}

void TCustomBaseEDFFile::SetActive(bool active) {
    if (active) {
        if (!m_IsOpen && !m_IsCreating)
            Open();
    } else if (m_IsOpen || m_IsCreating) {
        Close();
    }
}

TCustomEDFSignalInfo& TCustomBaseEDFFile::Signals(int index) {
    if (index < 0 || index >= SignalsCount())
        throw EDataFile("Signal index out of range");
    return *m_Signals[static_cast<std::size_t>(index)];
}

const TCustomEDFSignalInfo& TCustomBaseEDFFile::Signals(int index) const {
    if (index < 0 || index >= SignalsCount())
        throw EDataFile("Signal index out of range");
    return *m_Signals[static_cast<std::size_t>(index)];
}

bool TCustomBaseEDFFile::HeaderValid() const {
    if (!m_FileInfo || !m_FileInfo->AllFieldsValid() || m_Signals.empty())
        return false;
    return std::all_of(m_Signals.begin(), m_Signals.end(),
                       [](const auto& signal) { return signal->AllFieldsValid(); });
}

bool TCustomBaseEDFFile::AnyHeaderModified() const {
    if (m_FileInfo && m_FileInfo->Modified())
        return true;
    return std::any_of(m_Signals.begin(), m_Signals.end(),
                       [](const auto& signal) { return signal->Modified(); });
}

std::int64_t TCustomBaseEDFFile::StreamSize() const {
    std::lock_guard lock(m_Lock);
    return m_Stream ? m_Stream->Size() : -1;
}

// ---------------------------------------------------------------------------------------------
// Record layout

void TCustomBaseEDFFile::ComputeRecordSize() {
    DropRecordWindow(false);
    std::int64_t size = 0;
    for (const auto& signal : m_Signals)
        size += signal->SamplesPerRecord();
    m_RecordSize = size;
    if (auto* readAhead = dynamic_cast<common::TMinimalReadBufferSizeFileStream*>(m_Stream)) {
        const std::int32_t minimal =
            (size >= 1 && size <= 4095) ? static_cast<std::int32_t>(4096 / size * size) : 0;
        readAhead->SetMinimalReadBufferSize(minimal);
    }
}

void TCustomBaseEDFFile::ComputeRecordLayout() {
    ComputeRecordSize();
    if (!HeaderValid())
        return;
    std::int64_t offset = 0;
    for (auto& signal : m_Signals) {
        if (offset > std::numeric_limits<std::int32_t>::max())
            break;
        signal->SetRecordOffset(static_cast<std::int32_t>(offset));
        offset += signal->SamplesPerRecord();
    }
}

TRecordBuffer TCustomBaseEDFFile::NewRecordBuffer() const {
    const bool valid = m_IsOpen ? m_ValidAtOpen : HeaderValid();
    if (!valid || m_RecordSize <= 0 || m_RecordSize > MaxRecordBufferSamples)
        return {};
    return TRecordBuffer(static_cast<std::size_t>(RecordBufferSize()), 0);
}

// ---------------------------------------------------------------------------------------------
// Opening and closing

void TCustomBaseEDFFile::OpenStream() {
    std::lock_guard lock(m_Lock);
    ReleaseStream();
    m_OwnsStream = true;
    if (m_OnGetStream) {
        TStreamSupply supply;
        m_OnGetStream(*this, supply);
        if (supply.Owned) {
            m_OwnedStream = std::move(supply.Owned);
            m_Stream = m_OwnedStream.get();
            return;
        }
        if (supply.Borrowed) {
            m_Stream = supply.Borrowed;
            m_OwnsStream = false;
            return;
        }
    }
    std::error_code error;
    const bool exists = !m_FileName.empty() && std::filesystem::exists(m_FileName, error);
    if (m_InMemory) {
        auto memory = std::make_unique<common::TMemoryStream>();
        if (exists && !m_IsCreating)
            memory->LoadFromFile(m_FileName);
        m_OwnedStream = std::move(memory);
    } else {
        common::TFileMode mode = common::TFileMode::Create;
        if (m_ReadOnly)
            mode = common::TFileMode::OpenRead;
        else if (exists)
            mode = common::TFileMode::OpenReadWrite;
        m_OwnedStream =
            std::make_unique<common::TMinimalReadBufferSizeFileStream>(m_FileName, mode);
    }
    m_Stream = m_OwnedStream.get();
}

void TCustomBaseEDFFile::ReleaseStream() {
    std::lock_guard lock(m_Lock);
    DropRecordWindow(true);
    m_Stream = nullptr;
    m_OwnedStream.reset();
}

void TCustomBaseEDFFile::ReadFileHeader() {
    std::lock_guard lock(m_Lock);
    auto info = CreateFileInfo();
    info->SetStrictChecking(m_StrictChecking);
    TEDFFileInfoRaw raw;
    const std::int64_t length = m_Stream->Size();
    if (length >= FileHeaderSize) {
        char bytes[FileHeaderSize];
        m_Stream->SetPosition(0);
        m_Stream->ReadBuffer(bytes, FileHeaderSize);
        int offset = 0;
        for (int i = 0; i < FieldCount; ++i) {
            const int width = FileHeaderFieldWidths[static_cast<std::size_t>(i)];
            raw.SetField(i, std::string_view(bytes + offset, static_cast<std::size_t>(width)));
            offset += width;
        }
    }
    info->ParseFields(raw);
    m_SampleWidth = info->SampleWidth();
    const bool countValid = info->FieldValid(FileField::SignalCount);
    info->SetDataExists(countValid &&
                        length > (std::int64_t{info->SignalCount()} + 1) * SignalHeaderSize);
    m_FileInfo = std::move(info);
}

void TCustomBaseEDFFile::ReadSignalHeaders() {
    std::lock_guard lock(m_Lock);
    m_Signals.clear();
    if (!m_FileInfo->FieldValid(FileField::SignalCount))
        return;
    const std::int64_t count = m_FileInfo->SignalCount();
    if (count <= 0 || count > MaxSignalCount) {
        ComputeRecordLayout();
        return;
    }
    m_Signals.reserve(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) {
        auto signal = CreateSignalInfo();
        signal->SetSampleWidth(m_SampleWidth);
        // Setting the rule re-parses the part; a fresh part needs that only for another rule.
        if (signal->StrictChecking() != m_StrictChecking)
            signal->SetStrictChecking(m_StrictChecking);
        m_Signals.push_back(std::move(signal));
    }
    const std::int64_t headerEnd = (count + 1) * SignalHeaderSize;
    if (m_Stream->Size() >= headerEnd) {
        std::vector<char> bytes(static_cast<std::size_t>(count * SignalHeaderSize));
        m_Stream->SetPosition(FileHeaderSize);
        m_Stream->ReadBuffer(bytes.data(), static_cast<std::int64_t>(bytes.size()));
        std::vector<TEDFSignalInfoRaw> raws(static_cast<std::size_t>(count));
        std::size_t offset = 0;
        for (int field = 0; field < FieldCount; ++field) {
            const auto width =
                static_cast<std::size_t>(SignalHeaderFieldWidths[static_cast<std::size_t>(field)]);
            for (auto& raw : raws) {
                raw.SetField(field, std::string_view(bytes.data() + offset, width));
                offset += width;
            }
        }
        for (std::size_t i = 0; i < raws.size(); ++i) {
            m_Signals[i]->ParseFields(raws[i]);
            m_Signals[i]->SetDataExists(m_FileInfo->DataExists());
        }
    }
    ComputeRecordLayout();
}

void TCustomBaseEDFFile::Open() {
    if (m_IsOpen)
        return;
    // A new file keeps the stream it was created on (reopening a memory stream would lose the
    // header written so far).
    if (m_IsCreating && m_Stream)
        return;
    OpenStream();
    if (m_IsCreating)
        return;
    m_IsOpen = true;
    ReadFileHeader();
    ReadSignalHeaders();
    m_ValidAtOpen = HeaderValid();
    // Separators are not guessed here: the numeric fields that failed to parse carry no text
    // from which a separator could be detected, so such a file stays invalid.
    if (m_ValidAtOpen)
        m_Status.Clear();
    else if (!m_FileInfo->AllFieldsValid())
        m_Status = {TEDFFileProblem::fileHeaderInvalid};
    else
        m_Status = {TEDFFileProblem::otherwiseInvalid};
    const bool valid = IsValid();
    m_HeaderRecordCount = m_FileInfo->FieldValid(FileField::DataRecordCount)
                              ? std::int64_t{m_FileInfo->DataRecordCount()}
                              : -1;
    m_TrailingBytes = 0;
    m_ExtraBytes = 0;
    if (valid) {
        ComputeRecordLayout();
        std::int64_t count = 0;
        if (m_RecordSize > 0) {
            const std::int64_t dataBytes =
                std::max<std::int64_t>(0, StreamSize() - m_FileInfo->HeaderBytes());
            count = dataBytes / RecordBytes();
            m_TrailingBytes = dataBytes % RecordBytes();
            // Bytes after the records the header counts (another file appended, a writer that
            // left its buffer) are no records of this recording.
            if (m_HeaderRecordCount >= 0 && dataBytes > m_HeaderRecordCount * RecordBytes()) {
                count = m_HeaderRecordCount;
                m_ExtraBytes = dataBytes - m_HeaderRecordCount * RecordBytes();
                m_TrailingBytes = 0;
            }
        }
        count = std::min<std::int64_t>(count, std::numeric_limits<std::int32_t>::max());
        m_FileInfo->SetDataRecordCount(static_cast<std::int32_t>(count));
    } else {
        m_RecordSize = 0;
        const bool modified = m_FileInfo->Modified();
        m_FileInfo->SetDataRecordCount(0);
        m_FileInfo->SetModified(modified);
    }
}

void TCustomBaseEDFFile::Close() {
    if (!m_IsOpen && !m_IsCreating)
        return;
    struct TRelease {
        TCustomBaseEDFFile& File;
        ~TRelease() {
            File.ReleaseStream();
            File.m_IsOpen = false;
        }
    } release{*this};
    if (AnyHeaderModified() && !m_ReadOnly && m_Stream)
        WriteHeader();
}

void TCustomBaseEDFFile::CreateNew(int signalCount, bool overwrite) {
    if (m_IsOpen)
        throw EDataFileIsOpen();
    if (signalCount < 0 || signalCount > MaxSignalCount)
        throw EDataFile("Invalid signal count");
    if (!m_InMemory) {
        const auto first = m_FileName.find_first_not_of(" \t\r\n");
        if (first == std::string::npos)
            throw EDataFile();
        if (std::filesystem::exists(m_FileName)) {
            if (!overwrite)
                throw EDataFileExists();
            // Overwriting replaces a file, never a folder (removing an empty one would succeed).
            if (std::filesystem::is_directory(m_FileName))
                throw EDataFile("Cannot create " + m_FileName + ": is a folder");
            std::filesystem::remove(m_FileName);
        }
    }
    SetReadOnly(false);
    InitFileInfo();
    m_Signals.clear();
    m_Status.Clear();
    m_RecordSize = 0;
    m_SampleWidth = EDFSampleWidth;
    m_ValidAtOpen = false;
    m_IsCreating = true;
    for (int i = 0; i < signalCount; ++i) {
        auto signal = CreateSignalInfo();
        // Setting the rule re-parses the part; a fresh part needs that only for another rule.
        if (signal->StrictChecking() != m_StrictChecking)
            signal->SetStrictChecking(m_StrictChecking);
        m_Signals.push_back(std::move(signal));
    }
    OpenStream();
    m_FileInfo->SetVersion("0");
    m_FileInfo->SetSignalCount(signalCount);
    m_FileInfo->SetDataRecordCount(0);
}

// ---------------------------------------------------------------------------------------------
// Header writing

void TCustomBaseEDFFile::WriteFileHeader() {
    std::lock_guard lock(m_Lock);
    const TCustomEDFFileInfo& info = *m_FileInfo;
    // Every field is built before anything is written, so a refused number leaves the file as
    // it was. Invalid fields are written as blanks and not built at all.
    auto text = [&](int field, int width) -> std::string {
        if (!info.FieldValid(field))
            return {};
        switch (field) {
        case FileField::Version:
            return info.Version();
        case FileField::PatientId:
            return info.PatientId();
        case FileField::RecordingId:
            return info.RecordingId();
        case FileField::StartDate:
            return DateText(info.StartDate());
        case FileField::StartTime:
            return TimeText(info.StartTimeOfDay());
        case FileField::HeaderBytes:
            return DecimalField(info.HeaderBytes(), width);
        case FileField::Reserved:
            return info.Reserved();
        case FileField::DataRecordCount:
            return DecimalField(info.DataRecordCount(), width);
        case FileField::DataRecordDuration:
            return common::FloatToFieldText(static_cast<double>(info.DataRecordDuration()), width,
                                            m_DecimalSeparator, m_ThousandSeparator);
        case FileField::SignalCount:
            return DecimalField(info.SignalCount(), width);
        default:
            return {};
        }
    };
    std::string bytes;
    bytes.reserve(FileHeaderSize);
    for (int i = 0; i < FieldCount; ++i) {
        const int width = FileHeaderFieldWidths[static_cast<std::size_t>(i)];
        AppendField(bytes, text(i, width), width);
    }
    m_Stream->SetPosition(0);
    m_Stream->WriteBuffer(bytes.data(), static_cast<std::int64_t>(bytes.size()));
    m_FileInfo->SetModified(false);
}

void TCustomBaseEDFFile::WriteSignalHeaders() {
    std::lock_guard lock(m_Lock);
    std::string bytes;
    bytes.reserve(m_Signals.size() * SignalHeaderSize);
    // On a number that does not fit its field the fields built so far are still written.
    auto flush = [&] {
        m_Stream->SetPosition(FileHeaderSize);
        m_Stream->WriteBuffer(bytes.data(), static_cast<std::int64_t>(bytes.size()));
    };
    try {
        for (int field = 0; field < FieldCount; ++field) {
            const int width = SignalHeaderFieldWidths[static_cast<std::size_t>(field)];
            for (const auto& signal : m_Signals) {
                if (!signal->FieldValid(field)) {
                    AppendField(bytes, {}, width);
                    continue;
                }
                std::string text;
                switch (field) {
                case SignalField::Label:
                    text = signal->SignalLabel();
                    break;
                case SignalField::TransducerType:
                    text = signal->TransducerType();
                    break;
                case SignalField::PhysicalDimension:
                    text = signal->IsLogTransformed() ? std::string(LogTransformedDimension)
                                                      : signal->StoredPhysicalDimension();
                    break;
                case SignalField::PhysicalMinimum:
                    text = common::FloatToFieldText(signal->PhysicalMinimum(), width,
                                                    m_DecimalSeparator, m_ThousandSeparator);
                    break;
                case SignalField::PhysicalMaximum:
                    text = common::FloatToFieldText(signal->PhysicalMaximum(), width,
                                                    m_DecimalSeparator, m_ThousandSeparator);
                    break;
                case SignalField::DigitalMinimum:
                    text = DecimalField(signal->DigitalMinimum(), width);
                    break;
                case SignalField::DigitalMaximum:
                    text = DecimalField(signal->DigitalMaximum(), width);
                    break;
                case SignalField::Prefiltering:
                    text = signal->Prefiltering();
                    break;
                case SignalField::SamplesPerRecord:
                    text = DecimalField(signal->SamplesPerRecord(), width);
                    break;
                case SignalField::Reserved:
                    text = signal->Reserved();
                    break;
                default:
                    break;
                }
                AppendField(bytes, text, width);
            }
        }
    } catch (...) {
        flush();
        throw;
    }
    flush();
    for (auto& signal : m_Signals)
        signal->SetModified(false);
}

void TCustomBaseEDFFile::WriteHeader() {
    if ((!m_IsOpen && !m_IsCreating) || !m_Stream || m_ReadOnly)
        return;
    std::lock_guard lock(m_Lock);
    if (m_FileInfo->Modified())
        WriteFileHeader();
    if (std::any_of(m_Signals.begin(), m_Signals.end(),
                    [](const auto& signal) { return signal->Modified(); })) {
        WriteSignalHeaders();
        ComputeRecordLayout();
    }
    if (m_IsCreating && IsValid()) {
        m_IsCreating = false;
        m_IsOpen = true;
        m_ValidAtOpen = true;
        ComputeRecordLayout();
    }
}

// ---------------------------------------------------------------------------------------------
// Validity

bool TCustomBaseEDFFile::IsValid() {
    if (!m_IsOpen && !m_IsCreating) {
        m_Status.Clear();
        Open();
        bool result = false;
        try {
            result = IsValid();
        } catch (...) {
            CloseQuietly();
            throw;
        }
        Close();
        return result;
    }
    if (m_IsCreating) {
        m_Status.Clear();
        return CheckFile(HeaderValid());
    }
    return CheckFile(m_ValidAtOpen);
}

bool TCustomBaseEDFFile::CheckFile(bool result) {
    return result;
}

bool TCustomBaseEDFFile::CheckEDFFile(bool result) {
    if (!m_IsOpen || !result)
        return result;
    const TCustomEDFFileInfo& info = *m_FileInfo;
    const std::int64_t recordBytes = RecordBytes();
    if (recordBytes > MaxRecordBytes) {
        m_Status.Include(TEDFFileProblem::recordTooLarge);
        if (m_StrictChecking)
            result = false;
    }
    // 2 x RecordSize / duration < 61440, written without the division.
    const TExtended duration = info.DataRecordDuration();
    if (duration < 1 &&
        static_cast<TExtended>(recordBytes) < static_cast<TExtended>(MaxRecordBytes) * duration) {
        m_Status.Include(TEDFFileProblem::shortRecordDuration);
        if (m_StrictChecking)
            result = false;
    }
    const std::int64_t count = info.DataRecordCount();
    if (count >= 0) {
        if (StreamSize() != info.HeaderBytes() + count * recordBytes) {
            m_Status.Include(TEDFFileProblem::sizeMismatch);
            if (m_StrictChecking)
                result = false;
            // A length that the records fill exactly with samples of the other width: the
            // version field names the wrong family, and reading by it would misread every
            // sample, under any rule.
            const int other = m_SampleWidth == EDFSampleWidth ? BDFSampleWidth : EDFSampleWidth;
            if (count > 0 && StreamSize() == info.HeaderBytes() + count * other * m_RecordSize)
                m_Status.Include(TEDFFileProblem::sampleWidthMismatch);
        }
        // Found at opening, it stays while the file is open (opening then counts no records).
        if (m_Status.Contains(TEDFFileProblem::sampleWidthMismatch))
            result = false;
    } else if (count == -1 && !m_IsCreating) {
        m_Status.Include(TEDFFileProblem::recordCountUndefined);
    }
    return result;
}

bool TCustomBaseEDFFile::CheckEDFPlusFile(bool result) {
    const bool hasAnnotations =
        std::any_of(m_Signals.begin(), m_Signals.end(),
                    [](const auto& signal) { return signal->IsAnnotationSignal(); });
    if (!hasAnnotations) {
        m_Status.Include(TEDFFileProblem::noAnnotationSignal);
        result = false;
    }
    if (!result)
        return result;
    const std::int64_t recordBytes = RecordBytes();
    if (recordBytes > MaxRecordBytes) {
        m_Status.Include(TEDFFileProblem::recordTooLarge);
        if (m_StrictChecking)
            result = false;
    }
    if (!result)
        return result;
    if (!m_Stream)
        return false;
    const TCustomEDFFileInfo& info = *m_FileInfo;
    if (StreamSize() != info.HeaderBytes() + std::int64_t{info.DataRecordCount()} * recordBytes) {
        m_Status.Include(TEDFFileProblem::sizeMismatch);
        result = false;
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Records

bool TCustomBaseEDFFile::ReadRecord(std::int64_t index, TRecordBuffer& buffer) {
    try {
        if (!m_IsOpen || !m_Stream || index < 0 || index >= m_FileInfo->DataRecordCount() ||
            m_RecordSize <= 0 || static_cast<std::int64_t>(buffer.size()) != RecordBufferSize())
            return false;
        const std::int64_t bytes = RecordBytes();
        const std::int64_t position = m_FileInfo->HeaderBytes() + index * bytes;
        std::lock_guard lock(m_Lock);
        if (m_Stream->Position() != position)
            m_Stream->SetPosition(position);
        const std::int64_t got = m_Stream->Read(buffer.data(), bytes);
        if (got != bytes) {
            // A record cut short by the end of the stream is reported, not half-filled.
            std::fill(buffer.begin(), buffer.end(), std::int16_t{0});
            m_TransferProblem = "the file ends inside data record " + std::to_string(index + 1) +
                                " of " + std::to_string(m_FileInfo->DataRecordCount()) +
                                " (it was cut short or shrank while being read)";
            return false;
        }
        SamplesFromLittleEndian(buffer, m_SampleWidth);
        return true;
    } catch (...) {
        NoteTransferProblem();
        return false;
    }
}

void TCustomBaseEDFFile::NoteTransferProblem() noexcept {
    try {
        std::lock_guard lock(m_Lock);
        try {
            throw;
        } catch (const common::EStreamError& e) {
            m_TransferProblem =
                e.SystemError() != 0 ? common::ErrorText(e.SystemError()) : e.what();
        } catch (const std::exception& e) {
            m_TransferProblem = e.what();
        } catch (...) {
            m_TransferProblem.clear();
        }
    } catch (...) {
    }
}

std::string TCustomBaseEDFFile::TakeTransferProblem() const {
    std::lock_guard lock(m_Lock);
    std::string problem;
    problem.swap(m_TransferProblem);
    return problem;
}

void TCustomBaseEDFFile::ThrowReadError() const {
    throw EDataFileReadData(FileName(), TakeTransferProblem());
}

void TCustomBaseEDFFile::ThrowWriteError() const {
    throw EDataFileWriteData(FileName(), TakeTransferProblem());
}

bool TCustomBaseEDFFile::WriteRecord(std::int64_t index, const TRecordBuffer& buffer) {
    DropRecordWindow(false);
    try {
        if (!m_IsOpen || !m_Stream || m_ReadOnly || index < 0 ||
            index > m_FileInfo->DataRecordCount() || m_RecordSize <= 0 ||
            static_cast<std::int64_t>(buffer.size()) != RecordBufferSize())
            return false;
        const bool append = index == m_FileInfo->DataRecordCount();
        // The record count must still fit its 8-character header field.
        if (append && index >= MaxDataRecordCount)
            return false;
        const std::int64_t bytes = RecordBytes();
        const std::int64_t position = m_FileInfo->HeaderBytes() + index * bytes;
        {
            std::lock_guard lock(m_Lock);
            if (m_Stream->Position() != position)
                m_Stream->SetPosition(position);
            if constexpr (std::endian::native == std::endian::big) {
                TRecordBuffer swapped = buffer;
                SamplesFromLittleEndian(swapped, m_SampleWidth);
                if (m_Stream->Write(swapped.data(), bytes) != bytes) {
                    m_TransferProblem = common::ErrorText(ENOSPC);
                    return false;
                }
            } else if (m_Stream->Write(buffer.data(), bytes) != bytes) {
                // The system took fewer bytes without an error: the disk is full.
                m_TransferProblem = common::ErrorText(ENOSPC);
                return false;
            }
        }
        if (append)
            m_FileInfo->SetDataRecordCount(static_cast<std::int32_t>(index + 1));
        if (!m_FileInfo->DataExists()) {
            m_FileInfo->SetDataExists(true);
            for (auto& signal : m_Signals)
                signal->SetDataExists(true);
        }
        return true;
    } catch (...) {
        NoteTransferProblem();
        return false;
    }
}

void TCustomBaseEDFFile::CheckLoadIndex(std::int64_t index) const {
    if (!m_IsOpen)
        throw EDataFileHeaderInvalid();
    if (index < 0 || index >= m_FileInfo->DataRecordCount())
        throw EDataFileReadData();
}

void TCustomBaseEDFFile::CheckSaveIndex(std::int64_t index) const {
    if (!m_IsOpen)
        throw EDataFileHeaderInvalid();
    if (m_ReadOnly)
        throw EDataFileReadOnly();
    if (index < 0 || index > m_FileInfo->DataRecordCount())
        throw EDataFileReadData();
}

void TCustomBaseEDFFile::LoadRecord(std::int64_t index) {
    CheckLoadIndex(index);
    if (!ReadRecord(index, RecordBuffer()))
        ThrowReadError();
}

TRecordView TCustomBaseEDFFile::LoadRecordView(std::int64_t index) {
    LoadRecord(index);
    return ViewOf(RecordBuffer());
}

TRecordView TCustomBaseEDFFile::ReadRecordWindow(std::int64_t index) {
    const std::int64_t bytes = RecordBytes();
    if (!m_IsOpen || !m_Stream || bytes <= 0 || index < 0 || index >= m_FileInfo->DataRecordCount())
        return {};
    if (!WindowHolds(index)) {
        m_WindowCount = 0;
        const std::int64_t records = std::clamp<std::int64_t>(
            RecordWindowBytes / bytes, 1, m_FileInfo->DataRecordCount() - index);
        try {
            m_Window.resize(static_cast<std::size_t>((records * bytes + 1) / 2));
            const std::int64_t position = m_FileInfo->HeaderBytes() + index * bytes;
            std::lock_guard lock(m_Lock);
            if (m_Stream->Position() != position)
                m_Stream->SetPosition(position);
            const std::int64_t got = m_Stream->Read(m_Window.data(), records * bytes);
            m_WindowFirst = index;
            m_WindowCount = std::clamp<std::int64_t>(got, 0, records * bytes) / bytes;
        } catch (...) {
            // LoadRecord reads the record again and reports what fails for it.
            m_WindowCount = 0;
            return {};
        }
        SamplesFromLittleEndian(m_Window.data(),
                                static_cast<std::size_t>(m_WindowCount * bytes / 2), m_SampleWidth);
        if (m_WindowCount == 0)
            return {};
    }
    return {reinterpret_cast<const std::uint8_t*>(m_Window.data()) +
                (index - m_WindowFirst) * bytes,
            bytes};
}

void TCustomBaseEDFFile::DropRecordWindow(bool release) {
    m_WindowFirst = 0;
    m_WindowCount = 0;
    if (release) {
        m_Window.clear();
        m_Window.shrink_to_fit();
    }
}

void TCustomBaseEDFFile::SaveRecord(std::int64_t index) {
    CheckSaveIndex(index);
    if (!WriteRecord(index, RecordBuffer()))
        ThrowWriteError();
}

} // namespace kestrel::edf
