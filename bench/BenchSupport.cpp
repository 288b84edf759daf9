/*
 * Generates the recordings the benchmarks read and supplies their timing and temporary folder.
 * Both writers create a file, describe its signals and then fill its records with noise; the
 * annotated one adds its annotations last. RunWithRecordingFile hands the benchmark body a path in
 * a folder that it removes once the body returns or throws a standard exception.
 */
#include "BenchSupport.h"

#include "edf/uEDF.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <random>

namespace kestrel::bench {

namespace {

// The file header of a generated recording of one-second records and its first `signals`
// signals: "EEG <i>" in uV, -500 to 500 uV over the whole 16-bit range.
void DescribeRecording(edf::TCustomBaseEDFFile& file, int signals, int samplesPerRecord) {
    auto& info = file.FileInfo();
    info.SetPatientId("X X X X");
    info.SetRecordingId("Startdate X X X X");
    info.SetStartDateTime(45000.5);
    info.SetDataRecordDuration(1);
    for (int i = 0; i < signals; ++i) {
        auto& s = file.Signals(i);
        s.SetSignalLabel("EEG " + std::to_string(i));
        s.SetPhysicalDimension("uV");
        s.SetPhysicalMinimum(-500);
        s.SetPhysicalMaximum(500);
        s.SetDigitalMinimum(-32768);
        s.SetDigitalMaximum(32767);
        s.SetSamplesPerRecord(samplesPerRecord);
    }
}

// Writes the header, then `records` records of reproducible noise (the same for every run).
template <typename TFile> void WriteNoiseRecords(TFile& file, int records, const char* program) {
    file.WriteHeader();
    // A refused header shows only in the file not being open after WriteHeader, so this is checked
    // before any record is saved.
    if (!file.IsOpen()) {
        std::fprintf(stderr, "%s: the generated header is invalid\n", program);
        std::exit(1);
    }
    std::uint32_t state = 12345;
    for (int r = 0; r < records; ++r) {
        auto& buffer = file.RecordBuffer();
        for (auto& sample : buffer) {
            state = state * 1664525u + 1013904223u;
            // Takes the upper half of the state, because the low bits of such a generator repeat
            // after short periods.
            sample = static_cast<std::int16_t>(state >> 16);
        }
        file.SaveRecord(r);
    }
}

} // namespace

void WriteRecording(const std::string& name, int records, const char* program) {
    edf::TEDFFile file;
    file.SetFileName(name);
    file.CreateNew(SignalCount, true);
    DescribeRecording(file, SignalCount, SamplesPerRecord);
    WriteNoiseRecords(file, records, program);
}

void WriteAnnotatedRecording(const std::string& name, int records, int annotations,
                             const char* program) {
    constexpr int dataSignals = 2;
    constexpr int samples = 64;
    // Rounds up so that the fullest record has room: 10 annotations in 4 records give 13 / 4 = 3.
    // The max avoids dividing by zero.
    const int perRecord = (annotations + records - 1) / std::max(records, 1);
    {
        edf::TEDFplusFile file;
        file.SetFileName(name);
        file.CreateNew(dataSignals, true);
        DescribeRecording(file, dataSignals, samples);
        // The time-keeping TAL and one TAL of about 30 bytes per annotation.
        file.Signals(dataSignals).SetSamplesPerRecord(8 + 16 * perRecord);
        WriteNoiseRecords(file, records, program);
        for (int k = 0; k < annotations; ++k) {
            const int record =
                static_cast<int>(static_cast<std::int64_t>(k) * records / annotations);
            if (file.Annotations().Add(record, "event " + std::to_string(k), 0, 2, record + 0.1L) <
                0) {
                std::fprintf(stderr, "%s: annotation %d not added\n", program, k);
                std::exit(1);
            }
        }
        if (!file.WriteAnnotations()) {
            std::fprintf(stderr, "%s: the annotations were not written\n", program);
            std::exit(1);
        }
    }
}

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double TimeCat(const std::string& name, const char* program) {
    const std::string command = "cat '" + name + "' > /dev/null";
    const auto start = Clock::now();
    // system waits for the command to end, so the time includes starting the shell and cat.
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "%s: cat failed\n", program);
        std::exit(1);
    }
    return SecondsSince(start);
}

int RunWithRecordingFile(const char* program, const std::function<void(const std::string&)>& body) {
    // The random suffix keeps benchmarks running at the same time out of each other's folders.
    const auto folder = std::filesystem::temp_directory_path() /
                        ("kestrel-bench-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(folder);
    const std::string name = (folder / "recording.edf").string();
    int exitCode = 0;
    try {
        body(name);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", program, e.what());
        exitCode = 1;
    }
    std::error_code error;
    // The error_code overload does not throw on a file system error, so a failed removal leaves
    // the exit code as the body set it.
    std::filesystem::remove_all(folder, error);
    return exitCode;
}

} // namespace kestrel::bench
