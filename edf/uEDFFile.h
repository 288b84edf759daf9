#pragma once
// The EDF file object: one EDF or EDF+ file (or BDF, BDF+) on a stream. It opens or creates the
// file, reads and writes the header through the header model (uEDFHeaderInfo), computes the
// layout of a data record and reads and writes whole data records.
//
// A data record holds, signal after signal in header order, SamplesPerRecord samples of each
// signal, every sample a two's-complement little-endian integer of SampleWidth bytes: 2 for EDF
// and EDF+, 3 for BDF and BDF+ (the version field of the header says which). Record i (from 0)
// starts at byte HeaderBytes + i x SampleWidth x RecordSize; positions are 64-bit, so files of
// any size work.
//
// A record buffer holds the record as it stands in the file, in 16-bit units: for EDF every unit
// is one sample (in host order), for BDF the units hold the 3 x RecordSize bytes of the record
// (and one unused byte when that count is odd). DigitalSample and DigitalSamples below give the
// digital values of either kind; code that indexes a buffer directly reads EDF samples only.
// Files are created as EDF (writing BDF is not supported).
//
// States: idle (neither open nor creating), creating (after CreateNew, until WriteHeader finds
// the header valid) and open. Misuse (wrong state, bad index, missing name, existing file)
// raises the EDataFile family (uDataFile.h); ReadRecord/WriteRecord answer false instead of
// raising. Bad header text never raises: IsValid and Status say what is wrong.
//
// One lock per object guards the stream: ReadRecord may be called from several threads at once,
// each with its own buffer. Opening, closing, creating and header changes belong to the thread
// that owns the object.
//
// Derived kinds: TEDFFile (uEDF.h) for plain EDF; the EDF+ and buffered file objects override
// the virtual operations below (Open, Close, WriteHeader, CreateNew, ReadRecord, LoadRecord,
// SaveRecord, CheckFile, the header-part factories).
//
// Spelling: the EDF+ file object TCustomEDFPlusFile (and with it CheckEDFPlusFile and
// EEDFPlusFileNameExt) writes "EDFPlus", its annotation list TEDFplusAnnotationList (uTAL.h) and
// its descendant TEDFplusFile (uEDF.h) write "EDFplus": each class keeps the name the system's
// design gives it. Other EDF+ names of this unit follow "EDFPlus".

#include "common/uDynamicArray.h"
#include "common/uStream.h"
#include "common/udRoot.h"
#include "edf/uDataFile.h"
#include "edf/uEDFHeaderInfo.h"
#include "edf/uTAL.h"
#include "edf/uThreads.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::edf {

// The samples of one data record, all signals one after the other (see above for BDF).
using TRecordBuffer = common::TDynSmallIntArray;

// The bytes of a record buffer, as they stand in the file (for EDF on a little-endian host).
inline const std::uint8_t* RecordByteData(const TRecordBuffer& record) {
    return reinterpret_cast<const std::uint8_t*>(record.data());
}
inline std::uint8_t* RecordByteData(TRecordBuffer& record) {
    return reinterpret_cast<std::uint8_t*>(record.data());
}

// The digital value of a 3-byte little-endian two's-complement sample (-8388608..8388607).
inline std::int32_t Int24Sample(const std::uint8_t* bytes) {
    const std::uint32_t u = static_cast<std::uint32_t>(bytes[0]) |
                            (static_cast<std::uint32_t>(bytes[1]) << 8) |
                            (static_cast<std::uint32_t>(bytes[2]) << 16);
    return static_cast<std::int32_t>(u) - static_cast<std::int32_t>((u & 0x800000u) << 1);
}

// The digital value of sample `index` (counted in samples from the start of the record) of a
// record buffer of a file of that sample width. The index must lie inside the record.
inline std::int32_t DigitalSample(const TRecordBuffer& record, int sampleWidth,
                                  std::int64_t index) {
    if (sampleWidth == EDFSampleWidth)
        return record[static_cast<std::size_t>(index)];
    return Int24Sample(RecordByteData(record) + 3 * index);
}

