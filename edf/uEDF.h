#pragma once
// Plain EDF file objects. TCustomEDFFile gives the EDF header parts (TEDFFileInfo,
// TEDFSignalInfo), the EDF validity rules and the separators that the header parts follow;
// TEDFFile adds the record array through which LoadRecord and SaveRecord work.
//
// Spelling: TEDFplusFile and TBufferedEDFplusFile write "EDFplus", their base TCustomEDFPlusFile
// (uEDFFile.h) writes "EDFPlus": each class keeps the name the system's design gives it.
//
// Writing a new file:
//     TEDFFile file;
//     file.SetFileName(name);
//     file.CreateNew(signalCount, /*overwrite=*/true);
//     ... set FileInfo() and Signals(i) values ...
//     file.WriteHeader();             // the file becomes open when its header is valid
//     for each record i: fill file.RecordBuffer(), file.SaveRecord(i);
//     // destroying (or Close) writes the final record count into the header.
//
// Reading:
//     TEDFFile file;
//     file.SetFileName(name);
//     file.SetReadOnly(true);
//     file.Open();                    // stream exceptions pass out
//     if (!file.IsValid()) ... file.Status() says why ...
//     for i in 0..DataRecordCount-1: file.LoadRecord(i); use file.RecordBuffer()
//     (signal k's samples start at Signals(k).RecordOffset(); DigitalSamples(file.RecordBuffer(),
//     file.SampleWidth(), ...) gives them for EDF and BDF alike).

#include "common/uHPDateTime.h"
#include "common/uMultiCast.h"
#include "edf/uEDFFile.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

namespace kestrel::edf {

class TCustomEDFFile : public TCustomBaseEDFFile {
public:
    TCustomEDFFile();
    ~TCustomEDFFile() override;

    // Also stored in the file header and every signal header present now, which are re-parsed
    // with it (the validity found at opening is not recomputed). '\0' means no thousands
    // separator.
    void SetDecimalSeparator(char separator) override;
    void SetThousandSeparator(char separator) override;

protected:
    std::unique_ptr<TCustomEDFFileInfo> CreateFileInfo() override;
    std::unique_ptr<TCustomEDFSignalInfo> CreateSignalInfo() override;
    bool CheckFile(bool result) override;

private:
    void ApplySeparators();
};

class TEDFFile : public TCustomEDFFile {
public:
    TEDFFile();
    ~TEDFFile() override;

    // The object's own record array of RecordSize samples, handed out by reference: fill it
    // before SaveRecord, read it after LoadRecord. Renewed (zero-filled) whenever the record
    // layout is recomputed; empty while the file is not valid.
    TRecordBuffer& RecordBuffer() override;
    void ComputeRecordLayout() override;

private:
    TRecordBuffer m_RecordBuffer;
};

// ---------------------------------------------------------------------------------------------
// EDF+ file object with its record array (see TCustomEDFPlusFile in uEDFFile.h).

class TEDFplusFile : public TCustomEDFPlusFile {
public:
    TEDFplusFile();
    ~TEDFplusFile() override;

    // As TEDFFile::RecordBuffer.
    TRecordBuffer& RecordBuffer() override;
    void ComputeRecordLayout() override;

private:
    TRecordBuffer m_RecordBuffer;
};

// ---------------------------------------------------------------------------------------------
// Record cache of a buffered file: a copy of every record read or written, by record index.
//
// Limit is counted in samples, that is in the 16-bit units of record buffers (for BDF a unit is
// two thirds of a sample; 0 = no limit, the default): while a store would take the cached
// bytes beyond twice the limit, the least recently used records go first (the lowest record
// index among equal uses). The records are kept in a list ordered by use, so finding the oldest
// one takes constant time, and the buffer of an evicted or removed record is reused for the next
// store instead of a new allocation. Queries take a shared lock; lookups (which reorder the list),
// stores and sizing an exclusive one, so the owning thread and a background annotation reader may
// use the cache at once.

class TEDFDatablockList {
public:
    TEDFDatablockList() = default;
    TEDFDatablockList(const TEDFDatablockList&) = delete;
    TEDFDatablockList& operator=(const TEDFDatablockList&) = delete;

