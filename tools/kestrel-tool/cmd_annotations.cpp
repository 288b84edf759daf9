// kestrel-tool annotations: the record onsets, the annotations and the TAL errors of an EDF+
// file.

#include "common/uDateTime.h"
#include "edf/uEDF.h"
#include "edf/uEDFTools.h"
#include "tools/kestrel-tool/ToolCommand.h"

#include <algorithm>
#include <charconv>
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

Lists what the annotation signals of an EDF+ file hold: the onset of every data record (for a
discontinuous file also the gaps between its contiguous stretches), every annotation with its
onset (seconds from the file start, as stored in the TAL), duration (0 = none), text,
annotation-signal ordinal (0 = first annotation signal) and data record, and the TAL errors
found while decoding.

Options:
  --json      one JSON document on stdout (format below) instead of the text form
  --help      this text

Exit code: 0 when the file is a valid EDF+ file, 1 for a usage error or a file that is not a
valid EDF+ file (its status is shown), 2 when the file cannot be opened.

JSON format (schema "kestrel-annotations/1"); numbers use '.', texts are UTF-8 (other bytes
are escaped as \u00XX):
  {"schema": "kestrel-annotations/1", "file": path, "kind": "EDF+C" | "EDF+D",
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

// The shortest text that reads back to the same double ("-" for not-a-number).
std::string Number(TExtended value) {
    const double v = static_cast<double>(value);
    if (!std::isfinite(v))
        return "-";
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
    return std::string(buffer, result.ptr);
}

// "yyyy-mm-ddThh:mm:ss" with the fraction of the second (up to picoseconds, no trailing
// zeros); empty when the stamp is missing or its day is not a calendar date.
std::string StampText(const common::IHPDateTimePtr& stamp) {
    if (!stamp)
        return {};
    int y = 0, m = 0, d = 0;
    if (!common::TryDecodeDate(stamp->Day(), y, m, d))
        return {};
    const std::int64_t ps = stamp->TimeOfDay();
    const std::int64_t seconds = ps / common::PicosecondsPerSecond;
    const std::int64_t fraction = ps % common::PicosecondsPerSecond;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", y, m, d,
                  static_cast<int>(seconds / 3600), static_cast<int>(seconds / 60 % 60),
                  static_cast<int>(seconds % 60));
    std::string text = buffer;
    if (fraction > 0) {
        std::snprintf(buffer, sizeof buffer, ".%012lld", static_cast<long long>(fraction));
        std::string digits = buffer;
        while (digits.back() == '0')
            digits.pop_back();
        text += digits;
    }
    return text;
}

// Text for JSON: quotes, backslashes and control bytes escaped, valid UTF-8 kept, other bytes
// as \u00XX.
std::string JsonText(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t n = 0;
        if (c >= 0xc2 && c <= 0xdf)
            n = 2;
        else if (c >= 0xe0 && c <= 0xef)
            n = 3;
        else if (c >= 0xf0 && c <= 0xf4)
            n = 4;
        bool utf8 = n > 0 && i + n <= text.size();
        for (std::size_t k = 1; utf8 && k < n; ++k)
            utf8 = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else if (utf8) {
            out.append(text.substr(i, n));
            i += n - 1;
        } else {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(c));
            out += buffer;
        }
    }
    return out + "\"";
}

std::string JsonNumber(TExtended value) {
    const std::string text = Number(value);
    return text == "-" ? "null" : text;
}

