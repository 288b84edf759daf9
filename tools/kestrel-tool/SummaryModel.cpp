// The row of kestrel-tool summary and its two written forms.

#include "tools/kestrel-tool/SummaryModel.h"

#include "tools/kestrel-tool/JsonWriter.h"
#include "tools/kestrel-tool/RecordingSearch.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>

namespace kestrel::tool {

namespace {

// Turns one results file into a summary row and writes rows as TSV or JSON. Summarise comes first:
// it reads the night and fills the whole-night figures. AddStages may then align a hypnogram to
// that night and have SummariseStages split the same traces by stage. Both writers take their
// texts from Cells and StageCells, where an empty text means a missing value, so a figure reads
// the same in either form. NaN, or -1 for a count, marks a figure that was not computed.
constexpr double NaN = NoFigure;

// Text with a fixed number of decimals, or empty for NaN, infinity and a number too long for the
// buffer; the writers turn empty into NA or null.
std::string Fixed(double value, int digits) {
    if (!std::isfinite(value))
        return {};
    char buffer[64];
    const auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, digits);
    if (ec != std::errc())
        return {};
    std::string text(buffer, end);
    // A small negative value rounds to a zero that keeps its sign: -0.001 with two digits gives
    // "-0.00". Text made up only of '-', '0' and '.' loses the sign and becomes "0.00".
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
    // 200 Hz over 100 Hz gives 2; 250 over 100 gives 2.5, which is 0.5 away from its rounded 3, so
    // there is no figure. Requiring at least 1 also refuses a ratio near 0.
    return whole >= 1 && std::fabs(ratio - whole) < 0.01 ? whole : NaN;
}

// A second counts as an event when the size of its GainEvent is strictly above this limit. Adding
// 0.5 and truncating rounds a positive product to a whole number: 2.4 gives 2, 2.5 gives 3.
// Summarise and SummariseStages share it, so night and stage counts use the same limit.
double EventThreshold(const TResultsHeader& h) {
    return std::trunc(ResultsMCEventFactor * h.SmootherRate * 100 * h.MCgain + 0.5);
}

bool IsMarked(const TResultsTraces& t, std::size_t i) {
    return t.HF[i] > 0 || t.LF[i] > 0 || t.Missing[i] > 0;
}

// The columns of a row as texts; empty = missing.
struct TColumn {
    const char* Name;
    bool Text; // a text (quoted in JSON) rather than a number
};

// Cells returns its texts in this order and the writers pair them by index, so a column added,
// moved or removed here needs the same change there. Both writers also recognise "problem" by its
// name, and the JSON one "complete".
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
    // A stage without seconds gets empty cells throughout, its count included, so it reads NA
    // rather than 0. The list keeps its full length so that the columns of later stages stay in
    // place.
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

} // namespace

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
        // stages needs an entry for each analysed second, and the enum value serves directly as
        // the index into the arrays. Seconds is added to what the row already holds, so the row
        // must come with zero stage counts.
        const auto s = static_cast<std::size_t>(stages[i]);
        ++row.Stages[s].Seconds;
        if (IsMarked(t, i))
            ++marked[s];
        else
            unmarked[s].push_back(t.Gain[i]);
        // Events are counted in marked seconds too; only the Gain percentiles leave those out.
        if (events)
            eventCount[s] += std::abs(static_cast<double>(t.GainEvent[i])) > threshold;
    }
    for (std::size_t s = 0; s < SleepStageCount; ++s) {
        auto& stats = row.Stages[s];
        if (stats.Seconds == 0)
            continue;
        // The stage's own seconds are the base: in a stage of 1800 s, 90 marked seconds give 5
        // percent and 12 events give 24 per hour.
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
    // An unreadable file still yields a row, with its trace figures left at NaN or -1, so it keeps
    // its place in the table.
    if (!row.Results.Readable)
        return row;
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
        // A second may carry several marks. It then counts once in each kind but only once in any,
        // so the three percentages can add up to more than ArtifactPct: in ten seconds, a single
        // one marked both HF and LF gives 10 percent HF, 10 percent LF and 10 percent artefact.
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
        // The counts leave -1 only here, so a night without events (0) is told apart from a header
        // that lacks the values needed to count them.
        row.GainEvents = 0;
        row.GainJumps = 0;
        for (std::size_t i = 0; i < n; ++i) {
            row.GainEvents += std::abs(static_cast<double>(t.GainEvent[i])) > eventThreshold;
            row.GainJumps += std::abs(static_cast<double>(t.GainJump[i])) >= jumpThreshold;
        }
    }
    return row;
}