// The digital values of `count` samples from sample `first` on into out (count entries). False,
// and nothing written, when they do not all lie inside the record buffer.
bool DigitalSamples(const TRecordBuffer& record, int sampleWidth, std::int64_t first,
                    std::int64_t count, std::int32_t* out);

// A data record as LoadRecordView gives it: Size bytes, the 16-bit samples of EDF in host order
// (as in a record buffer), the 3-byte samples of BDF as the file stores them. Bytes is null for
// no record.
struct TRecordView {
    const std::uint8_t* Bytes = nullptr;
    std::int64_t Size = 0;

    // The 16-bit samples of an EDF record (Size / 2 of them).
    const std::int16_t* Samples() const { return reinterpret_cast<const std::int16_t*>(Bytes); }
};

// The view of a record buffer (all of its bytes).
inline TRecordView ViewOf(const TRecordBuffer& record) {
    return {RecordByteData(record), 2 * static_cast<std::int64_t>(record.size())};
}

// DigitalSamples of a record view.
bool DigitalSamples(const TRecordView& record, int sampleWidth, std::int64_t first,
                    std::int64_t count, std::int32_t* out);

// Why a file is not (fully) usable; the elements of Status, in this order.
enum class TEDFFileProblem {
    fileHeaderInvalid,    // a field of the file header is invalid
    otherwiseInvalid,     // the file header fields are valid, but the file is not
    recordCountUndefined, // the header gives -1 data records
    recordTooLarge,       // a data record holds more than 61440 bytes
    shortRecordDuration,  // a record lasts < 1 s although a 1 s record would stay < 61440 bytes
    sizeMismatch,         // the stream length disagrees with the header
    noAnnotationSignal,   // an EDF+ file without annotation signal
    talUnreadable,        // the TALs of the first or last record of an EDF+ file are unreadable
    firstOnsetOutOfRange, // the onset of record 0 of an EDF+ file is not in [0, 1)
    sampleWidthMismatch,  // the length fits the other sample width than the version field's
};

inline constexpr std::array<TEDFFileProblem, 10> AllEDFFileProblems{
    TEDFFileProblem::fileHeaderInvalid,    TEDFFileProblem::otherwiseInvalid,
    TEDFFileProblem::recordCountUndefined, TEDFFileProblem::recordTooLarge,
    TEDFFileProblem::shortRecordDuration,  TEDFFileProblem::sizeMismatch,
    TEDFFileProblem::noAnnotationSignal,   TEDFFileProblem::talUnreadable,
    TEDFFileProblem::firstOnsetOutOfRange, TEDFFileProblem::sampleWidthMismatch};

// The element's name as written in code ("sizeMismatch").
std::string_view EDFFileProblemName(TEDFFileProblem problem);

// A set of TEDFFileProblem.
class TEDFFileProblems {
public:
    TEDFFileProblems() = default;
    TEDFFileProblems(std::initializer_list<TEDFFileProblem> problems) {
        for (auto p : problems)
            Include(p);
    }
    bool Contains(TEDFFileProblem p) const { return (m_Bits & Bit(p)) != 0; }
    void Include(TEDFFileProblem p) { m_Bits |= Bit(p); }
    void Exclude(TEDFFileProblem p) { m_Bits &= ~Bit(p); }
    void Clear() { m_Bits = 0; }
    bool Empty() const { return m_Bits == 0; }
    bool operator==(const TEDFFileProblems&) const = default;

private:
    static std::uint32_t Bit(TEDFFileProblem p) { return 1u << static_cast<unsigned>(p); }
    std::uint32_t m_Bits = 0;
};

