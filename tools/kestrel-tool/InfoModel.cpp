// What kestrel-tool info shows of an EDF/EDF+ or BDF/BDF+ file: the model and its two written
// forms.

#include "tools/kestrel-tool/InfoModel.h"

#include "common/uStream.h"
#include "common/udStr.h"
#include "edf/uEDF.h"
#include "edf/uEDFTools.h"
#include "tools/kestrel-tool/ToolFiles.h"
#include "tools/kestrel-tool/ToolTexts.h"

#include <cmath>
#include <exception>
#include <memory>

namespace kestrel::tool {

namespace {

using namespace kestrel::edf;

// ---------------------------------------------------------------------------------------------
// Fields

TInfoField MakeField(std::string name, std::string title, std::string raw, bool valid) {
    // Fills just what the three builders below have in common; each of them then sets Kind and the
    // one value member that belongs to it.
    TInfoField f;
    f.Name = std::move(name);
    f.Title = std::move(title);
    f.Raw = std::move(raw);
    f.Valid = valid;
    return f;
}

// An invalid field becomes Null but keeps its raw text, so a reader still sees what the header
// holds: the text form shows the raw text, "-" and INVALID. The value is stored even then, and the
// writers look at Kind before they touch it.
TInfoField TextField(std::string name, std::string title, std::string raw, bool valid,
                     std::string value) {
    TInfoField f = MakeField(std::move(name), std::move(title), std::move(raw), valid);
    f.Kind = valid ? TInfoField::TKind::Text : TInfoField::TKind::Null;
    f.Text = std::move(value);
    return f;
}

TInfoField IntegerField(std::string name, std::string title, std::string raw, bool valid,
                        long long value) {
    TInfoField f = MakeField(std::move(name), std::move(title), std::move(raw), valid);
    f.Kind = valid ? TInfoField::TKind::Integer : TInfoField::TKind::Null;
    f.Integer = value;
    return f;
}

// Kind and Valid can differ here: a field that is valid but not finite becomes Null, since JSON
// has no NaN or infinity, while Valid stays true. Its text line then reads "-" and "ok".
TInfoField RealField(std::string name, std::string title, std::string raw, bool valid,
                     double value) {
    TInfoField f = MakeField(std::move(name), std::move(title), std::move(raw), valid);
    f.Kind = valid && std::isfinite(value) ? TInfoField::TKind::Real : TInfoField::TKind::Null;
    f.Real = value;
    return f;
}

// The order of this list is the order of the lines in the text form and of the members of
// "file_header" in the JSON, where the first argument of each entry is the key. Renaming or moving
// an entry changes the output.
std::vector<TInfoField> FileFields(const TCustomEDFFileInfo& h) {
    const auto& raw = h.FieldsAsRead();
    using namespace FileField;
    return {
        TextField("version", "Version", raw.Version(), h.FieldValid(Version), h.Version()),
        TextField("patient_id", "Patient", raw.PatientId(), h.FieldValid(PatientId), h.PatientId()),
        // The EDF+ recording field built from its subfields ends with a blank when it has no
        // additional text; the field as stored has none.
        TextField("recording_id", "Recording", raw.RecordingId(), h.FieldValid(RecordingId),
                  std::string(common::TrimChars(h.RecordingId(), common::BlankChars,
                                                common::TTrimSide::Right))),
        TextField("start_date", "Start date", raw.StartDate(), h.FieldValid(StartDate),
                  DateText(h.StartDate())),
        TextField("start_time", "Start time", raw.StartTime(), h.FieldValid(StartTime),
                  TimeText(h.StartTimeOfDay(), true)),
        IntegerField("header_bytes", "Header bytes", raw.HeaderBytes(), h.FieldValid(HeaderBytes),
                     h.HeaderBytes()),
        TextField("reserved", "Reserved", raw.Reserved(), h.FieldValid(Reserved), h.Reserved()),
        IntegerField("record_count", "Data records", raw.DataRecordCount(),
                     h.FieldValid(DataRecordCount), h.DataRecordCount()),
        RealField("record_duration", "Record duration", raw.DataRecordDuration(),
                  h.FieldValid(DataRecordDuration), static_cast<double>(h.DataRecordDuration())),
        IntegerField("signal_count", "Signals", raw.SignalCount(), h.FieldValid(SignalCount),
                     h.SignalCount()),
    };
}

// WriteSignal puts these fields straight into the signal's JSON object, beside its own keys such
// as "index", "gain" and "sampling_rate_hz". A name added here must differ from those keys.
std::vector<TInfoField> SignalFields(const TCustomEDFSignalInfo& s) {
    const auto& raw = s.FieldsAsRead();
    using namespace SignalField;
    return {
        TextField("label", "Label", raw.SignalLabel(), s.FieldValid(Label), s.SignalLabel()),
        TextField("transducer", "Transducer", raw.TransducerType(), s.FieldValid(TransducerType),
                  s.TransducerType()),
        TextField("physical_dimension", "Dimension", raw.PhysicalDimension(),
                  s.FieldValid(PhysicalDimension), s.StoredPhysicalDimension()),
        RealField("physical_min", "Physical min", raw.PhysicalMinimum(),
                  s.FieldValid(PhysicalMinimum), s.PhysicalMinimum()),
        RealField("physical_max", "Physical max", raw.PhysicalMaximum(),
                  s.FieldValid(PhysicalMaximum), s.PhysicalMaximum()),
        IntegerField("digital_min", "Digital min", raw.DigitalMinimum(),
                     s.FieldValid(DigitalMinimum), s.DigitalMinimum()),
        IntegerField("digital_max", "Digital max", raw.DigitalMaximum(),
                     s.FieldValid(DigitalMaximum), s.DigitalMaximum()),
        TextField("prefiltering", "Prefiltering", raw.Prefiltering(), s.FieldValid(Prefiltering),
                  s.Prefiltering()),
        IntegerField("samples_per_record", "Samples/record", raw.SamplesPerRecord(),
                     s.FieldValid(SamplesPerRecord), s.SamplesPerRecord()),
        TextField("reserved", "Reserved", raw.Reserved(), s.FieldValid(Reserved), s.Reserved()),
    };
}

// ---------------------------------------------------------------------------------------------
// Reading

TInfoReading ReadingOf(bool valid, const TEDFFileProblems& status) {
    TInfoReading reading;
    reading.Valid = valid;
    // The names come in the order of AllEDFFileProblems, not in the order in which the checks
    // found the problems, so equal sets of problems give equal lists.
    for (auto p : AllEDFFileProblems)
        if (status.Contains(p))
            reading.Status.emplace_back(EDFFileProblemName(p));
    return reading;
}

// Opens the file read-only with the given object on the stream (which stays the caller's) and
// answers its validity.
TInfoReading Read(TCustomBaseEDFFile& file, common::TStream& stream, const std::string& name,
                  bool strict) {
    // The name, the strictness and the stream callback are set before Open, which works with them.
    // What Open throws passes through OpenReadings to BuildInfoFile, which turns it into the
    // model's Error.
    file.SetFileName(name);
    file.SetReadOnly(true);
    file.SetStrictChecking(strict);
    // The callback holds a reference to the stream and stays installed in the file object after
    // this function returns. The stream therefore has to live as long as the file object does.
    file.SetOnGetStream(
        [&stream](TCustomBaseEDFFile&, TStreamSupply& supply) { supply.Borrowed = &stream; });
    file.Open();
    return ReadingOf(file.IsValid(), file.Status());
}

TInfoPlusTimes PlusTimes(TEDFplusFile& file) {
    TInfoPlusTimes times;
    // The sample width gives the family and the continuity the suffix: a discontinuous file with
    // BDF-wide samples gives "BDF+D", a continuous one of the other width "EDF+C".
    times.Kind = std::string(file.SampleWidth() == BDFSampleWidth ? "BDF+" : "EDF+") +
                 (file.FileInfo().Continuous() ? "C" : "D");
    times.FirstRecordOnset = static_cast<double>(file.FileInfo().FirstRecordOnset());
    // The time stamps are optional extras, so a failure to work them out does not fail the file.
    // If the start throws, the end is not tried and both stay empty; if the end alone throws, the
    // start is kept. The text form shows an empty one as "-".
    try {
        times.Start = StampText(file.FileInfo().StartTimeStamp());
        times.End = StampText(file.FileInfo().EndTimeStamp());
    } catch (const common::ERoot&) {
    }
    return times;
}

// The files of the readings: the EDF one, and the EDF+ one when the header is a valid EDF+
// header; the file is opened once and the EDF+ header probe and both objects share its stream.
struct TOpenReadings {
    // Declared first so that it is destroyed last: members go in reverse order, and both file
    // objects below borrow this stream.
    std::unique_ptr<common::TFileStream> Stream;
    std::unique_ptr<TEDFFile> Edf;
    std::unique_ptr<TEDFplusFile> Plus;
};

// Opens the readings into model (kind, readings, strictness); throws when the file cannot be
// read.
TOpenReadings OpenReadings(const std::string& name, bool strict, TInfoFile& model) {
    TOpenReadings open;
    open.Stream = std::make_unique<common::TFileStream>(name, common::TFileMode::OpenRead);
    const TEDFPlusHeaderVerdict probe = ProbeEDFPlusHeader(*open.Stream);
    // This verdict stands when the probe fails, so that the output can say why the file is not
    // taken as EDF+. For a valid header it is replaced below by the fuller one of the EDF+ file
    // object.
    model.PlusReading = ReadingOf(probe.Valid, probe.Status);
    open.Edf = std::make_unique<TEDFFile>();
    // The plain EDF reading is made for EDF+ files too, with the strictness the caller asked for,
    // so that both verdicts can be shown side by side.
    model.EdfReading = Read(*open.Edf, *open.Stream, name, strict);
    // The header probe alone decides this. A file with a valid EDF+ header whose TALs then fail
    // stays an EDF+ file with an invalid reading; it does not fall back to the EDF reading.
    model.IsPlus = probe.Valid;
    // The EDF+ file object adds the checks of the TALs of the first and the last record.
    if (model.IsPlus) {
        open.Plus = std::make_unique<TEDFplusFile>();
        // The EDF+ object is checked by the strict rules whatever the caller asked for.
        model.PlusReading = Read(*open.Plus, *open.Stream, name, true);
    }
    model.Reading = model.IsPlus ? model.PlusReading : model.EdfReading;
    // Reports the rules behind the chosen reading, not the option: with strict false, an EDF+ file
    // still gives true here and a plain EDF file gives false.
    model.Strict = model.IsPlus ? true : strict;
    return open;
}

// A BDF header whose reserved field says EDF+ is read as plain BDF.
std::vector<std::string> Warnings(const TCustomBaseEDFFile& file, bool isPlus) {
    if (isPlus || file.SampleWidth() != BDFSampleWidth)
        return {};
    const std::string& reserved = file.FileInfo().Reserved();
    // Case does not matter, and substr from 0 also accepts a field shorter than four characters,
    // even an empty one, which then simply does not match.
    if (common::UpperCase(reserved.substr(0, 4)) != "EDF+")
        return {};
    return {"the reserved field says \"" + reserved + "\" in a BDF file: read as plain BDF"};
}

// The header fields as read (the open file holds the recounted record count).
std::vector<TInfoField> FieldsAsRead(const TCustomBaseEDFFile& file, bool isPlus, bool strict) {
    // Parses the raw texts again into a fresh object, so that each value shown matches the raw
    // text beside it. If the header says 100 records and the recount gave 98, the field shows 100
    // while ReadHeader puts 98 into RecordCount.
    TEDFFileInfo asReadEdf;
    TEDFPlusFileInfo asReadPlus;
    // Casting one branch to the base class makes the whole expression a reference to one of the
    // two locals; nothing is copied or sliced.
    TCustomEDFFileInfo& asRead = isPlus ? static_cast<TCustomEDFFileInfo&>(asReadPlus) : asReadEdf;
    // Set before ParseFields, so that the valid flags of the fields follow the same rules as the
    // reading they are shown with.
    asRead.SetStrictChecking(strict);
    asRead.ParseFields(file.FileInfo().FieldsAsRead());
    return FileFields(asRead);
}

TInfoSignal SignalOf(const TCustomEDFSignalInfo& s, int index, std::optional<double> duration) {
    TInfoSignal signal;
    signal.Index = index;
    signal.Label = s.SignalLabel();
    signal.Fields = SignalFields(s);
    // A missing duration, one of 0 or an invalid sample count leaves the rate empty, which also
    // keeps the division away from zero. For example, 512 samples in a record of 2 s give 256 Hz.
    if (duration && *duration > 0 && s.FieldValid(SignalField::SamplesPerRecord))
        signal.RateHz = s.SamplesPerRecord() / *duration;
    signal.IsAnnotationSignal = s.IsAnnotationSignal();
    signal.ScalingValid = s.ScalingValid();
    signal.Gain = static_cast<double>(s.Gain());
    signal.LogTransformed = s.IsLogTransformed();
    // The three log members are filled just for a log-transformed signal; both writers test
    // LogTransformed before they read them.
    if (signal.LogTransformed) {
        signal.LogDimension = s.LogDimension();
        signal.LogScale = s.LogScale();
        signal.LogFactor = s.LogFactor();
    }
    return signal;
}

// The header of the chosen reading of an opened file into model.
void ReadHeader(TCustomBaseEDFFile& file, TInfoFile& model) {
    // Relies on OpenReadings having set IsPlus and Strict in the model, since the warnings and the
    // header fields below depend on them.
    const auto& info = file.FileInfo();
    model.Kind = EDFFileKindName(FileKindOf(file));
    model.SampleWidth = file.SampleWidth();
    model.Warnings = Warnings(file, model.IsPlus);
    model.Continuous = info.Continuous();
    model.FileFields = FieldsAsRead(file, model.IsPlus, model.Strict);
    // A date and time can be put together only when both parts are valid; otherwise Start stays
    // empty and the text form shows "-".
    if (info.FieldValid(FileField::StartDate) && info.FieldValid(FileField::StartTime))
        model.Start = DateTimeText(info.StartDateTime());
    // The count held by the open file, which can differ from the header's own number in
    // FileFields.
    model.RecordCount = info.DataRecordCount();
    model.MissingRecords = MissingRecordsText(file);
    // Has to come before the signal loop, which derives each sampling rate from
    // model.RecordDuration. An invalid field leaves the duration empty, and with it the rates.
    if (info.FieldValid(FileField::DataRecordDuration))
        model.RecordDuration = static_cast<double>(info.DataRecordDuration());
    model.RecordSizeSamples = file.RecordSize();
    model.RecordSizeBytes = file.RecordBytes();
    for (int i = 0; i < file.SignalsCount(); ++i)
        model.Signals.push_back(SignalOf(file.Signals(i), i, model.RecordDuration));
}

} // namespace

// Problems found while checking, opening or measuring the header come back as text in Error, and
// the function then returns before Opened is set. Callers tell the outcomes apart by Opened; a
// file that opened but breaks the format's rules has Opened true and an invalid Reading.
TInfoFile BuildInfoFile(const std::string& name, int fileIndex, bool strict) {
    TInfoFile model;
    model.File = name;
    model.FileIndex = fileIndex;
    // Checked first: a FIFO would block the reading, and the stream's texts name no reason.
    model.Error = InputError(name);
    if (!model.Error.empty())
        return model;
    TOpenReadings open;
    try {
        open = OpenReadings(name, strict, model);
    } catch (const std::exception& e) {
        model.Error = "Cannot open input " + name + ": " + e.what();
        return model;
    }
    // The same choice as for model.Reading: the EDF+ object when there is one, else the EDF one.
    // What follows describes this object alone.
    TCustomBaseEDFFile& file = open.Plus ? static_cast<TCustomBaseEDFFile&>(*open.Plus) : *open.Edf;
    // A cut header is found only after both readings were made, so the model already holds their
    // verdicts here. Opened stays unset all the same, and WriteFile then writes the error and
    // leaves the readings out.
    if (const std::string cut = HeaderCutText(file); !cut.empty()) {
        model.Error = "Cannot open input " + name + ": " + cut;
        return model;
    }
    model.Opened = true;
    ReadHeader(file, model);
    if (open.Plus)
        model.PlusTimes = PlusTimes(*open.Plus);
    return model;
}

// 2 for a file that could not be opened, 1 for one that opened with an invalid chosen reading, 0
// for a valid one. An EDF+ file with a valid EDF+ reading gives 0 even if its EDF reading is
// invalid.
int InfoExitCode(const TInfoFile& file) {
    return !file.Opened ? 2 : (file.Reading.Valid ? 0 : 1);
}

// ---------------------------------------------------------------------------------------------
// The text form

namespace {

// Quotes keep an empty but valid text apart from no value: the first shows as "" and the second as
// a bare "-".
std::string ValueText(const TInfoField& f) {
    switch (f.Kind) {
    case TInfoField::TKind::Text:
        return "\"" + f.Text + "\"";
    case TInfoField::TKind::Integer:
        return std::to_string(f.Integer);
    case TInfoField::TKind::Real:
        return ShortestText(f.Real);
    case TInfoField::TKind::Null:
        break;
    }
    return "-";
}

// One header field as a text line: title, raw text, value and flag.
std::string FieldText(const TInfoField& f) {
    // A valid signal count with the raw text "4" gives the title padded to 18 columns, then "4" in
    // quotes, 4 and ok; an unreadable "x" gives "x" in quotes, - and INVALID.
    return FormatText("    %-18s \"%s\"  %s  %s\n", f.Title.c_str(), f.Raw.c_str(),
                      ValueText(f).c_str(), f.Valid ? "ok" : "INVALID");
}

std::string StatusList(const TInfoReading& reading) {
    std::string text = "{";
    // A size above 1 means that a name already follows the brace, so the comma goes between names
    // only: no problems give "{}", two give "{A, B}".
    for (const auto& name : reading.Status)
        text += (text.size() > 1 ? ", " : "") + name;
    return text + "}";
}

std::string ReadingsText(const TInfoFile& m) {
    std::string text = FormatText("File: %s\n", m.File.c_str());
    text += FormatText("  Type:             %s%s\n", m.Kind.c_str(),
                       m.IsPlus ? (m.Continuous ? " (continuous)" : " (discontinuous)") : "");
    text += FormatText("  Sample width:     %d bytes\n", m.SampleWidth);
    for (const auto& w : m.Warnings)
        text += FormatText("  Warning:          %s\n", w.c_str());
    // The verdict that counts, with the rules used for it. For an EDF+ file it repeats the EDF+
    // line below, for other files the EDF line.
    text += FormatText("  Valid:            %s %s (%s rules)\n", m.Reading.Valid ? "yes" : "no",
                       StatusList(m.Reading).c_str(), m.Strict ? "strict" : "lenient");
    text += FormatText("  EDF+ reading:     %s %s\n", m.PlusReading.Valid ? "valid" : "invalid",
                       StatusList(m.PlusReading).c_str());
    text += FormatText("  EDF reading:      %s %s\n", m.EdfReading.Valid ? "valid" : "invalid",
                       StatusList(m.EdfReading).c_str());
    return text;
}

std::string HeaderText(const TInfoFile& m) {
    std::string text = "  File header (field, raw text, value, flag):\n";
    for (const auto& f : m.FileFields)
        text += FieldText(f);
    text += FormatText("  Start:            %s\n", m.Start.empty() ? "-" : m.Start.c_str());
    if (m.PlusTimes) {
        const auto& t = *m.PlusTimes;
        text += FormatText("  EDF+ kind:        %s\n", t.Kind.c_str());
        text += FormatText("  First onset:      %s s\n", ShortestText(t.FirstRecordOnset).c_str());
        text += FormatText("  Start time stamp: %s\n", t.Start.empty() ? "-" : t.Start.c_str());
        text += FormatText("  End time stamp:   %s\n", t.End.empty() ? "-" : t.End.c_str());
    }
    // The temporary text behind c_str() lives until the end of the full expression, so the pointer
    // is good for the call; it must not be kept in a variable before it.
    text += FormatText("  Data records:     %d x %s s\n", m.RecordCount,
                       m.RecordDuration ? ShortestText(*m.RecordDuration).c_str() : "-");
    if (!m.MissingRecords.empty())
        text += FormatText("  Missing records:  %s\n", m.MissingRecords.c_str());
    text += FormatText("  Record size:      %lld samples (%lld bytes)\n", m.RecordSizeSamples,
                       m.RecordSizeBytes);
    text += FormatText("  Signals:          %d\n", static_cast<int>(m.Signals.size()));
    return text;
}

std::string SignalText(const TInfoSignal& s, int fileIndex) {
    // kestrel's SignalNr counts from 1, a signal definition from 0: both are shown, so that the
    // number typed for either names this signal.
    std::string text = FormatText("  Signal %d (--def %d:(%d)): %s\n", s.Index + 1, fileIndex,
                                  s.Index, s.Label.c_str());
    for (const auto& f : s.Fields)
        text += FieldText(f);
    text += FormatText("    %-18s %s\n", "Sampling rate",
                       s.RateHz ? (ShortestText(*s.RateHz) + " Hz").c_str() : "-");
    text += FormatText("    %-18s %s\n", "Annotation signal", s.IsAnnotationSignal ? "yes" : "no");
    text += FormatText("    %-18s %s\n", "Scaling valid", s.ScalingValid ? "yes" : "no");
    if (s.LogTransformed)
        text += FormatText("    %-18s dimension \"%s\", scale %s, factor %s\n", "Log transform",
                           s.LogDimension.c_str(), ShortestText(s.LogScale).c_str(),
                           ShortestText(s.LogFactor).c_str());
    return text;
}

} // namespace

// Expects a model that opened, as Error has no place in this text. The line end added last leaves
// a blank line after each file.
std::string InfoFileText(const TInfoFile& file) {
    std::string text = ReadingsText(file) + HeaderText(file);
    for (const auto& signal : file.Signals)
        text += SignalText(signal, file.FileIndex);
    return text + "\n";
}

// ---------------------------------------------------------------------------------------------
// The JSON document

namespace {

// Each field has the same three keys, "raw", "value" and "valid". Kind decides the JSON type of
// "value", which is null rather than absent when there is none, so a reader need not test for the
// key.
void WriteField(TJsonWriter& json, const TInfoField& f) {
    json.BeginObject(f.Name);
    json.String("raw", f.Raw);
    switch (f.Kind) {
    case TInfoField::TKind::Text:
        json.String("value", f.Text);
        break;
    case TInfoField::TKind::Integer:
        json.Integer("value", f.Integer);
        break;
    case TInfoField::TKind::Real:
        json.Number("value", f.Real);
        break;
    case TInfoField::TKind::Null:
        json.Null("value");
        break;
    }
    json.Bool("valid", f.Valid);
    json.EndObject();
}

// "status": [the names of the problems of the reading].
void WriteStatus(TJsonWriter& json, const TInfoReading& reading) {
    json.BeginArray("status");
    for (const auto& n : reading.Status)
        json.String({}, n);
    json.EndArray();
}

void WriteReadings(TJsonWriter& json, const TInfoFile& m) {
    json.String("kind", m.Kind);
    json.Integer("sample_width", m.SampleWidth);
    json.BeginArray("warnings");
    for (const auto& w : m.Warnings)
        json.String({}, w);
    json.EndArray();
    // "strict", "valid" and "status" at this level belong to the chosen reading; "readings" below
    // repeats it beside the other one under their own keys.
    json.Bool("strict", m.Strict);
    json.Bool("valid", m.Reading.Valid);
    WriteStatus(json, m.Reading);
    json.BeginObject("readings");
    // The pairs hold pointers, so the loop does not copy the readings with their lists of names.
    for (const auto& [key, r] :
         {std::pair{"edfplus", &m.PlusReading}, std::pair{"edf", &m.EdfReading}}) {
        json.BeginObject(key);
        json.Bool("valid", r->Valid);
        WriteStatus(json, *r);
        json.EndObject();
    }
    json.EndObject();
}

void WriteHeader(TJsonWriter& json, const TInfoFile& m) {
    json.Bool("continuous", m.Continuous);
    // These four keys are left out altogether for a file that is not EDF+, unlike the empty values
    // further down, which keep their key.
    if (m.PlusTimes) {
        json.String("edfplus_kind", m.PlusTimes->Kind);
        json.Number("first_record_onset", m.PlusTimes->FirstRecordOnset);
        json.StringOrNull("start_timestamp", m.PlusTimes->Start);
        json.StringOrNull("end_timestamp", m.PlusTimes->End);
    }
    // The nested object keeps apart keys that occur twice: "record_count" in here is the header's
    // own number, the one written after it the count of the open file. "record_duration" also
    // stands in both places.
    json.BeginObject("file_header");
    for (const auto& f : m.FileFields)
        WriteField(json, f);
    json.EndObject();
    json.StringOrNull("start_datetime", m.Start);
    json.Integer("record_count", m.RecordCount);
    json.StringOrNull("missing_records", m.MissingRecords);
    json.NumberOrNull("record_duration", m.RecordDuration);
    json.Integer("record_size_samples", m.RecordSizeSamples);
    json.Integer("record_size_bytes", m.RecordSizeBytes);
}

void WriteSignal(TJsonWriter& json, const TInfoSignal& s) {
    json.BeginObject();
    json.Integer("index", s.Index);
    json.Integer("signal_nr", s.Index + 1);
    for (const auto& f : s.Fields)
        WriteField(json, f);
    json.NumberOrNull("sampling_rate_hz", s.RateHz);
    json.Bool("is_annotation_signal", s.IsAnnotationSignal);
    json.Bool("scaling_valid", s.ScalingValid);
    // A gain means something only with valid scaling, so it is written as null otherwise, whatever
    // number the model holds.
    json.NumberOrNull("gain", s.ScalingValid ? std::optional<double>(s.Gain) : std::nullopt);
    json.Bool("log_transformed", s.LogTransformed);
    if (s.LogTransformed) {
        json.String("log_dimension", s.LogDimension);
        json.Number("log_scale", s.LogScale);
        json.Number("log_factor", s.LogFactor);
    }
    json.EndObject();
}

void WriteFile(TJsonWriter& json, const TInfoFile& m) {
    json.BeginObject();
    json.String("file", m.File);
    json.Bool("opened", m.Opened);
    // A file that failed still gets its object, so the array has one entry per input. The object
    // must be closed before this early return, or the nesting of the rest of the document would
    // break.
    if (!m.Opened) {
        json.String("error", m.Error);
        json.EndObject();
        return;
    }
    WriteReadings(json, m);
    WriteHeader(json, m);
    json.BeginArray("signals");
    for (const auto& s : m.Signals)
        WriteSignal(json, s);
    json.EndArray();
    json.EndObject();
}

} // namespace

// Files keep the order of the input, and an empty list gives an empty "files" array. Failed files
// are included, each with its own error.
std::string InfoJson(const std::vector<TInfoFile>& files) {
    TJsonWriter json;
    json.BeginObject();
    json.String("schema", "kestrel-info/1");
    json.BeginArray("files");
    for (const auto& file : files)
        WriteFile(json, file);
    json.EndArray();
    json.EndObject();
    return json.Text();
}

} // namespace kestrel::tool
