/*
 * Keeps the annotations of an EDF+ file in time order and translates them from and to TALs, the
 * byte strings stored in its data records. Each data record has a block holding its onset and
 * errors, and annotations refer to it by record index, so a block must exist before an annotation
 * can be added. DecodeRecord cuts a record into TALs, DecodeTAL turns them into annotations, and
 * the list is sorted when the outermost update ends; the encoders collect a record's annotations
 * per signal and pass them to WriteTALs. The cursor is a pointer to an annotation and so survives
 * sorting. TEDFplusAnnotationList overrides block access and cursor moves to load records through
 * a callback when they are first needed.
 */
#include "edf/uTAL.h"

#include "common/udStr.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

namespace kestrel::edf {

namespace {

constexpr char TALSeparator = '\x14'; // byte 20: ends the onset/duration and every text
constexpr char TALDuration = '\x15';  // byte 21: starts the duration
constexpr TExtended NaN = std::numeric_limits<TExtended>::quiet_NaN();
constexpr std::string_view NumberCharacters = "+-.0123456789Ee";
// Counts significant digits, not decimals: 1234.5 uses five of them. Record onsets get fewer
// digits than annotation onsets and durations.
constexpr int TimeKeepingDigits = 15;
constexpr int AnnotationDigits = 18;

bool HasOnlyNumberCharacters(std::string_view text) {
    return !text.empty() && text.find_first_not_of(NumberCharacters) == std::string_view::npos;
}

bool HasExponent(std::string_view text) {
    return text.find_first_of("Ee") != std::string::npos;
}

// Reads a decimal number ([sign] digits [. digits] [E [sign] digits], at least one mantissa
// digit) with "." as separator, whatever the locale. False for anything else and for values
// that do not fit into the extended type.
bool ReadNumber(std::string_view text, TExtended& value) {
    // The grammar is checked by hand before from_chars sees the text, because from_chars would
    // also take words such as "inf" and "nan". "-.5" and "5." pass, while "." and "1e" do not. The
    // output value is left untouched on failure.
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    const std::size_t mantissaStart = i;
    std::size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        ++i;
        ++digits;
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            ++i;
            ++digits;
        }
    }
    if (digits == 0)
        return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-'))
            ++i;
        std::size_t exponentDigits = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            ++i;
            ++exponentDigits;
        }
        if (exponentDigits == 0)
            return false;
    }
    if (i != text.size())
        return false;
    // from_chars takes no '+' in the exponent's place only after 'e', which is fine; it takes
    // no leading '+', which was removed above.
    TExtended magnitude = 0;
    const char* first = text.data() + mantissaStart;
    const char* last = text.data() + text.size();
    const auto result = std::from_chars(first, last, magnitude, std::chars_format::general);
    // Digits that are well formed can still be out of range, such as an exponent far too large;
    // from_chars reports that as an error.
    if (result.ec != std::errc() || result.ptr != last || !std::isfinite(magnitude))
        return false;
    value = negative ? -magnitude : magnitude;
    return true;
}

// "+" for values that are not negative, then the general format with n significant digits.
std::string SignedGeneral(TExtended value, int digits) {
    if (value == 0)
        value = 0; // no "-0"
    std::string text = common::FloatToGeneralText(value, digits, '.');
    // The plus sign is required, not decoration: DecodeTAL refuses an onset without a sign. 30
    // becomes "+30" and -0.5 stays "-0.5".
    return value >= 0 ? "+" + text : text;
}

// x rounded to single precision; values beyond its range become infinities.
float ToSingle(TExtended x) {
    if (std::isnan(x))
        return std::numeric_limits<float>::quiet_NaN();
    // Converting a value beyond the range of float is undefined behaviour, so both ends are caught
    // before the cast.
    if (x > std::numeric_limits<float>::max())
        return std::numeric_limits<float>::infinity();
    if (x < -std::numeric_limits<float>::max())
        return -std::numeric_limits<float>::infinity();
    return static_cast<float>(x);
}

bool InTALRange(TExtended seconds) {
    // A NaN fails this comparison and so counts as out of range, which keeps NaN onsets out of the
    // sorted list.
    return std::fabs(seconds) <= MaxTALSeconds;
}

// Passes the value through, so that setters can check and assign in one expression; when it
// throws, the member keeps its old value.
TExtended CheckedTALSeconds(TExtended seconds, const char* what) {
    if (!InTALRange(seconds))
        throw EEDFplusTAL(std::string("Annotation ") + what + " out of range");
    return seconds;
}

bool TextFitsIntoTAL(std::string_view text) {
    // The explicit length 3 matters: the literal starts with a zero byte and would otherwise be
    // taken as an empty string.
    return text.find_first_of(std::string_view("\0\x14\x15", 3)) == std::string_view::npos;
}

// A text read from a TAL never holds byte 0 or 20 (they end it) but may hold byte 21; the
// encoder writes such a text into a TAL with a duration field, where it reads back the same.
bool TextReadFromTAL(std::string_view text) {
    return text.find_first_of(std::string_view("\0\x14", 2)) == std::string_view::npos;
}

bool HoldsDurationByte(std::string_view text) {
    return text.find(TALDuration) != std::string_view::npos;
}

// Orders by sequence: non-negative ascending, then -1 (program-made) in their current order.
bool SequenceBefore(std::int32_t a, std::int32_t b) {
    const bool aProgram = a < 0;
    const bool bProgram = b < 0;
    // A decoded annotation goes before a program-made one: (4, -1) gives true and (-1, 4) false.
    // Two program-made ones are equivalent, so a stable sort leaves them in place.
    if (aProgram != bProgram)
        return bProgram;
    return !aProgram && a < b;
}

// Restores a counter on every way out of a scope.
class TUpdateScope {
public:
    explicit TUpdateScope(TCustomEDFplusAnnotationList& list) : m_List(list) {
        m_List.BeginUpdate();
    }
    // Leaving the outermost scope sorts the list, so positions taken inside the scope may not hold
    // after it. Pointers to annotations stay good.
    ~TUpdateScope() { m_List.EndUpdate(); }
    TUpdateScope(const TUpdateScope&) = delete;
    TUpdateScope& operator=(const TUpdateScope&) = delete;

private:
    TCustomEDFplusAnnotationList& m_List;
};

// Item i of an owning list, read under the list's lock; nullptr for an index outside.
template <class TMutex, class T>
T* LockedItemAt(TMutex& mutex, const std::vector<std::unique_ptr<T>>& items, std::int32_t i) {
    // The lock covers the lookup, not the use of the result. The item stays owned by the list, and
    // the pointer dies when the list drops it.
    std::lock_guard lock(mutex);
    if (i < 0 || i >= static_cast<std::int32_t>(items.size()))
        return nullptr;
    return items[static_cast<std::size_t>(i)].get();
}

// Number of items of a list, read under the list's lock.
template <class TMutex, class T>
std::int32_t LockedItemCount(TMutex& mutex, const std::vector<T>& items) {
    std::lock_guard lock(mutex);
    return static_cast<std::int32_t>(items.size());
}

} // namespace

bool TALValuesEqual(TExtended a, TExtended b) {
    // The tolerance is absolute up to 1 and relative above: 1e-16 at 0.5, but 1e-13 at 1000. A NaN
    // on either side compares as unequal.
    const TExtended smaller = std::fmin(std::fabs(a), std::fabs(b));
    return std::fabs(a - b) <= std::fmax(1e-16L, 1e-16L * smaller);
}

// ---------------------------------------------------------------------------------------------
// TEDFPlusAnnotation

TEDFPlusAnnotation::TEDFPlusAnnotation(TCustomEDFplusAnnotationList* list, std::int32_t recordIndex,
                                       std::string text, std::int32_t signalOrdinal,
                                       TExtended duration, TExtended onset)
    : m_List(list), m_Text(std::move(text)), m_SignalOrdinal(signalOrdinal),
      m_RecordIndex(recordIndex), m_Duration(duration), m_Onset(onset) {}

void TEDFPlusAnnotation::SetText(const std::string& text) {
    // Stricter than the check for decoded texts, which may hold byte 21. It comes before any
    // change, so a refused text leaves the annotation as it was.
    if (!TextFitsIntoTAL(text))
        throw EEDFplusTAL("Annotation text must not contain the bytes 0, 20 or 21");
    if (text != m_Text) {
        m_Text = text;
        SetModified(true);
    }
}

void TEDFPlusAnnotation::SetDuration(TExtended duration) {
    // A NaN differs from everything, so it gets past this test and is then refused by the range
    // check. The list is not told of a new duration because its order does not depend on it.
    if (duration != m_Duration) {
        m_Duration = CheckedTALSeconds(duration, "duration");
        SetModified(true);
    }
}

