// Reading one signal through the combination layer against a plain copy of the file.
//
// Writes a recording of 20 signals at 256 Hz in 1 s records (24 hours by default: 86 400
// records of 10 240 bytes, about 885 MB) into a temporary folder, then alternates
//   (a) `cat FILE > /dev/null`, and
//   (b) opening the file in a files list whose record cache is bounded, defining one signal
//       (0:(3)) in a combination-signal array, setting the whole recording as span and calling
//       ReadNext to the end (every record loaded once, the signal converted to physical values),
// several times, and prints each ratio b / a, their median and the peak resident memory of the
// process. Run it with two lengths to see that the peak does not grow with the recording.
//
// Usage: bench_combi_read [ROUNDS] [HOURS] [CACHE_RECORDS]   (defaults: 7 rounds, 24 hours,
// a cache of 64 records; 0: a cache that takes no records, as the analysis's input files have
// it, so that the records are read through the files' record windows)

#include "BenchSignalRead.h"
#include "BenchSupport.h"
#include "combi/uEDFSignalCombi.h"
#include "edf/uEDF.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

using namespace kestrel;
using bench::Clock;

using bench::SamplesPerRecord;
using bench::SecondsSince;
using bench::SignalCount;

long PeakResidentKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    const double hours = argc > 2 ? std::atof(argv[2]) : 24;
    const std::int64_t cacheRecords = argc > 3 ? std::max(0, std::atoi(argv[3])) : 64;
    const std::int64_t cacheLimit =
        cacheRecords > 0 ? cacheRecords * SignalCount * SamplesPerRecord : 1;
    const int records = std::max(1, static_cast<int>(hours * 3600));

    return bench::RunWithRecordingFile("bench_combi_read", [&](const std::string& name) {
        auto start = Clock::now();
        bench::WriteRecording(name, records, "bench_combi_read");
        const auto size = std::filesystem::file_size(name);
        std::printf("wrote %d records, %.1f MB, in %.2f s; peak memory after writing %ld KiB\n",
                    records, size / 1e6, SecondsSince(start), PeakResidentKiB());
        double checksum = 0;
        std::int64_t samples = 0;
        // warm-up: the file is in the page cache for every timed pass
        bench::TimeCat(name, "bench_combi_read");
        bench::TimeSignalRead(name, cacheLimit, "bench_combi_read", checksum, samples);
        std::vector<double> ratios;
        for (int i = 0; i < rounds; ++i) {
            const double cat = bench::TimeCat(name, "bench_combi_read");
            const double read =
                bench::TimeSignalRead(name, cacheLimit, "bench_combi_read", checksum, samples);
            ratios.push_back(read / cat);
            std::printf("round %d: cat %.3f s, combination signal %.3f s, ratio %.2f\n", i + 1, cat,
                        read, read / cat);
        }
        std::sort(ratios.begin(), ratios.end());
        std::printf("median ratio combination signal / cat: %.2f (%lld samples, checksum %.6g)\n",
                    ratios[ratios.size() / 2], static_cast<long long>(samples), checksum);
        std::printf("peak resident memory: %ld KiB (record cache %lld records)\n",
                    PeakResidentKiB(), static_cast<long long>(cacheRecords));
    });
}
