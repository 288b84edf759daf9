#pragma once
// Running order statistics over a sliding window: the samples are kept both in arrival order
// (so that the oldest can be dropped) and in ascending order of value (so that a median or a
// percentile can be picked). Used by the median and percentile filters.
//
// Storage is allocated when the capacity grows; adding a sample to a full list reuses the
// place of the sample it drops, so a running filter allocates nothing per sample.

#include <cstdint>
#include <vector>

namespace kestrel::filters {

// Window of the most recent values, at most Capacity() of them.
class TCustomMedianList {
public:
    TCustomMedianList() = default;
    virtual ~TCustomMedianList() = default;
    TCustomMedianList(const TCustomMedianList& source) { Assign(source); }
    TCustomMedianList& operator=(const TCustomMedianList& source) {
        if (this != &source)
            Assign(source);
        return *this;
    }

    // Copies the capacity and the values of source, in both orders.
    virtual void Assign(const TCustomMedianList& source);

    // Drops the oldest values while the list holds Capacity() values or more, then inserts x
    // as the newest value at its sorted place. Values equal to x within a relative tolerance
    // of 1e-12 may stand on either side of it, the new one usually before them.
    void Add(double x);
    // Drops the oldest value; does nothing on an empty list.
    void RemoveOldest();
    // Drops all values.
    void Clear();

    std::int32_t Capacity() const { return m_Capacity; }
    // Stores n and drops the oldest values while the count is n or more.
    void SetCapacity(std::int32_t n);
    std::int32_t Count() const { return static_cast<std::int32_t>(m_Items.size()); }

    // Value at a real position x of the sorted order (0-based), x limited to 0 .. Count() - 1:
    // for a whole x the value there, otherwise the mean of the two values around x.
    // Throws EFilterRange ("Index out of range") on an empty list.
    double ValueAtPosition(double x) const;
    // Middle value for an odd count, mean of the two middle values for an even count.
    double Median() const;
    // Percentile p in % (0 the smallest value, 100 the largest, 50 the median).
    double Percentile(double p) const;

    // The values in ascending order and in arrival order (oldest first); for tests and tools.
    std::vector<double> SortedValues() const;
    std::vector<double> ValuesOldestFirst() const;

private:
    // -1 when a is greater than b, 0 when they are equal within a relative tolerance of
    // 1e-12, +1 otherwise.
    static int Compare(double a, double b);
    std::int32_t InsertPosition(double x) const;
    std::int32_t SortedIndexOfSlot(std::int32_t slot) const;
    void Grow();

    std::int32_t m_Capacity = 10;
    // m_Values is a ring of slots in arrival order: the oldest value is at m_Oldest, the
    // following ones after it (wrapping), m_Items.size() of them in all.
    std::vector<double> m_Values;
    std::int32_t m_Oldest = 0;
    // Slot numbers in ascending order of their values.
    std::vector<std::int32_t> m_Items;
};

// The list of 64-bit values that the filters use.
class TDoubleMedianList : public TCustomMedianList {
public:
    using TCustomMedianList::TCustomMedianList;
};

} // namespace kestrel::filters
