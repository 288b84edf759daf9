#pragma once
// Combination signals: signals defined as signed sums of the signals of the files of a files
// list, each with its own filter chain, read block by block over a common time window.
//
// A definition is a list of terms separated by ";", each "file:(expression)": file is the
// 0-based index of a file in the files list, the expression a sequence of 0-based signal
// numbers joined by "+" and "-" without blanks ("0:(2-5);1:(3)"). The samples of a sampled
// combination signal are the sum of the physical values of its sources, each brought to the
// signal's common unit (mV and uV sources give uV); an annotation combination signal collects
// the EDF+ annotations of its sources instead, optionally selected by a TRegExprAnd pattern.
//
// Typical use:
//     TEDFCombiSignalArray array;
//     array.SetFilesList(&filesList);
//     int i = array.Add("0:(2-5)");                  // -1: the definition is not valid
//     array.SamplesSignal(i).SetFilterString("HP(1/0.5) LP(1/30)");
//     array.SetSpan(start, end);                     // time stamps, null = nothing to read
//     while (array.ReadNext()) {
//         auto& s = array.SamplesSignal(i);
//         use s.Block()[0 .. s.BlockSampleCount() - 1]   (physical units of
//         s.GetPhysicalDimension())
//     }
//
// Every data record of every file is loaded once per pass however many signals and sources
// use it. A block never spans the boundary of a data record of any source.
//
// Failures: misuse and unsupported combinations (different sample frequencies or base
// dimensions, mixed continuous and discontinuous files, a filter word that names no filter or
// has misplaced parentheses) raise TEDFSignalCombiException; a filter setting that is no
// number (common::EConvertError) or one value too many (filters::EFilterRange "Index out of
// range") passes from the filter parser unchanged; any failure of a filter while reading (an
// unstable filter, settings out of range) raises TEDFSignalCombiFilterException "Filter %s is
// unstable."; errors of the EDF library pass through unchanged.
//
// Files and files list belong to the caller and must outlive the array and its signals.
// Everything here is used by one thread.

#include "combi/uRegExpr.h"
#include "common/uDynamicArray.h"
#include "common/uHPDateTime.h"
#include "common/udRoot.h"
#include "edf/uEDF.h"
#include "edf/uEDFFile.h"
#include "filters/uFilter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kestrel::combi {

// The digital value whose physical value the analysis scale puts at +32767 (its negative at
// -32767): the 16-bit extreme 32767, or, for 3-byte samples that use more of their range, the
// larger magnitude of the signal's digital extremes. The one rule for the combination signals
// and for the readers of results files.
inline double ScaleDigitalExtreme(std::int32_t digitalMinimum, std::int32_t digitalMaximum,
                                  int sampleWidth) {
    double extreme = 32767.0;
    if (sampleWidth == edf::BDFSampleWidth)
        extreme = std::max({extreme, std::fabs(static_cast<double>(digitalMinimum)),
                            std::fabs(static_cast<double>(digitalMaximum))});
    return extreme;
}

class TCustomEDFCombiSignal;

// ---------------------------------------------------------------------------------------------
// Exceptions

class TEDFSignalCombiException : public common::ERoot {
public:
    using ERoot::ERoot;
};

// A filter of a signal's chain failed while processing a block (instability, overflow,
// invalid operation, settings out of range). Carries the signal (not owned), the index of the
// filter in its chain and the text of the filter's own error (Cause).
class TEDFSignalCombiFilterException : public TEDFSignalCombiException {
public:
    TEDFSignalCombiFilterException(const std::string& message, TCustomEDFCombiSignal* signal,
                                   int filterIndex, std::string cause = {})
        : TEDFSignalCombiException(message), m_Signal(signal), m_FilterIndex(filterIndex),
          m_Cause(std::move(cause)) {}
    TCustomEDFCombiSignal* Signal() const { return m_Signal; }
    int FilterIndex() const { return m_FilterIndex; }
    // What the filter reported, such as "TLPFilter: Filter setting -3dB frequency out of range".
    const std::string& Cause() const { return m_Cause; }

private:
    TCustomEDFCombiSignal* m_Signal;
    int m_FilterIndex;
    std::string m_Cause;
};

inline constexpr const char* MsgSignalOutOfRange = "Signal number is out of range";
inline constexpr const char* MsgContinuityMix =
    "Trying to combine continuous and non-continuous signals";
