#pragma once
// The row that kestrel-tool summary writes of one results file, for cohort tables: the header
// values, the artefact and Gain figures of the night and, with a hypnogram, those of each
// stage (Summarise, AddStages), written as TSV or as a JSON document.

#include "tools/kestrel-tool/Hypnogram.h"
#include "tools/kestrel-tool/ResultsFile.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace kestrel::tool {

// A figure the row does not hold (NA in the table, null in JSON).
inline constexpr double NoFigure = std::numeric_limits<double>::quiet_NaN();

// Fewer seconds than this in the piB histogram (seconds whose SU or SS is not 0) make the piB
// unreliable: the night is not complete.
inline constexpr std::int64_t MinimumPiBSeconds = 1800;

// The statistics of the seconds of one stage.
struct TStageStats {
    std::int64_t Seconds = 0;
    double ArtifactPct = NoFigure;
    double GainMedian = NoFigure, GainP10 = NoFigure, GainP90 = NoFigure;
    double EventsPerHour = NoFigure;
};

struct TSummaryRow {
    std::string File;
    TResultsFile Results;
    double Undersampling = NoFigure;
    double HFPct = NoFigure, LFPct = NoFigure, MissingPct = NoFigure, ArtifactPct = NoFigure;
    double GainMedian = NoFigure, GainP10 = NoFigure, GainP90 = NoFigure;
    std::int64_t GainEvents = -1, GainJumps = -1;
    bool Staged = false; // the stage statistics are known
    TStageStats Stages[SleepStageCount];
};

// The row of the results file, its recording searched beside it and in searchDirs. A note on
// the end of the night is in Results.EndNote.
TSummaryRow Summarise(const std::string& fileName, const std::vector<std::string>& searchDirs);

// The statistics of each stage over the seconds analysed (one stage per second).
void SummariseStages(TSummaryRow& row, const std::vector<TSleepStage>& stages);

// The stage statistics from the hypnogram file ("-": none) of a readable row; a hypnogram that
// cannot be read, or that does not cover the night, makes the night not complete (its
// problem). warnings gets those of the reading ("FILE: WARNING").
void AddStages(TSummaryRow& row, const std::string& hypnogramFile, double epochSeconds,
               TStageCodes codes, std::vector<std::string>& warnings);

// The table: a header line, then a line per row (NA for a missing value).
std::string SummaryTsv(const std::vector<TSummaryRow>& rows, bool staged);

// The document (schema "kestrel-summary/1"): an object per row, null for a missing value.
std::string SummaryJson(const std::vector<TSummaryRow>& rows, bool staged);

} // namespace kestrel::tool
