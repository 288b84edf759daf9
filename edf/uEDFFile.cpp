// The file objects of uEDFFile.h: the EDF file object (TCustomBaseEDFFile), then the EDF+ file
// object (TCustomEDFPlusFile).

#include "edf/uEDFFile.h"

#include "common/uDateTime.h"
#include "common/uMath.h"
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

// Opens, checks, creates, reads and writes EDF and BDF recordings record by record, with an EDF+
// layer that decodes and re-encodes the annotations (TALs) in the records. Opening parses the
// fixed-width headers, derives the record layout and settles the record count from the stream
// length; record transfers depend on those values. A new file stays in a creating state until
// WriteHeader finds it valid, and takes records after that. m_Lock guards the stream and the
// annotation list's BlockLock guards TAL decoding; code that needs both takes BlockLock first.
// Nested calls re-enter both, so they have to be recursive.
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
        // Short text is filled up so that the next field starts at its fixed offset: "0" in a
        // field of 8 gets seven blanks, and empty text becomes a wholly blank field.
        out.append(w - text.size(), ' ');
    }
}

using detail::TwoDigits;

// Gives dd.mm.yy with the last two digits of the year, so 2 March 2005 becomes 02.03.05. A date
// that cannot be decoded gives empty text, which AppendField turns into blanks.
std::string DateText(double date) {
    int year = 0, month = 0, day = 0;
    if (!common::TryDecodeDate(std::floor(date), year, month, day))
        return {};
    return TwoDigits(day) + "." + TwoDigits(month) + "." + TwoDigits(year % 100);
}

// Takes a time as a fraction of a day and gives hh.mm.ss: 0.75 is 64800 s and becomes 18.00.00.
// Whole days are dropped, and a NaN or infinite time gives empty text.
std::string TimeText(double timeOfDay) {
    if (!std::isfinite(timeOfDay))
        return {};
    const double fraction = timeOfDay - std::floor(timeOfDay);
    // Rounding to milliseconds first keeps a time that lies a hair below a full second from
    // falling to the second before: 64799.9999 s rounds to 64800000 ms and stays 18.00.00.
    auto milliseconds = static_cast<std::int64_t>(std::llround(fraction * 86400000.0));
    // A fraction within half a millisecond of midnight rounds to 86400000 ms, which would print as
    // 24.00.00; the limit holds it at 23.59.59.
    std::int64_t seconds = std::min<std::int64_t>(milliseconds / 1000, 86399);
    const int hour = static_cast<int>(seconds / 3600);
    const int minute = static_cast<int>(seconds / 60 % 60);
    const int second = static_cast<int>(seconds % 60);
    return TwoDigits(hour) + "." + TwoDigits(minute) + "." + TwoDigits(second);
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

// Copies count samples from sample index first on, widened to 32 bits, for either sample width.
// The range is checked in bytes before anything is copied: in a 16-bit record of 20 bytes, first 8
// with count 2 ends at byte 20 and passes, while count 3 would need 22 and returns false with out
// untouched. out must have room for count values.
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

// Overrides of a derived class are out of reach by now, so the Close reached from here is the base
// one. A derived class with closing work of its own has to do it in its own destructor, as
// TCustomEDFPlusFile does.
TCustomBaseEDFFile::~TCustomBaseEDFFile() {
    CloseQuietly();
}

// CreateFileInfo is virtual, so this cannot run in the base constructor, where the derived version
// is not reachable yet. TCustomEDFPlusFile calls it from its own constructor.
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

// The rule may change while a file is open. It is then passed to the header parts in use, and
// m_ValidAtOpen is worked out again, because IsValid and NewRecordBuffer go by that stored verdict
// and would otherwise still answer under the old rule. On a closed file the value is kept for the
// next header parts.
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

// A header without signals counts as invalid even when its fields parse, since there would be no
// record to lay out. A missing file header part is a plain false, so this can be asked before a
// file was opened.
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

// Gives -1 without a stream, which cannot be mistaken for the length of an empty one.
std::int64_t TCustomBaseEDFFile::StreamSize() const {
    std::lock_guard lock(m_Lock);
    return m_Stream ? m_Stream->Size() : -1;
}

// ---------------------------------------------------------------------------------------------
// Record layout

void TCustomBaseEDFFile::ComputeRecordSize() {
    // The cached window was filled under the old record size, so positions within it would be
    // wrong for the new one.
    DropRecordWindow(false);
    std::int64_t size = 0;
    for (const auto& signal : m_Signals)
        size += signal->SamplesPerRecord();
    // Counted in samples, not bytes: signals with 256, 256 and 20 samples give 532. Positions in
    // the stream use RecordBytes instead.
    m_RecordSize = size;
    if (auto* readAhead = dynamic_cast<common::TMinimalReadBufferSizeFileStream*>(m_Stream)) {
        // The largest multiple of the record size that does not exceed 4096: 1000 gives 4000 and
        // 3000 gives 3000. An empty record or one above 4095 gives 0, and the lower bound also
        // keeps the division away from zero.
        const std::int32_t minimal =
            (size >= 1 && size <= 4095) ? static_cast<std::int32_t>(4096 / size * size) : 0;
        readAhead->SetMinimalReadBufferSize(minimal);
    }
}

// Places the signals within a record by a running sum of their samples in file order: 256, 256 and
// 20 samples start at 0, 256 and 512. With an invalid header the sizes cannot be relied on, so the
// offsets stay as they were and just the record size is updated.
void TCustomBaseEDFFile::ComputeRecordLayout() {
    ComputeRecordSize();
    if (!HeaderValid())
        return;
    std::int64_t offset = 0;
    for (auto& signal : m_Signals) {
        // Offsets are stored in 32 bits. Once the sum passes that range, the remaining signals
        // keep their former offset instead of getting a wrapped one.
        if (offset > std::numeric_limits<std::int32_t>::max())
            break;
        signal->SetRecordOffset(static_cast<std::int32_t>(offset));
        offset += signal->SamplesPerRecord();
    }
}

// Returns a zeroed buffer for one record, or an empty one when the header is invalid or the record
// is empty or above MaxRecordBufferSamples; the TAL code tests for empty before using it. An open
// file goes by the verdict stored at opening, a file being created by its header as it stands now.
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
    // A supplied stream takes precedence over m_InMemory and the file name. An owned one is taken
    // over and destroyed on release; a borrowed one stays with its supplier, who has to keep it
    // alive until the file is closed. A handler that supplies neither falls through to the usual
    // choice.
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
        // A file being created starts with an empty memory stream even if the name exists on disk;
        // loading the old content would leave its records behind the new header.
        if (exists && !m_IsCreating)
            memory->LoadFromFile(m_FileName);
        m_OwnedStream = std::move(memory);
    } else {
        // Create remains the mode for a writable file that does not exist yet. Read-only is tested
        // first, so opening a missing file that way asks for OpenRead and does not create it.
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
    // The bare pointer is cleared before the owner lets go, so it does not dangle in between. A
    // borrowed stream is left alone, because m_OwnedStream is empty then.
    m_Stream = nullptr;
    m_OwnedStream.reset();
}