inline constexpr const char* MsgSampleFrequency = "Not the same samplefrequency";
inline constexpr const char* MsgBaseDimension =
    "Cannot combine signals of different base dimension (like V)";
// An annotation signal's AddSource given a file that is not EDF+, and the annotation source's
// own check of its file.
inline constexpr const char* MsgAnnotationSignalFileNotEDFPlus = "SourceFile is not an EDF+ file";
inline constexpr const char* MsgAnnotationSourceFileNotEDFPlus = "Source file is not an EDF+ file";
// An annotation signal's AddSource given a signal that is not an annotation signal, and the
// annotation source's own check of its signal.
inline constexpr const char* MsgNotAnnotationSignal = "Source signal is not an annotation signal";
inline constexpr const char* MsgAnnotationSourceNotAnnotationSignal =
    "Signal is not an annotation signal";
inline constexpr const char* MsgInvalidOperator = "Invalid operator";
inline constexpr const char* MsgInvalidFilterString = "Invalid filter string: \"%s\"";
inline constexpr const char* MsgFilterUnstable = "Filter %s is unstable.";
inline constexpr const char* MsgInvalidSignalType = "Invalid signaltype";
inline constexpr const char* MsgInvalidArgument = "Invalid argument";
inline constexpr const char* MsgInvalidCast = "Invalid class typecast";

// Kind of a source, of a signal and the result of the definition check (Invalid = 0).
enum class TCombiSignalKind : int { Invalid = 0, Samples = 1, Annotations = 2 };

// The argument of Read: nothing (ReadAll, annotation signals) or the record of each file of the
// files list that is loaded now (-1 = none), indexed by the file's position in the list.
using TCombiReadArgument = std::variant<std::monostate, std::vector<std::int32_t>>;

// ---------------------------------------------------------------------------------------------
// Sources: one signal of one file with one sign

class TCustomEDFCombinationSignalSource {
public:
    // file is not owned and must outlive the source.
    TCustomEDFCombinationSignalSource(edf::TCustomBaseEDFFile* file, bool negative,
                                      TCombiSignalKind kind);
    virtual ~TCustomEDFCombinationSignalSource() = default;
    TCustomEDFCombinationSignalSource(const TCustomEDFCombinationSignalSource&) = delete;
    TCustomEDFCombinationSignalSource& operator=(const TCustomEDFCombinationSignalSource&) = delete;

    // Re-reads what the source keeps from the file and signal headers.
    virtual void UpdateFromHeader();
    // Stores the number (0-based signal index in the file), then UpdateFromHeader.
    virtual void SetSignalNumber(std::int32_t number);

    // The source file is continuous (EDF or EDF+C).
    bool Continuous() const { return m_Continuous; }
    edf::TCustomBaseEDFFile* SourceFile() const { return m_SourceFile; }
    bool Negative() const { return m_Negative; }
    std::int32_t SignalNumber() const { return m_SignalNumber; }
    TCombiSignalKind SourceKind() const { return m_SourceKind; }

protected:
    bool m_Continuous = true;
    edf::TCustomBaseEDFFile* m_SourceFile;
    bool m_Negative;
    std::int32_t m_SignalNumber = -1;
    TCombiSignalKind m_SourceKind;
};

class TEDFCombiSamplesSignalSource : public TCustomEDFCombinationSignalSource {
public:
    TEDFCombiSamplesSignalSource(edf::TCustomBaseEDFFile* file, bool negative);

    void UpdateFromHeader() override;

