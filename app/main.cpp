// kestrel: the microcontinuity analysis of one EDF/EDF+ signal; see UsageText() for the command
// line. Built with the windows (KESTREL_WITH_WINDOWS) it opens the main window unless /Batch is
// given; a batch run needs no display and ends with exit code 0 (success), 1 (usage) or 2
// (failure, cancellation or interruption). Without the windows it runs unattended only.
// "--version" and "--help" as the first argument print the version or the help text and end
// with exit code 0 before anything else is made, so neither needs a display.
//
// The windows are in a module of their own (uWindowModule.h), loaded only for the main window
// and for a batch run that draws the histogram: a plain batch run loads no Qt library.

#include "app/uCommandLine.h"
#include "app/uKestrelBatch.h"
#include "app/uKestrelSignalRuns.h"
#include "common/uVersion.h"
#include "common/udSafeFile.h"
#include "common/udStr.h"
#include "common/udSystem.h"
#ifdef KESTREL_WITH_WINDOWS
#include "app/uWindowModule.h"

#include <dlfcn.h>
#include <filesystem>
#endif

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Set by the signal handler and read by every analysis thread of a list of signals: a lock-free
// atomic serves both.
std::atomic<bool> g_Interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void OnInterrupt(int signal) {
    g_Interrupted.store(true, std::memory_order_relaxed);
    // A second one ends the program at once.
    std::signal(signal, SIG_DFL);
}

#ifdef KESTREL_WITH_WINDOWS
// Whether the run needs the windows: every run but a batch run without the histogram window.
bool NeedsWindows(const std::vector<std::string>& args) {
    using kestrel::common::FindSwitch;
    return !FindSwitch(args, "Batch") || FindSwitch(args, "PrintPiB") || FindSwitch(args, "BMP");
}

// Loads the window module and runs it; answers its exit code, or says why it cannot be loaded
// (exit code 2). The module stays loaded until the program ends.
int RunWindowModule(int argc, char** argv, bool (*cancelRequested)()) {
    std::string problem;
    // Beside the program (the build tree), else in the installed library folder.
    const std::filesystem::path module = kestrel::common::FindProgramFile(
        {KESTREL_WINDOW_MODULE_BUILT, KESTREL_WINDOW_MODULE_INSTALLED}, problem);
    if (!module.empty()) {
        if (void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL)) {
            if (void* entry = ::dlsym(handle, kestrel::app::WindowProgramEntry))
                return reinterpret_cast<kestrel::app::TWindowProgram>(entry)(argc, argv,
                                                                             cancelRequested);
        }
        const char* error = ::dlerror();
        problem = module.string() + ": " + (error ? error : "not a window module");
    }
    std::fprintf(stderr, "kestrel: the window program cannot be loaded: %s\n", problem.c_str());
    return 2;
}
#endif

// The program's work; main adds the answer to an exception that nothing else caught.
int RunMain(int argc, char** argv) {
    // The GNU-style questions come before any Qt object: they are answered on servers and by
    // the build (which writes the manual page from them) where there is no display.
    if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("kestrel %s\n", kestrel::common::KestrelVersion());
        return 0;
    }
    if (argc >= 2 && std::strcmp(argv[1], "--help") == 0) {
        // The full help; "/?" keeps its usage text, which ends with exit code 1.
        std::printf("%s\n", kestrel::app::HelpText().c_str());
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
    // The window analyses one signal: a list of them is for batch runs alone.
    if (const std::string problem = kestrel::app::SignalListWithoutBatchProblem(args);
        !problem.empty()) {
        std::fprintf(stderr, "kestrel: %s\n", problem.c_str());
        return 2;
    }
    bool (*cancelRequested)() = [] { return g_Interrupted.load(std::memory_order_relaxed); };
#ifdef KESTREL_WITH_WINDOWS
    // The window for interactive runs; batch runs with the histogram window where asked for.
    if (NeedsWindows(args))
        return RunWindowModule(argc, argv, cancelRequested);
#endif
    kestrel::app::TProgramStreams streams;
    streams.ErrIsTerminal = isatty(fileno(stderr)) != 0;
    return kestrel::app::RunProgram(args, streams, cancelRequested);
}

} // namespace

// Running out of memory (or another failure that nothing answered) ends the run with a message
// and exit code 2, as every failure does, never with a signal; unwinding removes the temporary
// files of the results.
int main(int argc, char** argv) {
    // Running out of memory, or another failure nothing else answered, ends with a message and
    // exit code 2, never with a signal.
    const int status = kestrel::common::ExitCodeOf("kestrel", [&] { return RunMain(argc, argv); });
    // What the program wrote to standard output (the version, the usage text, "Results written
    // to ...") must have reached it: a full disk or a closed pipe is a failure too.
    const std::string failure = kestrel::common::CloseStandardOutput();
    if (!failure.empty()) {
        std::fprintf(stderr, "kestrel: cannot write to standard output: %s\n", failure.c_str());
        return 2;
    }
    return status;
}
