// Sequential record reading against a plain copy of the file.
//
// Writes a 24-hour recording of 20 signals at 256 Hz in 1 s records (86 400 records of
// 10 240 bytes, about 885 MB) into a temporary folder through TEDFFile, then alternates
//   (a) `cat FILE > /dev/null`, and
//   (b) opening the file read-only and loading every record in order through LoadRecord,
// several times, and prints each ratio b / a and their median. The folder is removed at the end.
//
// Usage: bench_edf_read [ROUNDS] [HOURS]    (defaults: 7 rounds, 24 hours)
// Both runs read from the page cache after the first warm-up pass, so the ratio measures the
// cost of the library on top of the kernel's copy.

#include "BenchSupport.h"
#include "edf/uEDF.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace kestrel;
using bench::Clock;

using bench::SamplesPerRecord;
using bench::SecondsSince;

double TimeLoadRecords(const std::string& name, long long& checksum) {
    const auto start = Clock::now();
    edf::TEDFFile file;
    file.SetFileName(name);
    file.SetReadOnly(true);
    file.Open();
    const std::int64_t count = file.FileInfo().DataRecordCount();
    long long sum = 0;
    for (std::int64_t r = 0; r < count; ++r) {
        file.LoadRecord(r);
        sum += file.RecordBuffer()[static_cast<std::size_t>(r % SamplesPerRecord)];
    }
    checksum = sum;
    return SecondsSince(start);
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    const double hours = argc > 2 ? std::atof(argv[2]) : 24;
    const int records = std::max(1, static_cast<int>(hours * 3600));

    return bench::RunWithRecordingFile("bench_edf_read", [&](const std::string& name) {
        auto start = Clock::now();
        bench::WriteRecording(name, records, "bench_edf_read");
        const auto size = std::filesystem::file_size(name);
        std::printf("wrote %d records, %.1f MB, in %.2f s\n", records, size / 1e6,
                    SecondsSince(start));
        long long checksum = 0;
        // warm-up: the file is in the page cache for every timed pass
        bench::TimeCat(name, "bench_edf_read");
        TimeLoadRecords(name, checksum);
        std::vector<double> ratios;
        for (int i = 0; i < rounds; ++i) {
            const double cat = bench::TimeCat(name, "bench_edf_read");
            const double load = TimeLoadRecords(name, checksum);
            ratios.push_back(load / cat);
            std::printf("round %d: cat %.3f s, LoadRecord %.3f s, ratio %.2f\n", i + 1, cat, load,
                        load / cat);
        }
        std::sort(ratios.begin(), ratios.end());
        std::printf("median ratio LoadRecord / cat: %.2f (checksum %lld)\n",
                    ratios[ratios.size() / 2], checksum);
    });
}
