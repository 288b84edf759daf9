#pragma once
// Reading of hypnograms for the cohort tools (summary, export, plot), and their alignment with
// the seconds of a results file.
//
// A hypnogram is read from
//   - an EDF+ (or BDF+) file: its annotations, such as the Sleep-EDF hypnograms ("Sleep stage
//     W", "Sleep stage 1" .. "Sleep stage 4", "Sleep stage R", "Sleep stage ?", "Movement
//     time", each with a duration) or the annotations of the recording itself. Onsets count
//     from the file's start date and time (the sub-second start is part of the onsets). An
//     annotation without a duration lasts one epoch.
//   - a text file with a header line naming the columns onset, duration and stage (or
//     description, as in the annotation tables MNE writes), separated by tabs, commas,
//     semicolons or blanks ('#' starts a comment line; a field may be in double quotes). onset
//     is seconds from the start of the recording, a clock time "22:30:00[.5]" or a date and
//     time "2024-01-01T22:30:00[.5]" (also with a blank, and "Z" or "+00:00" after it); an
//     empty duration (or none) lasts until the next onset. Dates and times on 1970-01-01, which
//     MNE writes for annotations without a start time, count from the start of the recording.
//   - a text file of one stage label per line, one line per epoch from the start of the
//     recording.
//   - an XML file (its first character, after a byte-order mark and blanks, is '<'), read by
//     ParseHypnogramXml: an NSRR annotation file (root PSGAnnotation) or a Compumedics study
//     file (root CMPStudyConfig); onsets count from the start of the recording.
// A UTF-8 byte-order mark at the start of a text file and CR LF line ends are accepted. The
// start of a text file's onsets in seconds is the start of the results file; clock times are
// taken on the day that puts the first of them within 12 hours of the results start.
//
// Stage labels map to W, N1, N2, N3, R or ? through one table (StageOfLabel): case, blanks,
// '_' and '-' do not matter, and a prefix "sleep stage", "sleep_stage" or "stage" is dropped
// from the forms below:
//   W  : w, wake, awake
//   N1 : n1, s1, 1       (after a prefix: "Stage 1", "Sleep stage 1")
//   N2 : n2, s2, 2
//   N3 : n3, s3, 3, n4, s4, 4   (Rechtschaffen & Kales stages 3 and 4 are both N3)
//   R  : r, rem
//   ?  : ?, unscored, unknown, movement, movement time, mt, m, artifact, artefact
// A label that is a bare integer ("0", "4", "-1", also "4.0") is a stage code: the common
// numberings disagree on them (4 is REM in one and N3 in the other), so they are read only in
// the numbering the user names (TStageCodes) and a hypnogram holding them is refused without.
// Other labels map to nothing: they are counted per label (THypnogram::UnknownLabels).

#include "tools/kestrel-tool/SleepStages.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrel::tool {

// The numbering of integer stage codes.
enum class TStageCodes : std::uint8_t {
    None, // no numbering given: stage codes are refused
    AASM, // "aasm": 0 W, 1 N1, 2 N2, 3 N3, 4 R; -1 and -2 ?
    RK,   // "rk": Rechtschaffen & Kales, 0 W, 1 N1, 2 N2, 3 and 4 N3, 5 R; 6 (movement), 9, -1 ?
};

// The value of a --stage-codes option: "aasm" or "rk". False, leaving codes as it was,
// otherwise.
[[nodiscard]] bool ReadStageCodes(const std::string& text, TStageCodes& codes);

// The choices of --stage-codes with their meaning, for messages.
std::string StageCodeChoices();

// The stage a label stands for; nothing when the table has no such form, and for a stage code
// (a bare integer) that the numbering has not or when no numbering is given.
std::optional<TSleepStage> StageOfLabel(std::string_view label,
                                        TStageCodes codes = TStageCodes::None);

// True when the label is a stage code: an integer, with a sign or ".0" as may be.
bool IsStageCode(std::string_view label);

// One scored stretch, in seconds from the hypnogram's reference (THypnogram).
struct TStageSpan {
    double Onset = 0;
    double Duration = 0;
    TSleepStage Stage = TSleepStage::Unscored;
    std::string Label; // as written
};

struct THypnogram {
    enum class TReference {
        StartDateTime, // onsets count from StartDateTime
        Results,       // onsets count from the start of the results file
        ClockTime,     // onsets are seconds since midnight of the first clock time's day
    };
    TReference Reference = TReference::Results;
    double StartDateTime = 0;      // days since 1899-12-30 (with TReference::StartDateTime)
    std::vector<TStageSpan> Spans; // sorted by onset, not overlapping
    std::vector<std::pair<std::string, int>> UnknownLabels; // label, count (in first-seen order)
    std::vector<std::string> Warnings; // spans that were out of order, unknown labels
};

