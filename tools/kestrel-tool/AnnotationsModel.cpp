// What kestrel-tool annotations shows of an EDF+ file: the model and its two written forms.

#include "tools/kestrel-tool/AnnotationsModel.h"

#include "common/udRoot.h"
#include "edf/uEDFTools.h"
#include "tools/kestrel-tool/JsonWriter.h"
#include "tools/kestrel-tool/ToolTexts.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

namespace kestrel::tool {

using namespace kestrel::edf;

const char* TALStatusName(TTALStatus kind) {
    // The switch has no default, so compilers that check enum switches can point out a new status
    // without a name. The names appear in both written forms, so changing one changes the output.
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
    // Reached for a value that no case covers; callers still get a string they can print, and both
    // forms also write the number of the kind.
    return "Unknown";
}

namespace {

// The text form's number: the shortest text that reads back to the same double ("-" for
// not-a-number).
std::string Number(TExtended value) {
    // The JSON form narrows to double in the same way, so both forms show the same value.
    return ShortestText(static_cast<double>(value));
}

// The text of a time stamp that may be missing, or that cannot be computed (also none).
template <typename F> std::optional<std::string> GuardedStamp(F&& stamp) {
    try {
        const common::IHPDateTimePtr value = stamp();
        // A null time stamp becomes an empty optional before StampText is reached.
        return value ? std::optional<std::string>(StampText(value)) : std::nullopt;
    } catch (const common::ERoot&) {
        // Only ERoot counts as a stamp that cannot be computed. Other exceptions pass through and
        // also leave BuildAnnotationsModel, whose own try block covers just the opening.
        return std::nullopt;
    }
}

// The onset of every record from its time-keeping TAL, and the gaps between the records of a
// discontinuous file.
void ReadRecords(TEDFplusFile& file, TAnnotationsModel& model) {
    const auto& info = file.FileInfo();
    // RecordCount and RecordDuration have to be in the model already. A record without a block
    // gets not-a-number instead of being skipped, so that the index in RecordOnsets stays the
    // record number.
    for (std::int32_t r = 0; r < model.RecordCount; ++r) {
        const auto* block = file.Annotations().Block(r);
        model.RecordOnsets.push_back(block ? block->Onset()
                                           : std::numeric_limits<TExtended>::quiet_NaN());
    }
    // Without a positive duration the end of a record is unknown, so no gaps are listed even for a
    // discontinuous file.
    if (info.Continuous() || model.RecordDuration <= 0)
        return;
    const auto& onsets = model.RecordOnsets;
    for (std::size_t r = 1; r < onsets.size(); ++r) {
        // With records of 30 s and onsets 0 and 45, the first ends at 30, which gives a gap from
        // 30 to 45 before record 1.
        const TExtended end = onsets[r - 1] + model.RecordDuration;
        // A record without an onset hides the gaps on both of its sides, as neither can be
        // measured. Overlapping records give no gap, and TALValuesEqual drops differences too
        // small to count as one.
        if (std::isfinite(end) && std::isfinite(onsets[r]) && onsets[r] > end &&
            !TALValuesEqual(onsets[r], end))
            model.Gaps.push_back({static_cast<int>(r), end, onsets[r]});
    }
}

// The annotations in file order: record, annotation signal, place in the TAL.
void ReadAnnotations(TEDFplusFile& file, TAnnotationsModel& model) {
    // The sequence number is needed for sorting only and is not part of the row in the model, so
    // it travels beside it.
    struct TSequenced {
        TAnnotationRow Row;
        int Sequence;
    };
    std::vector<TSequenced> rows;
    auto& list = file.Annotations();
    for (bool ok = list.First(); ok; ok = list.Next()) {
        const auto* a = list.Current();
        rows.push_back(
            {{a->Onset(), a->Duration(), a->Text(), a->SignalOrdinal(), a->RecordIndex()},
             a->Sequence()});
    }
    // Sequence numbers are compared only within one record and signal: in the same record, ordinal
    // 0 with sequence 5 comes before ordinal 1 with sequence 0.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
        if (a.Row.Record != b.Row.Record)
            return a.Row.Record < b.Row.Record;
        if (a.Row.Ordinal != b.Row.Ordinal)
            return a.Row.Ordinal < b.Row.Ordinal;
        return a.Sequence < b.Sequence;
    });
    for (auto& row : rows)
        model.Annotations.push_back(std::move(row.Row));
    // Errors carry no sequence number, so the sort has to be stable: those of the same record and
    // signal stay in the order they were reported.
    std::stable_sort(model.TALErrors.begin(), model.TALErrors.end(),
                     [](const auto& a, const auto& b) {
                         return a.Record != b.Record ? a.Record < b.Record : a.Ordinal < b.Ordinal;
                     });
}

} // namespace