// Largest data record, in bytes, that the EDF rules allow.
inline constexpr std::int64_t MaxRecordBytes = 61440;
// Largest record buffer the file object hands out, in samples. Larger records cannot be
// legitimate EDF and are never held in memory (NewRecordBuffer gives an empty array).
inline constexpr std::int64_t MaxRecordBufferSamples = std::int64_t{1} << 26;
// Largest signal count and record count that fit their header fields (4 and 8 characters).
inline constexpr std::int32_t MaxSignalCount = 9999;
inline constexpr std::int32_t MaxDataRecordCount = 99999999;

class TCustomBaseEDFFile;

// What an OnGetStream handler hands back: a stream the file object takes over (Owned), or one
// it only uses and lets go on closing (Borrowed, which must outlive the open file). Nothing
// supplied: the file object opens its own stream.
struct TStreamSupply {
    std::unique_ptr<common::TStream> Owned;
    common::TStream* Borrowed = nullptr;
};
using TGetStreamEvent = std::function<void(TCustomBaseEDFFile& sender, TStreamSupply& supply)>;

class TCustomBaseEDFFile {
public:
    TCustomBaseEDFFile();
    virtual ~TCustomBaseEDFFile();
    TCustomBaseEDFFile(const TCustomBaseEDFFile&) = delete;
    TCustomBaseEDFFile& operator=(const TCustomBaseEDFFile&) = delete;

    // --- Virtual operations -----------------------------------------------------------------

    // Writes what is Modified (unless ReadOnly), lets the stream go and leaves the open state.
    // A new file that never became valid stays in the creating state. The header writer's
    // common::EConvertError passes out; the stream is released all the same.
    virtual void Close();
    // Writes the Modified header parts; a new file whose header is now valid becomes open. A
    // number that does not fit its field raises common::EConvertError: the file header is then
    // left as it was, the signal headers hold the fields built before that number.
    virtual void WriteHeader();
    // Starts a new file of signalCount signals (0..MaxSignalCount); see the class comment for
    // the exceptions. Stream exceptions pass out unchanged.
    virtual void CreateNew(int signalCount, bool overwrite);
    // RecordSize and each signal's RecordOffset from the signal headers.
    virtual void ComputeRecordLayout();
    // Opens the file and reads its header (no effect when open). The file enters the open state
    // even when its header is invalid (then RecordSize and DataRecordCount are 0). Stream
    // exceptions (file not found, access denied) pass out unchanged.
    virtual void Open();
    // Reads record index into buffer, which must hold exactly RecordBufferSize units. False when
    // not open, index outside 0..DataRecordCount-1, a wrong buffer size or a failed or short
    // read; never raises.
    virtual bool ReadRecord(std::int64_t index, TRecordBuffer& buffer);
    // Writes buffer as record index (0..DataRecordCount; DataRecordCount appends and raises the
    // count). False when not open, ReadOnly, a bad index or buffer size, or a failed write.
    virtual bool WriteRecord(std::int64_t index, const TRecordBuffer& buffer);
    // The object's own record array (see TEDFFile).
    virtual TRecordBuffer& RecordBuffer() = 0;
    // Whether the file is usable; fills Status (see TEDFFileProblem). A file that is neither
    // open nor creating is opened, examined and closed again.
    [[nodiscard]] virtual bool IsValid();
    virtual void SetDecimalSeparator(char separator);
    virtual void SetThousandSeparator(char separator);
    // RecordBuffer := record index. Raises EDataFileHeaderInvalid when not open and
    // EDataFileReadData for a bad index or a failed read.
    virtual void LoadRecord(std::int64_t index);
    // For a reader that goes through the records in order and only reads their samples (the
    // combination signals): record index with LoadRecord's checks, exceptions and messages, but
    // not necessarily copied into RecordBuffer() or a record cache. The view stays valid until
    // the next LoadRecordView, LoadRecord, record write or close. This base gives RecordBuffer()
    // after LoadRecord; the buffered kinds read runs of records at once into a window of their
    // own (ReadRecordWindow) and point into it.
    virtual TRecordView LoadRecordView(std::int64_t index);
    // Record index := RecordBuffer. Raises EDataFileHeaderInvalid when not open,
    // EDataFileReadOnly when ReadOnly, EDataFileReadData for an index outside
    // 0..DataRecordCount and EDataFileWriteData for a failed write.
    virtual void SaveRecord(std::int64_t index);

