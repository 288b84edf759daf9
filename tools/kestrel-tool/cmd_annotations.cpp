// kestrel-tool annotations: the record onsets, the annotations and the TAL errors of an EDF+
// or BDF+ file.

#include "common/udSafeFile.h"
#include "tools/kestrel-tool/AnnotationsModel.h"
#include "tools/kestrel-tool/ToolArguments.h"
#include "tools/kestrel-tool/ToolCommand.h"
#include "tools/kestrel-tool/ToolFiles.h"

#include <cstdio>
#include <string>
#include <vector>

namespace kestrel::tool {

namespace {

// Prints the annotation content of one file as text or JSON and reports through the exit code
// whether the file is valid. RunAnnotations works in fixed steps: help, arguments, a check that
// the file can be read, building the model, then writing it in the chosen form. Problems go to
// standard error and the result to standard output, so that output can be piped on. The registrar
// at the end makes the command known under its name.
constexpr const char* AnnotationsUsage =
    R"(Usage: kestrel-tool annotations FILE [--json]

Lists what the annotation signals of an EDF+ (or BDF+) file hold: the onset of every data record (for a
discontinuous file also the gaps between its contiguous stretches), every annotation with its
onset (seconds from the file start, as stored in the TAL), duration (0 = none), text,
annotation-signal ordinal (0 = first annotation signal) and data record, and the TAL errors
found while decoding.

Options:
  --json      one JSON document on stdout (format below) instead of the text form
  --help      this text

Exit code: 0 when the file is a valid EDF+ file, 1 for a usage error or a file that is not a
valid EDF+ file (its status is shown, and what it holds less than its header says), 2 when no
file is given or it cannot be opened: missing, a folder, not a regular file (a FIFO or a
device), empty, or a header that cannot be read (the reason goes to standard error).

JSON format (schema "kestrel-annotations/1"); numbers use '.', texts are UTF-8 (other bytes
are escaped as \u00XX):
  {"schema": "kestrel-annotations/1", "file": path, "kind": "EDF+C" | "EDF+D" | "BDF+C" | "BDF+D",
   "valid": bool, "status": [problem names],
   "start": "yyyy-mm-ddThh:mm:ss[.fraction]" | null, "end": same | null,
   "first_record_onset": seconds | null, "record_duration": seconds, "record_count": n,
   "record_onsets": [seconds | null, ...],
   "gaps": [{"before_record": k, "from": s, "to": s, "gap_s": s}, ...],
   "annotations": [{"onset": s, "duration": s, "text": text, "signal_ordinal": k,
                    "record": r}, ...],
   "tal_errors": [{"record": r, "signal_ordinal": k, "kind": 0..6,
                   "kind_name": name, "text": text}, ...]}
Annotations are listed in file order (record, annotation signal, TAL). TAL error kinds:
MissingTerminator (0), NoTimeKeepingTAL (1), EmptyFirstAnnotation (2), DoesNotFit (3),
Malformed (4), BadOnset (5), BadDuration (6).
)";

int RunAnnotations(int argc, char** argv) {
    // Handled before the arguments are read, so that help is given with code 0 even without a
    // file.
    if (WantsHelp(argc, argv)) {
        std::fputs(AnnotationsUsage, stdout);
        return 0;
    }
    static constexpr TOptionEntry AnnotationsOptions[] = {{"--json", nullptr, false}};
    const TArguments arguments =
        ReadArguments(argc, argv, AnnotationsOptions, TOptionSyntax::DoubleDash);
    if (arguments.Problem != TArgumentProblem::None)
        return ReportUnknownOption("annotations", arguments.ProblemArgument, AnnotationsUsage);
    const bool asJson = arguments.Has("--json");
    const std::vector<std::string>& files = arguments.Positional;
    if (files.size() != 1) {
        std::fprintf(stderr, "kestrel-tool annotations: give exactly one file\n\n%s",
                     AnnotationsUsage);
        // No file gives 2 and more than one gives 1, the codes that the usage text promises.
        return files.empty() ? 2 : 1;
    }
    const std::string& name = files[0];
    // Checked first: a FIFO would block the reading, and the stream's texts name no reason.
    std::string error = InputError(name);
    TAnnotationsModel model;
    // Skipped when the check has already failed, which keeps that first reason. The returned value
    // is not used: error alone decides below whether there is a model to print.
    if (error.empty())
        (void)BuildAnnotationsModel(name, model, error);
    if (!error.empty()) {
        std::fprintf(stderr, "kestrel-tool annotations: %s\n", error.c_str());
        return 2;
    }
    // An invalid file is still printed in full. The note on what is missing goes to standard
    // error, so it cannot end up inside the JSON document.
    if (!model.Valid && !model.MissingRecords.empty())
        std::fprintf(stderr, "kestrel-tool annotations: %s %s\n", name.c_str(),
                     model.MissingRecords.c_str());
    // A failure to write shows in main.
    (void)common::WriteStandardOutput(asJson ? AnnotationsJson(model) : AnnotationsText(model));
    // Speaks only of the file's validity; a file that could not be read has already returned 2.
    return model.Valid ? 0 : 1;
}

} // namespace

// An object at namespace scope, so its constructor runs without a call from this file.
// RunAnnotations has internal linkage and is reached from elsewhere only through the pointer
// handed over here; removing this object would leave the command without a caller.
static const TCommandRegistrar registrar{
    "annotations", "List the record onsets, annotations and TAL errors of an EDF+ file",
    RunAnnotations};

} // namespace kestrel::tool