void TEDFPlusAnnotation::SetOnset(TExtended onset) {
    if (onset != m_Onset) {
        m_Onset = CheckedTALSeconds(onset, "onset");
        SetModified(true);
        if (m_List) {
            // The order of the two calls matters. The first marks the sorted part as outdated, the
            // second sorts unless an update is open; without the first, Sort could find nothing to
            // do and return early.
            m_List->OnAnnotationOrderChanged(this);
            m_List->OnAnnotationOnsetChanged();
        }
    }
}

void TEDFPlusAnnotation::SetSequence(std::int32_t sequence) {
    if (sequence == m_Sequence)
        return;
    // Marks the order as outdated but does not sort. The new sequence takes effect at the next
    // Sort.
    m_Sequence = sequence;
    if (m_List)
        m_List->OnAnnotationOrderChanged(this);
}

void TEDFPlusAnnotation::SetModified(bool modified) {
    // An unchanged flag must not reach CountModified, or the list's counter would drift from the
    // number of modified annotations.
    if (modified == m_Modified)
        return;
    m_Modified = modified;
    if (m_List)
        m_List->CountModified(this, modified ? 1 : -1);
}

common::IHPDateTimePtr TEDFPlusAnnotation::TimeStamp() const {
    // Onsets are seconds from the list's start time, so without a list or a start there is no
    // point in time to give.
    if (!m_List || !m_List->StartTime())
        return nullptr;
    return common::MakeHPDateTime(*m_List->StartTime(), m_Onset);
}

// ---------------------------------------------------------------------------------------------
// TEDFPlusAnnotationDataBlock

TEDFPlusAnnotationDataBlock::TEDFPlusAnnotationDataBlock(TCustomEDFplusAnnotationList* list,
                                                         std::int32_t recordIndex, TExtended onset)
    : m_List(list), m_RecordIndex(recordIndex), m_Onset(onset) {}

void TEDFPlusAnnotationDataBlock::SetOnset(TExtended onset) {
    // Ignoring NaN lets AddBlock be called without a known onset: an existing block keeps the
    // onset it has.
    if (std::isnan(onset) || onset == m_Onset)
        return;
    m_Onset = onset;
    m_Modified = true;
}

bool TEDFPlusAnnotationDataBlock::Modified() const {
    // A block also counts as modified while an annotation of its record is, even if its own flag
    // is clear.
    return m_Modified || (m_List && m_List->RecordAnnotationsModified(m_RecordIndex));
}

void TEDFPlusAnnotationDataBlock::SetModified(bool modified) {
    m_Modified = modified;
    // Clearing reaches down to the record's annotations, because Modified would otherwise still
    // answer true. Setting the flag leaves them alone.
    if (!modified && m_List)
        m_List->ClearRecordAnnotationsModified(m_RecordIndex);
}

TTALStatusSet TEDFPlusAnnotationDataBlock::SignalErrors(std::int32_t signalOrdinal) const {
    std::lock_guard lock(m_SignalErrorLock);
    for (const auto& [ordinal, kinds] : m_SignalErrors)
        if (ordinal == signalOrdinal)
            return kinds;
    return {};
}

void TEDFPlusAnnotationDataBlock::ClearSignalErrors(std::int32_t signalOrdinal) {
    std::lock_guard lock(m_SignalErrorLock);
    // Errors are kept per signal, so decoding or encoding one annotation signal again does not
    // wipe what was found in the others.
    std::erase_if(m_SignalErrors,
                  [signalOrdinal](const auto& entry) { return entry.first == signalOrdinal; });
    UpdateErrors();
}

void TEDFPlusAnnotationDataBlock::IncludeError(std::int32_t signalOrdinal, TTALStatus kind) {
    std::lock_guard lock(m_SignalErrorLock);
    auto entry = std::find_if(m_SignalErrors.begin(), m_SignalErrors.end(),
                              [signalOrdinal](const auto& e) { return e.first == signalOrdinal; });
    // The first error of a signal creates its entry; later ones join the same set, so a repeated
    // kind is held once.
    if (entry == m_SignalErrors.end())
        entry = m_SignalErrors.insert(m_SignalErrors.end(), {signalOrdinal, TTALStatusSet{}});
    entry->second.Include(kind);
    UpdateErrors();
}

void TEDFPlusAnnotationDataBlock::UpdateErrors() {
    // Built aside and stored at once, so that a reader in another thread never sees a record
    // without errors while they are being recounted.
    TTALStatusSet all;
    // Merges the sets of all signals. Both callers already hold m_SignalErrorLock.
    for (const auto& entry : m_SignalErrors)
        all.IncludeAll(entry.second);
    m_Errors = all;
}

// ---------------------------------------------------------------------------------------------
// TCustomEDFplusAnnotationList: cursor

TCustomEDFplusAnnotationList::TCustomEDFplusAnnotationList() = default;
TCustomEDFplusAnnotationList::~TCustomEDFplusAnnotationList() = default;

void TCustomEDFplusAnnotationList::SaveCursor() {
    // Saves the annotation rather than its index, since loading or sorting between save and
    // restore can move it.
    m_CursorStack.push_back(m_Cursor);
}

void TCustomEDFplusAnnotationList::RestoreCursor() {
    // A restore without a matching save does nothing.
    if (m_CursorStack.empty())
        return;
    m_Cursor = m_CursorStack.back();
    m_CursorStack.pop_back();
    // The saved annotation may have moved meanwhile, so its index has to be looked up again.
    m_CursorHint = -1;
}

bool TCustomEDFplusAnnotationList::SetCursorIndex(std::int32_t i) {
    std::lock_guard lock(m_AnnotationLock);
    // An index outside leaves the cursor where it was. Next relies on this: at the end it returns
    // false and stays on the last annotation.
    if (i < 0 || i >= static_cast<std::int32_t>(m_Annotations.size()))
        return false;
    m_Cursor = m_Annotations[static_cast<std::size_t>(i)].get();
    m_CursorHint = i;
    return true;
}

std::int32_t TCustomEDFplusAnnotationList::CursorIndex() const {
    if (!m_Cursor)
        return -1;
    std::lock_guard lock(m_AnnotationLock);
    const auto n = static_cast<std::int32_t>(m_Annotations.size());
    // The hint is trusted only if the cursor's annotation still stands there. Otherwise IndexOf
    // finds the position and the hint is renewed.
    if (m_CursorHint >= 0 && m_CursorHint < n &&
        m_Annotations[static_cast<std::size_t>(m_CursorHint)].get() == m_Cursor)
        return m_CursorHint;
    m_CursorHint = IndexOf(m_Cursor);
    return m_CursorHint;
}

bool TCustomEDFplusAnnotationList::First() {
    m_Status.Clear();
    return SetCursorIndex(0);
}

bool TCustomEDFplusAnnotationList::Last() {
    m_Status.Clear();
    // An empty list gives index -1, which SetCursorIndex refuses.
    return SetCursorIndex(AnnotationCount() - 1);
}

bool TCustomEDFplusAnnotationList::Next() {
    m_Status.Clear();
    const std::int32_t index = CursorIndex();
    // No current annotation, which includes one that is not found in the list any more, is
    // reported as NoCurrent. Running off the end returns false with an empty status.
    if (index < 0) {
        m_Cursor = nullptr;
        m_Status.Include(TTALStatus::NoCurrent);
        return false;
    }
    return SetCursorIndex(index + 1);
}

bool TCustomEDFplusAnnotationList::Prior() {
    m_Status.Clear();
    const std::int32_t index = CursorIndex();
    if (index < 0) {
        m_Cursor = nullptr;
        return false;
    }
    // Tells "already at the first" from "no cursor": the cursor stays on the first annotation and
    // NoPrevious is set.
    if (index == 0) {
        m_Status.Include(TTALStatus::NoPrevious);
        return false;
    }
    return SetCursorIndex(index - 1);
}

bool TCustomEDFplusAnnotationList::FindFirstAtOrAfter(TExtended x) {
    m_Status.Clear();
    // Taken again inside SetCursorIndex, so this lock has to be recursive.
    std::lock_guard lock(m_AnnotationLock);
    std::size_t low = 0;
    std::size_t high = m_Annotations.size();
    // Finds the first onset that is not below x, which requires a sorted list. For onsets 1, 3, 3,
    // 7 and x = 3 the range shrinks from [0,4) to [0,2), [0,1) and ends at 1, the first of the
    // equal ones. If all onsets are smaller, low ends at the size and the cursor does not move.
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        if (m_Annotations[middle]->Onset() < x)
            low = middle + 1;
        else
            high = middle;
    }
    return SetCursorIndex(static_cast<std::int32_t>(low));
}

// ---------------------------------------------------------------------------------------------
// Annotations