    // --- Properties --------------------------------------------------------------------------

    common::TErrorMessage& ErrorMessages() { return m_ErrorMessages; }
    const TGetStreamEvent& OnGetStream() const { return m_OnGetStream; }
    void SetOnGetStream(TGetStreamEvent handler) { m_OnGetStream = std::move(handler); }

    // The file lives in a memory stream (filled from FileName when that file exists, never
    // written back).
    bool InMemory() const { return m_InMemory; }
    void SetInMemory(bool inMemory) { m_InMemory = inMemory; }
    bool OwnsStream() const { return m_OwnsStream; }

    const std::string& FileName() const { return m_FileName; }
    // Raises EDataFileIsOpen while open or creating.
    void SetFileName(const std::string& fileName);
    bool ReadOnly() const { return m_ReadOnly; }
    // Raises EDataFileIsOpen while open and EDataFileIsCreating while creating.
    void SetReadOnly(bool readOnly);
    bool StrictChecking() const { return m_StrictChecking; }
    // Re-parses the header parts of an open or new file under the new rule.
    void SetStrictChecking(bool strict);
    char DecimalSeparator() const { return m_DecimalSeparator; }
    // '\0': none.
    char ThousandSeparator() const { return m_ThousandSeparator; }

    bool Active() const { return m_IsOpen; }
    // true opens an idle file; false closes an open or new file.
    void SetActive(bool active);
    bool IsOpen() const { return m_IsOpen; }
    bool IsCreating() const { return m_IsCreating; }

    // Number of samples of all signals in one data record (0 for an invalid file).
    std::int64_t RecordSize() const { return m_RecordSize; }
    // Bytes of one stored sample: EDFSampleWidth (EDF, EDF+) or BDFSampleWidth (BDF, BDF+),
    // fixed by the version field when the file is opened; files are created as EDF.
    int SampleWidth() const { return m_SampleWidth; }
    // Bytes of one data record (SampleWidth x RecordSize).
    std::int64_t RecordBytes() const { return m_SampleWidth * m_RecordSize; }
    // 16-bit units of a record buffer: RecordSize for EDF, RecordBytes / 2 rounded up for BDF.
    std::int64_t RecordBufferSize() const {
        return m_SampleWidth == EDFSampleWidth ? m_RecordSize : (RecordBytes() + 1) / 2;
    }
    // A new zero-filled record buffer (RecordBufferSize units) for a valid file, empty otherwise.
    TRecordBuffer NewRecordBuffer() const;

    // The parsed file header; replaced by every Open and CreateNew.
    TCustomEDFFileInfo& FileInfo() { return *m_FileInfo; }
    const TCustomEDFFileInfo& FileInfo() const { return *m_FileInfo; }
    // Signal headers in header order; replaced by every Open and CreateNew (do not keep
    // references across them). Signals raises EDataFile for an index out of range.
    int SignalsCount() const { return static_cast<int>(m_Signals.size()); }
    TCustomEDFSignalInfo& Signals(int index);
    const TCustomEDFSignalInfo& Signals(int index) const;