    // Number of entries (records); it only grows.
    std::int64_t Count() const;
    void SetCount(std::int64_t count);
    // Replaces buffer by a copy of entry index and marks it used; false when it is missing.
    bool Get(std::int64_t index, TRecordBuffer& buffer);
    bool Contains(std::int64_t index) const;
    // Stores a copy of samples as entry index (replacing an older one), making room first;
    // false for an empty array, an array larger than the limit (which is then not stored and
    // evicts nothing) or an index outside 0..Count-1.
    bool Put(std::int64_t index, const TRecordBuffer& samples);
    // Bytes of the samples cached.
    std::int64_t CachedBytes() const;
    // Number of records cached.
    std::int64_t CachedCount() const;
    // Limit in samples (0 = none); lowering it evicts at once.
    std::int64_t Limit() const;
    void SetLimit(std::int64_t samples);
    void Clear();

private:
    void MakeRoom(std::int64_t newBytes);
    void Remove(std::int64_t index);

    // One cached record; Prev/Next link the slots in the order of use (-1 ends the list).
    struct TSlot {
        TRecordBuffer Samples;
        std::int64_t Index = -1;
        std::int32_t Prev = -1;
        std::int32_t Next = -1;
    };
    void Unlink(std::int32_t slot);
    void LinkNewest(std::int32_t slot);

    mutable std::shared_mutex m_Lock;
    std::unordered_map<std::int64_t, std::int32_t> m_Entries; // record index -> slot
    std::vector<TSlot> m_Slots;
    std::vector<std::int32_t> m_FreeSlots;
    std::int32_t m_Oldest = -1;
    std::int32_t m_Newest = -1;
    std::int64_t m_Count = 0;
    std::int64_t m_CachedBytes = 0;
    std::int64_t m_Limit = 0;
};

namespace detail {

// A file object of kind TBase with a record cache: the part the two buffered kinds share.
template <class TBase> class TCachedFile : public TBase {
public:
    TEDFDatablockList& Cache() { return m_Cache; }
    // The cache limit in samples (0 = every record stays).
    std::int64_t CacheLimit() const { return m_Cache.Limit(); }
    void SetCacheLimit(std::int64_t samples) { m_Cache.SetLimit(samples); }
    // The limit lies below one record, so the cache never holds a record of this file (the
    // setting of readers that go through their files once).
    bool CacheTakesNoRecords() const {
        const std::int64_t limit = m_Cache.Limit();
        return limit > 0 && this->RecordBufferSize() > limit;
    }

protected:
    TEDFDatablockList m_Cache;
};

} // namespace detail

// EDF file object whose records are cached (every record read stays in memory by default).
// Because a cached read replaces the array, fetch RecordBuffer() again after every LoadRecord.
class TBufferedEDFFile : public detail::TCachedFile<TEDFFile> {
public:
    TBufferedEDFFile();
    ~TBufferedEDFFile() override;

    bool ReadRecord(std::int64_t index, TRecordBuffer& buffer) override;
    bool WriteRecord(std::int64_t index, const TRecordBuffer& buffer) override;
    // When the cache takes no records of this file (CacheTakesNoRecords), the record from the
    // record window (see TCustomBaseEDFFile): the cache would neither give nor keep it. With a
    // cache that can hold records, and for a derived kind (which may change what LoadRecord or
    // ReadRecord give), LoadRecord's path.
    TRecordView LoadRecordView(std::int64_t index) override;

private:
    void SizeCache();
};

// EDF+ file object whose records are cached, like TBufferedEDFFile.
class TBufferedEDFplusFile : public detail::TCachedFile<TEDFplusFile> {
public:
    TBufferedEDFplusFile();
    ~TBufferedEDFplusFile() override;

    bool ReadRecord(std::int64_t index, TRecordBuffer& buffer) override;
    bool WriteRecord(std::int64_t index, const TRecordBuffer& buffer) override;
    // As TBufferedEDFFile::LoadRecordView, for a record whose TAL block is known already (one
    // whose block is missing takes LoadRecord's path, which decodes its TALs).
    TRecordView LoadRecordView(std::int64_t index) override;

private:
    void SizeCache();
    // The record count the cache was last sized for (-1: never).
    std::atomic<std::int64_t> m_SizedFor{-1};
};

// ---------------------------------------------------------------------------------------------
// Lists of file objects and the files list of a recording.

// Adding an object already in a list of file objects.
class EListError : public common::ERoot {
public:
    using ERoot::ERoot;
};

enum class TDuplicates { Ignore, Error, Accept };

// File objects in insertion order; an owning list frees the objects it removes.
class TEDFFileObjectsList {
public:
    TEDFFileObjectsList(bool ownsObjects, TDuplicates duplicates)
        : m_OwnsObjects(ownsObjects), m_Duplicates(duplicates) {}
    ~TEDFFileObjectsList();
    TEDFFileObjectsList(const TEDFFileObjectsList&) = delete;
    TEDFFileObjectsList& operator=(const TEDFFileObjectsList&) = delete;

