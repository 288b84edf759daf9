#include "app/uKestrelSignalRuns.h"

#include "analysis/uSharedInput.h"
#include "app/uCommandLine.h"
#include "app/uKestrelController.h"
#include "app/uSignalList.h"
#include "combi/uEDFSignalCombi.h"
#include "common/udFileRoles.h"
#include "common/udSafeFile.h"
#include "common/udStr.h"
#include "common/udSystem.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>

namespace kestrel::app {

namespace {

// Calls that the analyses' threads make on the program's thread, one at a time: the histogram
// window of /PrintPiB and /BMP is drawn where the window system runs.
class TProgramThreadCalls {
public:
    // From an analysis thread: runs call on the program's thread and waits for it to end; what
    // it throws comes out here.
    void Call(const std::function<void()>& call) {
        TRequest request{&call, false, nullptr};
        std::unique_lock lock(m_Lock);
        m_Requests.push_back(&request);
        m_Changed.notify_all();
        m_Changed.wait(lock, [&] { return request.Done; });
        lock.unlock();
        if (request.Error)
            std::rethrow_exception(request.Error);
    }
    // From an analysis thread that has ended its run.
    void Ended() {
        std::lock_guard lock(m_Lock);
        ++m_Ended;
        m_Changed.notify_all();
    }
    // On the program's thread: serves the calls until count analyses have ended, and counts
    // again from 0 for the next group.
    void Serve(std::size_t count) {
        std::unique_lock lock(m_Lock);
        for (;;) {
            m_Changed.wait(lock, [&] { return !m_Requests.empty() || m_Ended == count; });
            if (m_Requests.empty()) {
                m_Ended = 0;
                return;
            }
            TRequest* request = m_Requests.front();
            m_Requests.pop_front();
            lock.unlock();
            try {
                (*request->Call)();
            } catch (...) {
                request->Error = std::current_exception();
            }
            lock.lock();
            request->Done = true;
            m_Changed.notify_all();
        }
    }

private:
    struct TRequest {
        const std::function<void()>* Call;
        bool Done = false;
        std::exception_ptr Error;
    };
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    std::deque<TRequest*> m_Requests;
    std::size_t m_Ended = 0;
};

// One signal of the list with the objects of its run.
struct TSignalRun {
    int Index = 0; // from 0
    std::string Label;
    TRunSettings Settings;
    std::unique_ptr<TKestrelGUIController> Controller;
    std::unique_ptr<TKestrelMainLogic> Logic;
    int ExitCode = ExitFailure;
    // The signal's place in the array of the shared reading, when it is read there.
    std::optional<int> Shared;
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

// The messages that errors holds, but the empty ones.
std::vector<std::string> Messages(const common::TErrorMessage& errors) {
    std::vector<std::string> messages;
    for (auto& entry : errors.Entries())
        if (!entry.Message.empty())
            messages.push_back(std::move(entry.Message));
    return messages;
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
         TProgramThreadCalls& calls, TKestrelMainLogic& logic, const TRunSettings& settings,
         std::vector<std::string>& problems) {
    std::vector<std::unique_ptr<TSignalRun>> runs;
    std::vector<int> indices;
    if (!logic.SelectSignals(settings.SignalText, indices)) {
        problems = Messages(logic.Errors());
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
        if (histogramHandler) {
            // Drawn on the program's thread, one signal at a time.
            auto draw = histogramHandler(*run->Controller);
            run->Controller->SetHistogramHandler(
                [&calls, draw](void* sender, const analysis::THistogramInfo& info) {
                    calls.Call([&] { draw(sender, info); });
                });
        }
        run->Logic = std::make_unique<TKestrelMainLogic>(*run->Controller);
        common::TErrorMessage ignored; // read once already, without a refusal
        (void)ParseCommandLine(args, *run->Controller, run->Settings, ignored);
        const int number = index + 1;
        run->Settings.SignalNr = number;
        run->Settings.SignalText = std::to_string(number);
        // A one-signal list keeps OutFile as given, as a one-signal run does.
        if (several)
            run->Settings.OutputFileName = ExpandOutputTemplate(settings.OutputFileName, number,
                                                                FileSafeLabel(run->Label, number));
        run->Logic->ApplyRunSettings(run->Settings);
        runs.push_back(std::move(run));
    }
    // Names that differ in case alone are one file where case is not told apart.
    for (std::size_t i = 0; i < runs.size(); ++i)
        for (std::size_t j = i + 1; j < runs.size(); ++j) {
            const std::string& a = runs[i]->Settings.OutputFileName;
            const std::string& b = runs[j]->Settings.OutputFileName;
            if (a != b && common::SameText(a, b))
                problems.push_back("The results names " + a + " and " + b +
                                   " differ in case alone, which makes them one file where "
                                   "case is not told apart: choose names that differ otherwise");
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
            for (auto& line : Messages(own.Errors()))
                problems.push_back(std::move(line));
        own.Errors().Clear();
    }
    // With no signal selected yet, the filter checks see only what needs no signal data: the
    // rate and IIRBackpolate. The bounds of the band and the filters that no sampling rate
    // changes are checked here.
    auto& analysis = runs.front()->Controller->Analysis();
    analysis.Errors().Clear();
    if (!analysis.ValidateFilterParameters())
        for (auto& line : Messages(analysis.Errors()))
            problems.push_back(std::move(line));
    analysis.Errors().Clear();
    const struct {
        const char* Name;
        double Value;
    } bands[] = {{"F0", analysis.F0()}, {"B0", analysis.B()}, {"Fc", analysis.Fc()}};
    for (const auto& band : bands)
        if (!(band.Value > 0)) {
            problems.push_back(common::Format("%s should be > 0", {band.Name}));
            problems.push_back(common::Format("%s is %g Hz, for every signal of the list",
                                              {band.Name, band.Value}));
        }
    if (settings.HP > settings.LP) {
        problems.emplace_back("HP <= LP");
        problems.push_back(common::Format("HP is %g Hz, LP is %g Hz", {settings.HP, settings.LP}));
    }
    for (const auto& [name, value] : {std::pair{"LP", settings.LP}, std::pair{"HP", settings.HP}})
        if (value < 0) {
            problems.push_back(common::Format("%s should be >= 0", {name}));
            problems.push_back(common::Format("%s is %g Hz", {name, value}));
        }
    const bool batchFiles = runs.front()->Controller->Batch();
    for (auto& problem :
         AllRunFiles(logic, runs, batchFiles && settings.SaveBMP, batchFiles && settings.PrintPiB)
             .Problems())
        problems.push_back(std::move(problem));
    return problems;
}

// The shared reading of the signals whose spans are the span of the first one that can be read
// there (annotation signals are not): a files list of its own with the recording, an array of
// those signals and the reader. Sets each such run's place in the array. Nothing is shared when
// the recording cannot be opened so or the reading cannot be made: every signal then reads
// alone, as one a shared reading refuses does, and a line on err says so.
struct TSharedReading {
    edf::TEDFFilesList FilesList;
    combi::TEDFCombiSignalArray Array;
    std::unique_ptr<analysis::TSharedSignalReader> Reader;
};

std::unique_ptr<TSharedReading> ShareReading(std::FILE* err, const TKestrelMainLogic& logic,
                                             std::span<const std::unique_ptr<TSignalRun>> runs) {
    // The analyses are the same read either way: only the time they take differs.
    const auto fallBack = [&](const std::string& reason) {
        for (const auto& run : runs)
            run->Shared.reset();
        std::fprintf(err, "kestrel: warning: the signals are read one at a time: %s\n",
                     reason.c_str());
        return nullptr;
    };
    auto reading = std::make_unique<TSharedReading>();
    try {
        TKestrelMainLogic::ConfigureInputFilesList(reading->FilesList);
        const int file = reading->FilesList.AddFile(logic.InputFileName(), false, false, true);
        if (file < 0)
            return fallBack("the reading of them all cannot open " + logic.InputFileName());
        // The spans, from an array of every signal that can be shared.
        combi::TEDFCombiSignalArray probe;
        probe.SetFilesList(&reading->FilesList);
        std::optional<common::THPDateTime> start, end;
        reading->Array.SetFilesList(&reading->FilesList);
        for (const auto& run : runs) {
            if (logic.IsAnnotationSignal(run->Index))
                continue;
            const std::string definition = common::Format("%d:(%d)", {file, run->Index});
            const int probed = probe.Add(definition);
            if (probed < 0 || probe.Signal(probed).SignalKind() != combi::TCombiSignalKind::Samples)
                continue;
            const analysis::TCombiSignalInput input(probe, probed);
            if (!start) {
                start = input.StartTime();
                end = input.EndTime();
            } else if (input.StartTime().SecondsSince(*start) != 0 ||
                       input.EndTime().SecondsSince(*end) != 0) {
                continue;
            }
            const int shared = reading->Array.Add(definition);
            if (shared < 0) {
                std::fprintf(err,
                             "kestrel: warning: signal %d is read on its own: the reading of the "
                             "others refused it\n",
                             run->Index + 1);
                continue;
            }
            run->Shared = shared;
        }
        if (!start)
            return nullptr;
        reading->Reader =
            std::make_unique<analysis::TSharedSignalReader>(reading->Array, *start, *end);
    } catch (const std::exception& e) {
        return fallBack(e.what());
    }
    return reading;
}

// Joins the started threads however their scope is left: a joinable thread would end the
// program.
class TThreadJoiner {
public:
    explicit TThreadJoiner(std::vector<std::thread>& threads) : m_Threads(threads) {}
    ~TThreadJoiner() {
        for (auto& thread : m_Threads)
            if (thread.joinable())
                thread.join();
    }
    TThreadJoiner(const TThreadJoiner&) = delete;
    TThreadJoiner& operator=(const TThreadJoiner&) = delete;

private:
    std::vector<std::thread>& m_Threads;
};

// Runs the analyses of a group of signals at once, each on a thread of its own, those of the
// shared reading fed by its reader; the histograms are drawn on this thread. A thread that
// cannot be started fails its signal and every later one of the group.
void RunGroup(const TProgramStreams& streams, const std::function<bool()>& cancelRequested,
              TProgramThreadCalls& calls, const TKestrelMainLogic& logic,
              std::span<const std::unique_ptr<TSignalRun>> runs) {
    const auto reading = ShareReading(streams.Err, logic, runs);
    // The filters of pass 1 get threads of their own only where the processors allow them
    // beside every signal's computing thread and the reader.
    const bool filterThreads = common::UsableProcessorCount() >= 3 * runs.size() + 1;
    std::mutex output;
    if (reading) {
        try {
            reading->Reader->Start();
        } catch (const std::system_error& e) {
            std::fprintf(streams.Err, "kestrel: warning: the signals are read one at a time: %s\n",
                         e.what());
            for (const auto& run : runs)
                run->Shared.reset();
        }
    }
    for (const auto& entry : runs) {
        TSignalRun& run = *entry;
        run.Controller->Analysis().SetFilterThreads(filterThreads);
        if (reading && run.Shared) {
            analysis::detail::TBlockFeed& feed = reading->Reader->Feed(*run.Shared);
            run.Logic->SetInputProvider([&feed](analysis::TAnalysisInput& selected) {
                return std::make_unique<analysis::TFedSignalInput>(selected, feed);
            });
        }
    }
    std::vector<std::thread> threads;
    threads.reserve(runs.size());
    const TThreadJoiner joiner(threads);
    bool starting = true;
    for (const auto& entry : runs) {
        TSignalRun& run = *entry;
        const auto analyse = [&] {
            const std::string prefix = "Signal " + std::to_string(run.Index + 1) + ": ";
            TConsoleProgress progress(streams.Err, streams.ErrIsTerminal, prefix);
            // The progress is reported for every block: only a change takes the stream's lock.
            std::string lastMessage;
            int lastPercent = -1;
            try {
                const auto outcome = detail::RunAnalysis(
                    streams, cancelRequested, *run.Logic, *run.Controller,
                    [&](const std::string& message, int percent) {
                        if (percent == lastPercent && message == lastMessage)
                            return;
                        lastMessage = message;
                        lastPercent = percent;
                        const std::lock_guard lock(output);
                        progress.Show(message, percent);
                    },
                    [&] {
                        const std::lock_guard lock(output);
                        progress.Finish();
                    });
                const std::lock_guard lock(output);
                if (const auto* exitCode = std::get_if<int>(&outcome))
                    run.ExitCode = *exitCode;
                else
                    run.ExitCode = detail::ReportRun(std::get<TStartResult>(outcome), streams,
                                                     *run.Logic, *run.Controller, run.Settings);
            } catch (const std::exception& e) {
                const std::lock_guard lock(output);
                std::fprintf(streams.Err, "kestrel: %s%s\n", prefix.c_str(), e.what());
                run.ExitCode = ExitFailure;
            }
            // A run that ended before its pass 1 read everything lets the reader go on.
            if (reading && run.Shared)
                reading->Reader->Feed(*run.Shared).Abandon();
            calls.Ended();
        };
        if (starting) {
            try {
                threads.emplace_back(analyse);
                continue;
            } catch (const std::system_error& e) {
                starting = false;
                const std::lock_guard lock(output);
                std::fprintf(streams.Err,
                             "kestrel: Signal %d: its analysis could not be started: %s\n",
                             run.Index + 1, e.what());
            }
        } else {
            const std::lock_guard lock(output);
            std::fprintf(streams.Err,
                         "kestrel: Signal %d: not analysed: the analysis of an earlier signal "
                         "could not be started\n",
                         run.Index + 1);
        }
        // Not analysed: the reader serves the others without it.
        run.ExitCode = ExitFailure;
        if (reading && run.Shared)
            reading->Reader->Feed(*run.Shared).Abandon();
    }
    calls.Serve(threads.size());
}

// Runs the signals of the list in groups of at most SignalsReadTogether, one group after the
// other, each group's signals at once from one reading of the recording.
void RunTogether(const TProgramStreams& streams, const std::function<bool()>& cancelRequested,
                 TProgramThreadCalls& calls, const TKestrelMainLogic& logic,
                 std::vector<std::unique_ptr<TSignalRun>>& runs) {
    for (std::size_t first = 0; first < runs.size(); first += SignalsReadTogether) {
        const std::size_t last = std::min(runs.size(), first + SignalsReadTogether);
        RunGroup(streams, cancelRequested, calls, logic,
                 std::span(runs).subspan(first, last - first));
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
    if (positional.size() < 2 || !TKestrelMainLogic::CouldListSignals(positional[1]))
        return {};
    TKestrelGUIController controller;
    TKestrelMainLogic logic(controller);
    logic.SetInputFileName(detail::ExpandFileName(positional[0]));
    if (!logic.IsSignalList(positional[1]))
        return {};
    return "\"" + positional[1] +
           "\" is a list of signals, which only a batch run (/Batch) analyses: the window "
           "analyses one signal";
}

bool IsSignalListRun(const TKestrelMainLogic& logic, const TRunSettings& settings) {
    return settings.Batch && logic.IsSignalList(settings.SignalText);
}

int RunSignalList(const std::vector<std::string>& args, const TProgramStreams& streams,
                  const std::function<bool()>& cancelRequested,
                  const THistogramHandlerFactory& histogramHandler, TKestrelMainLogic& logic,
                  const TRunSettings& settings) {
    std::vector<std::string> problems;
    if (logic.SignalEntries().empty()) {
        // No signal to list: the input's problem, and what else the fields lack.
        (void)logic.ValidateFields();
        return RefuseRun(streams, Messages(logic.Errors()));
    }
    TProgramThreadCalls calls;
    auto runs = MakeRuns(args, histogramHandler, calls, logic, settings, problems);
    if (!problems.empty())
        return RefuseRun(streams, problems);
    problems = WholeRunProblems(logic, runs, settings);
    if (!problems.empty())
        return RefuseRun(streams, problems);
    RunTogether(streams, cancelRequested, calls, logic, runs);
    int exitCode = ExitSuccess;
    for (const auto& run : runs)
        if (run->ExitCode != ExitSuccess)
            exitCode = ExitFailure;
    return exitCode;
}

} // namespace kestrel::app
