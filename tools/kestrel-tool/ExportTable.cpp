// The table of kestrel-tool export and its two written forms.

#include "tools/kestrel-tool/ExportTable.h"

#include "analysis/uResultsLayout.h"
#include "tools/kestrel-tool/ToolTexts.h"

#include <charconv>
#include <cmath>

namespace kestrel::tool {

namespace {

namespace results = analysis::results;

// Turns the decoded traces of a results file into named columns and per-second rows, then writes
// them as delimited text or JSON. BuildExportTable fixes the column names once and ExportCells
// makes each row on demand for both writers, so the two must add their columns in the same order
// and under the same conditions. The table only points at the traces, so the results file has to
// outlive it. Numbers are written by to_chars, which ignores the locale and gives the shortest
// text that reads back as the same double.
std::string Shortest(double value) {
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return ec == std::errc() ? std::string(buffer, end) : std::string("NA");
}

// "2024-01-01T23:00:00" of a whole number of seconds since 1899-12-30, "NA" when its day is no
// calendar date.
std::string IsoTime(std::int64_t seconds) {
    const std::string text = SecondsDateTimeText(seconds);
    return text.empty() ? std::string("NA") : text;
}

// The name list and the cells both pick the extra power columns with this test, which keeps them
// aligned.
bool IsPower(int signal) {
    return results::SignalCoding(signal) == results::TSignalCoding::LogFloat;
}

} // namespace

std::string PowerColumnName(std::string_view name, const std::string& unit) {
    std::string suffix;
    // Works byte by byte, so a unit character of two UTF-8 bytes gives two underscores.
    for (const char c : unit)
        suffix +=
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ? c : '_';
    return std::string(name) + "_" + (suffix.empty() ? std::string("unit") : suffix) + "2";
}

TExportTable BuildExportTable(const TResultsFile& resultsFile, double powerFactor,
                              const std::string& unit, std::vector<TSleepStage> stages) {
    TExportTable table;
    table.Traces = &resultsFile.Traces;
    // The start is in days. Rounding keeps a product just under a whole second, such as
    // 82799.9999999, from losing that second.
    table.StartSeconds =
        static_cast<std::int64_t>(std::llround(resultsFile.Header.StartDateTime * 86400));
    table.PowerFactor = powerFactor;
    table.Stages = std::move(stages);
    table.Names = {"time", "seconds"};
    for (const auto name : results::ExportNames)
        table.Names.emplace_back(name);
    // A factor of 0 leaves these columns out; ExportCells repeats the same test and signal loop.
    if (powerFactor > 0)
        for (int s = 0; s < ResultsSignalCount; ++s)
            if (IsPower(s))
                table.Names.push_back(
                    PowerColumnName(results::ExportNames[static_cast<std::size_t>(s)], unit));
    if (!table.Stages.empty())
        table.Names.emplace_back("stage");
    return table;
}

std::vector<std::string> ExportCells(const TExportTable& table, std::int64_t second) {
    const auto& t = *table.Traces;
    // There is no range check: second must lie from 0 to Traces->Seconds - 1, and a non-empty
    // Stages needs an entry for it.
    const auto i = static_cast<std::size_t>(second);
    std::vector<std::string> cells{IsoTime(table.StartSeconds + second), std::to_string(second)};
    for (int s = 0; s < ResultsSignalCount; ++s) {
        const auto signal = static_cast<std::size_t>(s);
        cells.push_back(Shortest(PhysicalValue(t.Scaling[signal], t.Codes[signal][i])));
    }
    if (table.PowerFactor > 0)
        for (int s = 0; s < ResultsSignalCount; ++s) {
            if (!IsPower(s))
                continue;
            const auto signal = static_cast<std::size_t>(s);
            cells.push_back(
                Shortest(PhysicalValue(t.Scaling[signal], t.Codes[signal][i]) / table.PowerFactor));
        }
    if (!table.Stages.empty())
        cells.emplace_back(SleepStageName(table.Stages[i]));
    return cells;
}

std::string ExportDelimited(const TExportTable& table, char separator) {
    const std::int64_t seconds = table.Traces->Seconds;
    std::string out;
    // An estimate of 200 bytes a row that saves repeated growth; longer rows still fit.
    out.reserve(static_cast<std::size_t>(seconds) * 200 + 256);
    auto addLine = [&out, separator](const std::vector<std::string>& cells) {
        for (std::size_t c = 0; c < cells.size(); ++c)
            out += (c ? std::string(1, separator) : std::string()) + cells[c];
        out += '\n';
    };
    addLine(table.Names);
    for (std::int64_t k = 0; k < seconds; ++k)
        addLine(ExportCells(table, k));
    return out;
}

std::string ExportJson(const TExportTable& table) {
    const std::int64_t seconds = table.Traces->Seconds;
    const auto& names = table.Names;
    std::string out;
    out.reserve(static_cast<std::size_t>(seconds) * 200 + 256);
    out += "[";
    for (std::int64_t k = 0; k < seconds; ++k) {
        const std::vector<std::string> cells = ExportCells(table, k);
        out += k ? ",\n {" : "\n {";
        for (std::size_t c = 0; c < cells.size(); ++c) {
            // Column 0 and the column named "stage" are quoted, the other cells are written bare.
            const bool text = c == 0 || names[c] == "stage";
            out += (c ? ", \"" : "\"") + names[c] +
                   "\": " + (text ? "\"" + cells[c] + "\"" : cells[c]);
        }
        out += "}";
    }
    // Without any seconds the result is "[]" on one line.
    out += seconds > 0 ? "\n]\n" : "]\n";
    return out;
}

} // namespace kestrel::tool
