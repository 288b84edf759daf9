/*
 * Checks the free functions that fill, copy, extend, average and shift dynamic arrays, with empty
 * and one-element arrays among the inputs.
 */
#include "common/uDynamicArray.h"

#include <limits>

#include <gtest/gtest.h>

using namespace kestrel;
using namespace kestrel::common;

TEST(DynamicArrayTest, SetLengthAndFillOverwritesOldElements) {
    TDynSmallIntArray a = {1, 2, 3};
    // Growing from three to five must replace 1, 2, 3 as well; a plain resize would keep them.
    SetLengthAndFill(a, 5, -7);
    EXPECT_EQ(a, (TDynSmallIntArray{-7, -7, -7, -7, -7}));
    SetLengthAndFill(a, 0, 1);
    EXPECT_TRUE(a.empty());
    TDynBooleanArray b;
    SetLengthAndFill(b, 3, true);
    EXPECT_EQ(b, (TDynBooleanArray{true, true, true}));
}

TEST(DynamicArrayTest, FillKeepsTheLength) {
    TDynDoubleArray a(4, 1.5);
    FillArray(a, 0);
    EXPECT_EQ(a, (TDynDoubleArray{0, 0, 0, 0}));
}

TEST(DynamicArrayTest, CopyIsIndependent) {
    TDynIntegerArrayArray empty;
    EXPECT_TRUE(CopyArray(empty).empty());
    TDynIntegerArray source = {4, 5};
    TDynIntegerArray copy = CopyArray(source);
    source[0] = 9;
    EXPECT_EQ(copy, (TDynIntegerArray{4, 5}));
}

TEST(DynamicArrayTest, AppendString) {
    TDynStringArray a;
    AppendString(a, "x");
    AppendString(a, "");
    EXPECT_EQ(a, (TDynStringArray{"x", ""}));
}

TEST(DynamicArrayTest, MeanOfDoubles) {
    // An empty list gives 0 instead of dividing by its length.
    EXPECT_EQ(MeanOf({}), 0);
    EXPECT_DOUBLE_EQ(MeanOf({1, 2, 3, 4}), 2.5);
    const double big = std::numeric_limits<double>::max();
    EXPECT_DOUBLE_EQ(MeanOf({big, big}), big); // the sum is kept in extended precision
    EXPECT_THROW(MeanOf({1, std::numeric_limits<double>::infinity()}), EMathError);
}

TEST(DynamicArrayTest, ShiftTowardEndKeepsElementZero) {
    TDynExtendedArray a = {1, 2, 3, 4};
    ShiftTowardEnd(a);
    // The values move up one place, the last drops out and element 0 stays, so it now appears
    // twice.
    EXPECT_EQ(a, (TDynExtendedArray{1, 1, 2, 3}));
    // Shows the intended cycle: write the newest value into element 0, then shift to make room for
    // the next.
    a[0] = 9;
    ShiftTowardEnd(a);
    EXPECT_EQ(a, (TDynExtendedArray{9, 9, 1, 2}));
    TDynExtendedArray one = {5};
    ShiftTowardEnd(one);
    EXPECT_EQ(one, (TDynExtendedArray{5}));
    TDynExtendedArray none;
    ShiftTowardEnd(none);
    EXPECT_TRUE(none.empty());
}