    // Digital steps per physical unit; not-a-number without valid scaling.
    double DigitsPerUnit() const { return m_DigitsPerUnit; }
    std::int32_t DigitalMaximum() const { return m_DigitalMaximum; }
    std::int32_t DigitalMinimum() const { return m_DigitalMinimum; }
    // Physical values of the digital extremes +32767 and -32767, for 24-bit samples +-the
    // largest of 32767 and the magnitudes of the header's digital extremes (the header's
    // physical extremes without valid scaling).
    double PhysicalAtDigitalMaximum() const { return m_PhysicalAtDigitalMaximum; }
    double PhysicalAtDigitalMinimum() const { return m_PhysicalAtDigitalMinimum; }
    // Factor from this source's unit to the signal's unit (1000 for mV in a uV signal).
    double UnitFactor() const { return m_UnitFactor; }
    void SetUnitFactor(double factor) { m_UnitFactor = factor; }
    std::int32_t SamplesPerRecord() const { return m_SamplesPerRecord; }
    bool ScalingValid() const { return m_ScalingValid; }
    bool IsLogTransformed() const { return m_IsLogTransformed; }
    double LogFactor() const { return m_LogFactor; }
    double LogScale() const { return m_LogScale; }
    // The LogDimension for a log-transformed signal.
    const std::string& PhysicalDimension() const { return m_PhysicalDimension; }
    double PhysicalMaximum() const { return m_PhysicalMaximum; }
    double PhysicalMinimum() const { return m_PhysicalMinimum; }
    // Hz: SamplesPerRecord / DataRecordDuration (0 for a duration that is not positive).
    TExtended SampleFrequency() const { return m_SampleFrequency; }
    // Position of the signal's first sample in a data record (samples).
    std::int32_t RecordOffset() const { return m_RecordOffset; }
    // Data records of the file and their duration in seconds.
    std::int32_t DataRecordCount() const { return m_DataRecordCount; }
    TExtended DataRecordDuration() const { return m_DataRecordDuration; }
    const std::string& SignalLabel() const { return m_SignalLabel; }
    // The file's StartTimeStamp (EDF+: advanced by the onset of record 0); sample times count
    // from it.
    const common::IHPDateTimePtr& FileStartTime() const { return m_FileStartTime; }

private:
    double m_DigitsPerUnit = 0;
    std::int32_t m_DigitalMaximum = 0;
    std::int32_t m_DigitalMinimum = 0;
    double m_PhysicalAtDigitalMaximum = 0;
    double m_PhysicalAtDigitalMinimum = 0;
    double m_UnitFactor = 1;
    std::int32_t m_SamplesPerRecord = 0;
    bool m_ScalingValid = false;
    bool m_IsLogTransformed = false;
    double m_LogFactor = 0;
    double m_LogScale = 0;
    std::string m_PhysicalDimension;
    double m_PhysicalMaximum = 0;
    double m_PhysicalMinimum = 0;
    TExtended m_SampleFrequency = 0;
    std::int32_t m_RecordOffset = 0;
    std::int32_t m_DataRecordCount = 0;
    TExtended m_DataRecordDuration = 0;
    std::string m_SignalLabel;
    common::IHPDateTimePtr m_FileStartTime;
};

class TEDFCombiAnnotationSignalSource : public TCustomEDFCombinationSignalSource {
public:
    // Raises TEDFSignalCombiException "Source file is not an EDF+ file" for a file that is not
    // EDF+.
    TEDFCombiAnnotationSignalSource(edf::TCustomBaseEDFFile* file, bool negative);

    // Raises "Signal is not an annotation signal" for a signal that is not one.
    void UpdateFromHeader() override;

    // Position of the signal among the annotation signals of its file (the annotations'
    // SignalOrdinal).
    std::int32_t AnnotationSignalIndex() const { return m_AnnotationSignalIndex; }
    const std::string& SignalLabel() const { return m_SignalLabel; }

private:
    std::int32_t m_AnnotationSignalIndex = -1;
    std::string m_SignalLabel;
};

// ---------------------------------------------------------------------------------------------
// Combination signals

class TCustomEDFCombiSignal {
public:
    explicit TCustomEDFCombiSignal(TCombiSignalKind kind);
    virtual ~TCustomEDFCombiSignal();
    TCustomEDFCombiSignal(const TCustomEDFCombiSignal&) = delete;
    TCustomEDFCombiSignal& operator=(const TCustomEDFCombiSignal&) = delete;

    // --- virtual operations