void TCustomEDFplusAnnotationList::ClearAnnotations() {
    std::lock_guard lock(m_AnnotationLock);
    m_Annotations.clear();
    m_SortedCount = 0;
    m_ModifiedAnnotations = 0;
    // The cursor and the saved cursors point into the annotations just destroyed, so they have to
    // go with them.
    m_Cursor = nullptr;
    m_CursorHint = -1;
    m_CursorStack.clear();
}

void TCustomEDFplusAnnotationList::ClearBlocks() {
    std::lock_guard lock(m_BlockLock);
    m_Blocks.clear();
    // The remembered answer applied to the old blocks and must be worked out again.
    m_AllBlocksLoaded = false;
}

void TCustomEDFplusAnnotationList::Clear() {
    ClearAnnotations();
    ClearBlocks();
}

std::int32_t TCustomEDFplusAnnotationList::Add(std::int32_t record, const std::string& text,
                                               std::int32_t signalOrdinal, TExtended duration,
                                               TExtended onset) {
    // Program-made texts must be free of bytes 0, 20 and 21. The decoder calls AddAnnotation
    // directly with its own, laxer check.
    return AddAnnotation(record, text, signalOrdinal, duration, onset, TextFitsIntoTAL(text));
}

std::int32_t TCustomEDFplusAnnotationList::AddAnnotation(std::int32_t record,
                                                         const std::string& text,
                                                         std::int32_t signalOrdinal,
                                                         TExtended duration, TExtended onset,
                                                         bool textAccepted) {
    m_Status.Clear();
    TEDFPlusAnnotationDataBlock* block = nullptr;
    // Block is virtual and may load the record, which adds that record's stored annotations. It
    // therefore runs before the new annotation is appended. A record without a block, a refused
    // text or an onset or duration out of range ends in NotAdded and -1.
    if (textAccepted && InTALRange(onset) && InTALRange(duration))
        block = Block(record);
    if (!block) {
        m_Status.Include(TTALStatus::NotAdded);
        return -1;
    }
    std::int32_t index = 0;
    {
        std::lock_guard lock(m_AnnotationLock);
        m_Annotations.push_back(std::make_unique<TEDFPlusAnnotation>(
            this, record, text, signalOrdinal, duration, onset));
        index = static_cast<std::int32_t>(m_Annotations.size()) - 1;
        m_Annotations.back()->m_Index = index;
        // The annotation's initial state did not pass through SetModified, so it has to be counted
        // here.
        if (m_Annotations.back()->Modified())
            ++m_ModifiedAnnotations;
    }
    block->SetModified(true);
    // Within an update, sorting waits for EndUpdate, so adding many annotations costs one sort
    // instead of one for each.
    if (!Updating())
        Sort();
    return index;
}

TEDFPlusAnnotation* TCustomEDFplusAnnotationList::Annotation(std::int32_t i) const {
    return LockedItemAt(m_AnnotationLock, m_Annotations, i);
}

std::int32_t TCustomEDFplusAnnotationList::AnnotationCount() const {
    return LockedItemCount(m_AnnotationLock, m_Annotations);
}

std::int32_t TCustomEDFplusAnnotationList::IndexOf(const TEDFPlusAnnotation* annotation) const {
    if (!annotation || annotation->List() != this)
        return -1;
    std::lock_guard lock(m_AnnotationLock);
    // The list keeps every annotation's position in it up to date.
    const std::int32_t i = annotation->m_Index;
    // The stored position is confirmed against the list before it is used, so the lookup needs no
    // search.
    if (i >= 0 && i < static_cast<std::int32_t>(m_Annotations.size()) &&
        m_Annotations[static_cast<std::size_t>(i)].get() == annotation)
        return i;
    return -1;
}

std::int32_t TCustomEDFplusAnnotationList::MinAnnotationRecord() const {
    std::lock_guard lock(m_AnnotationLock);
    // -1 stands for "none yet" and is also the result for an empty list, which First uses to tell
    // that nothing is loaded.
    std::int32_t result = -1;
    for (const auto& a : m_Annotations)
        if (result < 0 || a->RecordIndex() < result)
            result = a->RecordIndex();
    return result;
}

std::int32_t TCustomEDFplusAnnotationList::MaxAnnotationRecord() const {
    std::lock_guard lock(m_AnnotationLock);
    std::int32_t result = -1;
    for (const auto& a : m_Annotations)
        result = std::max(result, a->RecordIndex());
    return result;
}

void TCustomEDFplusAnnotationList::Sort() {
    std::lock_guard lock(m_AnnotationLock);
    // The first m_SortedCount annotations are known to be in order; new ones stand behind them.
    // With 0 the whole list is sorted, and so it is when merging finds that it cannot keep the
    // order.
    const std::size_t sorted = std::min(m_SortedCount, m_Annotations.size());
    if (sorted == m_Annotations.size() && sorted > 0)
        return; // nothing appended, nothing changed
    if (sorted == 0 || !MergeAppended(sorted))
        SortAll();
    // The cursor still points to the same annotation, but its position may have changed.
    m_CursorHint = -1;
}

void TCustomEDFplusAnnotationList::SortAll() {
    auto& items = m_Annotations;
    // The tolerance of "equal onsets" is not transitive, so it cannot drive a sort directly:
    // sort by exact onset, then order each run of neighbours that are equal within resolution
    // by sequence. The result is a well-defined order for any input.
    std::stable_sort(items.begin(), items.end(),
                     [](const auto& a, const auto& b) { return a->Onset() < b->Onset(); });
    bool inexact = false;
    std::size_t runStart = 0;
    // The loop runs one past the end to close the last run. Onsets 5, 5, 2 with sequences 1, 0, 0
    // are first ordered 2, 5, 5; at i = 3 the run [1,3) is sorted by sequence, so the 5 with
    // sequence 0 comes before the one with 1.
    for (std::size_t i = 1; i <= items.size(); ++i) {
        if (i < items.size() && TALValuesEqual(items[i - 1]->Onset(), items[i]->Onset())) {
            inexact = inexact || items[i - 1]->Onset() != items[i]->Onset();
            continue;
        }
        if (i - runStart > 1)
            std::stable_sort(items.begin() + static_cast<std::ptrdiff_t>(runStart),
                             items.begin() + static_cast<std::ptrdiff_t>(i),
                             [](const auto& a, const auto& b) {
                                 return SequenceBefore(a->Sequence(), b->Sequence());
                             });
        runStart = i;
    }
    // Items have moved, and IndexOf relies on each annotation knowing its place.
    RenumberFrom(0);
    // Runs of onsets that are equal within resolution but not exactly are ordered as a whole,
    // so a merge cannot place new annotations among them: such a list is always sorted whole.
    m_SortedCount = inexact ? 0 : items.size();
}

bool TCustomEDFplusAnnotationList::MergeAppended(std::size_t sorted) {
    // With no two different onsets equal within resolution, the runs of the whole sort hold
    // exactly equal onsets, so its order is the order by (onset, sequence), ties in list order
    // (sorted annotations before appended ones). The appended annotations are sorted so and
    // merged (stably) into the sorted ones from the first that follows the smallest of them.
    auto& items = m_Annotations;
    const auto before = [](const std::unique_ptr<TEDFPlusAnnotation>& a,
                           const std::unique_ptr<TEDFPlusAnnotation>& b) {
        if (a->Onset() != b->Onset())
            return a->Onset() < b->Onset();
        return SequenceBefore(a->Sequence(), b->Sequence());
    };
    // Sort calls this with at least one sorted and one appended item, so middle can be
    // dereferenced.
    const auto middle = items.begin() + static_cast<std::ptrdiff_t>(sorted);
    std::stable_sort(middle, items.end(), before);
    // Sorted onsets 1, 4, 9 with 6 and 3 appended: the tail becomes 3, 6, the first item after 3
    // is at index 1, and only 4, 9 are merged with 3, 6. Index 0 keeps its place, so renumbering
    // starts at 1.
    const auto from = std::upper_bound(items.begin(), middle, *middle, before);
    std::inplace_merge(from, middle, items.end(), before);
    const auto first = static_cast<std::size_t>(from - items.begin());
    RenumberFrom(first);
    // An appended onset that differs from a neighbour's but counts as equal to it makes a run
    // that the whole sort orders by sequence: then the whole list is sorted (from any order of
    // its items, the whole sort gives the same result).
    for (std::size_t i = first == 0 ? 1 : first; i < items.size(); ++i) {
        // Neighbours before the merged part have not changed. The pair that straddles its start
        // has, which is why the loop compares with i - 1.
        const TExtended a = items[i - 1]->Onset();
        const TExtended b = items[i]->Onset();
        if (a != b && TALValuesEqual(a, b))
            return false;
    }
    // Set only on success; after a false return SortAll decides the count.
    m_SortedCount = items.size();
    return true;
}

