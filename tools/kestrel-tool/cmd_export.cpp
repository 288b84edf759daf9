// kestrel-tool export: the seconds of a results file as a tidy table for Python, R and
// spreadsheets, with all signals decoded and, given a hypnogram, the stage of each second.

#include "common/udFileRoles.h"
#include "common/udSafeFile.h"
#include "tools/kestrel-tool/ExportTable.h"
#include "tools/kestrel-tool/Hypnogram.h"
#include "tools/kestrel-tool/RecordingSearch.h"
#include "tools/kestrel-tool/ResultsFile.h"
#include "tools/kestrel-tool/ToolArguments.h"
#include "tools/kestrel-tool/ToolCommand.h"
#include "tools/kestrel-tool/ToolFiles.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::tool {

namespace {

// Turns a results file into a table with one row per second and writes it to standard output or a
// file. RunExport fills a TExportOptions from the command line and passes it to RunExportWith,
// which checks the files, reads the night, adds stages if asked, and builds and writes the table.
// The steps share no global state: each writes its own message to standard error and answers an
// exit code, and the first code other than 0 ends the run. The file check must stay first, because
// it keeps the output from replacing a file that the run reads.
constexpr const char* ExportUsage =
    R"(Usage: kestrel-tool export RESULTS.edf [--hypnogram FILE] [--epoch SECONDS]
                           [--stage-codes aasm|rk] [--format tsv|csv|json] [-o FILE]
                           [--input RECORDING.edf] [--search DIR]... [--force]

Writes one row per analysed second of a Kestrel results file (every whole second of the input
recording, flat ones at its end included; the zero-filled end of the last record is left out),
with the columns
  time            clock time of the second's start, ISO 8601 (2024-01-01T23:00:00)
  seconds         seconds from the start of the results file
  su ss su_fwd su_bwd ss_fwd ss_bwd ssp ss0
                  SU, SS, SU and SS smoothed forward (+) and backward (-), SSP and SS0,
                  log-float decoded, on the analysis scale (which depends on the digital
                  range of the recording)
  su_uV2 ss_uV2 su_fwd_uV2 su_bwd_uV2 ss_fwd_uV2 ss_bwd_uV2 ssp_uV2 ss0_uV2
                  the same in the input's unit squared (here uV; the name carries the unit of
                  the recording), on the scale of the piB of "kestrel-tool summary"
  hf_artifact lf_artifact missing_signal
                  the artefact counters
  gain_pct gain_jump_pct gain_event_pct
                  Gain, GainJump and GainEvent in percent
  stage           with --hypnogram: W, N1, N2, N3, R or ? (see "kestrel-tool summary
                  --help" for the hypnogram forms, the label table and the alignment)
The values are those "kestrel-tool signal" reads from the same signals.

The conversion to the input's unit, and the end of the night, come from the analysed recording,
found as "kestrel-tool plot" finds it: the one given with --input, else the file the results
header names, beside the results file or in a --search folder. When it is not found the
columns in the input's unit are left out and the night ends with its last second whose SU or
SS is not 0, each with a note on standard error.

Options:
  --format F      tsv (default; tab-separated with a header line), csv (comma-separated with a
                  header line) or json (an array of one object per second)
  -o, --output FILE
                  the file to write (under a temporary name, renamed when complete; it must
                  not be the results file, its .log, the hypnogram or the recording beside
                  the results file); standard output without it
  --hypnogram FILE
                  adds the stage column; a hypnogram that holds no sleep stage or covers
                  less than half of the seconds is named in a warning
  --epoch SECONDS epoch length of a one-stage-per-line hypnogram and of a Compumedics XML
                  file without EpochLength (default 30)
  --stage-codes aasm|rk
                  the numbering of a hypnogram's integer stage codes (see "kestrel-tool
                  summary --help"; not for the NSRR and Compumedics XML files, which have
                  their own); a hypnogram that holds them is refused without it
  --input FILE    the analysed recording; its signal must be found by the label in the
                  results file
  --search DIR    folder in which to look for the recording without --input (repeatable; the
                  results file's own folder is always searched)
  --force         export a results file that is not complete (with a warning)
  --help          this text

Numbers use '.' as decimal separator whatever the locale, written in the shortest form that
reads back as the same double.

In pandas:  pd.read_csv("night.tsv", sep="\t", parse_dates=["time"])
In R:       read.delim("night.tsv")

Exit code: 0 when the table was written, 1 for a usage error, 2 when the results file is
missing, cannot be read, is not labelled as a results file or is not complete (without
--force), the --input recording lacks the signal, the hypnogram cannot be read,
the output is one of the files read (however it is named), a folder or not a regular file
(then nothing is written), or the output (also standard output) cannot be written.
)";

