#pragma once
// EDF+ annotations: time-stamped annotation lists (TALs) in the "EDF Annotations" signals.
//
// A TAL is an onset ("+" or "-", then seconds), optionally byte 21 and a duration, then byte 20,
// then one or more annotation texts each followed by byte 20; every TAL is followed by a 0
// byte. The first TAL of the first annotation signal of a data record is the time-keeping TAL:
// the record's onset followed by two bytes 20.
//
// TCustomEDFplusAnnotationList is the in-memory annotation list of one file with one TAL block
// per data record (the record's onset and its bookkeeping). TEDFplusAnnotationList, the list an
// EDF+ file owns, loads blocks lazily: every operation that meets a missing block asks the
// file for it through OnNeedBlock first.
//
// Onsets and durations are seconds (extended precision); onsets count from the list's
// StartTime. Annotation texts are kept as the bytes that were read or added (UTF-8 in practice).
//
// Threads: the annotation list and the block list each have a lock, so that a background reader
// may decode records while the owning thread reads annotations. The update counter, the cursor,
// Status, RecordDuration and StartTime belong to the owning thread.
//
// Spelling: the lists and their exception (TCustomEDFplusAnnotationList, TEDFplusAnnotationList,
// EEDFplusTAL) write "EDFplus", an annotation and a block (TEDFPlusAnnotation,
// TEDFPlusAnnotationDataBlock) "EDFPlus": each class keeps the name the system's design gives
// it.

#include "common/uHPDateTime.h"
#include "common/udRoot.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kestrel::edf {

// Misuse of an annotation list, and SetStartTime that would put annotations before the start.
class EEDFplusTAL : public common::ERoot {
public:
    using ERoot::ERoot;
};

// TAL error kinds (0 to 6) and the list's other conditions.
enum class TTALStatus : int {
    MissingTerminator = 0,    // bytes after the last TAL without a closing 0 byte (fails)
    NoTimeKeepingTAL = 1,     // first TAL of the first annotation signal has text or duration
    EmptyFirstAnnotation = 2, // first annotation of another annotation signal is empty (added)
    DoesNotFit = 3,           // the TALs do not fit into the signal's part of the record
    Malformed = 4,            // no byte 20 or 21, or not ending in byte 20
    BadOnset = 5,             // onset not a signed number (fails; an exponent is only reported)
    BadDuration = 6,          // duration not a number (fails; sign or exponent only reported)
    NotAdded = 7,             // an annotation was not added
    BeforeFirstBlock = 8,     // an annotation lies before every block
    NoPrevious = 11,          // Prior at the first annotation
    NoCurrent = 12,           // Next without a current annotation
};

// A small set of TTALStatus values. Reads and writes are atomic, so that a background decoder
// may set a list's Status while the owning thread looks at it.
class TTALStatusSet {
public:
    TTALStatusSet() = default;
    TTALStatusSet(std::initializer_list<TTALStatus> items) {
        for (auto item : items)
            Include(item);
    }
    TTALStatusSet(const TTALStatusSet& other) : m_Bits(other.Bits()) {}
    TTALStatusSet& operator=(const TTALStatusSet& other) {
        m_Bits.store(other.Bits(), std::memory_order_relaxed);
        return *this;
    }
    bool Contains(TTALStatus item) const { return (Bits() & Bit(item)) != 0; }
    void Include(TTALStatus item) { m_Bits.fetch_or(Bit(item), std::memory_order_relaxed); }
    void IncludeAll(const TTALStatusSet& other) {
        m_Bits.fetch_or(other.Bits(), std::memory_order_relaxed);
    }
    void Clear() { m_Bits.store(0, std::memory_order_relaxed); }
    bool Empty() const { return Bits() == 0; }
    std::uint32_t Bits() const { return m_Bits.load(std::memory_order_relaxed); }
    bool operator==(const TTALStatusSet& other) const { return Bits() == other.Bits(); }

private:
    static std::uint32_t Bit(TTALStatus item) {
        return std::uint32_t{1} << static_cast<unsigned>(item);
    }
    std::atomic<std::uint32_t> m_Bits{0};
};