    const TEDFFileProblems& Status() const { return m_Status; }
    // What opening found of the data records: the count the header gave (-1 when it gave -1 or
    // no number), the bytes after the last whole record (a record cut short), and the bytes
    // beyond the records the header counts. Opening replaces DataRecordCount by the whole
    // records present, but never by more than the header's count when it gives one (the bytes
    // beyond them are not read); -1 counts the records from the length. So these tell a reader
    // that a file holds less, or more, than its header says.
    std::int64_t HeaderRecordCount() const { return m_HeaderRecordCount; }
    std::int64_t TrailingBytes() const { return m_TrailingBytes; }
    std::int64_t ExtraBytes() const { return m_ExtraBytes; }
    // Every field of the file header and of all signal headers valid, with at least one signal,
    // as found when the file was opened (or became open after creation).
    bool ValidAtOpen() const { return m_ValidAtOpen; }
    // The header parts' current flags: every field valid and at least one signal.
    bool HeaderValid() const;

    // The stream while open or creating (null otherwise).
    common::TStream* Stream() const { return m_Stream; }
    // The lock that guards the stream (for derived readers that need several steps at once).
    std::recursive_mutex& StreamLock() const { return m_Lock; }

protected:
    // Header parts of the file's kind.
    virtual std::unique_ptr<TCustomEDFFileInfo> CreateFileInfo() = 0;
    virtual std::unique_ptr<TCustomEDFSignalInfo> CreateSignalInfo() = 0;
    // RecordSize := sum of SamplesPerRecord of all signals.
    virtual void ComputeRecordSize();
    // Opens or obtains the stream (OnGetStream, memory stream or read-ahead file stream).
    virtual void OpenStream();
    // Reads the signal headers from the stream (after the file header) and recomputes the
    // record layout.
    virtual void ReadSignalHeaders();
    // The kind's checks of an open or new file (Status elements); result is the validity so
    // far, the return value the final answer. The base adds nothing.
    virtual bool CheckFile(bool result);

    // Must be called by the constructor of every concrete kind.
    void InitFileInfo();
    // The EDF checks and the EDF+ checks, for the kinds' CheckFile.
    bool CheckEDFFile(bool result);
    bool CheckEDFPlusFile(bool result);
    // Stream length under the lock (-1 without stream).
    std::int64_t StreamSize() const;
    // LoadRecord's and SaveRecord's checks before the transfer (the exceptions named there).
    void CheckLoadIndex(std::int64_t index) const;
    void CheckSaveIndex(std::int64_t index) const;
    // What LoadRecord and SaveRecord raise after a failed transfer: EDataFileReadData or
    // EDataFileWriteData with the file name and the reason the last transfer noted.
    [[noreturn]] void ThrowReadError() const;
    [[noreturn]] void ThrowWriteError() const;
    void SetStatus(const TEDFFileProblems& status) { m_Status = status; }
    TEDFFileProblems& MutableStatus() { return m_Status; }
    void SetValidAtOpen(bool valid) { m_ValidAtOpen = valid; }
    // Writes the file header and the signal headers (under the lock).
    void WriteFileHeader();
    void WriteSignalHeaders();
    void ReadFileHeader();
    // Called by destructors of concrete kinds: closes, swallowing the writer's errors.
    void CloseQuietly() noexcept;
    // Record index from the record window, which is refilled with the records from index on
    // (about RecordWindowBytes of them, at least one) when it does not hold it: one stream read
    // per run of records and no copy of each record. An empty view when the file is not open
    // or the stream cannot give the whole record (the read failed or ended early); the caller
    // then takes LoadRecord's path, which reports the failure at the record it concerns. Reads
    // the file itself, so only kinds whose ReadRecord gives the file's records may use it.
    TRecordView ReadRecordWindow(std::int64_t index);
    // Whether the record window holds record index now.
    bool WindowHolds(std::int64_t index) const {
        return index >= m_WindowFirst && index < m_WindowFirst + m_WindowCount;
    }
    // Forgets the records of the window (after a write, a layout change or closing).
    void DropRecordWindow(bool release);
    static constexpr std::int64_t RecordWindowBytes = std::int64_t{1} << 20;
    // The signal header list itself (for derived kinds).
    std::vector<std::unique_ptr<TCustomEDFSignalInfo>>& SignalList() { return m_Signals; }

