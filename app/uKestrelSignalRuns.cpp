#include "app/uKestrelSignalRuns.h"

#include "app/uCommandLine.h"
#include "app/uKestrelController.h"
#include "app/uSignalList.h"
#include "common/udFileRoles.h"
#include "common/udSafeFile.h"
#include "common/udStr.h"

#include <algorithm>
#include <cstdio>
#include <memory>

namespace kestrel::app {

namespace {

// One signal of the list with the objects of its run.
struct TSignalRun {
    int Index = 0; // from 0
    std::string Label;
    TRunSettings Settings;
    std::unique_ptr<TKestrelGUIController> Controller;
    std::unique_ptr<TKestrelMainLogic> Logic;
    int ExitCode = ExitFailure;
};

// Says why the whole run is not made, on stderr: exit code 2.
int RefuseRun(const TProgramStreams& streams, const std::vector<std::string>& messages) {
    std::vector<std::string> unique;
    for (const auto& message : messages)
        if (std::find(unique.begin(), unique.end(), message) == unique.end())
            unique.push_back(message);
    std::fprintf(streams.Err, "Parameter error:\n%s\n",
                 detail::ConsoleText(detail::EntryText(unique)).c_str());
    std::fprintf(streams.Err, "kestrel: no signal of the list was analysed\n");
    return ExitFailure;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (const char c : detail::ConsoleText(text) + "\n") {
        if (c == '\n') {
            if (!line.empty())
                lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    return lines;
}

// The files of every signal's run at once: one recording and F0 file, and per signal its
// results with their companions and lock.
common::TRunFiles AllRunFiles(const TKestrelMainLogic& first,
                              const std::vector<std::unique_ptr<TSignalRun>>& runs, bool bitmap,
                              bool pdf) {
    using common::TFileRole;
    common::TRunFiles files;
    files.Add(TFileRole::Recording, first.InputFileName(), "the input file");
    files.Add(TFileRole::F0File, first.F0FileName);
    for (const auto& run : runs) {
        const std::string& results = run->Settings.OutputFileName;
        files.Add(TFileRole::Results, results);
        files.Add(TFileRole::Log, TCustomKestrelController::LogFileName(results));
        if (bitmap)
            files.Add(TFileRole::Bitmap, TCustomKestrelController::BitmapFileName(results));
        if (pdf)
            files.Add(TFileRole::Pdf, TCustomKestrelController::PdfFileName(results));
        files.Add(TFileRole::Lock, common::TFileLock::LockFileName(results));
    }
    return files;
}

// Makes the run of every signal of the list, each with its own controller whose parameters are
// read from the same command line. Adds the reasons to problems when the list or the template
// is refused.
std::vector<std::unique_ptr<TSignalRun>>
MakeRuns(const std::vector<std::string>& args, const THistogramHandlerFactory& histogramHandler,
         TKestrelMainLogic& logic, const TRunSettings& settings, std::vector<std::string>& problems) {
    std::vector<std::unique_ptr<TSignalRun>> runs;
    std::vector<int> indices;
    if (!logic.SelectSignals(settings.SignalText, indices)) {
        problems = Lines(logic.Errors().Text());
        return runs;
    }
    const bool several = indices.size() > 1;
    if (several) {
        const std::string problem = OutputTemplateProblem(settings.OutputFileName);
        if (!problem.empty()) {
            problems.push_back(problem);
            return runs;
        }
    }
    for (const int index : indices) {
        auto run = std::make_unique<TSignalRun>();
        run->Index = index;
        run->Label = logic.SignalLabel(index);
        run->Controller = std::make_unique<TKestrelGUIController>();
        if (histogramHandler)
            run->Controller->SetHistogramHandler(histogramHandler(*run->Controller));
        run->Logic = std::make_unique<TKestrelMainLogic>(*run->Controller);
        common::TErrorMessage ignored; // read once already, without a refusal
        (void)ParseCommandLine(args, *run->Controller, run->Settings, ignored);
        const int number = index + 1;
        run->Settings.SignalNr = number;
        run->Settings.SignalText = std::to_string(number);
        // A one-signal list keeps OutFile as given, as a one-signal run does.
        if (several)
            run->Settings.OutputFileName = ExpandOutputTemplate(
                settings.OutputFileName, number, FileSafeLabel(run->Label, number));
        run->Logic->ApplyRunSettings(run->Settings);
        runs.push_back(std::move(run));
    }
    return runs;
}

// The refusals that concern the whole run, before any work: the fields (but the choice of an
// annotation signal, which fails that signal alone), the parameters that need no signal data,
// the roles of all files at once.
std::vector<std::string> WholeRunProblems(TKestrelMainLogic& logic,
                                          std::vector<std::unique_ptr<TSignalRun>>& runs,
                                          const TRunSettings& settings) {
    std::vector<std::string> problems;
    for (auto& run : runs) {
        TKestrelMainLogic& own = *run->Logic;
        own.Errors().Clear();
        if (!own.ValidateFields() && !own.IsAnnotationSignal(run->Index))
            for (auto& line : Lines(own.Errors().Text()))
                problems.push_back(std::move(line));
        own.Errors().Clear();
    }
    // With no signal selected yet, the filter checks see only what needs no signal data.
    auto& analysis = runs.front()->Controller->Analysis();
    analysis.Errors().Clear();
    if (!analysis.ValidateFilterParameters())
        for (auto& line : Lines(analysis.Errors().Text()))
            problems.push_back(std::move(line));
    analysis.Errors().Clear();
    const bool batchFiles = runs.front()->Controller->Batch();
    for (auto& problem : AllRunFiles(logic, runs, batchFiles && settings.SaveBMP,
                                     batchFiles && settings.PrintPiB)
                             .Problems())
        problems.push_back(std::move(problem));
    return problems;
}

// Runs every signal's analysis, one after another.
void RunEach(const TProgramStreams& streams, const std::function<bool()>& cancelRequested,
             std::vector<std::unique_ptr<TSignalRun>>& runs) {
    for (auto& run : runs) {
        if (cancelRequested && cancelRequested())
            run->Controller->SetCancelled(true);
        TConsoleProgress progress(streams.Err, streams.ErrIsTerminal);
        const std::string prefix = "Signal " + std::to_string(run->Index + 1) + ": ";
        const auto outcome = detail::RunAnalysis(
            streams, cancelRequested, *run->Logic, *run->Controller,
            [&](const std::string& message, int percent) {
                progress.Show(prefix + message, percent);
            },
            [&] { progress.Finish(); });
        if (const auto* exitCode = std::get_if<int>(&outcome))
            run->ExitCode = *exitCode;
        else
            run->ExitCode = detail::ReportRun(std::get<TStartResult>(outcome), streams,
                                              *run->Logic, *run->Controller, run->Settings);
    }
}

} // namespace

std::string SignalListWithoutBatchProblem(const std::vector<std::string>& args) {
    if (common::FindSwitch(args, "Batch") || common::FindSwitch(args, "?"))
        return {};
    std::vector<std::string> positional;
    for (const auto& arg : args)
        if (!IsSwitchArgument(arg))
            positional.push_back(arg);
    if (positional.size() < 2 || positional[1].find(',') == std::string::npos)
        return {};
    TKestrelGUIController controller;
    TKestrelMainLogic logic(controller);
    logic.SetInputFileName(detail::ExpandFileName(positional[0]));
    if (logic.SelectSignal(positional[1]))
        return {};
    return "\"" + positional[1] +
           "\" is a list of signals, which only a batch run (/Batch) analyses: the window "
           "analyses one signal";
}

bool IsSignalListRun(const TKestrelMainLogic& logic, const TRunSettings& settings) {
    return settings.Batch && settings.SignalText.find(',') != std::string::npos &&
           logic.SignalIndex() < 0 && !logic.SignalEntries().empty();
}

int RunSignalList(const std::vector<std::string>& args, const TProgramStreams& streams,
                  const std::function<bool()>& cancelRequested,
                  const THistogramHandlerFactory& histogramHandler, TKestrelMainLogic& logic,
                  const TRunSettings& settings) {
    std::vector<std::string> problems;
    auto runs = MakeRuns(args, histogramHandler, logic, settings, problems);
    if (!problems.empty())
        return RefuseRun(streams, problems);
    problems = WholeRunProblems(logic, runs, settings);
    if (!problems.empty())
        return RefuseRun(streams, problems);
    RunEach(streams, cancelRequested, runs);
    int exitCode = ExitSuccess;
    for (const auto& run : runs)
        if (run->ExitCode != ExitSuccess)
            exitCode = ExitFailure;
    return exitCode;
}

} // namespace kestrel::app
