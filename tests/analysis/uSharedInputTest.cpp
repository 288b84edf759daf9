// The reader of several signals at once: each signal's blocks, progress and stretch offsets are
// those its own input reads, and a signal whose analysis lets go of its feed stops none of the
// others.

#include "analysis/uSharedInput.h"

#include "combi/uEDFSignalCombi.h"
#include "edf/uEDF.h"
#include "tests/support/TestSupport.h"
#include "tests/support/uEdfBuilder.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace kestrel;
using namespace kestrel::analysis;
namespace kt = kestrel::testing;

namespace {

struct TBlockCopy {
    std::vector<double> Samples;
    double Percent = 0;
    std::optional<TExtended> StretchOffset;
    bool operator==(const TBlockCopy&) const = default;
};

// Every block the reader gives, to its end, or only the first `limit` blocks.
std::vector<TBlockCopy> ReadBlocks(TAnalysisInput& input, std::size_t limit = SIZE_MAX) {
    std::vector<TBlockCopy> blocks;
    detail::TBlockReader reader(input);
    detail::TInputBlock block;
    while (blocks.size() < limit && reader.Next(block))
        blocks.push_back(
            {{block.Samples.begin(), block.Samples.end()}, block.Percent, block.StretchOffset});
    return blocks;
}

// An EDF+D of signals at 256, 100 and 64 Hz in records of 1 s: 800 s, a gap that ends half a
// second into a second, 700 s.
std::string Recording(const kt::TTempDir& dir) {
    const int rates[] = {256, 100, 64};
    std::vector<kt::TEdfSignalSpec> signals;
    for (const int rate : rates)
        signals.push_back(kt::MakeSignal("EEG " + std::to_string(rate), rate));
    signals.push_back(kt::MakeAnnotationSignal());
    auto spec = kt::MakeEdfPlusSpec(signals);
    spec.Reserved = "EDF+D";
    std::vector<kt::TEdfRecordSpec> records;
    std::int64_t second = 0;
    for (const auto& [onset, count] : {std::pair{0.0, 800}, std::pair{950.5, 700}})
        for (int r = 0; r < count; ++r, ++second) {
            kt::TEdfRecordSpec record;
            for (const int rate : rates) {
                std::vector<std::int16_t> samples(static_cast<std::size_t>(rate));
                for (int i = 0; i < rate; ++i)
                    samples[static_cast<std::size_t>(i)] =
                        static_cast<std::int16_t>((second * rate + i) % 20000 - 10000);
                record.Samples.push_back(std::move(samples));
            }
            char text[32];
            const auto [end, ec] = std::to_chars(text, text + sizeof text, onset + r);
            record.RawBytes[3] = "+" + std::string(text, end) + "\x14\x14" + std::string(1, '\0');
            records.push_back(std::move(record));
        }
    const std::string name = dir.File("gaps.edf");
    kt::WriteBytes(name, kt::BuildEdf(spec, records));
    return name;
}

// Signal `signal` read alone over its whole span, as a one-signal run reads it.
std::vector<TBlockCopy> AloneBlocks(const std::string& name, int signal) {
    edf::TEDFFilesList list;
    const int file = list.AddFile(name, false, false, true);
    combi::TEDFCombiSignalArray array;
    array.SetFilesList(&list);
    TCombiSignalInput input(array,
                            array.Add(std::to_string(file) + ":(" + std::to_string(signal) + ")"));
    input.SetSpan(input.StartTime(), input.EndTime());
    input.Rewind();
    return ReadBlocks(input);
}

} // namespace

TEST(TSharedSignalReaderTest, EverySignalGetsTheBlocksItsOwnInputReads) {
    kt::TTempDir dir;
    const std::string name = Recording(dir);
    edf::TEDFFilesList list;
    const int file = list.AddFile(name, false, false, true);
    ASSERT_GE(file, 0);
    combi::TEDFCombiSignalArray array;
    array.SetFilesList(&list);
    for (int signal = 0; signal < 3; ++signal)
        ASSERT_EQ(array.Add(std::to_string(file) + ":(" + std::to_string(signal) + ")"), signal);
    const TCombiSignalInput first(array, 0);
    TSharedSignalReader reader(array, first.StartTime(), first.EndTime());
    std::vector<std::unique_ptr<TFedSignalInput>> inputs;
    for (int signal = 0; signal < 3; ++signal)
        inputs.push_back(std::make_unique<TFedSignalInput>(TCombiSignalInput(array, signal),
                                                           reader.Feed(signal)));
    reader.Start();
    // Signal 1 lets go of its feed after two blocks; the others read to the end, each on a
    // thread of its own as their analyses do.
    std::vector<TBlockCopy> blocks[3];
    {
        std::vector<std::jthread> threads;
        for (int signal = 0; signal < 3; ++signal)
            threads.emplace_back([&, signal] {
                blocks[signal] = ReadBlocks(*inputs[static_cast<std::size_t>(signal)],
                                            signal == 1 ? 2 : SIZE_MAX);
            });
    }
    for (const int signal : {0, 2}) {
        SCOPED_TRACE(signal);
        const auto alone = AloneBlocks(name, signal);
        ASSERT_EQ(blocks[signal].size(), 1500u);
        EXPECT_TRUE(blocks[signal] == alone);
        EXPECT_TRUE(blocks[signal][800].StretchOffset.has_value());
        EXPECT_EQ(inputs[static_cast<std::size_t>(signal)]->Label(),
                  "EEG " + std::to_string(signal == 0 ? 256 : 64));
    }
    const auto alone = AloneBlocks(name, 1);
    ASSERT_EQ(blocks[1].size(), 2u);
    EXPECT_TRUE(std::equal(blocks[1].begin(), blocks[1].end(), alone.begin()));
}