// Two onsets or durations are equal when |a - b| <= max(1e-16, 1e-16 x min(|a|, |b|)).
[[nodiscard]] bool TALValuesEqual(TExtended a, TExtended b);

// Largest record index a block may have (the record count field has 8 digits).
inline constexpr std::int32_t MaxTALRecordIndex = 99'999'999;
// Largest magnitude of an onset or duration in seconds (about 31 700 years): beyond it a value
// cannot be turned into a time stamp, so the decoder treats it as not a number.
inline constexpr TExtended MaxTALSeconds = 1e12L;
// Most blocks SetStartTime puts in front of a list; a larger shift is refused rather than
// allocating without bound.
inline constexpr std::int32_t MaxTALBlocksInserted = 1'000'000;

class TCustomEDFplusAnnotationList;

class TEDFPlusAnnotation {
public:
    TEDFPlusAnnotation(TCustomEDFplusAnnotationList* list, std::int32_t recordIndex,
                       std::string text, std::int32_t signalOrdinal, TExtended duration,
                       TExtended onset);

    const std::string& Text() const { return m_Text; }
    // Sets Modified when the text changes. Throws EEDFplusTAL for a text holding byte 0, 20 or
    // 21, which cannot be written into a TAL.
    void SetText(const std::string& text);
    // 0 for the first annotation signal of the file in header order, 1 for the second, ...
    std::int32_t SignalOrdinal() const { return m_SignalOrdinal; }
    // The data record whose TALs hold the annotation.
    std::int32_t RecordIndex() const { return m_RecordIndex; }
    void SetRecordIndex(std::int32_t index) { m_RecordIndex = index; }
    // Seconds, 0 = no duration. Setting a different value sets Modified; a value that is not
    // finite or beyond MaxTALSeconds throws EEDFplusTAL.
    TExtended Duration() const { return m_Duration; }
    void SetDuration(TExtended duration);
    // Seconds from the list's StartTime. Setting a different value sets Modified and re-sorts the
    // list (unless its updates are suspended); a value that is not finite or beyond MaxTALSeconds
    // throws EEDFplusTAL.
    TExtended Onset() const { return m_Onset; }
    void SetOnset(TExtended onset);
    // Orders annotations of equal onset; -1 for annotations added by the program. Changing it
    // does not re-sort the list (the next sort takes the new value into account).
    std::int32_t Sequence() const { return m_Sequence; }
    void SetSequence(std::int32_t sequence);
    bool Modified() const { return m_Modified; }
    void SetModified(bool modified);
    TCustomEDFplusAnnotationList* List() const { return m_List; }
    // A new time stamp: the list's StartTime advanced by Onset; null while StartTime is null.
    common::IHPDateTimePtr TimeStamp() const;

private:
    TCustomEDFplusAnnotationList* m_List;
    std::string m_Text;
    std::int32_t m_SignalOrdinal;
    std::int32_t m_RecordIndex;
    TExtended m_Duration;
    TExtended m_Onset;
    std::int32_t m_Sequence = -1;
    bool m_Modified = true;
    friend class TCustomEDFplusAnnotationList;
    // Position in the list's annotations, kept up to date by the list (-1 before it is added),
    // so that IndexOf needs no search.
    std::int32_t m_Index = -1;
};

// The TAL bookkeeping of one data record.
class TEDFPlusAnnotationDataBlock {
public:
    TEDFPlusAnnotationDataBlock(TCustomEDFplusAnnotationList* list, std::int32_t recordIndex,
                                TExtended onset);

