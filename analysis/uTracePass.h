#pragma once
// Pass 1 of the microcontinuity analysis: the SU and SS traces from the input signal. The input
// is scaled, thinned by the undersampling factor and run through the DU/E and SE filters (on
// threads of their own, uFilterThread); per second of the clock the sums of their products
// become one SU and one SS sample of the results records. Here too are the values the pass
// derives from the input (TComputationValues), the clock that decides where the seconds end
// (TSecondClock) and the place of every stretch of a discontinuous input on that clock
// (TStretchPlace).

#include "analysis/uCustomMCAnalysis.h"
#include "analysis/uFilterThread.h"
#include "analysis/uLogFloatCodec.h"
#include "analysis/uResultsStore.h"
#include "filters/uFilter.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <vector>

namespace kestrel::analysis {

// The values pass 1 derives from the input's sample frequency and record layout and the chosen
// undersampling factor.
struct TComputationValues {
    double ComputationFrequency = 0;        // fC = Fs / UnderSampling, Hz
    std::int32_t WholeSamplesPerSecond = 0; // w = trunc(fC)
    std::int64_t Remainder = 0;             // r = ceil(Fs - UnderSampling * w): 0 exactly when
                                            // fC is a whole number
    double SamplePeriod = 0;                // T = 1 / fC, s
    double SUFactor = 0;                    // kU = TraceScale / (32767 / sqrt 2)
    double SSFactor = 0;                    // kS = (DUEGain / SEGain) * kU * T
    double InputScale = 0;                  // q = 65534 / (range maximum - range minimum)
    double PhysicalFactor = 0;              // P = q^2 * SEGain * DUEGain * kU
};

namespace detail {

// Computes the values of pass 1 from the sample frequency (Hz) of the input signal and the chosen
// factor; rangeMaximum and rangeMinimum are the physical values its digital extremes map to.
// Nothing depends on the input's record layout. Returns false, with only ComputationFrequency
// and WholeSamplesPerSecond filled, when fC is below 1 Hz. Throws common::EZeroDivide when the
// factor is 0 or the range is empty, and the other EMathError exceptions for results that are not
// finite.
[[nodiscard]] bool ComputeComputationValues(double sampleFrequency, std::int32_t underSampling,
                                            double rangeMaximum, double rangeMinimum,
                                            double traceScale, double dueGain, double seGain,
                                            TComputationValues& values);

// Decides where the seconds of the SU and SS traces end while the filtered samples of pass 1
// go by. With a whole-number computation frequency (remainder 0) every second holds exactly w
// samples. Otherwise the running time decides: a second ends at the sample that brings it to
// 1 s or more, its sums are normalised by the elapsed time k * T, and the excess carries into
// the next second. A negative remainder never ends a second.
class TSecondClock {
public:
    explicit TSecondClock(const TComputationValues& values)
        : m_Period(values.SamplePeriod), m_Whole(values.WholeSamplesPerSecond),
          m_Remainder(values.Remainder) {}

    // Counts one sample. Returns true when it completes a second; then Divisor() is the value
    // the second's sums are divided by (1 for whole-number frequencies) and SamplesInSecond()
    // the number of samples it held.
    bool Tick() {
        m_Time += m_Period;
        ++m_Count;
        if (m_Remainder == 0 && m_Count == m_Whole) {
            m_SamplesInSecond = m_Count;
            m_Divisor = 1;
            m_Count = 0;
            m_Time = 0;
            return true;
        }
        if (m_Remainder > 0 && m_Time >= 1.0) {
            m_SamplesInSecond = m_Count;
            m_Divisor = m_Count * m_Period;
            m_Count = 0;
            m_Time -= 1.0;
            return true;
        }
        return false;
    }
    double Divisor() const { return m_Divisor; }
    std::int32_t SamplesInSecond() const { return m_SamplesInSecond; }

private:
    double m_Period;
    std::int32_t m_Whole;
    std::int64_t m_Remainder;
    double m_Time = 0;
    std::int32_t m_Count = 0;
    double m_Divisor = 1;
    std::int32_t m_SamplesInSecond = 0;
};

// Recordings with gaps (EDF+D). Results second k always covers [start + k s, start + k + 1 s)
// of the clock, start being the start of the span's first sample, and a second without signal
// holds SU = SS = 0, which the artefact pass marks "Missing signal" and the piB histogram and
// the smoothing leave out. Pass 1 analyses every contiguous stretch as a recording of its own
// that begins at the first whole second inside it:
// - At the start of every stretch after the first, the DU/E and SE filters are reset, and so
//   are the undersampling phase and the clock of the seconds. Carrying their state over the
//   gap would feed the filters a jump between two samples that lie seconds or hours apart and
//   make the seconds after the gap depend on signal from before it. After a reset they start
//   up as at the beginning of the night, which users of the analysis know already, and every
//   second after a gap holds the very value an analysis of that stretch alone gives.
// - A second gets values only when one stretch covers all of it. The samples of a second in
//   which a stretch ends are dropped, as at the end of a recording, and so are the samples
//   before the first whole second of a stretch that starts inside a second, so that its
//   seconds keep their place on the clock; both partial seconds hold 0. A stretch that starts
//   within half a sample of a whole second counts as starting on it: sample times are not
//   more exact than that.
// - A stretch that begins before the next second still to be written (records that overlap
//   the one before or go back in time) drops its samples before that second; the seconds
//   already written stay as they are.
// A continuous recording is one stretch, which none of this touches.
struct TStretchPlace {
    std::int64_t FirstSecond = 0;    // the results second the stretch's seconds start at
    std::int64_t SkippedSamples = 0; // input samples of the stretch before that second
};

// Places a stretch whose first sample starts `offset` seconds after the start of the span's
// first sample, for an input of sampleFrequency Hz, when results seconds before nextSecond are
// written already. Throws the EMathError exceptions for an offset or a frequency that is not
// finite and positive, and common::EOverflow when the place does not fit into 64 bits.
TStretchPlace PlaceStretch(TExtended offset, double sampleFrequency, std::int64_t nextSecond);

// Pass 1 over one run's input: made by the analysis for the pass, with the state it carries
// from block to block: the undersampling phase, the sums and clock of the second in progress,
// the place in the results record, and the batches on their way through the filter threads.
//
// The blocks go through the filters in batches, the DU/E and the SE filter each on a thread of
// its own and each block by block as on one thread, while the computing thread reads the next
// batch. A batch then goes through the per-second sums up to its first block that a filter
// refused, and that filter's error follows (the DU/E filter's when both refused the same block,
// as it runs first). Three batches turn: while the filters work on one, the computing thread
// sums the one before and fills the one after, so the filters, the slowest stage, never wait
// for the sums. The batches are declared before the threads, whose destructors wait for them.
class TTracePass {
public:
    // The filters, values, store and codec are the analysis's own, prepared for the run; the
    // store holds the results file with its header written and its record buffer cleared.
    // filterThreads false runs both filters on the calling thread (the same calls, the same
    // results).
    TTracePass(TCustomMCAnalysis& analysis, filters::TCustomFilter& due, filters::TCustomFilter& se,
               const TComputationValues& values, TResultsStore& store, const TResultsCodec& codec,
               bool filterThreads = true);
    TTracePass(const TTracePass&) = delete;
    TTracePass& operator=(const TTracePass&) = delete;

