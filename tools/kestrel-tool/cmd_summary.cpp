// kestrel-tool summary: one row per results file, for cohort tables.

#include "common/udSafeFile.h"
#include "edf/uEDF.h"
#include "tools/kestrel-tool/Hypnogram.h"
#include "tools/kestrel-tool/RecordingSearch.h"
#include "tools/kestrel-tool/ResultsFile.h"
#include "tools/kestrel-tool/ToolArguments.h"
#include "tools/kestrel-tool/ToolCommand.h"
#include "tools/kestrel-tool/ToolFiles.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::tool {

namespace {

constexpr const char* SummaryUsage =
    R"(Usage: kestrel-tool summary RESULTS.edf... [--tsv|--json] [--search DIR]...
                            [--hypnogram FILE]... [--epoch SECONDS]
                            [--stage-codes aasm|rk]

One row per Kestrel results file, for a cohort table. Files that are missing or incomplete
still get a row (complete = no, with the reason in "problem").

Options:
  --tsv         tab-separated table with a header line (default)
  --json        one JSON document (schema "kestrel-summary/1": {"schema", "files": [ROW...]},
                ROW an object with the column names below; missing values are null)
  --search DIR  folder in which to look for the input recordings (repeatable; the results
                file's own folder is always searched); for "undersampling" and "seconds"
  --hypnogram FILE
                the hypnogram of a night, once per results file in their order ("-" for a
                night without one): adds the per-stage columns below. An EDF+/BDF+ file of
                stage annotations (such as a Sleep-EDF hypnogram, or the recording itself), a
                table with a header line naming onset, duration and stage (or description:
                MNE's annotation CSV and TSV; onsets in seconds, clock times or dates and
                times, those dated 1970-01-01 counting from the recording's start), or one
                stage per line per epoch. Stage labels of the Rechtschaffen & Kales and AASM
                forms map to W, N1, N2, N3 (R&K 3 and 4), R and ? (unscored, movement,
                unknown): W, Wake, N1..N3, S1..S4, Stage 1..4, Sleep stage 1..4, R, REM, ?,
                MT, Movement time (case, blanks, '_' and '-' do not matter); other labels are
                left out with a warning. Each results second takes the stage in force at its
                midpoint, by clock time (the hypnogram's EDF start against the results start;
                a text file starts with the recording); seconds outside the hypnogram are ?
  --epoch SECONDS
                epoch length of the one-stage-per-line form and of annotations without a
                duration (default 30)
  --stage-codes aasm|rk
                the numbering of stages written as bare integers (0, 4, -1, also 4.0); a
                hypnogram that holds them is refused without it, as the numberings disagree:
                  aasm  0 W, 1 N1, 2 N2, 3 N3, 4 R; -1 and -2 ? (artefact, unscored)
                  rk    Rechtschaffen & Kales: 0 W, 1 N1, 2 N2, 3 and 4 N3, 5 R; 6 (movement),
                        9 and -1 ?
                other numbers are left out with a warning
  --help        this text

Columns (TSV writes NA for a value the file does not hold):
  file              results file as given
  input_file        input recording (file name), from the recording identification
  signal            label of the analysed signal, from the recording identification
  fcompute_hz       computation frequency, Hz
  undersampling     sample frequency of the input signal / fcompute_hz; needs the input
                    recording (next to the results file or in a --search folder), else NA
  f0_hz, b_hz, fc_hz  analysis parameters f0, B and Fc, Hz
  smoother_rate     smoother rate, 1/s
  pib               physical piB, in unit**2 (the input's unit squared)
  unit              physical unit of the input signal (for example uV)
  seconds           seconds analysed: the whole seconds of the input recording, flat ones
                    at its end included; when the recording is not found (or is
                    discontinuous), up to the last second with a trace (the zero-filled end of
                    the last record not counted), with a note on standard error
  hf_pct, lf_pct, missing_pct
                    percentage of the seconds analysed marked by the "HF artifact",
                    "LF artifact" and "Missing signal" counters (count > 0)
  artifact_pct      percentage marked by any of the three
  gain_median_pct, gain_p10_pct, gain_p90_pct
                    median, 10th and 90th percentile of Gain over the unmarked seconds, in
                    percent (linear interpolation between order statistics; NA when no second
                    is unmarked)
  gain_events       seconds whose |GainEvent| is above the event threshold
                    round(2 x smoother_rate x 100 x MCgain) (in 1/MCgain percent)
  gain_jumps        seconds whose |GainJump| is at or above the jump threshold 50 %
  complete          yes when the file has the results layout, its record count agrees with
                    its size, its header texts are complete, at least 1800 of its seconds
                    have a trace (SU or SS not 0: the seconds of the piB histogram) and its
                    .log records neither a failure nor an incomplete input of the latest run
                    (a log older than the results file is ignored)
  problem           why the file is not complete (empty when it is), such as "no results
                    file", "not a results file: signal 12 is "GainJump" where the results
                    layout has "Gain"" (the signals are checked by label and order), "record
                    count inconsistent with the file size ...", "header texts incomplete ...",
                    "piB unreliable: 300 s with a trace, fewer than 1800" (a night shorter
                    than half an hour gives too few seconds for the piB histogram) and, from
                    the latest entry of the .log (the results name with its extension
                    replaced by ".log", so .night has .night.log and s.edf s.log; entries
                    separated by an empty line): "incomplete input: /data/night.edf holds 1800
                    of 3600 records" when the entry's first line starts with "Incomplete
                    input: " (the run succeeded, but its input held fewer records than its
                    header says or its last record was cut short, so the night is not
                    complete), "input warning: /data/night.edf ends in 614400 bytes beyond
                    its 3600 records, which were not read" when it starts with "Input
                    warning: " (the night is complete: the input held more than its header's
                    records, and the rest was not read), otherwise "run failure in log"

Per stage S of W, N1, N2, N3, R and ? (with --hypnogram; in JSON an object "stages" of
{"seconds", "artifact_pct", "gain_median_pct", "gain_p10_pct", "gain_p90_pct",
"gain_events_per_h"} per stage), the whole-night definitions above restricted to the seconds
analysed that have stage S:
  seconds_S         seconds analysed with stage S
  artifact_pct_S    percentage of them marked by any artefact counter
  gain_median_pct_S, gain_p10_pct_S, gain_p90_pct_S
                    Gain statistics over those of them that are not marked
  gain_events_per_h_S
                    gain events among them per hour of them
A stage without a second has NA (null) in all its columns, never 0; a night without a
hypnogram ("-") has NA in all of them. A hypnogram that cannot be read, whose stages
overlap or that holds stage codes without --stage-codes, leaves the stage columns NA and makes
the night not complete (problem "hypnogram: ..."). A hypnogram that holds no sleep stage (only
? or labels that are no stage, such as a results file or a recording without stage
annotations), or whose stages cover less than half of the seconds analysed (dated another day,
starting hours late), makes the night not complete too (problem "hypnogram FILE covers 0 of 28800 s: it
starts 3 days after the recording starts"); its stage columns are filled all the same.

Numbers use '.' as decimal separator whatever the locale.

Exit code: 0 when every file is complete, 2 when a file is missing or incomplete (all rows are
written all the same) or when no file is given (or an empty name), 1 for a usage error.
)";

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Fewer seconds than this in the piB histogram (seconds whose SU or SS is not 0) make the piB
// unreliable: the night is not complete.
constexpr std::int64_t MinimumPiBSeconds = 1800;

// The statistics of the seconds of one stage.
struct TStageStats {
    std::int64_t Seconds = 0;
    double ArtifactPct = NaN;
    double GainMedian = NaN, GainP10 = NaN, GainP90 = NaN;
    double EventsPerHour = NaN;
};

struct TSummaryRow {
    std::string File;
    TResultsFile Results;
    double Undersampling = NaN;
    double HFPct = NaN, LFPct = NaN, MissingPct = NaN, ArtifactPct = NaN;
    double GainMedian = NaN, GainP10 = NaN, GainP90 = NaN;
    std::int64_t GainEvents = -1, GainJumps = -1;
    bool Staged = false; // the stage statistics are known
    TStageStats Stages[SleepStageCount];
};

std::string Fixed(double value, int digits) {
    if (!std::isfinite(value))
        return {};
    char buffer[64];
    const auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, digits);
    if (ec != std::errc())
        return {};
    std::string text(buffer, end);
    if (text == "-0" || text.find_first_not_of("-0.") == std::string::npos)
        text = text.substr(text[0] == '-' ? 1 : 0);
    return text;
}

// Shortest text that reads back as the same double.
std::string Shortest(double value) {
    if (!std::isfinite(value))
        return {};
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return ec == std::errc() ? std::string(buffer, end) : std::string();
}

// Sample frequency of the analysed signal in the input recording / computation frequency, when
// the recording was found and the quotient is a whole number.
double Undersampling(const TResultsHeader& header, const TRecordingSignal& recording) {
    if (recording.File.empty() || !(header.ComputationFrequency > 0))
        return NaN;
    const double ratio = recording.SampleFrequency / header.ComputationFrequency;
    const double whole = std::round(ratio);
    return whole >= 1 && std::fabs(ratio - whole) < 0.01 ? whole : NaN;
}

double EventThreshold(const TResultsHeader& h) {
    return std::trunc(ResultsMCEventFactor * h.SmootherRate * 100 * h.MCgain + 0.5);
}

bool IsMarked(const TResultsTraces& t, std::size_t i) {
    return t.HF[i] > 0 || t.LF[i] > 0 || t.Missing[i] > 0;
}

// The statistics of each stage over the seconds analysed.
void SummariseStages(TSummaryRow& row, const std::vector<TSleepStage>& stages) {
    const auto& t = row.Results.Traces;
    const auto& h = row.Results.Header;
    const bool events = std::isfinite(h.MCgain) && std::isfinite(h.SmootherRate);
    const double threshold = events ? EventThreshold(h) : 0;
    std::vector<double> unmarked[SleepStageCount];
    std::int64_t marked[SleepStageCount] = {};
    std::int64_t eventCount[SleepStageCount] = {};
    for (std::size_t i = 0; i < static_cast<std::size_t>(t.Seconds); ++i) {
        const auto s = static_cast<std::size_t>(stages[i]);
        ++row.Stages[s].Seconds;
        if (IsMarked(t, i))
            ++marked[s];
        else
            unmarked[s].push_back(t.Gain[i]);
        if (events)
            eventCount[s] += std::abs(static_cast<double>(t.GainEvent[i])) > threshold;
    }
    for (std::size_t s = 0; s < SleepStageCount; ++s) {
        auto& stats = row.Stages[s];
        if (stats.Seconds == 0)
            continue;
        const auto n = static_cast<double>(stats.Seconds);
        stats.ArtifactPct = static_cast<double>(marked[s]) * 100.0 / n;
        std::sort(unmarked[s].begin(), unmarked[s].end());
        stats.GainMedian = detail::Percentile(unmarked[s], 50);
        stats.GainP10 = detail::Percentile(unmarked[s], 10);
        stats.GainP90 = detail::Percentile(unmarked[s], 90);
        if (events)
            stats.EventsPerHour = static_cast<double>(eventCount[s]) * 3600.0 / n;
    }
    row.Staged = true;
}

TSummaryRow Summarise(const std::string& fileName, const std::vector<std::string>& searchDirs) {
    TSummaryRow row;
    row.File = fileName;
    TRecordingSignal recording;
    std::string recordingProblem;
    row.Results = ReadResultsNight(fileName, {}, searchDirs, false, recording, recordingProblem);
    const auto& h = row.Results.Header;
    row.Undersampling = Undersampling(h, recording);
    if (!row.Results.Readable)
        return row;
    if (!row.Results.EndNote.empty())
        std::fprintf(stderr, "kestrel-tool summary: note: %s: %s\n", fileName.c_str(),
                     row.Results.EndNote.c_str());
    const auto& t = row.Results.Traces;
    // The piB comes from the histogram of the whole night; a short one holds too few seconds
    // for it to be trusted.
    if (t.HistogramSeconds < MinimumPiBSeconds)
        row.Results.Problem += (row.Results.Problem.empty() ? "" : "; ") +
                               std::string("piB unreliable: ") +
                               std::to_string(t.HistogramSeconds) + " s with a trace, fewer than " +
                               std::to_string(MinimumPiBSeconds);
    const auto n = static_cast<std::size_t>(t.Seconds);
    std::int64_t hf = 0, lf = 0, missing = 0, any = 0;
    std::vector<double> unmarked;
    unmarked.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const bool isHF = t.HF[i] > 0, isLF = t.LF[i] > 0, isMissing = t.Missing[i] > 0;
        hf += isHF;
        lf += isLF;
        missing += isMissing;
        if (isHF || isLF || isMissing)
            ++any;
        else
            unmarked.push_back(t.Gain[i]);
    }
    if (n > 0) {
        const double pct = 100.0 / static_cast<double>(n);
        row.HFPct = static_cast<double>(hf) * pct;
        row.LFPct = static_cast<double>(lf) * pct;
        row.MissingPct = static_cast<double>(missing) * pct;
        row.ArtifactPct = static_cast<double>(any) * pct;
    }
    std::sort(unmarked.begin(), unmarked.end());
    row.GainMedian = detail::Percentile(unmarked, 50);
    row.GainP10 = detail::Percentile(unmarked, 10);
    row.GainP90 = detail::Percentile(unmarked, 90);
    if (std::isfinite(h.MCgain) && std::isfinite(h.SmootherRate)) {
        const double eventThreshold = EventThreshold(h);
        const double jumpThreshold = ResultsMCJumpFactor * 100 * h.MCgain;
        row.GainEvents = 0;
        row.GainJumps = 0;
        for (std::size_t i = 0; i < n; ++i) {
            row.GainEvents += std::abs(static_cast<double>(t.GainEvent[i])) > eventThreshold;
            row.GainJumps += std::abs(static_cast<double>(t.GainJump[i])) >= jumpThreshold;
        }
    }
    return row;
}