    std::int32_t RecordIndex() const { return m_RecordIndex; }
    void SetRecordIndex(std::int32_t index) { m_RecordIndex = index; }
    // Onset of the record in seconds (from the time-keeping TAL); not-a-number until known.
    // Setting: not-a-number is ignored; a different value is stored and sets Modified.
    TExtended Onset() const { return m_Onset; }
    void SetOnset(TExtended onset);
    // Whether the record's TALs must be written: the block itself or an annotation of its
    // record is modified. Clearing it also clears Modified of the record's annotations.
    bool Modified() const;
    void SetModified(bool modified);
    bool Decoded() const { return m_Decoded; }
    void SetDecoded(bool decoded) { m_Decoded = decoded; }
    // The TAL error kinds of the record: those found by the last decoding or encoding of each of
    // its annotation signals, together. Decoding or encoding one signal replaces that signal's
    // kinds only, so a record with several annotation signals keeps the errors of all of them.
    const TTALStatusSet& Errors() const { return m_Errors; }
    // The kinds found by the last decoding or encoding of one annotation signal.
    TTALStatusSet SignalErrors(std::int32_t signalOrdinal) const;
    // Forgets the kinds of one annotation signal (before it is decoded or encoded again).
    void ClearSignalErrors(std::int32_t signalOrdinal);
    // Records a kind found in one annotation signal.
    void IncludeError(std::int32_t signalOrdinal, TTALStatus kind);
    TCustomEDFplusAnnotationList* List() const { return m_List; }

private:
    // Errors := the union of the per-signal kinds (m_SignalErrorLock held).
    void UpdateErrors();

    TCustomEDFplusAnnotationList* m_List;
    std::int32_t m_RecordIndex;
    TExtended m_Onset;
    bool m_Modified = true;
    bool m_Decoded = false;
    TTALStatusSet m_Errors;
    // (signal ordinal, kinds) of every annotation signal that has reported errors; few entries.
    std::vector<std::pair<std::int32_t, TTALStatusSet>> m_SignalErrors;
    mutable std::mutex m_SignalErrorLock;
};

// Told of every TAL error: the block, its record index, the error kind, the offending text (the
// TAL or the field) and the annotation signal's ordinal.
using TTALErrorEvent =
    std::function<void(TCustomEDFplusAnnotationList& sender, TEDFPlusAnnotationDataBlock* block,
                       std::int32_t recordIndex, TTALStatus kind, const std::string& text,
                       std::int32_t signalOrdinal)>;

// The annotation list of one file. Annotations and blocks are owned by the list; the pointers
// it hands out stay valid until the entry is removed (Clear, Reload, SetStartTime for blocks).
class TCustomEDFplusAnnotationList {
public:
    TCustomEDFplusAnnotationList();
    virtual ~TCustomEDFplusAnnotationList();
    TCustomEDFplusAnnotationList(const TCustomEDFplusAnnotationList&) = delete;
    TCustomEDFplusAnnotationList& operator=(const TCustomEDFplusAnnotationList&) = delete;

    // --- virtual operations
    void SaveCursor();
    void RestoreCursor();
    // When n >= the capacity: ceil(n / 1024) x 1024 + 1 when rounded, n + 1 otherwise.
    virtual void SetBlockCapacity(std::int32_t n, bool rounded);
    // The block at i, or null for a missing entry or beyond the list.
    virtual TEDFPlusAnnotationDataBlock* Block(std::int32_t i);
    virtual std::int32_t BlockCount();
    // Every block's onset is the previous one's plus RecordDuration (within resolution).
    virtual bool IsContinuous();
    // Block onsets strictly increase, starting above -1.
    virtual bool IsOrdered();
    // Removes everything (the file-backed list decodes all records again).
    virtual void Reload();
    // The record that holds time x (seconds from StartTime); -1 when there are no blocks.
    virtual std::int32_t BlockAt(TExtended x);
    std::int32_t BlockAtTime(const common::IHPDateTime& time);
    // Moves the cursor to the first annotation whose onset is not below x; false when none.
    virtual bool FindFirstAtOrAfter(TExtended x);
    virtual bool First();
    virtual bool Last();
    virtual bool Next();
    virtual bool Prior();

