// The XML forms of hypnograms: the NSRR annotation files (PSGAnnotation) and the Compumedics
// study files (CMPStudyConfig), read through XmlReader.

#include "common/udStr.h"
#include "tools/kestrel-tool/Hypnogram.h"
#include "tools/kestrel-tool/XmlReader.h"

#include <charconv>
#include <cmath>
#include <unordered_map>

namespace kestrel::tool {

using detail::Number;
using detail::TrimBlanks;

namespace {

// A text as a message shows it: at most 40 characters.
std::string Shown(const std::string& text) {
    return text.size() <= 40 ? text : text.substr(0, 40) + "...";
}

// The stage of a code of both forms: their numbering is the Rechtschaffen & Kales one (0 W,
// 1 N1, 2 N2, 3 and 4 N3, 5 R; 6, 9 and -1 ?), and a word goes through the label table.
std::optional<TSleepStage> StageOfCode(std::string_view code) {
    return StageOfLabel(code, TStageCodes::RK);
}

// The stage of an NSRR EventConcept "Name|code": by the code after the last '|' (the whole
// eventConcept without one) as StageOfCode reads it, "Unsure" ?; nothing otherwise.
std::optional<TSleepStage> StageOfConcept(const std::string& eventConcept) {
    const auto bar = eventConcept.rfind('|');
    const std::string code =
        TrimBlanks(bar == std::string::npos ? eventConcept : eventConcept.substr(bar + 1));
    if (common::LowerCase(code) == "unsure")
        return TSleepStage::Unscored;
    return StageOfCode(code);
}

// Counts the scored events that are no stage by name (in first-seen order) and writes the
// warning that names the first ten.
class TIgnoredEvents {
public:
    void Add(const std::string& name) {
        const auto [entry, added] = m_Index.try_emplace(name, m_Counts.size());
        if (added)
            m_Counts.emplace_back(name, 1);
        else
            ++m_Counts[entry->second].second;
        ++m_Total;
    }

