// Helpers shared by the reading benchmarks: a generated recording and the timing of `cat`.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace kestrel::bench {

using Clock = std::chrono::steady_clock;

// Layout of the generated recording: 20 signals of 256 samples in 1 s records.
inline constexpr int SignalCount = 20;
inline constexpr int SamplesPerRecord = 256;

// Writes `records` records of pseudo-random samples into `name` through TEDFFile. Exits with
// a message prefixed by `program` when the generated header is refused.
void WriteRecording(const std::string& name, int records, const char* program);

// Writes an EDF+C recording of `records` 1 s records (two signals of 64 samples and an
// annotation signal) holding `annotations` annotations through TEDFplusFile: annotation k lies
// in record k x records / annotations, 0.1 s after the record's start, lasts 2 s and is called
// "event k". Exits with a message prefixed by `program` when the file cannot be written.
void WriteAnnotatedRecording(const std::string& name, int records, int annotations,
                             const char* program);

double SecondsSince(Clock::time_point start);

// Seconds taken by `cat name > /dev/null`; exits with a message prefixed by `program` when cat
// fails.
double TimeCat(const std::string& name, const char* program);

// Runs body with the path of a recording file in a fresh folder below the temporary directory
// and removes the folder afterwards. An exception from body is printed on stderr, prefixed by
// `program`. Returns the exit code of the benchmark: 0, or 1 after an exception.
int RunWithRecordingFile(const char* program, const std::function<void(const std::string&)>& body);

} // namespace kestrel::bench
