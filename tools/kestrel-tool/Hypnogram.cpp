// Reading of hypnograms and their alignment with the seconds of a results file.

#include "tools/kestrel-tool/Hypnogram.h"

#include "common/udSafeFile.h"
#include "common/udStr.h"
#include "edf/uEDF.h"
#include "edf/uEDFTools.h"
#include "tools/kestrel-tool/ResultsFile.h"
#include "tools/kestrel-tool/XmlReader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>
#include <fstream>
#include <sstream>
#include <unordered_map>

namespace kestrel::tool {

using detail::Number;
using detail::TrimBlanks;

namespace {

// Reads sleep stages from XML, a table, a plain list of labels or EDF/BDF annotations and lays
// them onto the seconds of a recording. ReadHypnogram recognises the format, the readers here pass
// each onset, duration and label to a TSpanCollector, and FinishHypnogram sorts the spans and
// refuses overlaps. That must happen before AlignHypnogram or HypnogramCoverageProblem, which walk
// the spans once in order. Onsets stay in the file's own time; Reference says what they count
// from, and HypnogramOffset converts that to results seconds.
constexpr double SecondsPerDay = 86400;
// Onsets and ends closer than this are the same instant (the TAL resolution is far finer than
// any scoring).
constexpr double Tolerance = 1e-6;

// Lower case without blanks, '_' and '-', and without a leading "sleepstage" or "stage".
std::string LabelKey(std::string_view label) {
    // "Sleep stage W", "SLEEP-STAGE_W" and "Stage W" all end up as "w".
    std::string key;
    for (const char c : common::LowerCase(label))
        if (c != ' ' && c != '\t' && c != '_' && c != '-')
            key += c;
    // The size test keeps a label that is nothing but the prefix: "Stage" stays "stage" instead of
    // becoming an empty key. Only one prefix is removed.
    for (const std::string_view prefix : {"sleepstage", "stage"})
        if (key.rfind(prefix, 0) == 0 && key.size() > prefix.size()) {
            key.erase(0, prefix.size());
            break;
        }
    return key;
}

// Days from 1899-12-30 to the given date (proleptic Gregorian calendar).
double DaysOfDate(int year, int month, int day) {
    // Years are counted from March, which puts the leap day at the end; January and February
    // belong to the year before. For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe
    // 135080, so daysSince1970 is 584388 + 135080 - 719468 = 0 and the result is 25569.
    const int y = year - (month <= 2 ? 1 : 0);
    // Integer division truncates toward zero, so 399 is taken off a negative year to round down
    // and keep yoe within 0 to 399.
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;
    const int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const long daysSince1970 = static_cast<long>(era) * 146097 + doe - 719468;
    return static_cast<double>(daysSince1970 + 25569);
}

// "HH:MM[:SS[.fff]]" as seconds since midnight; nothing when it does not parse.
std::optional<double> ClockSeconds(std::string_view text) {
    int hours = 0, minutes = 0;
    double seconds = 0;
    const auto first = text.find(':');
    if (first == std::string_view::npos)
        return std::nullopt;
    const auto second = text.find(':', first + 1);
    // A part must be used up to its last character, so "12x" and an empty part are both refused.
    auto whole = [](std::string_view part, int& value) {
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        return ec == std::errc() && end == part.data() + part.size() && !part.empty();
    };
    if (!whole(text.substr(0, first), hours) ||
        !whole(text.substr(first + 1, second == std::string_view::npos ? std::string_view::npos
                                                                       : second - first - 1),
               minutes))
        return std::nullopt;
    if (second != std::string_view::npos) {
        const auto s = Number(text.substr(second + 1));
        // The limit is 61 and not 60, so that a leap second such as 23:59:60 still parses.
        if (!s || *s < 0 || *s >= 61)
            return std::nullopt;
        seconds = *s;
    }
    // from_chars accepts a minus sign, hence the lower bounds. "24:00" is refused, while
    // "23:30:15" gives 82800 + 1800 + 15 = 84615.
    if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59)
        return std::nullopt;
    return hours * 3600.0 + minutes * 60.0 + seconds;
}

// An onset: seconds, a clock time or a date and time. The kind says which it was.
enum class TOnsetKind { Seconds, Clock, DateTime };

// Tries the forms in a fixed order: a plain number, then a date and time, then a clock time.
// "2330" is therefore 2330 seconds and not half past eleven. The kind is set only together with a
// value, and the caller needs it because the number alone does not tell what it counts from.
std::optional<double> ParseOnset(std::string_view text, TOnsetKind& kind) {
    if (const auto seconds = Number(text)) {
        kind = TOnsetKind::Seconds;
        return seconds;
    }
    // "YYYY-MM-DDTHH:MM:SS" or "YYYY-MM-DD HH:MM:SS": seconds since 1899-12-30.
    if (text.size() > 11 && text[4] == '-' && text[7] == '-' &&
        (text[10] == 'T' || text[10] == ' ')) {
        int year = 0, month = 0, day = 0;
        const auto part = [](std::string_view p, int& v) {
            const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
            return ec == std::errc() && end == p.data() + p.size();
        };
        if (!part(text.substr(0, 4), year) || !part(text.substr(5, 2), month) ||
            !part(text.substr(8, 2), day) || month < 1 || month > 12 || day < 1 || day > 31)
            return std::nullopt;
        // A UTC mark after the time changes nothing: the clock times of EDF headers and of the
        // tables written from them are the same.
        std::string_view time = text.substr(11);
        if (time.size() > 1 && time.back() == 'Z')
            time.remove_suffix(1);
        else if (time.size() > 6 && time.substr(time.size() - 6) == "+00:00")
            time.remove_suffix(6);
        const auto clock = ClockSeconds(time);
        if (!clock)
            return std::nullopt;
        kind = TOnsetKind::DateTime;
        // "2024-01-01 23:00:00" is day 45292, so the result is 45292 * 86400 + 82800 = 3913311600.
        return DaysOfDate(year, month, day) * SecondsPerDay + *clock;
    }
    if (const auto clock = ClockSeconds(text)) {
        kind = TOnsetKind::Clock;
        return clock;
    }
    return std::nullopt;
}

// A label as a message shows it: at most 40 characters.
std::string Shown(const std::string& label) {
    return label.size() <= 40 ? label : label.substr(0, 40) + "...";
}

std::string Seconds(double value) {
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return ec == std::errc() ? std::string(buffer, end) : std::string("?");
}

// Collects the spans of a hypnogram as they are read: labels that are no stage are counted
// per label (through an index, so that many distinct ones take linear time), stage codes
// without a numbering are counted for the refusal.
class TSpanCollector {
public:
    // Keeps a reference, so the hypnogram must outlive the collector. Its UnknownLabels should be
    // empty at this point, because m_UnknownIndex starts empty and would not know of earlier
    // entries.
    TSpanCollector(THypnogram& hypnogram, TStageCodes codes)
        : m_Hypnogram(hypnogram), m_Codes(codes) {}