    void Warn(THypnogram& hypnogram) const {
        if (m_Total == 0)
            return;
        constexpr std::size_t Named = 10;
        std::string list;
        for (std::size_t i = 0; i < m_Counts.size() && i < Named; ++i)
            list += (list.empty() ? "\"" : ", \"") + Shown(m_Counts[i].first) + "\" x " +
                    std::to_string(m_Counts[i].second);
        if (m_Counts.size() > Named)
            list += " and " + std::to_string(m_Counts.size() - Named) + " other kinds";
        hypnogram.Warnings.push_back(
            std::to_string(m_Total) +
            " scored events that are no sleep stage were left out: " + list);
    }

private:
    std::unordered_map<std::string, std::size_t> m_Index;
    std::vector<std::pair<std::string, std::int64_t>> m_Counts;
    std::int64_t m_Total = 0;
};

// Counts a stage label that is none of the forms' stages in hypnogram.UnknownLabels.
void AddUnknownLabel(const std::string& label, THypnogram& hypnogram,
                     std::unordered_map<std::string, std::size_t>& index) {
    auto& unknown = hypnogram.UnknownLabels;
    const auto [entry, added] = index.try_emplace(label, unknown.size());
    if (added)
        unknown.emplace_back(label, 1);
    else
        ++unknown[entry->second].second;
}

std::string ChildText(const TXmlDocument& document, const TXmlElement& parent,
                      std::string_view name) {
    const TXmlElement* child = document.Child(parent, name);
    return child ? TrimBlanks(child->Text) : std::string();
}

// A number of seconds of an event: its child element `name`, a finite number that is not
// negative (or any finite number with mayBeNegative). False, with "line N: ..." in error, when
// the child is missing or does not read so.
bool EventSeconds(const TXmlDocument& document, const TXmlElement& event, std::string_view name,
                  bool mayBeNegative, double& seconds, std::string& error) {
    const TXmlElement* child = document.Child(event, name);
    const std::string where =
        "line " + std::to_string(child ? child->Line : event.Line) + ": the stage event ";
    if (!child) {
        error = where + "has no " + std::string(name);
        return false;
    }
    const std::string text = TrimBlanks(child->Text);
    const auto value = Number(text);
    if (!value || (!mayBeNegative && *value < 0)) {
        error = where + "has " + std::string(name) + " \"" + Shown(text) +
                "\", which is not a number of seconds" + (mayBeNegative ? "" : " from 0 on");
        return false;
    }
    seconds = *value;
    return true;
}

// NSRR: ScoredEvents/ScoredEvent with EventType "Stages|Stages" are the stages, EventConcept
// their stage, Start and Duration their seconds from the recording's start.
bool ReadPsgAnnotation(const TXmlDocument& document, THypnogram& hypnogram, std::string& error) {
    TIgnoredEvents ignored;
    std::unordered_map<std::string, std::size_t> unknownIndex;
    for (const TXmlElement* events : document.Children(document.Root(), "ScoredEvents"))
        for (const TXmlElement* event : document.Children(*events, "ScoredEvent")) {
            const std::string type = ChildText(document, *event, "EventType");
            const std::string eventConcept = ChildText(document, *event, "EventConcept");
            if (common::LowerCase(TrimBlanks(type.substr(0, type.find('|')))) != "stages") {
                ignored.Add(!type.empty()           ? type
                            : !eventConcept.empty() ? eventConcept
                                                    : std::string("(no EventType)"));
                continue;
            }
            double start = 0, duration = 0;
            if (!EventSeconds(document, *event, "Start", true, start, error) ||
                !EventSeconds(document, *event, "Duration", false, duration, error))
                return false;
            if (const auto stage = StageOfConcept(eventConcept))
                hypnogram.Spans.push_back({start, duration, *stage, eventConcept});
            else
                AddUnknownLabel(eventConcept, hypnogram, unknownIndex);
        }
    ignored.Warn(hypnogram);
    return true;
}

// Compumedics: EpochLength seconds per epoch, SleepStages/SleepStage one code per epoch from
// the recording's start (0 W, 1 N1, 2 N2, 3 and 4 N3, 5 R, any other ?); its ScoredEvents are
// no stages.
bool ReadStudyConfig(const TXmlDocument& document, double epochSeconds, THypnogram& hypnogram,
                     std::string& error) {
    const TXmlElement& root = document.Root();
    double epoch = epochSeconds;
    if (const TXmlElement* length = document.Child(root, "EpochLength")) {
        const std::string text = TrimBlanks(length->Text);
        const auto value = Number(text);
        if (!value || !(*value > 0)) {
            error = "line " + std::to_string(length->Line) + ": EpochLength \"" + Shown(text) +
                    "\" is not a positive number of seconds";
            return false;
        }
        epoch = *value;
    } else if (!(epochSeconds > 0) || !std::isfinite(epochSeconds)) {
        error = "no EpochLength, and the epoch length given is not a positive number of seconds";
        return false;
    }
    if (const TXmlElement* stages = document.Child(root, "SleepStages")) {
        std::size_t epochIndex = 0;
        for (const TXmlElement* stage : document.Children(*stages, "SleepStage")) {
            const std::string code = TrimBlanks(stage->Text);
            hypnogram.Spans.push_back({static_cast<double>(epochIndex) * epoch, epoch,
                                       StageOfCode(code).value_or(TSleepStage::Unscored), code});
            ++epochIndex;
        }
    }
    TIgnoredEvents ignored;
    for (const TXmlElement* events : document.Children(root, "ScoredEvents"))
        for (const TXmlElement* event : document.Children(*events, "ScoredEvent")) {
            const std::string name = ChildText(document, *event, "Name");
            ignored.Add(name.empty() ? std::string("(no Name)") : name);
        }
    ignored.Warn(hypnogram);
    return true;
}

} // namespace

bool ParseHypnogramXml(const std::string& text, double epochSeconds, THypnogram& hypnogram,
                       std::string& error, TStageCodes codes) {
    hypnogram = THypnogram{};
    error.clear();
    TXmlDocument document;
    if (!ReadXml(text, document, error)) {
        error = "not well-formed XML: " + error;
        return false;
    }
    hypnogram.Reference = THypnogram::TReference::Results;
    const std::string& root = document.Root().Name;
    bool read = false;
    if (root == "PSGAnnotation")
        read = ReadPsgAnnotation(document, hypnogram, error);
    else if (root == "CMPStudyConfig")
        read = ReadStudyConfig(document, epochSeconds, hypnogram, error);
    else
        error = "an XML file whose root element <" + Shown(root) +
                "> is neither an NSRR PSGAnnotation nor a Compumedics CMPStudyConfig";
    if (!read)
        return false;
    // Both forms number their stages in one way, which --stage-codes cannot change; only the
    // AASM numbering disagrees with it (4 is R there, N3 here).
    if (codes == TStageCodes::AASM)
        hypnogram.Warnings.emplace_back("--stage-codes aasm is not applied: the file's stage "
                                        "codes are its own (0 W, 1 N1, 2 N2, 3 and 4 N3, 5 R)");
    return detail::FinishHypnogram(hypnogram, error);
}

} // namespace kestrel::tool
