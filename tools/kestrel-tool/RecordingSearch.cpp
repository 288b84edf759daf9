// The search for the recording of a results file.

#include "tools/kestrel-tool/RecordingSearch.h"

#include "analysis/uPowerScale.h"
#include "common/udStr.h"
#include "edf/uEDF.h"
#include "edf/uEDFTools.h"

#include <cmath>
#include <exception>
#include <filesystem>
#include <system_error>

namespace kestrel::tool {

// Finds the recording a results file was made from and takes the scale factor, sample rate and
// length from its header. FindRecordingSignal gets the existing paths from RecordingCandidates and
// hands them in order to ReadRecordingSignal until one succeeds. Failures come back as false with
// a text in problem, and signal stays untouched until a matching signal has passed its checks.
std::vector<std::string> RecordingCandidates(const std::string& resultsFile,
                                             const std::string& inputFile,
                                             const std::vector<std::string>& searchDirs) {
    std::vector<std::string> found;
    if (inputFile.empty())
        return found;
    // A resultsFile without a folder has an empty parent path, which makes the first candidate
    // relative to the current directory.
    std::vector<std::filesystem::path> dirs{std::filesystem::path(resultsFile).parent_path()};
    for (const auto& d : searchDirs)
        dirs.emplace_back(d);
    for (const auto& dir : dirs) {
        const auto candidate = dir / inputFile;
        // With the error code, a folder that cannot be read counts as not found instead of
        // throwing.
        std::error_code error;
        // Only regular files: a FIFO of that name would block the reading.
        if (std::filesystem::is_regular_file(candidate, error))
            found.push_back(candidate.string());
    }
    return found;
}

bool ReadRecordingSignal(const std::string& file, const std::string& label,
                         TRecordingSignal& signal, std::string& problem) {
    try {
        edf::TEDFFile input;
        input.SetFileName(file);
        input.SetReadOnly(true);
        input.SetStrictChecking(false);
        input.Open();
        if (const std::string cut = edf::HeaderCutText(input); !cut.empty()) {
            problem = "Cannot open input " + file + ": " + cut;
            return false;
        }
        const auto& info = input.FileInfo();
        const double duration = static_cast<double>(info.DataRecordDuration());
        for (int s = 0; s < input.SignalsCount(); ++s) {
            const auto& candidate = input.Signals(s);
            // Only the file's label is trimmed, so label must come without outer blanks, as
            // ParseRecordingId delivers it. A match without valid scaling is skipped, and a later
            // signal of the same label can still be taken.
            if (std::string(common::TrimChars(candidate.SignalLabel(), common::BlankChars)) !=
                    label ||
                !candidate.ScalingValid())
                continue;
            const auto range = analysis::scale::AnalysedRange(
                candidate.DigitalMinimum(), candidate.DigitalMaximum(), candidate.PhysicalMinimum(),
                candidate.PhysicalMaximum(), candidate.SampleWidth());
            // A range so wide (or infinite) that q underflows gives no factor.
            const double factor =
                static_cast<double>(analysis::scale::PowerFactor(range.Minimum, range.Maximum));
            // The negated test also catches NaN. Leaving the loop ends in the same problem text as
            // a missing label.
            if (!(factor > 0) || !std::isfinite(factor))
                break;
            signal = TRecordingSignal{};
            signal.File = file;
            signal.Dimension = common::TrimChars(candidate.PhysicalDimension(), common::BlankChars);
            signal.PowerFactor = factor;
            if (duration > 0) {
                // For example, 3000 samples in a 30 s record give 100 Hz.
                signal.SampleFrequency = candidate.SamplesPerRecord() / duration;
                // The analysis counts the whole seconds of the samples it reads: a small
                // allowance keeps a record duration such as 0.1 from losing one to rounding.
                // A plain file object reads an EDF+D file as EDF: its reserved field tells.
                const std::string& reserved = info.Reserved();
                const bool discontinuous = !info.Continuous() || reserved.rfind("EDF+D", 0) == 0 ||
                                           reserved.rfind("BDF+D", 0) == 0;
                // Otherwise AnalysedSeconds stays -1, and EndTraces ends the night by the traces.
                // A product of 28799.9999999 counts as 28800 seconds, while 28799.5 stays 28799.
                if (!discontinuous && info.DataRecordCount() >= 0)
                    signal.AnalysedSeconds = static_cast<std::int64_t>(
                        std::floor(static_cast<double>(info.DataRecordCount()) * duration + 1e-6));
            }
            return true;
        }
        problem = file + " has no signal \"" + label + "\" with a physical range";
    } catch (const std::exception& e) {
        problem = "Cannot open input " + file + ": " + e.what();
    }
    return false;
}

bool FindRecordingSignal(const std::string& resultsFile, const std::string& inputFile,
                         const std::string& label, const std::vector<std::string>& searchDirs,
                         TRecordingSignal& signal, std::string& problem) {
    const auto candidates = RecordingCandidates(resultsFile, inputFile, searchDirs);
    if (candidates.empty()) {
        // ReadResultsNight carries this text into EndNote.
        problem =
            "recording " + (inputFile.empty() ? std::string("unknown") : inputFile) + " not found";
        return false;
    }
    // Each failure overwrites problem, so the last candidate's reason remains. After a success it
    // may still hold an earlier one, so it counts only when the answer is false.
    for (const auto& candidate : candidates)
        if (ReadRecordingSignal(candidate, label, signal, problem))
            return true;
    return false;
}

} // namespace kestrel::tool