    // --- annotations
    // Removes all annotations and blocks; StartTime and RecordDuration stay.
    void Clear();
    // Appends an annotation to the record (whose block must exist) and returns the index at which
    // it was appended (before sorting), or -1 with Status {NotAdded} when the record has no block,
    // the text holds byte 0, 20 or 21, or onset or duration is not finite or beyond
    // MaxTALSeconds.
    std::int32_t Add(std::int32_t record, const std::string& text, std::int32_t signalOrdinal,
                     TExtended duration, TExtended onset);
    TEDFPlusAnnotation* Annotation(std::int32_t i) const;
    std::int32_t AnnotationCount() const;
    // -1 when not in the list. Constant time.
    std::int32_t IndexOf(const TEDFPlusAnnotation* annotation) const;
    // The current annotation (null when none).
    TEDFPlusAnnotation* Current() const { return m_Cursor; }

    // --- blocks
    // Creates the block of a record (with Modified set) or sets the onset of an existing one
    // (not-a-number is ignored); false for a record index outside 0..MaxTALRecordIndex.
    bool AddBlock(std::int32_t record, TExtended onset);
    bool BlockExists(std::int32_t i) const;
    void ReserveBlocks(std::int32_t n) { SetBlockCapacity(n, false); }
    std::int32_t BlockCapacity() const { return m_BlockCapacity; }
    // Every entry of the block list is present.
    bool AllBlocksLoaded();
    // RecordDuration > 0 and x lies in [onset, onset + RecordDuration) of the block, compared in
    // single precision with a relative tolerance of 1e-4 at the end.
    bool BlockContains(const TEDFPlusAnnotationDataBlock& block, TExtended x) const;

    // --- properties
    TExtended RecordDuration() const { return m_RecordDuration; }
    void SetRecordDuration(TExtended duration);
    // Null until set. The list keeps its own copy.
    const common::IHPDateTimePtr& StartTime() const { return m_StartTime; }
    // Re-bases all onsets on a new start time (blocks before it are removed, blocks in front
    // are added as needed). Throws EEDFplusTAL "Unable to perform requested operation" when an
    // annotation would fall before the new start, or when more than MaxTALBlocksInserted blocks
    // would have to be put in front; the list is unchanged then. Null is ignored.
    void SetStartTime(const common::IHPDateTimePtr& startTime);
    const TTALStatusSet& Status() const { return m_Status; }
    void BeginUpdate();
    void EndUpdate();
    bool Updating() const { return m_UpdateCount > 0; }
    const TTALErrorEvent& OnTALError() const { return m_OnTALError; }
    void SetOnTALError(TTALErrorEvent handler) { m_OnTALError = std::move(handler); }

    // Sets every annotation's RecordIndex to BlockAt(its onset); false with Status
    // {BeforeFirstBlock} at the first annotation that lies before every block.
    bool AssignAnnotationsToBlocks();
    // Time stamp of the first annotation, or a copy of StartTime when there is none.
    common::IHPDateTimePtr FirstAnnotationTime();
    // StartTime advanced by the largest Onset + Duration, or a copy of StartTime.
    common::IHPDateTimePtr LatestEnd();