    // Appends the object (an owning list takes it over) and answers its index. A duplicate:
    // Ignore answers the index it already has (an owning list does not take it twice), Error
    // raises EListError "EDFFile object already in list", Accept appends it again.
    int Add(TCustomBaseEDFFile* file);
    int Count() const { return static_cast<int>(m_Items.size()); }
    TCustomBaseEDFFile* Items(int index) const;
    int IndexOf(const TCustomBaseEDFFile* file) const;
    // Removes entry index (freeing the object in an owning list); raises EListError for a bad
    // index.
    void Delete(int index);
    // Removes the object's first entry without freeing it (it passes to the caller).
    std::unique_ptr<TCustomBaseEDFFile> Extract(const TCustomBaseEDFFile* file);
    void Remove(const TCustomBaseEDFFile* file);
    void Exchange(int i, int j);
    void Clear();
    bool OwnsObjects() const { return m_OwnsObjects; }

private:
    bool m_OwnsObjects;
    TDuplicates m_Duplicates;
    std::vector<std::unique_ptr<TCustomBaseEDFFile>> m_Items;
};

// Record-cache limit, in samples (128 KiB of 16-bit samples), for readers that go through their
// files once, in order (the analysis's input files, kestrel-tool signal): a few records suffice,
// and the memory does not grow with the recording.
inline constexpr std::int64_t StreamingRecordCacheLimit = std::int64_t{1} << 16;

// Codes of the files list's messages.
inline constexpr std::int32_t FilesListFileAlreadyInList = 1001;
inline constexpr std::int32_t FilesListInvalidFileFormat = 1002;
inline constexpr std::int32_t FilesListInvalidPatientId = 1003;

// Kinds of change the files list announces through OnChange.
inline constexpr int FilesListCleared = 0;
inline constexpr int FilesListTimesChanged = 1;
inline constexpr int FilesListFileAdded = 2;

// The open files of one recording: it opens each file as the right kind of buffered file object,
// keeps the patient identifications, the earliest start and the latest end, chooses how EDF+
// annotations are read and relays the files' reading events. Used from the owning thread.
class TCustomEDFFilesList {
public:
    using TListEvent = std::function<void(TCustomEDFFilesList& sender)>;
    using TListStoppedEvent = std::function<void(TCustomEDFFilesList& sender, bool silent)>;
    using TFileRemovingEvent = std::function<void(TCustomEDFFilesList& sender, int index)>;

    TCustomEDFFilesList();
    // Tells OnFileRemoving for every file, then removes (frees) them from the front.
    virtual ~TCustomEDFFilesList();
    TCustomEDFFilesList(const TCustomEDFFilesList&) = delete;
    TCustomEDFFilesList& operator=(const TCustomEDFFilesList&) = delete;

    virtual void Clear();
    // Removes and frees file index (patient identifications, times and listeners stay).
    virtual void Delete(int index);
    virtual void Exchange(int i, int j);
    // A buffered EDF+ file (a valid EDF+ file), a buffered EDF file with StrictChecking off
    // (a valid lenient EDF file), or none; the object is opened. Opening exceptions pass out.
    virtual std::unique_ptr<TCustomBaseEDFFile> CreateFileObject(const std::string& fileName,
                                                                 bool readOnly);

    // Opens the file and adds it; the index, or -1 with a message in ErrorMessages (codes 1001
    // to 1003; no message when a change listener raised). Opening exceptions pass out.
    int AddFile(const std::string& fileName, bool checkPatient, bool closeAfter, bool readOnly);
    // Adds an object made elsewhere (the list takes it over; it is freed when -1 is answered).
    int AddFileObject(std::unique_ptr<TCustomBaseEDFFile> file, bool checkPatient,
                      bool addToSelection, bool closeAfter);

