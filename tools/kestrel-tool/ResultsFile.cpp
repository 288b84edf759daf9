// Reading of Kestrel results files for the cohort tools.

#include "tools/kestrel-tool/ResultsFile.h"

#include "common/uMath.h"
#include "common/udFileRoles.h"
#include "common/udSafeFile.h"
#include "common/udStr.h"
#include "edf/uEDF.h"
#include "tools/kestrel-tool/RecordingSearch.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>

namespace kestrel::tool {

namespace {

// Reads a results file through the EDF reader into a TResultsFile: first the parameters held in
// its header texts, then, on request, the records as per-second traces. Failures to open the file
// or to read its records are caught and gathered in Problem, and the result is returned as far as
// it got, so Opened, Layout and Readable tell what can be used. The helpers in detail each take
// apart one kind of text and answer with NaN or false when it does not fit. The log beside the
// file is read first, so that the early exits can report it too.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// The .log of a results file, named as the batch program names it.
std::filesystem::path LogFileOf(const std::string& fileName) {
    return common::CompanionFileName(fileName, ".log");
}

bool IsBlankLine(const std::string& line) {
    // The CR counts as blank because getline removes only the LF of a CR LF line end.
    return line.find_first_not_of(" \t\r") == std::string::npos;
}

// The first line of the latest entry of the log (entries are separated by blank lines, lines end
// in CR LF), when the log holds one and was written no earlier than the results file: a later
// successful run with /Overwrite leaves an older log behind. Nothing otherwise.
std::optional<std::string> LatestLogEntry(const std::string& fileName) {
    std::error_code error;
    const auto log = LogFileOf(fileName);
    // A missing log ends here as well, without an exception, since the error code takes the
    // failure.
    if (!std::filesystem::is_regular_file(log, error))
        return std::nullopt;
    std::ifstream in(log, std::ios::binary);
    std::string line;
    std::optional<std::string> latest;
    // True from the first line of an entry to the next blank line. Only that first line is stored,
    // and each new entry replaces the one before, so the last one remains.
    bool inEntry = false;
    while (std::getline(in, line)) {
        if (IsBlankLine(line)) {
            inEntry = false;
            continue;
        }
        if (!inEntry) {
            // Without this the CR would end up in the problem text.
            while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
                line.pop_back();
            latest = line;
            inEntry = true;
        }
    }
    if (!latest)
        return std::nullopt;
    // When either time cannot be read, the age of the log is unknown and its entry is kept.
    const auto logTime = std::filesystem::last_write_time(log, error);
    if (error)
        return latest;
    const auto resultsTime = std::filesystem::last_write_time(fileName, error);
    if (error)
        return latest;
    // Equal times count as current, as both files may be written within one tick of the file
    // system's clock.
    return logTime >= resultsTime ? latest : std::nullopt;
}

void AddProblem(TResultsFile& result, const std::string& problem) {
    if (!result.Problem.empty())
        result.Problem += "; ";
    result.Problem += problem;
}

// What the log says of the latest run, as the last part of the problem.
void AddLogProblem(TResultsFile& result, const std::optional<std::string>& entry) {
    if (!entry)
        return;
    if (entry->rfind(IncompleteInputPrefix, 0) == 0) {
        result.IncompleteInput = entry->substr(IncompleteInputPrefix.size());
        AddProblem(result, "incomplete input: " + result.IncompleteInput);
    } else if (entry->rfind(InputWarningPrefix, 0) == 0) {
        result.InputWarning = entry->substr(InputWarningPrefix.size());
    } else {
        result.LogFailure = true;
        AddProblem(result, "run failure in log");
    }
}

// Decoded log-float value of a stored code.
double Decode(std::int16_t code) {
    return static_cast<double>(common::LogFloatToValue(code));
}

// The label the layout gives signal s, given the labels of SU and SS as read (trimmed): the
// SU and SS labels are "SU " / "SS " + the input's dimension + "**2/x", the derived ones the SS
// label with its first three characters replaced, the others fixed. Empty for SU: it is
// checked by its prefix alone, as a long dimension cuts the 16-character label short.
std::string ExpectedLabel(int s, const std::string& suLabel, const std::string& ssLabel) {
    namespace layout = analysis::results;
    switch (s) {
    case layout::SU:
        return {};
    case layout::SS:
        return suLabel.size() >= layout::SULabelPrefix.size()
                   ? std::string(layout::SSLabelPrefix) +
                         suLabel.substr(layout::SULabelPrefix.size())
                   : std::string(layout::SSLabelPrefix);
    case layout::HFArtifact:
        return std::string(layout::HFArtifactLabel);
    case layout::LFArtifact:
        return std::string(layout::LFArtifactLabel);
    case layout::MissingSignal:
        return std::string(layout::MissingSignalLabel);
    case layout::Gain:
        return std::string(layout::GainLabel);
    case layout::GainJump:
        return std::string(layout::GainJumpLabel);
    case layout::GainEvent:
        return std::string(layout::GainEventLabel);
    default: {
        const auto& prefix = layout::DerivedLabelPrefixes[static_cast<std::size_t>(s - 2)];
        return std::string(prefix) +
               (ssLabel.size() >= prefix.size() ? ssLabel.substr(prefix.size()) : std::string());
    }
    }
}

// Why the signals of an open file of the results layout are not labelled as the layout says,
// in its order; empty when they are. A blank label is one a run has not defined yet (the
// signals after SS are defined by the later passes): that is a run that did not finish, which
// the header texts show, not another layout.
std::string LabelProblem(const edf::TEDFFile& file) {
    const std::string su = TrimSpaces(file.Signals(results::SU).SignalLabel());
    const std::string ss = TrimSpaces(file.Signals(results::SS).SignalLabel());
    if (su.rfind(analysis::results::SULabelPrefix, 0) != 0)
        return "signal 1 is \"" + su + "\" where the results layout has SU (\"" +
               std::string(analysis::results::SULabelPrefix) + "<unit>" +
               std::string(analysis::results::PowerLabelSuffix) + "\")";
    for (int s = 1; s < ResultsSignalCount; ++s) {
        const std::string label = TrimSpaces(file.Signals(s).SignalLabel());
        const std::string expected = ExpectedLabel(s, su, ss);
        if (label != expected && !label.empty())
            return "signal " + std::to_string(s + 1) + " is \"" + label +
                   "\" where the results layout has \"" + expected + "\"";
    }
    return {};
}

} // namespace

// Undoes the logarithmic coding, if there is one, and then the linear scaling. DigitsPerUnit is a
// divisor and must not be 0.
double PhysicalValue(const TResultsTraces::TScaling& scaling, std::int16_t code) {
    double v = code;
    // The sign of the code is the sign of the value, and code 0 is exactly 0. With a LogScale of
    // 0.001 and a LogFactor of 0.01, code 500 gives 0.001 * exp(5), about 0.148, and code -500 the
    // same with a minus.
    if (scaling.LogTransformed) {
        v = 0;
        if (code > 0)
            v = scaling.LogScale * std::exp(scaling.LogFactor * code);
        else if (code < 0)
            v = -scaling.LogScale * std::exp(-scaling.LogFactor * code);
    }
    // DigitalMinimum lands on PhysicalMinimum: with a digital minimum of -100, 10 digits per unit
    // and a physical minimum of 0, v = 50 gives 15.
    return (v - scaling.DigitalMinimum) / scaling.DigitsPerUnit + scaling.PhysicalMinimum;
}

std::string TrimSpaces(const std::string& text) {
    return std::string(common::TrimChars(text, common::BlankChars));
}

namespace detail {

// Reads the number at the start of text, with a point or a comma as decimal sign, and sets used to
// the characters taken: "12,5 Hz" gives 12.5 and 4. Leading blanks are not skipped and exponents
// are not read, so "1e3" gives 1. On failure the result is NaN and used is 0.
double ReadNumber(const std::string& text, std::size_t& used) {
    used = 0;
    std::string copy;
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '-' || text[i] == '+'))
        copy += text[i++];
    bool digits = false;
    bool point = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            copy += c;
            digits = true;
        } else if ((c == '.' || c == ',') && !point) {
            copy += '.';
            point = true;
        } else {
            // A second decimal sign also ends the number, so "1.2.3" gives 1.2.
            break;
        }
    }
    // A sign or a point alone is not a number.
    if (!digits)
        return NaN;
    // from_chars does not accept a leading plus.
    if (!copy.empty() && copy[0] == '+')
        copy.erase(0, 1);
    double value = NaN;
    const auto [end, ec] = std::from_chars(copy.data(), copy.data() + copy.size(), value);
    if (ec != std::errc() || end == copy.data())
        return NaN;
    // Counted in text and not in copy, which may have lost its plus, so that the caller can go on
    // from there.
    used = i;
    return value;
}

