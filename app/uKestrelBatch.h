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
#include <vector>

namespace kestrel::app {

inline constexpr int ExitSuccess = 0;
inline constexpr int ExitFailure = 2;

// Shows the progress of a run on a stream: on a terminal one line that is rewritten with the
// message, a bar and the percentage; otherwise one line per pass, with the seconds since the
// run started.
class TConsoleProgress {
public:
    TConsoleProgress(std::FILE* stream, bool terminal);
    // One progress report; percent 0 to 100.
    void Show(const std::string& message, int percent);
    // Ends the terminal line.
    void Finish();

private:
    std::FILE* m_Stream;
    bool m_Terminal;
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

} // namespace kestrel::app
