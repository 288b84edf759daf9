/*
 * Answers questions about the running process from Linux interfaces, each with a fallback instead
 * of an exception for a failed query: memory and processor counts end in a usable nonzero value,
 * the file search in an empty path plus a reason.
 */
#include "common/udSystem.h"

#include <algorithm>
#include <fstream>
#include <locale>
#include <sched.h>
#include <string>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace kestrel::common {

std::uint64_t AvailableMemoryBytes() {
    std::ifstream meminfo("/proc/meminfo");
    // Keeps digit grouping of a global C++ locale out of the number parsing.
    meminfo.imbue(std::locale::classic());
    std::string key;
    std::uint64_t kib = 0;
    std::string unit;
    // Reads name, number and unit as triples; a line that breaks this pattern ends the loop and
    // leads to the sysconf fallback.
    while (meminfo >> key >> kib >> unit) {
        if (key == "MemAvailable:")
            return kib * 1024;
    }
    const long pages = sysconf(_SC_AVPHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages > 0 && pageSize > 0)
        return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
    return std::uint64_t{1} << 30;
}

unsigned UsableProcessorCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0)
            return static_cast<unsigned>(count);
    }
    // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
    return std::max(1U, std::thread::hardware_concurrency());
}

std::filesystem::path FindProgramFile(std::initializer_list<const char*> relatives,
                                      std::string& problem) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path folder = fs::read_symlink("/proc/self/exe", ec).parent_path();
    if (ec) {
        problem = "cannot find the program's own folder: " + ec.message();
        return {};
    }
    fs::path file;
    for (const char* relative : relatives) {
        // Resolves ".." by text alone: "../lib/x.so" from /opt/app/bin gives /opt/app/lib/x.so.
        file = (folder / relative).lexically_normal();
        if (fs::exists(file, ec))
            return file;
    }
    problem = file.string() + " is missing";
    return {};
}

} // namespace kestrel::common