// label and file are written only when the whole text fits; otherwise they keep their values.
bool ParseRecordingId(const std::string& text, std::string& label, std::string& file) {
    const std::string trimmed = TrimSpaces(text);
    const std::string_view prefix = analysis::results::RecordingIdPrefix;
    const std::string_view labelMark = analysis::results::RecordingIdLabelMark;
    const std::string_view fileMark = analysis::results::RecordingIdFileMark;
    if (trimmed.rfind(prefix, 0) != 0)
        return false;
    const auto of = trimmed.find(labelMark, prefix.size());
    if (of == std::string::npos)
        return false;
    const std::string rest = trimmed.substr(of + labelMark.size());
    // The last file mark divides the two, so a label that contains the mark itself stays whole.
    const auto in = rest.rfind(fileMark);
    if (in == std::string::npos)
        return false;
    label = TrimSpaces(rest.substr(0, in));
    file = TrimSpaces(rest.substr(in + fileMark.size()));
    return true;
}

bool ParseTransducer(const std::string& text, double& fCompute, double& fc, double& f0, double& b,
                     double& rate) {
    // All five results start as NaN. The first four are set together or not at all, while rate may
    // stay NaN even though the function returns true.
    fCompute = fc = f0 = b = rate = NaN;
    const std::string_view prefix = analysis::results::TransducerPrefix;
    if (text.rfind(prefix, 0) != 0)
        return false;
    std::size_t pos = prefix.size();
    double values[4];
    for (int k = 0; k < 4; ++k) {
        std::size_t used = 0;
        // The four numbers are written with '.', so ',' must not be taken as a separator here.
        const std::string tail = text.substr(pos);
        const auto end = tail.find_first_of("/H");
        values[k] = ReadNumber(tail.substr(0, end), used);
        if (std::isnan(values[k]))
            return false;
        pos += used;
        // Each number must be followed directly by its mark, a slash after the first three and an
        // H after the fourth. For "100/1.8/1/1.5Hz" after the prefix, pos moves on to 4, 8, 10 and
        // 14 characters behind it.
        if (pos >= text.size() || text[pos] != (k < 3 ? '/' : 'H'))
            return false;
        ++pos;
    }
    fCompute = values[0];
    fc = values[1];
    f0 = values[2];
    b = values[3];
    const std::string_view suffix = analysis::results::SmootherRateKey;
    // The search starts behind the four numbers; a text without the key is still accepted.
    const auto at = text.find(suffix, pos);
    if (at != std::string::npos) {
        std::size_t used = 0;
        std::string tail = TrimSpaces(text.substr(at + suffix.size()));
        rate = ReadNumber(tail, used);
    }
    return true;
}

