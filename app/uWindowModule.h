#pragma once
// The window program lives in a module of its own (kestrel-window.so), which the program loads
// only when it needs Qt: for the main window and for a batch run that draws the histogram
// (/PrintPiB, /BMP). A plain batch run thus starts without loading the Qt libraries, which
// take longer to load than a short night takes to analyse.

namespace kestrel::app {

// The module's entry point, by this name: RunKestrelProgram of the window program. The
// module's references to the rest of the program resolve to the program that loads it.
inline constexpr const char* WindowProgramEntry = "KestrelWindowProgram";
using TWindowProgram = int (*)(int argc, char** argv, bool (*cancelRequested)());

} // namespace kestrel::app