    // Each label goes one of three ways: a number without a numbering is counted for Check, a
    // label StageOfLabel does not know is tallied, and the rest become spans. Nothing is refused
    // here, so that Check can report the full count.
    void Add(double onset, double duration, const std::string& label) {
        if (m_Codes == TStageCodes::None && IsStageCode(label)) {
            if (std::find(m_UnreadCodes.begin(), m_UnreadCodes.end(), label) ==
                m_UnreadCodes.end()) {
                // Five distinct codes are kept as examples, which also bounds the search above; a
                // sixth only sets m_MoreCodes.
                if (m_UnreadCodes.size() < 5)
                    m_UnreadCodes.push_back(label);
                else
                    m_MoreCodes = true;
            }
            ++m_UnreadCodeCount;
            return;
        }
        const auto stage = StageOfLabel(label, m_Codes);
        if (!stage) {
            auto& unknown = m_Hypnogram.UnknownLabels;
            // A new label is stored with the index it is about to get in UnknownLabels, which is
            // why the size is taken before the entry is added. For a known label the existing
            // index comes back and its count goes up.
            const auto [entry, added] = m_UnknownIndex.try_emplace(label, unknown.size());
            if (added)
                unknown.emplace_back(label, 1);
            else
                ++unknown[entry->second].second;
            return;
        }
        m_Hypnogram.Spans.push_back({onset, duration, *stage, label});
    }

    // False, with the refusal in error, when stage codes were read without a numbering.
    [[nodiscard]] bool Check(std::string& error) const {
        // A single unread code refuses the whole hypnogram, even if other labels gave spans, since
        // a night with those stages missing would look like a scored one.
        if (m_UnreadCodeCount == 0)
            return true;
        std::string examples;
        for (const auto& code : m_UnreadCodes)
            examples += (examples.empty() ? "\"" : ", \"") + code + "\"";
        error = std::to_string(m_UnreadCodeCount) + " stages are numbers (" + examples +
                (m_MoreCodes ? ", ..." : "") +
                "), whose meaning depends on the numbering; name it with " + StageCodeChoices();
        return false;
    }

private:
    THypnogram& m_Hypnogram;
    TStageCodes m_Codes;
    std::unordered_map<std::string, std::size_t> m_UnknownIndex; // label -> UnknownLabels index
    std::vector<std::string> m_UnreadCodes;                      // the first few, for the message
    std::int64_t m_UnreadCodeCount = 0;
    bool m_MoreCodes = false; // more distinct codes than m_UnreadCodes holds
};

// Fields of a table line: by tab, else ',' or ';', else runs of blanks (then the fields after
// the last column belong to it, as a stage label may hold blanks).
std::vector<std::string> SplitLine(const std::string& line, char separator, std::size_t columns) {
    std::vector<std::string> fields;
    if (separator != ' ') {
        // A field in double quotes may hold the separator; "" in it is one quote.
        std::string field;
        // wasQuoted outlives the closing quote up to the next separator, so that the field is not
        // trimmed and blanks after the quote are dropped. The line "a, ""b""",2 gives the two
        // fields a, "b" and 2.
        bool quoted = false, wasQuoted = false;
        for (std::size_t i = 0; i < line.size(); ++i) {
            const char c = line[i];
            if (quoted) {
                if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                    field += '"';
                    ++i;
                } else if (c == '"') {
                    quoted = false;
                } else {
                    field += c;
                }
            } else if (c == '"' && TrimBlanks(field).empty() && !wasQuoted) {
                // Only blanks may stand before an opening quote, and they are discarded; a quote
                // in the middle of plain text is kept as an ordinary character.
                field.clear();
                quoted = wasQuoted = true;
            } else if (c == separator) {
                fields.push_back(wasQuoted ? field : TrimBlanks(field));
                field.clear();
                wasQuoted = false;
            } else if (!(wasQuoted && (c == ' ' || c == '\t'))) {
                field += c;
            }
        }
        // No separator follows the last field, so it is added here. A line that ends in a
        // separator thus gets an empty last field, and an empty line gives one empty field.
        fields.push_back(wasQuoted ? field : TrimBlanks(field));
        return fields;
    }
    std::istringstream in(line);
    std::string field;
    while (in >> field) {
        // With three columns, "0 30 Sleep stage W" gives "0", "30" and "Sleep stage W". The header
        // is split with columns 0, which joins nothing.
        if (columns > 0 && fields.size() == columns)
            fields.back() += " " + field;
        else
            fields.push_back(field);
    }
    return fields;
}

