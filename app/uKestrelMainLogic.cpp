/*
 * Turns the texts of the input fields into analysis parameters and carries one run through the
 * controller. Controller and fields feed each other: the fields are copied into the controller,
 * and its change notifications rewrite four of them. The code therefore depends on order, with
 * m_Resetting and the update bracket keeping those notifications from overwriting typed text
 * before it is copied. Failed checks gather in m_Errors and stop the run before the analysis is
 * touched, while failures of the run itself are reported by the controller.
 */
#include "app/uKestrelMainLogic.h"

#include "analysis/uResultsLayout.h"
#include "common/uMath.h"
#include "common/udDisk.h"
#include "common/udSafeFile.h"
#include "common/udStr.h"
#include "edf/uEDF.h"
#include "edf/uEDFTools.h"

#include <cmath>
#include <filesystem>
#include <system_error>

namespace kestrel::app {

namespace {

bool ReadsAsNumber(const std::string& text, double& value) {
    return common::TryStrToFloatLenient(text, true, value);
}

// Gives not-a-number for unreadable text. After ValidateFields that cannot happen, since
// ReadsAsNumber parses with the same lenient setting.
double ReadNumber(const std::string& text) {
    return common::StrToFloatLenientDef(text, true, std::numeric_limits<double>::quiet_NaN());
}

// Whether a and b are one file: the same path once resolved, or the same existing file.
bool OneFile(const std::string& a, const std::string& b) {
    // The path test also works for outputs that do not exist yet; the file test catches two
    // different names of one existing file.
    return detail::SamePath(a, b) || common::IsSameFile(a, b);
}

// "The log file" -> "the log file", for the second role of a sentence.
std::string Lowered(const std::string& role) {
    // Only the first letter changes, so "The histogram PDF" becomes "the histogram PDF" with its
    // abbreviation intact.
    std::string text = role;
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

} // namespace

namespace detail {

// An empty name or a path that cannot be resolved counts as different, so an input field left
// blank never clashes with an output.
bool SamePath(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty())
        return false;
    std::error_code ec;
    const auto first = std::filesystem::weakly_canonical(a, ec);
    if (ec)
        return false;
    const auto second = std::filesystem::weakly_canonical(b, ec);
    return !ec && first == second;
}

} // namespace detail

TKestrelMainLogic::TKestrelMainLogic(TCustomKestrelController& controller)
    : m_Controller(controller) {
    m_FilesList.SetLargeFileThreshold(1048576);
    m_FilesList.SetLargeFileReadMode(edf::TAnnotationReadMode::OnDemand);
    m_FilesList.SetRecordCacheLimit(InputRecordCacheLimit);
    // The controller holds a bare pointer to this member, so the destructor has to take it back.
    m_Controller.SetFilesList(&m_FilesList);
    m_Controller.OnChange().Subscribe(this, &TKestrelMainLogic::OnControllerChange);
}

TKestrelMainLogic::~TKestrelMainLogic() {
    // Another list may have been installed since; only our own is withdrawn.
    if (m_Controller.FilesList() == &m_FilesList)
        m_Controller.SetFilesList(nullptr);
    m_Controller.OnChange().Unsubscribe(this, &TKestrelMainLogic::OnControllerChange);
    m_Controller.OnProgress().Unsubscribe(this, &TKestrelMainLogic::ShowProgress);
}

// The old list and selection go first, so each early return leaves no entries and a reason in
// m_InputProblem. ValidateFields later relies on exactly that pair.
void TKestrelMainLogic::SetInputFileName(const std::string& name) {
    m_InputFileName = name;
    m_SignalEntries.clear();
    m_SignalIndex = -1;
    m_InputProblem = common::InputFileProblem(name);
    if (!m_InputProblem.empty())
        return;
    edf::TEDFFile file;
    file.SetFileName(name);
    file.SetStrictChecking(false);
    file.SetReadOnly(true);
    if (!file.IsValid()) {
        const std::string cut = edf::HeaderCutTextOf(name);
        m_InputProblem = cut.empty() ? "is not a valid EDF or EDF+ file" : cut;
        return;
    }
    if (file.SignalsCount() == 0)
        m_InputProblem = "holds no signals";
    m_PatientText = file.FileInfo().PatientId();
    const TExtended duration = file.FileInfo().DataRecordDuration();
    for (int i = 0; i < file.SignalsCount(); ++i) {
        const auto& signal = file.Signals(i);
        // 256 samples in a record of 2 seconds give 128, listed as "(128Hz)".
        const TExtended rate = common::CheckedDiv(TExtended(signal.SamplesPerRecord()), duration);
        m_SignalEntries.push_back(common::Format(
            "%d - %s (%gHz)", {i + 1, signal.SignalLabel(), static_cast<double>(rate)}));
    }
    if (!m_SignalEntries.empty())
        m_SignalIndex = 0;
}

void TKestrelMainLogic::SetSignalIndex(int index) {
    m_SignalIndex = index >= 0 && index < static_cast<int>(m_SignalEntries.size()) ? index : -1;
}

// The input file comes first because loading it resets the selection and fills the list that
// SetSignalIndex checks against. SignalNr 3 selects index 2, the entry starting with "3 - ";
// SignalNr 0 becomes -1 and selects nothing.
void TKestrelMainLogic::ApplyRunSettings(const TRunSettings& settings) {
    SetInputFileName(settings.InputFileName);
    SetSignalIndex(settings.SignalNr - 1);
    OutputFileName = settings.OutputFileName;
    LowestLPFilter = TCustomKestrelController::ShowValue(settings.LP);
    HighestHPFilter = TCustomKestrelController::ShowValue(settings.HP);
}

void TKestrelMainLogic::ApplyQuickSettings(int preset) {
    m_Controller.ApplyQuickSettings(preset);
    m_FocusedField = TMainField::None;
    const std::pair<const std::string*, TMainField> fields[] = {
        {&F0, TMainField::F0},
        {&B0, TMainField::B0},
        {&Fc, TMainField::Fc},
        {&SmootherRate, TMainField::SmootherRate}};
    // ShowValue writes not-a-number as empty text, so an empty field here is a parameter that
    // still has no value. The array order decides which one gets the focus.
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
    if (m_Resetting)
        return;
    F0 = TCustomKestrelController::ShowValue(m_Controller.F0());
    B0 = TCustomKestrelController::ShowValue(m_Controller.B());
    Fc = TCustomKestrelController::ShowValue(m_Controller.Fc());
    SmootherRate = TCustomKestrelController::ShowValue(m_Controller.SmootherRate());
}

// ok is still true only at the first failure, so later failures add their messages without moving
// the focus.
void TKestrelMainLogic::Fail(TMainField field, const char* message, bool& ok) {
    if (ok)
        m_FocusedField = field;
    m_Errors.AddAndFail(message, ok);
}

// Runs through all checks instead of stopping at the first, so the user sees every problem at
// once. The parsed numbers are discarded; CopyFieldsToController reads the texts again.
bool TKestrelMainLogic::ValidateFields() {
    m_FilesList.Clear();
    bool ok = true;
    m_FocusedField = TMainField::None;
    double value = 0;
    if (!m_SignalEntries.empty() && m_SignalIndex < 0)
        Fail(TMainField::Signal, "No input signal selected", ok);
    if (m_SignalEntries.empty()) {
        Fail(TMainField::InputFileName, "No valid EDF inputfile selected", ok);
        // Added directly and not through Fail, because it only explains the message before it.
        if (!m_InputProblem.empty() && !m_InputFileName.empty())
            m_Errors.Add("Cannot open input " + m_InputFileName + ": " + m_InputProblem);
    }
    if (!ReadsAsNumber(LowestLPFilter, value))
        Fail(TMainField::LowestLPFilter, "Invalid LP filter value", ok);
    if (!ReadsAsNumber(HighestHPFilter, value))
        Fail(TMainField::HighestHPFilter, "Invalid HP filter value", ok);
    if (!ReadsAsNumber(F0, value))
        Fail(TMainField::F0, "Invalid F0 value", ok);
    if (!ReadsAsNumber(B0, value))
        Fail(TMainField::B0, "Invalid B0 value", ok);
    if (!ReadsAsNumber(Fc, value))
        Fail(TMainField::Fc, "Invalid Fc value", ok);
    if (!ReadsAsNumber(SmootherRate, value))
        Fail(TMainField::SmootherRate, "Invalid SmootherRate value", ok);
    // The other output names are derived from this one, so they are examined only when it is
    // valid.
    if (!common::IsValidFileName(OutputFileName))
        Fail(TMainField::OutputFileName, "No valid outputfilename", ok);
    else
        for (const auto& problem : OutputProblems())
            Fail(TMainField::OutputFileName, problem.c_str(), ok);
    return ok;
}

std::vector<TKestrelMainLogic::TOutput> TKestrelMainLogic::Outputs() const {
    std::vector<TOutput> outputs{
        {"The results file", OutputFileName},
        {"The log file", TCustomKestrelController::LogFileName(OutputFileName)}};
    if (m_Controller.Batch() && m_Controller.SaveBMP())
        outputs.push_back(
            {"The histogram bitmap", TCustomKestrelController::BitmapFileName(OutputFileName)});
    if (m_Controller.Batch() && m_Controller.PrintPiB())
        outputs.push_back(
            {"The histogram PDF", TCustomKestrelController::PdfFileName(OutputFileName)});
    return outputs;
}

// For the results name "night.log" the log file is also "night.log", which gives "The results file
// and the log file are one file: night.log".
std::vector<std::string> TKestrelMainLogic::OutputProblems() const {
    std::vector<std::string> problems;
    const auto outputs = Outputs();
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const auto& [role, name] = outputs[i];
        std::error_code ec;
        if (std::filesystem::is_directory(name, ec))
            problems.push_back(role + " " + name + " is a folder");
        else if (OneFile(name, m_InputFileName))
            problems.push_back(role + " " + name + " is the input file");
        // Comparing only with earlier outputs reports each pair once.
        for (std::size_t j = 0; j < i; ++j)
            if (OneFile(name, outputs[j].Name))
                problems.push_back(outputs[j].Role + " and " + Lowered(role) +
                                   " are one file: " + name);
    }
    return problems;
}

