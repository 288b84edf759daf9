#pragma once
// Writes small Kestrel results files through the EDF library, with the header texts and the
// signal layout the analysis gives them, for the tests of the cohort tools.

#include <cstdint>
#include <functional>
#include <string>

namespace kestrel::testing {

// Per-second values of a results file; each function gets the global second index.
struct TResultsNightSpec {
    std::string InputFile = "night1.edf";
    std::string SignalLabel = "EEG Fpz-Cz";
    std::string Dimension = "uV";
    double F0 = 1.0, B = 1.5, Fc = 1.8, ComputationFrequency = 51.2;
    double SmootherRate = 0.01666;
    char RateSeparator = '.'; // the smoother-rate text follows the user's locale
    double PhysicalPiB = 123.45;
    double MCgain = 10;
    int MCEventSamples = 1;
    double StartDateTime = 45000.9375; // 2023-03-15 22:30:00
    int Records = 2;
    // Seconds with data; the rest of the last record holds the code 0 in SU and SS.
    std::int64_t DataSeconds = 3600;
    // Only the steps of pass 1 ran (header texts of the later signals never set).
    bool Pass1Only = false;
    std::function<std::int16_t(std::int64_t)> HF, LF, Missing;
    std::function<std::int16_t(std::int64_t)> Gain, GainJump, GainEvent; // stored units
    std::function<std::int16_t(std::int64_t)> SSP, SS0;                  // log-float codes
};

// Writes the file (throws on failure).
void WriteResultsNight(const std::string& fileName, const TResultsNightSpec& spec);

} // namespace kestrel::testing