double ParsePhysicalPiB(const std::string& text) {
    const std::string_view key = analysis::results::PhysicalPiBKey;
    const auto at = text.find(key);
    if (at == std::string::npos)
        return NaN;
    std::size_t used = 0;
    // The number has to follow the key directly, because ReadNumber skips no blanks.
    return ReadNumber(text.substr(at + key.size()), used);
}

// Interpolates linearly between the two nearest values. sorted must be in ascending order and p
// between 0 and 100: for 10, 20, 30, 40 and p = 50 the rank is 1.5 and the result 25.
double Percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty())
        return NaN;
    const double rank = p / 100.0 * static_cast<double>(sorted.size() - 1);
    const auto lower = static_cast<std::size_t>(std::floor(rank));
    // At p = 100 lower is already the last index, and upper must not run past it.
    const std::size_t upper = std::min(lower + 1, sorted.size() - 1);
    const double fraction = rank - static_cast<double>(lower);
    return sorted[lower] + fraction * (sorted[upper] - sorted[lower]);
}

} // namespace detail

namespace {

// Opens the results file read-only with lenient field rules (the header texts are ours); false,
// with the problem noted, when it cannot be opened or its header is invalid or incomplete.
bool OpenResults(const std::string& fileName, edf::TEDFFile& file, TResultsFile& result) {
    // Checked first: a FIFO would block the reading.
    if (const std::string problem = common::InputFileProblem(fileName); !problem.empty()) {
        std::error_code error;
        result.Problem = std::filesystem::exists(fileName, error) ? "cannot open: " + problem
                                                                  : "no results file";
        return false;
    }
    try {
        file.SetFileName(fileName);
        file.SetReadOnly(true);
        file.SetStrictChecking(false);
        file.Open();
    } catch (const std::exception& e) {
        result.Problem = std::string("cannot open: ") + e.what();
        return false;
    }
    result.Opened = true;
    if (!file.ValidAtOpen()) {
        // A run that fails before its header is complete leaves such a stub behind.
        AddProblem(result, "invalid or incomplete header");
        return false;
    }
    return true;
}

// The signals and records of a results file, with the labels in their places; false, with the
// problem noted, when the file has another layout.
bool CheckLayout(const edf::TEDFFile& file, TResultsFile& result) {
    const auto& info = file.FileInfo();
    result.Layout =
        file.SignalsCount() == ResultsSignalCount &&
        std::fabs(static_cast<double>(info.DataRecordDuration()) - ResultsRecordSeconds) < 1e-9;
    for (int s = 0; result.Layout && s < ResultsSignalCount; ++s)
        result.Layout = file.Signals(s).SamplesPerRecord() == ResultsRecordSeconds;
    if (!result.Layout) {
        AddProblem(result, "not a results file (14 signals of 1800 samples in 1800-s records)");
        return false;
    }
    // Read by position, a renamed or reordered signal would pass for another one.
    if (const std::string problem = LabelProblem(file); !problem.empty()) {
        result.Layout = false;
        AddProblem(result, "not a results file: " + problem);
        return false;
    }
    return true;
}

// The parameters from the texts of the signals that carry them: the power unit, the
// frequencies, the smoother rate, the piB and the Gain scaling.
void ReadParameters(const edf::TEDFFile& file, TResultsHeader& h) {
    const auto& su = file.Signals(results::SU);
    const std::string label = TrimSpaces(su.SignalLabel());
    const std::string_view prefix = analysis::results::SULabelPrefix;
    const std::string_view suffix = analysis::results::PowerLabelSuffix;
    if (label.rfind(prefix, 0) == 0 && label.size() >= prefix.size() + suffix.size() &&
        label.compare(label.size() - suffix.size(), suffix.size(), suffix) == 0)
        h.Dimension = label.substr(prefix.size(), label.size() - prefix.size() - suffix.size());
    const auto& gain = file.Signals(results::Gain);
    double fCompute, fc, f0, b, rate;
    if (detail::ParseTransducer(TrimSpaces(su.TransducerType()), fCompute, fc, f0, b, rate)) {
        h.ComputationFrequency = fCompute;
        h.Fc = fc;
        h.F0 = f0;
        h.B = b;
    }
    if (detail::ParseTransducer(TrimSpaces(gain.TransducerType()), fCompute, fc, f0, b, rate))
        h.SmootherRate = rate;
    h.PhysicalPiB = detail::ParsePhysicalPiB(gain.Prefiltering());
    if (std::isnan(h.PhysicalPiB))
        h.PhysicalPiB = detail::ParsePhysicalPiB(file.Signals(results::HFArtifact).Prefiltering());
    if (gain.ScalingValid() && gain.Gain() > 0 &&
        TrimSpaces(gain.StoredPhysicalDimension()) == analysis::results::GainDimension)
        h.MCgain = 1.0 / static_cast<double>(gain.Gain());
}

// The scaling of every signal, for the codes; false, with the problem noted, when a signal has
// none.
bool ReadScalings(const edf::TEDFFile& file, TResultsFile& result) {
    for (int s = 0; s < ResultsSignalCount; ++s) {
        const auto& signal = file.Signals(s);
        if (!signal.ScalingValid()) {
            AddProblem(result, "signal " + std::to_string(s) + " has no valid scaling");
            return false;
        }
        auto& scaling = result.Traces.Scaling[static_cast<std::size_t>(s)];
        scaling.LogTransformed = signal.IsLogTransformed();
        scaling.LogScale = signal.LogScale();
        scaling.LogFactor = signal.LogFactor();
        scaling.DigitalMinimum = signal.DigitalMinimum();
        scaling.PhysicalMinimum = signal.PhysicalMinimum();
        scaling.DigitsPerUnit = common::CheckedDiv(
            static_cast<double>(signal.DigitalMaximum()) - signal.DigitalMinimum(),
            signal.PhysicalMaximum() - signal.PhysicalMinimum());
    }
    return true;
}

// The traces of every second of every record (and the codes when withCodes); lastWithData
// is the last second with a trace in SU or SS (-1 when none). False, with the problem noted,
// when a record cannot be read.
bool ReadTraces(edf::TEDFFile& file, bool withCodes, TResultsFile& result,
                std::int64_t& lastWithData) {
    auto& t = result.Traces;
    const auto& h = result.Header;
    t.Gain.reserve(
        static_cast<std::size_t>(std::int64_t{h.DataRecordCount} * ResultsRecordSeconds));
    const double mcGain = std::isnan(h.MCgain) ? 1.0 : h.MCgain;
    lastWithData = -1;
    try {
        for (std::int32_t r = 0; r < h.DataRecordCount; ++r) {
            file.LoadRecord(r);
            const auto& buffer = file.RecordBuffer();
            auto at = [&](int signal, int j) {
                return buffer[static_cast<std::size_t>(file.Signals(signal).RecordOffset() + j)];
            };
            for (int j = 0; j < ResultsRecordSeconds; ++j) {
                const std::int64_t g = std::int64_t{r} * ResultsRecordSeconds + j;
                if (at(results::SU, j) != 0 || at(results::SS, j) != 0) {
                    lastWithData = g;
                    ++t.HistogramSeconds;
                }
                t.Gain.push_back(at(results::Gain, j) / mcGain);
                t.SSP.push_back(Decode(at(results::SSP, j)));
                t.SS0.push_back(Decode(at(results::SS0, j)));
                t.HF.push_back(at(results::HFArtifact, j));
                t.LF.push_back(at(results::LFArtifact, j));
                t.Missing.push_back(at(results::MissingSignal, j));
                t.GainJump.push_back(at(results::GainJump, j));
                t.GainEvent.push_back(at(results::GainEvent, j));
                if (withCodes)
                    for (int s = 0; s < ResultsSignalCount; ++s)
                        t.Codes[static_cast<std::size_t>(s)].push_back(at(s, j));
            }
        }
    } catch (const std::exception& e) {
        AddProblem(result, std::string("cannot read records: ") + e.what());
        return false;
    }
    return true;
}

// Cuts the traces (and the codes, when read) at the end of the night. The analysis fills the
// seconds after the end of the input with the code 0 in SU and SS; they are not part of the night.
// Where the input ends is known from the recording (analysedSeconds, -1 when unknown): a night that
// ends flat keeps its flat seconds. Without it, the last second with a trace ends the night.
void EndTraces(TResultsFile& result, std::int64_t lastWithData, std::int64_t analysedSeconds,
               bool withCodes) {
    auto& t = result.Traces;
    const std::int64_t total = std::int64_t{result.Header.DataRecordCount} * ResultsRecordSeconds;
    t.Seconds = lastWithData + 1;
    if (analysedSeconds >= 0) {
        if (analysedSeconds >= t.Seconds)
            t.Seconds = std::min(analysedSeconds, total);
        else
            result.EndNote = "end of the night taken from the traces: they go on " +
                             std::to_string(t.Seconds - analysedSeconds) +
                             " s after the end of the recording";
    }
    for (auto* v : {&t.Gain, &t.SSP, &t.SS0})
        v->resize(static_cast<std::size_t>(t.Seconds));
    for (auto* v : {&t.HF, &t.LF, &t.Missing, &t.GainJump, &t.GainEvent})
        v->resize(static_cast<std::size_t>(t.Seconds));
    if (withCodes)
        for (auto& v : t.Codes)
            v.resize(static_cast<std::size_t>(t.Seconds));
}

} // namespace

