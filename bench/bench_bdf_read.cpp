// Reading one signal of a BDF recording through the combination layer against a plain copy of
// the file.
//
// Writes a BDF recording of 20 signals at 256 Hz in 1 s records (24 hours by default: 86 400
// records of 15 360 bytes, about 1.3 GB) of pseudo-random 24-bit samples into a temporary
// folder (the bytes are written directly: the library does not write BDF), then alternates
//   (a) `cat FILE > /dev/null`, and
//   (b) opening the file in a files list with the streaming record cache, defining one signal
//       (0:(3)) in a combination-signal array and calling ReadNext to the end,
// several times, and prints both times of every round, each ratio b / a and their median.
//
// Usage: bench_bdf_read [ROUNDS] [HOURS]   (defaults: 7 rounds, 24 hours)

#include "BenchSignalRead.h"
#include "BenchSupport.h"
#include "combi/uEDFSignalCombi.h"
#include "edf/uEDF.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace kestrel;
using bench::Clock;
using bench::SamplesPerRecord;
using bench::SecondsSince;
using bench::SignalCount;

std::string Field(const std::string& text, std::size_t width) {
    std::string s = text.substr(0, width);
    s.resize(width, ' ');
    return s;
}

void WriteBdfRecording(const std::string& name, int records) {
    std::string header = Field("\xFF"
                               "BIOSEMI",
                               8) +
                         Field("X X X X", 80) + Field("Startdate X X X X", 80) +
                         Field("01.01.20", 8) + Field("00.00.00", 8) +
                         Field(std::to_string((SignalCount + 1) * 256), 8) + Field("24BIT", 44) +
                         Field(std::to_string(records), 8) + Field("1", 8) +
                         Field(std::to_string(SignalCount), 4);
    auto each = [&](const std::string& text, std::size_t width) {
        for (int s = 0; s < SignalCount; ++s)
            header += Field(text == "label" ? "EEG " + std::to_string(s) : text, width);
    };
    each("label", 16);
    each("", 80);
    each("uV", 8);
    each("-1000", 8);
    each("1000", 8);
    each("-8388608", 8);
    each("8388607", 8);
    each("", 80);
    each(std::to_string(SamplesPerRecord), 8);
    each("", 32);
    std::ofstream out(name, std::ios::binary);
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    std::vector<char> record(static_cast<std::size_t>(3 * SignalCount * SamplesPerRecord));
    std::uint32_t state = 12345;
    for (int r = 0; r < records; ++r) {
        for (auto& byte : record) {
            state = state * 1664525u + 1013904223u;
            byte = static_cast<char>(state >> 24);
        }
        out.write(record.data(), static_cast<std::streamsize>(record.size()));
    }
    if (!out) {
        std::fprintf(stderr, "bench_bdf_read: cannot write %s\n", name.c_str());
        std::exit(1);
    }
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    const double hours = argc > 2 ? std::atof(argv[2]) : 24;
    const int records = std::max(1, static_cast<int>(hours * 3600));
    return bench::RunWithRecordingFile("bench_bdf_read", [&](const std::string& edfName) {
        const std::string name = std::filesystem::path(edfName).replace_extension(".bdf").string();
        auto start = Clock::now();
        WriteBdfRecording(name, records);
        std::printf("wrote %d BDF records, %.1f MB, in %.2f s\n", records,
                    static_cast<double>(std::filesystem::file_size(name)) / 1e6,
                    SecondsSince(start));
        double checksum = 0;
        std::int64_t samples = 0;
        bench::TimeCat(name, "bench_bdf_read");
        bench::TimeSignalRead(name, edf::StreamingRecordCacheLimit, "bench_bdf_read", checksum,
                              samples);
        std::vector<double> ratios;
        for (int i = 0; i < rounds; ++i) {
            const double cat = bench::TimeCat(name, "bench_bdf_read");
            const double read = bench::TimeSignalRead(name, edf::StreamingRecordCacheLimit,
                                                      "bench_bdf_read", checksum, samples);
            ratios.push_back(read / cat);
            std::printf("round %d: cat %.3f s, one signal %.3f s, ratio %.2f\n", i + 1, cat, read,
                        read / cat);
        }
        std::sort(ratios.begin(), ratios.end());
        std::printf("median ratio one signal / cat: %.2f (%lld samples, checksum %.6g)\n",
                    ratios[ratios.size() / 2], static_cast<long long>(samples), checksum);
    });
}