// The columns of a row as texts; empty = missing.
struct TColumn {
    const char* Name;
    bool Text; // a text (quoted in JSON) rather than a number
};

constexpr TColumn Columns[] = {
    {"file", true},
    {"input_file", true},
    {"signal", true},
    {"fcompute_hz", false},
    {"undersampling", false},
    {"f0_hz", false},
    {"b_hz", false},
    {"fc_hz", false},
    {"smoother_rate", false},
    {"pib", false},
    {"unit", true},
    {"seconds", false},
    {"hf_pct", false},
    {"lf_pct", false},
    {"missing_pct", false},
    {"artifact_pct", false},
    {"gain_median_pct", false},
    {"gain_p10_pct", false},
    {"gain_p90_pct", false},
    {"gain_events", false},
    {"gain_jumps", false},
    {"complete", false},
    {"problem", true},
};

constexpr const char* StageColumns[] = {"seconds",      "artifact_pct", "gain_median_pct",
                                        "gain_p10_pct", "gain_p90_pct", "gain_events_per_h"};

// The cells of the stage columns of one stage (empty = missing).
std::vector<std::string> StageCells(const TSummaryRow& row, std::size_t stage) {
    const auto& s = row.Stages[stage];
    if (!row.Staged || s.Seconds == 0)
        return std::vector<std::string>(std::size(StageColumns));
    return {std::to_string(s.Seconds), Fixed(s.ArtifactPct, 2), Fixed(s.GainMedian, 1),
            Fixed(s.GainP10, 1),       Fixed(s.GainP90, 1),     Fixed(s.EventsPerHour, 2)};
}