void TCustomEDFplusAnnotationList::RenumberFrom(std::size_t from) {
    // Expects the caller to hold m_AnnotationLock, as both sorting methods do under Sort.
    for (std::size_t i = from; i < m_Annotations.size(); ++i)
        m_Annotations[i]->m_Index = static_cast<std::int32_t>(i);
}

void TCustomEDFplusAnnotationList::OnAnnotationOrderChanged(const TEDFPlusAnnotation* annotation) {
    std::lock_guard lock(m_AnnotationLock);
    // A change to an appended annotation does no harm, because the next Sort has yet to place it.
    // A change within the sorted part voids that part, so everything is sorted again.
    if (annotation->m_Index < 0 || static_cast<std::size_t>(annotation->m_Index) < m_SortedCount)
        m_SortedCount = 0;
}

void TCustomEDFplusAnnotationList::CountModified(const TEDFPlusAnnotation* annotation, int change) {
    // Only annotations that stand in the list count (an annotation made elsewhere for this list
    // has no position in it).
    if (annotation->m_Index >= 0)
        m_ModifiedAnnotations += change;
}

void TCustomEDFplusAnnotationList::BeginUpdate() {
    ++m_UpdateCount;
}

void TCustomEDFplusAnnotationList::EndUpdate() {
    int count = m_UpdateCount.load();
    // Lowers the counter but not below zero, even with several threads. On success count still
    // holds the old value: 2 becomes 1 without sorting, 1 becomes 0 and sorts, and a surplus call
    // finds 0 and does nothing.
    while (count > 0 && !m_UpdateCount.compare_exchange_weak(count, count - 1)) {
    }
    if (count == 1)
        Sort();
}

bool TCustomEDFplusAnnotationList::RecordAnnotationsModified(std::int32_t record) const {
    // The counter answers the common case at once. Without it, each block asked whether it is
    // modified would scan the whole list.
    if (m_ModifiedAnnotations.load() <= 0)
        return false;
    std::lock_guard lock(m_AnnotationLock);
    return std::any_of(m_Annotations.begin(), m_Annotations.end(), [record](const auto& a) {
        return a->RecordIndex() == record && a->Modified();
    });
}

void TCustomEDFplusAnnotationList::ClearRecordAnnotationsModified(std::int32_t record) {
    if (m_ModifiedAnnotations.load() <= 0)
        return;
    std::lock_guard lock(m_AnnotationLock);
    for (auto& a : m_Annotations)
        if (a->RecordIndex() == record)
            a->SetModified(false);
}

void TCustomEDFplusAnnotationList::OnAnnotationOnsetChanged() {
    // While an update is open the sort is left to EndUpdate. Loops that change onsets depend on
    // this, since sorting would move items under them.
    if (!Updating())
        Sort();
}

void TCustomEDFplusAnnotationList::ReportTALError(TEDFPlusAnnotationDataBlock* block,
                                                  std::int32_t record, TTALStatus kind,
                                                  const std::string& text,
                                                  std::int32_t signalOrdinal) {
    // The block records the error before the handler is called, so the handler sees it among the
    // block's errors. Either of the two may be absent.
    if (block)
        block->IncludeError(signalOrdinal, kind);
    if (m_OnTALError)
        m_OnTALError(*this, block, record, kind, text, signalOrdinal);
}

// ---------------------------------------------------------------------------------------------
// Blocks

void TCustomEDFplusAnnotationList::SetBlockCapacity(std::int32_t n, bool rounded) {
    if (n < 0)
        return;
    // Capping n keeps the arithmetic below from being driven by a record index that could not be
    // stored anyway.
    n = std::min(n, MaxTALRecordIndex + 1);
    std::lock_guard lock(m_BlockLock);
    if (n < m_BlockCapacity)
        return;
    // Rounded requests grow in steps of 1024 so that adding records one by one seldom reallocates:
    // 5 gives 1025, and 1025 gives 2049. The capacity does not shrink.
    m_BlockCapacity = rounded ? (n + 1023) / 1024 * 1024 + 1 : n + 1;
    m_Blocks.reserve(static_cast<std::size_t>(m_BlockCapacity));
}

TEDFPlusAnnotationDataBlock* TCustomEDFplusAnnotationList::StoredBlock(std::int32_t i) const {
    // Returns what is in memory and loads nothing; a gap gives nullptr just as an index outside
    // does. Code that wants the record loaded calls the virtual Block.
    return LockedItemAt(m_BlockLock, m_Blocks, i);
}

std::int32_t TCustomEDFplusAnnotationList::StoredBlockCount() const {
    return LockedItemCount(m_BlockLock, m_Blocks);
}

TEDFPlusAnnotationDataBlock* TCustomEDFplusAnnotationList::Block(std::int32_t i) {
    return StoredBlock(i);
}

std::int32_t TCustomEDFplusAnnotationList::BlockCount() {
    return StoredBlockCount();
}

bool TCustomEDFplusAnnotationList::BlockExists(std::int32_t i) const {
    return StoredBlock(i) != nullptr;
}

bool TCustomEDFplusAnnotationList::AddBlock(std::int32_t record, TExtended onset) {
    if (record < 0 || record > MaxTALRecordIndex)
        return false;
    std::lock_guard lock(m_BlockLock);
    SetBlockCapacity(record + 1, true);
    if (static_cast<std::int32_t>(m_Blocks.size()) <= record) {
        // Adding record 5 to a list of 3 leaves entries 3 and 4 empty, so the list is not complete
        // any more. Adding record 3 leaves no gap and the flag stands.
        if (static_cast<std::int32_t>(m_Blocks.size()) < record)
            m_AllBlocksLoaded = false; // gaps appear
        m_Blocks.resize(static_cast<std::size_t>(record) + 1);
    }
    auto& entry = m_Blocks[static_cast<std::size_t>(record)];
    // An existing block is kept with its errors and flags and just gets the onset; a NaN onset
    // changes nothing in it.
    if (entry)
        entry->SetOnset(onset);
    else
        entry = std::make_unique<TEDFPlusAnnotationDataBlock>(this, record, onset);
    return true;
}

bool TCustomEDFplusAnnotationList::AllBlocksLoaded() {
    // Only a positive answer is remembered. While blocks are missing, each call looks again.
    if (m_AllBlocksLoaded)
        return true;
    const std::int32_t n = BlockCount();
    for (std::int32_t i = 0; i < n; ++i)
        if (!StoredBlock(i))
            return false;
    m_AllBlocksLoaded = true;
    return true;
}

bool TCustomEDFplusAnnotationList::BlockContains(const TEDFPlusAnnotationDataBlock& block,
                                                 TExtended x) const {
    // Without a positive record duration a block has no extent, so it contains nothing.
    if (!(m_RecordDuration > 0) || std::isnan(block.Onset()) || std::isnan(x))
        return false;
    // Compared in single precision, with the start included and the end left to the next record.
    // For a block at 10 lasting 1, x = 10.5 is inside, while 10.9995 lies within about 0.0011 of
    // the end 11 and counts as being at the end.
    const float start = ToSingle(block.Onset());
    const float end = ToSingle(block.Onset() + m_RecordDuration);
    const float value = ToSingle(x);
    if (!(start <= value && value <= end))
        return false;
    const float smaller = std::fmin(std::fabs(value), std::fabs(end));
    const bool atEnd = std::fabs(value - end) <= std::fmax(1e-4f, 1e-4f * smaller);
    return !atEnd;
}

void TCustomEDFplusAnnotationList::SetRecordDuration(TExtended duration) {
    if (duration != m_RecordDuration)
        m_RecordDuration = duration;
}

bool TCustomEDFplusAnnotationList::IsContinuous() {
    const std::int32_t n = BlockCount();
    TExtended previousOnset = NaN;
    std::int32_t previousIndex = -1;
    for (std::int32_t i = 0; i < n; ++i) {
        const auto* block = Block(i);
        if (!block || std::isnan(block->Onset()))
            continue;
        // Blocks that are missing or have no onset are bridged by their number: with a duration of
        // 1 and onset 0 in record 0, record 2 must start at 2 even if record 1 is unknown.
        if (previousIndex >= 0 &&
            !TALValuesEqual(block->Onset(), previousOnset + (i - previousIndex) * m_RecordDuration))
            return false;
        previousOnset = block->Onset();
        previousIndex = i;
    }
    return true;
}

bool TCustomEDFplusAnnotationList::IsOrdered() {
    const std::int32_t n = BlockCount();
    // The first onset therefore has to be above -1. The negated comparison makes a block without
    // an onset count as out of order.
    TExtended previous = -1;
    for (std::int32_t i = 0; i < n; ++i) {
        const auto* block = Block(i);
        if (!block)
            continue;
        if (!(block->Onset() > previous))
            return false;
        previous = block->Onset();
    }
    return true;
}

void TCustomEDFplusAnnotationList::Reload() {
    Clear();
}

