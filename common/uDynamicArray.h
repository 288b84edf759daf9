#pragma once
// Growable arrays of one element type, indexed from 0, and a few plain helpers on them. An EDF
// data-record buffer is a TDynSmallIntArray.

#include "common/udRoot.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace kestrel::common {

// The array names of the system's interfaces: each is a std::vector, and new code may use the
// vector directly where no interface names the type.
using TDynByteArray = std::vector<std::uint8_t>;
using TDynSmallIntArray = std::vector<std::int16_t>;
using TDynIntegerArray = std::vector<std::int32_t>;
using TDynDoubleArray = std::vector<double>;
using TDynExtendedArray = std::vector<TExtended>;
using TDynBooleanArray = std::vector<bool>;
using TDynStringArray = std::vector<std::string>;
using TDynIntegerArrayArray = std::vector<TDynIntegerArray>;

// An allocator whose value-less construct leaves a trivial element uninitialised, so that
// resize does not clear what the caller writes right after (every other construct as A's).
template <typename T, typename A = std::allocator<T>> class TDefaultInitAllocator : public A {
public:
    template <typename U> struct rebind {
        using other =
            TDefaultInitAllocator<U, typename std::allocator_traits<A>::template rebind_alloc<U>>;
    };
    using A::A;
    template <typename U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args> void construct(U* p, Args&&... args) {
        std::allocator_traits<A>::construct(static_cast<A&>(*this), p, std::forward<Args>(args)...);
    }
};

// Doubles whose growth by resize leaves the new elements unset (for storage that is filled
// right after it grows).
using TUninitDoubleArray = std::vector<double, TDefaultInitAllocator<double>>;

// Sets the length of array to length and every element (old and new) to value.
template <typename T, typename V>
void SetLengthAndFill(std::vector<T>& array, std::size_t length, const V& value) {
    array.assign(length, static_cast<T>(value));
}

// Sets every element of array to value.
template <typename T, typename V> void FillArray(std::vector<T>& array, const V& value) {
    std::fill(array.begin(), array.end(), static_cast<T>(value));
}

// A copy of source; an empty source gives an empty copy.
template <typename T> std::vector<T> CopyArray(const std::vector<T>& source) {
    return source;
}

// Appends text at the end of array.
void AppendString(TDynStringArray& array, std::string text);

// The mean of the elements, 0 for an empty array. Throws EOverflow when the sum is not finite.
double MeanOf(const TDynDoubleArray& array);

// Moves every element one place toward the end: element i takes the value of element i - 1,
// the last value drops out and element 0 keeps its value. Nothing happens to an empty array.
void ShiftTowardEnd(TDynExtendedArray& array);

} // namespace kestrel::common
