// The block reader of pass 1: the blocks, their progress and stretch offsets in the order the
// input gives them, and a read error after the blocks read before it.

#include "analysis/uBlockReader.h"

#include "uAnalysisFixtures.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

using namespace kestrel;
using namespace kestrel::analysis;

namespace {

// An input of `blocks` blocks of `size` samples (sample i holds i), whose block `gapAt` begins
// a stretch after a gap and whose block `failAt` fails to read.
class TScriptedInput : public kestrel::testing::TMemoryInput {
public:
    TScriptedInput(std::int64_t blocks, std::int64_t size, std::int64_t gapAt, std::int64_t failAt)
        : TMemoryInput(100, size, Ramp(blocks * size)), m_GapAt(gapAt), m_FailAt(failAt) {}
    bool ReadNext() override {
        if (m_Read == m_FailAt)
            throw std::runtime_error("read error");
        ++m_Read;
        return TMemoryInput::ReadNext();
    }
    std::optional<TExtended> BlockStretchOffset() const override {
        if (m_Read - 1 == m_GapAt)
            return TExtended(1000.5);
        return std::nullopt;
    }

private:
    static std::vector<double> Ramp(std::int64_t n) {
        std::vector<double> v(static_cast<std::size_t>(n));
        for (std::size_t i = 0; i < v.size(); ++i)
            v[i] = static_cast<double>(i);
        return v;
    }
    std::int64_t m_Read = 0;
    std::int64_t m_GapAt;
    std::int64_t m_FailAt;
};

} // namespace

TEST(TBlockReaderTest, HandsOutEveryBlockInOrder) {
    struct Row {
        const char* name;
        std::int64_t blocks;
        std::int64_t size;
    };
    // One chunk, several chunks (a chunk holds 65536 samples) and an empty input.
    const Row rows[] = {{"few blocks", 5, 100}, {"many chunks", 300, 2000}, {"empty", 0, 10}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TScriptedInput input(row.blocks, row.size, 7, -1);
        input.Rewind();
        detail::TBlockReader reader(input);
        detail::TInputBlock block;
        std::int64_t count = 0;
        double expected = 0;
        while (reader.Next(block)) {
            ASSERT_EQ(std::ssize(block.Samples), row.size);
            for (const double v : block.Samples)
                ASSERT_EQ(v, expected++);
            ++count;
            EXPECT_NEAR(block.Percent,
                        100.0 * static_cast<double>(count) / static_cast<double>(row.blocks), 1e-9);
            EXPECT_EQ(block.StretchOffset.has_value(), count - 1 == 7);
            if (block.StretchOffset) {
                EXPECT_EQ(*block.StretchOffset, TExtended(1000.5));
            }
        }
        EXPECT_EQ(count, row.blocks);
        EXPECT_FALSE(reader.Next(block));
    }
}

TEST(TBlockReaderTest, ReadErrorComesAfterTheBlocksBeforeIt) {
    TScriptedInput input(200, 1000, -1, 150);
    input.Rewind();
    detail::TBlockReader reader(input);
    detail::TInputBlock block;
    std::int64_t count = 0;
    EXPECT_THROW(
        {
            while (reader.Next(block))
                ++count;
        },
        std::runtime_error);
    EXPECT_EQ(count, 150);
}

TEST(TBlockReaderTest, StopsEarlyWithoutReadingTheWholeInput) {
    TScriptedInput input(5000, 1000, -1, -1);
    input.Rewind();
    {
        detail::TBlockReader reader(input);
        detail::TInputBlock block;
        ASSERT_TRUE(reader.Next(block));
    }
    // The reader stays a few chunks ahead and stops when destroyed.
    EXPECT_GT(input.SamplesRemaining(), 0);
}
