/*
 * Keeps a sliding window of numbers in a ring of slots, with a second array holding the slot
 * numbers sorted by value. Adding evicts the oldest entries first, grows the ring if it is full,
 * writes the value into the next free slot and inserts that slot number by binary search. Median
 * and percentile turn into a position in the sorted array, so a query needs no sorting.
 */
#include "filters/uMedian.h"

#include "filters/uFilter.h"

#include <algorithm>
#include <cmath>

namespace kestrel::filters {

// The tolerance scales with the smaller magnitude but never falls below 1e-12: near 1000 it is
// about 1e-9. The sign runs opposite to the usual order, which the search in InsertPosition relies
// on.
int TCustomMedianList::Compare(double a, double b) {
    const double epsilon = std::max(1e-12 * std::min(std::fabs(a), std::fabs(b)), 1e-12);
    if (std::fabs(a - b) <= epsilon)
        return 0;
    return a > b ? -1 : 1;
}

void TCustomMedianList::Assign(const TCustomMedianList& source) {
    // Taken before Clear, so assigning a list to itself keeps its values.
    const std::vector<double> values = source.ValuesOldestFirst();
    m_Capacity = source.m_Capacity;
    Clear();
    for (double value : values)
        Add(value);
}

void TCustomMedianList::Clear() {
    m_Items.clear();
    m_Oldest = 0;
}

void TCustomMedianList::SetCapacity(std::int32_t n) {
    m_Capacity = n;
    // An existing window of 5 with n = 5 shrinks to 4, and the empty test ends the loop when n is
    // zero or negative.
    while (!m_Items.empty() && Count() >= n)
        RemoveOldest();
}

// Add calls this only when every slot is in use, so each old slot gets a new number. With 16 slots
// and the oldest in slot 3, slot 3 becomes 0 and slot 2 becomes 15.
void TCustomMedianList::Grow() {
    const std::size_t oldSize = m_Values.size();
    const std::size_t newSize = std::max<std::size_t>(16, oldSize * 2);
    std::vector<double> values(newSize, 0.0);
    // Lay the ring out anew with the oldest value in slot 0.
    std::vector<std::int32_t> newSlotOf(oldSize, 0);
    for (std::size_t k = 0; k < m_Items.size(); ++k) {
        const std::size_t slot = (static_cast<std::size_t>(m_Oldest) + k) % oldSize;
        values[k] = m_Values[slot];
        newSlotOf[slot] = static_cast<std::int32_t>(k);
    }
    for (std::int32_t& item : m_Items)
        item = newSlotOf[static_cast<std::size_t>(item)];
    m_Values = std::move(values);
    m_Oldest = 0;
    m_Items.reserve(newSize);
}

std::int32_t TCustomMedianList::InsertPosition(double x) const {
    if (m_Items.empty())
        return 0;
    std::int32_t lo = 0;
    std::int32_t hi = Count() - 1;
    while (lo < hi) {
        const std::int32_t mid = lo + (hi - lo) / 2;
        const int c = Compare(m_Values[static_cast<std::size_t>(m_Items[mid])], x);
        if (c < 0) {
            hi = mid;
        } else if (c > 0) {
            // With two candidates left mid equals lo, so lo = mid would loop forever.
            if (hi - lo == 1)
                lo = hi;
            else
                lo = mid;
        } else {
            return mid;
        }
    }
    return Compare(m_Values[static_cast<std::size_t>(m_Items[lo])], x) > 0 ? lo + 1 : lo;
}

void TCustomMedianList::Add(double x) {
    while (!m_Items.empty() && Count() >= m_Capacity)
        RemoveOldest();
    // Must precede the modulo below, since the ring starts with no slots.
    if (m_Items.size() == m_Values.size())
        Grow();
    // With 16 slots, the oldest in 14 and 5 values held, the new slot is 19 % 16 = 3.
    const std::int32_t slot = static_cast<std::int32_t>(
        (static_cast<std::size_t>(m_Oldest) + m_Items.size()) % m_Values.size());
    m_Values[static_cast<std::size_t>(slot)] = x;
    const std::int32_t position = InsertPosition(x);
    m_Items.insert(m_Items.begin() + position, slot);
}

std::int32_t TCustomMedianList::SortedIndexOfSlot(std::int32_t slot) const {
    // The sorted order is exact except among values that are equal within the comparison
    // tolerance, so start the search a little below the value and look forward from there.
    const double value = m_Values[static_cast<std::size_t>(slot)];
    const double margin = 4 * std::max(1e-12 * std::fabs(value), 1e-12);
    const double from = value - margin;
    const auto start = std::partition_point(m_Items.begin(), m_Items.end(), [&](std::int32_t s) {
        return m_Values[static_cast<std::size_t>(s)] < from;
    });
    for (auto it = start; it != m_Items.end(); ++it) {
        // Matching the slot number, not the value, tells duplicates apart.
        if (*it == slot)
            return static_cast<std::int32_t>(it - m_Items.begin());
        if (m_Values[static_cast<std::size_t>(*it)] > value + margin)
            break;
    }
    // Falls back to a full scan if the slot stands outside the searched range; the slot must be in
    // m_Items.
    const auto it = std::find(m_Items.begin(), m_Items.end(), slot);
    return static_cast<std::int32_t>(it - m_Items.begin());
}

void TCustomMedianList::RemoveOldest() {
    if (m_Items.empty())
        return;
    // Looked up before m_Oldest moves on, as the search needs the old slot and its value.
    const std::int32_t index = SortedIndexOfSlot(m_Oldest);
    m_Items.erase(m_Items.begin() + index);
    m_Oldest =
        m_Items.empty()
            ? 0
            : static_cast<std::int32_t>((static_cast<std::size_t>(m_Oldest) + 1) % m_Values.size());
}

double TCustomMedianList::ValueAtPosition(double x) const {
    if (m_Items.empty())
        throw EFilterRange("Index out of range");
    const double top = static_cast<double>(Count() - 1);
    if (!(x >= 0)) // also catches not-a-number
        x = 0;
    if (x > top)
        x = top;
    const double rounded = std::round(x); // halves away from zero
    const double epsilon = std::max(1e-16 * std::min(std::fabs(x), std::fabs(rounded)), 1e-16);
    auto valueAt = [this](double position) {
        return m_Values[static_cast<std::size_t>(m_Items[static_cast<std::size_t>(position)])];
    };
    if (std::fabs(x - rounded) <= epsilon)
        return valueAt(rounded);
    // The mean is unweighted: positions 1.25 and 1.5 both average items 1 and 2.
    const TExtended low = valueAt(std::trunc(x));
    const TExtended high = valueAt(std::ceil(x));
    return static_cast<double>((low + high) / 2);
}

double TCustomMedianList::Median() const {
    // Four values give position 1.5, five give 2.
    return ValueAtPosition((static_cast<double>(Count()) + 1) / 2 - 1);
}

double TCustomMedianList::Percentile(double p) const {
    // With four values, 25 % gives position 0.25, while 100 % gives 4, which is limited to 3.
    return ValueAtPosition((static_cast<double>(Count()) + 1) * p / 100 - 1);
}

std::vector<double> TCustomMedianList::SortedValues() const {
    std::vector<double> values;
    values.reserve(m_Items.size());
    for (std::int32_t slot : m_Items)
        values.push_back(m_Values[static_cast<std::size_t>(slot)]);
    return values;
}

std::vector<double> TCustomMedianList::ValuesOldestFirst() const {
    std::vector<double> values;
    values.reserve(m_Items.size());
    for (std::size_t k = 0; k < m_Items.size(); ++k)
        values.push_back(m_Values[(static_cast<std::size_t>(m_Oldest) + k) % m_Values.size()]);
    return values;
}

} // namespace kestrel::filters
