// kestrel-tool summary: one row per results file, for cohort tables.

#include "common/udSafeFile.h"
#include "tools/kestrel-tool/Hypnogram.h"
#include "tools/kestrel-tool/SummaryModel.h"
#include "tools/kestrel-tool/ToolArguments.h"
#include "tools/kestrel-tool/ToolCommand.h"
#include "tools/kestrel-tool/ToolFiles.h"

#include <cstdio>
#include <string>
#include <vector>

namespace kestrel::tool {

namespace {

// Turns a list of results files into one table on standard output, with one row per file, as TSV
// or as a single JSON document. The command line is first reduced to an options struct, and only a
// valid one starts any work. Each file is then summarised into a row, optionally extended with
// sleep-stage statistics from the hypnogram at the same position, and the whole table is written
// at the end. Notes and warnings go to standard error, so standard output holds nothing but the
// table. The exit code tells whether every night was complete. A static registrar makes the
// command known to the dispatcher in main.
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
                times, those dated 1970-01-01 counting from the recording's start), one
                stage per line per epoch, or an XML file (known by its first character '<'):
                  NSRR annotations (root PSGAnnotation): each ScoredEvents/ScoredEvent of
                        EventType "Stages|Stages" is a stage of Start and Duration seconds
                        from the recording's start (decimals allowed), its EventConcept
                        "Name|code" the stage by the code: 0 W, 1 N1, 2 N2, 3 and 4 N3, 5 R,
                        "Unsure" (and 6, 9, -1) ?
                  Compumedics (root CMPStudyConfig): one SleepStages/SleepStage code per
                        epoch of EpochLength seconds (--epoch without it) from the
                        recording's start: 0 W, 1 N1, 2 N2, 3 and 4 N3, 5 R, any other ?
                other scored events (arousals, desaturations) are left out, counted in a
                warning; both forms number their stages themselves, so --stage-codes does not
                apply to them (with aasm a warning says so); malformed XML is refused with
                its line. Stage labels of the Rechtschaffen & Kales and AASM forms map to W,
                N1, N2, N3 (R&K 3 and 4), R and ? (unscored, movement, unknown): W, Wake,
                N1..N3, S1..S4, Stage 1..4, Sleep stage 1..4, R, REM, ?, MT, Movement time
                (case, blanks, '_' and '-' do not matter); other labels are left out with a
                warning. Each results second takes the stage in force at its midpoint, by
                clock time (the hypnogram's EDF start against the results start; a text or
                XML file starts with the recording); seconds outside the hypnogram are ?
  --epoch SECONDS
                epoch length of the one-stage-per-line form, of annotations without a
                duration and of a Compumedics file without EpochLength (default 30)
  --stage-codes aasm|rk
                the numbering of stages written as bare integers (0, 4, -1, also 4.0) in an
                EDF+ or text hypnogram (not in the XML forms, which have their own); a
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

// The job as ParseSummaryArguments leaves it for RunSummary. The initial values are the defaults
// for options not given: TSV output, 30 s epochs and no numbering chosen for integer stage codes.
// After a successful parse, Files holds at least one name and no name in it is empty.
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
    // The last member of an entry tells whether the option takes a value. A new option needs an
    // entry here and also a branch in the loop over arguments.Options below, since a name without
    // a branch would be accepted and silently ignored. --help has no entry because RunSummary
    // answers it before parsing.
    static constexpr TOptionEntry OptionTable[] = {
        {"--json", nullptr, false},  {"--tsv", nullptr, false},
        {"--search", nullptr, true}, {"--hypnogram", nullptr, true},
        {"--epoch", nullptr, true},  {"--stage-codes", nullptr, true},
    };
    const auto arguments = ReadArguments(argc, argv, OptionTable);
    // Problems of form are settled before any value is looked at, so options is still untouched
    // when either of these two checks returns.
    if (arguments.Problem == TArgumentProblem::UnknownOption)
        return ReportUnknownOption("summary", arguments.ProblemArgument, SummaryUsage);
    // An option that lacks its value gives exit code 2, as do an empty value and a missing file
    // name further down. A value that is present but cannot be used gives 1.
    if (arguments.Problem == TArgumentProblem::MissingValue) {
        std::fprintf(stderr, "kestrel-tool summary: %s needs a %s\n",
                     arguments.ProblemArgument.c_str(),
                     arguments.ProblemArgument == "--search" ? "folder" : "value");
        return 2;
    }
    // Repeated options differ in effect: --search and --hypnogram add to their lists, while for
    // the others a later entry replaces an earlier one.
    for (const auto& [name, value] : arguments.Options) {
        // Both names share this branch so that the last one wins: --json followed by --tsv sets
        // Json to true and then back to false.
        if (name == "--json" || name == "--tsv") {
            options.Json = name == "--json";
        } else if (name == "--search") {
            // An empty string, as from a quoted shell variable that is not set, counts as a value
            // and so is not caught by the missing-value check above.
            if (value.empty()) {
                std::fprintf(stderr, "kestrel-tool summary: --search needs a folder\n");
                return 2;
            }
            options.SearchDirs.push_back(value);
        } else if (name == "--hypnogram") {
            // An empty name is refused rather than taken as "no hypnogram". Only "-" says that,
            // which keeps a failed shell expansion from passing as a night without stages.
            if (value.empty()) {
                std::fprintf(stderr, "kestrel-tool summary: --hypnogram needs a file (or -)\n");
                return 2;
            }
            // The "-" entries are stored too. The position in this list is what ties a hypnogram
            // to its results file, so dropping one would shift all later nights.
            options.Hypnograms.push_back(value);
        } else if (name == "--epoch") {
            // The reader writes straight into options, whose default of 30 stays when --epoch is
            // not given.
            if (!ReadEpochSeconds(value, options.EpochSeconds)) {
                std::fprintf(stderr, "kestrel-tool summary: bad --epoch %s\n", value.c_str());
                return 1;
            }
        } else if (name == "--stage-codes") {
            // The choices in the message come from StageCodeChoices rather than being spelled out
            // here, so the message need not be edited when they change.
            if (!ReadStageCodes(value, options.StageCodes)) {
                std::fprintf(stderr, "kestrel-tool summary: bad --stage-codes %s: use %s\n",
                             value.c_str(), StageCodeChoices().c_str());
                return 1;
            }
        }
    }
    // One empty name refuses the whole command before any file is read, instead of giving a row
    // without a file name.
    for (const auto& file : arguments.Positional) {
        if (file.empty()) {
            std::fprintf(stderr, "kestrel-tool summary: a results file name is empty\n");
            return 2;
        }
        options.Files.push_back(file);
    }
    // This is reached only when no positional argument was given, because an empty one has already
    // returned above. The usage text is printed along with the message.
    if (options.Files.empty()) {
        std::fprintf(stderr, "kestrel-tool summary: no results file given\n\n%s", SummaryUsage);
        return 2;
    }
    // RunSummary indexes Hypnograms with the index of the file, so the two lists must have equal
    // length once a hypnogram is given. Three files with two hypnograms end here with exit code 1;
    // three files with none pass, and the table then has no stage columns.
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
int RunSummary(int argc, char** argv) {
    // Help comes before parsing, so it is shown even when the other arguments are wrong or no file
    // is given. main passes argv from the command name on, so argv[0] is "summary" here and
    // WantsHelp starts looking after it.
    if (WantsHelp(argc, argv)) {
        // The text contains percent signs, so it must not be used as a format string itself; fputs
        // prints it as it stands.
        std::fputs(SummaryUsage, stdout);
        return 0;
    }
    TSummaryOptions options;
    if (const int status = ParseSummaryArguments(argc, argv, options); status != 0)
        return status;
    std::vector<TSummaryRow> rows;
    rows.reserve(options.Files.size());
    bool allComplete = true;
    // Decided once for the whole table, not per row, so that all rows get the same columns. A
    // night given as "-" is still passed to AddStages.
    const bool staged = !options.Hypnograms.empty();
    for (std::size_t f = 0; f < options.Files.size(); ++f) {
        // A row is added for every file, unreadable ones included, so the rows stay in the order
        // of the command line.
        rows.push_back(Summarise(options.Files[f], options.SearchDirs));
        const TResultsFile& results = rows.back().Results;
        // The note is about a file that could be read, so it does not by itself change the exit
        // code.
        if (results.Readable && !results.EndNote.empty())
            std::fprintf(stderr, "kestrel-tool summary: note: %s: %s\n", options.Files[f].c_str(),
                         results.EndNote.c_str());
        if (staged) {
            std::vector<std::string> warnings;
            // This must come before the completeness check below: a hypnogram that is unreadable
            // or covers too little of the night makes the row incomplete. The warnings list is new
            // for each file, so no warning is printed twice.
            AddStages(rows.back(), options.Hypnograms[f], options.EpochSeconds, options.StageCodes,
                      warnings);
            for (const auto& warning : warnings)
                std::fprintf(stderr, "kestrel-tool summary: warning: %s\n", warning.c_str());
        }
        // One incomplete file settles the exit code but does not end the loop. With three files of
        // which the second is incomplete, allComplete is false from the second on and the third
        // still gets its row.
        allComplete = allComplete && rows.back().Results.Complete();
    }
    // A failure to write shows when the command is done (main).
    (void)common::WriteStandardOutput(options.Json ? SummaryJson(rows, staged)
                                                   : SummaryTsv(rows, staged));
    // A result of 0 here is not final: main closes standard output afterwards and answers 2 if the
    // table could not be written.
    return allComplete ? 0 : 2;
}

} // namespace

// The constructor runs during static initialisation, before main looks up the command. Commands()
// keeps its list in a function-local static, so registering works whichever source file is
// initialised first. The first string is the name typed on the command line, the second the line
// shown in the general help.
static const TCommandRegistrar registrar{"summary", "One cohort-table row per results file",
                                         RunSummary};

} // namespace kestrel::tool
