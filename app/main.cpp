// kestrel: the microcontinuity analysis of one EDF/EDF+ signal. Until the window exists the
// program runs unattended only (/Batch); see UsageText() for the command line.

#include "app/uKestrelBatch.h"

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
    std::signal(SIGINT, OnInterrupt);
    kestrel::app::TProgramStreams streams;
    streams.ErrIsTerminal = isatty(fileno(stderr)) != 0;
    return kestrel::app::RunProgram(args, streams, [] { return g_Interrupted != 0; });
}
