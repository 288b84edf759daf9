// The filter chain of kestrel-tool filter, built and run in the test's own process.

#include "tools/kestrel-tool/FilterChain.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace kestrel::tool;

namespace {

TEST(FilterChain, RunsTheInputThroughEveryFilterAndDescribesThem) {
    TFilterChain chain;
    std::string error;
    ASSERT_TRUE(BuildFilterChain(SplitAtBlanks(" MEDIAN(1)\tLP05(1/3) "), 100, true, chain, error))
        << error;
    ASSERT_EQ(chain.size(), 2u);
    std::istringstream input("5\n\n5\n  5  \n");
    std::vector<double> values;
    ASSERT_TRUE(ReadFilterInput(input, values, error)) << error;
    ASSERT_TRUE(RunFilterChain(chain, values, error)) << error;
    // Started from the steady state of the first sample, a constant input stays as it is.
    EXPECT_EQ(FilterOutputText(values), "5\n5\n5\n");
    EXPECT_NE(DescribeFilterChain(chain).find("  RiseFactor: "), std::string::npos);
}

TEST(FilterChain, NamesTheWordOrTheLineThatFails) {
    TFilterChain chain;
    std::string error;
    EXPECT_FALSE(BuildFilterChain({"LP(1/10)", "NOFILTER(1)"}, 100, false, chain, error));
    EXPECT_EQ(error, "Invalid filter string: \"NOFILTER(1)\"");

    struct TCase {
        const char* Input;
        const char* Error;
    };
    for (const TCase& c : {TCase{"1\n2 3\n", "kestrel-tool filter: line 2: one number per line "
                                             "expected"},
                           TCase{"\n\nx\n", "kestrel-tool filter: line 3: "}}) {
        std::istringstream input(c.Input);
        std::vector<double> values;
        EXPECT_FALSE(ReadFilterInput(input, values, error));
        EXPECT_EQ(error.rfind(c.Error, 0), 0u) << error;
    }
}

} // namespace