    // Adds one source (file index in the files list, signal number in that file). Raises
    // TEDFSignalCombiException with the reason when the source cannot be combined; the
    // sources added before stay.
    virtual void AddSource(std::int32_t fileIndex, std::int32_t signalNumber, bool negative) = 0;
    // Rebuilds sources and label from the definition.
    virtual void RebuildSources();
    // True without sources or when the first source's file is continuous.
    virtual bool IsContinuous() const;
    // The earliest end among the files of the sources (EDF+: the recorded end); null without
    // sources.
    virtual common::IHPDateTimePtr GetEndTime() const;
    // The latest start among the files of the sources; null without sources.
    virtual common::IHPDateTimePtr GetStartTime() const;
    virtual bool HasRecordPlan() const = 0;
    // Source i (TEDFSignalCombiException for an index out of range).
    virtual TCustomEDFCombinationSignalSource& GetSource(int index) const;
    virtual void RebuildFilters();
    // Does nothing when the text is unchanged; otherwise stores it, rebuilds the sources and,
    // with a filter string, the filters.
    virtual void SetDefinition(const std::string& definition);
    // A different list is stored and the definition emptied.
    virtual void SetFilesList(edf::TCustomEDFFilesList* filesList);
    // Rebuilds the filters when the text changes (annotation signals: the selection pattern).
    virtual void SetFilterString(const std::string& text);
    // Sets the window to read (null times: nothing to read for a sampled signal, everything for
    // an annotation signal).
    virtual void SetTimeWindow(const common::IHPDateTimePtr& start,
                               const common::IHPDateTimePtr& end);
    // The same with day numbers (double date-times).
    virtual void SetTimeWindowDays(double start, double end);
    // Read with an empty argument.
    virtual bool ReadAll();
    // Base: raises "Invalid argument".
    virtual bool Read(const TCombiReadArgument& argument);
    // Called once the filter chain has been built. Base: nothing.
    virtual void FiltersBuilt();

    // --- properties
    const std::string& Definition() const { return m_Definition; }
    edf::TCustomEDFFilesList* FilesList() const { return m_FilesList; }
    bool WidenWindow() const { return m_WidenWindow; }
    void SetWidenWindow(bool widen) { m_WidenWindow = widen; }
    const std::vector<std::unique_ptr<filters::TCustomFilter>>& Filters() const {
        return m_Filters;
    }
    const std::string& FilterString() const { return m_FilterString; }
    std::int64_t BlockSampleCount() const { return m_BlockSampleCount; }
    std::int64_t StretchSampleCount() const { return m_StretchSampleCount; }
    // Start and end of the current stretch (own copies; null when none).
    const common::IHPDateTimePtr& WindowStart() const { return m_WindowStart; }
    const common::IHPDateTimePtr& WindowEnd() const { return m_WindowEnd; }
    // Forgets the stretch times (the array does this before setting a new window).
    void ClearStretchTimes();
    const std::string& Label() const { return m_Label; }
    TCombiSignalKind SignalKind() const { return m_SignalKind; }
    int SourceCount() const { return static_cast<int>(m_Sources.size()); }

protected:
    // The file of the files list at index (TEDFSignalCombiException without list or index).
    edf::TCustomBaseEDFFile* ListFile(std::int32_t fileIndex) const;
    // Builds the label from the sources' labels.
    void BuildLabel();
    virtual std::string SourceLabel(int index) const = 0;

    std::string m_Definition;
    edf::TCustomEDFFilesList* m_FilesList = nullptr;
    bool m_WidenWindow = true;
    std::vector<std::unique_ptr<filters::TCustomFilter>> m_Filters;
    std::string m_FilterString;
    std::int64_t m_BlockSampleCount = 0;
    std::int64_t m_StretchSampleCount = 0;
    common::IHPDateTimePtr m_WindowStart;
    common::IHPDateTimePtr m_WindowEnd;
    std::string m_Label;
    TCombiSignalKind m_SignalKind;
    std::vector<std::unique_ptr<TCustomEDFCombinationSignalSource>> m_Sources;
};

class TCustomEDFSamplesCombiSignal : public TCustomEDFCombiSignal {
public:
    TCustomEDFSamplesCombiSignal();

    virtual bool IsPhysicalScalingValid() const { return m_PhysicalScalingValid; }
    virtual double GetRangeMaximum() const { return m_RangeMaximum; }
    virtual double GetRangeMinimum() const { return m_RangeMinimum; }
    virtual std::string GetPhysicalDimension() const { return m_PhysicalDimension; }
    virtual double GetPhysicalMaximum() const { return m_PhysicalMaximum; }
    virtual double GetPhysicalMinimum() const { return m_PhysicalMinimum; }

    // The samples of the current block (physical values); BlockSampleCount of them are valid.
    const std::vector<double>& Block() const { return m_Block; }
    // Hz, from the first source.
    TExtended SampleFrequency() const { return m_SampleFrequency; }
    // Samples of the current stretch not delivered yet.
    std::int64_t SamplesRemaining() const { return m_SamplesRemaining; }
    const common::IHPDateTimePtr& RequestedStart() const { return m_RequestedStart; }
    const common::IHPDateTimePtr& RequestedEnd() const { return m_RequestedEnd; }
    TEDFCombiSamplesSignalSource& SamplesSource(int index) const;