// The columns of a table by the names of its header line (-1: none). MNE's annotation tables
// name the label "description".
struct TTableColumns {
    int Onset = -1, Duration = -1, Stage = -1;
};

// Names must match as a whole, in either case, and other columns are ignored. When a name occurs
// twice the later column is used.
TTableColumns FindColumns(const std::vector<std::string>& names) {
    TTableColumns columns;
    int description = -1;
    for (std::size_t c = 0; c < names.size(); ++c) {
        const std::string name = common::LowerCase(names[c]);
        if (name == "onset")
            columns.Onset = static_cast<int>(c);
        else if (name == "duration")
            columns.Duration = static_cast<int>(c);
        else if (name == "stage")
            columns.Stage = static_cast<int>(c);
        else if (name == "description")
            description = static_cast<int>(c);
    }
    // A "stage" column wins over "description" wherever the two stand.
    if (columns.Stage < 0)
        columns.Stage = description;
    return columns;
}

// A parsed line whose onset is still as written, before ResolveOnsets. Line is kept so that
// CollectRows can name it in an error.
struct TTableRow {
    int Line;
    double Onset;
    std::optional<double> Duration; // none: until the next onset
    std::string Label;
};

// One line of the table into row; kind is the onsets' kind so far (all must be of one).
// False, with the reason in error ("line N: ..."), when the line does not parse.
bool ParseRow(int number, const std::vector<std::string>& fields, const TTableColumns& columns,
              std::optional<TOnsetKind>& kind, TTableRow& row, std::string& error) {
    // A column that does not exist or a line that is too short gives an empty text. For the onset
    // and the stage that is an error, for the duration it means none was given.
    auto field = [&](int column) {
        return column >= 0 && static_cast<std::size_t>(column) < fields.size()
                   ? fields[static_cast<std::size_t>(column)]
                   : std::string();
    };
    const std::string where = "line " + std::to_string(number) + ": ";
    TOnsetKind thisKind = TOnsetKind::Seconds;
    const auto onset = ParseOnset(field(columns.Onset), thisKind);
    if (!onset) {
        error = where + "the onset \"" + field(columns.Onset) +
                "\" is neither seconds, a clock time nor a date and time";
        return false;
    }
    // The first row sets the kind. Later ones must agree, because ResolveOnsets shifts all rows by
    // one rule.
    if (kind && *kind != thisKind) {
        error = where + "the onsets mix seconds, clock times and dates";
        return false;
    }
    kind = thisKind;
    std::optional<double> duration;
    const std::string durationText = field(columns.Duration);
    // Without a duration the row stays open, and CollectRows ends it at the next onset.
    if (!durationText.empty() && common::LowerCase(durationText) != "na") {
        duration = Number(durationText);
        if (!duration || *duration < 0) {
            error = where + "the duration \"" + durationText + "\" is not a number of seconds";
            return false;
        }
    }
    const std::string label = field(columns.Stage);
    if (label.empty()) {
        error = where + "no stage";
        return false;
    }
    row = {number, *onset, duration, label};
    return true;
}

// What the onsets of the rows count from, by their kind; clock times that fall back by more
// than 12 hours have passed midnight, and dates on the first day of 1970 are seconds since the
// start of the recording written as a date (MNE's form for annotations without a start time).
void ResolveOnsets(std::vector<TTableRow>& rows, std::optional<TOnsetKind> kind,
                   THypnogram& hypnogram) {
    if (kind == TOnsetKind::Clock) {
        // day grows by 86400 at each midnight. The previous row is already shifted, so resolved
        // times are compared: 23:59:30 (86370) followed by 00:00:00 (0) lies below 86370 - 43200,
        // and 0 becomes 86400. A smaller step back is left alone here, and FinishHypnogram sorts
        // it.
        double day = 0;
        for (std::size_t i = 1; i < rows.size(); ++i) {
            if (rows[i].Onset + day < rows[i - 1].Onset - SecondsPerDay / 2)
                day += SecondsPerDay;
            rows[i].Onset += day;
        }
        hypnogram.Reference = THypnogram::TReference::ClockTime;
    } else if (kind == TOnsetKind::DateTime &&
               std::floor(rows.front().Onset / SecondsPerDay) == DaysOfDate(1970, 1, 1)) {
        // The first row alone decides this. 00:00:30 on that day becomes 30, and a row dated 2
        // January 1970 comes out above 86400, as it should in a recording longer than a day.
        for (auto& row : rows)
            row.Onset -= DaysOfDate(1970, 1, 1) * SecondsPerDay;
        hypnogram.Reference = THypnogram::TReference::Results;
    } else if (kind == TOnsetKind::DateTime) {
        hypnogram.Reference = THypnogram::TReference::StartDateTime;
        // The onsets already count from the zero of the date-times, so the start is 0 and
        // HypnogramOffset turns the whole results start into seconds.
        hypnogram.StartDateTime = 0;
    } else {
        hypnogram.Reference = THypnogram::TReference::Results;
    }
}

