// kestrel-tool annotations: the record onsets, the annotations and the TAL errors of an EDF+
// or BDF+ file.

#include "common/uDateTime.h"
#include "common/udSafeFile.h"
#include "edf/uEDF.h"
#include "edf/uEDFTools.h"
#include "tools/kestrel-tool/JsonWriter.h"
#include "tools/kestrel-tool/ToolArguments.h"
#include "tools/kestrel-tool/ToolCommand.h"
#include "tools/kestrel-tool/ToolFiles.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::tool {

namespace {

using namespace kestrel::edf;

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

const char* TALStatusName(TTALStatus kind) {
    switch (kind) {
    case TTALStatus::MissingTerminator:
        return "MissingTerminator";
    case TTALStatus::NoTimeKeepingTAL:
        return "NoTimeKeepingTAL";
    case TTALStatus::EmptyFirstAnnotation:
        return "EmptyFirstAnnotation";
    case TTALStatus::DoesNotFit:
        return "DoesNotFit";
    case TTALStatus::Malformed:
        return "Malformed";
    case TTALStatus::BadOnset:
        return "BadOnset";
    case TTALStatus::BadDuration:
        return "BadDuration";
    case TTALStatus::NotAdded:
        return "NotAdded";
    case TTALStatus::BeforeFirstBlock:
        return "BeforeFirstBlock";
    case TTALStatus::NoPrevious:
        return "NoPrevious";
    case TTALStatus::NoCurrent:
        return "NoCurrent";
    }
    return "Unknown";
}

// The text form's number: the shortest text that reads back to the same double ("-" for
// not-a-number).
std::string Number(TExtended value) {
    return ShortestText(static_cast<double>(value));
}

struct TAnnotationRow {
    TExtended Onset;
    TExtended Duration;
    std::string Text;
    int Ordinal;
    int Record;
    int Sequence;
};

struct TTALErrorRow {
    int Record;
    int Ordinal;
    TTALStatus Kind;
    std::string Text;
};

struct TGap {
    int BeforeRecord;
    TExtended From;
    TExtended To;
};

template <typename F> common::IHPDateTimePtr Guarded(F&& f) {
    try {
        return f();
    } catch (const common::ERoot&) {
        return nullptr;
    }
}

int RunAnnotations(int argc, char** argv) {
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
        return files.empty() ? 2 : 1;
    }
    const std::string& name = files[0];
    // Checked first: a FIFO would block the reading, and the stream's texts name no reason.
    if (const std::string error = InputError(name); !error.empty()) {
        std::fprintf(stderr, "kestrel-tool annotations: %s\n", error.c_str());
        return 2;
    }

