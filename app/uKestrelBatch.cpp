#include "app/uKestrelBatch.h"

#include "analysis/uKestrel.h"
#include "app/uCommandLine.h"
#include "app/uKestrelController.h"
#include "app/uKestrelMainLogic.h"
#include "app/uKestrelSignalRuns.h"
#include "common/udDisk.h"
#include "common/udStr.h"

#include <exception>
#include <optional>
#include <variant>

namespace kestrel::app {

namespace detail {

// text without its final line break (the collector's texts end with CR LF), lines ended by
// "\n" for a console.
std::string ConsoleText(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue;
        out += text[i];
    }
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// Appends an entry to the log file of the run's results file when that name can hold one and
// writing it destroys nothing (the log is neither the input nor the results file); a failure to
// write it is reported on err.
void LogEntry(const TKestrelMainLogic& logic, const std::string& text, std::FILE* err) {
    const std::string& outputFileName = logic.OutputFileName;
    if (outputFileName.empty() || !common::IsValidFileName(outputFileName) ||
        !logic.LogFileIsSafe())
        return;
    const std::string logName = TCustomKestrelController::LogFileName(outputFileName);
    try {
        TCustomKestrelController::AppendToLogFile(logName, text);
    } catch (const std::exception& e) {
        std::fprintf(err, "kestrel: %s\n", e.what());
    }
}

// The messages joined as one log entry, each line ended by CR LF.
std::string EntryText(const std::vector<std::string>& messages) {
    std::string text;
    for (const auto& message : messages)
        text += message + "\r\n";
    return text;
}

} // namespace detail

using detail::ConsoleText;
using detail::EntryText;
using detail::LogEntry;

TConsoleProgress::TConsoleProgress(std::FILE* stream, bool terminal, std::string prefix)
    : m_Stream(stream), m_Terminal(terminal), m_Prefix(std::move(prefix)),
      m_Start(std::chrono::steady_clock::now()) {}

void TConsoleProgress::Show(const std::string& message, int percent) {
    if (!m_Stream)
        return;
    if (m_Terminal) {
        if (message == m_LastMessage && percent == m_LastPercent)
            return;
        constexpr int width = 30;
        const int filled = percent * width / 100;
        std::string bar(static_cast<std::size_t>(filled), '#');
        bar.append(static_cast<std::size_t>(width - filled), '.');
        std::fprintf(m_Stream, "\r%-46s [%s] %3d%%", (m_Prefix + message).c_str(), bar.c_str(),
                     percent);
        std::fflush(m_Stream);
        m_LineOpen = true;
    } else if (message != m_LastMessage && !message.empty()) {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - m_Start).count();
        std::fprintf(m_Stream, "%s\n",
                     common::Format("[%9.3f s] %s%s", {seconds, m_Prefix, message}).c_str());
        std::fflush(m_Stream);
    }
    m_LastMessage = message;
    m_LastPercent = percent;
}

void TConsoleProgress::Finish() {
    if (m_Stream && m_LineOpen) {
        std::fprintf(m_Stream, "\n");
        m_LineOpen = false;
    }
    if (m_Stream && !m_Terminal) {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - m_Start).count();
        std::fprintf(m_Stream, "%s\n",
                     common::Format("[%9.3f s] %sEnd", {seconds, m_Prefix}).c_str());
    }
}

namespace {

// Reads the command line into the controller and `settings`. Returns the exit code when no run
// is to be made (the usage text, a rejected value, no /Batch), nothing when the run may start.
std::optional<int> ReadRunRequest(const std::vector<std::string>& args,
                                  const TProgramStreams& streams, TKestrelMainLogic& logic,
                                  TKestrelGUIController& controller, TRunSettings& settings) {
    std::FILE* err = streams.Err;
    // The results name of a list of signals is a template: its log belongs to no results file,
    // so the refusals of such a run go to stderr alone.
    const auto logEntry = [&](const std::string& text) {
        if (!IsSignalListRun(logic, settings))
            LogEntry(logic, text, err);
    };
    try {
        (void)ParseCommandLine(args, controller, settings, logic.Errors());
    } catch (const analysis::EMicroContinuity& e) {
        // A threshold of the wrong sign: no run is made.
        const std::string entry = EntryText(settings.RejectedValues) + e.what() + "\r\n";
        std::fprintf(err, "%s\n", ConsoleText(entry).c_str());
        if (settings.Batch) {
            logic.ApplyRunSettings(settings);
            logEntry(entry);
        }
        return settings.Batch ? ExitFailure : UsageExitCode;
    }
    if (settings.ShowUsage) {
        std::fprintf(streams.Out, "%s\n", UsageText().c_str());
        return UsageExitCode;
    }
    for (const auto& warning : settings.Warnings)
        std::fprintf(err, "kestrel: warning: %s\n", warning.c_str());
    for (const auto& message : settings.RejectedValues)
        std::fprintf(err, "%s\n", message.c_str());
    if (!settings.Batch) {
        // The window does not exist yet: without /Batch there is nothing to run.
        if (TKestrelMainLogic::CouldListSignals(settings.SignalText))
            logic.SetInputFileName(settings.InputFileName);
        if (logic.IsSignalList(settings.SignalText))
            std::fprintf(err,
                         "kestrel: \"%s\" is a list of signals, which only a batch run (/Batch) "
                         "analyses\n",
                         settings.SignalText.c_str());
        std::fprintf(streams.Out, "%s\n", UsageText().c_str());
        return UsageExitCode;
    }
    logic.ApplyRunSettings(settings);
    if (!settings.RejectedValues.empty()) {
        // A rejected value would leave its setting at the default: the run would not be the
        // one asked for, so none is made.
        std::fprintf(err, "Parameter error: the run was not made\n");
        logEntry(EntryText(settings.RejectedValues));
        return ExitFailure;
    }
    return std::nullopt;
}

} // namespace