    // Reads the input from where it stands to its end (or until the analysis is cancelled) and
    // appends the records of its seconds; the last record, when begun, is completed with 0
    // unless cancelled. The seconds of a discontinuous input keep their clock time.
    void Run(TAnalysisInput& input);

private:
    // A batch is handed over once it holds BatchSamples thinned samples (256 KiB), so that
    // the threads meet a few hundred times per night (as the block reader's chunks do).
    static constexpr std::size_t BatchSamples = std::size_t{1} << 15;
    // The thinned samples map the input's physical range onto -32767 .. 32767.
    static constexpr double ScaledMinimum = -32767;

    struct TBatch {
        std::vector<double> X, U, S;    // thinned samples and their DU/E and SE outputs
        std::vector<std::int32_t> Ends; // end of each block in X
    };
    // What the filters made of a batch: how many of its blocks both took, and the error of the
    // one that refused the earliest block.
    struct TFilteredBatch {
        TBatch* Batch = nullptr;
        std::size_t Done = 0;
        std::exception_ptr Error;
        bool Refused() const { return Batch && Done < Batch->Ends.size(); }
    };

    void FilterInput(TAnalysisInput& input);
    void BeginStretch(TExtended offset, double fs);
    void ThinBlock(std::span<const double> block, double minimum);
    void StartBatch();
    TFilteredBatch WaitForFilters();
    void SumFiltered(const TFilteredBatch& filtered);
    void HandOverBatch();
    void FinishBatch();
    void FlushBatches();
    // The per-second sums over the first count outputs of the DU/E and SE filter.
    void SumSeconds(const std::vector<double>& dueOutput, const std::vector<double>& seOutput,
                    std::int32_t count);
    void WriteTraceSecond(std::int16_t su, std::int16_t ss);
    void SaveLastTraceRecord();
    std::int16_t& Sample(TResultsStore::TBuffer& buffer, int signal, std::int64_t pos) const;

    TCustomMCAnalysis& m_Analysis;
    filters::TCustomFilter& m_DUE;
    filters::TCustomFilter& m_SE;
    const TComputationValues& m_Values;
    TResultsStore& m_Store;
    const TResultsCodec& m_Codec;

    // The undersampling phase: counts 1 .. under over the input samples; the sample at which
    // it reaches under is taken.
    std::int32_t m_Phase = 1;
    std::int64_t m_Skip = 0; // samples still to drop before the stretch's first second
    double m_SumUS = 0;      // sums of DU/E x SE and SE^2 over the second in progress
    double m_SumSS = 0;
    TSecondClock m_Clock;
    std::int64_t m_Second = 0; // the next second of the record buffer to write

    // On cache lines of their own: the sums and the clock above change with every sample, and
    // the filter threads read the batches' arrays.
    alignas(64) TBatch m_Batches[3];
    TBatch* m_Building = &m_Batches[0];
    TBatch* m_Filtering = nullptr; // with the filter threads, not yet summed
    TFilterThread m_DUEThread, m_SEThread;
    bool m_BatchFailed = false; // a filter or the sums of a batch raised the error
};

} // namespace detail

} // namespace kestrel::analysis
