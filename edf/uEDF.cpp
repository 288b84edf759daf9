// The file objects of uEDF.h: the plain EDF file object, the EDF+ file object with its record
// array, the record cache, the buffered file objects and the files list.

#include "edf/uEDF.h"

#include "common/udStr.h"
#include "edf/uEDFTools.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <mutex>
#include <system_error>
#include <typeinfo>

namespace kestrel::edf {

// Gives the EDF and EDF+ file objects their record buffers, puts a least-recently-used record
// cache in front of the buffered kinds, and manages a list of open files with their common patient
// ids and time span. A buffered read sizes the cache from the header's record count, tries the
// cache, and goes to the file only on a miss; a write reaches the file before the cache. The files
// list creates these objects by format, opens them and holds them in two object lists, the files
// and a selection that must let go of a file before it is freed. The list's time span is built in
// two steps: data times when a file is added, annotation times when they are first needed.
TCustomEDFFile::TCustomEDFFile() {
    InitFileInfo();
}

// Closing is repeated in the destructor of each derived class: once a base destructor runs, the
// derived members and overrides are gone, so a close made there could no longer use them.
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

// Both separators are set before the reparse, so that the header texts are read once with a
// matching pair. The file fields come before the signals, and each signal is reparsed on its own.
void TCustomEDFFile::ApplySeparators() {
    FileInfo().SetDecimalSeparator(m_DecimalSeparator);
    FileInfo().SetThousandSeparator(m_ThousandSeparator);
    FileInfo().Reparse();
    for (int i = 0; i < SignalsCount(); ++i) {
        Signals(i).SetDecimalSeparator(m_DecimalSeparator);
        Signals(i).SetThousandSeparator(m_ThousandSeparator);
        Signals(i).Reparse();
    }
}

// The base setter runs first because ApplySeparators takes the separators from the members, not
// from an argument.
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
    CloseQuietly();
}

// Allocates on first use and again whenever the size no longer matches the record layout. The
// reference is to the member itself, so its contents last only until the next ComputeRecordLayout,
// which empties it.
TRecordBuffer& TEDFFile::RecordBuffer() {
    if (static_cast<std::int64_t>(m_RecordBuffer.size()) != RecordBufferSize())
        m_RecordBuffer = NewRecordBuffer();
    return m_RecordBuffer;
}

void TEDFFile::ComputeRecordLayout() {
    TCustomEDFFile::ComputeRecordLayout();
    // Renewed on the next use, so that a layout nobody reads records with costs no memory.
    m_RecordBuffer.clear();
    // clear alone would keep the capacity; this asks for the memory itself to be given back.
    m_RecordBuffer.shrink_to_fit();
}

// =============================================================================================
// The EDF+ file object with its record array, the record cache, the buffered file objects and
// the files list.

namespace {

// Changes only the ASCII letters a to z, independent of the locale: 'b' (98) becomes 98 - 97 + 65
// = 66, 'B'. Other bytes, such as those of a UTF-8 sequence, pass through unchanged.
std::string UpperText(const std::string& text) {
    std::string upper = text;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    });
    return upper;
}

