// kestrel-tool info: the header of EDF/EDF+ and BDF/BDF+ files, their validity and why they are
// invalid.

#include "common/udSafeFile.h"
#include "tools/kestrel-tool/InfoModel.h"
#include "tools/kestrel-tool/ToolArguments.h"
#include "tools/kestrel-tool/ToolCommand.h"
#include "tools/kestrel-tool/ToolFiles.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace kestrel::tool {

namespace {

// Shows the headers of the files named on the command line, as text or as one JSON document, and
// turns what was found into an exit code. RunInfo reads the options, has BuildInfoFile make a
// model of each file, and either writes that model at once through InfoFileText or keeps it for
// InfoJson at the end. The usage text is printed for a help request and when no file is given, and
// is handed on when an option is refused. The registrar at the end ties RunInfo to the command
// name.
constexpr const char* InfoUsage =
    R"(Usage: kestrel-tool info FILE... [--json] [--strict|--lenient]

Shows the header of each EDF, EDF+, BDF or BDF+ file: its kind and sample width (2 bytes for
EDF, 3 for BDF), whether it is valid and why not, every file-header field (raw text, parsed
value, validity flag), the start date-time, the data record count and duration, and per signal
its fields, sampling rate, annotation-signal and scaling flags (and the log transform of
log-compressed signals). Each signal is shown with its number as kestrel's SignalNr counts
(from 1) and its signal definition as kestrel-tool signal reads it (file and signal from 0):
"Signal 1 (--def 0:(0)): EEG Fpz-Cz".

A file counts as EDF+ (BDF+ for a BDF header) when its header is a valid EDF+ header (always
checked with strict rules, as the EDF+ probe does); otherwise it is read as EDF (BDF) with the
chosen rules. An EDF+ file is then opened as EDF+, which also reads the TALs of its first and
last record (talUnreadable, firstOnsetOutOfRange). A BDF header whose reserved field says EDF+
is read as plain BDF, with a warning.

Options:
  --json      one JSON document on stdout (format below) instead of the text form
  --strict    strict field rules for the EDF reading (default)
  --lenient   lenient field rules for the EDF reading (as the files list reads EDF files)
  --help      this text

Exit code: 0 when every file was read and is valid, 1 when a file is invalid or for a usage
error, 2 when no file is given or a file cannot be opened: missing, a folder, not a regular file
(a FIFO or a device), empty, or a header that cannot be read (the highest applies; the reason
goes to standard error, naming the file).

JSON format (schema "kestrel-info/1"); numbers use '.', texts are UTF-8 (other bytes are
escaped as \u00XX):
  {"schema": "kestrel-info/1", "files": [FILE...]}
  FILE = {"file": path, "opened": bool, "error": text (only when not opened: "Cannot open
          input PATH: REASON"),
          "kind": "EDF" | "EDF+" | "BDF" | "BDF+", "sample_width": bytes per sample (2 | 3),
          "warnings": [texts], "strict": bool, "valid": bool,
          "status": [names of the problems, in order: fileHeaderInvalid, otherwiseInvalid,
                     recordCountUndefined, recordTooLarge, shortRecordDuration, sizeMismatch,
                     noAnnotationSignal, talUnreadable, firstOnsetOutOfRange,
                     sampleWidthMismatch],
          "readings": {"edfplus": {"valid", "status"}, "edf": {"valid", "status"}},
          "continuous": bool,
          for EDF+ files also: "edfplus_kind": "EDF+C" | "EDF+D" | "BDF+C" | "BDF+D",
          "first_record_onset":
          seconds (onset of record 0) | null, "start_timestamp" and "end_timestamp":
          "yyyy-mm-ddThh:mm:ss[.fraction]" | null (start advanced by the onset of record 0;
          end after the last record or the latest annotation),
          "file_header": {NAME: FIELD for NAME in version, patient_id, recording_id,
                          start_date, start_time, header_bytes, reserved, record_count,
                          record_duration, signal_count},
          "start_datetime": "yyyy-mm-ddThh:mm:ss[.zzz]" | null,
          "record_count": whole records present, counted from the file length (0 when
                          the file is invalid),
          "missing_records": what the file holds less than its header says ("holds 19 of 48
                          records", "... and 100 bytes of a record cut short") | null,
          "record_duration": seconds, "record_size_samples": n, "record_size_bytes": n,
          "signals": [SIGNAL...]}
  FIELD = {"raw": text as in the file, "value": parsed value (text, number, or
           "yyyy-mm-dd" / "hh:mm:ss"; null when invalid), "valid": bool}
  SIGNAL = {"index": n (from 0, as signal definitions count), "signal_nr": n + 1 (as kestrel's
            SignalNr counts), NAME: FIELD for NAME in label, transducer, physical_dimension,
            physical_min, physical_max, digital_min, digital_max, prefiltering,
            samples_per_record, reserved,
            "sampling_rate_hz": number | null, "is_annotation_signal": bool,
            "scaling_valid": bool, "gain": number | null, "log_transformed": bool,
            and when log-transformed: "log_dimension", "log_scale", "log_factor"}
)";

// A file that cannot be opened does not stop the run: its reason is written, it raises the exit
// code, and the loop goes on with the next file.
int RunInfo(int argc, char** argv) {
    // Help is looked for before the options are read, so a request for it needs no file and ends
    // with 0.
    if (WantsHelp(argc, argv)) {
        std::fputs(InfoUsage, stdout);
        return 0;
    }
    // The false in each entry marks a plain switch without a value, so a word that follows one of
    // them is read as a file.
    static constexpr TOptionEntry InfoOptions[] = {
        {"--json", nullptr, false}, {"--strict", nullptr, false}, {"--lenient", nullptr, false}};
    const TArguments arguments = ReadArguments(argc, argv, InfoOptions, TOptionSyntax::DoubleDash);
    // None of these options takes a value, so a missing value cannot arise and one report for an
    // unknown option is enough.
    if (arguments.Problem != TArgumentProblem::None)
        return ReportUnknownOption("info", arguments.ProblemArgument, InfoUsage);
    const bool asJson = arguments.Has("--json");
    // The last of --strict and --lenient counts.
    bool strict = true;
    // Walks the options in the order given and overwrites strict each time: "--strict --lenient"
    // ends with false, "--lenient --strict" with true. --json must be skipped, since it would
    // otherwise compare as "not --strict" and switch to the lenient rules.
    for (const auto& option : arguments.Options)
        if (option.Name != "--json")
            strict = option.Name == "--strict";
    const std::vector<std::string>& files = arguments.Positional;
    // This return comes before any output, so with --json and no file there is no document on
    // stdout, not even an empty one.
    if (files.empty()) {
        std::fprintf(stderr, "kestrel-tool info: no file given\n\n%s", InfoUsage);
        return 2;
    }
    // The text form is written file by file, the JSON document once all are read.
    std::vector<TInfoFile> models;
    int exitCode = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        // The position handed over counts from 0, as the file number does in a definition such as
        // 0:(0).
        TInfoFile model = BuildInfoFile(files[i], static_cast<int>(i), strict);
        // The reason goes to standard error in both forms. The text form then has nothing on
        // stdout for this file, while the JSON document still gets its model.
        if (!model.Opened)
            std::fprintf(stderr, "kestrel-tool info: %s\n", model.Error.c_str());
        else if (!asJson)
            (void)common::WriteStandardOutput(InfoFileText(model)); // a failure shows in main
        // Keeps the highest code so far: files that give 0, 2 and 1 in turn leave 2. This has to
        // stay above the push_back below, which moves the model's contents away.
        exitCode = std::max(exitCode, InfoExitCode(model));
        if (asJson)
            models.push_back(std::move(model));
    }
    // Runs even when no file could be opened, so a program reading the JSON still gets one
    // document with an entry for each path.
    if (asJson)
        (void)common::WriteStandardOutput(InfoJson(models));
    return exitCode;
}

} // namespace

// Nothing else here refers to RunInfo: without this static object the command would have no way to
// be called.
static const TCommandRegistrar registrar{
    "info", "Show the header and validity of EDF/EDF+ and BDF/BDF+ files", RunInfo};

} // namespace kestrel::tool
