#pragma once
// Reading of Kestrel results files for the cohort tools (summary, plot).
//
// A results file is a plain EDF file of 14 signals at one sample per second in records of 1800
// seconds: SU, SS, SU+, SU-, SS+, SS-, SSP, SS0 as log-float codes, the three artefact counters
// ("HF artifact", "LF artifact", "Missing signal") as counts, and "Gain", "GainJump",
// "GainEvent" in units of 1/MCgain percent. The header texts carry the parameters:
//   recording id   "Kestrel analysis at <f0>Hz of <label> in <input file>"
//   transducer     "fCompute/fc/f0/B=<fC>/<Fc>/<f0>/<B>Hz." (+ " Smootherrate=<rate>/s")
//   prefiltering   of the artefact and Gain signals: "... physical piB=<piB>"
//   physical max   of the Gain signals: 32767 / MCgain
// Each value is read on its own, so a file left behind by a failed run still gives what its
// header holds; values that are not there stay NaN (texts empty).
//
// The log next to a results file (common::CompanionFileName(results, ".log"): its name with the
// extension replaced by ".log", ".night" has ".night.log"; lines end in CR LF, entries are
// separated by an empty line) tells how the latest run ended, when it was written no earlier
// than the results file (a later successful run with /Overwrite leaves an older log behind):
// its latest entry is either a failure of the run ("run failure in log"), or, after a run that
// succeeded on an input holding fewer records than its header says or ending in a record cut
// short, a line "Incomplete input: /data/night.edf holds 1800 of 3600 records" ("incomplete
// input: /data/night.edf holds 1800 of 3600 records"). Either way the night is not complete.

#include "analysis/uResultsLayout.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::tool {

// Signal indices of a results file (the layout is analysis/uResultsLayout.h).
namespace results = analysis::results;

inline constexpr int ResultsSignalCount = analysis::results::SignalCount;
inline constexpr std::string_view IncompleteInputPrefix = analysis::results::IncompleteInputPrefix;
inline constexpr std::string_view InputWarningPrefix = analysis::results::InputWarningPrefix;
inline constexpr int ResultsRecordSeconds = analysis::results::RecordSeconds;
inline constexpr double ResultsMCEventFactor = analysis::results::MCEventFactor;
inline constexpr double ResultsMCJumpFactor = analysis::results::MCJumpFactor;

// What the header of a results file says.
struct TResultsHeader {
    std::string InputFile;       // input file name (no folders), from the recording id
    std::string SignalLabel;     // label of the analysed signal, from the recording id
    std::string Dimension;       // physical dimension of the input ("uV"), from the SU label
    double ComputationFrequency; // Hz
    double F0;                   // Hz
    double B;                    // Hz
    double Fc;                   // Hz
    double SmootherRate;         // 1/s
    double PhysicalPiB;          // in Dimension squared
    double MCgain;               // stored units per percent of the gain signals
    double StartDateTime;        // days since 1899-12-30 (fraction = time of day)
    std::int32_t DataRecordCount;
};

// The per-second samples of a results file.
struct TResultsTraces {
    // Seconds analysed: those of the recording (ReadResultsNight), else up to the last second
    // whose SU or SS is not 0 (the zero-filled end of the last record left out).
    std::int64_t Seconds = 0;
    // Seconds of the night in the analysis's piB histogram: those whose SU or SS is not 0.
    std::int64_t HistogramSeconds = 0;
    std::vector<double> Gain; // percent, per second
    std::vector<double> SSP;  // SU/SS scale values (decoded log-float), per second
    std::vector<double> SS0;
    std::vector<std::int16_t> HF, LF, Missing;     // artefact counts
    std::vector<std::int16_t> GainJump, GainEvent; // stored units (1/MCgain percent)
    // The stored values of every signal, per second (only when read with withCodes).
    std::array<std::vector<std::int16_t>, analysis::results::SignalCount> Codes;
    // How each signal's stored values become physical ones, from its header (with Codes).
    struct TScaling {
        bool LogTransformed = false;
        double LogScale = 0, LogFactor = 0; // value = +-LogScale x e^(LogFactor x |code|)
        double DigitalMinimum = 0, PhysicalMinimum = 0;
        double DigitsPerUnit = 1; // (digital range) / (physical range)
    };
    std::array<TScaling, analysis::results::SignalCount> Scaling{};
};

