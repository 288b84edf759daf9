#include "common/udSystem.h"

#include <sched.h>

#include <gtest/gtest.h>

namespace {

using kestrel::common::UsableProcessorCount;

// The count follows the affinity mask (as taskset or a batch scheduler sets it), not the
// processors of the machine: narrowed to one processor, the process may use one.
TEST(udSystemTest, UsableProcessorsFollowTheAffinityMask) {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
    EXPECT_EQ(UsableProcessorCount(), static_cast<unsigned>(CPU_COUNT(&all)));

    int first = 0;
    while (!CPU_ISSET(first, &all))
        ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    const unsigned narrowed = UsableProcessorCount();
    ASSERT_EQ(sched_setaffinity(0, sizeof(all), &all), 0);
    EXPECT_EQ(narrowed, 1U);
}

} // namespace
