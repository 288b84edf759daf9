// kestrel: the microcontinuity analysis of one EDF/EDF+ signal; see UsageText() for the command
// line. Built with the windows (KESTREL_WITH_WINDOWS) it opens the main window, except for a
// plain /Batch run, which runs without any window; without the windows it runs unattended only.

#include "app/uKestrelBatch.h"
#ifdef KESTREL_WITH_WINDOWS
#include "app/uFrmKestrelMain.h"
#include "common/udStr.h"
#endif

#include <csignal>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

volatile std::sig_atomic_t g_Interrupted = 0;

extern "C" void OnInterrupt(int) {
    g_Interrupted = 1;
    // A second Ctrl-C ends the program at once.
    std::signal(SIGINT, SIG_DFL);
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
#ifdef KESTREL_WITH_WINDOWS
    // The windows: interactive runs, and batch runs that print or save the histogram window.
    namespace common = kestrel::common;
    if (!common::FindSwitch(args, "Batch") || common::FindSwitch(args, "PrintPiB") ||
        common::FindSwitch(args, "BMP"))
        return kestrel::app::RunKestrelWindow(argc, argv);
#endif
    std::signal(SIGINT, OnInterrupt);
    kestrel::app::TProgramStreams streams;
    streams.ErrIsTerminal = isatty(fileno(stderr)) != 0;
    return kestrel::app::RunProgram(args, streams, [] { return g_Interrupted != 0; });
}