std::int32_t TCustomEDFplusAnnotationList::BlockAt(TExtended x) {
    const std::int32_t n = BlockCount();
    std::int32_t lastVisited = -1;
    for (std::int32_t i = 0; i < n; ++i) {
        const auto* block = Block(i);
        if (!block || std::isnan(block->Onset()))
            continue; // a block that cannot be had (or has no onset) cannot answer
        lastVisited = i;
        if (m_RecordDuration > 0 && BlockContains(*block, x))
            return i;
        // With blocks at 0 and 10 of duration 1, x = 5 lies in the gap: block 0 is passed, block 1
        // starts later, and the answer is 0. An x before the first block also gives 0, and one
        // after the last block gives the last.
        if (x >= block->Onset()) {
            if (i == n - 1)
                return i;
            continue;
        }
        return i == 0 ? 0 : i - 1;
    }
    // Reached when the final blocks could not answer: the last block with an onset is taken, or -1
    // when no block had one.
    return lastVisited;
}

std::int32_t TCustomEDFplusAnnotationList::BlockAtTime(const common::IHPDateTime& time) {
    // Onsets count from the start time, so without one a point in time cannot be placed.
    if (!m_StartTime)
        return -1;
    return BlockAt(time.SecondsSince(*m_StartTime));
}

bool TCustomEDFplusAnnotationList::AssignAnnotationsToBlocks() {
    m_Status.Clear();
    SaveCursor();
    // First and Next may load records on the way, so the walk covers annotations that were not in
    // memory when it began.
    bool ok = First();
    while (ok) {
        TEDFPlusAnnotation* annotation = Current();
        const std::int32_t record = BlockAt(annotation->Onset());
        if (record < 0) {
            // The status is set after the cursor is restored and cleared, so that the reason is
            // what the caller finds. Annotations handled before the failure keep their new record.
            RestoreCursor();
            m_Status.Clear();
            m_Status.Include(TTALStatus::BeforeFirstBlock);
            return false;
        }
        annotation->SetRecordIndex(record);
        ok = Next();
    }
    RestoreCursor();
    m_Status.Clear();
    return true;
}

common::IHPDateTimePtr TCustomEDFplusAnnotationList::FirstAnnotationTime() {
    SaveCursor();
    common::IHPDateTimePtr result;
    if (First())
        result = Current()->TimeStamp();
    RestoreCursor();
    // With no annotation to ask, the answer is a copy of the start time.
    return result ? result : common::CloneHPDateTime(m_StartTime);
}

common::IHPDateTimePtr TCustomEDFplusAnnotationList::LatestEnd() {
    SaveCursor();
    bool found = false;
    TExtended latest = 0;
    for (bool ok = First(); ok; ok = Next()) {
        // The last annotation need not end last: one at 5 lasting 30 ends at 35, after one at 20
        // lasting 10. So all of them are visited.
        const TExtended end = Current()->Onset() + Current()->Duration();
        if (!found || end > latest)
            latest = end;
        found = true;
    }
    RestoreCursor();
    if (!found || !m_StartTime)
        return common::CloneHPDateTime(m_StartTime);
    return common::MakeHPDateTime(*m_StartTime, latest);
}

// ---------------------------------------------------------------------------------------------
// SetStartTime

bool TCustomEDFplusAnnotationList::KeptBlocksContinuous(std::size_t firstKept) const {
    // Does the test of IsContinuous on stored blocks alone, from firstKept on. That block must
    // exist, which the caller has checked, and the block lock must be held.
    TExtended previousOnset = m_Blocks[firstKept]->Onset();
    std::size_t previousIndex = firstKept;
    for (std::size_t i = firstKept + 1; i < m_Blocks.size(); ++i) {
        if (!m_Blocks[i] || std::isnan(m_Blocks[i]->Onset()))
            continue;
        if (!TALValuesEqual(m_Blocks[i]->Onset(),
                            previousOnset +
                                static_cast<TExtended>(i - previousIndex) * m_RecordDuration))
            return false;
        previousOnset = m_Blocks[i]->Onset();
        previousIndex = i;
    }
    return true;
}

std::size_t TCustomEDFplusAnnotationList::BlocksToPutInFront(TExtended shift, std::size_t firstKept,
                                                             std::size_t removeTo) const {
    const TEDFPlusAnnotationDataBlock* block0 =
        firstKept < m_Blocks.size() ? m_Blocks[firstKept].get() : nullptr;
    // No block remains at the front, so one new block is made to carry the start.
    if (!block0)
        return 1;
    // Records with gaps between them need not be filled up to the first; one block at the new
    // start is enough, or none when the first onset equals the size of the shift.
    if (!KeptBlocksContinuous(firstKept))
        return TALValuesEqual(std::fabs(shift), block0->Onset()) ? 0 : 1;
    // The smallest u >= 0 with onset <= u x RecordDuration + shift.
    const TExtended steps = std::ceil((block0->Onset() - shift) / m_RecordDuration);
    if (!(steps > 0))
        return 0;
    const TExtended kept = static_cast<TExtended>(m_Blocks.size() - removeTo);
    // Checked before the conversion to an integer, which would be undefined for a huge value.
    // Written as a negation so that NaN is refused too.
    if (!(steps <= MaxTALBlocksInserted && steps + kept <= MaxTALRecordIndex + 1.0L))
        throw EEDFplusTAL("Unable to perform requested operation");
    auto insert = static_cast<std::size_t>(steps);
    // The division may have rounded up past an exact fit; a block is dropped while one fewer still
    // reaches the first onset.
    while (insert > 0 &&
           block0->Onset() <= static_cast<TExtended>(insert - 1) * m_RecordDuration + shift)
        --insert;
    return insert;
}

void TCustomEDFplusAnnotationList::ShiftOnsets(TExtended shift, bool positiveDuration) {
    {
        std::lock_guard lock(m_BlockLock);
        // Without a positive duration block 0 is not shifted and keeps standing at the start.
        for (std::size_t i = positiveDuration ? 0 : 1; i < m_Blocks.size(); ++i)
            if (m_Blocks[i])
                m_Blocks[i]->SetOnset(m_Blocks[i]->Onset() - shift);
    }
    std::lock_guard lock(m_AnnotationLock);
    // Must run inside an update. SetOnset would otherwise sort at each step and move items in the
    // vector this loop walks through.
    for (auto& annotation : m_Annotations)
        annotation->SetOnset(annotation->Onset() - shift);
}

void TCustomEDFplusAnnotationList::PutBlocksInFront(std::size_t count, TExtended firstOnset,
                                                    bool positiveDuration) {
    std::lock_guard lock(m_BlockLock);
    if (count > 0) {
        std::vector<std::unique_ptr<TEDFPlusAnnotationDataBlock>> front;
        front.reserve(count);
        for (std::size_t k = 0; k < count; ++k)
            front.push_back(std::make_unique<TEDFPlusAnnotationDataBlock>(
                this, static_cast<std::int32_t>(k),
                k == 0 ? firstOnset : static_cast<TExtended>(k) * m_RecordDuration));
        // The blocks are moved, since unique pointers cannot be copied. Their owners change place,
        // but the blocks stay at the same addresses.
        m_Blocks.insert(m_Blocks.begin(), std::make_move_iterator(front.begin()),
                        std::make_move_iterator(front.end()));
    }
    // Blocks are indexed by record: renumber them after removing and inserting.
    for (std::size_t i = 0; i < m_Blocks.size(); ++i)
        if (m_Blocks[i])
            m_Blocks[i]->SetRecordIndex(static_cast<std::int32_t>(i));
    if (!positiveDuration || m_Blocks.empty() || !m_Blocks[0] || std::isnan(m_Blocks[0]->Onset()))
        return;
    // Keeps records from overlapping after the insertion. With three new blocks of duration 4 in
    // front, the old block 0 was shifted to 10 but is record 3, so it is raised to 12; onsets that
    // are already later stay.
    const TExtended base = m_Blocks[0]->Onset();
    for (std::size_t k = 1; k < m_Blocks.size(); ++k) {
        auto& block = m_Blocks[k];
        const TExtended earliest = base + static_cast<TExtended>(k) * m_RecordDuration;
        if (block && block->Onset() < earliest)
            block->SetOnset(earliest);
    }
}

