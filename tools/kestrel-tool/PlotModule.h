#pragma once
// kestrel-tool plot draws with Qt, which lives in a module of its own (kestrel-tool-plot.so):
// kestrel-tool loads it for that command alone, so that every other command starts without
// the Qt libraries, and ends with a message (exit code 2) where they cannot be loaded (too
// little address space under ulimit -v, a missing file) instead of the dynamic loader's exit
// code 127. The module's references to the rest of the program resolve to the program that
// loads it.

namespace kestrel::tool {

// The module's entry point, by this name: the plot command with its arguments (argv[0] is
// "plot"), answering the exit code.
inline constexpr const char* PlotCommandEntry = "KestrelToolPlot";
using TPlotCommand = int (*)(int argc, char** argv);

} // namespace kestrel::tool
