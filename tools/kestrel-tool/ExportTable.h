#pragma once
// The table kestrel-tool export writes of one night of a results file: per second its time of
// day, its number, the physical value of every results signal, the powers in the input's unit
// squared (when the recording is known) and the stage (with a hypnogram). Built once
// (BuildExportTable), written as delimited text (TSV, CSV) or as a JSON array of objects.

#include "tools/kestrel-tool/ResultsFile.h"
#include "tools/kestrel-tool/SleepStages.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kestrel::tool {

struct TExportTable {
    const TResultsTraces* Traces = nullptr; // read with the codes
    std::int64_t StartSeconds = 0;          // of second 0, whole seconds since 1899-12-30
    double PowerFactor = 0; // analysis scale to the input's unit squared; 0: no such columns
    std::vector<TSleepStage> Stages; // one per second, or none
    std::vector<std::string> Names;  // the columns
};

// The table of the night of results (read with the codes, with a valid start date and time);
// the power columns are named after unit.
TExportTable BuildExportTable(const TResultsFile& results, double powerFactor,
                              const std::string& unit, std::vector<TSleepStage> stages);

// The cells of one second, one per column.
std::vector<std::string> ExportCells(const TExportTable& table, std::int64_t second);

// A header line of the column names, then a line per second; cells separated by separator.
std::string ExportDelimited(const TExportTable& table, char separator);

// [{"time": "...", "seconds": 0, ...}, ...], one object per line; the time and the stage are
// texts, the other cells numbers.
std::string ExportJson(const TExportTable& table);

// The column name of a power in the input's unit squared: "ssp" and "uV" give "ssp_uV2".
// Letters and digits of the unit are kept, anything else becomes '_' (an empty unit: "unit").
std::string PowerColumnName(std::string_view name, const std::string& unit);

} // namespace kestrel::tool