    // The record plan for file f of the files list: the record this signal needs next, and the
    // first and last record of the current stretch (-1 = none).
    std::int32_t NextRecord(std::int32_t fileIndex) const;
    std::int32_t FirstRecord(std::int32_t fileIndex) const;
    std::int32_t LastRecord(std::int32_t fileIndex) const;

protected:
    // Per-source reading state.
    struct TSourceState {
        std::int32_t SourceOffset = 0; // next sample inside the current record
        std::int64_t FirstSample = 0;  // first sample index of the stretch
        std::int64_t LastSample = -1;  // last sample index of the stretch
        std::int32_t FileIndex = -1;   // position of the source's file in the files list
    };
    struct TRecordPlan {
        std::int32_t FirstRecord = -1;
        std::int32_t LastRecord = -1;
        std::int32_t NextRecord = -1;
    };
    void ClearRecordPlan();

    std::vector<double> m_Block;
    std::vector<TSourceState> m_SourceStates;
    std::vector<TRecordPlan> m_RecordPlan; // empty = no plan
    common::IHPDateTimePtr m_RequestedStart;
    common::IHPDateTimePtr m_RequestedEnd;
    TExtended m_SampleFrequency = 0;
    std::int64_t m_SamplesRemaining = 0;
    bool m_PhysicalScalingValid = false;
    double m_RangeMaximum = 0;
    double m_RangeMinimum = 0;
    std::string m_PhysicalDimension;
    double m_PhysicalMaximum = 1;
    double m_PhysicalMinimum = -1;
};

class TEDFSamplesCombiSignal : public TCustomEDFSamplesCombiSignal {
public:
    TEDFSamplesCombiSignal();

    // Positions every source on the samples of [start, end] (see WidenWindow) and builds the
    // record plan.
    virtual void Position(const common::IHPDateTimePtr& start, const common::IHPDateTimePtr& end);
    // The next contiguous stretch of the requested window; both null when there is none.
    virtual void NextStretch(common::IHPDateTimePtr& start, common::IHPDateTimePtr& end);
    // Takes the next block from the records loaded now (records[f] for file f, -1 = none);
    // false when the signal has nothing more or waits for other records.
    virtual bool ReadBlock(const std::vector<std::int32_t>& records);

    void AddSource(std::int32_t fileIndex, std::int32_t signalNumber, bool negative) override;
    void RebuildSources() override;
    bool HasRecordPlan() const override { return !m_RecordPlan.empty(); }
    void RebuildFilters() override;
    void SetFilesList(edf::TCustomEDFFilesList* filesList) override;
    void SetTimeWindow(const common::IHPDateTimePtr& start,
                       const common::IHPDateTimePtr& end) override;
    // Needs the records argument (ReadBlock); "Invalid argument" otherwise.
    bool Read(const TCombiReadArgument& argument) override;
    void FiltersBuilt() override;
    bool IsPhysicalScalingValid() const override;
    // Without valid physical scaling: empty dimension, maximum 1 and minimum -1.
    std::string GetPhysicalDimension() const override;
    double GetPhysicalMaximum() const override;
    double GetPhysicalMinimum() const override;

    // Times of sample index k of source i: start of its interval, middle and end.
    common::IHPDateTimePtr SampleStartTime(int sourceIndex, std::int64_t k) const;
    common::IHPDateTimePtr SampleMiddleTime(int sourceIndex, std::int64_t k) const;