// The rows as spans; a row without a duration lasts until the next later onset. False, with
// the reason in error, for a row that has neither.
bool CollectRows(const std::vector<TTableRow>& rows, TSpanCollector& collector,
                 std::string& error) {
    // The neighbour in the file is what counts, before any sorting. With onsets 0, 30 and 60 and
    // no durations, the first two rows last 30 s each, and the third is refused because nothing
    // ends it.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        double duration = 0;
        if (rows[i].Duration) {
            duration = *rows[i].Duration;
        } else if (i + 1 < rows.size() && rows[i + 1].Onset > rows[i].Onset) {
            duration = rows[i + 1].Onset - rows[i].Onset;
        } else {
            error = "line " + std::to_string(rows[i].Line) +
                    ": no duration, and no later onset that would end it";
            return false;
        }
        collector.Add(rows[i].Onset, duration, rows[i].Label);
    }
    return true;
}

// Needs at least one line, the header, and expects blank lines to be gone. A header without rows
// is no error here; it leaves the hypnogram without spans.
bool ParseTable(const std::vector<std::pair<int, std::string>>& lines, THypnogram& hypnogram,
                TSpanCollector& collector, std::string& error) {
    const std::string& header = lines[0].second;
    // The header alone decides the separator, and a tab outranks a comma, a comma a semicolon. A
    // tab-separated table may therefore hold commas in its labels.
    const char separator = header.find('\t') != std::string::npos  ? '\t'
                           : header.find(',') != std::string::npos ? ','
                           : header.find(';') != std::string::npos ? ';'
                                                                   : ' ';
    const auto names = SplitLine(header, separator, 0);
    const TTableColumns columns = FindColumns(names);
    std::vector<TTableRow> rows;
    std::optional<TOnsetKind> kind;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto& [number, line] = lines[i];
        TTableRow row;
        // The number of header names tells SplitLine where the last column begins when the fields
        // are separated by blanks.
        if (!ParseRow(number, SplitLine(line, separator, names.size()), columns, kind, row, error))
            return false;
        rows.push_back(std::move(row));
    }
    // This waits until every row is read: the passing of midnight shows only between neighbours,
    // and CollectRows takes missing durations from the differences of resolved onsets.
    ResolveOnsets(rows, kind, hypnogram);
    return CollectRows(rows, collector, error);
}

// Passes the annotations with a text to the collector, with onsets counted from the start in the
// header. The caller still has to run Check and FinishHypnogram.
bool ReadEdfHypnogram(const std::string& fileName, double epochSeconds, THypnogram& hypnogram,
                      TSpanCollector& collector, std::string& error) {
    edf::TEDFplusFile file;
    try {
        file.SetFileName(fileName);
        // These settings have to be in place before Open, because the annotations are read while
        // opening.
        file.SetReadOnly(true);
        file.SetStrictChecking(false);
        file.SetAnnotationReadMode(edf::TAnnotationReadMode::WhileOpening);
        file.Open();
    } catch (const std::exception& e) {
        error = std::string("cannot open: ") + e.what();
        return false;
    }
    // Opening need not throw for a header that is cut short, so this is asked separately.
    if (const std::string cut = edf::HeaderCutText(file); !cut.empty()) {
        error = "cannot open: " + cut;
        return false;
    }
    const double start = file.FileInfo().StartDateTime();
    // Without a start the onsets could not be placed against the results, so the file is refused.
    if (!std::isfinite(start)) {
        error = "no valid start date and time in its header";
        return false;
    }
    hypnogram.Reference = THypnogram::TReference::StartDateTime;
    hypnogram.StartDateTime = start;
    auto& list = file.Annotations();
    for (bool ok = list.First(); ok; ok = list.Next()) {
        const auto* a = list.Current();
        // Time-keeping annotations have no text.
        if (TrimBlanks(a->Text()).empty())
            continue;
        const double duration = static_cast<double>(a->Duration());
        // An annotation without a positive duration is taken to last one epoch.
        collector.Add(static_cast<double>(a->Onset()), duration > 0 ? duration : epochSeconds,
                      TrimBlanks(a->Text()));
    }
    return true;
}

} // namespace

