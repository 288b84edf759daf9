#pragma once
// Where the cohort tools (summary, plot) look for the recording a results file was made from:
// the input file name its header names, beside the results file and in the folders given
// with --search.

#include <cstdint>
#include <string>
#include <vector>

namespace kestrel::tool {

// The paths at which inputFile (the file name from the results header) exists as a regular
// file, in the order they are to be tried: the folder of resultsFile first, then each of
// searchDirs as given. Empty when inputFile is empty or found nowhere; a folder that cannot
// be read is passed over. Whether a candidate is the right recording (holds the signal) is
// for the caller to check.
std::vector<std::string> RecordingCandidates(const std::string& resultsFile,
                                             const std::string& inputFile,
                                             const std::vector<std::string>& searchDirs);

// What the cohort tools take from the analysed signal of a recording.
struct TRecordingSignal {
    std::string File;      // the recording it was read from
    std::string Dimension; // the signal's physical dimension ("uV")
    double SampleFrequency = 0;
    // A power on the analysis scale divided by PowerFactor is in Dimension squared (the factor
    // of the analysis, analysis/uPowerScale.h).
    double PowerFactor = 0;
    // Seconds the analysis writes for the recording: its whole seconds (data records x record
    // duration, whole records only). -1 when the recording does not tell (a discontinuous one,
    // whose gaps the analysis counts by the time of its records).
    std::int64_t AnalysedSeconds = -1;
};

// Reads the signal labelled label (blanks at both ends ignored) of the recording file. False,
// with problem saying why, when the file cannot be read or holds no such signal with a valid
// physical scaling.
bool ReadRecordingSignal(const std::string& file, const std::string& label,
                         TRecordingSignal& signal, std::string& problem);

// The first of RecordingCandidates(resultsFile, inputFile, searchDirs) that holds the signal
// labelled label. False, with problem saying why, when none does.
bool FindRecordingSignal(const std::string& resultsFile, const std::string& inputFile,
                         const std::string& label, const std::vector<std::string>& searchDirs,
                         TRecordingSignal& signal, std::string& problem);

} // namespace kestrel::tool