    // For a reader that gathers the blocks itself: while a target is set, every block that
    // ReadBlock delivers is appended to *target (and filtered there) instead of being kept in
    // Block(), which stays empty; BlockSampleCount still counts the block. Null (the default)
    // keeps the blocks in Block().
    void SetBlockTarget(common::TUninitDoubleArray* target) { m_BlockTarget = target; }

protected:
    std::string SourceLabel(int index) const override;

private:
    friend class TEDFCombiSignalArray;
    // ReadBlock with the records as the array loaded them: views[f] is the record of file f
    // (indexed like records; no record: take the file's RecordBuffer, as ReadBlock does).
    bool ReadBlockFrom(const std::vector<std::int32_t>& records,
                       const std::vector<edf::TRecordView>& views);
    // The steps of ReadBlockFrom, in its order (inline: defined in uEDFSignalCombi.cpp, their
    // only user). The plan check: every planned record is the one loaded now.
    inline bool PlannedRecordsLoaded(const std::vector<std::int32_t>& records) const;
    // Samples of the next block: the fewest any source has left in its record, at most the
    // samples remaining in the stretch.
    inline std::int64_t NextBlockLength() const;
    // Room for n samples at the end of the block target, else in Block().
    inline double* BlockStorage(std::int64_t n);
    // The conversion: the source's next n samples as physical values (digital values without
    // valid scaling), stored into block for the first source, added for the others.
    inline void ConvertSource(const TEDFCombiSamplesSignalSource& source, const TSourceState& state,
                              const std::vector<edf::TRecordView>& views, double* block,
                              std::int64_t n, bool first);
    // Moves the source n samples on; at the end of its record marks its file's record used up.
    inline void AdvanceSource(const TEDFCombiSamplesSignalSource& source, TSourceState& state,
                              std::int64_t n);
    // Runs the block through the signal's filters in order.
    inline void FilterBlock(double* block, std::int64_t n);
    // Plans the next record of every file whose record was used up; at the end of the stretch
    // ends the plan and, for a discontinuous signal, positions on the next stretch.
    inline void AdvanceRecordPlan();
    // No file has a next record planned.
    inline void EndRecordPlan();
    enum class TIndexMode { AtOrAfter, Before };
    // Seconds from the file's first record onset to the start of sample k's interval.
    TExtended SampleOffsetSeconds(const TEDFCombiSamplesSignalSource& source, std::int64_t k) const;
    // Sample index of the time for a source (-1: none); shift: minus half a sample.
    std::int64_t SampleIndexOfTime(const TEDFCombiSamplesSignalSource& source,
                                   const common::IHPDateTime& time, TIndexMode mode,
                                   bool shift) const;
    // Onset of record r in seconds as the file records it (r x duration for a continuous file).
    TExtended RecordOnset(const TEDFCombiSamplesSignalSource& source, std::int32_t r) const;
    // The record of a discontinuous source that holds x (seconds as the onsets count), else the
    // last one that starts before x, or record 0 when x lies before it; -1 without records.
    std::int32_t FindRecord(const TEDFCombiSamplesSignalSource& source, TExtended x) const;
    // Record onsets of a discontinuous file, read as far as needed once per window.
    struct TOnsetTable {
        std::vector<TExtended> Onsets;
        bool Ordered = true; // no record starts before the end of the one before it
    };
    TOnsetTable& OnsetTable(const TEDFCombiSamplesSignalSource& source, std::int32_t upTo) const;
    // Records r and r + 1 of the source's file follow each other without a gap.
    bool RecordsContiguous(const TEDFCombiSamplesSignalSource& source, std::int32_t r) const;
    // The end time of the contiguous stretch that holds record r, and its last record.
    std::int32_t StretchLastRecord(const TEDFCombiSamplesSignalSource& source,
                                   std::int32_t r) const;
    void UpdateScaling();

    std::vector<char> m_UsedUp; // per file: its record was used up by this block
    mutable std::map<const edf::TCustomBaseEDFFile*, TOnsetTable> m_OnsetTables;
    std::int32_t m_StretchLastRecord = -1; // last record (first source) of the current stretch
    bool m_FirstStretch = true;
    common::TUninitDoubleArray* m_BlockTarget = nullptr;
};

class TEDFAnnotationCombiSignal : public TCustomEDFCombiSignal {
public:
    TEDFAnnotationCombiSignal();

    void AddSource(std::int32_t fileIndex, std::int32_t signalNumber, bool negative) override;
    bool HasRecordPlan() const override { return false; }
    // Annotation signals have no filters: empties the chain.
    void RebuildFilters() override;
    void SetTimeWindow(const common::IHPDateTimePtr& start,
                       const common::IHPDateTimePtr& end) override;
    // Collects the annotations of the window once per window (the argument must be empty);
    // true when any were found.
    bool Read(const TCombiReadArgument& argument) override;

    TRegExprAnd& Matcher() { return m_Matcher; }
    // The annotations found (owned by the files' annotation lists), in onset order.
    const std::vector<edf::TEDFPlusAnnotation*>& Annotations() const { return m_Annotations; }
    // The time of each annotation found: its file's header start advanced by its onset.
    const std::vector<common::IHPDateTimePtr>& AnnotationTimes() const { return m_AnnotationTimes; }
    bool AnnotationsRead() const { return m_AnnotationsRead; }
    TEDFCombiAnnotationSignalSource& AnnotationSource(int index) const;

protected:
    std::string SourceLabel(int index) const override;

private:
    TRegExprAnd m_Matcher;
    std::vector<edf::TEDFPlusAnnotation*> m_Annotations;
    std::vector<common::IHPDateTimePtr> m_AnnotationTimes;
    bool m_AnnotationsRead = false;
    bool m_Armed = false;
    common::IHPDateTimePtr m_Start;
    common::IHPDateTimePtr m_End;
};