// The problem column: why the night is not complete, and the input warning of its log.
std::string ProblemText(const TResultsFile& results) {
    std::string text = results.Problem;
    if (!results.InputWarning.empty())
        text += (text.empty() ? "" : "; ") + std::string("input warning: ") + results.InputWarning;
    return text;
}

std::vector<std::string> Cells(const TSummaryRow& row) {
    const auto& h = row.Results.Header;
    const bool readable = row.Results.Readable;
    auto count = [](std::int64_t v) { return v < 0 ? std::string() : std::to_string(v); };
    return {row.File,
            h.InputFile,
            h.SignalLabel,
            Shortest(h.ComputationFrequency),
            Fixed(row.Undersampling, 0),
            Shortest(h.F0),
            Shortest(h.B),
            Shortest(h.Fc),
            Shortest(h.SmootherRate),
            Shortest(h.PhysicalPiB),
            h.Dimension,
            readable ? std::to_string(row.Results.Traces.Seconds) : std::string(),
            Fixed(row.HFPct, 2),
            Fixed(row.LFPct, 2),
            Fixed(row.MissingPct, 2),
            Fixed(row.ArtifactPct, 2),
            Fixed(row.GainMedian, 1),
            Fixed(row.GainP10, 1),
            Fixed(row.GainP90, 1),
            count(row.GainEvents),
            count(row.GainJumps),
            row.Results.Complete() ? "yes" : "no",
            ProblemText(row.Results)};
}