// The settings of one run. ParseExportArguments fills them in, and the later steps take them as
// const. An empty string means that the option was not given, which is why the parser refuses
// empty option values.
struct TExportOptions {
    std::string Results;
    std::string Output; // empty: standard output
    std::string Hypnogram;
    std::string Input; // empty: searched
    std::vector<std::string> SearchDirs;
    // After parsing, this is tsv, csv or json. WriteExport relies on that: it tests for json and
    // csv and writes tabs otherwise.
    std::string Format = "tsv";
    double EpochSeconds = 30;
    // None stays when no numbering was given; a hypnogram with integer stage codes then cannot be
    // read.
    TStageCodes StageCodes = TStageCodes::None;
    bool Force = false;
};

// Answers 2 so that a caller can report and leave in one return statement. Malformed option values
// end with 1 and therefore print their message themselves.
int Fail(const std::string& message) {
    std::fprintf(stderr, "kestrel-tool export: %s\n", message.c_str());
    return 2;
}

// Fills options and answers 0, or writes a message and answers the exit code. A malformed value or
// a second results file gives 1. An option without its value, a repeated --output or --input, or
// no results file gives 2. On failure options may be partly filled, so the caller must not go on
// with it.
int ParseExportArguments(int argc, char** argv, TExportOptions& options) {
    // Each entry holds the long name, the short form if there is one, and whether a value follows.
    // The code below looks options up by the long name, so -o is handled as --output. A new option
    // needs an entry here and a branch in the loop.
    static constexpr TOptionEntry OptionTable[] = {
        {"--output", "-o", true},    {"--hypnogram", nullptr, true},   {"--format", nullptr, true},
        {"--epoch", nullptr, true},  {"--force", nullptr, false},      {"--input", nullptr, true},
        {"--search", nullptr, true}, {"--stage-codes", nullptr, true},
    };
    const auto arguments = ReadArguments(argc, argv, OptionTable);
    if (arguments.Problem == TArgumentProblem::UnknownOption)
        return ReportUnknownOption("export", arguments.ProblemArgument, ExportUsage);
    if (arguments.Problem == TArgumentProblem::MissingValue)
        return Fail(arguments.ProblemArgument + " needs a value");
    // Only --output and --input are refused when repeated. For --hypnogram or --format the last
    // one wins, so --format csv --format json gives json, while --search adds a folder each time.
    if (arguments.Count("--output") > 1)
        return Fail("one output file only (-o given twice)");
    if (arguments.Count("--input") > 1)
        return Fail("one recording only (--input given twice)");
    for (const auto& [name, value] : arguments.Options) {
        // An empty value must not get through: an empty Output would mean standard output and an
        // empty Input would mean a search, neither of which the user asked for. The option --force
        // is exempt because it takes no value.
        if (name != "--force" && value.empty())
            return Fail(name + " needs a value");
        if (name == "--output") {
            options.Output = value;
        } else if (name == "--hypnogram") {
            options.Hypnogram = value;
        } else if (name == "--input") {
            options.Input = value;
        } else if (name == "--search") {
            options.SearchDirs.push_back(value);
        } else if (name == "--format") {
            // Checked here so that a misspelt format ends the run before any file is opened.
            if (value != "tsv" && value != "csv" && value != "json") {
                std::fprintf(stderr, "kestrel-tool export: unknown format \"%s\"\n", value.c_str());
                return 1;
            }
            options.Format = value;
        } else if (name == "--epoch") {
            // The number goes straight into options; the default of 30 stays only when the option
            // is absent.
            if (!ReadEpochSeconds(value, options.EpochSeconds)) {
                std::fprintf(stderr, "kestrel-tool export: bad --epoch %s\n", value.c_str());
                return 1;
            }
        } else if (name == "--stage-codes") {
            if (!ReadStageCodes(value, options.StageCodes)) {
                std::fprintf(stderr, "kestrel-tool export: bad --stage-codes %s: use %s\n",
                             value.c_str(), StageCodeChoices().c_str());
                return 1;
            }
        } else if (name == "--force") {
            options.Force = true;
        }
    }
    if (arguments.Positional.size() > 1) {
        std::fprintf(stderr, "kestrel-tool export: one results file only\n");
        return 1;
    }
    // The test for an empty list must come first, since element 0 does not exist without a
    // positional argument. An empty name, as from an unset shell variable in quotes, counts as no
    // name.
    if (arguments.Positional.empty() || arguments.Positional[0].empty()) {
        std::fprintf(stderr, "kestrel-tool export: no results file given\n\n%s", ExportUsage);
        return 2;
    }
    options.Results = arguments.Positional[0];
    return 0;
}