// Reads a hypnogram file (EDF+/BDF+, text or XML). epochSeconds: the length of a line of the
// one-label-per-line form, of an annotation without duration and of a Compumedics epoch when
// the file gives none; codes: the numbering of its stage codes (not of the XML forms'). False,
// with the reason in error, when the file cannot be read, a line or value does not parse,
// spans overlap, or it holds stage codes and codes is TStageCodes::None.
// Reading takes a time linear in the file's size.
bool ReadHypnogram(const std::string& fileName, double epochSeconds, THypnogram& hypnogram,
                   std::string& error, TStageCodes codes = TStageCodes::None);

// The value of an --epoch option: a whole text that reads as a positive, finite number of
// seconds. False, leaving seconds as it was, otherwise.
bool ReadEpochSeconds(const std::string& text, double& seconds);

// The text forms, XML included (exposed for tests).
bool ParseHypnogramText(const std::string& text, double epochSeconds, THypnogram& hypnogram,
                        std::string& error, TStageCodes codes = TStageCodes::None);

// The XML forms, which number their stages in their own way (codes is not applied to them; a
// warning says so for TStageCodes::AASM, whose numbering disagrees):
//   - NSRR (root PSGAnnotation): each ScoredEvents/ScoredEvent whose EventType is "Stages"
//     (before a '|', any case: "Stages|Stages") is a stage of Start and Duration seconds
//     (decimals allowed; Duration not negative) from the recording's start. Its EventConcept
//     "Name|code" gives the stage by the code: 0 W, 1 N1, 2 N2, 3 and 4 N3, 5 R; 6, 9, -1 and
//     "Unsure" ?; another word through the label table; other codes are labels that are no
//     stage (UnknownLabels). A stage event without Start or Duration is an error.
//   - Compumedics (root CMPStudyConfig): SleepStages/SleepStage holds one code per epoch of
//     EpochLength seconds (epochSeconds when the file has none) from the recording's start:
//     0 W, 1 N1, 2 N2, 3 and 4 N3, 5 R, any other ?.
// Other scored events (arousals, desaturations; any other EventType, and every ScoredEvent of
// a Compumedics file) are left out and counted in a warning by their EventType (Name). False,
// with the reason in error, for text that is not well-formed XML ("not well-formed XML: line
// N: ..."), another root element, a stage event as above or overlapping stages.
bool ParseHypnogramXml(const std::string& text, double epochSeconds, THypnogram& hypnogram,
                       std::string& error, TStageCodes codes = TStageCodes::None);

// The stage of each of `seconds` results seconds: the stage in force at the second's midpoint,
// ? outside the hypnogram. resultsStart: the results file's start, days since 1899-12-30.
std::vector<TSleepStage> AlignHypnogram(const THypnogram& hypnogram, double resultsStart,
                                        std::int64_t seconds);

// Why a hypnogram cannot give a night's stages, to be read after "hypnogram FILE ": it holds
// no sleep stage other than ? ("holds no sleep stage ..."), or less than half of the `seconds`
// results seconds fall in its stages ("covers 0 of 28800 s: it starts 3 days after the
// recording starts"). Empty when it covers at least half of them.
std::string HypnogramCoverageProblem(const THypnogram& hypnogram, double resultsStart,
                                     std::int64_t seconds);

// The stage of each of `seconds` results seconds from the start resultsStart, read from the
// hypnogram file (ReadHypnogram, then AlignHypnogram), for export and plot. warnings gets those
// of the reading ("FILE: WARNING") and the coverage problem ("hypnogram FILE PROBLEM"). False,
// with the reason in error, when the file cannot be read as a hypnogram.
bool ReadNightStages(const std::string& fileName, double epochSeconds, TStageCodes codes,
                     double resultsStart, std::int64_t seconds, std::vector<TSleepStage>& stages,
                     std::vector<std::string>& warnings, std::string& error);

// ReadNightStages for a command of kestrel-tool: the warnings go to stderr as
// "kestrel-tool COMMAND: warning: …"; false, with `error` as "hypnogram FILE: reason", when the
// hypnogram cannot be read.
bool ReadCommandStages(const char* command, const std::string& fileName, double epochSeconds,
                       TStageCodes codes, double resultsStart, std::int64_t seconds,
                       std::vector<TSleepStage>& stages, std::string& error);

namespace detail {
// A number written with '.', the whole text, finite; nothing otherwise.
std::optional<double> Number(std::string_view text);

// The text without the blanks, tabs and line ends around it.
std::string TrimBlanks(std::string_view text);

// Sorts the spans by onset (with a warning when they were not in order) and checks that none
// overlaps the next (then false with the message in error). Fills the unknown-label warning
// (naming the first ten labels and the count of the others).
bool FinishHypnogram(THypnogram& hypnogram, std::string& error);
} // namespace detail

} // namespace kestrel::tool
