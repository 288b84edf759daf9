// Opening and reading EDF+ files with many annotations (event or arousal exports).
//
// For each row (1 000, 10 000 and 100 000 annotations by default, four per 1 s record) writes
// an EDF+C recording into a temporary folder and times, as the median of several rounds:
//   open   opening it with every TAL decoded while opening (AnnotationReadMode WhileOpening);
//   read   one Read of its annotation signal through the combination layer (definition 0:(2),
//          the whole recording as span) on a files list that has the file open already;
//   end    the file's EndTimeStamp when its annotations are read on demand, which has to take
//          every TAL into account.
// The times should grow about linearly with the number of annotations.
//
// Usage: bench_annotation_read [ROUNDS] [ANNOTATIONS]...   (defaults: 3 rounds; 1000 10000
// 100000)

#include "BenchSupport.h"
#include "combi/uEDFSignalCombi.h"
#include "edf/uEDF.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace kestrel;
using bench::Clock;
using bench::SecondsSince;

constexpr int AnnotationsPerRecord = 4;

[[noreturn]] void Fail(const std::string& text) {
    std::fprintf(stderr, "bench_annotation_read: %s\n", text.c_str());
    std::exit(1);
}

double TimeOpen(const std::string& name, std::size_t& count) {
    const auto start = Clock::now();
    edf::TEDFplusFile file;
    file.SetFileName(name);
    file.SetReadOnly(true);
    file.SetAnnotationReadMode(edf::TAnnotationReadMode::WhileOpening);
    file.Open();
    const double seconds = SecondsSince(start);
    if (!file.IsOpen())
        Fail("the recording does not open");
    count = static_cast<std::size_t>(file.Annotations().AnnotationCount());
    return seconds;
}

double TimeRead(const std::string& name, std::size_t& count) {
    edf::TEDFFilesList list;
    if (list.AddFile(name, false, false, true) < 0)
        Fail(list.ErrorMessages().Text());
    combi::TEDFCombiSignalArray array;
    array.SetFilesList(&list);
    const int index = array.Add("0:(2)");
    if (index < 0)
        Fail("the annotation signal cannot be defined");
    array.SetSpan(list.StartTime(), list.EndTime());
    const auto start = Clock::now();
    (void)array.ReadNext();
    const double seconds = SecondsSince(start);
    count = array.AnnotationSignal(index).Annotations().size();
    return seconds;
}

double TimeEnd(const std::string& name) {
    edf::TEDFplusFile file;
    file.SetFileName(name);
    file.SetReadOnly(true);
    file.Open();
    const auto start = Clock::now();
    if (!file.FileInfo().EndTimeStamp())
        Fail("no end time");
    return SecondsSince(start);
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    std::vector<int> rows;
    for (int i = 2; i < argc; ++i)
        rows.push_back(std::max(1, std::atoi(argv[i])));
    if (rows.empty())
        rows = {1000, 10000, 100000};

    std::printf("%12s %9s %10s %10s %10s\n", "annotations", "records", "open s", "read s", "end s");
    for (const int annotations : rows) {
        const int code =
            bench::RunWithRecordingFile("bench_annotation_read", [&](const std::string& name) {
                const int records = std::max(1, annotations / AnnotationsPerRecord);
                bench::WriteAnnotatedRecording(name, records, annotations, "bench_annotation_read");
                std::vector<double> open, read, end;
                std::size_t opened = 0, found = 0;
                for (int r = 0; r < rounds; ++r) {
                    open.push_back(TimeOpen(name, opened));
                    read.push_back(TimeRead(name, found));
                    end.push_back(TimeEnd(name));
                }
                if (opened != static_cast<std::size_t>(annotations) ||
                    found != static_cast<std::size_t>(annotations))
                    Fail("expected " + std::to_string(annotations) + " annotations, opened " +
                         std::to_string(opened) + ", read " + std::to_string(found));
                std::printf("%12d %9d %10.3f %10.3f %10.3f\n", annotations, records, Median(open),
                            Median(read), Median(end));
                std::fflush(stdout);
            });
        if (code != 0)
            return code;
    }
}