// The physical value of a stored one, computed as the EDF library's signal reading does it.
double PhysicalValue(const TResultsTraces::TScaling& scaling, std::int16_t code);

struct TResultsFile {
    TResultsHeader Header{};
    TResultsTraces Traces;
    bool Opened = false; // the file could be opened and its header read
    // 14 signals at 1800 samples per record, 1800-s records, labelled as the layout says in
    // its order (analysis/uResultsLayout.h)
    bool Layout = false;
    bool Readable = false;   // every record was read
    bool LogFailure = false; // the latest entry of the .log records a failure of the run
    // The latest entry of the .log says the run's input was incomplete: the rest of its first
    // line after "Incomplete input: " (empty otherwise).
    std::string IncompleteInput;
    // The latest entry of the .log warns of bytes of the input beyond the records its header
    // counts, which were not read: the rest of its first line after "Input warning: ". The
    // night stays complete.
    std::string InputWarning;
    std::string Problem; // why the file is not a complete results file (empty when it is)
    // How the end of the night was found, when not from the recording (ReadResultsNight): "end
    // of the night taken from the traces: recording night.edf not found". Empty otherwise.
    std::string EndNote;
    bool Complete() const { return Problem.empty(); }
};

// Reads a results file. Never throws for bad files: Problem says what is wrong.
// withTraces = false reads the header only.
// withCodes = true also keeps the stored values of all 14 signals (TResultsTraces::Codes).
// analysedSeconds >= 0: the night has that many seconds (at most those of the records); the
// traces are cut there. Negative: the night ends with the last second whose SU or SS is not 0.
TResultsFile ReadResultsFile(const std::string& fileName, bool withTraces = true,
                             bool withCodes = false, std::int64_t analysedSeconds = -1);

// Reads a results file whose night ends where the analysed recording ends (the analysis writes
// one second per whole second of it; flat seconds at the end are part of the night). The
// recording is inputFile when not empty, else the file the header names, beside the results
// file or in one of searchDirs (FindRecordingSignal). When it is not found, or tells no length
// (a discontinuous recording), or the traces go on after its end (not the analysed recording),
// the night ends with the last second whose SU or SS is not 0, and EndNote says why. recording
// receives the recording's signal when found (its File empty otherwise); problem why not.
struct TRecordingSignal;
TResultsFile ReadResultsNight(const std::string& fileName, const std::string& inputFile,
                              const std::vector<std::string>& searchDirs, bool withCodes,
                              TRecordingSignal& recording, std::string& recordingProblem);

// The text without the blanks (' ') at both ends, as header fields and label parts are read.
std::string TrimSpaces(const std::string& text);

// Parts of the header texts (exposed for tests).
namespace detail {
// "Kestrel analysis at 1.0Hz of EEG Fpz-Cz in night1.edf" -> label and file; false otherwise.
bool ParseRecordingId(const std::string& text, std::string& label, std::string& file);
// "fCompute/fc/f0/B=51.200/1.800/1.000/1.500Hz. Smootherrate=0.016660/s" -> values (rate NaN
// when the suffix is absent); false when the prefix does not parse.
bool ParseTransducer(const std::string& text, double& fCompute, double& fc, double& f0, double& b,
                     double& rate);
// The number after "physical piB=" (NaN when absent).
double ParsePhysicalPiB(const std::string& text);
// Locale-free number reading that accepts '.' or ',' as decimal separator; NaN when the text
// does not start with a number. used = characters read.
double ReadNumber(const std::string& text, std::size_t& used);
// Percentile p (0..100) of sorted values, linear between neighbouring order statistics.
double Percentile(const std::vector<double>& sorted, double p);
} // namespace detail

} // namespace kestrel::tool
