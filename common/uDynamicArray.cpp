/*
 * Holds the non-template array helpers: an append, a mean summed in TExtended, and an in-place
 * shift.
 */
#include "common/uDynamicArray.h"

#include "common/uMath.h"

#include <utility>

namespace kestrel::common {

void AppendString(TDynStringArray& array, std::string text) {
    array.push_back(std::move(text));
}

double MeanOf(const TDynDoubleArray& array) {
    if (array.empty())
        return 0;
    TExtended sum = 0;
    for (double v : array)
        sum += v;
    return static_cast<double>(
        CheckFinite(sum / static_cast<TExtended>(array.size()), "mean of an array"));
}

void ShiftTowardEnd(TDynExtendedArray& array) {
    // Works from the end down so each value is read before being overwritten: 1, 2, 3 becomes 1,
    // 1, 2.
    for (std::size_t i = array.size(); i > 1; --i)
        array[i - 1] = array[i - 2];
}

} // namespace kestrel::common