    char m_DecimalSeparator = '.';
    char m_ThousandSeparator = '\0';

private:
    void ReleaseStream();
    bool AnyHeaderModified() const;
    // Keeps the reason of the exception being handled for ThrowReadError and ThrowWriteError.
    void NoteTransferProblem() noexcept;
    std::string TakeTransferProblem() const;

    common::TErrorMessage m_ErrorMessages;
    TGetStreamEvent m_OnGetStream;
    bool m_InMemory = false;
    bool m_OwnsStream = true;
    bool m_IsOpen = false;
    std::int64_t m_HeaderRecordCount = -1;
    std::int64_t m_TrailingBytes = 0;
    std::int64_t m_ExtraBytes = 0;
    mutable std::string m_TransferProblem; // guarded by m_Lock
    bool m_IsCreating = false;
    std::int64_t m_RecordSize = 0;
    mutable std::recursive_mutex m_Lock;
    std::unique_ptr<TCustomEDFFileInfo> m_FileInfo;
    std::string m_FileName;
    std::unique_ptr<common::TStream> m_OwnedStream;
    common::TStream* m_Stream = nullptr;
    TEDFFileProblems m_Status;
    bool m_ReadOnly = false;
    std::vector<std::unique_ptr<TCustomEDFSignalInfo>> m_Signals;
    bool m_StrictChecking = true;
    bool m_ValidAtOpen = false;
    int m_SampleWidth = EDFSampleWidth;
    // The record window of ReadRecordWindow: m_WindowCount records from m_WindowFirst on.
    std::vector<std::int16_t> m_Window;
    std::int64_t m_WindowFirst = 0;
    std::int64_t m_WindowCount = 0;
};

// ---------------------------------------------------------------------------------------------
// EDF+ file object: continuous ("EDF+C") and discontinuous ("EDF+D") files.
//
// Besides the EDF file object it keeps the file's annotation list (uTAL.h), one TAL block per
// data record holding the record's onset, and the indices of the annotation signals. The
// annotations are read on demand (the list asks the file for a record's block), all while
// opening, or by a background thread; TALs of new or changed annotations are written back into
// the records when the object is destroyed while open and writable (WriteAnnotations).
//
// Times: block and annotation onsets are seconds from the header start in whole seconds
// (StartDateTime), as in the TALs, and that is the annotation list's StartTime. The sub-second
// part of the start is the onset of record 0, so StartTimeStamp = list StartTime + that onset,
// and an annotation's TimeStamp is its absolute time.
//
// Writing a new file:
//     TEDFplusFile file;  file.SetFileName("x.edf");  file.CreateNew(n, true);
//     ... header values, file.FileInfo().SetContinuous(false) for EDF+D ...
//     file.WriteHeader();
//     for each record: fill RecordBuffer(), SaveRecord(i) (EDF+C) or SaveRecord(i, onset);
//     file.Annotations().Add(record, text, 0, duration, onset);
//     // destroying the object writes the TALs and the final header.
//
// Threads: the background reader reads records into its own buffer (TALBuffer) under the
// stream lock and decodes them under the annotation list's locks; the owning thread may read
// records meanwhile. Its end is reported in the owning thread through ProcessThreadMessages()
// (uThreads.h), which also runs while the owning thread waits for a reader to stop.

// Codes of WriteAnnotations' messages in ErrorMessages.
inline constexpr std::int32_t AnnotationNotWritten = 1010; // an annotation is not in the file
inline constexpr std::int32_t RecordNotRewritten = 1011;   // a record was left as it was

// How the annotations of an EDF+ file are read.
enum class TAnnotationReadMode : int {
    OnDemand = 0,     // when a record's block is first needed
    WhileOpening = 1, // all of them, in Open
    Background = 2,   // all of them, by a background thread started in Open
};

