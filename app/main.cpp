// kestrel: the microcontinuity analysis of one EDF/EDF+ signal; see UsageText() for the command
// line. Built with the windows (KESTREL_WITH_WINDOWS) it opens the main window unless /Batch is
// given; a batch run needs no display and ends with exit code 0 (success), 1 (usage) or 2
// (failure, cancellation or interruption). Without the windows it runs unattended only.
// "--version" and "--help" as the first argument print the version or the usage text and end
// with exit code 0 before anything else is made, so neither needs a display.

#include "app/uCommandLine.h"
#include "app/uKestrelBatch.h"
#include "common/uVersion.h"
#include "common/udStr.h"
#ifdef KESTREL_WITH_WINDOWS
#include "app/uFrmKestrelMain.h"
#endif

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

volatile std::sig_atomic_t g_Interrupted = 0;

extern "C" void OnInterrupt(int signal) {
    g_Interrupted = 1;
    // A second one ends the program at once.
    std::signal(signal, SIG_DFL);
}

} // namespace

int main(int argc, char** argv) {
    // The GNU-style questions come before any Qt object: they are answered on servers and by
    // the build (which writes the manual page from them) where there is no display.
    if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("kestrel %s\n", kestrel::common::KestrelVersion());
        return 0;
    }
    if (argc >= 2 && std::strcmp(argv[1], "--help") == 0) {
        // The usage text of "/?", which ends with exit code 1 as it always has.
        std::printf("%s\n", kestrel::app::UsageText().c_str());
        return 0;
    }
    // Ctrl-C, and SIGTERM and SIGHUP (what a cluster's scheduler sends at a time-out, and a
    // closed terminal), ask a batch run to stop at its next check: "Canceled by user", a log
    // entry, exit code 2, and the results file of an earlier run left as it was.
    // The window program keeps the signals' usual effect.
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
    if (kestrel::common::FindSwitch(args, "Batch")) {
        for (const int signal : {SIGINT, SIGTERM, SIGHUP})
            std::signal(signal, OnInterrupt);
        // A reader of the progress that goes away (a closed pipe) must not end the run.
        std::signal(SIGPIPE, SIG_IGN);
    }
    const auto cancelRequested = [] { return g_Interrupted != 0; };
#ifdef KESTREL_WITH_WINDOWS
    // The window for interactive runs; batch runs with the histogram window where asked for.
    return kestrel::app::RunKestrelProgram(argc, argv, cancelRequested);
#else
    kestrel::app::TProgramStreams streams;
    streams.ErrIsTerminal = isatty(fileno(stderr)) != 0;
    return kestrel::app::RunProgram(args, streams, cancelRequested);
#endif
}