// Tabs and line breaks would break the table.
std::string TsvCell(std::string text, bool emptyIsMissing) {
    for (char& c : text)
        if (c == '\t' || c == '\n' || c == '\r')
            c = ' ';
    return text.empty() && emptyIsMissing ? "NA" : text;
}

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (const unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
            out += buffer;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

void WriteTsv(const std::vector<TSummaryRow>& rows, bool staged) {
    std::string out;
    for (std::size_t c = 0; c < std::size(Columns); ++c)
        out += std::string(c ? "\t" : "") + Columns[c].Name;
    if (staged)
        for (const TSleepStage stage : SleepStages)
            for (const char* name : StageColumns)
                out += "\t" + std::string(name) + "_" + std::string(SleepStageName(stage));
    out += '\n';
    for (const auto& row : rows) {
        const auto cells = Cells(row);
        for (std::size_t c = 0; c < cells.size(); ++c) {
            // An empty problem is an empty cell, not a missing value.
            const bool problem = std::string_view(Columns[c].Name) == "problem";
            out += (c ? "\t" : "") + TsvCell(cells[c], !problem);
        }
        if (staged)
            for (std::size_t stage = 0; stage < SleepStageCount; ++stage)
                for (const auto& cell : StageCells(row, stage))
                    out += "\t" + TsvCell(cell, true);
        out += '\n';
    }
    (void)common::WriteStandardOutput(out); // a failure shows when the command is done (main)
}

void WriteJson(const std::vector<TSummaryRow>& rows, bool staged) {
    std::string out = "{\"schema\": \"kestrel-summary/1\", \"files\": [";
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const auto cells = Cells(rows[r]);
        out += r ? ",\n  {" : "\n  {";
        for (std::size_t c = 0; c < cells.size(); ++c) {
            out += (c ? ", " : "") + JsonString(Columns[c].Name) + ": ";
            const std::string_view name = Columns[c].Name;
            if (name == "complete")
                out += rows[r].Results.Complete() ? "true" : "false";
            else if (name == "problem")
                out += JsonString(cells[c]);
            else if (cells[c].empty())
                out += "null";
            else
                out += Columns[c].Text ? JsonString(cells[c]) : cells[c];
        }
        if (staged) {
            out += ", \"stages\": {";
            for (std::size_t stage = 0; stage < SleepStageCount; ++stage) {
                out += (stage ? ", " : "") +
                       JsonString(std::string(SleepStageName(SleepStages[stage]))) + ": {";
                const auto stageCells = StageCells(rows[r], stage);
                for (std::size_t c = 0; c < stageCells.size(); ++c)
                    out += std::string(c ? ", " : "") + JsonString(StageColumns[c]) + ": " +
                           (stageCells[c].empty() ? "null" : stageCells[c]);
                out += "}";
            }
            out += "}";
        }
        out += "}";
    }
    out += rows.empty() ? "]}\n" : "\n]}\n";
    (void)common::WriteStandardOutput(out); // a failure shows when the command is done (main)
}

