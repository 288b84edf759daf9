// The entry point of the window module (see uWindowModule.h).

#include "app/uFrmKestrelMain.h"
#include "app/uWindowModule.h"

extern "C" __attribute__((visibility("default"))) int
KestrelWindowProgram(int argc, char** argv, bool (*cancelRequested)()) {
    return kestrel::app::RunKestrelProgram(argc, argv, cancelRequested);
}

// The type the loader expects.
static_assert(std::is_same_v<decltype(&KestrelWindowProgram), kestrel::app::TWindowProgram>);