namespace detail {

// The annotation list of an EDF+ file object, with the few extra handles the file needs: its
// block lock (which also guards the file's TAL buffer and the list's Status while a background
// reader runs), stored blocks without loading, and a reset of the start time for reopening.
class TFileAnnotationList : public TEDFplusAnnotationList {
public:
    std::recursive_mutex& BlockLock() const { return m_BlockLock; }
    TEDFPlusAnnotationDataBlock* StoredBlockAt(std::int32_t i) const { return StoredBlock(i); }
    std::int32_t StoredBlocks() const { return StoredBlockCount(); }
    void ClearStatus() { m_Status.Clear(); }
    void ResetStartTime() { m_StartTime.reset(); }
};

} // namespace detail

class TCustomEDFPlusFile : public TCustomBaseEDFFile {
public:
    using TFileEvent = std::function<void(TCustomEDFPlusFile& sender)>;
    using TReadingStoppedEvent = std::function<void(TCustomEDFPlusFile& sender, bool silent)>;

    TCustomEDFPlusFile();
    // Stops a background reader silently, writes the annotations (open and not ReadOnly) and
    // closes.
    ~TCustomEDFPlusFile() override;

    // signalCount ordinary signals plus one annotation signal ("EDF Annotations", 10 samples =
    // 20 bytes of TALs per record, changeable before WriteHeader); Reserved "EDF+C". Raises
    // EEDFPlusFileNameExt unless InMemory or the name ends in ".edf" or ".EDF".
    void CreateNew(int signalCount, bool overwrite) override;
    // Opens as EDF+ and reads the TALs of the first and the last record (see Status:
    // talUnreadable, firstOnsetOutOfRange), then reads annotations as AnnotationReadMode says.
    void Open() override;
    // Stops a background reader (not silently) before closing. Does not write annotations.
    void Close() override;
    void WriteHeader() override;
    // Reads the record into RecordBuffer and decodes its TALs when its block is missing. Raises
    // as the EDF file does, and EDataFileReadData "Error while reading Annotations" when the
    // block cannot be made.
    void LoadRecord(std::int64_t index) override;
    // For continuous files: the onset follows from the index. Raises EDataFileNotContinuous on
    // a discontinuous file whose block for index does not exist yet.
    void SaveRecord(std::int64_t index) override;
    // Any EDF+ file: the record's onset in seconds is given. Record 0 needs 0 <= onset < 1
    // (EDataFileInvalidBlock0Onset); a continuous file needs onset = index x duration +
    // FirstRecordOnset exactly (EDataFileContinuous).
    void SaveRecord(std::int64_t index, TExtended onset);
    // Writes the TALs of every modified block into its record (a block one past the last record
    // appends a zero-filled record). ErrorMessages is cleared first. A record whose TALs do not
    // all fit still gets its time-keeping TAL and the annotations that fit, those already in the
    // file first; each annotation left out is named in ErrorMessages (AnnotationNotWritten), its
    // block stays modified, the other records are still written and the result is false. A
    // record that could only be written by dropping an annotation the file holds, or whose
    // time-keeping TAL cannot be written, is left as it is (RecordNotRewritten, then its new or
    // changed annotations as AnnotationNotWritten). A record that cannot be read or written ends
    // the step with false (RecordNotRewritten; later blocks stay modified). Never raises.
    [[nodiscard]] bool WriteAnnotations();

    TAnnotationReadMode AnnotationReadMode() const { return m_AnnotationReadMode; }
    // Leaving Background stops the reader; on an open file WhileOpening reads all annotations
    // now (without OnAnnotationsRead) and Background starts the reader.
    void SetAnnotationReadMode(TAnnotationReadMode mode);
    // A background reader is running (until its end handler has run in the owning thread).
    bool ReadingAnnotations() const { return m_ReadingAnnotations.load(); }
    // Errors of reading all annotations (exception texts with code 1; out-of-order records
    // with code 1000).
    common::TErrorMessage& AnnotationErrors() { return m_AnnotationErrors; }
    TEDFplusAnnotationList& Annotations() { return m_Annotations; }
    const TEDFplusAnnotationList& Annotations() const { return m_Annotations; }
    // Indices of the annotation signals, ascending; the position is the SignalOrdinal.
    const std::vector<int>& AnnotationSignals() const { return m_AnnotationSignals; }