// Accepts a whole number with an optional sign and a fraction of zeros only: "3", "-1" and "4.0"
// are codes, while "4.5", "N2" and a lone "-" are not.
bool IsStageCode(std::string_view label) {
    const std::string text = TrimBlanks(label);
    std::string_view rest = text;
    if (!rest.empty() && (rest[0] == '-' || rest[0] == '+'))
        rest.remove_prefix(1);
    // The result is 0 when the text does not begin with a digit, and npos when digits are all
    // there is.
    const auto digits = rest.find_first_not_of("0123456789");
    if (digits == 0 || rest.empty())
        return false;
    if (digits == std::string_view::npos)
        return true;
    // "4.0", as a table of floating-point numbers writes the codes.
    return rest[digits] == '.' && rest.find_first_not_of('0', digits + 1) == std::string_view::npos;
}

// Takes the names in either case and leaves codes as it was when the name is unknown.
bool ReadStageCodes(const std::string& text, TStageCodes& codes) {
    const std::string name = common::LowerCase(text);
    if (name == "aasm")
        codes = TStageCodes::AASM;
    else if (name == "rk")
        codes = TStageCodes::RK;
    else
        return false;
    return true;
}

// Used in the refusal of unnumbered codes. The lists repeat the switch in StageOfLabel and must
// change together with it.
std::string StageCodeChoices() {
    return "--stage-codes aasm (0 W, 1 N1, 2 N2, 3 N3, 4 R; -1 and -2 ?) or --stage-codes rk "
           "(Rechtschaffen & Kales: 0 W, 1 N1, 2 N2, 3 and 4 N3, 5 R; 6, 9 and -1 ?)";
}

// Numbers are read by the chosen numbering and other labels by the table of keys. No value means
// the label is no stage, which differs from Unscored, a stretch known to have no stage.
std::optional<TSleepStage> StageOfLabel(std::string_view label, TStageCodes codes) {
    if (IsStageCode(label)) {
        const std::string text = TrimBlanks(label);
        int code = 0;
        // from_chars takes a minus sign but no plus, so the plus is skipped. It stops at the point
        // of "4.0" and leaves 4.
        const char* first = text.data() + (text[0] == '+' ? 1 : 0);
        std::from_chars(first, text.data() + text.size(), code);
        switch (codes) {
        case TStageCodes::None:
            return std::nullopt;
        case TStageCodes::AASM:
            // The code is the index into the array, so the range test has to come before it.
            if (code >= 0 && code <= 4)
                return std::array{TSleepStage::W, TSleepStage::N1, TSleepStage::N2, TSleepStage::N3,
                                  TSleepStage::R}[static_cast<std::size_t>(code)];
            if (code == -1 || code == -2)
                return TSleepStage::Unscored;
            return std::nullopt;
        case TStageCodes::RK:
            // Here 3 and 4 both give N3 and 5 is R, while in the other numbering 4 is R. This is
            // why bare numbers are not read without a named numbering.
            if (code >= 0 && code <= 5)
                return std::array{
                    TSleepStage::W,  TSleepStage::N1, TSleepStage::N2,
                    TSleepStage::N3, TSleepStage::N3, TSleepStage::R}[static_cast<std::size_t>(
                    code)];
            if (code == 6 || code == 9 || code == -1)
                return TSleepStage::Unscored;
            return std::nullopt;
        }
        return std::nullopt;
    }
    // Keys must be written as LabelKey leaves them, in lower case without blanks, '_' or '-', or
    // they can never match: "Movement time" is found as "movementtime". The digit keys serve
    // labels such as "Stage 2", since bare numbers have been dealt with above.
    static const struct {
        const char* Key;
        TSleepStage Stage;
    } table[] = {
        {"w", TSleepStage::W},
        {"wake", TSleepStage::W},
        {"awake", TSleepStage::W},
        {"n1", TSleepStage::N1},
        {"s1", TSleepStage::N1},
        {"1", TSleepStage::N1},
        {"n2", TSleepStage::N2},
        {"s2", TSleepStage::N2},
        {"2", TSleepStage::N2},
        {"n3", TSleepStage::N3},
        {"s3", TSleepStage::N3},
        {"3", TSleepStage::N3},
        {"n4", TSleepStage::N3},
        {"s4", TSleepStage::N3},
        {"4", TSleepStage::N3},
        {"r", TSleepStage::R},
        {"rem", TSleepStage::R},
        {"?", TSleepStage::Unscored},
        {"unscored", TSleepStage::Unscored},
        {"unknown", TSleepStage::Unscored},
        {"movement", TSleepStage::Unscored},
        {"movementtime", TSleepStage::Unscored},
        {"mt", TSleepStage::Unscored},
        {"m", TSleepStage::Unscored},
        {"artifact", TSleepStage::Unscored},
        {"artefact", TSleepStage::Unscored},
    };
    const std::string key = LabelKey(label);
    for (const auto& row : table)
        if (key == row.Key)
            return row.Stage;
    return std::nullopt;
}