// Judges the log alone, so it can hold while OutputProblems is not empty: if the results name
// "out" is a folder, "out.log" may still be written. An empty results name is refused because it
// would yield a file called just ".log".
bool TKestrelMainLogic::LogFileIsSafe() const {
    const std::string log = TCustomKestrelController::LogFileName(OutputFileName);
    std::error_code ec;
    return !OutputFileName.empty() && !std::filesystem::is_directory(log, ec) &&
           !OneFile(log, OutputFileName) && !OneFile(log, m_InputFileName);
}

// Opens the input afresh, independently of m_FilesList. A file that fails the validity check, or
// throws during it, gives empty text.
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
    return missing.empty() ? missing
                           : std::string(analysis::results::IncompleteInputPrefix) +
                                 m_InputFileName + " " + missing;
}

// The single update holds back the change notification until the end. Otherwise setting F0 could
// refresh B0, Fc and SmootherRate from the controller before their typed texts were read.
void TKestrelMainLogic::CopyFieldsToController() {
    m_Controller.BeginUpdate();
    try {
        m_Controller.SetFilesList(&m_FilesList);
        const int file = m_FilesList.AddFile(m_InputFileName, false, false, true);
        if (file < 0) {
            const std::string text = m_FilesList.ErrorMessages().Text();
            throw EKestrelInputFile(text.empty() ? "Cannot open " + m_InputFileName : text);
        }
        // The third signal of file 0 becomes "0:(2)".
        m_Controller.SetSignalDefinition(common::Format("%d:(%d)", {file, m_SignalIndex}));
        m_Controller.SetLowestLPFilter(ReadNumber(LowestLPFilter));
        m_Controller.SetHighestHPFilter(ReadNumber(HighestHPFilter));
        m_Controller.SetF0(ReadNumber(F0));
        m_Controller.SetB(ReadNumber(B0));
        m_Controller.SetFc(ReadNumber(Fc));
        m_Controller.SetSmootherRate(ReadNumber(SmootherRate));
        m_Controller.SetOutputFileName(OutputFileName);
        m_Controller.SetPatientId(m_PatientText);
    } catch (...) {
        // The update must be closed on failure too, or later changes would stay unannounced.
        m_Controller.EndUpdate();
        throw;
    }
    m_Controller.EndUpdate();
}