    // Decodes the TAL bytes of one annotation signal of a record into its block (created when
    // missing). The errors that signal gave before are replaced by the new ones; those of the
    // record's other annotation signals stay. Status := the block's Errors (all signals of the
    // record). False only when the block cannot exist.
    bool DecodeRecord(std::int32_t record, const std::uint8_t* bytes, std::int32_t signalOrdinal,
                      std::size_t length);
    // Encodes the block's TALs of one annotation signal into the buffer (the signal's part of the
    // record, length bytes); that signal's errors are replaced as in DecodeRecord, and Status :=
    // the block's Errors. False when the TALs do not fit (the
    // buffer must not be stored then), when the record has no block, or when the time-keeping
    // TAL cannot be written because the block's onset is unknown (the buffer is left alone).
    // A text holding byte 21 (read from a file) is written into a TAL with a duration field.
    bool EncodeRecord(std::int32_t record, std::uint8_t* buffer, std::int32_t signalOrdinal,
                      std::size_t length);
    // Encodes like EncodeRecord when everything fits. When it does not, the buffer receives the
    // time-keeping TAL (signal ordinal 0) and as many of the annotations as fit, taken one at a
    // time in list order, those that stand in the file (AnnotationStored) before the others;
    // left receives the annotations left out, in list order, and each of them is reported as
    // DoesNotFit (OnTALError gets its TAL). True when the buffer holds complete TALs that may be
    // stored (check left for what is missing); false when the record has no block, the block's
    // onset is unknown or not even the time-keeping TAL fits (the buffer must not be stored then;
    // left holds every annotation of the signal in the last case).
    bool EncodeRecordFitting(std::int32_t record, std::uint8_t* buffer, std::int32_t signalOrdinal,
                             std::size_t length, std::vector<TEDFPlusAnnotation*>& left);
    // Whether an annotation stands in its file in some form: it was read from the file (decoded
    // annotations have a Sequence from 0 on) or has not changed since it was read or written.
    static bool AnnotationStored(const TEDFPlusAnnotation& annotation);

    // Sorts by onset (equal within resolution), then by Sequence (non-negative ascending, -1
    // last); done automatically unless updates are suspended. The annotations appended since the
    // last sort are merged into the sorted ones (time proportional to the new ones and to the
    // sorted ones after them), which gives the order a sort of the whole list gives; the whole
    // list is sorted again only after an onset or sequence of a sorted annotation changed, or
    // when two different onsets count as equal (then the order depends on the neighbours).
    void Sort();

protected:
    friend class TEDFPlusAnnotation;
    friend class TEDFPlusAnnotationDataBlock;

    // Whether an annotation of the record is modified / clears their Modified.
    bool RecordAnnotationsModified(std::int32_t record) const;
    void ClearRecordAnnotationsModified(std::int32_t record);
    void OnAnnotationOnsetChanged();
    // An annotation's onset or sequence changes: when it stands among the sorted ones, the next
    // sort must sort the whole list.
    void OnAnnotationOrderChanged(const TEDFPlusAnnotation* annotation);
    // An annotation of the list became modified (+1) or unmodified (-1).
    void CountModified(const TEDFPlusAnnotation* annotation, int change);
    // The steps of SetStartTime, which moves the start by shift seconds (m_BlockLock held; the
    // blocks from firstKept on are the ones that stay). KeptBlocksContinuous: their onsets
    // follow RecordDuration apart. BlocksToPutInFront: how many new blocks go before them so
    // that the first one starts at or before the new start (raises EEDFplusTAL beyond
    // MaxTALBlocksInserted). ShiftOnsets moves blocks and annotations by -shift; PutBlocksInFront
    // inserts the blocks, renumbers them all and lifts onsets that would start inside the
    // previous record.
    bool KeptBlocksContinuous(std::size_t firstKept) const;
    std::size_t BlocksToPutInFront(TExtended shift, std::size_t firstKept,
                                   std::size_t removeTo) const;
    void ShiftOnsets(TExtended shift, bool positiveDuration);
    void PutBlocksInFront(std::size_t count, TExtended firstOnset, bool positiveDuration);
    // Sort helpers (m_AnnotationLock held): the whole list; the annotations from index sorted on
    // merged into those before them (false when a full sort is needed instead).
    void SortAll();
    bool MergeAppended(std::size_t sorted);
    // Sets m_Index of the annotations from index from on.
    void RenumberFrom(std::size_t from);
    void ReportTALError(TEDFPlusAnnotationDataBlock* block, std::int32_t record, TTALStatus kind,
                        const std::string& text, std::int32_t signalOrdinal);
    // The block entry without loading (null when missing).
    TEDFPlusAnnotationDataBlock* StoredBlock(std::int32_t i) const;
    std::int32_t StoredBlockCount() const;
    void ClearAnnotations();
    void ClearBlocks();
    // Moves the cursor to annotation i (none when out of range).
    bool SetCursorIndex(std::int32_t i);
    std::int32_t CursorIndex() const;
    // Smallest / largest RecordIndex of the annotations (-1 when there are none).
    std::int32_t MinAnnotationRecord() const;
    std::int32_t MaxAnnotationRecord() const;
    // Add with the text check made by the caller (decoded texts may hold byte 21).
    std::int32_t AddAnnotation(std::int32_t record, const std::string& text,
                               std::int32_t signalOrdinal, TExtended duration, TExtended onset,
                               bool textAccepted);
    // The annotations of one annotation signal of a record, in list order.
    std::vector<TEDFPlusAnnotation*> SignalAnnotations(std::int32_t record,
                                                       std::int32_t signalOrdinal) const;
    // Decodes one TAL (the bytes before its 0 byte); false when decoding must stop.
    bool DecodeTAL(TEDFPlusAnnotationDataBlock& block, const std::string& tal,
                   std::int32_t talIndex, std::int32_t signalOrdinal);