// Returns false, with the reason in error, when the file cannot be opened or its header is cut
// short. A file that opens but is not valid EDF+ returns true with Valid false, and then only the
// status and the missing records text are filled in. On success error is left as it was.
bool BuildAnnotationsModel(const std::string& name, TAnnotationsModel& model, std::string& error) {
    model = {};
    model.File = name;
    TEDFplusFile file;
    // The handler must be in place before Open, because annotations are read while opening and
    // errors are reported then. It holds references to the model, which outlives the local file
    // object.
    file.Annotations().SetOnTALError(
        [&](TCustomEDFplusAnnotationList&, TEDFPlusAnnotationDataBlock*, std::int32_t record,
            TTALStatus kind, const std::string& text, std::int32_t ordinal) {
            model.TALErrors.push_back({record, ordinal, kind, text});
        });
    try {
        file.SetFileName(name);
        file.SetReadOnly(true);
        file.SetAnnotationReadMode(TAnnotationReadMode::WhileOpening);
        file.Open();
        model.Valid = file.IsValid();
    } catch (const std::exception& e) {
        error = "Cannot open input " + name + ": " + e.what();
        return false;
    }
    // Open can succeed on a file whose header is cut, so this is tested separately and reported in
    // the same wording as a failed opening.
    if (const std::string cut = HeaderCutText(file); !cut.empty()) {
        error = "Cannot open input " + name + ": " + cut;
        return false;
    }
    // The status is collected before the early return below, since it is what explains why a file
    // is not valid.
    for (const auto problem : AllEDFFileProblems)
        if (file.Status().Contains(problem))
            model.Status.emplace_back(EDFFileProblemName(problem));
    model.MissingRecords = MissingRecordsText(file);
    if (!model.Valid)
        return true;
    const auto& info = file.FileInfo();
    model.Continuous = info.Continuous();
    // The sample width picks the family and the continuity the last letter, for instance "BDF+D"
    // for a discontinuous file with BDF samples.
    model.Kind = std::string(file.SampleWidth() == BDFSampleWidth ? "BDF+" : "EDF+") +
                 (model.Continuous ? "C" : "D");
    model.Start = GuardedStamp([&] { return info.StartTimeStamp(); });
    model.End = GuardedStamp([&] { return info.EndTimeStamp(); });
    model.FirstRecordOnset = info.FirstRecordOnset();
    model.RecordDuration = info.DataRecordDuration();
    model.RecordCount = info.DataRecordCount();
    // ReadRecords takes the record count and duration from the model, so it has to follow the
    // assignments above.
    ReadRecords(file, model);
    ReadAnnotations(file, model);
    return true;
}

