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

#include "edf/uEDF.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace kestrel;
using Clock = std::chrono::steady_clock;

constexpr int SignalCount = 20;
constexpr int SamplesPerRecord = 256;

void WriteRecording(const std::string& name, int records) {
    edf::TEDFFile file;
    file.SetFileName(name);
    file.CreateNew(SignalCount, true);
    auto& info = file.FileInfo();
    info.SetPatientId("X X X X");
    info.SetRecordingId("Startdate X X X X");
    info.SetStartDateTime(45000.5);
    info.SetDataRecordDuration(1);
    for (int i = 0; i < SignalCount; ++i) {
        auto& s = file.Signals(i);
        s.SetSignalLabel("EEG " + std::to_string(i));
        s.SetPhysicalDimension("uV");
        s.SetPhysicalMinimum(-500);
        s.SetPhysicalMaximum(500);
        s.SetDigitalMinimum(-32768);
        s.SetDigitalMaximum(32767);
        s.SetSamplesPerRecord(SamplesPerRecord);
    }
    file.WriteHeader();
    if (!file.IsOpen()) {
        std::fprintf(stderr, "bench_edf_read: the generated header is invalid\n");
        std::exit(1);
    }
    std::uint32_t state = 12345;
    for (int r = 0; r < records; ++r) {
        auto& buffer = file.RecordBuffer();
        for (auto& sample : buffer) {
            state = state * 1664525u + 1013904223u;
            sample = static_cast<std::int16_t>(state >> 16);
        }
        file.SaveRecord(r);
    }
}

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double TimeCat(const std::string& name) {
    const std::string command = "cat '" + name + "' > /dev/null";
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "bench_edf_read: cat failed\n");
        std::exit(1);
    }
    return SecondsSince(start);
}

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

    const auto folder = std::filesystem::temp_directory_path() /
                        ("kestrel-bench-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(folder);
    const std::string name = (folder / "recording.edf").string();
    int exitCode = 0;
    try {
        auto start = Clock::now();
        WriteRecording(name, records);
        const auto size = std::filesystem::file_size(name);
        std::printf("wrote %d records, %.1f MB, in %.2f s\n", records, size / 1e6,
                    SecondsSince(start));
        long long checksum = 0;
        TimeCat(name); // warm-up: the file is in the page cache for every timed pass
        TimeLoadRecords(name, checksum);
        std::vector<double> ratios;
        for (int i = 0; i < rounds; ++i) {
            const double cat = TimeCat(name);
            const double load = TimeLoadRecords(name, checksum);
            ratios.push_back(load / cat);
            std::printf("round %d: cat %.3f s, LoadRecord %.3f s, ratio %.2f\n", i + 1, cat, load,
                        load / cat);
        }
        std::sort(ratios.begin(), ratios.end());
        std::printf("median ratio LoadRecord / cat: %.2f (checksum %lld)\n",
                    ratios[ratios.size() / 2], checksum);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_edf_read: %s\n", e.what());
        exitCode = 1;
    }
    std::error_code error;
    std::filesystem::remove_all(folder, error);
    return exitCode;
}
