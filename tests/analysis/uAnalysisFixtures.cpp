/*
 * Supplies the analysis tests with input data and reads back what a run wrote. WriteRecording
 * samples a callback, typically a synthetic signal, into an EDF file, while TMemoryInput hands out
 * a vector block by block without a file. TTracesAnalysis replaces the first pass by storing its
 * SU and SS values as results signals 0 and 1. ReadResultsSignal then returns the stored integers
 * of one signal, still in the file's integer form.
 */
#include "tests/analysis/uAnalysisFixtures.h"

#include "common/uMath.h"
#include "edf/uEDF.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kestrel::testing {

void WriteRecording(const std::string& fileName, int fs, int seconds, int signals,
                    const std::function<double(int, std::int64_t)>& sample,
                    const std::string& patientId) {
    edf::TEDFFile file;
    file.SetFileName(fileName);
    file.CreateNew(signals, true);
    auto& info = file.FileInfo();
    info.SetPatientId(patientId);
    info.SetRecordingId("Startdate X X X X");
    info.SetStartDateTime(40000.5);
    info.SetDataRecordDuration(1);
    for (int s = 0; s < signals; ++s) {
        auto& signal = file.Signals(s);
        signal.SetSignalLabel("EEG " + std::to_string(s + 1));
        signal.SetPhysicalDimension("uV");
        signal.SetPhysicalMinimum(-3276.8);
        signal.SetPhysicalMaximum(3276.7);
        signal.SetDigitalMinimum(-32768);
        signal.SetDigitalMaximum(32767);
        signal.SetSamplesPerRecord(fs);
    }
    file.WriteHeader();
    for (int r = 0; r < seconds; ++r) {
        auto& buffer = file.RecordBuffer();
        for (int s = 0; s < signals; ++s)
            for (int i = 0; i < fs; ++i) {
                const double v = sample(s, std::int64_t{r} * fs + i);
                // The physical and digital ranges above make one digital step 0.1 uV, so 12.34 uV
                // becomes 123. Clamping comes before the cast because converting a double outside
                // the int16 range is undefined.
                const double digital = std::clamp(std::round(v * 10), -32768.0, 32767.0);
                buffer[static_cast<std::size_t>(s * fs + i)] = static_cast<std::int16_t>(digital);
            }
        file.SaveRecord(r);
    }
    file.Close();
}

double SleepLikeSample(double fs, std::int64_t i) {
    const double t = static_cast<double>(i) / fs;
    constexpr double pi = std::numbers::pi;
    // A deterministic pseudo-random component (a small linear congruential sequence).
    std::uint64_t x =
        static_cast<std::uint64_t>(i) * 6364136223846793005ULL + 1442695040888963407ULL;
    x ^= x >> 33;
    // The remainder runs from 0 to 2000, so the noise lies between -1 and 1.
    const double noise = static_cast<double>(x % 2001) / 1000.0 - 1.0;
    // The second sine swings the slow wave's amplitude between 30 and 90 over 300 s, which keeps
    // the whole sum within 108 uV.
    const double slow = 60 * std::sin(2 * pi * 0.8 * t) * (1 + 0.5 * std::sin(2 * pi * t / 300));
    const double alpha = 10 * std::sin(2 * pi * 10 * t);
    return slow + alpha + 8 * noise;
}

bool TMemoryInput::ReadNext() {
    m_Block.clear();
    const auto size = static_cast<std::int64_t>(m_Samples.size());
    if (m_Position >= size)
        return false;
    // The last block may be short: 25 samples in blocks of 10 come out as 10, 10 and 5.
    const std::int64_t count = std::min(m_Spr, size - m_Position);
    m_Block.assign(m_Samples.begin() + m_Position, m_Samples.begin() + m_Position + count);
    m_Position += count;
    ++Reads;
    return true;
}

// SU sets the number of seconds written, so SS must hold at least as many values.
bool TTracesAnalysis::ComputeTraces() {
    if (!PrepareComputation() || !WriteResultsHeader())
        return false;
    auto* file = ResultsFile();
    auto& buffer = file->RecordBuffer();
    const std::int64_t samples = ResultRecordSamples();
    std::fill(buffer.begin(), buffer.end(), std::int16_t{0});
    std::int64_t p = 0;
    for (std::size_t i = 0; i < SU.size(); ++i) {
        buffer[static_cast<std::size_t>(ResultSignalOffset(0) + p)] =
            static_cast<std::int16_t>(common::LogFloatFromValue(SU[i]));
        buffer[static_cast<std::size_t>(ResultSignalOffset(1) + p)] =
            static_cast<std::int16_t>(common::LogFloatFromValue(SS[i]));
        if (++p == samples) {
            // The current record count serves as the index of the next record, which appends it.
            file->SaveRecord(file->FileInfo().DataRecordCount());
            p = 0;
        }
    }
    // The buffer still holds the previous record's values beyond p, so the tail is zeroed. With
    // 1800 samples per record, 2000 values fill one record and 200 places of a second; exactly
    // 1800 add no second record.
    if (p > 0) {
        for (std::int64_t i = p; i < samples; ++i) {
            buffer[static_cast<std::size_t>(ResultSignalOffset(0) + i)] = 0;
            buffer[static_cast<std::size_t>(ResultSignalOffset(1) + i)] = 0;
        }
        file->SaveRecord(file->FileInfo().DataRecordCount());
    }
    return !Errors().HasErrors();
}

void ConfigureSlowWave(analysis::TKestrelAnalysis& analysis, const std::string& output) {
    // The preset goes first so that the filter values set below it stand.
    analysis.ApplyQuickSettings(analysis::TQuickSetting::SlowWave);
    analysis.SetLowestLPFilter(70);
    analysis.SetHighestHPFilter(0.5);
    analysis.SetOutputFileName(output);
}

void TProgressRecorder::OnProgress(void*, const std::string& message, double percent) {
    Messages.push_back(message);
    Percents.push_back(percent);
}

std::vector<std::int16_t> ReadResultsSignal(const std::string& fileName, int signal) {
    edf::TEDFFile file;
    file.SetFileName(fileName);
    file.SetReadOnly(true);
    file.Open();
    std::vector<std::int16_t> values;
    const auto& info = file.Signals(signal);
    for (std::int64_t r = 0; r < file.FileInfo().DataRecordCount(); ++r) {
        file.LoadRecord(r);
        const auto& buffer = file.RecordBuffer();
        // A record holds the samples of its signals one after another, so RecordOffset selects
        // this signal's part.
        for (int i = 0; i < info.SamplesPerRecord(); ++i)
            values.push_back(buffer[static_cast<std::size_t>(info.RecordOffset() + i)]);
    }
    return values;
}

} // namespace kestrel::testing
