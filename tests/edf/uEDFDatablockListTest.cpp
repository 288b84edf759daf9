// The record cache of the buffered files: use order, eviction and reuse of its slots over long
// sequences of stores and lookups.

#include "edf/uEDF.h"

#include <cstdint>
#include <deque>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace kestrel::edf;

namespace {

TRecordBuffer Record(std::int64_t index, std::size_t samples = 4) {
    return TRecordBuffer(samples, static_cast<std::int16_t>(index));
}

// A plain model of the cache: records in the order of use, the least recently used first.
class TModel {
public:
    explicit TModel(std::size_t capacity) : m_Capacity(capacity) {}
    void Use(std::int64_t index) {
        Drop(index);
        m_Order.push_back(index);
        while (m_Order.size() > m_Capacity)
            m_Order.pop_front();
    }
    bool Contains(std::int64_t index) const {
        for (const auto i : m_Order)
            if (i == index)
                return true;
        return false;
    }
    std::size_t Size() const { return m_Order.size(); }

private:
    void Drop(std::int64_t index) {
        for (auto it = m_Order.begin(); it != m_Order.end(); ++it)
            if (*it == index) {
                m_Order.erase(it);
                return;
            }
    }
    std::size_t m_Capacity;
    std::deque<std::int64_t> m_Order;
};

} // namespace

TEST(TEDFDatablockListOrderTest, FollowsTheLeastRecentlyUsedOrderOverManyOperations) {
    constexpr std::int64_t records = 40;
    TEDFDatablockList cache;
    cache.SetCount(records);
    cache.SetLimit(5 * 4); // room for five records of 4 samples
    TModel model(5);
    std::uint32_t state = 7;
    for (int step = 0; step < 2000; ++step) {
        SCOPED_TRACE(step);
        state = state * 1103515245u + 12345u;
        const std::int64_t index = (state >> 8) % records;
        if ((state >> 4) % 3 == 0) {
            TRecordBuffer out(4, -1);
            const bool hit = cache.Get(index, out);
            ASSERT_EQ(hit, model.Contains(index));
            if (hit) {
                EXPECT_EQ(out, Record(index));
                model.Use(index);
            }
        } else {
            ASSERT_TRUE(cache.Put(index, Record(index)));
            model.Use(index);
        }
        ASSERT_EQ(cache.CachedCount(), static_cast<std::int64_t>(model.Size()));
        ASSERT_EQ(cache.CachedBytes(), 8 * cache.CachedCount());
        for (std::int64_t i = 0; i < records; ++i)
            ASSERT_EQ(cache.Contains(i), model.Contains(i)) << "record " << i;
    }
}

TEST(TEDFDatablockListOrderTest, RecordsOfOtherSizesAndClearing) {
    TEDFDatablockList cache;
    cache.SetCount(10);
    cache.SetLimit(8); // 16 bytes
    ASSERT_TRUE(cache.Put(0, Record(0, 2)));
    ASSERT_TRUE(cache.Put(1, Record(1, 2)));
    ASSERT_TRUE(cache.Put(2, Record(2, 4)));
    EXPECT_EQ(cache.CachedBytes(), 16);
    // A larger record pushes out as many of the oldest as it needs.
    ASSERT_TRUE(cache.Put(3, Record(3, 6)));
    EXPECT_FALSE(cache.Contains(0));
    EXPECT_FALSE(cache.Contains(1));
    EXPECT_FALSE(cache.Contains(2));
    EXPECT_EQ(cache.CachedBytes(), 12);
    TRecordBuffer out;
    ASSERT_TRUE(cache.Get(3, out));
    EXPECT_EQ(out, Record(3, 6));
    // A replaced record takes the new samples.
    ASSERT_TRUE(cache.Put(3, Record(5, 2)));
    ASSERT_TRUE(cache.Get(3, out));
    EXPECT_EQ(out, Record(5, 2));
    // Storing an empty array drops the record stored before.
    EXPECT_FALSE(cache.Put(3, TRecordBuffer{}));
    EXPECT_FALSE(cache.Contains(3));
    EXPECT_EQ(cache.CachedBytes(), 0);
    ASSERT_TRUE(cache.Put(4, Record(4)));
    cache.Clear();
    EXPECT_EQ(cache.CachedCount(), 0);
    EXPECT_EQ(cache.CachedBytes(), 0);
    EXPECT_FALSE(cache.Get(4, out));
    // Usable again after clearing.
    ASSERT_TRUE(cache.Put(4, Record(4)));
    ASSERT_TRUE(cache.Get(4, out));
    EXPECT_EQ(out, Record(4));
}

TEST(TEDFDatablockListOrderTest, RecordLargerThanTheLimitIsNotStored) {
    TEDFDatablockList cache;
    cache.SetCount(10);
    cache.SetLimit(8);
    ASSERT_TRUE(cache.Put(1, Record(1, 4)));
    ASSERT_TRUE(cache.Put(2, Record(2, 4)));
    EXPECT_EQ(cache.CachedBytes(), 16);
    // Nine samples cannot fit a limit of eight: the record is refused, the other cached one
    // stays, and the older copy of the refused record goes.
    EXPECT_FALSE(cache.Put(1, Record(1, 9)));
    EXPECT_FALSE(cache.Contains(1));
    EXPECT_TRUE(cache.Contains(2));
    EXPECT_EQ(cache.CachedBytes(), 8);
    // A limit below one record keeps nothing: the reader that goes through a file once.
    cache.SetLimit(1);
    EXPECT_FALSE(cache.Put(3, Record(3, 4)));
    EXPECT_EQ(cache.CachedCount(), 0);
    TRecordBuffer out;
    EXPECT_FALSE(cache.Get(3, out));
}

TEST(TEDFDatablockListOrderTest, LookupsAndStoresFromTwoThreads) {
    constexpr std::int64_t records = 64;
    TEDFDatablockList cache;
    cache.SetCount(records);
    cache.SetLimit(8 * 4);
    auto work = [&](std::int64_t offset) {
        TRecordBuffer out(4);
        for (int step = 0; step < 5000; ++step) {
            const std::int64_t index = (step * 7 + offset) % records;
            if (cache.Get(index, out))
                EXPECT_EQ(out, Record(index));
            else
                EXPECT_TRUE(cache.Put(index, Record(index)));
        }
    };
    std::thread other(work, 3);
    work(0);
    other.join();
    EXPECT_LE(cache.CachedCount(), 8);
    EXPECT_EQ(cache.CachedBytes(), 8 * cache.CachedCount());
}