// ---------------------------------------------------------------------------------------------
// Arrays

class TCustomEDFCombiSignalArray {
public:
    TCustomEDFCombiSignalArray() = default;
    virtual ~TCustomEDFCombiSignalArray();
    TCustomEDFCombiSignalArray(const TCustomEDFCombiSignalArray&) = delete;
    TCustomEDFCombiSignalArray& operator=(const TCustomEDFCombiSignalArray&) = delete;

    // Gives every signal the array's window and clears EndOfData.
    virtual void ApplyWindow();
    // Checks the definition against the files list; -1 when it is not valid, else the index of
    // the new signal. Exceptions of building the sources pass out (the signal is not kept).
    virtual int Add(const std::string& definition);
    // A new signal of the kind (TEDFSignalCombiException "Invalid signaltype" for another).
    virtual int CreateSignal(TCombiSignalKind kind) = 0;
    // Reads the next block of every signal; false when none delivered anything.
    virtual bool ReadNext() = 0;
    // Tells every signal that its filters are (re)built: they start from the next sample.
    virtual void RearmFilters();

    bool EndOfData() const { return m_EndOfData; }
    const common::IHPDateTimePtr& WindowStart() const { return m_WindowStart; }
    const common::IHPDateTimePtr& WindowEnd() const { return m_WindowEnd; }
    edf::TCustomEDFFilesList* FilesList() const { return m_FilesList; }
    // A different list is stored and every signal removed.
    void SetFilesList(edf::TCustomEDFFilesList* filesList);

    int Count() const { return static_cast<int>(m_Signals.size()); }
    // Signal i (TEDFSignalCombiException for an index out of range).
    TCustomEDFCombiSignal& Signal(int index) const;
    // Signal i as a sampled / annotation signal; "Invalid class typecast" for the other kind.
    TEDFSamplesCombiSignal& SamplesSignal(int index) const;
    TEDFAnnotationCombiSignal& AnnotationSignal(int index) const;
    void Clear();
    // Stores the window (time stamps, copied) and applies it.
    void SetSpan(const common::IHPDateTimePtr& start, const common::IHPDateTimePtr& end);
    // Applies the stored window again (a second pass).
    void Rewind();
    // Sets WidenWindow of every signal held now.
    void SetWidenWindow(bool widen);

protected:
    bool m_EndOfData = false;
    common::IHPDateTimePtr m_WindowStart;
    common::IHPDateTimePtr m_WindowEnd;
    edf::TCustomEDFFilesList* m_FilesList = nullptr;
    std::vector<std::unique_ptr<TCustomEDFCombiSignal>> m_Signals;
};

class TEDFCombiSignalArray : public TCustomEDFCombiSignalArray {
public:
    // Registers the EDF+ dimensions (m, V, deg, ...) as unsplittable dimensions.
    TEDFCombiSignalArray();

    int CreateSignal(TCombiSignalKind kind) override;
    bool ReadNext() override;
    void ApplyWindow() override;

    bool AnnotationsDone() const { return m_AnnotationsDone; }

private:
    bool m_AnnotationsDone = false;
    // Reused by ReadNext.
    std::vector<TEDFSamplesCombiSignal*> m_Sampled;
    std::vector<std::int32_t> m_ToLoad;
    std::vector<edf::TRecordView> m_Views;
};

namespace detail {

// The definition check: fills counts[(file, signal)] with the summed signs and returns the kind
// of all signals named with a non-zero count, or Invalid (a syntax error, an index out of
// range, mixed kinds, a subtracted annotation signal, or nothing left).
TCombiSignalKind ParseDefinition(std::string_view text, edf::TCustomEDFFilesList* filesList,
                                 std::map<std::pair<int, int>, std::int64_t>& counts);

// Whether two sample frequencies agree within max(1e-16 x min(|a|, |b|), 1e-16).
bool SameSampleFrequency(TExtended a, TExtended b);

} // namespace detail

} // namespace kestrel::combi