// A missing time is neither earlier nor later than another, so callers test for an empty first
// value themselves before they compare.
bool Earlier(const common::IHPDateTimePtr& a, const common::IHPDateTimePtr& b) {
    return a && b && a->Compare(*b, common::THPCompareOperator::Less);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// TEDFplusFile

TEDFplusFile::TEDFplusFile() = default;

TEDFplusFile::~TEDFplusFile() {
    ShutDownQuietly();
}

TRecordBuffer& TEDFplusFile::RecordBuffer() {
    if (static_cast<std::int64_t>(m_RecordBuffer.size()) != RecordBufferSize())
        m_RecordBuffer = NewRecordBuffer();
    return m_RecordBuffer;
}

void TEDFplusFile::ComputeRecordLayout() {
    TCustomEDFPlusFile::ComputeRecordLayout();
    m_RecordBuffer.clear();
    m_RecordBuffer.shrink_to_fit();
}

// ---------------------------------------------------------------------------------------------
// TEDFDatablockList

std::int64_t TEDFDatablockList::Count() const {
    std::shared_lock lock(m_Lock);
    return m_Count;
}

// The count only grows: a smaller value is ignored. It is the upper bound for the indexes that Put
// accepts, so it has to be set before records can be stored.
void TEDFDatablockList::SetCount(std::int64_t count) {
    std::unique_lock lock(m_Lock);
    if (count > m_Count)
        m_Count = count;
}

// Takes the exclusive lock although it is a lookup, because a hit also moves the record to the
// newest end of the list. The samples are copied out under the lock, so the caller's buffer stays
// valid when the record is evicted later.
bool TEDFDatablockList::Get(std::int64_t index, TRecordBuffer& buffer) {
    std::unique_lock lock(m_Lock);
    const auto it = m_Entries.find(index);
    if (it == m_Entries.end())
        return false;
    const auto& samples = m_Slots[static_cast<std::size_t>(it->second)].Samples;
    buffer.assign(samples.begin(), samples.end());
    if (it->second != m_Newest) {
        Unlink(it->second);
        LinkNewest(it->second);
    }
    return true;
}

bool TEDFDatablockList::Contains(std::int64_t index) const {
    std::shared_lock lock(m_Lock);
    return m_Entries.count(index) != 0;
}

// Takes a slot out of the doubly linked usage list, where -1 means no neighbour. A slot without an
// older neighbour was the oldest, so m_Oldest moves on to the next one; m_Newest is handled the
// same way at the other end. The caller holds the exclusive lock, and the slot must be linked.
void TEDFDatablockList::Unlink(std::int32_t slot) {
    auto& entry = m_Slots[static_cast<std::size_t>(slot)];
    if (entry.Prev >= 0)
        m_Slots[static_cast<std::size_t>(entry.Prev)].Next = entry.Next;
    else
        m_Oldest = entry.Next;
    if (entry.Next >= 0)
        m_Slots[static_cast<std::size_t>(entry.Next)].Prev = entry.Prev;
    else
        m_Newest = entry.Prev;
    entry.Prev = entry.Next = -1;
}

// Expects a slot that is not linked, either fresh or after Unlink. In an empty list the slot
// becomes both oldest and newest.
void TEDFDatablockList::LinkNewest(std::int32_t slot) {
    auto& entry = m_Slots[static_cast<std::size_t>(slot)];
    entry.Prev = m_Newest;
    entry.Next = -1;
    if (m_Newest >= 0)
        m_Slots[static_cast<std::size_t>(m_Newest)].Next = slot;
    else
        m_Oldest = slot;
    m_Newest = slot;
}

// Does nothing for an index that is not cached. It takes no lock itself, since Put and MakeRoom
// call it with the exclusive lock already held, and locking again would deadlock.
void TEDFDatablockList::Remove(std::int64_t index) {
    const auto it = m_Entries.find(index);
    if (it == m_Entries.end())
        return;
    const std::int32_t slot = it->second;
    m_Entries.erase(it);
    Unlink(slot);
    auto& entry = m_Slots[static_cast<std::size_t>(slot)];
    // Each sample counts as two bytes. The array keeps its size while the slot is free, so the
    // bytes must be taken off here, before the slot is reused.
    m_CachedBytes -= 2 * static_cast<std::int64_t>(entry.Samples.size());
    entry.Index = -1;
    // The slot keeps its array, so that the next store needs no new allocation.
    m_FreeSlots.push_back(slot);
}

// Evicts from the oldest end until newBytes fit or the cache is empty. The limit is in samples and
// the total in bytes, hence the factor 2: with a limit of 1000 samples (2000 bytes), 1800 bytes
// cached and 400 to come, 2200 is too much, so a 400-byte oldest record goes and 1800 remain after
// the store. A limit of 0 means no limit.
void TEDFDatablockList::MakeRoom(std::int64_t newBytes) {
    if (m_Limit <= 0)
        return;
    // Every lookup and store moves its record to the newest end, so the oldest end holds the
    // least recently used record.
    while (m_CachedBytes + newBytes > 2 * m_Limit && m_Oldest >= 0)
        Remove(m_Slots[static_cast<std::size_t>(m_Oldest)].Index);
}

// Returns whether the record is now cached; false is no error, and the buffered files ignore it.
// An index outside 0 to m_Count - 1 is refused.
bool TEDFDatablockList::Put(std::int64_t index, const TRecordBuffer& samples) {
    std::unique_lock lock(m_Lock);
    if (index < 0 || index >= m_Count)
        return false;
    // The old copy goes first, even if the new one is then refused, so that no outdated samples
    // are left to be found. It also takes the old bytes off the total before MakeRoom counts.
    Remove(index);
    const auto bytes = 2 * static_cast<std::int64_t>(samples.size());
    // A record that alone exceeds the limit is not copied: it would push out every other
    // record and still not fit. A limit below one record therefore turns the cache off, which
    // suits a reader that goes through the file once.
    if (samples.empty() || (m_Limit > 0 && bytes > 2 * m_Limit))
        return false;
    MakeRoom(bytes);
    std::int32_t slot;
    if (!m_FreeSlots.empty()) {
        slot = m_FreeSlots.back();
        m_FreeSlots.pop_back();
    } else {
        // Slots are linked by 32-bit numbers, so a slot beyond that range could not be addressed.
        if (m_Slots.size() >= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
            return false;
        slot = static_cast<std::int32_t>(m_Slots.size());
        m_Slots.emplace_back();
    }
    auto& entry = m_Slots[static_cast<std::size_t>(slot)];
    entry.Samples.assign(samples.begin(), samples.end());
    entry.Index = index;
    m_Entries.emplace(index, slot);
    LinkNewest(slot);
    m_CachedBytes += bytes;
    return true;
}

std::int64_t TEDFDatablockList::CachedBytes() const {
    std::shared_lock lock(m_Lock);
    return m_CachedBytes;
}

std::int64_t TEDFDatablockList::CachedCount() const {
    std::shared_lock lock(m_Lock);
    return static_cast<std::int64_t>(m_Entries.size());
}

std::int64_t TEDFDatablockList::Limit() const {
    std::shared_lock lock(m_Lock);
    return m_Limit;
}

// A negative limit becomes 0, which is no limit. A lower limit takes effect at once: MakeRoom(0)
// evicts the oldest records until the rest fit.
void TEDFDatablockList::SetLimit(std::int64_t samples) {
    std::unique_lock lock(m_Lock);
    m_Limit = std::max<std::int64_t>(0, samples);
    MakeRoom(0);
}

// Forgets the records and gives back the slot arrays, but keeps the record count and the limit, so
// the cache can be filled again without new setup.
void TEDFDatablockList::Clear() {
    std::unique_lock lock(m_Lock);
    m_Entries.clear();
    m_Slots.clear();
    m_Slots.shrink_to_fit();
    m_FreeSlots.clear();
    m_FreeSlots.shrink_to_fit();
    m_Oldest = m_Newest = -1;
    m_CachedBytes = 0;
}

// ---------------------------------------------------------------------------------------------
// Buffered files

namespace {

// Cached read shared by both buffered kinds: the cache first, the file on a miss.
template <typename TBase>
bool CachedRead(TBase& file, TEDFDatablockList& cache, std::int64_t index, TRecordBuffer& buffer) {
    // These checks come before the cache, so a closed file or an index past its end fails even if
    // the record is still cached. The buffer must already have the size of one record.
    if (!file.IsOpen() || index < 0 || index >= file.FileInfo().DataRecordCount() ||
        static_cast<std::int64_t>(buffer.size()) != file.RecordBufferSize() ||
        file.RecordSize() <= 0)
        return false;
    if (cache.Get(index, buffer))
        return true;
    // The qualified call bypasses virtual dispatch. A plain ReadRecord would come back to the
    // buffered override, which calls this function, without end. A failed read stores nothing in
    // the cache.
    if (!file.TBase::ReadRecord(index, buffer))
        return false;
    (void)cache.Put(index, buffer);
    return true;
}

} // namespace

TBufferedEDFFile::TBufferedEDFFile() = default;

TBufferedEDFFile::~TBufferedEDFFile() {
    CloseQuietly();
}

// Does nothing until the file is open with a header that was valid at opening; until then the
// cache's count stays as it was and Put may refuse records.
void TBufferedEDFFile::SizeCache() {
    if (IsOpen() && ValidAtOpen())
        m_Cache.SetCount(FileInfo().DataRecordCount());
}

bool TBufferedEDFFile::ReadRecord(std::int64_t index, TRecordBuffer& buffer) {
    SizeCache();
    return CachedRead<TEDFFile>(*this, m_Cache, index, buffer);
}

// Writes through: the file first, and the cache only when that succeeded. The count is taken again
// after the write, because Put refuses an index at or above the count it knows.
bool TBufferedEDFFile::WriteRecord(std::int64_t index, const TRecordBuffer& buffer) {
    if (!TEDFFile::WriteRecord(index, buffer))
        return false;
    SizeCache();
    (void)m_Cache.Put(index, buffer);
    return true;
}

// Shortcut that returns a view from the read window without copying through the cache. It is used
// when the window already holds the record or the cache would not keep it anyway. The exact type
// test keeps derived classes out, since they may override ReadRecord and the shortcut would skip
// that. An empty view falls back to the normal load.
TRecordView TBufferedEDFFile::LoadRecordView(std::int64_t index) {
    if (typeid(*this) == typeid(TBufferedEDFFile) &&
        (WindowHolds(index) || CacheTakesNoRecords())) {
        CheckLoadIndex(index);
        if (const TRecordView view = ReadRecordWindow(index); view.Bytes)
            return view;
    }
    return TEDFFile::LoadRecordView(index);
}

TBufferedEDFplusFile::TBufferedEDFplusFile() = default;

TBufferedEDFplusFile::~TBufferedEDFplusFile() {
    ShutDownQuietly();
}

// Compares against the last count handed to the cache, so that the usual read skips the cache's
// exclusive lock. The count is stored only after SetCount, so a thread that sees it can rely on
// the cache accepting those indexes.
void TBufferedEDFplusFile::SizeCache() {
    const std::int64_t count = FileInfo().DataRecordCount();
    if (count != m_SizedFor.load() && IsOpen() && ValidAtOpen()) {
        m_Cache.SetCount(count);
        m_SizedFor.store(count);
    }
}

bool TBufferedEDFplusFile::ReadRecord(std::int64_t index, TRecordBuffer& buffer) {
    SizeCache();
    return CachedRead<TEDFplusFile>(*this, m_Cache, index, buffer);
}

// As for plain EDF files, but the shortcut also requires that the annotation list already has a
// block for this record; otherwise the normal load handles it. The range test comes before the
// cast because blocks are numbered with 32 bits.
TRecordView TBufferedEDFplusFile::LoadRecordView(std::int64_t index) {
    if (typeid(*this) == typeid(TBufferedEDFplusFile) &&
        (WindowHolds(index) || CacheTakesNoRecords()) && index >= 0 &&
        index <= std::numeric_limits<std::int32_t>::max() &&
        Annotations().BlockExists(static_cast<std::int32_t>(index))) {
        CheckLoadIndex(index);
        if (const TRecordView view = ReadRecordWindow(index); view.Bytes)
            return view;
    }
    return TEDFplusFile::LoadRecordView(index);
}

bool TBufferedEDFplusFile::WriteRecord(std::int64_t index, const TRecordBuffer& buffer) {
    if (!TEDFplusFile::WriteRecord(index, buffer))
        return false;
    SizeCache();
    (void)m_Cache.Put(index, buffer);
    return true;
}

// ---------------------------------------------------------------------------------------------
// TEDFFileObjectsList

TEDFFileObjectsList::~TEDFFileObjectsList() {
    Clear();
}

// Returns the position of the object. A second add of the same object returns the old position
// under Ignore, throws under Error, and otherwise adds a second entry only if the list does not
// own its objects. An owning list takes over the pointer.
int TEDFFileObjectsList::Add(TCustomBaseEDFFile* file) {
    const int existing = IndexOf(file);
    if (existing >= 0) {
        if (m_Duplicates == TDuplicates::Ignore)
            return existing;
        if (m_Duplicates == TDuplicates::Error)
            throw EListError("EDFFile object already in list");
        // An owning list cannot own one object twice.
        if (m_OwnsObjects)
            return existing;
    }
    m_Items.emplace_back(file);
    return Count() - 1;
}

TCustomBaseEDFFile* TEDFFileObjectsList::Items(int index) const {
    if (index < 0 || index >= Count())
        throw EListError("List index out of bounds");
    return m_Items[static_cast<std::size_t>(index)].get();
}

int TEDFFileObjectsList::IndexOf(const TCustomBaseEDFFile* file) const {
    for (int i = 0; i < Count(); ++i)
        if (m_Items[static_cast<std::size_t>(i)].get() == file)
            return i;
    return -1;
}

// The entry is moved out and erased before the object is destroyed at the end of the function, so
// code run by its destructor finds the list already without it. Entries are unique pointers even
// in a list that does not own, so there the pointer must be released or the object would be freed.
void TEDFFileObjectsList::Delete(int index) {
    if (index < 0 || index >= Count())
        throw EListError("List index out of bounds");
    auto item = std::move(m_Items[static_cast<std::size_t>(index)]);
    m_Items.erase(m_Items.begin() + index);
    if (!m_OwnsObjects)
        (void)item.release(); // not ours to free
}

// Hands ownership to the caller, but only from an owning list. A null result therefore means
// either that the object was not found or that a non-owning list has dropped its entry.
std::unique_ptr<TCustomBaseEDFFile> TEDFFileObjectsList::Extract(const TCustomBaseEDFFile* file) {
    const int index = IndexOf(file);
    if (index < 0)
        return nullptr;
    auto item = std::move(m_Items[static_cast<std::size_t>(index)]);
    m_Items.erase(m_Items.begin() + index);
    if (!m_OwnsObjects) {
        (void)item.release();
        return nullptr;
    }
    return item;
}

void TEDFFileObjectsList::Remove(const TCustomBaseEDFFile* file) {
    const int index = IndexOf(file);
    if (index >= 0)
        Delete(index);
}

void TEDFFileObjectsList::Exchange(int i, int j) {
    if (i < 0 || i >= Count() || j < 0 || j >= Count())
        throw EListError("List index out of bounds");
    std::swap(m_Items[static_cast<std::size_t>(i)], m_Items[static_cast<std::size_t>(j)]);
}

void TEDFFileObjectsList::Clear() {
    while (!m_Items.empty())
        Delete(0);
}

// ---------------------------------------------------------------------------------------------
// TCustomEDFFilesList

TCustomEDFFilesList::TCustomEDFFilesList() = default;

// The removal handler is called while the files are still in the list, so its indexes are valid.
// An exception must not leave a destructor, so it is swallowed.
TCustomEDFFilesList::~TCustomEDFFilesList() {
    try {
        if (m_OnFileRemoving)
            for (int i = 0; i < FileCount(); ++i)
                m_OnFileRemoving(*this, i);
    } catch (...) {
    }
    // Destroying a file may stop its background reading and call back into this list, so the
    // handlers that speak for the whole list are cleared before the files go.
    m_OnAllReadingStopped = nullptr;
    m_OnAllAnnotationsRead = nullptr;
    // The selection points to objects that m_Files frees, so it is emptied first.
    m_Selection.Clear();
    while (m_Files.Count() > 0)
        m_Files.Delete(0);
}

TCustomBaseEDFFile& TCustomEDFFilesList::Files(int index) const {
    return *m_Files.Items(index);
}

// Handlers hear of each file before anything is removed, and the cleared event comes last, when
// the list and its times are empty. Unlike in the destructor, an exception from a handler reaches
// the caller and leaves the list as it was.
void TCustomEDFFilesList::Clear() {
    if (m_OnFileRemoving)
        for (int i = 0; i < FileCount(); ++i)
            m_OnFileRemoving(*this, i);
    m_Selection.Clear();
    m_Files.Clear();
    m_PatientIds.clear();
    m_StartTime.reset();
    m_EndTime.reset();
    m_AnnotationTimesPending = false;
    m_OnChange.Fire(FilesListCleared);
}

// Items throws for a bad index before anything is changed. The file leaves the selection before
// m_Files frees it.
void TCustomEDFFilesList::Delete(int index) {
    TCustomBaseEDFFile* file = m_Files.Items(index);
    // The times stay those of the files before the deletion.
    AddAnnotationTimes();
    m_Selection.Remove(file);
    m_Files.Delete(index);
}

void TCustomEDFFilesList::Exchange(int i, int j) {
    m_Files.Exchange(i, j);
}

std::vector<std::string> TCustomEDFFilesList::FileNames() const {
    std::vector<std::string> names;
    for (int i = 0; i < FileCount(); ++i)
        names.push_back(Files(i).FileName());
    return names;
}

void TCustomEDFFilesList::SetLargeFileReadMode(TAnnotationReadMode mode) {
    if (mode == m_LargeFileReadMode)
        return;
    m_LargeFileReadMode = mode;
    for (int i = 0; i < FileCount(); ++i)
        if (auto* plus = dynamic_cast<TCustomEDFPlusFile*>(&Files(i)))
            plus->SetAnnotationReadMode(mode);
}

// The limit applies to each file's own cache, not to their sum: 1000 samples with three files
// allow up to 3000. It is also kept for files created later; 0 or less means no limit.
void TCustomEDFFilesList::SetRecordCacheLimit(std::int64_t samples) {
    m_RecordCacheLimit = std::max<std::int64_t>(0, samples);
    for (int i = 0; i < FileCount(); ++i) {
        if (auto* edf = dynamic_cast<TBufferedEDFFile*>(&Files(i)))
            edf->SetCacheLimit(m_RecordCacheLimit);
        else if (auto* plus = dynamic_cast<TBufferedEDFplusFile*>(&Files(i)))
            plus->SetCacheLimit(m_RecordCacheLimit);
    }
}

// Returns the opened file, or null when the name is neither an EDF+ nor an EDF file. EDF+ is
// tested first, and plain EDF is accepted with strict checking off.
std::unique_ptr<TCustomBaseEDFFile> TCustomEDFFilesList::CreateFileObject(const std::string& name,
                                                                          bool readOnly) {
    std::unique_ptr<TCustomBaseEDFFile> file;
    if (IsEDFPlusFile(name)) {
        auto plus = std::make_unique<TBufferedEDFplusFile>();
        std::error_code error;
        const auto size = std::filesystem::file_size(name, error);
        // Only a size above the threshold counts as large. When the size cannot be read, the file
        // is treated as small and its annotations are read while opening.
        const bool large = !error && static_cast<std::uintmax_t>(m_LargeFileThreshold) < size;
        plus->SetAnnotationReadMode(large ? m_LargeFileReadMode
                                          : TAnnotationReadMode::WhileOpening);
        // The handlers capture this list, so it must stay in place for as long as the file can
        // call them.
        plus->SetOnReadingStarted([this](TCustomEDFPlusFile& f) { FileReadingStarted(f); });
        plus->SetOnReadingStopped(
            [this](TCustomEDFPlusFile& f, bool silent) { FileReadingStopped(f, silent); });
        plus->SetOnAnnotationsRead([this](TCustomEDFPlusFile& f) { FileAnnotationsRead(f); });
        plus->SetCacheLimit(m_RecordCacheLimit);
        file = std::move(plus);
    } else if (IsEDFFile(name, false)) {
        auto edf = std::make_unique<TBufferedEDFFile>();
        edf->SetStrictChecking(false);
        edf->SetCacheLimit(m_RecordCacheLimit);
        file = std::move(edf);
    } else {
        return nullptr;
    }
    file->SetFileName(name);
    file->SetReadOnly(readOnly);
    // Opening comes last, because reading of the annotations may start here and needs the mode and
    // the handlers already set.
    file->SetActive(true);
    return file;
}

// Returns the index of the new file or -1. Exceptions from creating and opening the file reach the
// caller, since that happens before the try block; those raised while adding it to the lists end
// in -1.
int TCustomEDFFilesList::AddFile(const std::string& fileName, bool checkPatient, bool closeAfter,
                                 bool readOnly) {
    m_ErrorMessages.Clear();
    auto file = CreateFileObject(fileName, readOnly);
    if (!file) {
        m_ErrorMessages.Add("Invalid file format", FilesListInvalidFileFormat);
        return -1;
    }
    // Kept because ownership moves into AddFileObject; after an exception it serves only to find
    // the entries to take out.
    TCustomBaseEDFFile* raw = file.get();
    try {
        return AddFileObject(std::move(file), checkPatient, true, closeAfter);
    } catch (...) {
        // Taken out again (and freed) when it had already been put into the lists.
        m_Selection.Remove(raw);
        (void)m_Files.Extract(raw);
        return -1;
    }
}

// Ignores trailing blanks and the case of ASCII letters: "ab12  " matches a stored "AB12".
bool TCustomEDFFilesList::HasPatientId(const std::string& id) const {
    const std::string upper =
        UpperText(std::string(common::TrimChars(id, common::BlankChars, common::TTrimSide::Right)));
    return std::any_of(m_PatientIds.begin(), m_PatientIds.end(),
                       [&](const std::string& p) { return UpperText(p) == upper; });
}

void TCustomEDFFilesList::AddPatientId(const std::string& id) {
    const std::string trimmed(common::TrimChars(id, common::BlankChars, common::TTrimSide::Right));
    if (HasPatientId(trimmed))
        return;
    const std::string upper = UpperText(trimmed);
    // Inserts before the first id that is greater without regard to case, which keeps the ids
    // sorted: "Bc" goes between "ab" and "CD". Without a greater id it goes to the end.
    const auto at = std::find_if(m_PatientIds.begin(), m_PatientIds.end(),
                                 [&](const std::string& p) { return UpperText(p) > upper; });
    m_PatientIds.insert(at, trimmed);
}

// Takes ownership in every case: when the file is refused with -1, it is freed on return. A null
// file gives -1 without a message.
int TCustomEDFFilesList::AddFileObject(std::unique_ptr<TCustomBaseEDFFile> file, bool checkPatient,
                                       bool addToSelection, bool closeAfter) {
    if (!file)
        return -1;
    const std::string name = UpperText(file->FileName());
    for (const auto& existing : FileNames()) {
        if (UpperText(existing) == name) {
            m_ErrorMessages.Add("File already in list", FilesListFileAlreadyInList);
            return -1;
        }
    }
    file->SetActive(true);
    // The patient is compared only once the list knows an id, so the first file is accepted with
    // whatever id it has.
    if (checkPatient && !m_PatientIds.empty() && !HasPatientId(file->FileInfo().PatientId())) {
        m_ErrorMessages.Add("Invalid PatientId", FilesListInvalidPatientId);
        return -1;
    }
    // From here m_Files owns the object, and the selection only refers to it.
    TCustomBaseEDFFile* raw = file.release();
    const int index = m_Files.Add(raw);
    if (addToSelection)
        m_Selection.Add(raw);
    RecomputeTimes();
    AddPatientId(raw->FileInfo().PatientId());
    if (closeAfter) {
        // A closed file cannot decode its TALs any more.
        AddAnnotationTimes();
        raw->SetActive(false);
    }
    m_OnChange.Fire(FilesListFileAdded);
    return index;
}

// Finds the earliest start and the latest end over the files: 22:00 to 06:00 and 23:00 to 07:00
// give 22:00 to 07:00. It starts from the data times each time, so annotation times added before
// are dropped and marked as pending again.
void TCustomEDFFilesList::RecomputeTimes() {
    common::IHPDateTimePtr start;
    common::IHPDateTimePtr end;
    for (int i = 0; i < FileCount(); ++i) {
        auto& file = Files(i);
        auto fileStart = file.FileInfo().StartTimeStamp();
        // The end of an EDF+ file's data here; its annotations (which may start before or end
        // after the data) are added when the times are first asked for.
        auto* plus = dynamic_cast<TCustomEDFPlusFile*>(&file);
        auto fileEnd = plus ? plus->DataEndTimeStamp() : file.FileInfo().EndTimeStamp();
        if (!start || Earlier(fileStart, start))
            start = fileStart;
        if (!end || Earlier(end, fileEnd))
            end = fileEnd;
    }
    // Clones, so that a later change to a file's own time stamp does not alter the list's times.
    m_StartTime = common::CloneHPDateTime(start);
    m_EndTime = common::CloneHPDateTime(end);
    m_AnnotationTimesPending = true;
    m_OnChange.Fire(FilesListTimesChanged);
}

// Widens the times at most once after each RecomputeTimes. It is const because StartTime and
// EndTime call it on demand.
void TCustomEDFFilesList::AddAnnotationTimes() const {
    if (!m_AnnotationTimesPending)
        return;
    // Cleared before the loading, so that a handler that asks for the times meanwhile does not
    // start it again, and a file that fails is not retried at each query.
    m_AnnotationTimesPending = false;
    for (int i = 0; i < FileCount(); ++i) {
        auto* plus = dynamic_cast<TCustomEDFPlusFile*>(&Files(i));
        if (!plus)
            continue;
        try {
            // Every annotation of the file, whatever its read mode: the same times for a file
            // read while opening, in the background or on demand.
            plus->LoadAllAnnotationBlocks();
            auto first = plus->Annotations().FirstAnnotationTime();
            if (first && (!m_StartTime || Earlier(first, m_StartTime)))
                m_StartTime = first;
            auto latest = plus->Annotations().LatestEnd();
            if (latest && (!m_EndTime || Earlier(m_EndTime, latest)))
                m_EndTime = latest;
        } catch (const std::exception&) {
            // Annotations whose times cannot be had leave the times of the data.
        }
    }
}

// The caller gets a copy and cannot change the list's own time through it.
common::IHPDateTimePtr TCustomEDFFilesList::StartTime() const {
    AddAnnotationTimes();
    return common::CloneHPDateTime(m_StartTime);
}

common::IHPDateTimePtr TCustomEDFFilesList::EndTime() const {
    AddAnnotationTimes();
    return common::CloneHPDateTime(m_EndTime);
}

void TCustomEDFFilesList::FileAnnotationsRead(TCustomEDFPlusFile& file) {
    if (m_OnAnnotationsRead)
        m_OnAnnotationsRead(file);
    if (!m_OnAllAnnotationsRead)
        return;
    for (int i = 0; i < FileCount(); ++i) {
        auto* plus = dynamic_cast<TCustomEDFPlusFile*>(&Files(i));
        // A file with annotation errors counts as finished; otherwise it could hold back the event
        // for the whole list for good.
        if (plus && !plus->AnnotationErrors().HasErrors() && !plus->AnnotationsComplete())
            return;
    }
    m_OnAllAnnotationsRead(*this);
}

void TCustomEDFFilesList::FileReadingStopped(TCustomEDFPlusFile& file, bool silent) {
    if (m_OnReadingStopped)
        m_OnReadingStopped(file, silent);
    if (!m_OnAllReadingStopped)
        return;
    for (int i = 0; i < FileCount(); ++i) {
        auto* plus = dynamic_cast<TCustomEDFPlusFile*>(&Files(i));
        // The reporting file is left out, since it may still count as reading while its own stop
        // event runs.
        if (plus && plus != &file && plus->ReadingAnnotations())
            return;
    }
    m_OnAllReadingStopped(*this, silent);
}

void TCustomEDFFilesList::FileReadingStarted(TCustomEDFPlusFile& file) {
    if (m_OnReadingStarted)
        m_OnReadingStarted(file);
}

} // namespace kestrel::edf
