// kestrel-tool info: the header of EDF/EDF+ and BDF/BDF+ files, their validity and why they are
// invalid.

#include "common/uDateTime.h"
#include "common/uStream.h"
#include "common/udSafeFile.h"
#include "common/udStr.h"
#include "edf/uEDF.h"
#include "edf/uEDFTools.h"
#include "tools/kestrel-tool/JsonWriter.h"
#include "tools/kestrel-tool/ToolArguments.h"
#include "tools/kestrel-tool/ToolCommand.h"
#include "tools/kestrel-tool/ToolFiles.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrel::tool {

namespace {

using namespace kestrel::edf;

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

// ---------------------------------------------------------------------------------------------
// Values

// The EDF+ times of a file opened as EDF+ (empty texts when they cannot be computed).
struct TEDFPlusTimes {
    std::string Start;
    std::string End;
    double FirstRecordOnset = 0;
};

TEDFPlusTimes PlusTimes(TEDFplusFile& file) {
    TEDFPlusTimes times;
    times.FirstRecordOnset = static_cast<double>(file.FileInfo().FirstRecordOnset());
    try {
        times.Start = StampText(file.FileInfo().StartTimeStamp());
        times.End = StampText(file.FileInfo().EndTimeStamp());
    } catch (const common::ERoot&) {
    }
    return times;
}

// One field for both output forms: raw text, parsed value and flag.
struct TField {
    std::string Name;  // JSON key
    std::string Title; // text form
    std::string Raw;
    bool Valid = false;
    enum class TKind { Text, Integer, Real, Null } Kind = TKind::Null;
    std::string Text;
    long long Integer = 0;
    double Real = 0;
};

TField MakeField(std::string name, std::string title, std::string raw, bool valid) {
    TField f;
    f.Name = std::move(name);
    f.Title = std::move(title);
    f.Raw = std::move(raw);
    f.Valid = valid;
    return f;
}

TField TextField(std::string name, std::string title, std::string raw, bool valid,
                 std::string value) {
    TField f = MakeField(std::move(name), std::move(title), std::move(raw), valid);
    f.Kind = valid ? TField::TKind::Text : TField::TKind::Null;
    f.Text = std::move(value);
    return f;
}

TField IntegerField(std::string name, std::string title, std::string raw, bool valid,
                    long long value) {
    TField f = MakeField(std::move(name), std::move(title), std::move(raw), valid);
    f.Kind = valid ? TField::TKind::Integer : TField::TKind::Null;
    f.Integer = value;
    return f;
}

TField RealField(std::string name, std::string title, std::string raw, bool valid, double value) {
    TField f = MakeField(std::move(name), std::move(title), std::move(raw), valid);
    f.Kind = valid && std::isfinite(value) ? TField::TKind::Real : TField::TKind::Null;
    f.Real = value;
    return f;
}

std::string ValueText(const TField& f) {
    switch (f.Kind) {
    case TField::TKind::Text:
        return "\"" + f.Text + "\"";
    case TField::TKind::Integer:
        return std::to_string(f.Integer);
    case TField::TKind::Real:
        return ShortestText(f.Real);
    case TField::TKind::Null:
        break;
    }
    return "-";
}

std::vector<TField> FileFields(const TCustomEDFFileInfo& h) {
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

std::vector<TField> SignalFields(const TCustomEDFSignalInfo& s) {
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

void WriteField(TJsonWriter& json, const TField& f) {
    json.BeginObject(f.Name);
    json.String("raw", f.Raw);
    switch (f.Kind) {
    case TField::TKind::Text:
        json.String("value", f.Text);
        break;
    case TField::TKind::Integer:
        json.Integer("value", f.Integer);
        break;
    case TField::TKind::Real:
        json.Number("value", f.Real);
        break;
    case TField::TKind::Null:
        json.Null("value");
        break;
    }
    json.Bool("valid", f.Valid);
    json.EndObject();
}

std::vector<std::string> StatusNames(const TEDFFileProblems& status) {
    std::vector<std::string> names;
    for (auto p : AllEDFFileProblems)
        if (status.Contains(p))
            names.emplace_back(EDFFileProblemName(p));
    return names;
}

// "status": [the names of the elements of status].
void WriteStatus(TJsonWriter& json, const TEDFFileProblems& status) {
    json.BeginArray("status");
    for (const auto& n : StatusNames(status))
        json.String({}, n);
    json.EndArray();
}

// One header field as a text line: title, raw text, value and flag.
void PrintField(const TField& f) {
    std::printf("    %-18s \"%s\"  %s  %s\n", f.Title.c_str(), f.Raw.c_str(), ValueText(f).c_str(),
                f.Valid ? "ok" : "INVALID");
}

std::string StatusList(const TEDFFileProblems& status) {
    std::string text = "{";
    for (const auto& name : StatusNames(status))
        text += (text.size() > 1 ? ", " : "") + name;
    return text + "}";
}

// ---------------------------------------------------------------------------------------------
// One file

struct TReading {
    bool Valid = false;
    TEDFFileProblems Status;
};

// Opens the file read-only with the given object on the stream (which stays the caller's) and
// answers its validity.
TReading Read(TCustomBaseEDFFile& file, common::TStream& stream, const std::string& name,
              bool strict) {
    file.SetFileName(name);
    file.SetReadOnly(true);
    file.SetStrictChecking(strict);
    file.SetOnGetStream(
        [&stream](TCustomBaseEDFFile&, TStreamSupply& supply) { supply.Borrowed = &stream; });
    file.Open();
    TReading reading;
    reading.Valid = file.IsValid();
    reading.Status = file.Status();
    return reading;
}

// "EDF+C", "EDF+D", "BDF+C" or "BDF+D".
std::string PlusKindText(const TCustomBaseEDFFile& file) {
    return std::string(file.SampleWidth() == BDFSampleWidth ? "BDF+" : "EDF+") +
           (file.FileInfo().Continuous() ? "C" : "D");
}

// A file that cannot be opened: the message on standard error and, in JSON, in its entry.
int CannotOpen(const std::string& name, const std::string& message, bool asJson,
               TJsonWriter& json) {
    std::fprintf(stderr, "kestrel-tool info: %s\n", message.c_str());
    if (asJson) {
        json.BeginObject();
        json.String("file", name);
        json.Bool("opened", false);
        json.String("error", message);
        json.EndObject();
    }
    return 2;
}

// fileIndex: the file's place among the files given, as a signal definition names it.
int Describe(const std::string& name, int fileIndex, bool strict, bool asJson, TJsonWriter& json) {
    // Checked first: a FIFO would block the reading, and the stream's texts name no reason.
    if (const std::string error = InputError(name); !error.empty())
        return CannotOpen(name, error, asJson, json);
    // The file is opened once; the EDF+ header probe and the file objects share its stream.
    std::unique_ptr<common::TFileStream> stream;
    std::unique_ptr<TCustomBaseEDFFile> chosen;
    std::unique_ptr<TEDFplusFile> plusFile;
    TReading plusReading, edfReading;
    bool isPlus = false;
    try {
        stream = std::make_unique<common::TFileStream>(name, common::TFileMode::OpenRead);
        const TEDFPlusHeaderVerdict probe = ProbeEDFPlusHeader(*stream);
        plusReading = {probe.Valid, probe.Status};
        auto edf = std::make_unique<TEDFFile>();
        edfReading = Read(*edf, *stream, name, strict);
        isPlus = plusReading.Valid;
        // The EDF+ file object adds the checks of the TALs of the first and the last record.
        if (isPlus) {
            plusFile = std::make_unique<TEDFplusFile>();
            plusReading = Read(*plusFile, *stream, name, true);
        }
        if (!isPlus)
            chosen = std::move(edf);
    } catch (const std::exception& e) {
        return CannotOpen(name, "Cannot open input " + name + ": " + e.what(), asJson, json);
    }
    const TReading& reading = isPlus ? plusReading : edfReading;
    const bool readingStrict = isPlus ? true : strict;
    TCustomBaseEDFFile& file = isPlus ? *plusFile : *chosen;
    const std::string kind(EDFFileKindName(FileKindOf(file)));
    std::vector<std::string> warnings;
    if (!isPlus && file.SampleWidth() == BDFSampleWidth) {
        const std::string head = common::UpperCase(file.FileInfo().Reserved().substr(0, 4));
        if (head == "EDF+")
            warnings.emplace_back("the reserved field says \"" + file.FileInfo().Reserved() +
                                  "\" in a BDF file: read as plain BDF");
    }
    if (const std::string cut = edf::HeaderCutText(file); !cut.empty())
        return CannotOpen(name, "Cannot open input " + name + ": " + cut, asJson, json);
    const auto& info = file.FileInfo();
    // The header fields as read (the open file holds the recounted record count).
    TEDFFileInfo asReadEdf;
    TEDFPlusFileInfo asReadPlus;
    TCustomEDFFileInfo& asRead = isPlus ? static_cast<TCustomEDFFileInfo&>(asReadPlus) : asReadEdf;
    asRead.SetStrictChecking(readingStrict);
    asRead.ParseFields(info.FieldsAsRead());
    const auto fileFields = FileFields(asRead);
    const bool startValid =
        info.FieldValid(FileField::StartDate) && info.FieldValid(FileField::StartTime);
    const std::string start = startValid ? DateTimeText(info.StartDateTime()) : std::string();
    const double duration = static_cast<double>(info.DataRecordDuration());
    const bool durationValid = info.FieldValid(FileField::DataRecordDuration);
    const std::string missing = edf::MissingRecordsText(file);

    if (asJson) {
        json.BeginObject();
        json.String("file", name);
        json.Bool("opened", true);
        json.String("kind", kind);
        json.Integer("sample_width", file.SampleWidth());
        json.BeginArray("warnings");
        for (const auto& w : warnings)
            json.String({}, w);
        json.EndArray();
        json.Bool("strict", readingStrict);
        json.Bool("valid", reading.Valid);
        WriteStatus(json, reading.Status);
        json.BeginObject("readings");
        for (const auto& [key, r] :
             {std::pair{"edfplus", &plusReading}, std::pair{"edf", &edfReading}}) {
            json.BeginObject(key);
            json.Bool("valid", r->Valid);
            WriteStatus(json, r->Status);
            json.EndObject();
        }
        json.EndObject();
        json.Bool("continuous", info.Continuous());
        if (plusFile) {
            const auto times = PlusTimes(*plusFile);
            json.String("edfplus_kind", PlusKindText(file));
            json.Number("first_record_onset", times.FirstRecordOnset);
            json.StringOrNull("start_timestamp", times.Start);
            json.StringOrNull("end_timestamp", times.End);
        }
        json.BeginObject("file_header");
        for (const auto& f : fileFields)
            WriteField(json, f);
        json.EndObject();
        json.StringOrNull("start_datetime", start);
        json.Integer("record_count", info.DataRecordCount());
        json.StringOrNull("missing_records", missing);
        json.NumberOrNull("record_duration",
                          durationValid ? std::optional<double>(duration) : std::nullopt);
        json.Integer("record_size_samples", file.RecordSize());
        json.Integer("record_size_bytes", file.RecordBytes());
        json.BeginArray("signals");
    } else {
        std::printf("File: %s\n", name.c_str());
        std::printf("  Type:             %s%s\n", kind.c_str(),
                    isPlus ? (info.Continuous() ? " (continuous)" : " (discontinuous)") : "");
        std::printf("  Sample width:     %d bytes\n", file.SampleWidth());
        for (const auto& w : warnings)
            std::printf("  Warning:          %s\n", w.c_str());
        std::printf("  Valid:            %s %s (%s rules)\n", reading.Valid ? "yes" : "no",
                    StatusList(reading.Status).c_str(), readingStrict ? "strict" : "lenient");
        std::printf("  EDF+ reading:     %s %s\n", plusReading.Valid ? "valid" : "invalid",
                    StatusList(plusReading.Status).c_str());
        std::printf("  EDF reading:      %s %s\n", edfReading.Valid ? "valid" : "invalid",
                    StatusList(edfReading.Status).c_str());
        std::printf("  File header (field, raw text, value, flag):\n");
        for (const auto& f : fileFields)
            PrintField(f);
        std::printf("  Start:            %s\n", start.empty() ? "-" : start.c_str());
        if (plusFile) {
            const auto times = PlusTimes(*plusFile);
            std::printf("  EDF+ kind:        %s\n", PlusKindText(file).c_str());
            std::printf("  First onset:      %s s\n", ShortestText(times.FirstRecordOnset).c_str());
            std::printf("  Start time stamp: %s\n",
                        times.Start.empty() ? "-" : times.Start.c_str());
            std::printf("  End time stamp:   %s\n", times.End.empty() ? "-" : times.End.c_str());
        }
        std::printf("  Data records:     %d x %s s\n", info.DataRecordCount(),
                    durationValid ? ShortestText(duration).c_str() : "-");
        if (!missing.empty())
            std::printf("  Missing records:  %s\n", missing.c_str());
        std::printf("  Record size:      %lld samples (%lld bytes)\n",
                    static_cast<long long>(file.RecordSize()),
                    static_cast<long long>(file.RecordBytes()));
        std::printf("  Signals:          %d\n", file.SignalsCount());
    }

    for (int i = 0; i < file.SignalsCount(); ++i) {
        const auto& s = file.Signals(i);
        const auto fields = SignalFields(s);
        const bool rateKnown =
            durationValid && duration > 0 && s.FieldValid(SignalField::SamplesPerRecord);
        const double rate = rateKnown ? s.SamplesPerRecord() / duration : 0;
        const bool log = s.IsLogTransformed();
        if (asJson) {
            json.BeginObject();
            json.Integer("index", i);
            json.Integer("signal_nr", i + 1);
            for (const auto& f : fields)
                WriteField(json, f);
            json.NumberOrNull("sampling_rate_hz",
                              rateKnown ? std::optional<double>(rate) : std::nullopt);
            json.Bool("is_annotation_signal", s.IsAnnotationSignal());
            json.Bool("scaling_valid", s.ScalingValid());
            json.NumberOrNull("gain", s.ScalingValid()
                                          ? std::optional<double>(static_cast<double>(s.Gain()))
                                          : std::nullopt);
            json.Bool("log_transformed", log);
            if (log) {
                json.String("log_dimension", s.LogDimension());
                json.Number("log_scale", s.LogScale());
                json.Number("log_factor", s.LogFactor());
            }
            json.EndObject();
        } else {
            // kestrel's SignalNr counts from 1, a signal definition from 0: both are shown, so
            // that the number typed for either names this signal.
            std::printf("  Signal %d (--def %d:(%d)): %s\n", i + 1, fileIndex, i,
                        s.SignalLabel().c_str());
            for (const auto& f : fields)
                PrintField(f);
            std::printf("    %-18s %s\n", "Sampling rate",
                        rateKnown ? (ShortestText(rate) + " Hz").c_str() : "-");
            std::printf("    %-18s %s\n", "Annotation signal",
                        s.IsAnnotationSignal() ? "yes" : "no");
            std::printf("    %-18s %s\n", "Scaling valid", s.ScalingValid() ? "yes" : "no");
            if (log)
                std::printf("    %-18s dimension \"%s\", scale %s, factor %s\n", "Log transform",
                            s.LogDimension().c_str(), ShortestText(s.LogScale()).c_str(),
                            ShortestText(s.LogFactor()).c_str());
        }
    }
    if (asJson) {
        json.EndArray();
        json.EndObject();
    } else {
        std::printf("\n");
    }
    return reading.Valid ? 0 : 1;
}

int RunInfo(int argc, char** argv) {
    if (WantsHelp(argc, argv)) {
        std::fputs(InfoUsage, stdout);
        return 0;
    }
    static constexpr TOptionEntry InfoOptions[] = {
        {"--json", nullptr, false}, {"--strict", nullptr, false}, {"--lenient", nullptr, false}};
    const TArguments arguments = ReadArguments(argc, argv, InfoOptions, TOptionSyntax::DoubleDash);
    if (arguments.Problem != TArgumentProblem::None)
        return ReportUnknownOption("info", arguments.ProblemArgument, InfoUsage);
    const bool asJson = arguments.Has("--json");
    // The last of --strict and --lenient counts.
    bool strict = true;
    for (const auto& option : arguments.Options)
        if (option.Name != "--json")
            strict = option.Name == "--strict";
    const std::vector<std::string>& files = arguments.Positional;
    if (files.empty()) {
        std::fprintf(stderr, "kestrel-tool info: no file given\n\n%s", InfoUsage);
        return 2;
    }
    TJsonWriter json;
    if (asJson) {
        json.BeginObject();
        json.String("schema", "kestrel-info/1");
        json.BeginArray("files");
    }
    int exitCode = 0;
    for (std::size_t i = 0; i < files.size(); ++i)
        exitCode =
            std::max(exitCode, Describe(files[i], static_cast<int>(i), strict, asJson, json));
    if (asJson) {
        json.EndArray();
        json.EndObject();
        (void)common::WriteStandardOutput(json.Text()); // a failure shows in main
    }
    return exitCode;
}

} // namespace

static const TCommandRegistrar registrar{
    "info", "Show the header and validity of EDF/EDF+ and BDF/BDF+ files", RunInfo};

} // namespace kestrel::tool
