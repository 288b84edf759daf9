/*
 * Turns the typed fields and run settings of the program into one analysis run, for the window and
 * for a batch run alike. SetInputFileName reads the header of the recording into the signal lists,
 * and the selection methods keep one zero-based index into them, -1 for none. StartAnalysis then
 * drives the rest in a fixed order: it checks the texts, resets the controller, copies the texts
 * into it and executes. The number fields stay text until that copy, while change events of the
 * controller write its values back into four of them. Failures gather in one shared error list,
 * and the first failing field is remembered for the focus.
 */
#include "app/uKestrelMainLogic.h"

#include "analysis/uResultsLayout.h"
#include "app/uSignalList.h"
#include "common/uLocale.h"
#include "common/uMath.h"
#include "common/udDisk.h"
#include "common/udSafeFile.h"
#include "common/udStr.h"
#include "edf/uEDF.h"
#include "edf/uEDFTools.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <system_error>

namespace kestrel::app {

namespace {

// Uses the same lenient reading as ReadNumber, so a text that the validation accepts is also one
// that the later copy to the controller can convert.
bool ReadsAsNumber(const std::string& text, double& value) {
    return common::TryStrToFloatLenient(text, true, value);
}

// Gives not-a-number for a text that cannot be read. StartAnalysis reaches this only after
// ValidateFields has accepted the same texts.
double ReadNumber(const std::string& text) {
    return common::StrToFloatLenientDef(text, true, std::numeric_limits<double>::quiet_NaN());
}

// Whether the file begins like a results file of this program: an EDF header whose recording
// identification is the one the results header writes.
bool IsResultsFile(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    char header[256] = {};
    // A file shorter than the 256 bytes of the fixed EDF header, or one that cannot be read,
    // counts as no results file.
    if (!in.read(header, sizeof header))
        return false;
    // In an EDF header the recording identification is 80 characters long and follows 8 bytes of
    // version and 80 of patient identification, hence offset 88.
    const std::string_view recording(header + 88, 80);
    return recording.substr(0, analysis::results::RecordingIdPrefix.size()) ==
           analysis::results::RecordingIdPrefix;
}

// Labels are compared without surrounding blanks and without regard to ASCII case.
bool SameLabel(std::string_view a, std::string_view b) {
    return common::SameText(common::Trim(a), common::Trim(b));
}

// "1", "1 and 3", "1, 3 and 4".
std::string NumbersText(const std::vector<int>& numbers) {
    std::string text;
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        // With 1, 3 and 4 the second entry gets ", " because it is not the last, and the third
        // gets " and ".
        if (i > 0)
            text += i + 1 == numbers.size() ? " and " : ", ";
        text += std::to_string(numbers[i]);
    }
    return text;
}

// Whether the file, which the EDF reading refused, is a valid EDF+ file whose signals are all
// annotation signals (a hypnogram, whose record duration of 0 no plain EDF file may have).
bool IsAnnotationsOnlyFile(const std::string& name) {
    // An exception while opening counts as a plain no, so that SetInputFileName falls back to its
    // general message instead of failing.
    try {
        if (!edf::IsEDFPlusFile(name))
            return false;
        edf::TEDFplusFile file;
        file.SetFileName(name);
        file.SetReadOnly(true);
        if (!file.IsValid())
            return false;
        for (int i = 0; i < file.SignalsCount(); ++i)
            if (!file.Signals(i).IsAnnotationSignal())
                return false;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The name of the user's locale for numbers as the environment gives it, without its codeset
// ("de_DE" for LC_ALL=de_DE.UTF-8); "C" when none is set.
std::string NumericLocaleName() {
    // The order is the POSIX precedence: LC_ALL overrides LC_NUMERIC, which overrides LANG. A
    // variable set to the empty string counts as unset.
    for (const char* variable : {"LC_ALL", "LC_NUMERIC", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value && *value) {
            const std::string name(value);
            // Cuts at the codeset or the modifier, so "de_DE@euro" gives "de_DE" too. Without
            // either, the search finds nothing and the whole name is kept.
            return name.substr(0, name.find_first_of(".@"));
        }
    }
    return "C";
}

// For a text that the lenient reader refused because it could be a decimal or a thousands
// group (one to three digits, "." or ",", exactly three digits, the separator not the
// locale's decimal separator): the reason with the two ways to write it unambiguously
// ("1.500" is ambiguous under the de_DE locale: write 1,5 or 1500). Empty otherwise.
std::string AmbiguityText(const std::string& typed) {
    const std::string text = common::Trim(typed);
    std::size_t start = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
    const std::size_t separator = text.find_first_of(".,", start);
    // "1.500" passes with the separator at position 1 and three characters after it. "1500.250"
    // has four digits in front and ".500" has none, so neither can be a thousands group.
    if (separator == std::string::npos || separator == start || separator - start > 3 ||
        text.size() - separator - 1 != 3)
        return {};
    const std::string whole = text.substr(start, separator - start);
    std::string fraction = text.substr(separator + 1);
    // Also turns away a second separator: "1.5,0" has three characters after the point, but they
    // are not all digits.
    if (whole.find_first_not_of("0123456789") != std::string::npos ||
        fraction.find_first_not_of("0123456789") != std::string::npos)
        return {};
    char decimal = '.';
    char thousands = ',';
    common::UserNumberSeparators(decimal, thousands);
    if (text[separator] == decimal)
        return {};
    const std::string sign = text.substr(0, start);
    // Trailing zeros go only from the decimal reading: under de_DE "1.500" is offered as "1,5",
    // and "2.000", whose fraction becomes empty, as "2" without a separator.
    while (!fraction.empty() && fraction.back() == '0')
        fraction.pop_back();
    const std::string asDecimal = sign + whole + (fraction.empty() ? "" : decimal + fraction);
    // Takes the digits from the text again, because fraction has lost its zeros by now and 1500
    // would come out as 15.
    const std::string asWhole = sign + whole + text.substr(separator + 1);
    return "\"" + typed + "\" is ambiguous under the " + NumericLocaleName() + " locale: write " +
           asDecimal + " or " + asWhole;
}

} // namespace

// The controller keeps a pointer to this object's file list and a subscription to its method, so
// the controller must outlive this object; the destructor takes both back.
TKestrelMainLogic::TKestrelMainLogic(TCustomKestrelController& controller)
    : m_Controller(controller) {
    ConfigureInputFilesList(m_FilesList);
    m_Controller.SetFilesList(&m_FilesList);
    m_Controller.OnChange().Subscribe(this, &TKestrelMainLogic::OnControllerChange);
}

// The constructor applies this before any file is added to its list. Annotations of files above
// the threshold are read on demand, and the cache of records is limited.
void TKestrelMainLogic::ConfigureInputFilesList(edf::TEDFFilesList& list) {
    list.SetLargeFileThreshold(1048576);
    list.SetLargeFileReadMode(edf::TAnnotationReadMode::OnDemand);
    list.SetRecordCacheLimit(InputRecordCacheLimit);
}

TKestrelMainLogic::~TKestrelMainLogic() {
    // Another list may have been set on the controller in the meantime; that one is left in place.
    if (m_Controller.FilesList() == &m_FilesList)
        m_Controller.SetFilesList(nullptr);
    m_Controller.OnChange().Unsubscribe(this, &TKestrelMainLogic::OnControllerChange);
    m_Controller.OnProgress().Unsubscribe(this, &TKestrelMainLogic::ShowProgress);
}

// Everything derived from the previous file is cleared first. An early return therefore leaves no
// signals and index -1, and ValidateFields later reports the reason kept in m_InputProblem.
void TKestrelMainLogic::SetInputFileName(const std::string& name) {
    m_InputFileName = name;
    m_SignalEntries.clear();
    m_Signals.clear();
    m_SignalChoiceProblem.clear();
    m_SignalIndex = -1;
    m_InputProblem = common::InputFileProblem(name);
    if (!m_InputProblem.empty())
        return;
    edf::TEDFFile file;
    file.SetFileName(name);
    file.SetStrictChecking(false);
    file.SetReadOnly(true);
    if (!file.IsValid()) {
        // The reasons go from the most specific to the most general, and the sample width is
        // looked at only when the header is not cut off.
        const std::string cut = edf::HeaderCutTextOf(name);
        const std::string width = cut.empty() ? edf::SampleWidthTextOf(name) : std::string();
        if (!cut.empty())
            m_InputProblem = cut;
        else if (!width.empty())
            m_InputProblem = width;
        else if (IsAnnotationsOnlyFile(name))
            m_InputProblem = "is a valid EDF+ file without ordinary signals: it holds "
                             "annotations only (such as a hypnogram), no signal to analyse";
        else
            m_InputProblem = "is not a valid EDF or EDF+ file";
        return;
    }
    // There is no return here: the loop below has nothing to do, the entries stay empty and the
    // index stays -1, which ValidateFields treats as no valid input.
    if (file.SignalsCount() == 0)
        m_InputProblem = "holds no signals";
    m_PatientText = file.FileInfo().PatientId();
    const TExtended duration = file.FileInfo().DataRecordDuration();
    for (int i = 0; i < file.SignalsCount(); ++i) {
        const auto& signal = file.Signals(i);
        // The rate is samples per record over the record's duration in seconds: 256 samples in a
        // record of 2 s show as 128Hz.
        const TExtended rate = common::CheckedDiv(TExtended(signal.SamplesPerRecord()), duration);
        m_SignalEntries.push_back(common::Format(
            "%d - %s (%gHz)", {i + 1, signal.SignalLabel(), static_cast<double>(rate)}));
        // Both lists grow together, one element per signal of the file and annotation signals
        // included, so that one index serves for both.
        m_Signals.push_back({signal.SignalLabel(), common::Trim(signal.Prefiltering()),
                             signal.IsAnnotationSignal()});
    }
    // The first signal is preselected whatever its kind; if it is an annotation signal,
    // ValidateFields refuses it.
    if (!m_SignalEntries.empty())
        m_SignalIndex = 0;
}

// An index outside the list becomes -1, no selection. The reason left by an earlier choice is
// dropped as well, so a caller with a new reason must store it after this call.
void TKestrelMainLogic::SetSignalIndex(int index) {
    m_SignalIndex = index >= 0 && index < static_cast<int>(m_SignalEntries.size()) ? index : -1;
    m_SignalChoiceProblem.clear();
}

// A text that reads as a whole number is always taken as a 1-based signal number, even if some
// signal has that text as its label. Other texts must match exactly one label. On failure the
// selection is -1.
bool TKestrelMainLogic::SelectSignal(const std::string& text) {
    std::int32_t number = 0;
    if (common::TryTextToInt32(text, number)) {
        // Numbers below 1 go to -1 directly, which also keeps the subtraction from overflowing at
        // the lowest 32-bit value. Numbers beyond the last signal are caught by SetSignalIndex.
        SetSignalIndex(number >= 1 ? number - 1 : -1);
        return m_SignalIndex >= 0;
    }
    std::vector<int> matches;
    for (std::size_t i = 0; i < m_Signals.size(); ++i)
        if (SameLabel(m_Signals[i].Label, text))
            matches.push_back(static_cast<int>(i) + 1);
    // Two signals with the same label leave nothing selected rather than the first one. This call
    // must come before the reason is stored below, since it clears it.
    SetSignalIndex(matches.size() == 1 ? matches.front() - 1 : -1);
    if (matches.size() > 1)
        m_SignalChoiceProblem = "the label \"" + common::Trim(text) + "\" names signals " +
                                NumbersText(matches) + " of " + m_InputFileName +
                                ": choose one by its number";
    else if (IsSignalList(text))
        m_SignalChoiceProblem = "\"" + text +
                                "\" is a list of signals, which only a batch run (/Batch) "
                                "analyses: the window analyses one signal";
    return m_SignalIndex >= 0;
}

// Looks at the text alone, without the signals of a file: a comma makes it a possible list unless
// the whole text reads as one integer.
bool TKestrelMainLogic::CouldListSignals(const std::string& text) {
    std::int32_t number = 0;
    return text.find(',') != std::string::npos && !common::TryTextToInt32(text, number);
}

// A label may itself hold a comma. When the whole text equals the label of a signal, it names that
// signal and is no list.
bool TKestrelMainLogic::IsSignalList(const std::string& text) const {
    return CouldListSignals(text) &&
           std::none_of(m_Signals.begin(), m_Signals.end(),
                        [&](const auto& signal) { return SameLabel(signal.Label, text); });
}

// Resolves each entry through SelectSignal, which moves the current selection, and goes on after a
// bad entry so that the user sees the problems of the whole list at once. On false, indices may
// still hold the entries that were good, so callers must go by the result.
bool TKestrelMainLogic::SelectSignals(const std::string& text, std::vector<int>& indices) {
    indices.clear();
    std::vector<std::string> entries; // the entry of each index
    // The selection from before the call, put back at the end.
    const int kept = m_SignalIndex;
    bool ok = true;
    bool unmatchedLabel = false;
    for (const std::string& entry : SplitSignalList(text)) {
        if (entry.empty()) {
            m_Errors.AddAndFail("Invalid signal list \"" + text + "\": it has an empty entry", ok);
            continue;
        }
        if (SelectSignal(entry)) {
            // A signal listed twice would be analysed twice into one results name.
            const auto listed = std::find(indices.begin(), indices.end(), m_SignalIndex);
            if (listed == indices.end()) {
                indices.push_back(m_SignalIndex);
                entries.push_back(entry);
                continue;
            }
            // entries runs parallel to indices, so the position found in one gives the text in the
            // other. For "2,EEG" where signal 2 is labelled EEG, the message names "2" and "EEG"
            // as both meaning signal 2.
            const std::string& earlier =
                entries[static_cast<std::size_t>(listed - indices.begin())];
            m_Errors.AddAndFail(common::Format("Invalid signal list \"%s\": \"%s\" and \"%s\" "
                                               "both name signal %d (%s): list each signal once",
                                               {text, earlier, entry, m_SignalIndex + 1,
                                                SignalLabel(m_SignalIndex)}),
                                ok);
            continue;
        }
        std::int32_t number = 0;
        const bool isNumber = common::TryTextToInt32(entry, number);
        unmatchedLabel = unmatchedLabel || !isNumber;
        m_Errors.AddAndFail("Invalid signal list \"" + text + "\": " +
                                (isNumber ? "signal " + entry + " is not in " + m_InputFileName
                                          : "\"" + entry + "\" is no signal of " + m_InputFileName),
                            ok);
        // SelectSignal leaves a reason here when, for example, the label fits several signals; it
        // is added before the next entry clears it.
        if (!m_SignalChoiceProblem.empty())
            m_Errors.Add(m_SignalChoiceProblem);
    }
    // A label with a comma falls apart in a list: the user may have meant it.
    if (unmatchedLabel)
        for (std::size_t i = 0; i < m_Signals.size(); ++i)
            if (m_Signals[i].Label.find(',') != std::string::npos)
                m_Errors.Add("the label \"" + m_Signals[i].Label + "\" of signal " +
                             std::to_string(i + 1) +
                             " holds a comma, which separates the entries of a list: list "
                             "that signal by its number");
    if (!ok)
        m_Errors.Add(SignalListText());
    // Besides restoring the selection, this clears the reason left by the last entry, so that a
    // later ValidateFields does not show it.
    SetSignalIndex(kept);
    return ok;
}

// Gives an empty text for an index outside the list, including the -1 of no selection.
std::string TKestrelMainLogic::SignalLabel(int index) const {
    if (index < 0 || index >= static_cast<int>(m_Signals.size()))
        return {};
    return m_Signals[static_cast<std::size_t>(index)].Label;
}

bool TKestrelMainLogic::IsAnnotationSignal(int index) const {
    return index >= 0 && index < static_cast<int>(m_Signals.size()) &&
           m_Signals[static_cast<std::size_t>(index)].Annotation;
}

// Annotation signals are left out but still count in the numbering: if signal 2 of three holds
// annotations, the list shows 1 and 3, the numbers that SelectSignal accepts.
std::string TKestrelMainLogic::SignalListText() const {
    std::string list;
    int listed = 0;
    int ordinary = 0;
    for (std::size_t i = 0; i < m_Signals.size(); ++i) {
        if (m_Signals[i].Annotation)
            continue;
        // Counted past the limit on listed signals too, for the total in the closing "signals in
        // all".
        ++ordinary;
        if (listed == ListedSignalsLimit)
            continue;
        list += (listed > 0 ? ", " : "") + std::to_string(i + 1) + " " + m_Signals[i].Label;
        ++listed;
    }
    if (ordinary == 0)
        return m_InputFileName + " holds no ordinary signal, only annotations";
    if (ordinary > listed)
        list += common::Format(", ... (%d signals in all)", {ordinary});
    return "the signals of " + m_InputFileName + ": " + list;
}

// The input file comes first, because reading it resets the selection and supplies the labels that
// the signal text is matched against. A signal text takes precedence over the signal number.
void TKestrelMainLogic::ApplyRunSettings(const TRunSettings& settings) {
    SetInputFileName(settings.InputFileName);
    if (settings.SignalText.empty())
        SetSignalIndex(settings.SignalNr - 1);
    else
        (void)SelectSignal(settings.SignalText);
    OutputFileName = settings.OutputFileName;
    F0FileName = settings.F0FileName;
    LowestLPFilter = TCustomKestrelController::ShowValue(settings.LP);
    HighestHPFilter = TCustomKestrelController::ShowValue(settings.HP);
    // A number that could not be read keeps its text, so that the check names it.
    double value = 0;
    const std::pair<std::string*, const std::string*> typed[] = {
        {&LowestLPFilter, &settings.LPText},
        {&HighestHPFilter, &settings.HPText},
        {&F0, &settings.F0Text},
        {&B0, &settings.BText},
        {&Fc, &settings.FcText},
        {&SmootherRate, &settings.RateText}};
    // Only unreadable texts are copied. A readable one leaves its field with the value it already
    // shows.
    for (const auto& [field, text] : typed)
        if (!text->empty() && !ReadsAsNumber(*text, value))
            *field = *text;
}

void TKestrelMainLogic::ApplyQuickSettings(int preset) {
    m_Controller.ApplyQuickSettings(preset);
    m_FocusedField = TMainField::None;
    const std::pair<const std::string*, TMainField> fields[] = {
        {&F0, TMainField::F0},
        {&B0, TMainField::B0},
        {&Fc, TMainField::Fc},
        {&SmootherRate, TMainField::SmootherRate}};
    // ShowValue gives an empty text for not-a-number, so the first empty field is the first
    // parameter without a value, and it gets the focus. With all four filled the focus stays at
    // None.
    for (const auto& [text, field] : fields)
        if (text->empty()) {
            m_FocusedField = field;
            break;
        }
}

void TKestrelMainLogic::OnControllerChange(void*) {
    RefreshParameterFields();
}

void TKestrelMainLogic::RefreshParameterFields() {
    // While StartAnalysis resets the controller, its change event would otherwise replace the
    // typed texts with the reset values before CopyFieldsToController has read them.
    if (m_Resetting)
        return;
    F0 = TCustomKestrelController::ShowValue(m_Controller.F0());
    B0 = TCustomKestrelController::ShowValue(m_Controller.B());
    Fc = TCustomKestrelController::ShowValue(m_Controller.Fc());
    SmootherRate = TCustomKestrelController::ShowValue(m_Controller.SmootherRate());
}

// The focus is set only while ok is still true, so it stays on the first field that failed however
// many messages follow.
void TKestrelMainLogic::Fail(TMainField field, const char* message, bool& ok) {
    if (ok)
        m_FocusedField = field;
    m_Errors.AddAndFail(message, ok);
}

// A plain misreading gives the bare message. A text that could mean two numbers gets both
// spellings added, as in: Invalid F0 value: "1.500" is ambiguous under the de_DE locale: write 1,5
// or 1500.
void TKestrelMainLogic::CheckNumber(TMainField field, const std::string& text, const char* message,
                                    bool& ok) {
    double value = 0;
    if (ReadsAsNumber(text, value))
        return;
    const std::string reason = AmbiguityText(text);
    if (reason.empty()) {
        Fail(field, message, ok);
        return;
    }
    const std::string line = std::string(message) + ": " + reason;
    Fail(field, line.c_str(), ok);
}

// Runs through all checks instead of stopping at the first, so that one attempt shows every
// problem. It adds to m_Errors without clearing it; StartAnalysis does that beforehand.
bool TKestrelMainLogic::ValidateFields() {
    m_FilesList.Clear();
    bool ok = true;
    m_FocusedField = TMainField::None;
    double value = 0;
    // Asks for a selection only when there are signals to choose from; without them the missing
    // input is reported further down instead.
    if (!m_SignalEntries.empty() && m_SignalIndex < 0) {
        Fail(TMainField::Signal, "No input signal selected", ok);
        if (!m_SignalChoiceProblem.empty())
            m_Errors.Add(m_SignalChoiceProblem);
        m_Errors.Add(SignalListText());
    } else if (m_SignalIndex >= 0 &&
               m_Signals[static_cast<std::size_t>(m_SignalIndex)].Annotation) {
        // An annotation signal holds no samples; the analysis would find no sample frequency.
        Fail(TMainField::Signal, "No input signal selected", ok);
        m_Errors.Add(common::Format(
            "signal %d of %s (%s) is an annotation signal: it holds annotations, no samples to "
            "analyse",
            {m_SignalIndex + 1, m_InputFileName,
             m_Signals[static_cast<std::size_t>(m_SignalIndex)].Label}));
        m_Errors.Add(SignalListText());
    }
    if (m_SignalEntries.empty()) {
        Fail(TMainField::InputFileName, "No valid EDF inputfile selected", ok);
        if (!m_InputProblem.empty() && !m_InputFileName.empty())
            m_Errors.Add("Cannot open input " + m_InputFileName + ": " + m_InputProblem);
    }
    // Found out before the two checks, so that the header's prefiltering is shown once, after the
    // messages of both filters, even if both are unreadable.
    const bool filtersRead =
        ReadsAsNumber(LowestLPFilter, value) && ReadsAsNumber(HighestHPFilter, value);
    CheckNumber(TMainField::LowestLPFilter, LowestLPFilter, "Invalid LP filter value", ok);
    CheckNumber(TMainField::HighestHPFilter, HighestHPFilter, "Invalid HP filter value", ok);
    // The filters already applied are the user's statement; the header's prefiltering field
    // is what the recording says about them, shown so the user need not look it up.
    if (!filtersRead && m_SignalIndex >= 0) {
        const std::string& prefiltering =
            m_Signals[static_cast<std::size_t>(m_SignalIndex)].Prefiltering;
        m_Errors.Add(prefiltering.empty()
                         ? common::Format("the header of signal %d gives no prefiltering",
                                          {m_SignalIndex + 1})
                         : common::Format("the header of signal %d says %s",
                                          {m_SignalIndex + 1, prefiltering}));
    }
    CheckNumber(TMainField::F0, F0, "Invalid F0 value", ok);
    CheckNumber(TMainField::B0, B0, "Invalid B0 value", ok);
    CheckNumber(TMainField::Fc, Fc, "Invalid Fc value", ok);
    CheckNumber(TMainField::SmootherRate, SmootherRate, "Invalid SmootherRate value", ok);
    // The names of the log, bitmap and PDF derive from the results name, so clashes are looked for
    // only once that name is valid.
    if (!common::IsValidFileName(OutputFileName))
        Fail(TMainField::OutputFileName, "No valid outputfilename", ok);
    else
        for (const auto& problem : OutputProblems())
            Fail(TMainField::OutputFileName, problem.c_str(), ok);
    return ok;
}

// The one list of the run's files: OutputProblems checks it for clashes, and StartAnalysis hands
// it to the controller for the results lock. The bitmap and the PDF belong to it only in a batch
// run that asks for them.
common::TRunFiles TKestrelMainLogic::RunFiles() const {
    using common::TFileRole;
    common::TRunFiles files;
    files.Add(TFileRole::Recording, m_InputFileName, "the input file");
    files.Add(TFileRole::F0File, F0FileName);
    files.Add(TFileRole::Results, OutputFileName);
    files.Add(TFileRole::Log, TCustomKestrelController::LogFileName(OutputFileName));
    if (m_Controller.Batch() && m_Controller.SaveBMP())
        files.Add(TFileRole::Bitmap, TCustomKestrelController::BitmapFileName(OutputFileName));
    if (m_Controller.Batch() && m_Controller.PrintPiB())
        files.Add(TFileRole::Pdf, TCustomKestrelController::PdfFileName(OutputFileName));
    files.Add(TFileRole::Lock, common::TFileLock::LockFileName(OutputFileName));
    return files;
}

// Results names that differ only in their extension share a log: night.edf and night.rec both lead
// to night.log. The folder is searched for other results files whose log, bitmap or PDF would be
// the same file as this run's.
std::vector<std::string> TKestrelMainLogic::CompanionProblems() const {
    std::vector<std::pair<std::string, std::string>> companions{{"The log file", ".log"}};
    if (m_Controller.Batch() && m_Controller.SaveBMP())
        companions.emplace_back("The histogram bitmap", ".bmp");
    if (m_Controller.Batch() && m_Controller.PrintPiB())
        companions.emplace_back("The histogram PDF", ".pdf");
    const std::filesystem::path results(OutputFileName);
    // A results name without a folder lies in the current one, and the iterator needs a name for
    // it.
    const std::filesystem::path folder =
        results.has_parent_path() ? results.parent_path() : std::filesystem::path(".");
    const common::TFileIdentity own = common::IdentifyFile(OutputFileName);
    std::vector<std::string> problems;
    std::error_code ec;
    // With the error code given, a folder that cannot be opened yields no entries instead of an
    // exception, and so no problems.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string other = (folder / entry.path().filename()).string();
        for (const auto& [role, extension] : companions) {
            const std::string companion = common::CompanionFileName(OutputFileName, extension);
            // The name comparison comes first and drops most entries cheaply; IsResultsFile, which
            // opens the file, comes last. The results file itself, present when a run is repeated,
            // and the companion itself are no clash.
            if (std::filesystem::path(common::CompanionFileName(other, extension)).filename() !=
                    std::filesystem::path(companion).filename() ||
                common::SameFile(common::IdentifyFile(other), own) ||
                common::SameFile(common::IdentifyFile(other), common::IdentifyFile(companion)) ||
                !IsResultsFile(other))
                continue;
            problems.push_back(role + " " + companion + " belongs to the results file " + other +
                               " too: choose another name for the results");
        }
    }
    return problems;
}

std::vector<std::string> TKestrelMainLogic::OutputProblems() const {
    std::vector<std::string> problems = RunFiles().Problems();
    for (auto& problem : CompanionProblems())
        problems.push_back(std::move(problem));
    return problems;
}

// Tells whether a log may be written beside the results: not when it would hit another file of the
// run, when the results name leads to a device, or when the log belongs to other results as well.
bool TKestrelMainLogic::LogFileIsSafe() const {
    if (OutputFileName.empty() || RunFiles().HasProblemWith(common::TFileRole::Log))
        return false;
    // A results name that leads to a device, FIFO or socket (/dev/null) has no log beside it:
    // its folder is no place for a file of ours.
    const common::TFileIdentity results = common::IdentifyFile(OutputFileName);
    // A results file that does not exist yet passes, and so does a folder.
    if (results.Exists && !results.IsRegularFile() && !results.IsFolder())
        return false;
    for (const auto& problem : CompanionProblems())
        if (problem.rfind("The log file ", 0) == 0)
            return false;
    return true;
}

// Takes a fingerprint of the file for CheckInputUnchanged. Known is set only when the name is not
// empty and the file can be queried.
TKestrelMainLogic::TInputState TKestrelMainLogic::InputStateOf(const std::string& name) {
    TInputState state;
    struct stat info {};
    if (name.empty() || ::stat(name.c_str(), &info) != 0)
        return state;
    state.Known = true;
    state.Device = info.st_dev;
    state.Inode = info.st_ino;
    state.Size = info.st_size;
    // Seconds and nanoseconds go into one number, so 2 s and 5 ns give 2000000005. The cast comes
    // first so that the product is computed in 64 bits.
    state.ModifiedNs =
        static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    // The record count of the header (bytes 236 to 244), which a rewrite may change without
    // changing the size.
    std::ifstream in(name, std::ios::binary);
    char count[8] = {};
    if (in.seekg(236) && in.read(count, sizeof count)) {
        const std::string text = common::Trim(std::string_view(count, sizeof count));
        std::int64_t value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        // The whole trimmed field must be a number, so "12x" is not taken as 12. Otherwise Records
        // keeps its initial value, and two unreadable counts compare as equal.
        if (error == std::errc() && end == text.data() + text.size())
            state.Records = value;
    }
    return state;
}

void TKestrelMainLogic::CheckInputUnchanged() const {
    const TInputState now = InputStateOf(m_InputFileName);
    const TInputState& then = m_InputAtStart;
    // Without a state from the start there is nothing to compare with, and the run is let through.
    if (!then.Known)
        return;
    // Device and inode identify the file itself: a new file renamed over the old name has another
    // inode, even with the same size and time.
    if (!now.Known || now.Device != then.Device || now.Inode != then.Inode)
        throw EKestrelInputFile("The input " + m_InputFileName +
                                " was replaced or removed while it was read; no results were "
                                "written");
    if (now.Size != then.Size || now.ModifiedNs != then.ModifiedNs || now.Records != then.Records)
        throw EKestrelInputFile("The input " + m_InputFileName +
                                " changed while it was read; no results were written");
}

// The controller calls this after a successful run and before any output is put in place; an
// exception here fails the run and keeps the old files. The input is checked first, so a changed
// input leaves no note about missing records in the log.
void TKestrelMainLogic::BeforeCommit(bool batch) {
    CheckInputUnchanged();
    if (!batch)
        return;
    // The log is where the cohort tools learn that a night is incomplete: written before the
    // results are put in place, and a log that cannot be written fails the run.
    const std::string incomplete = IncompleteInputText();
    if (!incomplete.empty())
        TCustomKestrelController::AppendToLogFile(
            TCustomKestrelController::LogFileName(OutputFileName), incomplete + "\r\n");
}

// Opens the recording anew and asks for its missing records. A file that cannot be opened gives an
// empty text, the same as a complete one.
std::string TKestrelMainLogic::IncompleteInputText() const {
    edf::TEDFFile file;
    file.SetFileName(m_InputFileName);
    file.SetStrictChecking(false);
    file.SetReadOnly(true);
    try {
        if (!file.IsValid())
            return {};
    } catch (const std::exception&) {
        return {};
    }
    const std::string missing = edf::MissingRecordsText(file);
    if (missing.empty())
        return missing;
    return std::string(file.ExtraBytes() > 0 ? analysis::results::InputWarningPrefix
                                             : analysis::results::IncompleteInputPrefix) +
           m_InputFileName + " " + missing;
}

// All values are set inside one update. Otherwise a change event after SetF0 would refresh the
// fields from the controller and overwrite B0, Fc and SmootherRate before they are read.
void TKestrelMainLogic::CopyFieldsToController() {
    m_Controller.BeginUpdate();
    try {
        m_Controller.SetFilesList(&m_FilesList);
        const int file = m_FilesList.AddFile(m_InputFileName, false, false, true);
        if (file < 0) {
            const std::string text = m_FilesList.ErrorMessages().Text();
            throw EKestrelInputFile(text.empty() ? "Cannot open " + m_InputFileName : text);
        }
        // File and signal both count from zero here: the third signal of file 0 is "0:(2)", while
        // the name set below for the user says "signal 3".
        m_Controller.SetSignalDefinition(common::Format("%d:(%d)", {file, m_SignalIndex}));
        m_Controller.SetLowestLPFilter(ReadNumber(LowestLPFilter));
        m_Controller.SetHighestHPFilter(ReadNumber(HighestHPFilter));
        m_Controller.SetF0(ReadNumber(F0));
        m_Controller.SetB(ReadNumber(B0));
        m_Controller.SetFc(ReadNumber(Fc));
        m_Controller.SetSmootherRate(ReadNumber(SmootherRate));
        m_Controller.SetOutputFileName(OutputFileName);
        m_Controller.SetPatientId(m_PatientText);
        m_Controller.Analysis().SetInputSignalName(
            common::Format("signal %d", {m_SignalIndex + 1}));
    } catch (...) {
        // The update must also be closed when a step throws, or the controller would go on holding
        // back its change events.
        m_Controller.EndUpdate();
        throw;
    }
    m_Controller.EndUpdate();
}

void TKestrelMainLogic::ShowProgress(void*, const std::string& message, double percent) {
    // Bounded before rounding, so that the presenter gets a whole number from 0 to 100; 99.5
    // becomes 100.
    const double bounded = percent < 0 ? 0 : (percent > 100 ? 100 : percent);
    const int rounded = static_cast<int>(common::RoundHalfAway(bounded));
    // A presenter that returns true asks for the run to stop. The analysis does so at its next
    // check, not at once.
    if (m_ProgressPresenter && m_ProgressPresenter(message, rounded))
        m_Controller.SetCancelled(true);
}

// Parameter errors return before the controller is touched. Exceptions from the reset, the copy or
// the run travel on to the caller, whereas a failure that Execute has reported itself comes back
// as RunFailed.
TStartResult TKestrelMainLogic::StartAnalysis(bool batch) {
    m_Errors.Clear();
    m_FilesList.Clear();
    if (!ValidateFields())
        return TStartResult::ParameterError;
    // Raised only around the reset and lowered on both ways out; left raised, it would stop the
    // fields from following the controller for good.
    m_Resetting = true;
    try {
        m_Controller.Reset();
    } catch (...) {
        m_Resetting = false;
        throw;
    }
    m_Resetting = false;
    // Taken before CopyFieldsToController opens the file, so that a change at any time during the
    // reading shows in BeforeCommit.
    m_InputAtStart = InputStateOf(m_InputFileName);
    CopyFieldsToController();
    // Must follow the copy, which defines the input signal that the provider receives and whose
    // place its result takes.
    if (m_InputProvider && m_Controller.Analysis().InputSignal())
        m_Controller.Analysis().SetInputSignal(
            m_InputProvider(*m_Controller.Analysis().InputSignal()));
    m_Controller.SetOverwrite(true);
    const common::TRunFiles runFiles = RunFiles();
    // The controller only borrows this local list, so the pointer is withdrawn after the run on
    // both ways out, before the list goes out of scope.
    m_Controller.SetRunFiles(&runFiles);
    m_Controller.SetBeforeCommit([this, batch] { BeforeCommit(batch); });
    m_Controller.OnProgress().Subscribe(this, &TKestrelMainLogic::ShowProgress);
    // The window's presenter is left out of batch runs; for those, Execute can install the
    // controller's own handler when printing or saving is asked for.
    if (!batch && m_HistogramPresenter)
        m_Controller.SetOnHistogram(m_HistogramPresenter);
    bool ok = false;
    try {
        ok = m_Controller.Execute();
    } catch (...) {
        m_Controller.OnProgress().Unsubscribe(this, &TKestrelMainLogic::ShowProgress);
        m_Controller.SetRunFiles(nullptr);
        m_Controller.SetBeforeCommit(nullptr);
        throw;
    }
    m_Controller.OnProgress().Unsubscribe(this, &TKestrelMainLogic::ShowProgress);
    m_Controller.SetRunFiles(nullptr);
    m_Controller.SetBeforeCommit(nullptr);
    return ok ? TStartResult::RunSucceeded : TStartResult::RunFailed;
}

} // namespace kestrel::app