std::string JsonStamp(const common::IHPDateTimePtr& stamp) {
    const std::string text = StampText(stamp);
    return text.empty() ? "null" : JsonText(text);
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
    bool asJson = false;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--json") {
            asJson = true;
        } else if (arg.starts_with("--")) {
            std::fprintf(stderr, "kestrel-tool annotations: unknown option \"%s\"\n\n%s", argv[i],
                         AnnotationsUsage);
            return 1;
        } else {
            files.emplace_back(arg);
        }
    }
    if (files.size() != 1) {
        std::fprintf(stderr, "kestrel-tool annotations: give exactly one file\n\n%s",
                     AnnotationsUsage);
        return 1;
    }
    const std::string& name = files[0];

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
        std::fprintf(stderr, "kestrel-tool annotations: cannot open \"%s\": %s\n", name.c_str(),
                     e.what());
        return 2;
    }
    std::vector<std::string> status;
    for (const auto problem : AllEDFFileProblems)
        if (file.Status().Contains(problem))
            status.emplace_back(EDFFileProblemName(problem));
    const auto& info = file.FileInfo();
    const char* kind = info.Continuous() ? "EDF+C" : "EDF+D";

    if (!valid) {
        std::string list;
        for (const auto& s : status)
            list += (list.empty() ? "" : ", ") + s;
        if (asJson)
            std::printf("{\n  \"schema\": \"kestrel-annotations/1\",\n  \"file\": %s,\n  "
                        "\"valid\": false,\n  \"status\": [%s]\n}\n",
                        JsonText(name).c_str(),
                        [&] {
                            std::string s;
                            for (const auto& n : status)
                                s += (s.empty() ? "" : ", ") + JsonText(n);
                            return s;
                        }()
                            .c_str());
        else
            std::printf("File: %s\n  not a valid EDF+ file {%s}\n", name.c_str(), list.c_str());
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
        std::string out = "{\n  \"schema\": \"kestrel-annotations/1\",\n";
        out += "  \"file\": " + JsonText(name) + ",\n";
        out += std::string("  \"kind\": \"") + kind + "\",\n  \"valid\": true,\n";
        out += "  \"status\": [";
        for (std::size_t i = 0; i < status.size(); ++i)
            out += (i ? ", " : "") + JsonText(status[i]);
        out += "],\n";
        out += "  \"start\": " + JsonStamp(start) + ",\n";
        out += "  \"end\": " + JsonStamp(end) + ",\n";
        out += "  \"first_record_onset\": " + JsonNumber(info.FirstRecordOnset()) + ",\n";
        out += "  \"record_duration\": " + JsonNumber(duration) + ",\n";
        out += "  \"record_count\": " + std::to_string(count) + ",\n";
        out += "  \"record_onsets\": [";
        for (std::size_t i = 0; i < onsets.size(); ++i)
            out += (i ? ", " : "") + JsonNumber(onsets[i]);
        out += "],\n  \"gaps\": [";
        for (std::size_t i = 0; i < gaps.size(); ++i)
            out += std::string(i ? "," : "") +
                   "\n    {\"before_record\": " + std::to_string(gaps[i].BeforeRecord) +
                   ", \"from\": " + JsonNumber(gaps[i].From) +
                   ", \"to\": " + JsonNumber(gaps[i].To) +
                   ", \"gap_s\": " + JsonNumber(gaps[i].To - gaps[i].From) + "}";
        out += gaps.empty() ? "],\n" : "\n  ],\n";
        out += "  \"annotations\": [";
        for (std::size_t i = 0; i < rows.size(); ++i)
            out += std::string(i ? "," : "") + "\n    {\"onset\": " + JsonNumber(rows[i].Onset) +
                   ", \"duration\": " + JsonNumber(rows[i].Duration) +
                   ", \"text\": " + JsonText(rows[i].Text) +
                   ", \"signal_ordinal\": " + std::to_string(rows[i].Ordinal) +
                   ", \"record\": " + std::to_string(rows[i].Record) + "}";
        out += rows.empty() ? "],\n" : "\n  ],\n";
        out += "  \"tal_errors\": [";
        for (std::size_t i = 0; i < errors.size(); ++i)
            out += std::string(i ? "," : "") +
                   "\n    {\"record\": " + std::to_string(errors[i].Record) +
                   ", \"signal_ordinal\": " + std::to_string(errors[i].Ordinal) +
                   ", \"kind\": " + std::to_string(static_cast<int>(errors[i].Kind)) +
                   ", \"kind_name\": \"" + TALStatusName(errors[i].Kind) +
                   "\", \"text\": " + JsonText(errors[i].Text) + "}";
        out += errors.empty() ? "]\n}\n" : "\n  ]\n}\n";
        std::fputs(out.c_str(), stdout);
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