struct TSummaryOptions {
    bool Json = false;
    std::vector<std::string> Files;
    std::vector<std::string> SearchDirs;
    std::vector<std::string> Hypnograms; // one per file ("-": none), or none at all
    double EpochSeconds = 30;
    TStageCodes StageCodes = TStageCodes::None;
};

// The options of the command line; exit code != 0 (with the message written) when they do not
// make a job.
int ParseSummaryArguments(int argc, char** argv, TSummaryOptions& options) {
    static constexpr TOptionEntry OptionTable[] = {
        {"--json", nullptr, false},  {"--tsv", nullptr, false},
        {"--search", nullptr, true}, {"--hypnogram", nullptr, true},
        {"--epoch", nullptr, true},  {"--stage-codes", nullptr, true},
    };
    const auto arguments = ReadArguments(argc, argv, OptionTable);
    if (arguments.Problem == TArgumentProblem::UnknownOption)
        return ReportUnknownOption("summary", arguments.ProblemArgument, SummaryUsage);
    if (arguments.Problem == TArgumentProblem::MissingValue) {
        std::fprintf(stderr, "kestrel-tool summary: %s needs a %s\n",
                     arguments.ProblemArgument.c_str(),
                     arguments.ProblemArgument == "--search" ? "folder" : "value");
        return 2;
    }
    for (const auto& [name, value] : arguments.Options) {
        if (name == "--json" || name == "--tsv") {
            options.Json = name == "--json";
        } else if (name == "--search") {
            if (value.empty()) {
                std::fprintf(stderr, "kestrel-tool summary: --search needs a folder\n");
                return 2;
            }
            options.SearchDirs.push_back(value);
        } else if (name == "--hypnogram") {
            if (value.empty()) {
                std::fprintf(stderr, "kestrel-tool summary: --hypnogram needs a file (or -)\n");
                return 2;
            }
            options.Hypnograms.push_back(value);
        } else if (name == "--epoch") {
            if (!ReadEpochSeconds(value, options.EpochSeconds)) {
                std::fprintf(stderr, "kestrel-tool summary: bad --epoch %s\n", value.c_str());
                return 1;
            }
        } else if (name == "--stage-codes") {
            if (!ReadStageCodes(value, options.StageCodes)) {
                std::fprintf(stderr, "kestrel-tool summary: bad --stage-codes %s: use %s\n",
                             value.c_str(), StageCodeChoices().c_str());
                return 1;
            }
        }
    }
    for (const auto& file : arguments.Positional) {
        if (file.empty()) {
            std::fprintf(stderr, "kestrel-tool summary: a results file name is empty\n");
            return 2;
        }
        options.Files.push_back(file);
    }
    if (options.Files.empty()) {
        std::fprintf(stderr, "kestrel-tool summary: no results file given\n\n%s", SummaryUsage);
        return 2;
    }
    if (!options.Hypnograms.empty() && options.Hypnograms.size() != options.Files.size()) {
        std::fprintf(stderr,
                     "kestrel-tool summary: %zu hypnograms for %zu results files (one per file, "
                     "\"-\" for none)\n",
                     options.Hypnograms.size(), options.Files.size());
        return 1;
    }
    return 0;
}