TResultsFile ReadResultsFile(const std::string& fileName, bool withTraces, bool withCodes,
                             std::int64_t analysedSeconds) {
    TResultsFile result;
    auto& h = result.Header;
    h.ComputationFrequency = h.F0 = h.B = h.Fc = h.SmootherRate = h.PhysicalPiB = h.MCgain = NaN;
    h.StartDateTime = NaN;
    h.DataRecordCount = 0;

    const std::optional<std::string> logEntry = LatestLogEntry(fileName);
    edf::TEDFFile file;
    if (!OpenResults(fileName, file, result)) {
        AddLogProblem(result, logEntry);
        return result;
    }
    // The record count must agree with the file's length: a night cut short by a crash or a
    // full disk is not complete.
    const bool valid = file.IsValid() &&
                       !file.Status().Contains(edf::TEDFFileProblem::sizeMismatch) &&
                       !file.Status().Contains(edf::TEDFFileProblem::recordCountUndefined);
    const auto& info = file.FileInfo();
    h.DataRecordCount = info.DataRecordCount();
    h.StartDateTime = info.StartDateTime();
    detail::ParseRecordingId(info.RecordingId(), h.SignalLabel, h.InputFile);
    if (!CheckLayout(file, result)) {
        AddLogProblem(result, logEntry);
        return result;
    }
    ReadParameters(file, h);
    if (!valid)
        AddProblem(result, "record count inconsistent with the file size or invalid header");
    if (h.DataRecordCount <= 0)
        AddProblem(result, "no data records");
    if (std::isnan(h.PhysicalPiB) || std::isnan(h.SmootherRate) || std::isnan(h.MCgain))
        AddProblem(result, "header texts incomplete (run did not finish)");
    AddLogProblem(result, logEntry);

    if (!withTraces || !valid || h.DataRecordCount <= 0)
        return result;
    if (withCodes && !ReadScalings(file, result))
        return result;
    std::int64_t lastWithData = -1;
    if (!ReadTraces(file, withCodes, result, lastWithData))
        return result;
    result.Readable = true;
    EndTraces(result, lastWithData, analysedSeconds, withCodes);
    return result;
}