    TEDFplusFile file;
    std::vector<TTALErrorRow> errors;
    file.Annotations().SetOnTALError(
        [&](TCustomEDFplusAnnotationList&, TEDFPlusAnnotationDataBlock*, std::int32_t record,
            TTALStatus kind, const std::string& text, std::int32_t ordinal) {
            errors.push_back({record, ordinal, kind, text});
        });
    bool valid = false;
    try {
        file.SetFileName(name);
        file.SetReadOnly(true);
        file.SetAnnotationReadMode(TAnnotationReadMode::WhileOpening);
        file.Open();
        valid = file.IsValid();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kestrel-tool annotations: Cannot open input %s: %s\n", name.c_str(),
                     e.what());
        return 2;
    }
    if (const std::string cut = edf::HeaderCutText(file); !cut.empty()) {
        std::fprintf(stderr, "kestrel-tool annotations: Cannot open input %s: %s\n", name.c_str(),
                     cut.c_str());
        return 2;
    }
    std::vector<std::string> status;
    for (const auto problem : AllEDFFileProblems)
        if (file.Status().Contains(problem))
            status.emplace_back(EDFFileProblemName(problem));
    const auto& info = file.FileInfo();
    const std::string kindText =
        std::string(file.SampleWidth() == BDFSampleWidth ? "BDF+" : "EDF+") +
        (info.Continuous() ? "C" : "D");
    const char* kind = kindText.c_str();

    if (!valid) {
        std::string list;
        for (const auto& s : status)
            list += (list.empty() ? "" : ", ") + s;
        if (const std::string missing = edf::MissingRecordsText(file); !missing.empty())
            std::fprintf(stderr, "kestrel-tool annotations: %s %s\n", name.c_str(),
                         missing.c_str());
        if (asJson) {
            TJsonWriter json;
            json.BeginObject();
            json.String("schema", "kestrel-annotations/1");
            json.String("file", name);
            json.Bool("valid", false);
            json.BeginArray("status", TJsonWriter::TLayout::Inline);
            for (const auto& s : status)
                json.String({}, s);
            json.EndArray();
            json.EndObject();
            (void)common::WriteStandardOutput(json.Text()); // a failure shows in main
        } else {
            std::printf("File: %s\n  not a valid EDF+ file {%s}\n", name.c_str(), list.c_str());
        }
        return 1;
    }

    auto& list = file.Annotations();
    const std::int32_t count = info.DataRecordCount();
    const TExtended duration = info.DataRecordDuration();
    std::vector<TExtended> onsets;
    std::vector<TGap> gaps;
    for (std::int32_t r = 0; r < count; ++r) {
        const auto* block = list.Block(r);
        onsets.push_back(block ? block->Onset() : std::numeric_limits<TExtended>::quiet_NaN());
    }
    if (!info.Continuous() && duration > 0) {
        for (std::size_t r = 1; r < onsets.size(); ++r) {
            const TExtended end = onsets[r - 1] + duration;
            if (std::isfinite(end) && std::isfinite(onsets[r]) && onsets[r] > end &&
                !TALValuesEqual(onsets[r], end))
                gaps.push_back({static_cast<int>(r), end, onsets[r]});
        }
    }
    std::vector<TAnnotationRow> rows;
    for (bool ok = list.First(); ok; ok = list.Next()) {
        const auto* a = list.Current();
        rows.push_back({a->Onset(), a->Duration(), a->Text(), a->SignalOrdinal(), a->RecordIndex(),
                        a->Sequence()});
    }
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
        if (a.Record != b.Record)
            return a.Record < b.Record;
        if (a.Ordinal != b.Ordinal)
            return a.Ordinal < b.Ordinal;
        return a.Sequence < b.Sequence;
    });
    std::stable_sort(errors.begin(), errors.end(), [](const auto& a, const auto& b) {
        return a.Record != b.Record ? a.Record < b.Record : a.Ordinal < b.Ordinal;
    });
    const auto start = Guarded([&] { return info.StartTimeStamp(); });
    const auto end = Guarded([&] { return info.EndTimeStamp(); });

    if (asJson) {
        using TLayout = TJsonWriter::TLayout;
        TJsonWriter json;
        json.BeginObject();
        json.String("schema", "kestrel-annotations/1");
        json.String("file", name);
        json.String("kind", kind);
        json.Bool("valid", true);
        json.BeginArray("status", TLayout::Inline);
        for (const auto& s : status)
            json.String({}, s);
        json.EndArray();
        json.StringOrNull("start", StampText(start));
        json.StringOrNull("end", StampText(end));
        json.ShortNumber("first_record_onset", static_cast<double>(info.FirstRecordOnset()));
        json.ShortNumber("record_duration", static_cast<double>(duration));
        json.Integer("record_count", count);
        json.BeginArray("record_onsets", TLayout::Inline);
        for (const TExtended onset : onsets)
            json.ShortNumber({}, static_cast<double>(onset));
        json.EndArray();
        json.BeginArray("gaps");
        for (const auto& g : gaps) {
            json.BeginObject({}, TLayout::Inline);
            json.Integer("before_record", g.BeforeRecord);
            json.ShortNumber("from", static_cast<double>(g.From));
            json.ShortNumber("to", static_cast<double>(g.To));
            json.ShortNumber("gap_s", static_cast<double>(g.To - g.From));
            json.EndObject();
        }
        json.EndArray();
        json.BeginArray("annotations");
        for (const auto& a : rows) {
            json.BeginObject({}, TLayout::Inline);
            json.ShortNumber("onset", static_cast<double>(a.Onset));
            json.ShortNumber("duration", static_cast<double>(a.Duration));
            json.String("text", a.Text);
            json.Integer("signal_ordinal", a.Ordinal);
            json.Integer("record", a.Record);
            json.EndObject();
        }
        json.EndArray();
        json.BeginArray("tal_errors");
        for (const auto& e : errors) {
            json.BeginObject({}, TLayout::Inline);
            json.Integer("record", e.Record);
            json.Integer("signal_ordinal", e.Ordinal);
            json.Integer("kind", static_cast<int>(e.Kind));
            json.String("kind_name", TALStatusName(e.Kind));
            json.String("text", e.Text);
            json.EndObject();
        }
        json.EndArray();
        json.EndObject();
        (void)common::WriteStandardOutput(json.Text()); // a failure shows in main
        return 0;
    }

    std::printf("File: %s\n", name.c_str());
    std::printf("  Type:             %s\n", kind);
    std::printf("  Start:            %s\n", start ? StampText(start).c_str() : "-");
    std::printf("  End:              %s\n", end ? StampText(end).c_str() : "-");
    std::printf("  First onset:      %s s\n", Number(info.FirstRecordOnset()).c_str());
    std::printf("  Data records:     %d x %s s\n", count, Number(duration).c_str());
    std::printf("  Record onsets (s):\n");
    for (std::size_t r = 0; r < onsets.size(); ++r)
        std::printf("    %6zu  %s\n", r, Number(onsets[r]).c_str());
    if (!info.Continuous()) {
        std::printf("  Gaps:             %zu\n", gaps.size());
        for (const auto& g : gaps)
            std::printf("    before record %d: %s .. %s s (%s s)\n", g.BeforeRecord,
                        Number(g.From).c_str(), Number(g.To).c_str(),
                        Number(g.To - g.From).c_str());
    }
    std::printf("  Annotations:      %zu (onset s, duration s, signal ordinal, record, text)\n",
                rows.size());
    for (const auto& a : rows)
        std::printf("    %-12s %-10s %2d %6d  \"%s\"\n", Number(a.Onset).c_str(),
                    Number(a.Duration).c_str(), a.Ordinal, a.Record, a.Text.c_str());
    std::printf("  TAL errors:       %zu\n", errors.size());
    for (const auto& e : errors)
        std::printf("    record %d, signal ordinal %d: %s (%d) \"%s\"\n", e.Record, e.Ordinal,
                    TALStatusName(e.Kind), static_cast<int>(e.Kind), e.Text.c_str());
    return 0;
}

} // namespace

static const TCommandRegistrar registrar{
    "annotations", "List the record onsets, annotations and TAL errors of an EDF+ file",
    RunAnnotations};

} // namespace kestrel::tool