// Adds the stage statistics of a row from its hypnogram ("-": none).
void AddStages(TSummaryRow& row, const std::string& hypnogramFile, const TSummaryOptions& options) {
    if (hypnogramFile == "-" || !row.Results.Readable)
        return;
    auto addProblem = [&](const std::string& problem) {
        row.Results.Problem += (row.Results.Problem.empty() ? "" : "; ") + problem;
    };
    THypnogram hypnogram;
    std::string error;
    if (!ReadHypnogram(hypnogramFile, options.EpochSeconds, hypnogram, error, options.StageCodes)) {
        addProblem("hypnogram: " + hypnogramFile + ": " + error);
        return;
    }
    for (const auto& warning : hypnogram.Warnings)
        std::fprintf(stderr, "kestrel-tool summary: warning: %s: %s\n", hypnogramFile.c_str(),
                     warning.c_str());
    const double start = row.Results.Header.StartDateTime;
    const std::int64_t seconds = row.Results.Traces.Seconds;
    // A hypnogram of another night, or of no stages, gives no stages of this one.
    if (const std::string problem = HypnogramCoverageProblem(hypnogram, start, seconds);
        !problem.empty())
        addProblem("hypnogram " + hypnogramFile + " " + problem);
    SummariseStages(row, AlignHypnogram(hypnogram, start, seconds));
}

int RunSummary(int argc, char** argv) {
    if (WantsHelp(argc, argv)) {
        std::fputs(SummaryUsage, stdout);
        return 0;
    }
    TSummaryOptions options;
    if (const int status = ParseSummaryArguments(argc, argv, options); status != 0)
        return status;
    std::vector<TSummaryRow> rows;
    rows.reserve(options.Files.size());
    bool allComplete = true;
    const bool staged = !options.Hypnograms.empty();
    for (std::size_t f = 0; f < options.Files.size(); ++f) {
        rows.push_back(Summarise(options.Files[f], options.SearchDirs));
        if (staged)
            AddStages(rows.back(), options.Hypnograms[f], options);
        allComplete = allComplete && rows.back().Results.Complete();
    }
    if (options.Json)
        WriteJson(rows, staged);
    else
        WriteTsv(rows, staged);
    return allComplete ? 0 : 2;
}

} // namespace

static const TCommandRegistrar registrar{"summary", "One cohort-table row per results file",
                                         RunSummary};

} // namespace kestrel::tool