// Every file of the run, stated before anything is written: the export must replace none of
// the files it reads, nor the recording the results were made from. The exit code (its
// message written) when they stand in one another's way, else 0.
int CheckExportFiles(const TExportOptions& options) {
    // Names that were not given become null pointers and are skipped. The results file comes
    // first, so its problem is the one reported when several files have one.
    for (const std::string* name :
         {&options.Results, options.Hypnogram.empty() ? nullptr : &options.Hypnogram,
          options.Input.empty() ? nullptr : &options.Input})
        if (name)
            if (const std::string error = InputError(*name); !error.empty())
                return Fail(error);
    common::TRunFiles runFiles;
    runFiles.Add(common::TFileRole::Input, options.Results, "the results file");
    // The log beside the results file counts as an input too, so -o cannot name it.
    runFiles.Add(common::TFileRole::Input, common::CompanionFileName(options.Results, ".log"),
                 "the log file");
    runFiles.Add(common::TFileRole::Hypnogram, options.Hypnogram);
    // The recording matters here only when a file is to be written. With standard output nothing
    // can be replaced, and the extra read of the results header is saved.
    if (!options.Output.empty()) {
        runFiles.Add(common::TFileRole::Recording, options.Input);
        if (options.Input.empty()) {
            // Only the name of the recording is taken from this first read; ReadExportNight reads
            // the night itself later.
            const TResultsFile header = ReadResultsFile(options.Results, false);
            // Every candidate is stated, not just the one that the search will settle on, so the
            // output cannot take the place of any of them.
            for (const auto& recording :
                 RecordingCandidates(options.Results, header.Header.InputFile, options.SearchDirs))
                runFiles.Add(common::TFileRole::Recording, recording);
        }
        runFiles.Add(common::TFileRole::Export, options.Output);
    }
    return RefuseRunFiles("export", runFiles);
}

// The night of the results file with its recording (when found); the exit code (its message
// written) when it cannot be exported, else 0.
int ReadExportNight(const TExportOptions& options, TResultsFile& results,
                    TRecordingSignal& recording, std::string& recordingProblem) {
    // Fills results, recording and recordingProblem in one call. The checks below go from the
    // worst case down: unreadable, then the named recording unusable, then incomplete.
    results = ReadResultsNight(options.Results, options.Input, options.SearchDirs, true, recording,
                               recordingProblem);
    if (!results.Readable)
        return Fail(options.Results + ": " + results.Problem);
    // A recording named with --input must be usable, so its problem ends the run. One that was
    // merely searched for may be missing: recordingProblem then goes back to RunExportWith, which
    // prints it as a note.
    if (!options.Input.empty() && recording.File.empty())
        return Fail(recordingProblem);
    // With --force the same problem text becomes a warning and the function goes on to answer 0.
    if (!results.Complete()) {
        if (!options.Force)
            return Fail(options.Results + " is not complete: " + results.Problem +
                        " (--force exports it all the same)");
        std::fprintf(stderr, "kestrel-tool export: warning: %s is not complete: %s\n",
                     options.Results.c_str(), results.Problem.c_str());
    }
    return 0;
}

