#pragma once
// Fixtures of the analysis tests: recordings written with the EDF library, an input signal held
// in memory, an analysis whose first pass writes given SU and SS traces, the settings most runs
// use and a recorder of a run's progress.

#include "analysis/uKestrel.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kestrel::testing {

// Writes a plain EDF file of one or more signals at fs Hz (1 s records, fs must be whole) with
// `seconds` records; sample(signal, i) gives the physical value (uV, range +-3276.7) of sample
// i of a signal.
void WriteRecording(const std::string& fileName, int fs, int seconds, int signals,
                    const std::function<double(int, std::int64_t)>& sample,
                    const std::string& patientId = "X X X X");

// A sine of f Hz and amplitude a with a slower wave and a little deterministic noise.
double SleepLikeSample(double fs, std::int64_t i);

// An input signal in memory: blocks of samplesPerRecord values.
class TMemoryInput : public analysis::TAnalysisInput {
public:
    TMemoryInput(double fs, std::int64_t samplesPerRecord, std::vector<double> samples)
        : m_Fs(fs), m_Spr(samplesPerRecord), m_Samples(std::move(samples)) {}
    double SampleFrequency() const override { return m_Fs; }
    double RangeMaximum() const override { return 3276.7; }
    double RangeMinimum() const override { return -3276.7; }
    std::int64_t SourceSamplesPerRecord() const override { return m_Spr; }
    double SourceRecordDuration() const override { return static_cast<double>(m_Spr) / m_Fs; }
    std::string SourceFileName() const override { return "/data/in.edf"; }
    std::string Label() const override { return "EEG Fpz-Cz"; }
    std::string PhysicalDimension() const override { return " uV "; }
    common::THPDateTime StartTime() const override { return common::THPDateTime(40000.25); }
    common::THPDateTime EndTime() const override {
        return common::THPDateTime(StartTime(), static_cast<TExtended>(m_Samples.size()) / m_Fs);
    }
    void SetSpan(const common::IHPDateTime&, const common::IHPDateTime&) override { Rewind(); }
    void Rewind() override { m_Position = 0; }
    bool ReadNext() override;
    std::span<const double> Block() const override { return m_Block; }
    std::int64_t SamplesRemaining() const override {
        return static_cast<std::int64_t>(m_Samples.size()) - m_Position;
    }
    std::int64_t StretchSampleCount() const override {
        return static_cast<std::int64_t>(m_Samples.size());
    }
    int Reads = 0;

private:
    double m_Fs;
    std::int64_t m_Spr;
    std::vector<double> m_Samples;
    std::int64_t m_Position = 0;
    std::vector<double> m_Block;
};

// An analysis whose first pass writes the given SU and SS values (one per second) instead of
// computing them, so that the later passes can be checked on known traces.
class TTracesAnalysis : public analysis::TKestrelAnalysis {
public:
    std::vector<TExtended> SU, SS;
    bool ComputeTraces() override;
};

// The Slow Wave preset on an EEG recording filtered between 0.5 and 70 Hz, results to output.
void ConfigureSlowWave(analysis::TKestrelAnalysis& analysis, const std::string& output);

// Records the progress reports of a run (subscribe OnProgress to the analysis's OnProgress).
struct TProgressRecorder {
    std::vector<double> Percents;
    std::vector<std::string> Messages;
    void OnProgress(void* sender, const std::string& message, double percent);
};

// Reads signal `signal` of a results file (all records) as integers.
std::vector<std::int16_t> ReadResultsSignal(const std::string& fileName, int signal);

} // namespace kestrel::testing
