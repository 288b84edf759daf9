/*
 * Turns text definitions such as 0:(3-4) into combined signals and reads them block by block over
 * a time window. ParseDefinition reduces the text to a signed count per file and signal,
 * RebuildSources makes the source objects from it, and SetTimeWindow works out which record of
 * each file is wanted next. The array loads the lowest wanted record of each file and offers the
 * records to its signals; a sampled signal converts, sums and filters one block and advances its
 * plan. The working order is files list, definitions, span, then ReadNext, because the earlier
 * steps discard what the later ones set up.
 */
#include "combi/uEDFSignalCombi.h"

#include "combi/uEDFplus.h"
#include "common/uMath.h"
#include "common/udStr.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <typeinfo>

namespace kestrel::combi {

using common::IHPDateTime;
using common::IHPDateTimePtr;
using common::THPCompareOperator;

namespace {

// ---------------------------------------------------------------------------------------------
// What the combination layer needs of the files list and of EDF+ files, in one place.

int ListFileCount(const edf::TCustomEDFFilesList* list) {
    // A null list counts as holding no files, which makes the callers' index checks fail before
    // ListFileAt would dereference it.
    return list ? static_cast<int>(list->FileCount()) : 0;
}

// Neither the list nor the index is checked here; callers compare the index with ListFileCount
// first. The file stays in the hands of the list.
edf::TCustomBaseEDFFile* ListFileAt(const edf::TCustomEDFFilesList* list, int index) {
    return &list->Files(index);
}

IHPDateTimePtr ListEndTime(const edf::TCustomEDFFilesList* list) {
    return list ? list->EndTime() : nullptr;
}

// Gives null when the file is of another class, so the result also serves as the test whether a
// file can carry annotations at all.
edf::TCustomEDFPlusFile* AsEDFPlus(edf::TCustomBaseEDFFile* file) {
    return dynamic_cast<edf::TCustomEDFPlusFile*>(file);
}

edf::TCustomEDFplusAnnotationList& AnnotationList(edf::TCustomEDFPlusFile& file) {
    return file.Annotations();
}

// ---------------------------------------------------------------------------------------------

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// A strict comparison: equal times give false in both directions. SetTimeWindow relies on this to
// leave a window of zero length without a record plan.
bool Earlier(const IHPDateTime& a, const IHPDateTime& b) {
    return a.Compare(b, THPCompareOperator::Less);
}

// Onsets and record ends compared in single precision: equal within
// max(1e-4 x min(|a|, |b|), 1e-4).
bool SameOnset(TExtended a, TExtended b) {
    // The tolerance grows with the onset: near zero it is 0.0001 s, at 100 s it is 0.01 s. Two
    // record boundaries closer than that count as touching.
    const float fa = static_cast<float>(a);
    const float fb = static_cast<float>(b);
    const float tolerance = std::max(1e-4f * std::min(std::fabs(fa), std::fabs(fb)), 1e-4f);
    return std::fabs(fa - fb) <= tolerance;
}

// x lies in [onset, onset + duration), compared in single precision.
bool InRecordSpan(TExtended x, TExtended onset, TExtended duration) {
    // The tolerance moves both edges the same way, so a boundary time goes to the later record.
    // For x = 9.9999 and records of 1 s the record starting at 10 accepts x, while the one
    // starting at 9 refuses it because x equals its end within the tolerance.
    const float fx = static_cast<float>(x);
    const float fo = static_cast<float>(onset);
    const float fe = static_cast<float>(onset + duration);
    if (fx < fo && !SameOnset(x, onset))
        return false;
    return fx < fe && !SameOnset(x, onset + duration);
}

// The per-sample conversion of one source into the block, kept in a loop of its own with
// unaliased pointers so that the compiler can run it over several samples at once:
// block[j] (=|+=) sign x ((d[j] - digitalMinimum) / divisor + offset).
#if defined(__GNUC__) && !defined(__clang__)
#define KESTREL_VECTORIZE __attribute__((optimize("tree-vectorize")))
#else
#define KESTREL_VECTORIZE
#endif
// TDigital is std::int16_t for EDF samples, std::int32_t for BDF samples.
template <typename TDigital>
KESTREL_VECTORIZE void ConvertSamples(double* __restrict block, const TDigital* __restrict digital,
                                      std::int64_t n, double digitalMinimum, double divisor,
                                      double offset, double sign, bool first) {
    // The first source overwrites the block, which therefore needs no zeroing. Example: digital
    // 100 with minimum -100, divisor 2 and offset -50 gives 200 / 2 - 50 = 50, or -50 with sign
    // -1.
    if (first) {
        for (std::int64_t j = 0; j < n; ++j)
            block[j] = sign * ((digital[j] - digitalMinimum) / divisor + offset);
    } else {
        for (std::int64_t j = 0; j < n; ++j)
            block[j] += sign * ((digital[j] - digitalMinimum) / divisor + offset);
    }
}
#undef KESTREL_VECTORIZE

// C++ division rounds toward zero, which would leave an offset of -1 in the same record. With b =
// 256, a = -1 gives -1, a = 255 gives 0 and a = 256 gives 1. The divisor must not be zero.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

// The signal as a sampled signal of this layer, else null: a dynamic_cast, with the exact class
// first (the signals the arrays create), which the array's readers ask for at every block.
TEDFSamplesCombiSignal* AsSamplesSignal(TCustomEDFCombiSignal* signal) {
    // The null test has to come first, since typeid on a dereferenced null pointer throws.
    if (signal && typeid(*signal) == typeid(TEDFSamplesCombiSignal))
        return static_cast<TEDFSamplesCombiSignal*>(signal);
    return dynamic_cast<TEDFSamplesCombiSignal*>(signal);
}

// The quotient of two such factors converts values from one dimension to the other: factors of
// 1e-3 and 1e-6 give 1000, which is how UpdateScaling uses them.
double DimensionFactor(const std::string& dimension) {
    return common::PrefixFactor(common::PrefixOfDimension(dimension));
}

} // namespace

namespace detail {

// The tolerance absorbs no more than the rounding of samples divided by record duration: at 256 Hz
// it is 2.56e-14 Hz. 256 samples in 1 s match 512 in 2 s, while 256 and 256.001 Hz differ.
bool SameSampleFrequency(TExtended a, TExtended b) {
    const TExtended tolerance = std::max(1e-16L * std::min(std::fabs(a), std::fabs(b)), 1e-16L);
    return std::fabs(a - b) <= tolerance;
}

// Reads terms of the form FILE:(SIGNALS), separated by semicolons, into net counts, then derives
// the kind from the signals that remain. 0:(3-4);1:(2) gives the counts (0,3) = 1, (0,4) = -1 and
// (1,2) = 1. Files and signals are numbered from zero. After a refusal, counts may still hold the
// terms read before it.
TCombiSignalKind ParseDefinition(std::string_view text, edf::TCustomEDFFilesList* filesList,
                                 std::map<std::pair<int, int>, std::int64_t>& counts) {
    counts.clear();
    const int fileCount = ListFileCount(filesList);
    std::size_t pos = 0;
    // The bound includes text.size() so that an empty term at the very end is examined too. It has
    // no colon, so an empty text and a trailing semicolon as in 0:(1); are both refused.
    while (pos <= text.size()) {
        std::size_t semi = text.find(';', pos);
        if (semi == std::string_view::npos)
            semi = text.size();
        const std::string_view term =
            common::TrimChars(text.substr(pos, semi - pos), common::BlankAndTabChars);
        pos = semi + 1;

        const std::size_t colon = term.find(':');
        if (colon == std::string_view::npos)
            return TCombiSignalKind::Invalid;
        const std::string_view fileText =
            common::TrimChars(term.substr(0, colon), common::BlankAndTabChars);
        // Nine digits at most keep the index below 1 000 000 000, so the int accumulated below
        // cannot overflow.
        if (fileText.empty() || fileText.size() > 9)
            return TCombiSignalKind::Invalid;
        int fileIndex = 0;
        for (char digit : fileText) {
            if (digit < '0' || digit > '9')
                return TCombiSignalKind::Invalid;
            fileIndex = fileIndex * 10 + (digit - '0');
        }
        // With a null files list the count is 0 and each index is refused here, before the list is
        // dereferenced.
        if (fileIndex >= fileCount)
            return TCombiSignalKind::Invalid;
        const std::string_view rest = term.substr(colon + 1);
        // Blanks were trimmed around the term and around the file number, but not after the colon:
        // 0: (1) is refused, and so is a blank between the parentheses.
        if (rest.size() < 2 || rest.front() != '(' || rest.back() != ')')
            return TCombiSignalKind::Invalid;
        const std::string_view expression = rest.substr(1, rest.size() - 2);
        const int signalCount = ListFileAt(filesList, fileIndex)->SignalsCount();

        // The state of the expression scanner: negative is the sign of the number being read,
        // pending tells whether digits have been seen since the last operator.
        bool negative = false;
        bool pending = false;
        std::int64_t number = 0;
        bool tooLong = false;
        auto apply = [&]() -> bool {
            if (tooLong || number >= signalCount)
                return false;
            // Repeated signals add up and opposite ones cancel: 3+3 leaves a count of 2, 3-3 a
            // count of 0. A zero count stays in the map but produces no source.
            counts[{fileIndex, static_cast<int>(number)}] += negative ? -1 : 1;
            pending = false;
            number = 0;
            return true;
        };
        for (char character : expression) {
            if (character >= '0' && character <= '9') {
                // Stopping the growth here keeps the number small enough for the cast to int in
                // apply. The flag makes apply refuse it, rather than letting a truncated number
                // pass as a valid signal.
                if (number > 100'000'000)
                    tooLong = true;
                else
                    number = number * 10 + (character - '0');
                pending = true;
            } else if (character == '+' || character == '-') {
                // An operator after a number closes that number with the old sign, and then sets
                // the sign of the next one.
                if (pending) {
                    if (!apply())
                        return TCombiSignalKind::Invalid;
                    negative = (character == '-');
                } else if (character == '-') {
                    // Minus signs in a row toggle: 1--2 means 1+2. A plus without a number before
                    // it changes nothing, so 1-+2 is still 1-2.
                    negative = !negative;
                }
            } else {
                return TCombiSignalKind::Invalid;
            }
        }
        // The last number has no operator behind it to close it. A trailing operator leaves
        // nothing pending and is ignored: 3+ counts the same as 3.
        if (pending && !apply())
            return TCombiSignalKind::Invalid;
        if (semi == text.size())
            break;
    }

    // Invalid doubles as "no signal seen yet" during the loop, so a definition whose signals all
    // cancel, such as 0:(1-1), ends up invalid as well.
    TCombiSignalKind kind = TCombiSignalKind::Invalid;
    for (const auto& [key, count] : counts) {
        // Cancelled signals have no say in the kind: 0:(1-1+2) is judged by signal 2 alone.
        if (count == 0)
            continue;
        edf::TCustomBaseEDFFile* file = ListFileAt(filesList, key.first);
        const bool annotation =
            AsEDFPlus(file) != nullptr && file->Signals(key.second).IsAnnotationSignal();
        const TCombiSignalKind k =
            annotation ? TCombiSignalKind::Annotations : TCombiSignalKind::Samples;
        // Annotations can be merged but not subtracted, so a net negative count has no meaning for
        // them. A minus that is outweighed, as in 2+2-2, passes.
        if (annotation && count < 0)
            return TCombiSignalKind::Invalid;
        // Samples and annotations cannot share one signal, because they are read by different
        // classes.
        if (kind != TCombiSignalKind::Invalid && kind != k)
            return TCombiSignalKind::Invalid;
        kind = k;
    }
    return kind;
}

} // namespace detail

// =============================================================================================
// Sources

TCustomEDFCombinationSignalSource::TCustomEDFCombinationSignalSource(edf::TCustomBaseEDFFile* file,
                                                                     bool negative,
                                                                     TCombiSignalKind kind)
    : m_SourceFile(file), m_Negative(negative), m_SourceKind(kind) {
    // The later methods dereference the file without testing it, so a null pointer has to be
    // stopped at construction.
    if (!file)
        throw TEDFSignalCombiException(MsgInvalidArgument);
}

// Copies header values into the source, so that reading a block need not ask the file again. The
// copies stay as they are until the signal number is set anew or this is called again.
void TCustomEDFCombinationSignalSource::UpdateFromHeader() {
    m_Continuous = m_SourceFile->FileInfo().Continuous();
}

// Belongs directly after construction: AddSource calls it before it looks at the frequency,
// scaling or continuity of the source, which are filled from the header here.
void TCustomEDFCombinationSignalSource::SetSignalNumber(std::int32_t number) {
    if (number < 0 || number >= m_SourceFile->SignalsCount())
        throw TEDFSignalCombiException(MsgSignalOutOfRange);
    m_SignalNumber = number;
    UpdateFromHeader();
}

TEDFCombiSamplesSignalSource::TEDFCombiSamplesSignalSource(edf::TCustomBaseEDFFile* file,
                                                           bool negative)
    : TCustomEDFCombinationSignalSource(file, negative, TCombiSignalKind::Samples) {}

void TEDFCombiSamplesSignalSource::UpdateFromHeader() {
    TCustomEDFCombinationSignalSource::UpdateFromHeader();
    const auto& info = m_SourceFile->FileInfo();
    const auto& signal = m_SourceFile->Signals(m_SignalNumber);
    // An EDF header holds -1 while the number of records is unknown. Such a file counts as empty,
    // which keeps the index arithmetic below free of negative counts.
    m_DataRecordCount = std::max<std::int32_t>(info.DataRecordCount(), 0);
    m_DataRecordDuration = info.DataRecordDuration();
    m_DigitalMaximum = signal.DigitalMaximum();
    m_DigitalMinimum = signal.DigitalMinimum();
    m_PhysicalMaximum = signal.PhysicalMaximum();
    m_PhysicalMinimum = signal.PhysicalMinimum();
    m_SamplesPerRecord = signal.SamplesPerRecord();
    m_RecordOffset = signal.RecordOffset();
    m_ScalingValid = signal.ScalingValid();
    m_IsLogTransformed = signal.IsLogTransformed();
    m_LogFactor = m_IsLogTransformed ? signal.LogFactor() : 0;
    m_LogScale = m_IsLogTransformed ? signal.LogScale() : 0;
    m_PhysicalDimension = signal.PhysicalDimension();
    m_SignalLabel = signal.SignalLabel();
    if (m_ScalingValid) {
        // The digital difference is taken in double, so that the range of the integer type does
        // not matter. Digital -100..100 for physical -50..50 gives 200 / 100 = 2 digits per unit.
        m_DigitsPerUnit =
            common::CheckedDiv(static_cast<double>(m_DigitalMaximum) - m_DigitalMinimum,
                               m_PhysicalMaximum - m_PhysicalMinimum);
        // The analysis scale spans +-32767 digits, as 16-bit samples reach; 24-bit samples may
        // use their whole range, which then sets the extremes.
        const double extreme =
            ScaleDigitalExtreme(m_DigitalMinimum, m_DigitalMaximum, m_SourceFile->SampleWidth());
        // The physical values at plus and minus the extreme digit, which can lie far outside the
        // header's own range. With digital -100..100 for physical -50..50 and an extreme of 32767,
        // the upper value is (32767 + 100) / 2 - 50 = 16383.5 and the lower one -50 + (-32767 +
        // 100) / 2 = -16383.5.
        m_PhysicalAtDigitalMaximum =
            (extreme - m_DigitalMinimum) / m_DigitsPerUnit + m_PhysicalMinimum;
        m_PhysicalAtDigitalMinimum =
            m_PhysicalMinimum + (-extreme - m_DigitalMinimum) / m_DigitsPerUnit;
    } else {
        // There is no conversion factor in this case. One such source makes the whole signal
        // unscaled, and ConvertSource then uses a divisor of 1 without reading this value.
        m_DigitsPerUnit = std::numeric_limits<double>::quiet_NaN();
        m_PhysicalAtDigitalMaximum = m_PhysicalMaximum;
        m_PhysicalAtDigitalMinimum = m_PhysicalMinimum;
    }
    // A record duration of zero would divide by zero. The frequency is then 0, and
    // SampleIndexOfTime answers -1 for such a source.
    m_SampleFrequency =
        m_DataRecordDuration > 0 ? m_SamplesPerRecord / m_DataRecordDuration : TExtended{0};
    // May be null. The methods that turn samples into times, and times into samples, test for that
    // and answer null or -1.
    m_FileStartTime = info.StartTimeStamp();
}

TEDFCombiAnnotationSignalSource::TEDFCombiAnnotationSignalSource(edf::TCustomBaseEDFFile* file,
                                                                 bool negative)
    : TCustomEDFCombinationSignalSource(file, negative, TCombiSignalKind::Annotations) {
    // UpdateFromHeader and the annotation reader use the file as an EDF+ file, so any other class
    // is refused at construction.
    if (!AsEDFPlus(file))
        throw TEDFSignalCombiException(MsgAnnotationSourceFileNotEDFPlus);
}

void TEDFCombiAnnotationSignalSource::UpdateFromHeader() {
    TCustomEDFCombinationSignalSource::UpdateFromHeader();
    const auto& signal = m_SourceFile->Signals(m_SignalNumber);
    if (!signal.IsAnnotationSignal())
        throw TEDFSignalCombiException(MsgAnnotationSourceNotAnnotationSignal);
    // Annotations carry the position of their signal among the file's annotation signals.
    const auto& annotationSignals = AsEDFPlus(m_SourceFile)->AnnotationSignals();
    // Turns the signal number into a position: with annotation signals 2 and 5 in the file, signal
    // 5 gets position 1. Read compares this with the SignalOrdinal of each annotation, so mixing
    // up the two numberings would drop or misplace annotations.
    const auto found =
        std::find(annotationSignals.begin(), annotationSignals.end(), m_SignalNumber);
    if (found != annotationSignals.end()) {
        m_AnnotationSignalIndex = static_cast<std::int32_t>(found - annotationSignals.begin());
    } else {
        // The list is rebuilt with the headers; until then count the annotation signals.
        std::int32_t ordinal = 0;
        for (int i = 0; i < m_SignalNumber; ++i)
            if (m_SourceFile->Signals(i).IsAnnotationSignal())
                ++ordinal;
        m_AnnotationSignalIndex = ordinal;
    }
    m_SignalLabel = signal.SignalLabel();
}

// =============================================================================================
// TCustomEDFCombiSignal

TCustomEDFCombiSignal::TCustomEDFCombiSignal(TCombiSignalKind kind) : m_SignalKind(kind) {}

TCustomEDFCombiSignal::~TCustomEDFCombiSignal() = default;

// Throws for a null list too, as that has no valid index. The sources keep the returned pointer,
// so the file has to outlive them.
edf::TCustomBaseEDFFile* TCustomEDFCombiSignal::ListFile(std::int32_t fileIndex) const {
    if (fileIndex < 0 || fileIndex >= ListFileCount(m_FilesList))
        throw TEDFSignalCombiException("File index is out of range");
    return ListFileAt(m_FilesList, fileIndex);
}

// The sources follow the order of the map, by file and then by signal, not the order of the text:
// in 1:(2);0:(3) source 0 comes from file 0. This matters because source 0 sets the time line of a
// sampled signal. A count of 2 produces two equal sources.
void TCustomEDFCombiSignal::RebuildSources() {
    m_Sources.clear();
    m_Label.clear();
    std::map<std::pair<int, int>, std::int64_t> counts;
    detail::ParseDefinition(m_Definition, m_FilesList, counts);
    try {
        for (const auto& [key, count] : counts) {
            for (std::int64_t i = 0; i < (count < 0 ? -count : count); ++i)
                AddSource(key.first, key.second, count < 0);
        }
    } catch (...) {
        // The sources added before the failure stay in the signal, and the label is made to match
        // them before the exception goes on.
        BuildLabel();
        throw;
    }
    BuildLabel();
}

// Several sources give a signed term each, such as +(A)-(B), which is then simplified. A single
// source without a minus contributes its label as it is, and no sources give an empty label.
void TCustomEDFCombiSignal::BuildLabel() {
    m_Label.clear();
    if (m_Sources.empty())
        return;
    std::string label;
    if (m_Sources.size() == 1) {
        label = m_Sources[0]->Negative() ? "-(" + SourceLabel(0) + ")" : SourceLabel(0);
    } else {
        for (int i = 0; i < SourceCount(); ++i) {
            label += m_Sources[i]->Negative() ? "-(" : "+(";
            label += SourceLabel(i);
            label += ")";
        }
    }
    m_Label = SimplifyLabel(label);
}

// Source 0 can speak for the others because a sampled signal refuses sources of differing
// continuity. A signal without sources counts as continuous.
bool TCustomEDFCombiSignal::IsContinuous() const {
    return m_Sources.empty() || m_Sources[0]->Continuous();
}

// The latest start of the source files, since a combination exists only where all of them have
// data: starts of 10:00 and 10:05 give 10:05. Files without a start time are passed over; null
// means that none has one. The caller gets a copy of its own.
IHPDateTimePtr TCustomEDFCombiSignal::GetStartTime() const {
    IHPDateTimePtr result;
    for (const auto& source : m_Sources) {
        IHPDateTimePtr sourceStart = source->SourceFile()->FileInfo().StartTimeStamp();
        if (sourceStart && (!result || Earlier(*result, *sourceStart)))
            result = sourceStart;
    }
    return common::CloneHPDateTime(result);
}

// The earliest end, the counterpart of GetStartTime. EDF+ files are asked for the end of the
// recording itself, as their EndTimeStamp also takes the annotations into account.
IHPDateTimePtr TCustomEDFCombiSignal::GetEndTime() const {
    IHPDateTimePtr result;
    for (const auto& source : m_Sources) {
        edf::TCustomBaseEDFFile* file = source->SourceFile();
        IHPDateTimePtr sourceEnd = AsEDFPlus(file) ? file->FileInfo().RecordedEndTimeStamp()
                                                   : file->FileInfo().EndTimeStamp();
        if (sourceEnd && (!result || Earlier(*sourceEnd, *result)))
            result = sourceEnd;
    }
    return common::CloneHPDateTime(result);
}

// The reference goes stale with the next RebuildSources, which destroys the sources.
TCustomEDFCombinationSignalSource& TCustomEDFCombiSignal::GetSource(int index) const {
    if (index < 0 || index >= SourceCount())
        throw TEDFSignalCombiException("Source index is out of range");
    return *m_Sources[index];
}

void TCustomEDFCombiSignal::RebuildFilters() {
    m_Filters.clear();
}

// Equal text returns at once, so changed headers are not picked up by setting the same definition
// again. The text is stored before the sources are built and stays stored when building throws.
void TCustomEDFCombiSignal::SetDefinition(const std::string& definition) {
    if (definition == m_Definition)
        return;
    m_Definition = definition;
    RebuildSources();
    // Filters depend on the sample frequency of the signal, so they have to follow the sources.
    // This also builds a filter string that was set before there were any sources.
    if (!m_FilterString.empty())
        RebuildFilters();
}

void TCustomEDFCombiSignal::SetFilesList(edf::TCustomEDFFilesList* filesList) {
    if (filesList == m_FilesList)
        return;
    // The sources point to files of the previous list and have to go with it. The definition is
    // dropped as well, so callers set the files list first and the definition after it, as Add
    // does.
    m_FilesList = filesList;
    m_Definition = "\x01"; // forces the rebuild below
    SetDefinition("");
}

// The string is kept even when the signal has no sources yet; SetDefinition builds the filters
// later.
void TCustomEDFCombiSignal::SetFilterString(const std::string& text) {
    if (text == m_FilterString)
        return;
    m_FilterString = text;
    RebuildFilters();
}

void TCustomEDFCombiSignal::SetTimeWindow(const IHPDateTimePtr&, const IHPDateTimePtr&) {}

void TCustomEDFCombiSignal::SetTimeWindowDays(double start, double end) {
    SetTimeWindow(common::MakeHPDateTime(start), common::MakeHPDateTime(end));
}

// Passes an argument without record numbers. Annotation signals expect exactly that, while a
// sampled signal throws for it.
bool TCustomEDFCombiSignal::ReadAll() {
    return Read(TCombiReadArgument{});
}

bool TCustomEDFCombiSignal::Read(const TCombiReadArgument&) {
    throw TEDFSignalCombiException(MsgInvalidArgument);
}

void TCustomEDFCombiSignal::FiltersBuilt() {}

// Position writes these times only when a stretch has samples. Without this call, an empty window
// would keep showing the times of the previous one.
void TCustomEDFCombiSignal::ClearStretchTimes() {
    m_WindowStart.reset();
    m_WindowEnd.reset();
}

// =============================================================================================
// TCustomEDFSamplesCombiSignal

TCustomEDFSamplesCombiSignal::TCustomEDFSamplesCombiSignal()
    : TCustomEDFCombiSignal(TCombiSignalKind::Samples) {}

// The cast is unchecked and rests on AddSource, which puts sample sources and nothing else into
// this list.
TEDFCombiSamplesSignalSource& TCustomEDFSamplesCombiSignal::SamplesSource(int index) const {
    return static_cast<TEDFCombiSamplesSignalSource&>(GetSource(index));
}

// -1 means that nothing is wanted from this file: it plays no part in the signal, the stretch has
// ended, or the index lies outside the plan. ReadNext takes the lowest value of all its signals
// for each file.
std::int32_t TCustomEDFSamplesCombiSignal::NextRecord(std::int32_t fileIndex) const {
    if (fileIndex < 0 || fileIndex >= static_cast<std::int32_t>(m_RecordPlan.size()))
        return -1;
    return m_RecordPlan[fileIndex].NextRecord;
}

// Unlike NextRecord, the first and last record do not move while blocks are read; they describe
// the whole current stretch until Position starts another.
std::int32_t TCustomEDFSamplesCombiSignal::FirstRecord(std::int32_t fileIndex) const {
    if (fileIndex < 0 || fileIndex >= static_cast<std::int32_t>(m_RecordPlan.size()))
        return -1;
    return m_RecordPlan[fileIndex].FirstRecord;
}

std::int32_t TCustomEDFSamplesCombiSignal::LastRecord(std::int32_t fileIndex) const {
    if (fileIndex < 0 || fileIndex >= static_cast<std::int32_t>(m_RecordPlan.size()))
        return -1;
    return m_RecordPlan[fileIndex].LastRecord;
}

void TCustomEDFSamplesCombiSignal::ClearRecordPlan() {
    m_RecordPlan.clear();
}

// =============================================================================================
// TEDFSamplesCombiSignal

TEDFSamplesCombiSignal::TEDFSamplesCombiSignal() = default;

std::string TEDFSamplesCombiSignal::SourceLabel(int index) const {
    return SamplesSource(index).SignalLabel();
}

// Adds one source if it fits those already there: same continuity, same sample frequency and, as
// long as all scalings are valid, the same base unit. The first source sets the frequency and the
// dimension that the later ones are measured against.
void TEDFSamplesCombiSignal::AddSource(std::int32_t fileIndex, std::int32_t signalNumber,
                                       bool negative) {
    edf::TCustomBaseEDFFile* file = ListFile(fileIndex);
    if (signalNumber < 0 || signalNumber >= file->SignalsCount())
        throw TEDFSignalCombiException(MsgSignalOutOfRange);
    auto source = std::make_unique<TEDFCombiSamplesSignalSource>(file, negative);
    source->SetSignalNumber(signalNumber);

    // Check everything before the signal changes, so that a refused source leaves it intact.
    TExtended frequency = m_SampleFrequency;
    bool scalingValid = m_PhysicalScalingValid;
    std::string dimension = m_PhysicalDimension;
    if (m_Sources.empty()) {
        frequency = source->SampleFrequency();
        scalingValid = source->ScalingValid();
        dimension = scalingValid ? source->PhysicalDimension() : std::string();
    } else {
        if (source->Continuous() != m_Sources[0]->Continuous())
            throw TEDFSignalCombiException(MsgContinuityMix);
        if (!detail::SameSampleFrequency(source->SampleFrequency(), frequency))
            throw TEDFSignalCombiException(MsgSampleFrequency);
        // One source without valid scaling makes the whole signal unscaled for good. Units are not
        // compared from then on, as the sum is then one of bare digital values.
        scalingValid = scalingValid && source->ScalingValid();
        if (scalingValid) {
            if (common::UnitOfDimension(source->PhysicalDimension()) !=
                common::UnitOfDimension(dimension))
                throw TEDFSignalCombiException(MsgBaseDimension);
            // The finer unit wins: a source in mV followed by one in uV makes the signal uV. The
            // unit factors for the conversion are set afterwards in UpdateScaling, once all
            // sources are known.
            if (DimensionFactor(source->PhysicalDimension()) < DimensionFactor(dimension))
                dimension = source->PhysicalDimension();
        }
    }
    m_SampleFrequency = frequency;
    m_PhysicalScalingValid = scalingValid;
    m_PhysicalDimension = dimension;
    // Sources and states grow in step; Position and ReadBlockFrom use the same index for both
    // lists.
    m_Sources.push_back(std::move(source));
    TSourceState state;
    state.FileIndex = fileIndex;
    m_SourceStates.push_back(state);
}

// Whatever was derived from the old sources is reset before the base class adds the new ones.
// AddSource compares with the stored frequency and dimension, and the states must match the
// sources one for one.
void TEDFSamplesCombiSignal::RebuildSources() {
    ClearRecordPlan();
    m_OnsetTables.clear();
    m_SourceStates.clear();
    m_Block.clear();
    m_BlockSampleCount = 0;
    m_StretchSampleCount = 0;
    m_SamplesRemaining = 0;
    m_SampleFrequency = 0;
    m_PhysicalScalingValid = false;
    m_PhysicalDimension.clear();
    try {
        TCustomEDFCombiSignal::RebuildSources();
    } catch (...) {
        // The sources added before the failure remain, so their unit factors and ranges are still
        // brought up to date.
        UpdateScaling();
        throw;
    }
    UpdateScaling();
}

// Sets the factor that brings each source to the unit of the signal, and adds up the ranges of the
// sources. Runs after the last AddSource, because each source may still change the common
// dimension.
void TEDFSamplesCombiSignal::UpdateScaling() {
    if (m_Sources.empty())
        return;
    if (m_PhysicalScalingValid) {
        const double signalFactor = DimensionFactor(m_PhysicalDimension);
        double pmax = 0, pmin = 0, rmax = 0, rmin = 0;
        for (int i = 0; i < SourceCount(); ++i) {
            auto& source = SamplesSource(i);
            // A source in mV within a signal in uV gets 1e-3 / 1e-6 = 1000, so its range of -1..1
            // counts as -1000..1000.
            source.SetUnitFactor(
                common::CheckedDiv(DimensionFactor(source.PhysicalDimension()), signalFactor));
            const double uf = source.UnitFactor();
            // A header may give a physical minimum above the maximum to mark inverted polarity, so
            // the larger and the smaller value are picked out instead of trusting the names. Two
            // sources of -50..50 give -100..100.
            pmax += std::max(source.PhysicalMinimum(), source.PhysicalMaximum()) * uf;
            pmin += std::min(source.PhysicalMinimum(), source.PhysicalMaximum()) * uf;
            rmax +=
                std::max(source.PhysicalAtDigitalMaximum(), source.PhysicalAtDigitalMinimum()) * uf;
            rmin +=
                std::min(source.PhysicalAtDigitalMaximum(), source.PhysicalAtDigitalMinimum()) * uf;
        }
        m_PhysicalMaximum = pmax;
        m_PhysicalMinimum = pmin;
        m_RangeMaximum = rmax;
        m_RangeMinimum = rmin;
    } else {
        // Digital values have no physical range, so a nominal -1..1 stands in for it. The unit
        // factor of 1 leaves the values unchanged.
        m_PhysicalMaximum = 1;
        m_PhysicalMinimum = -1;
        for (int i = 0; i < SourceCount(); ++i)
            SamplesSource(i).SetUnitFactor(1);
    }
}

// Splits the filter string at blanks into one filter per word, applied in that order. The chain is
// built aside and installed at the end, so a bad word leaves the signal with no filters rather
// than with half a chain.
void TEDFSamplesCombiSignal::RebuildFilters() {
    m_Filters.clear();
    // Without sources there is no sample frequency to give the filters. The string stays stored
    // for SetDefinition.
    if (m_Sources.empty())
        return;
    std::vector<std::unique_ptr<filters::TCustomFilter>> chain;
    std::string_view rest = m_FilterString;
    while (!rest.empty()) {
        while (!rest.empty() && IsBlank(rest.front()))
            rest.remove_prefix(1);
        std::size_t end = 0;
        while (end < rest.size() && !IsBlank(rest[end]))
            ++end;
        // Reached when only blanks were left after the last word.
        if (end == 0)
            break;
        std::string word(rest.substr(0, end));
        rest.remove_prefix(end);
        // Filter names are matched in capitals. Only a to z are changed, which keeps the result
        // independent of the locale.
        for (char& c : word)
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
        // A setting value that is no number (EConvertError) and more values than the filter has
        // settings (EFilterRange "Index out of range") pass to the caller as they are: only a
        // word that names no filter or has misplaced parentheses is an invalid filter string.
        std::unique_ptr<filters::TCustomFilter> filter = filters::ParseFilter(word);
        if (!filter)
            throw TEDFSignalCombiException(common::Format(MsgInvalidFilterString, {word}));
        // Input and output have the same type because FilterBlock lets each filter write its
        // result over its own input.
        filter->SetInputType(filters::TSampleType::Float64);
        filter->SetOutputType(filters::TSampleType::Float64);
        filter->SetSampleFrequency(static_cast<double>(m_SampleFrequency));
        chain.push_back(std::move(filter));
    }
    m_Filters = std::move(chain);
    FiltersBuilt();
}

// Makes each filter take its initial state from the first sample it gets next. Setting a window
// does not touch the filters, so the array offers RearmFilters for a caller that wants a fresh
// start on another pass.
void TEDFSamplesCombiSignal::FiltersBuilt() {
    for (auto& filter : m_Filters)
        filter->SetInitFromFirstSample(true);
}

void TEDFSamplesCombiSignal::SetFilesList(edf::TCustomEDFFilesList* filesList) {
    if (filesList == m_FilesList)
        return;
    TCustomEDFCombiSignal::SetFilesList(filesList);
    // The onset tables are keyed by file address. An entry left over from the old list could be
    // taken for that of a new file at the same address.
    ClearRecordPlan();
    m_OnsetTables.clear();
}

bool TEDFSamplesCombiSignal::IsPhysicalScalingValid() const {
    return m_PhysicalScalingValid;
}

std::string TEDFSamplesCombiSignal::GetPhysicalDimension() const {
    return m_PhysicalScalingValid ? m_PhysicalDimension : std::string();
}

// The fallback also covers a signal without sources, for which UpdateScaling leaves the stored
// range untouched.
double TEDFSamplesCombiSignal::GetPhysicalMaximum() const {
    return m_PhysicalScalingValid ? m_PhysicalMaximum : 1.0;
}

double TEDFSamplesCombiSignal::GetPhysicalMinimum() const {
    return m_PhysicalScalingValid ? m_PhysicalMinimum : -1.0;
}

// --- times -----------------------------------------------------------------------------------

TEDFSamplesCombiSignal::TOnsetTable&
TEDFSamplesCombiSignal::OnsetTable(const TEDFCombiSamplesSignalSource& source,
                                   std::int32_t upTo) const {
    // Returns the onsets of this file's records, in seconds from the header's start, read at least
    // up to record upTo. The table grows on demand and entries once read are not revised;
    // SetTimeWindow throws the tables away to pick up newer onsets.
    TOnsetTable& table = m_OnsetTables[source.SourceFile()];
    const std::int32_t count = source.DataRecordCount();
    // Limits the request to existing records. For a file without records this is -1, the loop does
    // not run and the table stays empty.
    upTo = std::min(upTo, count - 1);
    edf::TCustomEDFPlusFile* plus = AsEDFPlus(source.SourceFile());
    const TExtended duration = source.DataRecordDuration();
    while (static_cast<std::int32_t>(table.Onsets.size()) <= upTo) {
        const auto r = static_cast<std::int32_t>(table.Onsets.size());
        // A record whose time-keeping TAL could not be read keeps its regular place.
        TExtended onset = r * duration;
        if (plus) {
            edf::TEDFPlusAnnotationDataBlock* block = AnnotationList(*plus).Block(r);
            if (block && std::isfinite(block->Onset()))
                onset = block->Onset();
        }
        if (r > 0) {
            const TExtended previousEnd = table.Onsets.back() + duration;
            // A gap leaves the table ordered; only a record that starts before the previous one
            // has ended clears the flag. With records of 1 s, onsets 0 and 5 are fine, 0 and 0.5
            // are not. FindRecord may use binary search only while the flag holds.
            if (onset < previousEnd && !SameOnset(onset, previousEnd))
                table.Ordered = false;
        }
        table.Onsets.push_back(onset);
    }
    return table;
}

// Continuous files are computed without touching the annotations. Numbers outside the file also
// get their regular place, so the table is indexed only with records it holds.
TExtended TEDFSamplesCombiSignal::RecordOnset(const TEDFCombiSamplesSignalSource& source,
                                              std::int32_t r) const {
    const TExtended regular = r * source.DataRecordDuration();
    if (source.Continuous() || r < 0 || r >= source.DataRecordCount())
        return regular;
    return OnsetTable(source, r).Onsets[static_cast<std::size_t>(r)];
}

// Finds the record for x, in seconds from the header's start, in a discontinuous file. The result
// need not contain x: for onsets 0, 1, 10, 11 and x = 5 it is record 1, the last one before the
// gap. The caller tells the cases apart with InRecordSpan. -1 means that there are no records.
std::int32_t TEDFSamplesCombiSignal::FindRecord(const TEDFCombiSamplesSignalSource& source,
                                                TExtended x) const {
    const std::int32_t count = source.DataRecordCount();
    if (count <= 0)
        return -1;
    const TExtended duration = source.DataRecordDuration();
    // The onsets up to the first record that starts after x (each record is looked at once per
    // pass, as the window moves forward).
    TOnsetTable* table = &OnsetTable(source, 0);
    // The table grows by one record per round and stops soon after x, so an early window does not
    // force the onsets of the whole file to be read.
    while (static_cast<std::int32_t>(table->Onsets.size()) < count &&
           table->Onsets.back() <= x + duration)
        table = &OnsetTable(source, static_cast<std::int32_t>(table->Onsets.size()));
    if (!table->Ordered) {
        // Records out of order or overlapping: the annotation list's own search.
        edf::TCustomEDFPlusFile* plus = AsEDFPlus(source.SourceFile());
        return plus ? std::min(AnnotationList(*plus).BlockAt(x), count - 1) : 0;
    }
    // Ordered records: the last one that starts at or before x, record 0 before the first.
    const auto& onsets = table->Onsets;
    // An onset within the tolerance of x counts as not after it, so x = 9.9999 already finds the
    // record that starts at 10, in line with InRecordSpan.
    auto it =
        std::upper_bound(onsets.begin(), onsets.end(), x, [](TExtended value, TExtended onset) {
            return value < onset && !SameOnset(value, onset);
        });
    if (it == onsets.begin())
        return 0;
    return static_cast<std::int32_t>(it - onsets.begin()) - 1;
}

// Tells whether record r + 1 follows record r without a gap. For a continuous file the answer is
// true even for the last record, so callers test the file's end themselves.
bool TEDFSamplesCombiSignal::RecordsContiguous(const TEDFCombiSamplesSignalSource& source,
                                               std::int32_t r) const {
    if (source.Continuous())
        return true;
    if (r < 0 || r + 1 >= source.DataRecordCount())
        return false;
    return SameOnset(RecordOnset(source, r) + source.DataRecordDuration(),
                     RecordOnset(source, r + 1));
}

// Follows touching records until a gap or the end of the file. With records of 1 s at 0, 1, 2 and
// 10, starting from record 0 gives record 2.
std::int32_t TEDFSamplesCombiSignal::StretchLastRecord(const TEDFCombiSamplesSignalSource& source,
                                                       std::int32_t r) const {
    if (source.Continuous())
        return source.DataRecordCount() - 1;
    while (r + 1 < source.DataRecordCount() && RecordsContiguous(source, r))
        ++r;
    return r;
}

// Seconds from the file's StartTimeStamp to the start of sample k. That stamp already contains the
// onset of record 0, hence the subtraction for discontinuous files. With 256 samples per 1 s
// record, k = 300 lies in record 1 at offset 44, that is at 1 + 44 / 256 = 1.171875 s. Callers
// make sure that the record holds samples.
TExtended TEDFSamplesCombiSignal::SampleOffsetSeconds(const TEDFCombiSamplesSignalSource& source,
                                                      std::int64_t k) const {
    const std::int32_t spr = source.SamplesPerRecord();
    const TExtended duration = source.DataRecordDuration();
    const auto r = static_cast<std::int32_t>(k / spr);
    const std::int64_t o = k % spr;
    const TExtended base =
        source.Continuous() ? r * duration : RecordOnset(source, r) - RecordOnset(source, 0);
    return base + duration / spr * o;
}

IHPDateTimePtr TEDFSamplesCombiSignal::SampleStartTime(int sourceIndex, std::int64_t k) const {
    const auto& source = SamplesSource(sourceIndex);
    if (!source.FileStartTime() || source.SamplesPerRecord() <= 0)
        return nullptr;
    return common::MakeHPDateTime(*source.FileStartTime(), SampleOffsetSeconds(source, k));
}

// A sample stands for an interval and this is its centre: at 256 Hz it lies 1/512 s after
// SampleStartTime. Position publishes the window's times in this form.
IHPDateTimePtr TEDFSamplesCombiSignal::SampleMiddleTime(int sourceIndex, std::int64_t k) const {
    const auto& source = SamplesSource(sourceIndex);
    if (!source.FileStartTime() || source.SamplesPerRecord() <= 0)
        return nullptr;
    const TExtended half = source.DataRecordDuration() / source.SamplesPerRecord() / 2;
    return common::MakeHPDateTime(*source.FileStartTime(), SampleOffsetSeconds(source, k) + half);
}

// AtOrAfter finds the first sample not before the time, Before the last one strictly before it;
// with shift, the middles of the samples are compared instead of their starts. At 256 Hz and 0.5 s
// with shift the position is 127.5, giving samples 128 and 127. Windows are therefore half open
// and adjoining ones share no sample. -1 means no samples or a time before the first record; times
// past the end give the last sample.
std::int64_t TEDFSamplesCombiSignal::SampleIndexOfTime(const TEDFCombiSamplesSignalSource& source,
                                                       const IHPDateTime& time, TIndexMode mode,
                                                       bool shift) const {
    const std::int64_t spr = source.SamplesPerRecord();
    const std::int32_t count = source.DataRecordCount();
    const TExtended duration = source.DataRecordDuration();
    if (spr <= 0 || count <= 0 || !(duration > 0) || !source.FileStartTime())
        return -1;
    const std::int64_t lastIndex = count * spr - 1;
    const TExtended sampleTime = duration / spr;
    TExtended x = time.SecondsSince(*source.FileStartTime());
    // Moving the time back by half a sample is the same as moving all samples to their middles.
    if (shift)
        x -= sampleTime / 2;
    // For a continuous file every record starts at its place: far outside the recording the
    // answer is that of just outside it. Onsets of discontinuous files lie within the range that
    // time stamps can hold.
    const TExtended limit = source.Continuous() ? (static_cast<TExtended>(count) + 2) * duration
                                                : edf::MaxTALSeconds * 2;
    // Without this limit a far-off time could leave the range of the 64-bit conversions below.
    x = std::clamp(x, -limit, limit);

    // Position p within the record to a sample offset: p = 127.5 gives 128 or 127, and a whole p =
    // 128 gives 128 or again 127, since Before excludes the sample itself. The result may be -1 or
    // equal to the samples per record; the carry below settles that.
    auto offsetIn = [&](TExtended p) -> std::int64_t {
        if (mode == TIndexMode::AtOrAfter)
            return static_cast<std::int64_t>(std::ceil(p));
        const TExtended f = std::floor(p);
        return static_cast<std::int64_t>(f) - (f == p ? 1 : 0);
    };

    std::int64_t r = 0;
    std::int64_t o = 0;
    if (source.Continuous()) {
        // Truncation puts times just before the start into record 0 with a negative p. At 256 Hz
        // the start itself, shifted by half a sample, gives p = -0.5, and rounding up finds sample
        // 0 as wanted.
        r = static_cast<std::int64_t>(std::trunc(x / duration));
        const TExtended p = (x - r * duration) / duration * spr;
        o = offsetIn(p);
    } else {
        // Up to here x counts from the StartTimeStamp, while the onsets count from the header's
        // start. Adding the onset of record 0 brings both to the same origin.
        const TExtended onset0 = RecordOnset(source, 0);
        x += onset0;
        const std::int32_t found = FindRecord(source, x);
        if (found < 0)
            return -1;
        r = found;
        const TExtended onset = RecordOnset(source, found);
        if (InRecordSpan(x, onset, duration)) {
            o = offsetIn((x - onset) / duration * spr);
        } else if (x < onset) {
            o = 0;
        } else if (mode == TIndexMode::AtOrAfter) {
            // The time lies in a gap or past the end. With 256 samples per record, onsets 0, 1, 10
            // and x = 5, record 1 is found: AtOrAfter goes on to sample 512, the first of record
            // 2, and Before falls back to sample 511. A record beyond the last is caught by the
            // clamp at the end.
            r = found + 1;
            o = 0;
        } else {
            o = spr - 1;
        }
    }
    // Carries an offset outside the record into its neighbour: offset 256 of 256 becomes offset 0
    // of the next record, -1 becomes offset 255 of the previous one. The record has to be adjusted
    // first, as the next line changes the offset it is computed from.
    r += FloorDiv(o, spr);
    o -= FloorDiv(o, spr) * spr;
    if (r < 0)
        return -1;
    return std::clamp<std::int64_t>(r * spr + o, 0, lastIndex);
}

// --- windows ---------------------------------------------------------------------------------

void TEDFSamplesCombiSignal::SetTimeWindow(const IHPDateTimePtr& start, const IHPDateTimePtr& end) {
    // Discards all reading progress, limits the window to the time the sources have in common and
    // positions on the first stretch in it. If either bound is null the signal is left without a
    // plan and reads deliver nothing.
    m_Block.clear();
    m_BlockSampleCount = 0;
    m_StretchSampleCount = 0;
    m_SamplesRemaining = 0;
    ClearRecordPlan();
    m_OnsetTables.clear(); // the annotation lists may know more onsets by now
    m_FirstStretch = true;
    m_StretchLastRecord = -1;
    m_RequestedStart.reset();
    m_RequestedEnd.reset();
    if (!start || !end || m_Sources.empty())
        return;
    IHPDateTimePtr windowStart = common::CloneHPDateTime(start);
    IHPDateTimePtr windowEnd = common::CloneHPDateTime(end);
    IHPDateTimePtr signalStart = GetStartTime();
    IHPDateTimePtr signalEnd = GetEndTime();
    // Limiting to the common time means that a window may be set wider than the recording.
    if (signalStart && Earlier(*windowStart, *signalStart))
        windowStart = signalStart;
    if (signalEnd && Earlier(*signalEnd, *windowEnd))
        windowEnd = signalEnd;
    m_RequestedStart = common::CloneHPDateTime(windowStart);
    m_RequestedEnd = common::CloneHPDateTime(windowEnd);
    // A window outside the recording fails this test after the limiting: for a request of 8:00 to
    // 9:00 and a recording from 10:00 the start becomes 10:00, which is not before 9:00.
    if (Earlier(*windowStart, *windowEnd)) {
        IHPDateTimePtr stretchStart, stretchEnd;
        NextStretch(stretchStart, stretchEnd);
        if (stretchStart && stretchEnd)
            Position(stretchStart, stretchEnd);
    }
}

// Hands out the window in stretches without gaps, one per call, and leaves both times null when
// there are no more. A continuous signal has a single stretch, the whole window. For the others
// m_StretchLastRecord remembers where the previous stretch ended.
void TEDFSamplesCombiSignal::NextStretch(IHPDateTimePtr& start, IHPDateTimePtr& end) {
    start.reset();
    end.reset();
    if (m_Sources.empty() || !m_RequestedStart || !m_RequestedEnd)
        return;
    const bool first = m_FirstStretch;
    // The flag is used up even when no stretch is found, so that a later call cannot start over.
    m_FirstStretch = false;
    if (IsContinuous()) {
        if (!first)
            return;
        start = common::CloneHPDateTime(m_RequestedStart);
        end = common::CloneHPDateTime(m_RequestedEnd);
        return;
    }
    // The gaps of source 0 decide the stretches for the whole signal.
    const auto& source = SamplesSource(0);
    const std::int64_t spr = source.SamplesPerRecord();
    if (spr <= 0 || source.DataRecordCount() <= 0)
        return;
    std::int32_t record = -1;
    IHPDateTimePtr stretchStart;
    if (first) {
        const std::int64_t k =
            SampleIndexOfTime(source, *m_RequestedStart, TIndexMode::AtOrAfter, false);
        if (k < 0)
            return;
        record = static_cast<std::int32_t>(k / spr);
        stretchStart = SampleStartTime(0, k);
        // The first sample at or after the start can lie behind a gap that swallows the whole
        // window; then there is nothing to read.
        if (Earlier(*m_RequestedEnd, *stretchStart))
            return;
    } else {
        record = m_StretchLastRecord + 1;
        // -1 means that no stretch was found before, so there is nothing to continue from.
        if (m_StretchLastRecord < 0 || record >= source.DataRecordCount())
            return;
        stretchStart = SampleStartTime(0, record * spr);
        // The next stretch starts at or after the window's end, so the window is finished.
        if (!Earlier(*stretchStart, *m_RequestedEnd))
            return;
    }
    const std::int32_t last = StretchLastRecord(source, record);
    m_StretchLastRecord = last;
    // The end of the last record in the stretch, relative to the StartTimeStamp, which already
    // includes the onset of record 0.
    IHPDateTimePtr stretchEnd = common::MakeHPDateTime(
        *source.FileStartTime(),
        RecordOnset(source, last) - RecordOnset(source, 0) + source.DataRecordDuration());
    if (Earlier(*stretchStart, *m_RequestedStart))
        stretchStart = common::CloneHPDateTime(m_RequestedStart);
    // The stretch runs on to the end of its last record, which may lie beyond the window.
    if (Earlier(*m_RequestedEnd, *stretchEnd))
        stretchEnd = common::CloneHPDateTime(m_RequestedEnd);
    start = stretchStart;
    end = stretchEnd;
}

// Turns a stretch of time into a range of samples for each source and a range of records for each
// file. With 256 samples per 1 s record, 10 s to 20 s gives samples 2560 to 5119 and records 10 to
// 19; widened, samples 2559 to 5120 and records 9 to 20.
void TEDFSamplesCombiSignal::Position(const IHPDateTimePtr& start, const IHPDateTimePtr& end) {
    const int fileCount = ListFileCount(m_FilesList);
    m_RecordPlan.assign(fileCount, TRecordPlan{});
    m_StretchSampleCount = 0;
    m_SamplesRemaining = 0;
    if (m_Sources.empty() || !start || !end)
        return;
    // The window's samples of every source, then the widening: a source widens only when all
    // of them can, so that sources of different files stay aligned sample by sample.
    bool widenFirst = m_WidenWindow;
    bool widenLast = m_WidenWindow;
    for (int i = 0; i < SourceCount(); ++i) {
        const auto& source = SamplesSource(i);
        TSourceState& state = m_SourceStates[i];
        const std::int64_t spr = source.SamplesPerRecord();
        const std::int64_t lastIndex =
            static_cast<std::int64_t>(source.DataRecordCount()) * spr - 1;
        // A source without samples gets an empty range, marked by a last sample of -1 that the
        // second loop skips, and it also rules out widening for the others.
        if (spr <= 0 || lastIndex < 0) {
            state.FirstSample = 0;
            state.LastSample = -1;
            state.SourceOffset = 0;
            widenFirst = widenLast = false;
            continue;
        }
        std::int64_t first = SampleIndexOfTime(source, *start, TIndexMode::AtOrAfter, true);
        std::int64_t last = SampleIndexOfTime(source, *end, TIndexMode::Before, true);
        // The clamp turns a -1, for a time before the first record, into sample 0.
        first = std::clamp<std::int64_t>(first, 0, lastIndex);
        last = std::clamp<std::int64_t>(last, 0, lastIndex);
        // Keeps at least one sample when the stretch is so short that no sample middle falls into
        // it.
        last = std::max(last, first);
        state.FirstSample = first;
        state.LastSample = last;
        // There must be a sample directly before the first one: either in the same record, or at
        // the end of a preceding record that touches this one. Widening over a gap would bring in
        // a sample from another time.
        if (!(first > 0 && (first % spr != 0 ||
                            RecordsContiguous(source, static_cast<std::int32_t>(first / spr) - 1))))
            widenFirst = false;
        // The same test at the other end, for the sample directly after the last one.
        if (!(last < lastIndex &&
              (last % spr != spr - 1 ||
               RecordsContiguous(source, static_cast<std::int32_t>(last / spr)))))
            widenLast = false;
    }
    for (int i = 0; i < SourceCount(); ++i) {
        const auto& source = SamplesSource(i);
        TSourceState& state = m_SourceStates[i];
        const std::int64_t spr = source.SamplesPerRecord();
        if (spr <= 0 || state.LastSample < 0)
            continue;
        if (widenFirst)
            --state.FirstSample;
        if (widenLast)
            ++state.LastSample;
        // Taken after the widening, which may have moved the first sample back into the previous
        // record.
        state.SourceOffset = static_cast<std::int32_t>(state.FirstSample % spr);
        if (state.FileIndex >= 0 && state.FileIndex < fileCount) {
            // Sources of the same file write equal values here: they share the record duration and
            // the frequency, and therefore the number of samples per record.
            TRecordPlan& plan = m_RecordPlan[state.FileIndex];
            plan.FirstRecord = static_cast<std::int32_t>(state.FirstSample / spr);
            plan.NextRecord = plan.FirstRecord;
            plan.LastRecord = static_cast<std::int32_t>(state.LastSample / spr);
        }
    }
    const TSourceState& s0 = m_SourceStates[0];
    // The length of source 0 stands for the whole signal; the sources run in step, sample by
    // sample.
    m_StretchSampleCount = std::max<std::int64_t>(s0.LastSample - s0.FirstSample + 1, 0);
    m_SamplesRemaining = m_StretchSampleCount;
    if (m_StretchSampleCount > 0) {
        m_WindowStart = SampleMiddleTime(0, s0.FirstSample);
        m_WindowEnd = SampleMiddleTime(0, s0.LastSample);
    } else {
        // Source 0 has no samples, so files of other sources must not go on asking for records.
        for (auto& plan : m_RecordPlan)
            plan = TRecordPlan{};
    }
}

// --- reading ---------------------------------------------------------------------------------

bool TEDFSamplesCombiSignal::Read(const TCombiReadArgument& argument) {
    // A sampled signal needs to know which record of each file is loaded, so an argument without
    // record numbers is an error here.
    const auto* records = std::get_if<std::vector<std::int32_t>>(&argument);
    if (!records)
        throw TEDFSignalCombiException(MsgInvalidArgument);
    return ReadBlock(*records);
}

// Without views the samples come from each file's RecordBuffer, so the caller must have loaded
// exactly these records with LoadRecord before.
bool TEDFSamplesCombiSignal::ReadBlock(const std::vector<std::int32_t>& records) {
    return ReadBlockFrom(records, {});
}

namespace {

// The n digital values of one source into the block, stored for the first source, added for
// the others: log-transformed values through the log code first, the rest in ConvertSamples'
// loop. TDigital as for ConvertSamples.
template <typename TDigital>
[[gnu::always_inline]] inline void
ConvertDigitalValues(double* block, const TDigital* digital, std::int64_t n,
                     const TEDFCombiSamplesSignalSource& source, bool scaled, double digitalMinimum,
                     double divisor, double offset, double sign, bool first) {
    // Here the digital value is a logarithmic code: its sign carries over and its size goes
    // through exp, with code 0 standing for 0. With scale 1 and factor 0.001, code 1000 gives
    // about 2.718 and -1000 about -2.718. The result then takes the place of the digital value in
    // the linear scaling.
    if (source.IsLogTransformed()) {
        const double scale = source.LogScale();
        const double factor = source.LogFactor();
        for (std::int64_t j = 0; j < n; ++j) {
            const std::int32_t code = digital[j];
            double value = 0;
            if (code > 0)
                value = scale * std::exp(factor * code);
            else if (code < 0)
                value = -scale * std::exp(-factor * code);
            // A large code can drive exp to infinity, which is checked before the value enters the
            // sum.
            value = common::CheckFinite(value, "log-transformed sample");
            if (scaled)
                value = (value - digitalMinimum) / divisor + offset;
            block[j] = first ? sign * value : block[j] + sign * value;
        }
    } else {
        // Without valid scaling the digital values themselves are summed.
        ConvertSamples(block, digital, n, scaled ? digitalMinimum : 0.0, divisor, offset, sign,
                       first);
    }
}

} // namespace

// The steps of ReadBlockFrom, in its order. They run once per block on the analysis's input
// path and are inlined into it, so that the compiled read stays one body.

[[gnu::always_inline]] inline void TEDFSamplesCombiSignal::EndRecordPlan() {
    // Only the next record is cleared. The first and last record stay, so the stretch just read
    // can still be looked up.
    for (auto& plan : m_RecordPlan)
        plan.NextRecord = -1;
}

[[gnu::always_inline]] inline bool
TEDFSamplesCombiSignal::PlannedRecordsLoaded(const std::vector<std::int32_t>& records) const {
    // Each file the plan asks for has to be at exactly the planned record; files without a planned
    // record do not matter. A mismatch changes nothing, so the signal can wait for its records
    // without losing its place.
    for (std::size_t f = 0; f < m_RecordPlan.size(); ++f) {
        const std::int32_t planned = m_RecordPlan[f].NextRecord;
        if (planned >= 0 && (f >= records.size() || records[f] != planned))
            return false;
    }
    return true;
}

[[gnu::always_inline]] inline std::int64_t TEDFSamplesCombiSignal::NextBlockLength() const {
    // A block ends where the first source reaches the end of its record, or with the stretch. With
    // 256 samples per record, an offset of 56 and 1000 samples remaining it has 200 samples.
    std::int64_t n = m_SamplesRemaining;
    for (int i = 0; i < SourceCount(); ++i)
        n = std::min<std::int64_t>(n, SamplesSource(i).SamplesPerRecord() -
                                          m_SourceStates[i].SourceOffset);
    // A length of zero would make the reader go round without progress, so an offset outside its
    // record is treated as an error.
    if (n <= 0)
        throw TEDFSignalCombiException("Invalid source position");
    return n;
}

[[gnu::always_inline]] inline double* TEDFSamplesCombiSignal::BlockStorage(std::int64_t n) {
    // With a target set, the block is appended to that vector and m_Block stays empty. The pointer
    // is taken after the resize, which may move the data, and is valid only until the next resize.
    if (m_BlockTarget) {
        const std::size_t start = m_BlockTarget->size();
        m_BlockTarget->resize(start + static_cast<std::size_t>(n));
        return m_BlockTarget->data() + start;
    }
    m_Block.resize(static_cast<std::size_t>(n));
    return m_Block.data();
}

[[gnu::always_inline]] inline void TEDFSamplesCombiSignal::ConvertSource(
    const TEDFCombiSamplesSignalSource& source, const TSourceState& state,
    const std::vector<edf::TRecordView>& views, double* block, std::int64_t n, bool first) {
    const std::int32_t f = state.FileIndex;
    // A view is used when one was handed over for this file; otherwise the samples come from the
    // file's own record buffer.
    const edf::TRecordView record =
        f >= 0 && f < static_cast<std::int32_t>(views.size()) && views[f].Bytes
            ? views[f]
            : edf::ViewOf(source.SourceFile()->RecordBuffer());
    // The offset counts samples from the start of the record, not bytes. It is widened to 64 bits
    // before the sum.
    const std::int64_t begin =
        static_cast<std::int64_t>(source.RecordOffset()) + state.SourceOffset;
    // EDF buffers hold the samples themselves; the 3-byte samples of BDF are decoded into
    // 32-bit digital values first.
    const bool wide = source.SourceFile()->SampleWidth() != edf::EDFSampleWidth;
    // Kept between blocks to save an allocation each time, and one per thread so that signals read
    // in parallel do not overwrite each other's values.
    thread_local std::vector<std::int32_t> wideDigital;
    if (wide) {
        wideDigital.resize(static_cast<std::size_t>(n));
        if (!edf::DigitalSamples(record, source.SourceFile()->SampleWidth(), begin, n,
                                 wideDigital.data()))
            throw TEDFSignalCombiException("Source samples lie outside the data record");
    } else if (begin < 0 || (begin + n) * 2 > record.Size) {
        // Size counts bytes and a sample takes two of them: offset 5120 with 256 samples needs 10
        // 752 bytes. The test has to come before the pointer into the record is formed.
        throw TEDFSignalCombiException("Source samples lie outside the data record");
    }
    const double sign = source.Negative() ? -1.0 : 1.0;
    // Decided for the signal as a whole, so that scaled and unscaled sources are not added
    // together.
    const bool scaled = m_PhysicalScalingValid;
    // (digital - DigitalMinimum) / (DigitsPerUnit / UnitFactor) + PhysicalMinimum x UnitFactor
    const double divisor = scaled ? source.DigitsPerUnit() / source.UnitFactor() : 1.0;
    // Example in a uV signal with a source in mV: 2 digits per unit and a unit factor of 1000 give
    // a divisor of 0.002, a physical minimum of -50 gives an offset of -50 000. Digital 100 with
    // minimum -100 becomes 200 / 0.002 - 50 000 = 50 000 uV, that is 50 mV.
    const double offset = scaled ? source.PhysicalMinimum() * source.UnitFactor() : 0.0;
    const double digitalMinimum = source.DigitalMinimum();
    if (wide)
        ConvertDigitalValues(block, wideDigital.data(), n, source, scaled, digitalMinimum, divisor,
                             offset, sign, first);
    else
        ConvertDigitalValues(block, record.Samples() + begin, n, source, scaled, digitalMinimum,
                             divisor, offset, sign, first);
}

[[gnu::always_inline]] inline void
TEDFSamplesCombiSignal::AdvanceSource(const TEDFCombiSamplesSignalSource& source,
                                      TSourceState& state, std::int64_t n) {
    // NextBlockLength keeps n within the record, so the offset can reach the record's end but not
    // pass it.
    state.SourceOffset += static_cast<std::int32_t>(n);
    if (state.SourceOffset >= source.SamplesPerRecord()) {
        state.SourceOffset = 0;
        // Only marks the file. Several sources may share it, and its record number must advance
        // once, not once per source.
        if (state.FileIndex >= 0 && state.FileIndex < static_cast<int>(m_UsedUp.size()))
            m_UsedUp[state.FileIndex] = 1;
    }
}

[[gnu::always_inline]] inline void TEDFSamplesCombiSignal::FilterBlock(double* block,
                                                                       std::int64_t n) {
    // The filters run one after another on the same storage, the result of one being the input of
    // the next.
    for (std::size_t i = 0; i < m_Filters.size(); ++i) {
        try {
            std::span<double> view(block, static_cast<std::size_t>(n));
            m_Filters[i]->Process(filters::TConstSampleArray(std::span<const double>(view)),
                                  filters::TSampleArray(view), 0, static_cast<std::int32_t>(n - 1),
                                  -1);
        } catch (const std::exception& e) {
            // Every failure of a filter while it runs, whether its arithmetic (overflow, an
            // invalid operation) or its settings check (a cut-off out of range for the sample
            // frequency), is reported for that filter; the original text stays as the cause.
            throw TEDFSignalCombiFilterException(
                common::Format(MsgFilterUnstable, {m_Filters[i]->GetDescription()}), this,
                static_cast<int>(i), e.what());
        }
    }
}

[[gnu::always_inline]] inline void TEDFSamplesCombiSignal::AdvanceRecordPlan() {
    // While samples remain, each file whose record was used up moves on to its next one; files in
    // the middle of a record keep theirs.
    if (m_SamplesRemaining > 0) {
        for (std::size_t f = 0; f < m_UsedUp.size(); ++f) {
            if (!m_UsedUp[f])
                continue;
            TRecordPlan& plan = m_RecordPlan[f];
            ++plan.NextRecord;
            // Sources of several files may end a record apart; never ask for a record the
            // file does not have.
            if (plan.NextRecord >=
                ListFileAt(m_FilesList, static_cast<int>(f))->FileInfo().DataRecordCount())
                m_SamplesRemaining = 0;
        }
    }
    if (m_SamplesRemaining <= 0) {
        // Comes before the search for another stretch: if there is none, the plan is left asking
        // for nothing, which the array takes as the end of this signal. Position replaces the
        // whole plan otherwise.
        EndRecordPlan();
        if (!IsContinuous()) {
            IHPDateTimePtr stretchStart, stretchEnd;
            NextStretch(stretchStart, stretchEnd);
            if (stretchStart && stretchEnd)
                Position(stretchStart, stretchEnd);
        }
    }
}

// Delivers one block if the wanted records are loaded. A false result has two meanings that the
// plan tells apart: with no next record in any file the signal is finished, with one it is still
// waiting and has lost nothing.
bool TEDFSamplesCombiSignal::ReadBlockFrom(const std::vector<std::int32_t>& records,
                                           const std::vector<edf::TRecordView>& views) {
    m_Block.clear();
    m_BlockSampleCount = 0;
    if (m_SamplesRemaining <= 0 || m_Sources.empty()) {
        EndRecordPlan();
        return false;
    }
    if (!PlannedRecordsLoaded(records))
        return false; // waits for a later call

    const std::int64_t n = NextBlockLength();
    // The block is the sum of the sources: the first one is stored, the others are added (the
    // same values as adding every source to zeros).
    double* block = BlockStorage(n);
    // AdvanceSource only sets these marks, so they have to be cleared for each block.
    m_UsedUp.assign(m_RecordPlan.size(), 0);
    for (int i = 0; i < SourceCount(); ++i) {
        const auto& source = SamplesSource(i);
        TSourceState& state = m_SourceStates[i];
        ConvertSource(source, state, views, block, n, i == 0);
        AdvanceSource(source, state, n);
    }
    m_SamplesRemaining -= n;

    FilterBlock(block, n);
    AdvanceRecordPlan();
    // Set last, so that a filter that throws leaves a count of 0 instead of announcing an
    // unfinished block.
    m_BlockSampleCount = n;
    return true;
}

// =============================================================================================
// TEDFAnnotationCombiSignal

TEDFAnnotationCombiSignal::TEDFAnnotationCombiSignal()
    : TCustomEDFCombiSignal(TCombiSignalKind::Annotations) {}

TEDFCombiAnnotationSignalSource& TEDFAnnotationCombiSignal::AnnotationSource(int index) const {
    return static_cast<TEDFCombiAnnotationSignalSource&>(GetSource(index));
}

std::string TEDFAnnotationCombiSignal::SourceLabel(int index) const {
    return AnnotationSource(index).SignalLabel();
}

// Unlike sampled signals, annotation sources need not agree in continuity or frequency, since
// their annotations are merged by time. The checks come before the list of sources changes.
void TEDFAnnotationCombiSignal::AddSource(std::int32_t fileIndex, std::int32_t signalNumber,
                                          bool negative) {
    edf::TCustomBaseEDFFile* file = ListFile(fileIndex);
    if (!AsEDFPlus(file))
        throw TEDFSignalCombiException(MsgAnnotationSignalFileNotEDFPlus);
    if (signalNumber < 0 || signalNumber >= file->SignalsCount())
        throw TEDFSignalCombiException(MsgSignalOutOfRange);
    if (!file->Signals(signalNumber).IsAnnotationSignal())
        throw TEDFSignalCombiException(MsgNotAnnotationSignal);
    if (negative)
        throw TEDFSignalCombiException(MsgInvalidOperator);
    auto source = std::make_unique<TEDFCombiAnnotationSignalSource>(file, negative);
    source->SetSignalNumber(signalNumber);
    m_Sources.push_back(std::move(source));
}

void TEDFAnnotationCombiSignal::RebuildFilters() {
    // For annotations the filter string is a text pattern, which Read hands to the matcher, so
    // there is no filter chain to build.
    m_Filters.clear();
}

void TEDFAnnotationCombiSignal::SetTimeWindow(const IHPDateTimePtr& start,
                                              const IHPDateTimePtr& end) {
    // Only stores the window and arms a single Read. Either bound may be null, which leaves that
    // side open.
    m_Start = common::CloneHPDateTime(start);
    m_End = common::CloneHPDateTime(end);
    m_Annotations.clear();
    m_AnnotationTimes.clear();
    m_BlockSampleCount = 0;
    m_StretchSampleCount = 0;
    m_AnnotationsRead = false;
    m_Armed = true;
}

// Delivers all annotations of the window in one call, merged from the sources and sorted by time.
// Further calls return false until SetTimeWindow arms the signal again.
bool TEDFAnnotationCombiSignal::Read(const TCombiReadArgument& argument) {
    if (!std::holds_alternative<std::monostate>(argument))
        throw TEDFSignalCombiException(MsgInvalidArgument);
    if (!m_Armed)
        return false;
    m_Armed = false;
    m_Annotations.clear();
    m_Matcher.SetPattern(m_FilterString);
    const bool select = !m_FilterString.empty();
    IHPDateTimePtr listEnd = ListEndTime(m_FilesList);
    // Windows exclude their end, so an annotation exactly at the end of the recording would belong
    // to no window at all. It is admitted when the window ends with the list.
    const bool endIsListEnd =
        m_End && listEnd && m_End->Compare(*listEnd, THPCompareOperator::Equal);

    struct TFound {
        TExtended Time; // seconds from the first source's start
        int Source;
        std::int32_t Index;
        // The pointers belong to the file's annotation list; the signal hands them on without
        // owning them.
        edf::TEDFPlusAnnotation* Annotation;
        IHPDateTimePtr Origin;
    };
    std::vector<TFound> found;
    IHPDateTimePtr reference;
    for (int i = 0; i < SourceCount(); ++i) {
        auto& source = AnnotationSource(i);
        edf::TCustomEDFPlusFile* plus = AsEDFPlus(source.SourceFile());
        if (!plus)
            continue;
        auto& list = AnnotationList(*plus);
        // Annotation onsets count from the start date and time of the header, as the record
        // onsets do; the file's StartTimeStamp is that start advanced by the onset of record 0.
        const auto& info = source.SourceFile()->FileInfo();
        IHPDateTimePtr origin = info.StartTimeStamp();
        if (!origin)
            continue;
        // Example: a StartTimeStamp of 10:00:05 with a first onset of 5 s gives the origin
        // 10:00:00.
        if (std::isfinite(info.FirstRecordOnset()))
            origin = common::MakeHPDateTime(*origin, -info.FirstRecordOnset());
        // The first source with a start time gives the common time axis on which the annotations
        // of different files are compared.
        if (!reference)
            reference = origin;
        // A file whose origin is 60 s later than the reference has its onset 5 sorted at 65.
        const TExtended shift = origin->SecondsSince(*reference);
        const bool hasStart = m_Start != nullptr;
        const bool hasEnd = m_End != nullptr;
        // The window is converted to this file's own seconds, so that onsets can be compared with
        // it directly.
        const TExtended ws = hasStart ? m_Start->SecondsSince(*origin) : 0;
        const TExtended we = hasEnd ? m_End->SecondsSince(*origin) : 0;
        if (!list.First())
            continue;
        do {
            edf::TEDFPlusAnnotation* a = list.Current();
            if (!a)
                break;
            const TExtended onset = a->Onset();
            // Leaving the loop here relies on the list being walked in the order of the onsets.
            if (hasEnd && onset > we)
                break;
            // In a do-while loop, continue jumps to the condition, so list.Next() still moves on
            // to the next annotation.
            if (a->SignalOrdinal() != source.AnnotationSignalIndex())
                continue;
            const TExtended ending = onset + a->Duration();
            bool overlaps = true;
            // For a window of 10 to 20: onset 20 belongs to the next window, 5 with duration 5
            // ends as the window opens and is left out, 5 with duration 6 reaches in, and 5 with
            // duration 25 covers it whole.
            if (hasStart && hasEnd) {
                const bool onsetInside =
                    onset >= ws && (onset < we || (onset == we && endIsListEnd));
                const bool endsInside = ending > ws && ending <= we;
                const bool covers = onset <= ws && ending >= we;
                overlaps = onsetInside || endsInside || covers;
            } else if (hasStart) {
                overlaps = onset >= ws || ending > ws;
            }
            if (!overlaps)
                continue;
            if (select && !m_Matcher.MatchesAnnotationText(a->Text()))
                continue;
            found.push_back({onset + shift, i, list.IndexOf(a), a, origin});
        } while (list.Next());
    }
    // Ties in time are settled by source and then by position in the list, so the order is the
    // same on each read.
    std::stable_sort(found.begin(), found.end(), [](const TFound& x, const TFound& y) {
        if (x.Time != y.Time)
            return x.Time < y.Time;
        if (x.Source != y.Source)
            return x.Source < y.Source;
        return x.Index < y.Index;
    });
    m_AnnotationTimes.clear();
    for (const auto& f : found) {
        m_Annotations.push_back(f.Annotation);
        // Computed from the annotation's own file origin; the shifted time served for sorting
        // only. Both lists are filled together, so an index is valid for either.
        m_AnnotationTimes.push_back(common::MakeHPDateTime(*f.Origin, f.Annotation->Onset()));
    }
    m_BlockSampleCount = static_cast<std::int64_t>(m_Annotations.size());
    m_StretchSampleCount = m_BlockSampleCount;
    // Set even when nothing was found, which keeps an empty result distinct from a window not read
    // yet.
    m_AnnotationsRead = true;
    return !m_Annotations.empty();
}

// =============================================================================================
// Arrays

TCustomEDFCombiSignalArray::~TCustomEDFCombiSignalArray() = default;

// Starts the span from its beginning in all signals. A signal added later has no window until
// SetSpan or Rewind runs again.
void TCustomEDFCombiSignalArray::ApplyWindow() {
    for (auto& signal : m_Signals) {
        signal->ClearStretchTimes();
        signal->SetTimeWindow(m_WindowStart, m_WindowEnd);
    }
    m_EndOfData = false;
}

// Returns the index of the new signal, or -1 when the text is not a valid definition. Sources that
// do not fit together, such as signals of different frequencies, raise an exception instead.
int TCustomEDFCombiSignalArray::Add(const std::string& definition) {
    std::map<std::pair<int, int>, std::int64_t> counts;
    const TCombiSignalKind kind = detail::ParseDefinition(definition, m_FilesList, counts);
    if (kind == TCombiSignalKind::Invalid)
        return -1;
    const int index = CreateSignal(kind);
    try {
        // The files list comes first, because setting it discards the definition.
        m_Signals[index]->SetFilesList(m_FilesList);
        m_Signals[index]->SetDefinition(definition);
    } catch (...) {
        // Takes the half-built signal out again. It was the last one, so the indices handed out
        // earlier stay valid.
        m_Signals.erase(m_Signals.begin() + index);
        throw;
    }
    return index;
}

void TCustomEDFCombiSignalArray::RearmFilters() {
    for (auto& signal : m_Signals)
        signal->FiltersBuilt();
}

void TCustomEDFCombiSignalArray::SetFilesList(edf::TCustomEDFFilesList* filesList) {
    if (filesList == m_FilesList)
        return;
    m_FilesList = filesList;
    // The signals refer to files of the old list, so they are all dropped and have to be added
    // again.
    Clear();
}

TCustomEDFCombiSignal& TCustomEDFCombiSignalArray::Signal(int index) const {
    if (index < 0 || index >= Count())
        throw TEDFSignalCombiException(common::Format("List index out of bounds (%d)", {index}));
    return *m_Signals[index];
}

// Classes derived from the sampled signal are accepted as well; an annotation signal at this index
// throws.
TEDFSamplesCombiSignal& TCustomEDFCombiSignalArray::SamplesSignal(int index) const {
    auto* signal = AsSamplesSignal(&Signal(index));
    if (!signal)
        throw TEDFSignalCombiException(MsgInvalidCast);
    return *signal;
}

TEDFAnnotationCombiSignal& TCustomEDFCombiSignalArray::AnnotationSignal(int index) const {
    auto* signal = dynamic_cast<TEDFAnnotationCombiSignal*>(&Signal(index));
    if (!signal)
        throw TEDFSignalCombiException(MsgInvalidCast);
    return *signal;
}

void TCustomEDFCombiSignalArray::Clear() {
    m_Signals.clear();
}

void TCustomEDFCombiSignalArray::SetSpan(const IHPDateTimePtr& start, const IHPDateTimePtr& end) {
    // Copies are kept, so that Rewind can apply the same span again even if the caller changes its
    // own times.
    m_WindowStart = common::CloneHPDateTime(start);
    m_WindowEnd = common::CloneHPDateTime(end);
    ApplyWindow();
}

// Goes back to the start of the span. The filters keep their state unless RearmFilters is called
// too.
void TCustomEDFCombiSignalArray::Rewind() {
    ApplyWindow();
}

void TCustomEDFCombiSignalArray::SetWidenWindow(bool widen) {
    // Position looks at the flag when it lays out a stretch, so the setting belongs before
    // SetSpan. It reaches only the signals present now.
    for (auto& signal : m_Signals)
        signal->SetWidenWindow(widen);
}

TEDFCombiSignalArray::TEDFCombiSignalArray() {
    RegisterKnownDimensions();
}

int TEDFCombiSignalArray::CreateSignal(TCombiSignalKind kind) {
    switch (kind) {
    case TCombiSignalKind::Samples:
        m_Signals.push_back(std::make_unique<TEDFSamplesCombiSignal>());
        break;
    case TCombiSignalKind::Annotations:
        m_Signals.push_back(std::make_unique<TEDFAnnotationCombiSignal>());
        break;
    default:
        throw TEDFSignalCombiException(MsgInvalidSignalType);
    }
    return Count() - 1;
}

void TEDFCombiSignalArray::ApplyWindow() {
    TCustomEDFCombiSignalArray::ApplyWindow();
    // Without this reset the annotations would be skipped on the next pass, even though their
    // signals have been armed again.
    m_AnnotationsDone = false;
}

// One call delivers the annotations, the first time after a window is set, and at most one block
// from each sampled signal. It returns false once there is nothing more, and then keeps doing so
// until the window is set anew.
bool TEDFCombiSignalArray::ReadNext() {
    if (m_EndOfData)
        return false;
    bool result = false;
    if (!m_AnnotationsDone) {
        // ReadAll stands on the left so that it runs for each signal; the other way round, the
        // first success would skip the rest.
        for (auto& signal : m_Signals)
            if (signal->SignalKind() == TCombiSignalKind::Annotations)
                result = signal->ReadAll() || result;
        m_AnnotationsDone = true;
    }

    const int fileCount = ListFileCount(m_FilesList);
    // The lists live in members to save allocations, but are filled anew on each call, because
    // signals may have been added or removed in between.
    std::vector<TEDFSamplesCombiSignal*>& sampled = m_Sampled;
    sampled.clear();
    // Signals of this class itself read the records through the files' record views; a derived
    // class may read RecordBuffer in its own ReadBlock, and then every record is loaded into it.
    bool viewed = true;
    for (auto& signal : m_Signals) {
        if (auto* samples = AsSamplesSignal(signal.get())) {
            sampled.push_back(samples);
            viewed = viewed && typeid(*samples) == typeid(TEDFSamplesCombiSignal);
        }
    }
    std::vector<edf::TRecordView>& views = m_Views;
    views.assign(viewed ? fileCount : 0, edf::TRecordView{});
    auto load = [&](int f, std::int32_t record) {
        edf::TCustomBaseEDFFile* file = ListFileAt(m_FilesList, f);
        if (viewed)
            views[f] = file->LoadRecordView(record);
        else
            file->LoadRecord(record);
    };
    auto read = [&](TEDFSamplesCombiSignal* signal, const std::vector<std::int32_t>& records) {
        return viewed ? signal->ReadBlockFrom(records, views) : signal->ReadBlock(records);
    };

    // Collects for each file the lowest record that any signal wants next. If one signal wants
    // record 5 and another record 3, record 3 is loaded and the first one waits; taking the higher
    // one would leave the other behind.
    auto plannedRecords = [&](std::vector<std::int32_t>& toLoad) {
        toLoad.assign(fileCount, -1);
        bool any = false;
        for (auto* signal : sampled) {
            if (!signal->HasRecordPlan())
                continue;
            for (int f = 0; f < fileCount; ++f) {
                const std::int32_t next = signal->NextRecord(f);
                if (next >= 0 && (toLoad[f] < 0 || next < toLoad[f])) {
                    toLoad[f] = next;
                    any = true;
                }
            }
        }
        return any;
    };

    std::vector<std::int32_t>& toLoad = m_ToLoad;
    if (!plannedRecords(toLoad)) {
        // Nothing is left to read, but the call still makes the signals clear their last block, so
        // that stale samples are not taken for new ones.
        for (auto* signal : sampled)
            (void)signal->ReadBlock(toLoad);
        // If annotations were delivered in this call, the end is reported only by the next one.
        if (!result)
            m_EndOfData = true;
        return result;
    }
    for (int f = 0; f < fileCount; ++f)
        if (toLoad[f] >= 0)
            load(f, toLoad[f]);
    bool delivered = false;
    // The read stands on the left so that each signal is offered the records, even after another
    // one has already delivered.
    for (auto* signal : sampled)
        delivered = read(signal, toLoad) || delivered;

    // Signals over several files whose records end at different times can each wait for a
    // record that another one holds back. Serve one of them with exactly its own records, so
    // that no signal loses data.
    while (!delivered) {
        // Example: one signal wants record 5 of file 0 and 3 of file 1, another wants 4 and 4. The
        // lowest records are 4 and 3, which suit neither; the first is then served with 5 and 3.
        TEDFSamplesCombiSignal* waiting = nullptr;
        for (auto* signal : sampled) {
            for (int f = 0; f < fileCount && !waiting; ++f)
                if (signal->HasRecordPlan() && signal->NextRecord(f) >= 0)
                    waiting = signal;
            if (waiting)
                break;
        }
        if (!waiting)
            break;
        // Loading the signal's own records replaces the ones loaded before, which had served no
        // signal in this round.
        std::vector<std::int32_t> own(fileCount, -1);
        for (int f = 0; f < fileCount; ++f) {
            own[f] = waiting->NextRecord(f);
            if (own[f] >= 0)
                load(f, own[f]);
        }
        delivered = read(waiting, own);
    }

    result = delivered || result;
    if (!result)
        m_EndOfData = true;
    return result;
}

} // namespace kestrel::combi