namespace detail {

std::variant<TStartResult, int>
RunAnalysis(const TProgramStreams& streams, const std::function<bool()>& cancelRequested,
            TKestrelMainLogic& logic, TKestrelGUIController& controller, const TProgressShow& show,
            const std::function<void()>& finish) {
    std::FILE* err = streams.Err;
    logic.SetProgressPresenter([&](const std::string& message, int percent) {
        show(message, percent);
        return cancelRequested && cancelRequested();
    });
    show("Reading EDF inputfile...", 0);
    TStartResult result = TStartResult::RunFailed;
    try {
        result = logic.StartAnalysis(true);
    } catch (const EKestrelController& e) {
        // The log file could not be written: the messages go to stderr alone.
        finish();
        std::fprintf(err, "kestrel: %s\n", e.what());
        const std::string text = controller.Analysis().Errors().Text();
        if (!text.empty())
            std::fprintf(err, "Analysis error:\n%s\n", ConsoleText(text).c_str());
        return ExitFailure;
    } catch (const std::exception& e) {
        finish();
        const std::string message = e.what();
        std::fprintf(err, "kestrel: %s\n", message.c_str());
        LogEntry(logic, message + "\r\n", err);
        return ExitFailure;
    }
    finish();
    return result;
}

int ReportRun(TStartResult result, const TProgramStreams& streams, TKestrelMainLogic& logic,
              TKestrelGUIController& controller, const TRunSettings& settings) {
    std::FILE* err = streams.Err;
    switch (result) {
    case TStartResult::ParameterError: {
        const std::string text = logic.Errors().Text();
        std::fprintf(err, "Parameter error:\n%s\n", ConsoleText(text).c_str());
        LogEntry(logic, text, err);
        return ExitFailure;
    }
    case TStartResult::RunFailed:
        std::fprintf(err, "Analysis error:\n%s\n",
                     ConsoleText(controller.Analysis().Errors().Text()).c_str());
        std::fprintf(err, "Messages appended to %s\n",
                     TCustomKestrelController::LogFileName(settings.OutputFileName).c_str());
        return ExitFailure;
    case TStartResult::RunSucceeded:
        break;
    }
    // The input was analysed as far as it goes; the log entry that says so for the cohort
    // tools was written before the results were put in place.
    const std::string incomplete = logic.IncompleteInputText();
    if (!incomplete.empty())
        std::fprintf(err, "kestrel: warning: %s\n", incomplete.c_str());
    std::fprintf(streams.Out, "Results written to %s\n", settings.OutputFileName.c_str());
    return ExitSuccess;
}

} // namespace detail

int RunProgram(const std::vector<std::string>& args, const TProgramStreams& streams,
               const std::function<bool()>& cancelRequested,
               const THistogramHandlerFactory& histogramHandler) {
    TKestrelGUIController controller;
    if (histogramHandler)
        controller.SetHistogramHandler(histogramHandler(controller));
    TKestrelMainLogic logic(controller);
    TRunSettings settings;
    if (const auto exitCode = ReadRunRequest(args, streams, logic, controller, settings))
        return *exitCode;
    if (IsSignalListRun(logic, settings))
        return RunSignalList(args, streams, cancelRequested, histogramHandler, logic, settings);
    TConsoleProgress progress(streams.Err, streams.ErrIsTerminal);
    const auto outcome = detail::RunAnalysis(
        streams, cancelRequested, logic, controller,
        [&](const std::string& message, int percent) { progress.Show(message, percent); },
        [&] { progress.Finish(); });
    if (const auto* exitCode = std::get_if<int>(&outcome))
        return *exitCode;
    return detail::ReportRun(std::get<TStartResult>(outcome), streams, logic, controller, settings);
}

} // namespace kestrel::app