void TCustomEDFplusAnnotationList::SetStartTime(const common::IHPDateTimePtr& startTime) {
    m_Status.Clear();
    if (!startTime)
        return;
    if (m_StartTime && startTime->Compare(*m_StartTime, common::THPCompareOperator::Equal))
        return;
    // With no earlier start or no records there is nothing to convert: onsets already present are
    // taken as counting from the new start.
    if (!m_StartTime || BlockCount() == 0) {
        m_StartTime = common::CloneHPDateTime(startTime);
        return;
    }
    // Positive when the start moves later, in which case onsets become smaller.
    const TExtended shift = startTime->SecondsSince(*m_StartTime);
    // Every block is fetched first (the file-backed list loads them), so that what follows works
    // on records whose onsets still count from the old start.
    const std::int32_t count = BlockCount();
    for (std::int32_t i = 0; i < count; ++i)
        (void)Block(i);
    const auto* first = StoredBlock(0);
    // The first block's own onset, possibly a fraction of a second, is given to the first block
    // put in front, because the original may be removed below.
    const TExtended rememberedOnset = first ? first->Onset() : NaN;

    SaveCursor();
    const bool haveAnnotation = First();
    const TExtended firstOnset = haveAnnotation ? Current()->Onset() : 0;
    RestoreCursor();
    // Refuses a start later than the first annotation, whose onset would become negative. Equality
    // within resolution is allowed.
    if (shift > 0 && haveAnnotation && firstOnset < shift && !TALValuesEqual(firstOnset, shift))
        throw EEDFplusTAL("Unable to perform requested operation");

    const bool positiveDuration = m_RecordDuration > 0;
    std::lock_guard blockLock(m_BlockLock);
    // Blocks that would start before the new start go: [removeFrom, removeTo).
    const std::size_t removeFrom = positiveDuration ? 0 : 1;
    std::size_t removeTo = removeFrom;
    // Stops at the first gap, at a block without an onset, or at one that starts no earlier than
    // the new start.
    while (removeTo < m_Blocks.size() && m_Blocks[removeTo] && m_Blocks[removeTo]->Onset() < shift)
        ++removeTo;
    // Judged on the blocks that remain.
    const std::size_t insert =
        positiveDuration ? BlocksToPutInFront(shift, removeFrom == 0 ? removeTo : 0, removeTo) : 0;

    // The refusals above come before this point, so a refused start leaves the onsets and the
    // start time unchanged. The open update holds back sorting while onsets are shifted one by
    // one.
    TUpdateScope update(*this);
    if (removeTo > removeFrom)
        m_Blocks.erase(m_Blocks.begin() + static_cast<std::ptrdiff_t>(removeFrom),
                       m_Blocks.begin() + static_cast<std::ptrdiff_t>(removeTo));
    ShiftOnsets(shift, positiveDuration);
    PutBlocksInFront(insert, rememberedOnset, positiveDuration);
    (void)AssignAnnotationsToBlocks();
    const TTALStatusSet assignStatus = m_Status;
    m_StartTime = common::CloneHPDateTime(startTime);
    m_Status = assignStatus;
}

// ---------------------------------------------------------------------------------------------
// Decoding and encoding

bool TCustomEDFplusAnnotationList::DecodeRecord(std::int32_t record, const std::uint8_t* bytes,
                                                std::int32_t signalOrdinal, std::size_t length) {
    m_Status.Clear();
    // The NaN creates the block without an onset, or leaves the onset of an existing one; the
    // time-keeping TAL supplies it later. A true result means the record was taken in, even if
    // TALs had errors; those are in m_Status.
    if (!AddBlock(record, NaN))
        return false;
    TEDFPlusAnnotationDataBlock* block = StoredBlock(record);
    if (!block)
        return false;
    block->ClearSignalErrors(signalOrdinal);
    // The annotations this decoding adds: they are appended (sorting is suspended meanwhile), so
    // they are the ones from this position on when it ends.
    std::vector<TEDFPlusAnnotation*> added;
    const auto appendedFrom = static_cast<std::size_t>(AnnotationCount());
    {
        TUpdateScope update(*this);
        std::size_t position = 0;
        std::int32_t talIndex = 0;
        // Zero bytes end a TAL and also pad the area. In "+0", 20, 20, 0, "+5", 20, "Spike", 20,
        // 0, 0 this loop finds the TALs with index 0 and 1 and skips the last zero.
        while (bytes != nullptr && position < length) {
            if (bytes[position] == 0) {
                ++position;
                continue;
            }
            std::size_t end = position;
            while (end < length && bytes[end] != 0)
                ++end;
            const std::string tal(reinterpret_cast<const char*>(bytes) + position, end - position);
            // No zero byte before the end of the area: the TAL may be truncated, so it is reported
            // and not decoded.
            if (end == length) {
                ReportTALError(block, record, TTALStatus::MissingTerminator, tal, signalOrdinal);
                break;
            }
            position = end + 1;
            // A TAL that fails ends the decoding of this area. Annotations from the TALs before it
            // stay in the list.
            if (!DecodeTAL(*block, tal, talIndex, signalOrdinal))
                break;
            ++talIndex;
        }
        // Pointers are collected before the update scope closes, because the sort it triggers
        // invalidates positions. The record is compared because the error handler may have added
        // annotations elsewhere.
        std::lock_guard lock(m_AnnotationLock);
        for (std::size_t i = appendedFrom; i < m_Annotations.size(); ++i)
            if (m_Annotations[i]->RecordIndex() == record)
                added.push_back(m_Annotations[i].get());
    }
    block->SetDecoded(true);
    // The record's annotations become unmodified: those just decoded here, and (only when
    // other annotations of the list are still modified) any others of the record.
    for (auto* annotation : added)
        annotation->SetModified(false);
    // Clears the mark AddAnnotation and SetOnset left on the block. It comes after the loop above,
    // so the search through the whole list is skipped when no modified annotation remains.
    block->SetModified(false);
    // These are the errors of the whole record, including those of its other annotation signals.
    m_Status = block->Errors();
    return true;
}

bool TCustomEDFplusAnnotationList::DecodeTAL(TEDFPlusAnnotationDataBlock& block,
                                             const std::string& tal, std::int32_t talIndex,
                                             std::int32_t signalOrdinal) {
    // "+5", 21, "2.5", 20, "Spike", 20, "Eye", 20 gives two annotations at onset 5 lasting 2.5. An
    // error passed through fail stops the decoding of the record's area; one reported directly is
    // noted and decoding goes on with the value as read.
    const std::int32_t record = block.RecordIndex();
    auto fail = [&](TTALStatus kind, const std::string& text) {
        ReportTALError(&block, record, kind, text, signalOrdinal);
        return false;
    };
    const std::size_t onsetEnd = tal.find_first_of("\x14\x15");
    if (onsetEnd == std::string::npos || tal.back() != TALSeparator)
        return fail(TTALStatus::Malformed, tal);

    const std::string onsetText = common::Trim(std::string_view(tal).substr(0, onsetEnd));
    TExtended onset = 0;
    // The first test refuses an empty text, so looking at its first character is allowed. The sign
    // is mandatory.
    if (!HasOnlyNumberCharacters(onsetText) || (onsetText[0] != '+' && onsetText[0] != '-') ||
        !ReadNumber(onsetText, onset) || !InTALRange(onset))
        return fail(TTALStatus::BadOnset, onsetText);
    if (HasExponent(onsetText))
        ReportTALError(&block, record, TTALStatus::BadOnset, onsetText, signalOrdinal);

    // A TAL that holds a byte 21 has a duration: the text after the onset up to the next byte
    // 20. Only that field has to be a number; the texts after it are whatever stands between the
    // following bytes 20, bytes 21 included. (A byte 21 in a TAL whose onset ends at a byte 20
    // therefore makes the first text the duration, which then fails unless it is a number.)
    bool hasDuration = false;
    TExtended duration = 0;
    std::size_t textsStart = onsetEnd + 1;
    if (tal.find(TALDuration, onsetEnd) != std::string::npos) {
        hasDuration = true;
        // The TAL ends in byte 20, and when the onset ends at one a byte 21 follows it, so a
        // byte 20 stands after the onset's end.
        const std::size_t durationEnd = tal.find(TALSeparator, onsetEnd + 1);
        const std::string durationText =
            common::Trim(std::string_view(tal).substr(onsetEnd + 1, durationEnd - onsetEnd - 1));
        if (!HasOnlyNumberCharacters(durationText) || !ReadNumber(durationText, duration) ||
            !InTALRange(duration))
            return fail(TTALStatus::BadDuration, durationText);
        // A sign or an exponent is reported, yet the number is still used as the duration.
        if (durationText.find_first_of("+-Ee") != std::string::npos)
            ReportTALError(&block, record, TTALStatus::BadDuration, durationText, signalOrdinal);
        textsStart = durationEnd + 1;
    }

    std::size_t position = textsStart;
    std::int32_t textIndex = 0;
    while (position < tal.size()) {
        // The separator is certain to be found, because the TAL was checked to end in one; the
        // search therefore cannot yield npos.
        const std::size_t end = tal.find(TALSeparator, position);
        const std::string text =
            common::Trim(std::string_view(tal).substr(position, end - position));
        position = end + 1;
        if (talIndex == 0 && textIndex == 0) {
            ++textIndex;
            // In signal 0 the first text of the first TAL is the time-keeping mark and must be
            // empty and without a duration. In other signals it is an ordinary annotation: an
            // empty one is reported but still added.
            if (signalOrdinal == 0) {
                if (!text.empty() || hasDuration)
                    return fail(TTALStatus::NoTimeKeepingTAL, tal);
                continue;
            }
            if (text.empty() && !hasDuration)
                ReportTALError(&block, record, TTALStatus::EmptyFirstAnnotation, tal,
                               signalOrdinal);
            const std::int32_t index =
                AddAnnotation(record, text, signalOrdinal, duration, onset, TextReadFromTAL(text));
            // The index is good here because DecodeRecord holds sorting back. Sequence 0 puts this
            // text first among annotations of equal onset.
            if (auto* annotation = Annotation(index))
                annotation->SetSequence(talIndex);
            continue;
        }
        ++textIndex;
        const std::int32_t index =
            AddAnnotation(record, text, signalOrdinal, duration, onset, TextReadFromTAL(text));
        if (auto* annotation = Annotation(index))
            annotation->SetSequence(index);
    }
    // The record's onset is taken over only once its whole first TAL has been accepted.
    if (talIndex == 0 && signalOrdinal == 0)
        block.SetOnset(onset);
    return true;
}

