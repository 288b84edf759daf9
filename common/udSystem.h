#pragma once
// What the system reports about the running process's resources.

#include <cstdint>

namespace kestrel::common {

// Memory available to the process in bytes, as the system reports it now: MemAvailable of
// /proc/meminfo, else the free physical pages, else 1 GiB when neither can be read.
std::uint64_t AvailableMemoryBytes();

// The processors this process may run on (its affinity mask, as taskset or a batch scheduler
// sets it), at least 1; the processors online when the mask cannot be read.
unsigned UsableProcessorCount();

} // namespace kestrel::common
