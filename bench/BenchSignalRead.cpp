/*
 * Times one complete pass over a recording, from opening it to the last block. The clock starts
 * before the files list is built, so opening the file and defining the signal count towards the
 * result.
 */
#include "BenchSignalRead.h"

#include "BenchSupport.h"
#include "combi/uEDFSignalCombi.h"
#include "edf/uEDF.h"

#include <cstdio>
#include <cstdlib>

namespace kestrel::bench {

double TimeSignalRead(const std::string& name, std::int64_t cacheLimit, const char* program,
                      double& checksum, std::int64_t& samples) {
    const auto start = Clock::now();
    edf::TEDFFilesList list;
    list.SetRecordCacheLimit(cacheLimit);
    if (list.AddFile(name, false, false, true) < 0) {
        std::fprintf(stderr, "%s: %s", program, list.ErrorMessages().Text().c_str());
        std::exit(1);
    }
    combi::TEDFCombiSignalArray array;
    array.SetFilesList(&list);
    const int index = array.Add("0:(3)");
    // The list knows its start and end only once the file is added, so the span is set after
    // AddFile.
    array.SetSpan(list.StartTime(), list.EndTime());
    auto& signal = array.SamplesSignal(index);
    double sum = 0;
    std::int64_t count = 0;
    // Like a reader that hands each block on: one sample per block goes into the checksum.
    while (array.ReadNext()) {
        sum += signal.Block()[0];
        // Counts whole blocks, although only one sample of each enters the sum.
        count += signal.BlockSampleCount();
    }
    checksum = sum;
    samples = count;
    return SecondsSince(start);
}

} // namespace kestrel::bench
