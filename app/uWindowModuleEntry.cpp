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
    try {
        return kestrel::app::RunKestrelProgram(argc, argv, cancelRequested);
    } catch (const std::bad_alloc&) {
        std::fputs("kestrel: out of memory\n", stderr);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kestrel: %s\n", e.what());
    } catch (...) {
        std::fputs("kestrel: unexpected failure\n", stderr);
    }
    return 2;
}

// The type the loader expects.
static_assert(std::is_same_v<decltype(&KestrelWindowProgram), kestrel::app::TWindowProgram>);
