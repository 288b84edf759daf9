// The command line of kestrel-tool expr, read in the test's own process.

#include "tools/kestrel-tool/ExprRequest.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace kestrel::tool;

namespace {

TExprProblem Read(std::vector<std::string> arguments, TExprRequest& request) {
    // The program name slot comes first, as in a real argv. The insertion has to precede the loop
    // below, since it moves the strings and would leave earlier pointers dangling.
    arguments.insert(arguments.begin(), "expr");
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    // The pointers lead into the local copies, which live until this call has returned.
    return ReadExprRequest(static_cast<int>(argv.size()), argv.data(), request);
}

TEST(ExprRequest, ReadsTheFormulaTheVariablesAndTheRange) {
    TExprRequest request;
    const TExprProblem problem =
        Read({"X*Y", "--var", "y=2,5", "--range=X=-1:1:4", "--var=A=1e3"}, request);
    ASSERT_EQ(problem.ExitCode, 0) << problem.Message;
    EXPECT_EQ(request.Formula, "X*Y");
    ASSERT_EQ(request.Variables.size(), 2u);
    EXPECT_EQ(request.Variables[0].first, 'Y');
    EXPECT_EQ(request.Variables[0].second, 2.5L);
    EXPECT_EQ(request.Variables[1].second, 1000);
    // Range is tested before it is dereferenced.
    ASSERT_TRUE(request.Range);
    EXPECT_EQ(request.Range->Variable, 'X');
    EXPECT_EQ(request.Range->From, -1);
    EXPECT_EQ(request.Range->Steps, 4);
}

TEST(ExprRequest, AnswersTheFirstProblemInTheOrderGiven) {
    struct TCase {
        std::vector<std::string> Arguments;
        int ExitCode;
        const char* Message;
    };
    // Code 2 goes with something absent or empty, code 1 with something wrong. Rows with two
    // mistakes expect the earlier one: "A", "B", "--var" reports the second formula, not the
    // missing value. 1e5000 is too large even for an 80-bit long double.
    const TCase cases[] = {
        {{}, 2, "no formula given"},
        {{" "}, 2, "the formula is empty"},
        {{"X", "--var"}, 2, "--var needs a value"},
        {{"X", "--var="}, 2, "--var needs a value"},
        {{"A", "B", "--var"}, 1, "more than one formula"},
        {{"X", "--var", "Q=1", "--bogus"}, 1, "unknown variable \"Q\""},
        {{"X", "--bogus", "--var"}, 1, "unknown option \"--bogus\""},
        {{"X", "--var", "X=a"}, 1, "\"a\" is not a number"},
        {{"X", "--range", "X=0:1:0"},
         1,
         "--range: STEPS must be a whole number from 1 to 10000000"},
        {{"X", "--range", "X=0:1e5000:2"}, 1, "--range: FROM and TO must be numbers"},
    };
    for (const auto& c : cases) {
        TExprRequest request;
        const TExprProblem problem = Read(c.Arguments, request);
        EXPECT_EQ(problem.ExitCode, c.ExitCode) << c.Message;
        EXPECT_EQ(problem.Message, c.Message);
    }
}

} // namespace