TResultsFile ReadResultsNight(const std::string& fileName, const std::string& inputFile,
                              const std::vector<std::string>& searchDirs, bool withCodes,
                              TRecordingSignal& recording, std::string& recordingProblem) {
    recording = TRecordingSignal{};
    recordingProblem.clear();
    const TResultsFile header = ReadResultsFile(fileName, false);
    bool found = false;
    if (header.Opened && !header.Header.SignalLabel.empty())
        found = inputFile.empty() ? FindRecordingSignal(fileName, header.Header.InputFile,
                                                        header.Header.SignalLabel, searchDirs,
                                                        recording, recordingProblem)
                                  : ReadRecordingSignal(inputFile, header.Header.SignalLabel,
                                                        recording, recordingProblem);
    else
        recordingProblem = "no recording named in the results header";
    if (!found)
        recording = TRecordingSignal{};
    TResultsFile result =
        ReadResultsFile(fileName, true, withCodes, found ? recording.AnalysedSeconds : -1);
    if (result.Readable && result.EndNote.empty()) {
        if (!found)
            result.EndNote = "end of the night taken from the traces: " + recordingProblem;
        else if (recording.AnalysedSeconds < 0)
            result.EndNote =
                "end of the night taken from the traces: " + recording.File + " is discontinuous";
    }
    return result;
}

} // namespace kestrel::tool