void TKestrelMainLogic::ShowProgress(void*, const std::string& message, double percent) {
    // Bounded before rounding, so the presenter gets 0 to 100 even if a report strays: 104.2 shows
    // as 100, and 12.5 as 13.
    const double bounded = percent < 0 ? 0 : (percent > 100 ? 100 : percent);
    const int rounded = static_cast<int>(common::RoundHalfAway(bounded));
    if (m_ProgressPresenter && m_ProgressPresenter(message, rounded))
        m_Controller.SetCancelled(true);
}

TStartResult TKestrelMainLogic::StartAnalysis(bool batch) {
    m_Errors.Clear();
    m_FilesList.Clear();
    if (!ValidateFields())
        return TStartResult::ParameterError;
    // Reset announces a change when it ends. Without this flag RefreshParameterFields would
    // replace the validated texts with the reset values, and those would then be copied into the
    // run.
    m_Resetting = true;
    try {
        m_Controller.Reset();
    } catch (...) {
        m_Resetting = false;
        throw;
    }
    m_Resetting = false;
    CopyFieldsToController();
    // Without this, Execute refuses a results file that already exists.
    m_Controller.SetOverwrite(true);
    // Subscribed only while Execute runs and removed on both ways out, so no subscription is left
    // over for the next run.
    m_Controller.OnProgress().Subscribe(this, &TKestrelMainLogic::ShowProgress);
    // Left out in batch mode because Execute installs the controller's own histogram handler only
    // when the analysis has none.
    if (!batch && m_HistogramPresenter)
        m_Controller.SetOnHistogram(m_HistogramPresenter);
    bool ok = false;
    try {
        ok = m_Controller.Execute();
    } catch (...) {
        m_Controller.OnProgress().Unsubscribe(this, &TKestrelMainLogic::ShowProgress);
        throw;
    }
    m_Controller.OnProgress().Unsubscribe(this, &TKestrelMainLogic::ShowProgress);
    return ok ? TStartResult::RunSucceeded : TStartResult::RunFailed;
}

} // namespace kestrel::app