void AddStages(TSummaryRow& row, const std::string& hypnogramFile, double epochSeconds,
               TStageCodes codes, std::vector<std::string>& warnings) {
    if (hypnogramFile == "-" || !row.Results.Readable)
        return;
    auto addProblem = [&](const std::string& problem) {
        row.Results.Problem += (row.Results.Problem.empty() ? "" : "; ") + problem;
    };
    THypnogram hypnogram;
    std::string error;
    if (!ReadHypnogram(hypnogramFile, epochSeconds, hypnogram, error, codes)) {
        addProblem("hypnogram: " + hypnogramFile + ": " + error);
        return;
    }
    for (const auto& warning : hypnogram.Warnings)
        warnings.push_back(hypnogramFile + ": " + warning);
    const double start = row.Results.Header.StartDateTime;
    const std::int64_t seconds = row.Results.Traces.Seconds;
    // A hypnogram of another night, or of no stages, gives no stages of this one.
    if (const std::string problem = HypnogramCoverageProblem(hypnogram, start, seconds);
        !problem.empty())
        addProblem("hypnogram " + hypnogramFile + " " + problem);
    // A coverage problem does not return early: the row still becomes staged, with the figures of
    // the aligned stages. The alignment takes the night's start and length because SummariseStages
    // reads one stage for each of its seconds.
    SummariseStages(row, AlignHypnogram(hypnogram, start, seconds));
}

// staged sets the width of the whole table, not of a single row: 23 columns plus 6 for each of 6
// stages make 59. A row without stage statistics fills its 36 stage cells with NA, so its line
// still matches the header.
std::string SummaryTsv(const std::vector<TSummaryRow>& rows, bool staged) {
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
        // The header runs over SleepStages and these cells over plain indexes; they match because
        // that array follows the order of the enum.
        if (staged)
            for (std::size_t stage = 0; stage < SleepStageCount; ++stage)
                for (const auto& cell : StageCells(row, stage))
                    out += "\t" + TsvCell(cell, true);
        out += '\n';
    }
    return out;
}

// Numbers are inserted without quotes. This works because Fixed and Shortest return empty text for
// NaN and infinity, which JSON cannot express, and empty becomes null.
std::string SummaryJson(const std::vector<TSummaryRow>& rows, bool staged) {
    std::string out = "{\"schema\": \"kestrel-summary/1\", \"files\": [";
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const auto cells = Cells(rows[r]);
        out += r ? ",\n  {" : "\n  {";
        for (std::size_t c = 0; c < cells.size(); ++c) {
            out += (c ? ", " : "") + JsonQuoted(Columns[c].Name) + ": ";
            const std::string_view name = Columns[c].Name;
            // The yes or no of Cells becomes a JSON boolean here, and an empty problem stays an
            // empty string; other empty cells become null.
            if (name == "complete")
                out += rows[r].Results.Complete() ? "true" : "false";
            else if (name == "problem")
                out += JsonQuoted(cells[c]);
            else if (cells[c].empty())
                out += "null";
            else
                out += Columns[c].Text ? JsonQuoted(cells[c]) : cells[c];
        }
        // With staged set, a row gets the keys of all stages even when it has no stage statistics;
        // the values are then null, so a reader can rely on the keys.
        if (staged) {
            out += ", \"stages\": {";
            for (std::size_t stage = 0; stage < SleepStageCount; ++stage) {
                out += (stage ? ", " : "") +
                       JsonQuoted(std::string(SleepStageName(SleepStages[stage]))) + ": {";
                const auto stageCells = StageCells(rows[r], stage);
                for (std::size_t c = 0; c < stageCells.size(); ++c)
                    out += std::string(c ? ", " : "") + JsonQuoted(StageColumns[c]) + ": " +
                           (stageCells[c].empty() ? "null" : stageCells[c]);
                out += "}";
            }
            out += "}";
        }
        out += "}";
    }
    out += rows.empty() ? "]}\n" : "\n]}\n";
    return out;
}

} // namespace kestrel::tool