    // Starts a background reader (a running one is stopped first).
    void StartReadingAnnotations();
    // Stops a running background reader and waits for it; silent detaches its end handler
    // first. Tells OnReadingStopped; does nothing without a running reader.
    void StopReadingAnnotations(bool silent);
    // Reads every block in the calling thread (AnnotationErrors collects what goes wrong).
    void ReadAllAnnotations();
    // Every block is loaded and no background reader runs, so the annotation list holds all
    // annotations of the file.
    bool AnnotationsComplete();
    // Decodes the TALs of every record whose block is not loaded yet (in the calling thread,
    // alongside a background reader if one runs), so that the annotation list holds the
    // annotations of every readable record; AnnotationErrors is left alone. Nothing happens on a
    // closed file or when every block is loaded already. The start and end times that depend on
    // the annotations use it, so that they are the same in every AnnotationReadMode.
    void LoadAllAnnotationBlocks();
    // FileInfo().EndTimeStamp() without the annotations (so without decoding any TALs): the end
    // of the last data record; for a file of zero-length records the start of the annotation
    // list (StartTimeStamp when it has none). Raises as EndTimeStamp does.
    common::IHPDateTimePtr DataEndTimeStamp();

    const TFileEvent& OnAnnotationsRead() const { return m_OnAnnotationsRead; }
    void SetOnAnnotationsRead(TFileEvent handler) { m_OnAnnotationsRead = std::move(handler); }
    const TReadingStoppedEvent& OnReadingStopped() const { return m_OnReadingStopped; }
    void SetOnReadingStopped(TReadingStoppedEvent handler) {
        m_OnReadingStopped = std::move(handler);
    }
    const TFileEvent& OnReadingStarted() const { return m_OnReadingStarted; }
    void SetOnReadingStarted(TFileEvent handler) { m_OnReadingStarted = std::move(handler); }

protected:
    std::unique_ptr<TCustomEDFFileInfo> CreateFileInfo() override;
    std::unique_ptr<TCustomEDFSignalInfo> CreateSignalInfo() override;
    void ReadSignalHeaders() override;
    bool CheckFile(bool result) override;
    // The annotation list's block request: decodes record index's TALs (see the list).
    std::int32_t NeedBlock(std::int32_t index, bool& success);
    void RebuildAnnotationSignals();
    // The destructor's work (stop silently, drop the end events, write the annotations when
    // open and writable, close); every concrete kind calls it first in its own destructor, so
    // that a background reader never runs while the object is half destroyed.
    void ShutDownQuietly() noexcept;

private:
    void ReadingLoop(const TSimpleThread* thread);
    void ReaderEnded();
    // Block i's TALs decoded from a record's samples; false when the block cannot exist.
    bool DecodeRecordTALs(std::int32_t index, const TRecordBuffer& record, bool onlyWhenMissing);
    void SetFirstRecordOnset(TExtended onset);

    TFileEvent m_OnAnnotationsRead;
    TReadingStoppedEvent m_OnReadingStopped;
    TFileEvent m_OnReadingStarted;
    std::atomic<bool> m_ReadingAnnotations{false};
    common::TErrorMessage m_AnnotationErrors;
    std::vector<int> m_AnnotationSignals;
    TAnnotationReadMode m_AnnotationReadMode = TAnnotationReadMode::OnDemand;
    TSimpleThreadPtr m_Thread;
    detail::TFileAnnotationList m_Annotations;
    TRecordBuffer m_TALBuffer;
    bool m_TALUnreadable = false;
    bool m_FirstOnsetOutOfRange = false;
};

} // namespace kestrel::edf