// Tells XML, a table and a plain list apart by content. A table brings its own times and does not
// use epochSeconds, whereas a plain list takes each onset from the position of its line.
bool ParseHypnogramText(const std::string& text, double epochSeconds, THypnogram& hypnogram,
                        std::string& error, TStageCodes codes) {
    if (LooksLikeXml(text))
        return ParseHypnogramXml(text, epochSeconds, hypnogram, error, codes);
    // Resets a reused object first, so that earlier spans, warnings and label counts do not mix
    // with the new ones.
    hypnogram = THypnogram{};
    error.clear();
    TSpanCollector collector(hypnogram, codes);
    std::vector<std::pair<int, std::string>> lines; // line number, text (comments left out)
    {
        // A UTF-8 byte-order mark is no part of the first line.
        const std::string_view bom = "\xef\xbb\xbf";
        std::istringstream in(text.rfind(bom, 0) == 0 ? text.substr(bom.size()) : text);
        std::string line;
        int number = 0;
        while (std::getline(in, line)) {
            // Comment lines are counted as well, so errors name the line as an editor shows it.
            ++number;
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            const std::string trimmed = TrimBlanks(line);
            if (!trimmed.empty() && trimmed[0] == '#')
                continue;
            // The line is kept untrimmed, because a tab at either end marks an empty field of a
            // table.
            lines.emplace_back(number, line);
        }
        // Blank lines at the end are no epochs.
        while (!lines.empty() && TrimBlanks(lines.back().second).empty())
            lines.pop_back();
    }
    if (lines.empty()) {
        error = "no stages";
        return false;
    }
    // A header line naming onset and stage: the table form.
    const std::string header = common::LowerCase(lines[0].second);
    // A first line without these words is taken as the first epoch's label.
    const bool table = header.find("onset") != std::string::npos &&
                       (header.find("stage") != std::string::npos ||
                        header.find("description") != std::string::npos);
    if (table) {
        // Blank lines do no harm in a table, where each row has its own onset. In the plain list
        // below they are an error, since skipping one would move all later epochs.
        std::vector<std::pair<int, std::string>> rows;
        for (const auto& line : lines)
            if (!TrimBlanks(line.second).empty())
                rows.push_back(line);
        if (!ParseTable(rows, hypnogram, collector, error))
            return false;
    } else {
        // Written as a negated comparison so that not-a-number is refused too.
        if (!(epochSeconds > 0) || !std::isfinite(epochSeconds)) {
            error = "the epoch length must be a positive number of seconds";
            return false;
        }
        hypnogram.Reference = THypnogram::TReference::Results;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const std::string label = TrimBlanks(lines[i].second);
            if (label.empty()) {
                error = "line " + std::to_string(lines[i].first) +
                        ": empty (one stage per epoch is expected on every line)";
                return false;
            }
            // With epochs of 30 s the third label, i = 2, covers 60 to 90 s.
            collector.Add(static_cast<double>(i) * epochSeconds, epochSeconds, label);
        }
    }
    // Unread codes are reported ahead of overlaps, and spans are sorted only when Check has
    // passed.
    return collector.Check(error) && detail::FinishHypnogram(hypnogram, error);
}