// Cuts the header into its fixed-width fields and parses them into a new info object, which
// replaces m_FileInfo at the very end; if reading or parsing throws, the former object is still in
// place. For a stream shorter than the header the untouched raw fields are parsed, so validity is
// still decided by ParseFields.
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
    // The sample width must be known before ReadSignalHeaders, which hands it to the signal parts.
    m_SampleWidth = info->SampleWidth();
    const bool countValid = info->FieldValid(FileField::SignalCount);
    // The headers take one block for the file and one per signal, and data begins behind them:
    // with the 256-byte blocks of EDF and 2 signals, 768 bytes are headers alone and 769 bytes
    // mean data. Without a valid signal count the end of the headers is unknown, and the answer is
    // no.
    info->SetDataExists(countValid &&
                        length > (std::int64_t{info->SignalCount()} + 1) * SignalHeaderSize);
    m_FileInfo = std::move(info);
}

// Makes one part per signal and fills the parts from the header block. If the stream ends before
// the headers do, the parts exist but keep their initial values, so the number of signals still
// matches the file header.
void TCustomBaseEDFFile::ReadSignalHeaders() {
    std::lock_guard lock(m_Lock);
    m_Signals.clear();
    if (!m_FileInfo->FieldValid(FileField::SignalCount))
        return;
    const std::int64_t count = m_FileInfo->SignalCount();
    // The count comes from the file, so it is limited before it decides how much memory is
    // reserved. Outside the range no parts are made, and HeaderValid then reports the file as
    // invalid.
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
        // The block is ordered by field, not by signal: first the labels of the signals, then
        // their transducer types, and so on. With the EDF widths 16 and 80 and two signals, the
        // labels start at bytes 0 and 16 and the transducer types at 32 and 112. The fields are
        // therefore collected in raws first and parsed per signal afterwards.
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
    // Set before the header is judged, because IsValid opens a file that is not marked open and
    // would call back into this method. It also lets Close release the stream if the reading below
    // throws.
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
    // Asked while the info object still holds the count from the header, so that the size checks
    // compare the stream with what the file claims. Once the count is replaced below, that
    // difference no longer shows.
    const bool valid = IsValid();
    // The header's own count is kept apart, because the info object is about to receive the usable
    // one. A field that could not be read gives -1, the same value EDF uses for an unknown count.
    m_HeaderRecordCount = m_FileInfo->FieldValid(FileField::DataRecordCount)
                              ? std::int64_t{m_FileInfo->DataRecordCount()}
                              : -1;
    m_TrailingBytes = 0;
    m_ExtraBytes = 0;
    if (valid) {
        ComputeRecordLayout();
        std::int64_t count = 0;
        if (m_RecordSize > 0) {
            // Whole records are counted from the bytes behind the headers. With 1000-byte records,
            // 4500 data bytes give 4 records and 500 trailing bytes, whether the header says 10 or
            // -1. A header count of 3 gives 3 records, 1500 extra bytes and no trailing ones. A
            // stream shorter than its headers counts as no data.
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
        // A count of 0 keeps record access out of an invalid file. The earlier flag is put back so
        // that this alone does not make Close write a header into a file that was not understood.
        const bool modified = m_FileInfo->Modified();
        m_FileInfo->SetDataRecordCount(0);
        m_FileInfo->SetModified(modified);
    }
}

void TCustomBaseEDFFile::Close() {
    if (!m_IsOpen && !m_IsCreating)
        return;
    // A local guard, so that the stream is let go and the file marked closed even when WriteHeader
    // throws, for example on a number too long for its field. The exception still reaches the
    // caller of Close.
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

// Prepares a file in the creating state: the parts exist and the stream is open, but no header is
// written yet. The caller fills in the fields and calls WriteHeader, which turns the file into an
// open one once it is valid. In memory the name checks are skipped, and a file of that name on
// disk is left alone.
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
    // Set after SetReadOnly, which refuses while a file is being created, and before OpenStream,
    // which goes by it to start a memory stream empty.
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
    // Cleared after the write has gone through; if it throws, the header still counts as modified
    // and a later WriteHeader tries again.
    m_FileInfo->SetModified(false);
}

// Rebuilds the block for the signals as a whole even if one field changed, since the fields of
// different signals are interleaved in the order that ReadSignalHeaders expects.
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
                    // An invalid field still takes its full width; leaving it out would shift the
                    // fields of the signals after it.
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
                    // A log-transformed signal is marked by its dimension field, so the fixed
                    // marker goes to the file in place of the stored dimension.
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
        // The block then ends before the refused field, and what lies behind it in the file stays
        // as it was. The signals keep their modified flags, because the exception leaves before
        // these are cleared.
        flush();
        throw;
    }
    flush();
    for (auto& signal : m_Signals)
        signal->SetModified(false);
}

// Writes the parts that changed and, for a file being created, decides whether it may become an
// open one. A header that is still invalid is written too, with blanks for the bad fields, and the
// file then stays in the creating state until a later call finds it valid. On a closed or
// read-only file nothing happens.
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
    // Asked after the writing, because the EDF+ check compares the stream length with the length
    // of the headers, and a new file reaches that length through the writes above.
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
    // A closed file is opened for the question and closed again; m_Status still holds the findings
    // afterwards. The inner call finds the file open, so it does not come through here a second
    // time.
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
    // A file being created is judged afresh on each call, so old findings are dropped. For an open
    // file they are kept: a size mismatch seen at opening, for one, no longer shows after the
    // record count was replaced.
    if (m_IsCreating) {
        m_Status.Clear();
        return CheckFile(HeaderValid());
    }
    return CheckFile(m_ValidAtOpen);
}

// The place for the rules of a particular kind of file; the base accepts the verdict on the header
// as it is. TCustomEDFPlusFile puts its own checks here.
bool TCustomBaseEDFFile::CheckFile(bool result) {
    return result;
}