namespace {

std::string StatusList(const std::vector<std::string>& status) {
    std::string list;
    // The separator is put before each name but the first, so an empty status gives an empty text,
    // shown as {} by the caller.
    for (const auto& s : status)
        list += (list.empty() ? "" : ", ") + s;
    return list;
}

std::string RecordsText(const TAnnotationsModel& m) {
    std::string text = FormatText("  First onset:      %s s\n", Number(m.FirstRecordOnset).c_str());
    text += FormatText("  Data records:     %d x %s s\n", m.RecordCount,
                       Number(m.RecordDuration).c_str());
    text += "  Record onsets (s):\n";
    for (std::size_t r = 0; r < m.RecordOnsets.size(); ++r)
        text += FormatText("    %6zu  %s\n", r, Number(m.RecordOnsets[r]).c_str());
    // A continuous file has no gaps line at all, so "Gaps: 0" is only seen for a discontinuous
    // file; the JSON form writes the array in both cases.
    if (m.Continuous)
        return text;
    text += FormatText("  Gaps:             %zu\n", m.Gaps.size());
    // The length is subtracted in TExtended and narrowed afterwards, so it can differ in the last
    // digits from the difference of the two printed numbers.
    for (const auto& g : m.Gaps)
        text +=
            FormatText("    before record %d: %s .. %s s (%s s)\n", g.BeforeRecord,
                       Number(g.From).c_str(), Number(g.To).c_str(), Number(g.To - g.From).c_str());
    return text;
}

std::string AnnotationRowsText(const TAnnotationsModel& m) {
    std::string text =
        FormatText("  Annotations:      %zu (onset s, duration s, signal ordinal, record, text)\n",
                   m.Annotations.size());
    // The annotation text goes between the quotes unescaped, so a quote or line break in it
    // appears as it is; this form is for reading, not for parsing.
    for (const auto& a : m.Annotations)
        text += FormatText("    %-12s %-10s %2d %6d  \"%s\"\n", Number(a.Onset).c_str(),
                           Number(a.Duration).c_str(), a.Ordinal, a.Record, a.Text.c_str());
    text += FormatText("  TAL errors:       %zu\n", m.TALErrors.size());
    for (const auto& e : m.TALErrors)
        text +=
            FormatText("    record %d, signal ordinal %d: %s (%d) \"%s\"\n", e.Record, e.Ordinal,
                       TALStatusName(e.Kind), static_cast<int>(e.Kind), e.Text.c_str());
    return text;
}

void WriteStatus(TJsonWriter& json, const TAnnotationsModel& m) {
    json.BeginArray("status", TJsonWriter::TLayout::Inline);
    // Array elements have no key, hence the empty first argument here and in the other arrays.
    for (const auto& s : m.Status)
        json.String({}, s);
    json.EndArray();
}

void WriteRecords(TJsonWriter& json, const TAnnotationsModel& m) {
    using TLayout = TJsonWriter::TLayout;
    json.ShortNumber("first_record_onset", static_cast<double>(m.FirstRecordOnset));
    json.ShortNumber("record_duration", static_cast<double>(m.RecordDuration));
    json.Integer("record_count", m.RecordCount);
    json.BeginArray("record_onsets", TLayout::Inline);
    for (const TExtended onset : m.RecordOnsets)
        json.ShortNumber({}, static_cast<double>(onset));
    json.EndArray();
    // For a continuous file this is an empty array, so readers find the key in each valid file.
    json.BeginArray("gaps");
    for (const auto& g : m.Gaps) {
        json.BeginObject({}, TLayout::Inline);
        json.Integer("before_record", g.BeforeRecord);
        json.ShortNumber("from", static_cast<double>(g.From));
        json.ShortNumber("to", static_cast<double>(g.To));
        json.ShortNumber("gap_s", static_cast<double>(g.To - g.From));
        json.EndObject();
    }
    json.EndArray();
}

void WriteAnnotationRows(TJsonWriter& json, const TAnnotationsModel& m) {
    using TLayout = TJsonWriter::TLayout;
    json.BeginArray("annotations");
    for (const auto& a : m.Annotations) {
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
    for (const auto& e : m.TALErrors) {
        json.BeginObject({}, TLayout::Inline);
        json.Integer("record", e.Record);
        json.Integer("signal_ordinal", e.Ordinal);
        // The number stands beside the name so that a kind written as "Unknown" can still be told
        // apart.
        json.Integer("kind", static_cast<int>(e.Kind));
        json.String("kind_name", TALStatusName(e.Kind));
        json.String("text", e.Text);
        json.EndObject();
    }
    json.EndArray();
}

} // namespace

std::string AnnotationsText(const TAnnotationsModel& m) {
    // For an invalid file the model holds no type, times or records, so the text ends after the
    // status instead of showing defaults as if they had been read.
    if (!m.Valid)
        return FormatText("File: %s\n  not a valid EDF+ file {%s}\n", m.File.c_str(),
                          StatusList(m.Status).c_str());
    std::string text = FormatText("File: %s\n", m.File.c_str());
    text += FormatText("  Type:             %s\n", m.Kind.c_str());
    text += FormatText("  Start:            %s\n", m.Start ? m.Start->c_str() : "-");
    text += FormatText("  End:              %s\n", m.End ? m.End->c_str() : "-");
    return text + RecordsText(m) + AnnotationRowsText(m);
}

std::string AnnotationsJson(const TAnnotationsModel& m) {
    TJsonWriter json;
    json.BeginObject();
    json.String("schema", "kestrel-annotations/1");
    json.String("file", m.File);
    // The kind is left out for an invalid file, as are the times, records and annotations further
    // down; a reader has to look at "valid" before using them.
    if (m.Valid)
        json.String("kind", m.Kind);
    json.Bool("valid", m.Valid);
    WriteStatus(json, m);
    if (m.Valid) {
        // A stamp that is absent is passed on as an empty text, so the writer sees no difference
        // between the two.
        json.StringOrNull("start", m.Start.value_or(""));
        json.StringOrNull("end", m.End.value_or(""));
        WriteRecords(json, m);
        WriteAnnotationRows(json, m);
    }
    json.EndObject();
    return json.Text();
}

} // namespace kestrel::tool