    mutable std::recursive_mutex m_AnnotationLock;
    mutable std::recursive_mutex m_BlockLock;
    std::vector<std::unique_ptr<TEDFPlusAnnotation>> m_Annotations;
    // The first m_SortedCount annotations are in sorted order and no two different onsets among
    // them count as equal; those after them were appended since (m_AnnotationLock).
    std::size_t m_SortedCount = 0;
    // Number of annotations in the list whose Modified is set, so that records are cleared and
    // asked without looking at every annotation when none is modified.
    std::atomic<std::int64_t> m_ModifiedAnnotations{0};
    std::vector<std::unique_ptr<TEDFPlusAnnotationDataBlock>> m_Blocks;
    std::int32_t m_BlockCapacity = 0;
    TExtended m_RecordDuration = 0;
    common::IHPDateTimePtr m_StartTime;
    TTALStatusSet m_Status;
    std::atomic<int> m_UpdateCount{0};
    TEDFPlusAnnotation* m_Cursor = nullptr;
    mutable std::int32_t m_CursorHint = -1;
    std::vector<TEDFPlusAnnotation*> m_CursorStack;
    bool m_AllBlocksLoaded = false;
    TTALErrorEvent m_OnTALError;
};

// Asked for a record's block: with a record index >= 0 it reads and decodes that record's TALs
// (through DecodeRecord) and sets success; with -1 it returns the file's record count.
using TNeedBlockEvent = std::function<std::int32_t(TCustomEDFplusAnnotationList& sender,
                                                   std::int32_t recordIndex, bool& success)>;

// The list owned by an EDF+ file: blocks are loaded on demand through OnNeedBlock.
class TEDFplusAnnotationList : public TCustomEDFplusAnnotationList {
public:
    const TNeedBlockEvent& OnNeedBlock() const { return m_OnNeedBlock; }
    void SetOnNeedBlock(TNeedBlockEvent handler) { m_OnNeedBlock = std::move(handler); }

    TEDFPlusAnnotationDataBlock* Block(std::int32_t i) override;
    // The larger of the block list's length and the file's record count.
    std::int32_t BlockCount() override;
    // No block starts before the previous block's onset plus RecordDuration.
    bool IsOrdered() override;
    // Removes all annotations and decodes every record once through OnNeedBlock.
    void Reload() override;
    bool FindFirstAtOrAfter(TExtended x) override;
    bool First() override;
    bool Last() override;
    bool Next() override;
    bool Prior() override;

private:
    // Asks OnNeedBlock for record i unless that request is already running.
    void RequestBlock(std::int32_t i);
    // Loads the missing blocks from i on (down from i) until one of them brings annotations;
    // true when annotations were added.
    bool LoadForwardFrom(std::int32_t i);
    bool LoadBackwardFrom(std::int32_t i);

    TNeedBlockEvent m_OnNeedBlock;
    std::set<std::int32_t> m_Requesting;
};

} // namespace kestrel::edf
