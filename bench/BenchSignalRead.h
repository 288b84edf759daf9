// The reading loop shared by the signal-reading benchmarks: one signal of a recording through
// the combination layer.
#pragma once

#include <cstdint>
#include <string>

namespace kestrel::bench {

// Opens name in a files list whose record cache holds at most cacheLimit samples, defines one
// signal (0:(3)) in a combination-signal array, sets the whole recording as span and calls
// ReadNext to the end (every record loaded once, the signal converted to physical values).
// Answers the seconds taken; checksum gets the sum of each block's first sample and samples the
// number of samples read. Exits with a message prefixed by program when the file cannot be
// opened.
double TimeSignalRead(const std::string& name, std::int64_t cacheLimit, const char* program,
                      double& checksum, std::int64_t& samples);

} // namespace kestrel::bench