// Applies the plain EDF rules to an open file; a verdict that is already negative passes through,
// as does a file not open yet. An oversized record, a short duration or a wrong length is noted in
// m_Status in both modes but makes the file invalid under strict checking alone. Samples of the
// other width fail in both.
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
    // A record of less than a second is noted unless it holds at least the limit's share for its
    // duration: at 0.1 s and 61440 bytes that is 6144, so 6143 bytes are noted and 6144 are not. A
    // duration of 0 gives 0 on the right and is not noted.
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
            // With 10 records of 100 samples, 16-bit data takes 2000 bytes and 24-bit data 3000. A
            // file that claims 16 bits but has 3000 bytes behind its headers fits the other width
            // exactly. A count of 0 says nothing about the width and is left out.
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

// A missing annotation signal, or a length that differs from the headers plus the counted records,
// makes the file invalid whatever the checking mode; an oversized record does so under strict
// checking alone. Later tests are skipped once the file has failed, so m_Status may not name all
// problems. Unlike CheckEDFFile, this also judges a file being created.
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
        // The buffer must have exactly the size of the current layout; one made before the layout
        // changed is refused here rather than overrun. Failures are returned and not thrown, which
        // lets NeedBlock treat an unreadable record as a missing block.
        if (!m_IsOpen || !m_Stream || index < 0 || index >= m_FileInfo->DataRecordCount() ||
            m_RecordSize <= 0 || static_cast<std::int64_t>(buffer.size()) != RecordBufferSize())
            return false;
        const std::int64_t bytes = RecordBytes();
        const std::int64_t position = m_FileInfo->HeaderBytes() + index * bytes;
        std::lock_guard lock(m_Lock);
        // Seeking and reading happen under one lock, so that another thread cannot move the
        // position in between. In sequential reading the position already fits and the seek is
        // left out.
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

// Must be called from a catch block: the bare throw picks up the exception being handled, and
// without one the program would be terminated. The outer catch is there because taking the lock or
// copying the text can itself throw, which must not leave a noexcept method.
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

// Hands the text over and leaves an empty one behind, so that a problem is reported once and does
// not turn up again in a later, unrelated error.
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

// The index may be that of an existing record or the record count itself, which appends; anything
// beyond would leave a gap and is refused. The window is dropped first, since it may hold the old
// bytes of this record.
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
                // The caller's buffer is const and stays in host order, so the bytes are swapped
                // in a copy.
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
        // Counted after the full write, so that a failed append does not leave the header claiming
        // an incomplete record.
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

// Unlike for loading, the record count itself is accepted as an index: saving there appends.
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

// The view points into the shared RecordBuffer and is no copy: the next record loaded changes what
// it shows.
TRecordView TCustomBaseEDFFile::LoadRecordView(std::int64_t index) {
    LoadRecord(index);
    return ViewOf(RecordBuffer());
}

