#pragma once
// What the system reports about the running process's resources.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>

namespace kestrel::common {

// Memory available to the process in bytes, as the system reports it now: MemAvailable of
// /proc/meminfo, else the free physical pages, else 1 GiB when neither can be read.
std::uint64_t AvailableMemoryBytes();

// The processors this process may run on (its affinity mask, as taskset or a batch scheduler
// sets it), at least 1; the processors online when the mask cannot be read.
unsigned UsableProcessorCount();

// The first of the files at the paths relative to the running program's own folder (found from
// /proc/self/exe, never from the working folder or the environment) that exists: a module
// beside the program in the build tree, or in the installed library folder. Empty, with the
// reason in problem, when none is there (the last one is named as missing).
std::filesystem::path FindProgramFile(std::initializer_list<const char*> relatives,
                                      std::string& problem);

} // namespace kestrel::common
