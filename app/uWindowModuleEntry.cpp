// The entry point of the window module (see uWindowModule.h).

#include "app/uFrmKestrelMain.h"
#include "app/uWindowModule.h"

#include <cstdio>
#include <exception>
#include <new>

// No exception leaves the module: running out of memory, or another failure that nothing
// answered, ends with a message and exit code 2.
extern "C" __attribute__((visibility("default"))) int
KestrelWindowProgram(int argc, char** argv, bool (*cancelRequested)()) {
    return kestrel::common::ExitCodeOf(
        "kestrel", [&] { return kestrel::app::RunKestrelProgram(argc, argv, cancelRequested); });
}

// The type the loader expects.
static_assert(std::is_same_v<decltype(&KestrelWindowProgram), kestrel::app::TWindowProgram>);
