#pragma once
// What kestrel-tool annotations shows of an EDF+ (or BDF+) file: the record onsets, the gaps
// between the contiguous stretches, the annotations and the TAL errors, read into a model
// (BuildAnnotationsModel) that the text form and the JSON document are written from.

#include "common/udRoot.h"
#include "edf/uEDF.h"

#include <optional>
#include <string>
#include <vector>

namespace kestrel::tool {

struct TAnnotationRow {
    TExtended Onset = 0;
    TExtended Duration = 0;
    std::string Text;
    int Ordinal = 0; // of the annotation signal, from 0
    int Record = 0;
};

struct TTALErrorRow {
    int Record = 0;
    int Ordinal = 0;
    edf::TTALStatus Kind = edf::TTALStatus::Malformed;
    std::string Text;
};

struct TRecordGap {
    int BeforeRecord = 0;
    TExtended From = 0; // the end of the record before it
    TExtended To = 0;   // the onset of BeforeRecord
};

struct TAnnotationsModel {
    std::string File;
    bool Valid = false;
    std::vector<std::string> Status; // the problem names of the file, in their order
    std::string MissingRecords;      // what the file holds less than its header says, or empty
    // The rest only of a valid file:
    std::string Kind; // "EDF+C", "EDF+D", "BDF+C" or "BDF+D"
    bool Continuous = true;
    std::optional<std::string> Start; // none when the file has no start stamp
    std::optional<std::string> End;
    TExtended FirstRecordOnset = 0;
    TExtended RecordDuration = 0;
    int RecordCount = 0;
    std::vector<TExtended> RecordOnsets;     // not-a-number for a record without its TAL
    std::vector<TRecordGap> Gaps;            // of a discontinuous file only
    std::vector<TAnnotationRow> Annotations; // by record, annotation signal and TAL
    std::vector<TTALErrorRow> TALErrors;     // by record and annotation signal
};

// Opens the EDF+ file name read-only and reads it into model. False, with the reason in error
// ("Cannot open input NAME: REASON"), when it cannot be opened or its header is cut short; an
// invalid file is read (model.Valid false) with its status.
bool BuildAnnotationsModel(const std::string& name, TAnnotationsModel& model, std::string& error);

// The text form of a valid file, or the line of an invalid one.
std::string AnnotationsText(const TAnnotationsModel& model);

// The JSON document (schema "kestrel-annotations/1"); of an invalid file only its status.
std::string AnnotationsJson(const TAnnotationsModel& model);

// "MissingTerminator", "NoTimeKeepingTAL", ... (the enumerator's name).
const char* TALStatusName(edf::TTALStatus kind);

} // namespace kestrel::tool
