#pragma once
// What the system reports about the running process's resources.

#include <cstdint>

namespace kestrel::common {

// Memory available to the process in bytes, as the system reports it now: MemAvailable of
// /proc/meminfo, else the free physical pages, else 1 GiB when neither can be read.
std::uint64_t AvailableMemoryBytes();

} // namespace kestrel::common
