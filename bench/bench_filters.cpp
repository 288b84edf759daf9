// Throughput of the filters on blocks of 64-bit floats, processed in place as the
// combination-signal layer and the analysis do. Reports samples per second.

#include "filters/uFilter.h"

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

using namespace kestrel::filters;

// At 256 Hz a block of 4096 samples is 16 s of signal.
constexpr std::size_t BlockLength = 4096;
constexpr double SampleFrequency = 256;

// The generator has a fixed seed, so repeated runs with the same standard library filter the same
// values and their timings can be compared.
std::vector<double> MakeSignal() {
    std::mt19937 generator(1);
    std::normal_distribution<double> normal(0.0, 30.0);
    std::vector<double> x(BlockLength);
    for (std::size_t n = 0; n < x.size(); ++n)
        x[n] = normal(generator) + 50 * std::sin(0.05 * static_cast<double>(n));
    return x;
}

// Splits the text at single spaces and keeps the order of the words: "HP(1/0.5) LP(1/30)" is cut
// at position 9 and gives HP first, then LP. The words must name existing filters, because the
// parsed filter is used at once.
std::vector<std::unique_ptr<TCustomFilter>> MakeChain(const std::string& texts) {
    std::vector<std::unique_ptr<TCustomFilter>> chain;
    std::size_t start = 0;
    while (start < texts.size()) {
        std::size_t end = texts.find(' ', start);
        if (end == std::string::npos)
            end = texts.size();
        auto filter = ParseFilter(texts.substr(start, end - start));
        filter->SetSampleFrequency(SampleFrequency);
        filter->SetInputType(TSampleType::Float64);
        filter->SetOutputType(TSampleType::Float64);
        filter->SetInitFromFirstSample(true);
        chain.push_back(std::move(filter));
        start = end + 1;
    }
    return chain;
}

// Processes the same block again and again; the block is refreshed from the source signal
// every pass so that the values stay in a realistic range.
void BenchChain(benchmark::State& state, const std::string& texts) {
    auto chain = MakeChain(texts);
    const std::vector<double> source = MakeSignal();
    std::vector<double> block(source.size());
    // Process takes the index of the last sample, not a count, hence 4095 for this block.
    const auto last = static_cast<std::int32_t>(block.size()) - 1;
    for (auto _ : state) {
        // Copying the source back is kept out of the measured time.
        state.PauseTiming();
        block = source;
        state.ResumeTiming();
        // Each filter works on the output of the one before it, in the same block.
        for (auto& filter : chain)
            filter->Process(block, block, 0, last, -1);
        // These two calls keep the compiler from dropping writes that nothing reads afterwards.
        benchmark::DoNotOptimize(block.data());
        benchmark::ClobberMemory();
    }
    // A chain counts its block once, however many filters it has, so the rate is that of the whole
    // chain.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(block.size()));
    state.counters["samples/s"] = benchmark::Counter(static_cast<double>(state.iterations()) *
                                                         static_cast<double>(block.size()),
                                                     benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK_CAPTURE(BenchChain, DUE, std::string("DUE(1.5/1.8)"));
BENCHMARK_CAPTURE(BenchChain, SE, std::string("SE(1.875/2/0.5/1)"));
BENCHMARK_CAPTURE(BenchChain, LP, std::string("LP(1/30)"));
BENCHMARK_CAPTURE(BenchChain, HP, std::string("HP(1/0.5)"));
BENCHMARK_CAPTURE(BenchChain, MEDIAN1, std::string("MEDIAN(1)"));
BENCHMARK_CAPTURE(BenchChain, HP_LP_chain, std::string("HP(1/0.5) LP(1/30)"));

BENCHMARK_MAIN();