// The stage of every second of the night from the hypnogram, with its warnings; the exit
// code (its message written) when it cannot be read, else 0.
int ReadExportStages(const TExportOptions& options, const TResultsFile& results,
                     std::vector<TSleepStage>& stages) {
    std::string error;
    // The start time and the number of seconds come from the results, so this can run only after
    // ReadExportNight has filled them.
    if (!ReadCommandStages("export", options.Hypnogram, options.EpochSeconds, options.StageCodes,
                           results.Header.StartDateTime, results.Traces.Seconds, stages, error))
        return Fail(error);
    return 0;
}

// The table to standard output or into the output file.
int WriteExport(const TExportOptions& options, const TExportTable& table) {
    // The whole text is made in memory before any output begins. An output file is therefore not
    // touched until the table is complete.
    const std::string out = options.Format == "json"
                                ? ExportJson(table)
                                : ExportDelimited(table, options.Format == "csv" ? ',' : '\t');
    if (options.Output.empty()) {
        // A failure shows when the command is done (main).
        (void)common::WriteStandardOutput(out);
        return 0;
    }
    // A failed write arrives as an exception and leaves here as a message and exit code 2, like
    // the other failures of the command.
    try {
        common::WriteFileSafely(options.Output, out);
    } catch (const common::ESafeFile& e) {
        return Fail(e.what());
    }
    return 0;
}

// Runs the steps in the order their data needs: the stages need the night, and the table needs
// both. Notes and warnings go to standard error, so standard output carries nothing but the table
// and can be piped.
int RunExportWith(const TExportOptions& options) {
    if (const int refused = CheckExportFiles(options); refused != 0)
        return refused;
    TResultsFile results;
    TRecordingSignal recording;
    std::string recordingProblem;
    if (const int failed = ReadExportNight(options, results, recording, recordingProblem);
        failed != 0)
        return failed;
    // Stays empty without a hypnogram and is passed on like that.
    std::vector<TSleepStage> stages;
    if (!options.Hypnogram.empty())
        if (const int failed = ReadExportStages(options, results, stages); failed != 0)
            return failed;
    // The time column counts from this start, so a start that is NaN or infinite ends the run
    // whatever the format.
    if (!std::isfinite(results.Header.StartDateTime))
        return Fail(options.Results + ": no valid start date and time");
    // The powers in the input's unit squared, by the analysis's own factor (as the piB of the
    // results header is computed), beside the analysis scale.
    const double factor = recording.File.empty() ? 0 : recording.PowerFactor;
    // The recording's own unit comes first; the one in the results header stands in when the
    // recording was not found or names none.
    const std::string unit =
        recording.Dimension.empty() ? results.Header.Dimension : recording.Dimension;
    // Written as a negation so that NaN is caught as well, which factor <= 0 would let through. A
    // factor of 0 stands for a recording that was not found.
    if (!(factor > 0))
        std::fprintf(stderr,
                     "kestrel-tool export: note: the powers in the input's unit are left out: "
                     "%s\n",
                     recordingProblem.c_str());
    if (!results.EndNote.empty())
        std::fprintf(stderr, "kestrel-tool export: note: %s: %s\n", options.Results.c_str(),
                     results.EndNote.c_str());
    // The stages are moved because nothing here uses them afterwards.
    return WriteExport(options, BuildExportTable(results, factor, unit, std::move(stages)));
}

int RunExport(int argc, char** argv) {
    // Help is looked for before parsing, so --help works without a results file and beside
    // arguments that would be refused.
    if (WantsHelp(argc, argv)) {
        std::fputs(ExportUsage, stdout);
        return 0;
    }
    TExportOptions options;
    if (const int status = ParseExportArguments(argc, argv, options); status != 0)
        return status;
    return RunExportWith(options);
}

} // namespace

// Constructing this object at program start hands over the command's name, its one-line
// description and its entry point.
static const TCommandRegistrar registrar{
    "export", "One row per second of a results file (TSV, CSV, JSON)", RunExport};

} // namespace kestrel::tool
