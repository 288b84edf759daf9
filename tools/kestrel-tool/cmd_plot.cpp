// kestrel-tool plot: loads the plot module (PlotModule.h) and runs the command in it.

#include "common/udSystem.h"
#include "tools/kestrel-tool/PlotModule.h"
#include "tools/kestrel-tool/ToolCommand.h"

#include <cstdio>
#include <dlfcn.h>
#include <filesystem>
#include <string>

namespace kestrel::tool {

namespace {

// Finds the plot module among two candidate paths, loads it as a shared library and passes the
// arguments to its entry function, whose result becomes the exit code. When the module is not
// found, does not load or lacks the entry, the reason goes to standard error and the code is 2.
int RunPlot(int argc, char** argv) {
    std::string problem;
    const std::filesystem::path module = common::FindProgramFile(
        {KESTREL_TOOL_PLOT_MODULE_BUILT, KESTREL_TOOL_PLOT_MODULE_INSTALLED}, problem);
    if (!module.empty()) {
        // RTLD_NOW resolves the module's functions at loading, so a missing one is reported below
        // instead of ending the command midway.
        if (void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL)) {
            if (void* entry = ::dlsym(handle, PlotCommandEntry))
                return reinterpret_cast<TPlotCommand>(entry)(argc, argv);
        }
        // Reached after a failed dlopen or dlsym; dlerror holds the text of whichever failed last.
        const char* error = ::dlerror();
        problem = module.string() + ": " + (error ? error : "not the plot module");
    }
    std::fprintf(stderr, "kestrel-tool plot: the plot module cannot be loaded: %s\n",
                 problem.c_str());
    return 2;
}

} // namespace

static const TCommandRegistrar registrar{"plot", "Draw one night of a results file into a PNG",
                                         RunPlot};

} // namespace kestrel::tool
