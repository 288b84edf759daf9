#pragma once
// The unattended program: reads the command line, and with /Batch runs the analysis at once
// through the main window's start sequence (TKestrelMainLogic), without any window.
//
// Exit codes: 0 after a successful run, 1 after the usage text (/?, or no /Batch while the
// program has no window), 2 when the run could not be made or failed (field checks, a refused
// switch value, an analysis error, a cancellation); the messages are then on stderr and in
// the log file beside the results file.

#include "analysis/uKestrel.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace kestrel::app {

inline constexpr int ExitSuccess = 0;
inline constexpr int ExitFailure = 2;

// Shows the progress of a run on a stream: on a terminal one line that is rewritten with the
// message, a bar and the percentage; otherwise one line per pass, with the seconds since the
// run started.
class TConsoleProgress {
public:
    // prefix goes before every message and before "End" (a run of several signals names the
    // signal there).
    TConsoleProgress(std::FILE* stream, bool terminal, std::string prefix = {});
    // One progress report; percent 0 to 100.
    void Show(const std::string& message, int percent);
    // Ends the terminal line.
    void Finish();

private:
    std::FILE* m_Stream;
    bool m_Terminal;
    std::string m_Prefix;
    std::string m_LastMessage;
    int m_LastPercent = -1;
    bool m_LineOpen = false;
    std::chrono::steady_clock::time_point m_Start;
};

class TCustomKestrelController;

// Makes the controller's histogram handler for a run with /PrintPiB or /BMP (the histogram
// window shown briefly, printed and/or saved); none in a build without windows.
using THistogramHandlerFactory =
    std::function<analysis::TPiBHistogramEvent(TCustomKestrelController& controller)>;

struct TProgramStreams {
    std::FILE* Out = stdout;
    std::FILE* Err = stderr;
    // Whether Err is a terminal (progress bar) or a file or pipe (one line per pass).
    bool ErrIsTerminal = false;
};

// Runs the program on args (without the program name). cancelRequested is asked on every
// progress report; when it answers true the run stops at its next check ("Canceled by
// user"). histogramHandler, when given, prints or saves the histogram of a run with
// /PrintPiB or /BMP.
int RunProgram(const std::vector<std::string>& args, const TProgramStreams& streams,
               const std::function<bool()>& cancelRequested,
               const THistogramHandlerFactory& histogramHandler = {});

class TKestrelMainLogic;
class TKestrelGUIController;
struct TRunSettings;
enum class TStartResult;

namespace detail {

// The steps of a batch run that a run of several signals repeats for each of them.

// text without its final line break, lines ended by "\n" for a console.
std::string ConsoleText(const std::string& text);
// The messages joined as one log entry, each line ended by CR LF.
std::string EntryText(const std::vector<std::string>& messages);
// Appends an entry to the log of the run's results file when that name can hold one and writing
// it destroys nothing; a failure to write it is reported on err.
void LogEntry(const TKestrelMainLogic& logic, const std::string& text, std::FILE* err);

// Shows one progress report (message, 0 to 100 %).
using TProgressShow = std::function<void(const std::string& message, int percent)>;
// Runs the analysis of logic, reporting its progress to show and asking cancelRequested on
// every report; finish is called when the run has ended, before any message. Returns the run's
// result, or the exit code when the run ended with an exception (a log file that cannot be
// written, for one), whose messages are on streams.Err then.
std::variant<TStartResult, int>
RunAnalysis(const TProgramStreams& streams, const std::function<bool()>& cancelRequested,
            TKestrelMainLogic& logic, TKestrelGUIController& controller, const TProgressShow& show,
            const std::function<void()>& finish);
// What the user reads after the run (on streams, and the log of a failure), and the exit code.
int ReportRun(TStartResult result, const TProgramStreams& streams, TKestrelMainLogic& logic,
              TKestrelGUIController& controller, const TRunSettings& settings);

} // namespace detail

} // namespace kestrel::app