// Reads several records at once and serves the following ones from memory. An empty view tells the
// caller to fall back on LoadRecord, which reports the cause. The view points into m_Window and
// must not be used after the window was refilled or dropped.
TRecordView TCustomBaseEDFFile::ReadRecordWindow(std::int64_t index) {
    const std::int64_t bytes = RecordBytes();
    if (!m_IsOpen || !m_Stream || bytes <= 0 || index < 0 || index >= m_FileInfo->DataRecordCount())
        return {};
    if (!WindowHolds(index)) {
        m_WindowCount = 0;
        // As many records as fit into RecordWindowBytes, at least one even if a single record is
        // larger, and none past the last. The index was checked above, so the upper limit is 1 or
        // more.
        const std::int64_t records = std::clamp<std::int64_t>(
            RecordWindowBytes / bytes, 1, m_FileInfo->DataRecordCount() - index);
        try {
            // m_Window holds 16-bit units while the length is in bytes, so the half is rounded up:
            // one BDF record of 5 samples has 15 bytes and needs 8 units.
            m_Window.resize(static_cast<std::size_t>((records * bytes + 1) / 2));
            const std::int64_t position = m_FileInfo->HeaderBytes() + index * bytes;
            std::lock_guard lock(m_Lock);
            if (m_Stream->Position() != position)
                m_Stream->SetPosition(position);
            const std::int64_t got = m_Stream->Read(m_Window.data(), records * bytes);
            m_WindowFirst = index;
            // A read that ends early keeps the whole records it got: 2500 bytes of 1000-byte
            // records count as 2, and the rest is ignored.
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

// Normally the memory is kept for the next window; release gives it back, as when the stream goes.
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

// =============================================================================================
// The EDF+ file object: opening and creating EDF+C and EDF+D files, the record onsets kept in
// the annotation list, the three ways of reading annotations and writing the TALs back.

namespace {

constexpr TExtended NaN = std::numeric_limits<TExtended>::quiet_NaN();

// The bytes of part of a record buffer as they stand in the file (little-endian samples of the
// file's sample width; a BDF buffer holds them as they are).
std::vector<std::uint8_t> SignalBytes(const TRecordBuffer& record, int sampleWidth,
                                      std::size_t offset, std::size_t samples) {
    if (sampleWidth != EDFSampleWidth) {
        const std::uint8_t* first = RecordByteData(record) + 3 * offset;
        return std::vector<std::uint8_t>(first, first + 3 * samples);
    }
    std::vector<std::uint8_t> bytes(2 * samples);
    for (std::size_t j = 0; j < samples; ++j) {
        // Low byte first whatever the host, because the decoder takes the bytes in file order
        // while the record is in host order: the sample 0x1234 gives 34 12.
        const auto u = static_cast<std::uint16_t>(record[offset + j]);
        bytes[2 * j] = static_cast<std::uint8_t>(u & 0xFF);
        bytes[2 * j + 1] = static_cast<std::uint8_t>(u >> 8);
    }
    return bytes;
}

// The reverse of SignalBytes: puts encoded TAL bytes back into a record. The area must lie within
// the record, which callers make sure of with SignalPart. In a 16-bit record the bytes are taken
// in pairs, and a single one left at the end is not stored.
void StoreSignalBytes(TRecordBuffer& record, int sampleWidth, std::size_t offset,
                      const std::vector<std::uint8_t>& bytes) {
    if (sampleWidth != EDFSampleWidth) {
        std::copy(bytes.begin(), bytes.end(), RecordByteData(record) + 3 * offset);
        return;
    }
    for (std::size_t j = 0; 2 * j + 1 < bytes.size(); ++j) {
        const auto u = static_cast<std::uint16_t>(bytes[2 * j] | (bytes[2 * j + 1] << 8));
        record[offset + j] = static_cast<std::int16_t>(u);
    }
}

// The part of the signal inside a record of recordSize samples; false when it does not fit.
bool SignalPart(const TCustomEDFSignalInfo& signal, std::size_t recordSize, std::size_t& offset,
                std::size_t& samples) {
    if (signal.RecordOffset() < 0 || signal.SamplesPerRecord() < 0)
        return false;
    offset = static_cast<std::size_t>(signal.RecordOffset());
    samples = static_cast<std::size_t>(signal.SamplesPerRecord());
    // Written as a subtraction after the first test, so that no sum can overflow: in a record of
    // 532 samples, offset 512 with 20 samples fits and with 21 does not.
    return offset <= recordSize && samples <= recordSize - offset;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The EDF+ file header of a file object: the time operations that need the file's annotation
// list (record onsets and the latest annotation end).

class TEDFPlusFileInfoOfFile final : public TEDFPlusFileInfo {
public:
    explicit TEDFPlusFileInfoOfFile(TCustomEDFPlusFile* file)
        : TEDFPlusFileInfo(file), m_File(file) {}

    // Lets Open fail a duration that parsed well but contradicts the rest of the header.
    void InvalidateDuration() { SetFieldValid(FileField::DataRecordDuration, false); }

    // Keeps the annotation list's record duration in step with the header field. A negative or
    // non-finite value goes to the base setter but does not reach the list.
    void SetDataRecordDuration(TExtended seconds) override {
        TEDFPlusFileInfo::SetDataRecordDuration(seconds);
        if (std::isfinite(seconds) && seconds >= 0)
            m_File->Annotations().SetRecordDuration(seconds);
    }

    // Splits the stamp, because the header has room for whole seconds alone: 36000.25 s into the
    // day puts 10:00:00 into the header and makes 0.25 the onset of record 0. A null stamp sets
    // both the start and the onset to 0. A stamp equal to the current one changes nothing.
    void SetStartTimeStamp(const common::IHPDateTimePtr& stamp) override {
        auto& list = m_File->Annotations();
        const auto current = StartTimeStamp();
        if (stamp && current->Compare(*stamp, common::THPCompareOperator::Equal))
            return;
        TExtended fraction = 0;
        if (stamp) {
            const TExtended seconds = stamp->Seconds();
            const TExtended whole = std::floor(seconds);
            fraction = seconds - whole;
            SetStartDateTime(stamp->Day() + static_cast<double>(whole / common::SecondsPerDay));
            // The annotation onsets count from the header start, the whole seconds of the stamp,
            // as they do in the TALs; the fraction becomes the onset of record 0 below.
            list.SetStartTime(common::MakeHPDateTime(StartDateTime()));
        } else {
            SetStartDateTime(0);
        }
        // The onset needs a block to stand in, so a list without blocks gets block 0 here, before
        // a first record is saved.
        if (list.BlockCount() == 0 && !list.AddBlock(0, 0))
            throw EEDFplusTAL("Unable to add TAL block 0");
        if (auto* block0 = list.Block(0))
            block0->SetOnset(fraction);
        // The sub-second part of the start is the onset of record 0.
        SetFirstRecordOnset(fraction);
    }

    double EndDateTime() const override { return EndTimeStamp()->AsDateTime(); }

    // The end of the data or of the latest annotation, whichever is later. An annotation may
    // end after the last data record (an event that goes on after the recording stopped) and may
    // stand in the TALs of any record, so the end takes every annotation of the file into
    // account whatever the read mode: the blocks not loaded yet are decoded now (opening does not
    // ask for the end, and the analysis uses RecordedEndTimeStamp, the end of the data, so only
    // those who want this end pay for it). Annotations after the last record therefore lengthen
    // EndTimeStamp and the files list's span, never the span of a signal.
    common::IHPDateTimePtr EndTimeStamp() const override {
        auto& list = m_File->Annotations();
        common::IHPDateTimePtr end = DataEndTimeStamp();
        m_File->LoadAllAnnotationBlocks();
        if (DataRecordDuration() > 0) {
            auto latest = list.LatestEnd();
            if (latest && latest->Compare(*end, common::THPCompareOperator::Greater))
                end = latest;
            return end;
        }
        // Zero-length records have no extent of their own, so the latest annotation end decides,
        // or the start if there is none.
        auto latest = list.LatestEnd();
        return latest ? latest : StartTimeStamp();
    }

    // EndTimeStamp without looking at the annotations: the end of the last data record (a file
    // of zero-length records: the start of the annotation list, or StartTimeStamp without one).
    common::IHPDateTimePtr DataEndTimeStamp() const {
        const TExtended duration = DataRecordDuration();
        if (duration > 0)
            return Continuous() ? ContinuousEnd() : DiscontinuousEnd(duration);
        auto start = common::CloneHPDateTime(m_File->Annotations().StartTime());
        return start ? start : StartTimeStamp();
    }

    // Unlike EndTimeStamp this does not load the remaining annotation blocks; a discontinuous file
    // needs the block of its last record and no other. An invalid header raises an exception.
    common::IHPDateTimePtr RecordedEndTimeStamp() const override {
        if (!AllFieldsValid())
            throw EDataFileFieldValue();
        return Continuous() ? ContinuousEnd() : DiscontinuousEnd(DataRecordDuration());
    }

private:
    // Start (with the onset of record 0) plus the records back to back.
    common::IHPDateTimePtr ContinuousEnd() const {
        if (!AllFieldsValid())
            throw EDataFileFieldValue();
        const TExtended seconds = static_cast<TExtended>(DataRecordCount()) * DataRecordDuration();
        return common::MakeHPDateTime(*StartTimeStamp(), common::CheckFinite(seconds, "end time"));
    }

    // The header start plus the onset of the last record's block plus one record duration. The
    // onsets of the time-keeping TALs count from the header start, so the onset of record 0 is
    // not added twice. Without a known onset the records count as back to back.
    common::IHPDateTimePtr DiscontinuousEnd(TExtended duration) const {
        const std::int32_t count = DataRecordCount();
        auto start = common::MakeHPDateTime(StartDateTime());
        if (count <= 0)
            return StartTimeStamp();
        TExtended onset = NaN;
        // The last onset already contains the gaps: 4 records of 2 s whose last one starts at 12.5
        // s end at 14.5 s. If its onset cannot be had, a first onset of 0.5 gives 0.5 + 3 x 2 =
        // 6.5 and an end at 8.5 s.
        if (auto* block = m_File->Annotations().Block(count - 1))
            onset = block->Onset();
        if (!std::isfinite(onset)) {
            const TExtended first = std::isfinite(FirstRecordOnset()) ? FirstRecordOnset() : 0;
            onset = first + static_cast<TExtended>(count - 1) * duration;
        }
        return common::MakeHPDateTime(*start, common::CheckFinite(onset + duration, "end time"));
    }

    TCustomEDFPlusFile* m_File;
};

// ---------------------------------------------------------------------------------------------
// Construction

TCustomEDFPlusFile::TCustomEDFPlusFile() {
    // The list calls back for a block it does not have yet, which is how records are decoded on
    // demand. The callback captures this, so the object has to stay at its address.
    m_Annotations.SetOnNeedBlock([this](TCustomEDFplusAnnotationList&, std::int32_t index,
                                        bool& success) { return NeedBlock(index, success); });
    InitFileInfo();
}

TCustomEDFPlusFile::~TCustomEDFPlusFile() {
    ShutDownQuietly();
}

// The order matters. The reader thread uses this object and has to end first; the callbacks are
// then cleared so that the remaining steps do not call into their owner; the annotations are
// written while the file is still open, and closing comes last.
void TCustomEDFPlusFile::ShutDownQuietly() noexcept {
    try {
        StopReadingAnnotations(true);
    } catch (...) {
    }
    m_OnAnnotationsRead = nullptr;
    m_OnReadingStopped = nullptr;
    if (IsOpen() && !ReadOnly())
        (void)WriteAnnotations();
    CloseQuietly();
}

// Open casts FileInfo() to this type without a check, so an override has to return it too.
std::unique_ptr<TCustomEDFFileInfo> TCustomEDFPlusFile::CreateFileInfo() {
    return std::make_unique<TEDFPlusFileInfoOfFile>(this);
}

std::unique_ptr<TCustomEDFSignalInfo> TCustomEDFPlusFile::CreateSignalInfo() {
    return std::make_unique<TEDFPlusSignalInfo>(this);
}

bool TCustomEDFPlusFile::AnnotationsComplete() {
    return !ReadingAnnotations() && m_Annotations.AllBlocksLoaded();
}

common::IHPDateTimePtr TCustomEDFPlusFile::DataEndTimeStamp() {
    if (const auto* info = dynamic_cast<const TEDFPlusFileInfoOfFile*>(&FileInfo()))
        return info->DataEndTimeStamp();
    return FileInfo().EndTimeStamp();
}

void TCustomEDFPlusFile::LoadAllAnnotationBlocks() {
    if (!IsOpen() || m_Annotations.AllBlocksLoaded())
        return;
    const std::int32_t count = m_Annotations.BlockCount();
    for (std::int32_t i = 0; i < count; ++i)
        if (!m_Annotations.StoredBlockAt(i))
            (void)m_Annotations.Block(i); // a record that cannot be read stays without block
}

// Keeps the indexes of the annotation signals in file order. The position in this vector, not the
// signal index, is the number that the encoder and decoder receive, so it has to be rebuilt when
// the labels may have changed.
void TCustomEDFPlusFile::RebuildAnnotationSignals() {
    m_AnnotationSignals.clear();
    for (int i = 0; i < SignalsCount(); ++i)
        if (Signals(i).IsAnnotationSignal())
            m_AnnotationSignals.push_back(i);
}

void TCustomEDFPlusFile::ReadSignalHeaders() {
    TCustomBaseEDFFile::ReadSignalHeaders();
    RebuildAnnotationSignals();
}

void TCustomEDFPlusFile::WriteHeader() {
    TCustomBaseEDFFile::WriteHeader();
    RebuildAnnotationSignals();
}

// Adds what Open found by reading TALs, which the header checks cannot see. Unreadable TALs make
// the file invalid; a first onset out of range is noted and leaves the verdict alone. Both
// findings live in members, so they come back even after the status was cleared.
bool TCustomEDFPlusFile::CheckFile(bool result) {
    result = CheckEDFPlusFile(result);
    if (m_TALUnreadable) {
        MutableStatus().Include(TEDFFileProblem::talUnreadable);
        result = false;
    }
    if (m_FirstOnsetOutOfRange)
        MutableStatus().Include(TEDFFileProblem::firstOnsetOutOfRange);
    return result;
}

void TCustomEDFPlusFile::SetFirstRecordOnset(TExtended onset) {
    FileInfo().SetFirstRecordOnset(onset);
}

// ---------------------------------------------------------------------------------------------
// Creating and opening

void TCustomEDFPlusFile::CreateNew(int signalCount, bool overwrite) {
    if (IsOpen())
        throw EDataFileIsOpen();
    if (!InMemory()) {
        const std::string extension = std::filesystem::path(FileName()).extension().string();
        // These two spellings are accepted; a mixed one such as .Edf is refused. An in-memory file
        // needs no extension.
        if (extension != ".edf" && extension != ".EDF")
            throw EEDFPlusFileNameExt();
    }
    // One below the base limit, because the annotation signal is added to the caller's signals.
    if (signalCount < 0 || signalCount >= MaxSignalCount)
        throw EDataFile("Invalid signal count");
    // The reader works on the list, so it has to end before the list is cleared.
    StopReadingAnnotations(true);
    m_Annotations.Clear();
    m_Annotations.ResetStartTime();
    m_TALUnreadable = false;
    m_FirstOnsetOutOfRange = false;
    TCustomBaseEDFFile::CreateNew(signalCount + 1, overwrite);
    // New header parts keep their own (strict) rule whatever the file object's rule is.
    if (!FileInfo().StrictChecking())
        FileInfo().SetStrictChecking(true);
    for (int i = 0; i < SignalsCount(); ++i)
        if (!Signals(i).StrictChecking())
            Signals(i).SetStrictChecking(true);
    // The annotation signal comes last: with 3 ordinary signals, 0 to 2 are the caller's and 3
    // holds the TALs.
    m_AnnotationSignals = {signalCount};
    auto& annotation = Signals(signalCount);
    annotation.SetSignalLabel(AnnotationSignalLabel);
    annotation.SetPhysicalMinimum(0);
    annotation.SetPhysicalMaximum(1);
    // TALs are text, but EDF+ still wants the calibration fields filled. The full 16-bit range
    // lets the samples carry any pair of bytes.
    annotation.SetDigitalMinimum(-32768);
    annotation.SetDigitalMaximum(32767);
    // 10 samples of 16 bits leave 20 bytes per record for TALs, the time-keeping one included.
    // Longer annotations need a larger value before the header is written, or WriteAnnotations
    // leaves them out.
    annotation.SetSamplesPerRecord(10);
    FileInfo().SetContinuous(true);
    m_Annotations.SetRecordDuration(FileInfo().DataRecordDuration());
}

// The first and last records are decoded at once, to get their onsets and to see whether the TALs
// can be read; the rest follows by the read mode or on demand. Unreadable TALs are recorded in the
// status and not thrown, so the file stays open for inspection.
void TCustomEDFPlusFile::Open() {
    if (IsOpen())
        return;
    const bool wasCreating = IsCreating();
    if (!wasCreating) {
        m_Annotations.Clear();
        m_Annotations.ResetStartTime();
        m_TALUnreadable = false;
        m_FirstOnsetOutOfRange = false;
    }
    TCustomBaseEDFFile::Open();
    if (!IsOpen() || wasCreating)
        return;
    auto& info = FileInfo();
    bool valid = IsValid();

    // A file of zero-length records holds single samples (or annotations only) and must say
    // that its records stand apart.
    if (valid && info.DataRecordDuration() == 0) {
        bool ordinary = false;
        bool fits = true;
        for (int i = 0; i < SignalsCount(); ++i) {
            if (Signals(i).IsAnnotationSignal())
                continue;
            ordinary = true;
            if (Signals(i).SamplesPerRecord() > 1)
                fits = false;
        }
        // At zero duration an ordinary signal may hold one sample per record at most, and the file
        // must then be discontinuous. A file with annotation signals alone passes either way.
        if (!fits || (ordinary && info.Continuous())) {
            SetValidAtOpen(false);
            static_cast<TEDFPlusFileInfoOfFile&>(info).InvalidateDuration();
            valid = false;
        }
    }
    if (valid) {
        m_Annotations.Clear();
        m_Annotations.SetRecordDuration(info.DataRecordDuration());
        m_Annotations.ReserveBlocks(info.DataRecordCount());
        RebuildAnnotationSignals();
    }

    // With a record count of 0, as an invalid header leaves it, NeedBlock fails at once, so such a
    // file ends in the branch below. With a single record the first result serves for the last as
    // well.
    bool first = false;
    (void)NeedBlock(0, first);
    bool last = first;
    if (first && info.DataRecordCount() > 1)
        (void)NeedBlock(info.DataRecordCount() - 1, last);
    if (!(first && last)) {
        m_TALUnreadable = true;
        SetValidAtOpen(false);
        MutableStatus().Include(TEDFFileProblem::talUnreadable);
        return;
    }
    const auto* block0 = m_Annotations.StoredBlockAt(0);
    const TExtended onset = block0 ? block0->Onset() : NaN;
    // Written as a negated range so that NaN, an onset that is not known, is caught too. 0 and
    // 0.999 pass, 1 does not.
    if (!(onset >= 0 && onset < 1)) {
        m_FirstOnsetOutOfRange = true;
        MutableStatus().Include(TEDFFileProblem::firstOnsetOutOfRange);
    }
    try {
        SetFirstRecordOnset(onset);
    } catch (...) {
    }
    try {
        // The list counts from the header start in whole seconds, as the TAL onsets do (record
        // 0's onset carries the sub-second part of StartTimeStamp), so that an annotation's
        // TimeStamp is the header start plus its onset and BlockAtTime finds the record that
        // holds a time.
        m_Annotations.SetStartTime(common::MakeHPDateTime(info.StartDateTime()));
    } catch (const common::ERoot&) {
        // A start that cannot be a time stamp leaves the list without one.
    }
    if (m_AnnotationReadMode == TAnnotationReadMode::WhileOpening) {
        ReadAllAnnotations();
        if (m_OnAnnotationsRead)
            m_OnAnnotationsRead(*this);
    } else if (m_AnnotationReadMode == TAnnotationReadMode::Background) {
        StartReadingAnnotations();
    }
}

void TCustomEDFPlusFile::Close() {
    // The reader uses the stream that the base class is about to release, so it has to end before
    // that.
    StopReadingAnnotations(false);
    TCustomBaseEDFFile::Close();
}

// ---------------------------------------------------------------------------------------------
// TAL blocks

bool TCustomEDFPlusFile::DecodeRecordTALs(std::int32_t index, const TRecordBuffer& record,
                                          bool onlyWhenMissing) {
    std::lock_guard lock(m_Annotations.BlockLock());
    // Another thread may have decoded the record meanwhile; decoding twice would add its
    // annotations twice.
    if (onlyWhenMissing && m_Annotations.StoredBlockAt(index))
        return true;
    if (!m_Annotations.AddBlock(index, NaN))
        return false;
    bool success = true;
    for (std::size_t k = 0; k < m_AnnotationSignals.size(); ++k) {
        std::size_t offset = 0, samples = 0;
        if (!SignalPart(Signals(m_AnnotationSignals[k]), static_cast<std::size_t>(RecordSize()),
                        offset, samples) ||
            static_cast<std::int64_t>(record.size()) != RecordBufferSize())
            return false;
        // The decoder gets the position among the annotation signals; number 0 is the one that
        // carries the time-keeping TAL in EDF+.
        const auto bytes = SignalBytes(record, SampleWidth(), offset, samples);
        success = m_Annotations.DecodeRecord(index, bytes.data(), static_cast<std::int32_t>(k),
                                             bytes.size());
    }
    return success;
}

// Answers the annotation list's request for a block it lacks. The result is the index on success
// and the record count on failure; a closed file gives -1 and leaves success as the caller set it.
// Exceptions become a failure, so that one bad record does not break off the work of the list.
std::int32_t TCustomEDFPlusFile::NeedBlock(std::int32_t index, bool& success) {
    if (!IsOpen())
        return -1;
    const std::int32_t count = FileInfo().DataRecordCount();
    if (index < 0 || index >= count) {
        success = false;
        return count;
    }
    try {
        // m_TALBuffer is shared by the reader thread, WriteAnnotations and requests on demand, so
        // it is used under this lock. It is separate from RecordBuffer, so loading a block does
        // not disturb the record a caller has loaded.
        std::lock_guard lock(m_Annotations.BlockLock());
        if (static_cast<std::int64_t>(m_TALBuffer.size()) != RecordBufferSize())
            m_TALBuffer = NewRecordBuffer();
        if (m_TALBuffer.empty() || !ReadRecord(index, m_TALBuffer)) {
            success = false;
            return count;
        }
        success = DecodeRecordTALs(index, m_TALBuffer, false);
        return success ? index : count;
    } catch (...) {
        success = false;
        return count;
    }
}

// ---------------------------------------------------------------------------------------------
// Reading all annotations

void TCustomEDFPlusFile::ReadingLoop(const TSimpleThread* thread) {
    m_AnnotationErrors.Clear();
    TExtended previousEnd = NaN;
    // Runs in the reader thread or, with a null thread, in the caller's. Termination and errors
    // are looked at between records, so a stop waits for the current record at most, and an
    // ordering error found in one round ends the loop in the next.
    for (std::int32_t i = 0;; ++i) {
        if (thread && thread->Terminated())
            break;
        if (m_AnnotationErrors.HasErrors())
            break;
        try {
            if (i >= m_Annotations.BlockCount())
                break;
            TExtended onset = NaN;
            {
                // The lock is held for one record at a time, so that other threads get their turn
                // at the list in between.
                std::lock_guard lock(m_Annotations.BlockLock());
                m_Annotations.ClearStatus();
                if (const auto* block = m_Annotations.Block(i))
                    onset = block->Onset();
            }
            // Records must follow each other in time: none may start before the previous one
            // has ended.
            if (std::isfinite(onset)) {
                // With records of 1 s, an onset of 3 sets the previous end to 4; a next onset of
                // 3.5 is an error, while 4 or a later one after a gap is accepted. TALValuesEqual
                // absorbs small rounding differences. A record without a known onset is passed
                // over, and the earlier end stays in force.
                if (std::isfinite(previousEnd) && onset < previousEnd &&
                    !TALValuesEqual(onset, previousEnd))
                    m_AnnotationErrors.Add("Data records are not ordered in time", 1000);
                previousEnd = onset + m_Annotations.RecordDuration();
            }
        } catch (const std::exception& e) {
            m_AnnotationErrors.Add(e.what(), 1);
            break;
        } catch (...) {
            m_AnnotationErrors.Add("Unknown exception", 1);
            break;
        }
    }
}

void TCustomEDFPlusFile::ReadAllAnnotations() {
    ReadingLoop(nullptr);
}

void TCustomEDFPlusFile::StartReadingAnnotations() {
    StopReadingAnnotations(false);
    auto thread = TSimpleThread::Create(
        [](void* userData, TSimpleThread& self, int) {
            static_cast<TCustomEDFPlusFile*>(userData)->ReadingLoop(&self);
        },
        this, 0);
    const TSimpleThread* raw = thread.get();
    // A notification may come after this reader was replaced; the comparison with the current
    // thread ignores it. The pointer is captured bare, because a shared one would make the thread
    // object keep itself alive.
    thread->SetOnTerminate([this, raw] {
        if (m_Thread.get() == raw)
            ReaderEnded();
    });
    // Stored before Start, so that a reader which finishes at once is recognised as the current
    // one in the handler.
    m_Thread = thread;
    m_ReadingAnnotations = true;
    thread->Start();
    if (m_OnReadingStarted)
        m_OnReadingStarted(*this);
}

// The state is reset before the callback, so that a handler already sees the reading as finished
// and may start another.
void TCustomEDFPlusFile::ReaderEnded() {
    m_Thread.reset();
    m_ReadingAnnotations = false;
    if (m_OnAnnotationsRead)
        m_OnAnnotationsRead(*this);
}

// The local copy keeps the thread object alive during the wait, even if ReaderEnded resets
// m_Thread meanwhile. silent detaches the terminate handler, but m_OnReadingStopped is still
// called and told so. The caller must not hold BlockLock: a reader waiting for it could not
// finish.
void TCustomEDFPlusFile::StopReadingAnnotations(bool silent) {
    const TSimpleThreadPtr thread = m_Thread;
    if (!thread)
        return;
    if (silent)
        thread->ClearOnTerminate();
    thread->Terminate();
    thread->WaitFor();
    m_Thread.reset();
    m_ReadingAnnotations = false;
    if (m_OnReadingStopped)
        m_OnReadingStopped(*this, silent);
}

// On an open file the change takes effect at once: leaving Background ends the reader,
// WhileOpening reads the blocks within this call, and Background starts a reader.
void TCustomEDFPlusFile::SetAnnotationReadMode(TAnnotationReadMode mode) {
    if (mode == m_AnnotationReadMode)
        return;
    if (m_AnnotationReadMode == TAnnotationReadMode::Background)
        StopReadingAnnotations(false);
    m_AnnotationReadMode = mode;
    if (!IsOpen())
        return;
    if (mode == TAnnotationReadMode::WhileOpening)
        ReadAllAnnotations();
    else if (mode == TAnnotationReadMode::Background)
        StartReadingAnnotations();
}

// ---------------------------------------------------------------------------------------------
// Records

void TCustomEDFPlusFile::LoadRecord(std::int64_t index) {
    CheckLoadIndex(index);
    TRecordBuffer& buffer = RecordBuffer();
    if (!ReadRecord(index, buffer))
        ThrowReadError();
    const auto record = static_cast<std::int32_t>(index);
    // A record that already has its block is not decoded again, so annotations changed in memory
    // are not replaced by those in the file.
    if (m_Annotations.BlockExists(record))
        return;
    // Fetched again: a buffered file may have replaced the array while reading.
    if (!DecodeRecordTALs(record, RecordBuffer(), true))
        throw EDataFileReadData(MsgReadAnnotations);
}

void TCustomEDFPlusFile::SaveRecord(std::int64_t index) {
    CheckSaveIndex(index);
    const auto record = static_cast<std::int32_t>(index);
    // A record without a block has no onset yet. In a continuous file it can be worked out; in a
    // discontinuous one the caller has to give it through the other SaveRecord. For an existing
    // record this may load the block from the file, and its onset is kept.
    if (!m_Annotations.Block(record)) {
        auto& info = FileInfo();
        if (!info.Continuous())
            throw EDataFileNotContinuous();
        // Record i of a continuous file starts i durations after record 0.
        const TExtended first =
            index == 0 || !std::isfinite(info.FirstRecordOnset()) ? 0 : info.FirstRecordOnset();
        // With a first onset of 0.25 and records of 2 s, record 3 gets 0.25 + 3 x 2 = 6.25.
        if (!m_Annotations.AddBlock(record, first + static_cast<TExtended>(index) *
                                                        info.DataRecordDuration()))
            throw EDataFileWriteData();
        if (index == 0)
            SetFirstRecordOnset(0);
    }
    // The record goes out as RecordBuffer holds it. WriteAnnotations encodes the TALs into it
    // later, from the blocks.
    if (!WriteRecord(index, RecordBuffer()))
        ThrowWriteError();
}

// For a caller who knows when the record starts. In a continuous file the onset has to match the
// computed one; in a discontinuous file the order in time is not tested here, but ReadingLoop
// reports records that overlap.
void TCustomEDFPlusFile::SaveRecord(std::int64_t index, TExtended onset) {
    CheckSaveIndex(index);
    if (!std::isfinite(onset) || std::fabs(onset) > MaxTALSeconds)
        throw EDataFile("Invalid datablock onset");
    auto& info = FileInfo();
    if (index == 0) {
        // Record 0 carries the sub-second part of the start, hence the range. Its onset is stored
        // before the test below, which takes it as the base for the expected onsets.
        if (!(onset >= 0 && onset < 1))
            throw EDataFileInvalidBlock0Onset();
        SetFirstRecordOnset(onset);
    }
    if (info.Continuous()) {
        const TExtended first =
            std::isfinite(info.FirstRecordOnset()) ? info.FirstRecordOnset() : 0;
        const TExtended expected =
            static_cast<TExtended>(index) * info.DataRecordDuration() + first;
        // Exact, up to the rounding of a caller that computed the onset in double precision.
        if (onset != expected && !TALValuesEqual(onset, expected) &&
            static_cast<double>(onset) != static_cast<double>(expected))
            throw EDataFileContinuous();
    }
    if (!m_Annotations.AddBlock(static_cast<std::int32_t>(index), onset))
        throw EDataFileWriteData();
    if (!WriteRecord(index, RecordBuffer()))
        ThrowWriteError();
}

// ---------------------------------------------------------------------------------------------
// Writing the annotations

namespace {

// The message naming an annotation that is not in the file.
std::string AnnotationNotWrittenText(const TEDFPlusAnnotation& a) {
    return common::Format("Annotation \"%s\" at %s s does not fit into data record %d",
                          {a.Text(), common::FloatToGeneralText(a.Onset(), 15, '.'),
                           static_cast<std::int64_t>(a.RecordIndex())});
}

} // namespace

// Reads the record of a modified block, replaces its annotation areas and writes it back, so that
// the ordinary signals keep their samples. A record that cannot be read or written ends the run,
// with the earlier ones already in the file; TALs that do not fit do not stop the others. False
// means that something was not written.
bool TCustomEDFPlusFile::WriteAnnotations() {
    auto& errors = ErrorMessages();
    errors.Clear();
    try {
        if (!IsOpen() || ReadOnly())
            return false;
        std::lock_guard lock(m_Annotations.BlockLock());
        bool allWritten = true;
        const std::int32_t blocks = m_Annotations.StoredBlocks();
        for (std::int32_t i = 0; i < blocks; ++i) {
            auto* block = m_Annotations.StoredBlockAt(i);
            if (!block || !block->Modified())
                continue;
            // Asked again for each modified block, because writing the one behind the last record
            // appends: with 5 records, block 5 raises the count to 6, and block 6 can then follow.
            const std::int32_t count = FileInfo().DataRecordCount();
            auto notRewritten = [&] {
                errors.Add(common::Format("Data record %d could not be rewritten",
                                          {static_cast<std::int64_t>(i)}),
                           RecordNotRewritten);
                return false;
            };
            if (i > count)
                return notRewritten();
            if (i < count) {
                if (static_cast<std::int64_t>(m_TALBuffer.size()) != RecordBufferSize())
                    m_TALBuffer = NewRecordBuffer();
                if (m_TALBuffer.empty() || !ReadRecord(i, m_TALBuffer))
                    return notRewritten();
            } else {
                // An appended record starts as zeros, so its ordinary signals hold the digital
                // value 0.
                m_TALBuffer = NewRecordBuffer();
                if (m_TALBuffer.empty())
                    return notRewritten();
            }
            // Every annotation signal's TALs are encoded before the record is touched. When some
            // do not fit, the record still gets its time-keeping TAL (a new record must not lose
            // its onset) and the annotations that fit, those already in the file first; the
            // others are named in ErrorMessages. When even that would drop something the file
            // holds, the record stays as it is.
            bool fitted = true;
            bool keepsTheFile = true;
            std::vector<TEDFPlusAnnotation*> leftOut;
            std::vector<std::pair<std::size_t, std::vector<std::uint8_t>>> areas;
            for (std::size_t k = 0; k < m_AnnotationSignals.size(); ++k) {
                std::size_t offset = 0, samples = 0;
                if (!SignalPart(Signals(m_AnnotationSignals[k]),
                                static_cast<std::size_t>(RecordSize()), offset, samples))
                    return notRewritten();
                // Zeros fill the area behind the TALs, as EDF+ pads an annotation signal; text
                // left from a longer earlier content goes away with them.
                std::vector<std::uint8_t> bytes(static_cast<std::size_t>(SampleWidth()) * samples,
                                                0);
                std::vector<TEDFPlusAnnotation*> left;
                if (!m_Annotations.EncodeRecordFitting(
                        i, bytes.data(), static_cast<std::int32_t>(k), bytes.size(), left))
                    keepsTheFile = false;
                for (auto* a : left)
                    if (TCustomEDFplusAnnotationList::AnnotationStored(*a))
                        keepsTheFile = false;
                fitted = fitted && left.empty();
                leftOut.insert(leftOut.end(), left.begin(), left.end());
                areas.emplace_back(offset, std::move(bytes));
            }
            if (fitted && keepsTheFile) {
                for (const auto& [offset, bytes] : areas)
                    StoreSignalBytes(m_TALBuffer, SampleWidth(), offset, bytes);
                if (!WriteRecord(i, m_TALBuffer))
                    return notRewritten();
                // Cleared once the record is in the file, so that a block whose write failed is
                // taken up again by a later call.
                block->SetModified(false);
                continue;
            }
            // The block stays modified; the other records are still written.
            allWritten = false;
            if (keepsTheFile) {
                for (const auto& [offset, bytes] : areas)
                    StoreSignalBytes(m_TALBuffer, SampleWidth(), offset, bytes);
                if (!WriteRecord(i, m_TALBuffer))
                    return notRewritten();
                for (const auto* a : leftOut)
                    errors.Add(AnnotationNotWrittenText(*a), AnnotationNotWritten);
                // What was written stands in the file now, so that a later write keeps it before
                // anything new; the annotations left out keep the block modified.
                for (std::int32_t j = 0; j < m_Annotations.AnnotationCount(); ++j) {
                    auto* a = m_Annotations.Annotation(j);
                    if (a && a->RecordIndex() == i && a->Modified() &&
                        std::find(leftOut.begin(), leftOut.end(), a) == leftOut.end())
                        a->SetModified(false);
                }
                continue;
            }
            // Without a known onset the record has no time-keeping TAL to write.
            const char* reason = std::isfinite(block->Onset())
                                     ? "its annotations do not fit into it"
                                     : "its onset is not known";
            errors.Add(common::Format("Data record %d was left as it was: %s",
                                      {static_cast<std::int64_t>(i), reason}),
                       RecordNotRewritten);
            for (std::int32_t j = 0; j < m_Annotations.AnnotationCount(); ++j) {
                const auto* a = m_Annotations.Annotation(j);
                if (a && a->RecordIndex() == i && a->Modified())
                    errors.Add(AnnotationNotWrittenText(*a), AnnotationNotWritten);
            }
        }
        return allWritten;
    } catch (...) {
        // Exceptions are reported through the messages and the result, which lets ShutDownQuietly
        // call this without a handler of its own.
        common::AddCurrentException(errors);
        return false;
    }
}

} // namespace kestrel::edf
