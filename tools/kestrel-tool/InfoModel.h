#pragma once
// What kestrel-tool info shows of an EDF, EDF+, BDF or BDF+ file: its kind, its readings and
// their validity, the header fields as read and per signal its fields and derived values, read
// into a model (BuildInfoFile) that the text form and the JSON document are written from.

#include "tools/kestrel-tool/JsonWriter.h"

#include <optional>
#include <string>
#include <vector>

namespace kestrel::tool {

// One header field: raw text, parsed value and validity flag.
struct TInfoField {
    std::string Name;  // JSON key
    std::string Title; // text form
    std::string Raw;
    bool Valid = false;
    enum class TKind { Text, Integer, Real, Null } Kind = TKind::Null;
    std::string Text;
    long long Integer = 0;
    double Real = 0;
};

// How one reading of the file judged it: valid, and the names of its problems in their order.
struct TInfoReading {
    bool Valid = false;
    std::vector<std::string> Status;
};

// The EDF+ times of a file opened as EDF+ (empty texts when they cannot be computed).
struct TInfoPlusTimes {
    std::string Kind; // "EDF+C", "EDF+D", "BDF+C" or "BDF+D"
    double FirstRecordOnset = 0;
    std::string Start;
    std::string End;
};

struct TInfoSignal {
    int Index = 0; // from 0, as signal definitions count
    std::string Label;
    std::vector<TInfoField> Fields;
    std::optional<double> RateHz; // none when the record duration or the samples are unknown
    bool IsAnnotationSignal = false;
    bool ScalingValid = false;
    double Gain = 0;
    bool LogTransformed = false;
    std::string LogDimension;
    double LogScale = 0;
    double LogFactor = 0;
};

struct TInfoFile {
    std::string File;
    int FileIndex = 0; // the file's place among the files given, as a signal definition names it
    bool Opened = false;
    std::string Error; // when not opened: "Cannot open input NAME: REASON"
    std::string Kind;  // "EDF", "EDF+", "BDF" or "BDF+"
    bool IsPlus = false;
    int SampleWidth = 2;
    std::vector<std::string> Warnings;
    bool Strict = true;   // the rules of the chosen reading
    TInfoReading Reading; // the chosen one: the EDF+ reading of an EDF+ file, else the EDF one
    TInfoReading PlusReading;
    TInfoReading EdfReading;
    bool Continuous = true;
    std::optional<TInfoPlusTimes> PlusTimes; // of an EDF+ file only
    std::vector<TInfoField> FileFields;
    std::string Start; // "yyyy-mm-ddThh:mm:ss[.zzz]", empty when invalid
    int RecordCount = 0;
    std::string MissingRecords;
    std::optional<double> RecordDuration; // none when its field is invalid
    long long RecordSizeSamples = 0;
    long long RecordSizeBytes = 0;
    std::vector<TInfoSignal> Signals;
};

// Reads the file name with strict or lenient field rules for its EDF reading; Opened false
// with the Error when it cannot be read (InputError, or the reason of the reading).
TInfoFile BuildInfoFile(const std::string& name, int fileIndex, bool strict);

// 0 when the file was read and is valid, 1 when it is invalid, 2 when it was not opened.
int InfoExitCode(const TInfoFile& file);

// The text form of an opened file, ending with an empty line.
std::string InfoFileText(const TInfoFile& file);

// The JSON document of the files (schema "kestrel-info/1").
std::string InfoJson(const std::vector<TInfoFile>& files);

} // namespace kestrel::tool