    int FileCount() const { return m_Files.Count(); }
    TCustomBaseEDFFile& Files(int index) const;
    int IndexOfFile(const TCustomBaseEDFFile* file) const { return m_Files.IndexOf(file); }
    // The files added through AddFile (or with addToSelection).
    const TEDFFileObjectsList& Selection() const { return m_Selection; }
    // FileName of every file, in list order.
    std::vector<std::string> FileNames() const;
    // Patient identifications (trailing blanks removed), sorted and unique without regard to
    // case.
    const std::vector<std::string>& PatientIds() const { return m_PatientIds; }
    // Earliest start and latest end over all files (the EDF+ files' annotations included, in
    // every read mode); null without files. Copies. The part that the annotations of EDF+ files
    // add is found on the first call after a file was added (which decodes the TALs of the
    // records not loaded yet), so that adding a file read on demand decodes no more than its
    // first and last records.
    common::IHPDateTimePtr StartTime() const;
    common::IHPDateTimePtr EndTime() const;

    // EDF+ files larger than LargeFileThreshold bytes read their annotations in
    // LargeFileReadMode; smaller ones read them while opening.
    std::int64_t LargeFileThreshold() const { return m_LargeFileThreshold; }
    void SetLargeFileThreshold(std::int64_t bytes) { m_LargeFileThreshold = bytes; }
    TAnnotationReadMode LargeFileReadMode() const { return m_LargeFileReadMode; }
    // Also applied to the EDF+ files already in the list.
    void SetLargeFileReadMode(TAnnotationReadMode mode);
    // Record-cache limit, in samples, of every buffered file the list holds or opens later
    // (0 = every record read stays in memory).
    std::int64_t RecordCacheLimit() const { return m_RecordCacheLimit; }
    void SetRecordCacheLimit(std::int64_t samples);

    common::TErrorMessage& ErrorMessages() { return m_ErrorMessages; }
    common::TMultiCastEDFFilesListChange& OnChange() { return m_OnChange; }

    void SetOnFileRemoving(TFileRemovingEvent h) { m_OnFileRemoving = std::move(h); }
    void SetOnAnnotationsRead(TCustomEDFPlusFile::TFileEvent h) {
        m_OnAnnotationsRead = std::move(h);
    }
    void SetOnReadingStopped(TCustomEDFPlusFile::TReadingStoppedEvent h) {
        m_OnReadingStopped = std::move(h);
    }
    void SetOnReadingStarted(TCustomEDFPlusFile::TFileEvent h) {
        m_OnReadingStarted = std::move(h);
    }
    void SetOnAllAnnotationsRead(TListEvent h) { m_OnAllAnnotationsRead = std::move(h); }
    void SetOnAllReadingStopped(TListStoppedEvent h) { m_OnAllReadingStopped = std::move(h); }

protected:
    // The start and end of the data of every file; the annotations' part is left pending.
    void RecomputeTimes();
    // Widens the times by the annotations of the EDF+ files when that is pending.
    void AddAnnotationTimes() const;

private:
    void FileAnnotationsRead(TCustomEDFPlusFile& file);
    void FileReadingStopped(TCustomEDFPlusFile& file, bool silent);
    void FileReadingStarted(TCustomEDFPlusFile& file);
    void AddPatientId(const std::string& id);
    bool HasPatientId(const std::string& id) const;

    common::TErrorMessage m_ErrorMessages;
    TEDFFileObjectsList m_Files{true, TDuplicates::Ignore};
    TEDFFileObjectsList m_Selection{false, TDuplicates::Ignore};
    mutable common::IHPDateTimePtr m_StartTime;
    mutable common::IHPDateTimePtr m_EndTime;
    mutable bool m_AnnotationTimesPending = false;
    std::vector<std::string> m_PatientIds;
    std::int64_t m_LargeFileThreshold = std::numeric_limits<std::int64_t>::max();
    TAnnotationReadMode m_LargeFileReadMode = TAnnotationReadMode::OnDemand;
    std::int64_t m_RecordCacheLimit = 0;
    common::TMultiCastEDFFilesListChange m_OnChange{this};
    TFileRemovingEvent m_OnFileRemoving;
    TCustomEDFPlusFile::TFileEvent m_OnAnnotationsRead;
    TCustomEDFPlusFile::TReadingStoppedEvent m_OnReadingStopped;
    TCustomEDFPlusFile::TFileEvent m_OnReadingStarted;
    TListEvent m_OnAllAnnotationsRead;
    TListStoppedEvent m_OnAllReadingStopped;
};

class TEDFFilesList : public TCustomEDFFilesList {};

} // namespace kestrel::edf