bool ReadHypnogram(const std::string& fileName, double epochSeconds, THypnogram& hypnogram,
                   std::string& error, TStageCodes codes) {
    hypnogram = THypnogram{};
    error.clear();
    if (const std::string problem = common::InputFileProblem(fileName); !problem.empty()) {
        error = problem;
        return false;
    }
    std::ifstream in(fileName, std::ios::binary);
    // An EDF header starts with the version "0" and seven blanks, a BDF header with 0xFF and
    // "BIOSEMI": such a file (a whole recording, perhaps) is read through the EDF library, and
    // only its first bytes here.
    std::string text(8, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A file shorter than eight bytes puts the stream in the fail state, which is no error here.
    // The text is cut to what was read, and only bad() is tested afterwards.
    text.resize(static_cast<std::size_t>(in.gcount()));
    // The second literal is split after \xff because the hexadecimal escape would otherwise take
    // the B of BIOSEMI as another digit.
    const bool edf = text == "0       " || text == "\xff"
                                                   "BIOSEMI";
    if (!edf && !in.bad()) {
        std::ostringstream rest;
        // Continues behind the bytes already read. Going through the buffer works even when a
        // short first read has set the fail state.
        rest << in.rdbuf();
        text += rest.str();
    }
    if (in.bad()) {
        error = "cannot read";
        return false;
    }
    if (!edf)
        return ParseHypnogramText(text, epochSeconds, hypnogram, error, codes);
    TSpanCollector collector(hypnogram, codes);
    if (!ReadEdfHypnogram(fileName, epochSeconds, hypnogram, collector, error))
        return false;
    return collector.Check(error) && detail::FinishHypnogram(hypnogram, error);
}

bool ReadEpochSeconds(const std::string& text, double& seconds) {
    std::size_t used = 0;
    const double value = detail::ReadNumber(text, used);
    // The whole text must have been used, so a number followed by a unit is refused. On failure
    // seconds keeps its value.
    if (used != text.size() || !(value > 0) || !std::isfinite(value))
        return false;
    seconds = value;
    return true;
}

namespace detail {

// from_chars ignores the locale and takes neither leading blanks nor a plus sign. It does accept
// "inf" and "nan", which the finite test turns away.
std::optional<double> Number(std::string_view text) {
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

std::string TrimBlanks(std::string_view text) {
    return std::string(common::TrimChars(text, " \t\r\n"));
}

// The last step of reading: it puts the spans in order, refuses overlaps and makes one warning of
// the unknown labels. After success, later code relies on spans that are sorted and do not overlap
// by more than Tolerance.
bool FinishHypnogram(THypnogram& hypnogram, std::string& error) {
    auto& spans = hypnogram.Spans;
    const bool ordered = std::is_sorted(
        spans.begin(), spans.end(), [](const auto& a, const auto& b) { return a.Onset < b.Onset; });
    if (!ordered) {
        // A stable sort keeps spans of equal onset in the order of the file.
        std::stable_sort(spans.begin(), spans.end(),
                         [](const auto& a, const auto& b) { return a.Onset < b.Onset; });
        hypnogram.Warnings.emplace_back("the stages are not in the order of their onsets; "
                                        "they are taken in that order");
    }
    // Comparing neighbours is enough once the spans are sorted. A span from 0 lasting 30 s clashes
    // with an onset of 29.5, but not with 29.9999999, which is within the tolerance.
    for (std::size_t i = 1; i < spans.size(); ++i) {
        const auto& a = spans[i - 1];
        const auto& b = spans[i];
        if (b.Onset < a.Onset + a.Duration - Tolerance) {
            error = "stages overlap: \"" + a.Label + "\" at " + Seconds(a.Onset) + " s (" +
                    Seconds(a.Duration) + " s long) and \"" + b.Label + "\" at " +
                    Seconds(b.Onset) + " s";
            return false;
        }
    }
    if (!hypnogram.UnknownLabels.empty()) {
        // The first ten labels by name; a file of many distinct ones must not make a warning of
        // megabytes.
        constexpr std::size_t Named = 10;
        const auto& unknown = hypnogram.UnknownLabels;
        std::string list;
        std::int64_t total = 0;
        for (std::size_t i = 0; i < unknown.size(); ++i) {
            if (i < Named)
                list += (list.empty() ? "" : ", ") + ("\"" + Shown(unknown[i].first) + "\" x " +
                                                      std::to_string(unknown[i].second));
            // The total includes labels that are not named. With twelve distinct ones, ten are
            // listed, followed by "and 2 other labels".
            total += unknown[i].second;
        }
        if (unknown.size() > Named)
            list += " and " + std::to_string(unknown.size() - Named) + " other labels";
        hypnogram.Warnings.push_back(std::to_string(total) +
                                     " labels that are no sleep stage were left out: " + list);
    }
    return true;
}

} // namespace detail

namespace {

// The hypnogram's time of results second 0's start.
double HypnogramOffset(const THypnogram& hypnogram, double resultsStart) {
    // Adding the offset to a results second gives the hypnogram's time, subtracting it goes back.
    // The spans must be sorted, as the clock-time case takes the first one as the earliest.
    const auto& spans = hypnogram.Spans;
    double offset = 0;
    switch (hypnogram.Reference) {
    case THypnogram::TReference::Results:
        offset = 0;
        break;
    case THypnogram::TReference::StartDateTime:
        // Results that start ten minutes after the hypnogram give 600, so results second 0 is
        // looked up at 600 s.
        offset = (resultsStart - hypnogram.StartDateTime) * SecondsPerDay;
        break;
    case THypnogram::TReference::ClockTime: {
        // Date-times count days, so the whole part is midnight and the rest the time of day.
        const double dayStart = std::floor(resultsStart);
        offset = (resultsStart - dayStart) * SecondsPerDay;
        // The day that puts the first clock time within 12 hours of the results start.
        const double first = spans.empty() ? 0 : spans.front().Onset;
        // With results starting at 23:50 (85800) and a first stage at 00:05 (300), the difference
        // of 85500 is over 43200, so the offset becomes -600 and the stage begins 900 s into the
        // results.
        if (first - offset > SecondsPerDay / 2)
            offset += SecondsPerDay;
        else if (offset - first > SecondsPerDay / 2)
            offset -= SecondsPerDay;
        break;
    }
    }
    // Whole microseconds: the date-time arithmetic leaves rounding noise far below them.
    return std::round(offset * 1e6) / 1e6;
}

// Calls visit(second, span) for each of `seconds` results seconds whose midpoint lies in a
// span, in the order of the seconds.
template <typename TVisit>
void VisitCoveredSeconds(const THypnogram& hypnogram, double resultsStart, std::int64_t seconds,
                         TVisit visit) {
    const auto& spans = hypnogram.Spans;
    // Nothing is visited in these cases: AlignHypnogram then leaves every second unscored.
    if (spans.empty() || !std::isfinite(resultsStart))
        return;
    const double offset = HypnogramOffset(hypnogram, resultsStart);
    std::size_t s = 0;
    for (std::int64_t k = 0; k < seconds; ++k) {
        // A second is judged by its middle. If a stage changes at 30.4 s, second 30 is tested at
        // 30.5 and gets the new stage.
        const double t = static_cast<double>(k) + 0.5 + offset;
        // Both t and the spans only move forward, so s never has to go back and one pass is
        // enough. A span ending exactly at t no longer covers it.
        while (s < spans.size() && spans[s].Onset + spans[s].Duration <= t)
            ++s;
        if (s == spans.size())
            break;
        // In a gap the next span has not begun yet; the second is passed over and s stays where it
        // is.
        if (spans[s].Onset <= t)
            visit(k, spans[s]);
    }
}

// A length of time for a message: "3 days", "6.78 h", "12 min", "40 s", with "." whatever the
// locale (the message ends up in the cohort table).
std::string Span(double seconds) {
    if (seconds >= SecondsPerDay)
        return common::Format(
            "%.3g day%s", {seconds / SecondsPerDay, seconds < SecondsPerDay * 1.0005 ? "" : "s"});
    if (seconds >= 3600)
        return common::Format("%.3g h", {seconds / 3600});
    if (seconds >= 60)
        return common::Format("%.3g min", {seconds / 60});
    return common::Format("%.3g s", {seconds});
}

} // namespace

std::vector<TSleepStage> AlignHypnogram(const THypnogram& hypnogram, double resultsStart,
                                        std::int64_t seconds) {
    // A negative count gives an empty result. Seconds that no span covers keep Unscored.
    std::vector<TSleepStage> stages(static_cast<std::size_t>(std::max<std::int64_t>(seconds, 0)),
                                    TSleepStage::Unscored);
    VisitCoveredSeconds(hypnogram, resultsStart, seconds,
                        [&](std::int64_t k, const TStageSpan& span) {
                            stages[static_cast<std::size_t>(k)] = span.Stage;
                        });
    return stages;
}

// Answers an empty text when there is nothing to report. Otherwise the text continues a sentence
// that starts with the file's name, as ReadNightStages builds it.
std::string HypnogramCoverageProblem(const THypnogram& hypnogram, double resultsStart,
                                     std::int64_t seconds) {
    const auto& spans = hypnogram.Spans;
    const bool staged = std::any_of(spans.begin(), spans.end(), [](const TStageSpan& span) {
        return span.Stage != TSleepStage::Unscored;
    });
    if (!staged) {
        std::int64_t others = 0;
        for (const auto& entry : hypnogram.UnknownLabels)
            others += entry.second;
        // Spans without a stage mean that all are unscored; only without any spans are the unknown
        // labels worth counting in the message.
        if (!spans.empty())
            return "holds no sleep stage, only unscored stretches";
        return others == 0
                   ? "holds no sleep stage"
                   : "holds no sleep stage, only " + std::to_string(others) + " other labels";
    }
    if (seconds <= 0 || !std::isfinite(resultsStart))
        return {};
    // Unscored spans count as covered too, because the question is whether the times fit, not how
    // much was scored.
    std::int64_t covered = 0;
    VisitCoveredSeconds(hypnogram, resultsStart, seconds,
                        [&](std::int64_t, const TStageSpan&) { ++covered; });
    // Half is enough: of 28800 s, 14400 covered seconds pass and 14399 do not. Doubling keeps the
    // test in whole numbers.
    if (covered * 2 >= seconds)
        return {};
    // Where the hypnogram lies, in results seconds (its spans are sorted and do not overlap).
    const double offset = HypnogramOffset(hypnogram, resultsStart);
    const double first = spans.front().Onset - offset;
    const double last = spans.back().Onset + spans.back().Duration - offset;
    const auto n = static_cast<double>(seconds);
    std::string where;
    // The cases name the likeliest cause, testing first for a hypnogram that lies wholly before
    // the recording. With n = 28800, first = 20000 and last = 28000, the 20000 s missing at the
    // start outweigh the 800 s at the end, so the text is "it starts 5.56 h after the recording
    // starts".
    if (last <= 0)
        where = "it ends " + Span(-last) + " before the recording starts";
    else if (first > 0 && (first >= n || first > n - last))
        where = "it starts " + Span(first) + " after the recording starts";
    else if (last < n)
        where = "it ends " + Span(n - last) + " before the recording ends";
    else
        where = "most of the recording falls between its stages";
    return "covers " + std::to_string(covered) + " of " + std::to_string(seconds) + " s: " + where;
}

bool ReadCommandStages(const char* command, const std::string& fileName, double epochSeconds,
                       TStageCodes codes, double resultsStart, std::int64_t seconds,
                       std::vector<TSleepStage>& stages, std::string& error) {
    std::vector<std::string> warnings;
    std::string reason;
    if (!ReadNightStages(fileName, epochSeconds, codes, resultsStart, seconds, stages, warnings,
                         reason)) {
        error = "hypnogram " + fileName + ": " + reason;
        return false;
    }
    // Warnings go to the error stream, apart from what a command writes to its standard output,
    // and do not make it fail.
    for (const auto& warning : warnings)
        std::fprintf(stderr, "kestrel-tool %s: warning: %s\n", command, warning.c_str());
    return true;
}

// Reads, judges and aligns in one go. The warnings are appended to those already there, and stages
// is assigned only when reading succeeded.
bool ReadNightStages(const std::string& fileName, double epochSeconds, TStageCodes codes,
                     double resultsStart, std::int64_t seconds, std::vector<TSleepStage>& stages,
                     std::vector<std::string>& warnings, std::string& error) {
    THypnogram hypnogram;
    if (!ReadHypnogram(fileName, epochSeconds, hypnogram, error, codes))
        return false;
    for (const auto& warning : hypnogram.Warnings)
        warnings.push_back(fileName + ": " + warning);
    // Poor coverage is only a warning; the night is still aligned, with unscored seconds where
    // nothing fits.
    if (const std::string problem = HypnogramCoverageProblem(hypnogram, resultsStart, seconds);
        !problem.empty())
        warnings.push_back("hypnogram " + fileName + " " + problem);
    stages = AlignHypnogram(hypnogram, resultsStart, seconds);
    return true;
}

} // namespace kestrel::tool