namespace {

// One annotation as the encoder writes it.
struct TTALItem {
    TExtended Onset;
    TExtended Duration;
    std::string Text;
};

// Writes the TALs of items (in list order) into an area of length bytes; with timeKeeping the
// time-keeping TAL of blockOnset comes first. Items of equal onset and duration share a TAL. A
// text holding byte 21 is written into a TAL with a duration field (0 when it has none), where
// the decoder reads it back whole; so it never joins the time-keeping TAL. False when the TALs
// do not all fit: the area then holds those that fitted and the part of the first one that did
// not, which overflow receives (when given). When everything fitted the rest of the area is 0.
bool WriteTALs(bool timeKeeping, TExtended blockOnset, const std::vector<TTALItem>& items,
               std::uint8_t* buffer, std::size_t length, std::string* overflow) {
    std::size_t written = 0;
    auto emit = [&](const std::string& tal) {
        // One byte more than the text, for the zero that ends a TAL. Since written does not exceed
        // length, the subtraction below cannot wrap around.
        const std::size_t need = tal.size() + 1;
        if (length - written < need) {
            // Leave what fits; the caller must not store this area.
            const std::size_t part = std::min(length - written, tal.size());
            if (part > 0)
                std::memcpy(buffer + written, tal.data(), part);
            written += part;
            if (overflow)
                *overflow = tal;
            return false;
        }
        std::memcpy(buffer + written, tal.data(), tal.size());
        buffer[written + tal.size()] = 0;
        written += need;
        return true;
    };

    std::string current;
    bool haveCurrent = false;
    bool currentHasDurationField = false;
    TExtended currentOnset = 0;
    TExtended currentDuration = 0;
    if (timeKeeping) {
        // Onset 30 gives "+30", 20, 20. It is held back rather than written at once, because
        // annotations at the same onset without a duration may be joined to it.
        current = SignedGeneral(blockOnset, TimeKeepingDigits) + TALSeparator + TALSeparator;
        haveCurrent = true;
        currentOnset = blockOnset;
    }
    for (const auto& item : items) {
        const bool needsDurationField = HoldsDurationByte(item.Text);
        // For a record at 30, texts A and B at 30 without duration become "+30", 20, 20, "A", 20,
        // "B", 20, and C at 31 lasting 2 starts "+31", 21, "2", 20, "C", 20. Only the TAL in
        // progress can be joined, so items of equal onset and duration need to be neighbours to
        // share one.
        if (haveCurrent && TALValuesEqual(item.Onset, currentOnset) &&
            TALValuesEqual(item.Duration, currentDuration) &&
            (currentHasDurationField || !needsDurationField)) {
            current += item.Text;
            current += TALSeparator;
            continue;
        }
        if (haveCurrent && !emit(current))
            return false;
        current = SignedGeneral(item.Onset, AnnotationDigits);
        // The field is left out when there is no positive duration, unless the text holds byte 21
        // and needs the field to be read back whole.
        currentHasDurationField = item.Duration > 0 || needsDurationField;
        if (currentHasDurationField) {
            current += TALDuration;
            current += common::FloatToGeneralText(item.Duration > 0 ? item.Duration : 0,
                                                  AnnotationDigits, '.');
        }
        current += TALSeparator;
        current += item.Text;
        current += TALSeparator;
        haveCurrent = true;
        currentOnset = item.Onset;
        currentDuration = item.Duration;
    }
    if (haveCurrent && !emit(current))
        return false;
    // Clears what an earlier use left in the buffer; the decoder would otherwise read it as
    // further TALs.
    if (written < length)
        std::memset(buffer + written, 0, length - written);
    return true;
}

TTALItem ItemOf(const TEDFPlusAnnotation& a) {
    return {a.Onset(), a.Duration(), a.Text()};
}

} // namespace

std::vector<TEDFPlusAnnotation*>
TCustomEDFplusAnnotationList::SignalAnnotations(std::int32_t record,
                                                std::int32_t signalOrdinal) const {
    std::vector<TEDFPlusAnnotation*> result;
    std::lock_guard lock(m_AnnotationLock);
    // Keeps the list's time order, which lets WriteTALs join neighbours. The pointers remain owned
    // by the list.
    for (const auto& a : m_Annotations)
        if (a->RecordIndex() == record && a->SignalOrdinal() == signalOrdinal)
            result.push_back(a.get());
    return result;
}

bool TCustomEDFplusAnnotationList::EncodeRecord(std::int32_t record, std::uint8_t* buffer,
                                                std::int32_t signalOrdinal, std::size_t length) {
    m_Status.Clear();
    TEDFPlusAnnotationDataBlock* block = Block(record);
    if (!block)
        return false;
    block->ClearSignalErrors(signalOrdinal);
    // Signal 0 must carry the record's onset, and a missing or infinite one cannot be written as a
    // number. Other signals do not need it.
    if (signalOrdinal == 0 && !std::isfinite(block->Onset()))
        return false;

    std::vector<TTALItem> items;
    for (const auto* a : SignalAnnotations(record, signalOrdinal))
        items.push_back(ItemOf(*a));
    std::string overflow;
    const bool fits =
        WriteTALs(signalOrdinal == 0, block->Onset(), items, buffer, length, &overflow);
    // On failure the buffer holds incomplete content and must not be stored; the handler receives
    // the first TAL that did not fit.
    if (!fits)
        ReportTALError(block, record, TTALStatus::DoesNotFit, overflow, signalOrdinal);
    m_Status = block->Errors();
    return fits;
}

bool TCustomEDFplusAnnotationList::EncodeRecordFitting(std::int32_t record, std::uint8_t* buffer,
                                                       std::int32_t signalOrdinal,
                                                       std::size_t length,
                                                       std::vector<TEDFPlusAnnotation*>& left) {
    m_Status.Clear();
    left.clear();
    TEDFPlusAnnotationDataBlock* block = Block(record);
    if (!block)
        return false;
    block->ClearSignalErrors(signalOrdinal);
    const bool timeKeeping = signalOrdinal == 0;
    if (timeKeeping && !std::isfinite(block->Onset()))
        return false;

    const std::vector<TEDFPlusAnnotation*> annotations = SignalAnnotations(record, signalOrdinal);
    std::vector<TTALItem> items;
    for (const auto* a : annotations)
        items.push_back(ItemOf(*a));
    // The usual case: everything fits and nothing is left out. After a failure the buffer is
    // written again at the end.
    if (WriteTALs(timeKeeping, block->Onset(), items, buffer, length, nullptr)) {
        m_Status = block->Errors();
        return true;
    }

    // Not everything fits: take the annotations one at a time, those already in the file first,
    // and keep each one with which the TALs chosen so far still fit. Adding an annotation never
    // makes the TALs shorter, so the last set that fitted is the one written.
    std::vector<bool> chosen(annotations.size(), false);
    // Trials go into this area, so the caller's buffer takes no part in the search.
    std::vector<std::uint8_t> scratch(length);
    auto fitsChosen = [&](std::uint8_t* area) {
        std::vector<TTALItem> subset;
        for (std::size_t i = 0; i < annotations.size(); ++i)
            if (chosen[i])
                subset.push_back(items[i]);
        return WriteTALs(timeKeeping, block->Onset(), subset, area, length, nullptr);
    };
    // Nothing is chosen yet, so this tests the time-keeping TAL alone. For signals other than 0
    // there is nothing to write and it succeeds.
    bool ok = fitsChosen(scratch.data());
    if (!ok) {
        // Not even the time-keeping TAL fits.
        ReportTALError(block, record, TTALStatus::DoesNotFit,
                       SignedGeneral(block->Onset(), TimeKeepingDigits) + TALSeparator +
                           TALSeparator,
                       signalOrdinal);
    }
    std::vector<std::size_t> leftOut;
    // The first pass gives room to annotations already in the file, so that a new one cannot push
    // them out. A long annotation that fails is skipped, and shorter ones after it are still
    // tried.
    for (const bool storedPass : {true, false}) {
        for (std::size_t i = 0; i < annotations.size(); ++i) {
            if (AnnotationStored(*annotations[i]) != storedPass)
                continue;
            // When not even the time-keeping TAL fits, each annotation goes straight to the
            // left-out ones.
            chosen[i] = ok;
            if (ok && fitsChosen(scratch.data()))
                continue;
            chosen[i] = false;
            leftOut.push_back(i);
        }
    }
    // The two passes mixed the order; sorting the indexes gives the caller the annotations in list
    // order.
    std::sort(leftOut.begin(), leftOut.end());
    for (const std::size_t i : leftOut) {
        left.push_back(annotations[i]);
        std::vector<TTALItem> alone{items[i]};
        std::string tal;
        // Writing into an area of length 0 is bound to fail and copies nothing; it is done to
        // obtain the TAL's text for the report.
        std::uint8_t nowhere = 0;
        (void)WriteTALs(false, 0, alone, &nowhere, 0, &tal);
        ReportTALError(block, record, TTALStatus::DoesNotFit, tal, signalOrdinal);
    }
    // True means that the chosen set was written, even if annotations were left out, so the caller
    // has to look at left as well.
    if (ok)
        ok = fitsChosen(buffer);
    m_Status = block->Errors();
    return ok;
}

bool TCustomEDFplusAnnotationList::AnnotationStored(const TEDFPlusAnnotation& annotation) {
    // An annotation decoded from the file and changed since still counts as stored, because its
    // sequence stays at 0 or above.
    return !annotation.Modified() || annotation.Sequence() >= 0;
}

// ---------------------------------------------------------------------------------------------
// TEDFplusAnnotationList

void TEDFplusAnnotationList::RequestBlock(std::int32_t i) {
    if (!m_OnNeedBlock || i < 0)
        return;
    std::lock_guard lock(m_BlockLock);
    // The callback may ask for the same block again while decoding it. The set breaks that
    // recursion, which needs a recursive lock, as m_BlockLock is held during the callback.
    if (!m_Requesting.insert(i).second)
        return; // already being loaded further up this thread's stack
    bool success = false;
    try {
        (void)m_OnNeedBlock(*this, i, success);
    } catch (...) {
        // Without this, a record whose loading threw would count as being loaded for good and
        // would not be requested again.
        m_Requesting.erase(i);
        throw;
    }
    m_Requesting.erase(i);
}

TEDFPlusAnnotationDataBlock* TEDFplusAnnotationList::Block(std::int32_t i) {
    std::lock_guard lock(m_BlockLock);
    if (auto* block = StoredBlock(i))
        return block;
    if (i < 0 || !m_OnNeedBlock || i >= BlockCount())
        return nullptr;
    // The callback is expected to store the block in this list. If it does not, the lookup below
    // gives nullptr, so callers must test the result.
    RequestBlock(i);
    return StoredBlock(i);
}

std::int32_t TEDFplusAnnotationList::BlockCount() {
    const std::int32_t stored = StoredBlockCount();
    if (!m_OnNeedBlock)
        return stored;
    bool success = false;
    // Index -1 asks the callback for the number of records instead of a block. The answer is
    // capped at what the list can index, and blocks already stored beyond it still count.
    const std::int32_t records = m_OnNeedBlock(*this, -1, success);
    return std::max(stored, std::min(records, MaxTALRecordIndex + 1));
}

bool TEDFplusAnnotationList::IsOrdered() {
    const std::int32_t n = BlockCount();
    bool havePrevious = false;
    TExtended previousEnd = 0;
    for (std::int32_t i = 0; i < n; ++i) {
        const auto* block = Block(i);
        if (!block || std::isnan(block->Onset()))
            continue;
        // Unlike the base list, this one compares with the previous record's end: with a duration
        // of 1, onsets 0 and 5 are in order, 0 and 0.5 overlap and are not. Blocks without an
        // onset are skipped.
        if (havePrevious && block->Onset() < previousEnd &&
            !TALValuesEqual(block->Onset(), previousEnd))
            return false;
        previousEnd = block->Onset() + m_RecordDuration;
        havePrevious = true;
    }
    return true;
}

void TEDFplusAnnotationList::Reload() {
    ClearAnnotations();
    const std::int32_t n = BlockCount();
    // Requested directly, because Block would return the stored blocks without reading them again,
    // and the annotations just cleared would be missing.
    for (std::int32_t i = 0; i < n; ++i)
        RequestBlock(i);
}

namespace {

// Reads block i of the list when it is not loaded yet; true when that added annotations.
bool LoadingAddsAnnotations(TEDFplusAnnotationList& list, std::int32_t i) {
    if (list.BlockExists(i))
        return false;
    const std::int32_t before = list.AnnotationCount();
    (void)list.Block(i);
    return list.AnnotationCount() > before;
}

} // namespace

bool TEDFplusAnnotationList::LoadForwardFrom(std::int32_t i) {
    const std::int32_t n = BlockCount();
    // Stops at the first record that brings annotations, so a search reads no more of the file
    // than it needs. Records already loaded are passed over.
    for (; i < n; ++i)
        if (LoadingAddsAnnotations(*this, i))
            return true;
    return false;
}

bool TEDFplusAnnotationList::LoadBackwardFrom(std::int32_t i) {
    // A negative i, as Prior passes for record 0, makes the loop do nothing.
    i = std::min(i, BlockCount() - 1);
    for (; i >= 0; --i)
        if (LoadingAddsAnnotations(*this, i))
            return true;
    return false;
}

bool TEDFplusAnnotationList::FindFirstAtOrAfter(TExtended x) {
    (void)BlockAt(x);
    // Records after the one holding x may still be unread: read on until an annotation at or
    // after x turns up or nothing is left.
    while (!TCustomEDFplusAnnotationList::FindFirstAtOrAfter(x)) {
        // Each pass either loads a record that adds annotations or ends the search, so the loop
        // terminates. Starting at 0 also covers gaps left by earlier jumps.
        if (!LoadForwardFrom(0))
            return false;
    }
    return true;
}

bool TEDFplusAnnotationList::First() {
    (void)Block(0);
    // Leading records without annotations: read on to the first that has some, unless an
    // annotation of an earlier record is already there.
    const std::int32_t lowest = MinAnnotationRecord();
    // -1 means nothing is loaded, so all records are candidates; above 0, only the unread records
    // before the lowest one can hold an earlier annotation. At 0 there is nothing to look for.
    if (lowest < 0 || lowest > 0) {
        const std::int32_t n = lowest < 0 ? BlockCount() : lowest;
        for (std::int32_t i = 0; i < n; ++i) {
            if (BlockExists(i))
                continue;
            const std::int32_t before = AnnotationCount();
            (void)Block(i);
            if (AnnotationCount() > before)
                break;
        }
    }
    return TCustomEDFplusAnnotationList::First();
}

bool TEDFplusAnnotationList::Last() {
    const std::int32_t n = BlockCount();
    if (n > 0) {
        (void)Block(n - 1);
        const std::int32_t highest = MaxAnnotationRecord();
        // The last record brought no annotations of its own, so unread ones before it are loaded
        // until one does.
        if (highest < n - 1)
            (void)LoadBackwardFrom(n - 1);
    }
    return TCustomEDFplusAnnotationList::Last();
}

bool TEDFplusAnnotationList::Next() {
    if (TEDFPlusAnnotation* current = Current()) {
        const std::int32_t record = current->RecordIndex();
        // Loaded even if the cursor is not at the end of the list, since annotations of the next
        // record may sort directly behind the current one.
        if (!BlockExists(record + 1))
            (void)Block(record + 1);
        // Asked after the load, because new annotations may have changed the position. If the
        // current one is still the last, the following records were empty or already read, and
        // reading goes on.
        if (CursorIndex() == AnnotationCount() - 1)
            (void)LoadForwardFrom(record + 1);
    }
    return TCustomEDFplusAnnotationList::Next();
}

bool TEDFplusAnnotationList::Prior() {
    if (TEDFPlusAnnotation* current = Current()) {
        const std::int32_t record = current->RecordIndex();
        if (record > 0 && !BlockExists(record - 1))
            (void)Block(record - 1);
        // Still first after loading the record before: earlier unread records are searched,
        // nearest first, until one adds annotations.
        if (CursorIndex() == 0)
            (void)LoadBackwardFrom(record - 1);
    }
    return TCustomEDFplusAnnotationList::Prior();
}

} // namespace kestrel::edf
