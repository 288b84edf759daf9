/*
 * Tests a formula parser that compiles a text into a linked list of operations and evaluates that
 * list for the current variable values. SetExpression compiles, the variable setters change
 * operands in place, and Value walks the list, so one compilation serves many evaluations.
 * Failures come in three kinds, tested apart: compile errors throw or go to a handler, domain
 * errors set CalcError, and other floating-point errors raise exceptions from Value. The last test
 * calls the compiler directly and checks the order and kinds of the operations and how their
 * operands are linked.
 */
#include "parser/MDParser10.h"

#include "common/udRoot.h"

#include <clocale>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using kestrel::TExtended;
using namespace kestrel::parser;
namespace common = kestrel::common;

namespace {

// Taken in TExtended rather than double, so that expected values built from them keep the
// precision in which the parser calculates.
constexpr TExtended Pi = std::numbers::pi_v<TExtended>;
constexpr TExtended E1 = std::numbers::e_v<TExtended>;

// The piB template curve of the analysis.
const char* const PiBTemplate =
    "(2/3)*(-0.5894)*(HEAV(x+(2*Pi))-HEAV(x+(Pi/2)))+(HEAV(x+(Pi/2))-HEAV(x))*((sin(2*x))/"
    "(2*x))+(HEAV(x)-HEAV(x-Pi/2))*((sin(2*x))/(2*x))";

std::string Repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

// n nested negations around X: -(-(...(-X)...)).
std::string NestedNegations(int n) {
    // The text starts with one negation, so the loop adds n - 1 more: n = 3 gives "-(-(-X))". The
    // brackets are needed because "--X" is a syntax error.
    std::string s = "-X";
    for (int i = 1; i < n; ++i)
        s = "-(" + s + ")";
    return s;
}

// A full binary tree of additions with `levels` levels: 2^(levels-1) operations on the deepest.
std::string AdditionTree(int levels) {
    // Ends the recursion, so levels must be at least 1. Two levels give "(X+X)+(X+X)", and n
    // levels contain 2^n times X, which makes the text double with each level.
    if (levels == 1)
        return "X+X";
    const std::string sub = AdditionTree(levels - 1);
    return "(" + sub + ")+(" + sub + ")";
}

struct TValueRow {
    const char* Name;
    const char* Formula;
    TExtended X;
    TExtended Expected;
    // 0 asks for exact equality in TExtended. Other values are compared after conversion to
    // double.
    TExtended Tolerance;
};

TEST(TMDParserTest, EvaluatesFormulas) {
    // Some results differ from what other languages lead one to expect. DIV binds tighter than the
    // product: "2*7DIV2" is 2*3 = 6, not 14DIV2 = 7. The smallest 64-bit integer divided by -1
    // gives 9223372036854775808, one beyond the signed 64-bit range, so a plain integer division
    // would overflow. ARG counts the third quadrant as 5*Pi/4 where atan2 gives -3*Pi/4, and
    // ARG(0,0) is -Pi/2. HEAV(0) is 1, while ZERO is 0 for zero and 1 otherwise.
    const TValueRow rows[] = {
        // The documented examples.
        {"variable only", "X", 3, 3, 0},
        {"linear", "2*X+1", 3, 7, 0},
        {"subtraction groups left", "X-1-1", 5, 3, 0},
        {"division groups left", "8/4/2", 0, 1, 0},
        {"unary minus binds looser than power", "-X^2", 3, -9, 0},
        {"cube", "2^3", 0, 8, 0},
        {"general power", "2^0.5", 0, std::sqrt(TExtended(2)), 1e-18L},
        {"square of bracketed negative", "(-2)^2", 0, 4, 0},
        {"redundant brackets", "((X))", 4, 4, 0},
        {"multiplication by bracketed negation", "2*(-X)", 3, -6, 0},
        {"lower case", "sin(x)", 1, std::sin(TExtended(1)), 0},
        {"blanks around", "  X*2  ", 4, 8, 0},
        // Precedence and grouping.
        {"product before sum", "1+2*3", 0, 7, 0},
        {"product before sum, left", "2*3+1", 0, 7, 0},
        {"product before difference", "10-2*3", 0, 4, 0},
        {"difference then sum", "10-4+3", 0, 9, 0},
        {"sum then difference", "1+2-3", 0, 0, 0},
        {"three differences", "1-2-3", 0, -4, 0},
        {"power before product", "2^3*2", 0, 16, 0},
        {"power right of product", "2*3^2", 0, 18, 0},
        {"negated number power", "-2^2", 0, -4, 0},
        {"brackets first", "(1+2)*3", 0, 9, 0},
        {"quotient then product", "12/2*3", 0, 18, 0},
        {"product of quotient", "2*12/3", 0, 8, 0},
        {"quotient of product needs brackets", "(2*12)/3", 0, 8, 0},
        {"negation times", "-X*2", 3, -6, 0},
        {"negated function", "-SQR(X)", 3, -9, 0},
        {"sum of powers", "X^2+X^3+X^4", 2, 28, 0},
        {"negative number on the right", "X+-1", 3, 2, 0},
        {"nested brackets and functions", "SQRT((X+1)*(X-1)+1)", 5, 5, 0},
        // DIV and MOD.
        {"DIV", "7DIV2", 0, 3, 0},
        {"DIV truncates operands", "7.9DIV2.5", 0, 3, 0},
        {"DIV of negative", "-7DIV2", 0, -3, 0},
        {"MOD", "7MOD3", 0, 1, 0},
        {"MOD takes the sign of the dividend", "-7MOD3", 0, -1, 0},
        {"MOD of negative divisor", "7MOD-3", 0, 1, 0},
        {"DIV inside product", "2*7DIV2", 0, 6, 0},
        {"DIV left of product", "7DIV2*2", 0, 6, 0},
        {"MOD with variable", "XMOD4", 10, 2, 0},
        {"DIV of the smallest integer by -1", "-9223372036854775808DIV-1", 0,
         9223372036854775808.0L, 0},
        {"MOD by -1", "-9223372036854775808MOD-1", 0, 0, 0},
        // Powers of every kind.
        {"fourth power", "X^4", 3, 81, 0},
        {"negative cube", "(-2)^3", 0, -8, 0},
        {"whole power", "(-2)^5", 0, -32, 0},
        {"negative whole power", "2^-1", 0, 0.5L, 0},
        {"zero power", "X^0", 0, 1, 0},
        {"power of a variable exponent", "2^X", 10, 1024, 1e-15L},
        {"power of PI", "2^PI", 0, std::exp(Pi * std::log(TExtended(2))), 1e-17L},
        // Numbers.
        {"PI", "PI", 0, Pi, 0},
        {"minus PI", "-PI", 0, -Pi, 0},
        {"exponent", "1E3", 0, 1000, 0},
        {"negative exponent", "1.5E-3", 0, 1.5e-3L, 1e-20L},
        {"lower-case exponent with sign", "2.5e+2", 0, 250, 0},
        {"exponent before plus", "1E+5+X", 1, 100001, 0},
        {"signed number", "+5", 0, 5, 0},
        {"underflowing number", "1E-5000", 0, 0, 0},
        // One-argument functions.
        {"SIN", "SIN(PI/2)", 0, 1, 1e-18L},
        {"COS", "COS(0)", 0, 1, 0},
        {"TAN", "TAN(PI/4)", 0, 1, 1e-18L},
        {"COTAN", "COTAN(PI/4)", 0, 1, 1e-18L},
        {"SINH", "SINH(1)", 0, (E1 - 1 / E1) / 2, 1e-18L},
        {"COSH", "COSH(1)", 0, (E1 + 1 / E1) / 2, 1e-18L},
        {"ARCTAN", "ARCTAN(1)", 0, Pi / 4, 1e-18L},
        {"EXP", "EXP(1)", 0, E1, 1e-18L},
        {"LN", "LN(EXP(2))", 0, 2, 1e-18L},
        {"LOG10", "LOG10(1000)", 0, 3, 1e-18L},
        {"LOG2", "LOG2(8)", 0, 3, 0},
        {"SQR", "SQR(-3)", 0, 9, 0},
        {"SQRT", "SQRT(16)", 0, 4, 0},
        {"SQRT of zero", "SQRT(0)", 0, 0, 0},
        {"ABS", "ABS(-3)", 0, 3, 0},
        {"TRUNC", "TRUNC(-2.7)", 0, -2, 0},
        {"INT", "INT(2.7)", 0, 2, 0},
        {"CEIL up", "CEIL(2.1)", 0, 3, 0},
        {"CEIL of negative", "CEIL(-2.1)", 0, -2, 0},
        {"CEIL of whole", "CEIL(2)", 0, 2, 0},
        {"FLOOR of negative", "FLOOR(-2.1)", 0, -3, 0},
        {"FLOOR down", "FLOOR(2.9)", 0, 2, 0},
        {"FLOOR of whole", "FLOOR(-2)", 0, -2, 0},
        {"HEAV of zero", "HEAV(0)", 0, 1, 0},
        {"HEAV of negative", "HEAV(-0.1)", 0, 0, 0},
        {"SIGN negative", "SIGN(-5)", 0, -1, 0},
        {"SIGN zero", "SIGN(0)", 0, 0, 0},
        {"SIGN positive", "SIGN(2)", 0, 1, 0},
        {"ZERO of non-zero", "ZERO(3)", 0, 1, 0},
        {"ZERO of zero", "ZERO(0)", 0, 0, 0},
        {"PH of zero", "PH(0)", 0, 0, 0},
        {"PH quarter", "PH(0.6366197723675814*0.25)", 0, Pi / 2, 1e-15L},
        {"PH wraps to nearest", "PH(0.6366197723675814*0.75)", 0, -Pi / 2, 1e-15L},
        {"RND of zero", "RND(0.9)", 0, 0, 0},
        // Two-argument functions.
        {"MAX", "MAX(1,2)", 0, 2, 0},
        {"MIN", "MIN(1,2)", 0, 1, 0},
        {"nested MAX", "MAX(MAX(1,5),3)", 0, 5, 0},
        {"MAX of expressions", "MAX(X*2,X+5)", 3, 8, 0},
        {"LOGN", "LOGN(2,8)", 0, 3, 1e-18L},
        {"ARG on negative imaginary axis", "ARG(0,-1)", 0, -Pi / 2, 0},
        {"ARG on positive imaginary axis", "ARG(0,1)", 0, Pi / 2, 0},
        {"ARG of zero", "ARG(0,0)", 0, -Pi / 2, 0},
        {"ARG first quadrant", "ARG(1,1)", 0, Pi / 4, 1e-18L},
        {"ARG second quadrant", "ARG(-1,1)", 0, 3 * Pi / 4, 1e-18L},
        {"ARG third quadrant", "ARG(-1,-1)", 0, 5 * Pi / 4, 1e-18L},
        {"POWER", "POWER(2,0.5)", 0, std::sqrt(TExtended(2)), 1e-18L},
        {"INTPOWER negative", "INTPOWER(2,-2)", 0, 0.25L, 0},
        {"INTPOWER truncates", "INTPOWER(-2,3.9)", 0, -8, 0},
        // The analysis's template.
        {"piB template, constant part", PiBTemplate, -2, TExtended(2) / 3 * -0.5894L, 1e-17L},
        {"piB template, left of the constant", PiBTemplate, -7, 0, 0},
        {"piB template, sinc part", PiBTemplate, 0.5L, std::sin(TExtended(1)), 1e-17L},
        {"piB template, sinc part left", PiBTemplate, -0.5L, std::sin(TExtended(1)), 1e-17L},
        {"piB template, right end", PiBTemplate, 2, 0, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.Name) + ": " + row.Formula);
        TMDParser parser;
        // Setting X before the formula is compiled works as well as after it, because the value
        // belongs to the parser and not to the compiled list.
        parser.SetX(row.X);
        ASSERT_NO_THROW(parser.SetExpression(row.Formula));
        EXPECT_FALSE(parser.ExpressionInvalid());
        const TExtended v = parser.Value();
        EXPECT_FALSE(parser.CalcError());
        // Doubles near 1 lie about 1e-16 apart, so a tolerance of 1e-18 there means that both
        // values must round to the same double.
        EXPECT_NEAR(static_cast<double>(v), static_cast<double>(row.Expected),
                    static_cast<double>(row.Tolerance));
        if (row.Tolerance == 0) {
            EXPECT_EQ(v, row.Expected);
        }
    }
}

// Compares the compiled template with the same curve written as three pieces: a constant up to
// -Pi/2, sin(2x)/(2x) up to Pi/2, and 0 beyond. One compilation serves all 5998 points.
TEST(TMDParserTest, PiBTemplateOverTheAnalysisGrid) {
    TMDParser parser;
    parser.SetExpression(PiBTemplate);
    for (int j = 1; j <= 5998; ++j) {
        // The points lie strictly between -2*Pi and Pi. The places where the pieces meet or the
        // quotient fails would need j = 2999.5 (-Pi/2), 3999.33 (0) and 4999.17 (Pi/2), so no
        // whole j hits them and rounding cannot pick the wrong piece.
        const TExtended x = TExtended(j) / 5999 * 3 * Pi - 2 * Pi;
        parser.SetX(x);
        const TExtended v = parser.Value();
        ASSERT_FALSE(parser.CalcError()) << "j=" << j;
        TExtended expected = 0;
        if (x < -Pi / 2)
            expected = TExtended(2) / 3 * -0.5894L;
        else if (x < Pi / 2)
            expected = std::sin(2 * x) / (2 * x);
        ASSERT_NEAR(static_cast<double>(v), static_cast<double>(expected), 1e-15) << "j=" << j;
    }
    // 0 lies off that grid: there the sinc term divides 0 by 0.
    parser.SetX(0);
    // Called for its effect on CalcError; the returned number has no meaning after a failed
    // evaluation.
    parser.Value();
    EXPECT_TRUE(parser.CalcError());
}

struct TCalcErrorRow {
    const char* Formula;
    TExtended X;
};

TEST(TMDParserTest, DomainErrorsSetCalcError) {
    // Two groups are easy to miss. DIV and MOD truncate their operands first, so a divisor of 0.5
    // becomes 0. A bracketed exponent is treated as a general power, which demands a base above
    // zero: "(-2)^(2)" fails although "(-2)^2" is 4, and POWER(0,1) fails too. An error inside an
    // argument or a bracket reaches the whole formula, as in "MAX(1,LN(X))".
    const TCalcErrorRow rows[] = {
        {"1/X", 0},        {"7MOD0.5", 0},      {"7DIV0.5", 0},     {"XMOD0", 3},
        {"(-8)^(1/3)", 0}, {"X^0.5", -1},       {"X^PI", 0},        {"(-2)^(2)", 0},
        {"LN(0)", 0},      {"LN(X)", -1},       {"LOG10(0)", 0},    {"LOG2(-1)", 0},
        {"SQRT(-1)", 0},   {"COTAN(0)", 0},     {"POWER(-1,2)", 0}, {"POWER(0,1)", 0},
        {"LOGN(0,2)", 0},  {"LOGN(2,0)", 0},    {"LOGN(-2,8)", 0},  {"1+SQRT(X)*2", -4},
        {"-(1/X)", 0},     {"MAX(1,LN(X))", 0}, {PiBTemplate, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Formula);
        TMDParser parser;
        parser.SetExpression(row.Formula);
        parser.SetX(row.X);
        // Domain errors are reported through the flag alone, so a caller has to ask CalcError
        // before it uses the value.
        EXPECT_NO_THROW(parser.Value());
        EXPECT_TRUE(parser.CalcError());
    }
}

// A failing operation leaves its result slot untouched, and Value returns that slot. The number
// can therefore look plausible while it stems from an earlier evaluation, and CalcError is what
// tells the two apart.
TEST(TMDParserTest, FailedEvaluationReturnsTheStaleSlot) {
    TMDParser parser;
    parser.SetExpression("1/X");
    parser.SetX(0);
    EXPECT_EQ(parser.Value(), 0); // nothing computed yet
    EXPECT_TRUE(parser.CalcError());
    parser.SetX(4);
    EXPECT_EQ(parser.Value(), 0.25L);
    // A successful evaluation clears the flag left by the failed one.
    EXPECT_FALSE(parser.CalcError());
    parser.SetX(0);
    EXPECT_EQ(parser.Value(), 0.25L); // the division's slot from the last evaluation
    EXPECT_TRUE(parser.CalcError());

    // The evaluation stops at the failing operation and returns that operation's slot.
    parser.SetExpression("SQRT(X)+10");
    parser.SetX(9);
    EXPECT_EQ(parser.Value(), 13);
    parser.SetX(-1);
    // With X = 9 the slots hold 3 for the root and 13 for the sum. With X = -1 the root fails, the
    // addition is not reached, and the result is the root's old 3 rather than the old 13.
    EXPECT_EQ(parser.Value(), 3);
    EXPECT_TRUE(parser.CalcError());
}

TEST(TMDParserTest, UncheckedFloatingPointErrorsRaise) {
    struct TRow {
        const char* Formula;
        std::function<void(TMDParser&)> Expect;
    };
    // EXPECT_THROW needs the exception type at compile time, so the type is wrapped in a function
    // that a table row can carry.
    const auto overflow = [](TMDParser& p) { EXPECT_THROW(p.Value(), common::EOverflow); };
    const auto zeroDivide = [](TMDParser& p) { EXPECT_THROW(p.Value(), common::EZeroDivide); };
    const auto invalid = [](TMDParser& p) { EXPECT_THROW(p.Value(), common::EInvalidOp); };
    // These cases pass the domain checks and fail in the arithmetic itself. 1E4932 is still
    // representable but twice that is not. LOGN(1,8) divides by the logarithm of 1, which is 0.
    // 1E19 is above the largest signed 64-bit integer, about 9.22E18, so DIV and MOD cannot
    // convert it.
    const TRow rows[] = {
        {"EXP(20000)", overflow},
        {"1E4000*1E4000", overflow},
        {"1E4000/1E-4000", overflow},
        {"1E4000^2", overflow},
        {"1E4932+1E4932", overflow},
        {"(-1E4932)-1E4932", overflow},
        {"INTPOWER(10,5000)", overflow},
        {"10^5000", overflow},
        {"2^20000.5", overflow},
        {"SINH(20000)", overflow},
        {"COSH(-20000)", overflow},
        {"SQR(1E3000)", overflow},
        {"0^-1", zeroDivide},
        {"LOGN(1,8)", zeroDivide},
        {"1E19DIV1", invalid},
        {"7MOD-1E19", invalid},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Formula);
        TMDParser parser;
        parser.SetExpression(row.Formula);
        row.Expect(parser);
    }
}

TEST(TMDParserTest, RandomFunctionsStayInRange) {
    TMDParser parser;
    parser.SetExpression("RANDOM(X)");
    // The argument does not scale the result: even with a million, RANDOM stays from 0 up to but
    // not including 1.
    parser.SetX(1e6L);
    TExtended first = parser.Value();
    bool varies = false;
    for (int i = 0; i < 200; ++i) {
        const TExtended v = parser.Value();
        ASSERT_GE(v, 0);
        ASSERT_LT(v, 1);
        // Remembers whether a later draw differed from the first, so that a constant result would
        // not pass as random.
        varies = varies || v != first;
    }
    EXPECT_TRUE(varies);
    parser.SetExpression("RND(X)");
    // RND truncates its argument to -10 and keeps its sign, so the draws lie above -10 and go up
    // to 0 inclusive.
    parser.SetX(-10.7L);
    for (int i = 0; i < 200; ++i) {
        const TExtended v = parser.Value();
        ASSERT_LE(v, 0);
        ASSERT_GT(v, -10);
    }
}

struct TCompileErrorRow {
    const char* Name;
    std::string Formula;
    // A predicate instead of a type, because a table row cannot hold an exception class. The rows
    // fill it with instances of Is.
    std::function<bool(const EMathParserError&)> IsExpected;
    std::string Message; // empty: not checked
};

template <typename E> bool Is(const EMathParserError& e) {
    // The pointer form of dynamic_cast gives null on a mismatch where the reference form would
    // throw. A class derived from E is accepted as well.
    return dynamic_cast<const E*>(&e) != nullptr;
}

TEST(TMDParserTest, CompileErrors) {
    const std::string syntax = "Error parsing expression:\r";
    // Syntax messages end with the part that could not be parsed. When an operator has been split,
    // both sides appear with a carriage return between them: "2*-X" reports "2\r-X". The bracket
    // check only counts, so ")X(" passes it and fails later as a syntax error. The last rows lie
    // just beyond the limits that LimitsThatStillCompile stays within: 21 nestings instead of 20,
    // and 64 operations on one level instead of 32.
    const TCompileErrorRow rows[] = {
        {"blank inside", "SIN (X)", Is<EExpressionHasBlanks>, "Expression has blanks"},
        {"blanks around MOD", "7 MOD 2", Is<EExpressionHasBlanks>, "Expression has blanks"},
        {"open bracket", "(X", Is<EMissMatchingBracket>, "Missing brackets in expression"},
        {"close bracket", "X)", Is<EMissMatchingBracket>, "Missing brackets in expression"},
        {"brackets in wrong order", ")X(", Is<ESyntaxError>, syntax + ")X("},
        {"negation of difference", "-X-1", Is<ESyntaxError>, syntax + "-X-1"},
        {"negation right of product", "2*-X", Is<ESyntaxError>, syntax + "2\r-X"},
        {"unknown variable", "Z", Is<ESyntaxError>, syntax + "Z"},
        {"unknown function", "FOO(X)", Is<ESyntaxError>, syntax + "FOO(X)"},
        {"one-argument function with two", "SIN(X,Y)", Is<ESyntaxError>, ""},
        {"two-argument function with one", "MAX(1)", Is<ESyntaxError>, syntax + "MAX(1)"},
        {"power of power", "X^2^3", Is<ESyntaxError>, ""},
        {"power of negation", "X^-X", Is<ESyntaxError>, syntax + "X\r-X"},
        {"double negation", "--X", Is<ESyntaxError>, syntax + "--X"},
        {"trailing operator", "X+", Is<ESyntaxError>, syntax + "X+"},
        {"leading operator", "*X", Is<ESyntaxError>, syntax + "*X"},
        {"empty brackets", "()", Is<ESyntaxError>, syntax + "()"},
        {"empty argument", "SIN()", Is<ESyntaxError>, ""},
        {"only blanks", "   ", Is<ESyntaxError>, syntax},
        {"two points", "1..2", Is<ESyntaxError>, ""},
        {"no integer digits", ".5", Is<ESyntaxError>, ""},
        {"no fraction digits", "5.", Is<ESyntaxError>, ""},
        {"exponent without digits", "1E", Is<ESyntaxError>, ""},
        {"comma as decimal separator", "1,5", Is<ESyntaxError>, ""},
        {"number beyond the range", "1E5000", Is<ESyntaxError>, syntax + "1E5000"},
        {"DIV without left operand", "DIV2", Is<ESyntaxError>, ""},
        {"juxtaposition", "2X", Is<ESyntaxError>, ""},
        {"tab inside", "X\t+1", Is<ESyntaxError>, ""},
        {"21 nested negations", NestedNegations(21), Is<ETooManyNestings>,
         "Expression contains too many nestings"},
        {"21 chained additions", "X" + Repeat("+X", 21), Is<ETooManyNestings>, ""},
        {"64 operations on one level", AdditionTree(7), Is<EExpressionTooComplex>,
         "Expression is too complex"},
        {"far too many operators", "X" + Repeat("+X", 5000), Is<EExpressionTooComplex>,
         "Expression is too complex"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        TMDParser parser;
        try {
            parser.SetExpression(row.Formula);
            // Reached when SetExpression returns normally. Without it, a formula that is wrongly
            // accepted would skip the checks in the catch block unnoticed.
            ADD_FAILURE() << "no exception for " << row.Formula;
        } catch (const EMathParserError& e) {
            EXPECT_TRUE(row.IsExpected(e)) << e.what();
            if (!row.Message.empty()) {
                EXPECT_EQ(std::string(e.what()), row.Message);
            }
        }
        EXPECT_TRUE(parser.ExpressionInvalid());
        EXPECT_EQ(parser.Value(), 0); // no list after a failed compilation
        EXPECT_FALSE(parser.CalcError());
    }
}

TEST(TMDParserTest, LimitsThatStillCompile) {
    TMDParser parser;
    parser.SetX(2);
    // An even number of negations gives X back, hence 2.
    parser.SetExpression(NestedNegations(20));
    EXPECT_EQ(parser.Value(), 2);
    parser.SetExpression("X" + Repeat("+X", 20)); // 20 additions, 20 levels
    // 21 terms of 2 make 42.
    EXPECT_EQ(parser.Value(), 42);
    parser.SetExpression(AdditionTree(6)); // 32 operations on level 6
    // Six levels contain 64 times X, and 64 * 2 = 128.
    EXPECT_EQ(parser.Value(), 128);
    // Redundant brackets produce no operation and do not count as nestings, so their number may
    // far exceed the limit of 20.
    parser.SetExpression(Repeat("(", 20000) + "X" + Repeat(")", 20000));
    EXPECT_EQ(parser.Value(), 2);
    parser.SetExpression("SIN(" + Repeat("(", 5000) + "X" + Repeat(")", 5000) + ")");
    EXPECT_EQ(parser.Value(), std::sin(TExtended(2)));
    // 3000 digits are about 1.1E2999, which is still within the range of TExtended, unlike the
    // 1E5000 that is refused.
    parser.SetExpression("X*" + std::string(3000, '1')); // long numbers are fine
    EXPECT_FALSE(parser.ExpressionInvalid());
}

TEST(TMDParserTest, EveryExceptionBelongsToTheFamily) {
    // The extra parentheses keep the comma between the template arguments from being read by the
    // macro as a separator.
    EXPECT_TRUE((std::is_base_of_v<common::ERoot, EMathParserError>));
    EXPECT_TRUE((std::is_base_of_v<EMathParserError, EExpressionHasBlanks>));
    EXPECT_TRUE((std::is_base_of_v<EMathParserError, EMissMatchingBracket>));
    EXPECT_TRUE((std::is_base_of_v<EMathParserError, ESyntaxError>));
    EXPECT_TRUE((std::is_base_of_v<EMathParserError, ETooManyNestings>));
    EXPECT_TRUE((std::is_base_of_v<EMathParserError, EExpressionTooComplex>));
    EXPECT_TRUE((std::is_base_of_v<EMathParserError, EParserInternalError>));
}

TEST(TMDParserTest, OnParserErrorTakesTheException) {
    TMDParser parser;
    int calls = 0;
    std::string message;
    // Once a handler is set, a compile error goes to it and SetExpression returns normally. The
    // caller then has to look at ExpressionInvalid, since no exception tells of the failure.
    parser.SetOnParserError([&](TMDCustomParser& sender, const EMathParserError& error) {
        EXPECT_EQ(&sender, &parser);
        ++calls;
        message = error.what();
    });
    EXPECT_NO_THROW(parser.SetExpression("(X"));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(message, "Missing brackets in expression");
    EXPECT_TRUE(parser.ExpressionInvalid());
    // The rejected text is kept, although nothing was compiled from it.
    EXPECT_EQ(parser.Expression(), "(X");
    EXPECT_EQ(parser.Value(), 0);

    parser.SetX(5);
    parser.SetExpression("X+1");
    EXPECT_FALSE(parser.ExpressionInvalid());
    EXPECT_EQ(parser.Value(), 6);
    // Still 1: a successful compilation does not call the handler.
    EXPECT_EQ(calls, 1);
}

TEST(TMDParserTest, EmptyParserAndReplacement) {
    TMDParser parser;
    EXPECT_TRUE(parser.FixedNumberformat());
    EXPECT_EQ(parser.Value(), 0);
    EXPECT_FALSE(parser.CalcError());
    parser.SetY(2);
    parser.SetExpression("Y*10");
    EXPECT_EQ(parser.Value(), 20);
    // An empty expression counts as valid. It drops the compiled list, so the value falls from 20
    // to 0, which ExpressionInvalid does not reveal.
    parser.SetExpression("");
    EXPECT_EQ(parser.Expression(), "");
    EXPECT_FALSE(parser.ExpressionInvalid());
    EXPECT_EQ(parser.Value(), 0);
    // A failed compilation leaves no list behind.
    parser.SetExpression("Y*10");
    EXPECT_THROW(parser.SetExpression("Y*"), ESyntaxError);
    EXPECT_EQ(parser.Value(), 0);
}

TEST(TMDParserTest, VariablesKeepTheirValues) {
    TMDParser parser;
    parser.SetA(1);
    parser.SetB(2);
    parser.SetC(3);
    parser.SetD(4);
    parser.SetE(5);
    parser.SetT(6);
    parser.SetX(7);
    parser.SetY(8);
    // Every variable feeds its own decimal digit, from A = 1 in the ones to Y = 8 in the ten
    // millions. A mix-up of two variables would therefore change the result visibly. Upper and
    // lower case are mixed because names ignore case, and the E in "1E3" must be read as an
    // exponent although E is also a variable.
    parser.SetExpression("a+B*10+c*100+D*1E3+e*1E4+T*1E5+x*1E6+Y*1E7");
    EXPECT_EQ(parser.Value(), 87654321);
    parser.SetExpression("E");
    EXPECT_EQ(parser.Value(), 5);
    // No new compilation is needed, because the operations point to the variable's storage.
    parser.SetE(-1.5L);
    EXPECT_EQ(parser.Value(), -1.5L);
    EXPECT_EQ(parser.E(), -1.5L);
    EXPECT_EQ(parser.X(), 7);

    EXPECT_THROW(parser.SetX(std::numeric_limits<TExtended>::quiet_NaN()), common::EInvalidOp);
    EXPECT_THROW(parser.SetX(std::numeric_limits<TExtended>::infinity()), common::EOverflow);
    // A refused value must leave the old one in place.
    EXPECT_EQ(parser.X(), 7);
}

// Reaches the registration methods from a derived class, as a parser with names of its own would.
// The repeated names are written in another case than in the formulas, so they collide only if the
// tables ignore case.
class TExtendedParser : public TMDParser {
public:
    void AddW() { AddVariable("W", &m_W); }
    void AddXAgain() { AddVariable("x", &m_W); }
    void AddSinAgain() {
        AddFunctionOneParam("sin", [](TOperationRec& op) { *op.Dest = 0; });
    }
    void AddMaxAgain() {
        AddFunctionTwoParam("Max", [](TOperationRec& op) { *op.Dest = 0; });
    }
    TExtended m_W = 42;
};

TEST(TMDParserTest, NameTables) {
    TExtendedParser parser;
    parser.AddW();
    parser.AddXAgain(); // ignored: X keeps its storage
    parser.SetX(3);
    parser.SetExpression("w+x");
    // 42 + 3. Had the second registration of X replaced the first, both names would read m_W and
    // the sum would be 84.
    EXPECT_EQ(parser.Value(), 45);
    // Unlike a repeated variable, which is ignored, a repeated function name is an error.
    EXPECT_THROW(parser.AddSinAgain(), EMathParserError);
    EXPECT_THROW(parser.AddMaxAgain(), EMathParserError);
    parser.SetExpression("SIN(0)+MAX(1,2)");
    // The built-in functions are still in place: the rejected MAX would have written 0 instead of
    // 2.
    EXPECT_EQ(parser.Value(), 2);
}

// Restores the numeric locale at the end of a test.
class TNumericLocale {
public:
    // The current name is queried and copied before the body changes the locale. If the requested
    // locale is not installed, setlocale returns null and changes nothing, and Active() reports
    // false.
    explicit TNumericLocale(const char* name) : m_Saved(std::setlocale(LC_NUMERIC, nullptr)) {
        m_Active = std::setlocale(LC_NUMERIC, name) != nullptr;
    }
    // As a destructor this also runs when a skip or a failed assertion leaves the test early, so
    // later tests do not inherit the locale.
    ~TNumericLocale() { std::setlocale(LC_NUMERIC, m_Saved.c_str()); }
    bool Active() const { return m_Active; }

private:
    std::string m_Saved;
    bool m_Active = false;
};

TEST(TMDParserTest, NumberFormats) {
    {
        TMDParser parser;
        parser.SetFixedNumberformat(false);
        // The inner block ends this object's life, and with it the "C" setting, before the German
        // locale is saved and set.
        TNumericLocale c("C");
        parser.SetExpression("1.5*2");
        EXPECT_EQ(parser.Value(), 3);
    }
    TNumericLocale german("de_DE.UTF-8");
    if (!german.Active())
        GTEST_SKIP() << "locale de_DE.UTF-8 not installed";
    TMDParser parser;
    // The fixed format ignores the locale.
    parser.SetExpression("1.5*2");
    EXPECT_EQ(parser.Value(), 3);
    EXPECT_THROW(parser.SetExpression("1,5*2"), ESyntaxError);
    // The locale's format takes its decimal separator; the comma still separates arguments.
    parser.SetFixedNumberformat(false);
    parser.SetExpression("1,5*2");
    EXPECT_EQ(parser.Value(), 3);
    EXPECT_THROW(parser.SetExpression("1.5*2"), ESyntaxError);
    parser.SetExpression("MAX(1,2)");
    EXPECT_EQ(parser.Value(), 2);
    parser.SetExpression("MAX(1,5,2)"); // the first comma that gives two terms: MAX(1; 5,2)
    // Splitting at the first comma leaves "1" and "5,2", and the second reads as 5.2 in this
    // locale. Splitting at the other comma would have given MAX(1,5; 2) = 2.
    EXPECT_NEAR(static_cast<double>(parser.Value()), 5.2, 1e-15);
}

} // namespace

namespace {

// The compiler on its own: the kinds of the operations in evaluation order.
struct TKindsRow {
    const char* Formula;
    std::vector<TOperationKind> Kinds;
};

TEST(MDP10BuildTest, OperationListRunsFromTheDeepestLevel) {
    using K = TOperationKind;
    TExtended x = 0, y = 0;
    TVariableTable variables;
    variables.Add("X", &x);
    variables.Add("Y", &y);
    TFunctionTable one, two;
    // Only the structure of the list is examined and nothing is evaluated, so the functions can be
    // placeholders.
    const TMathProc dummy = [](TOperationRec& op) { *op.Dest = 0; };
    one.Add("SIN", dummy);
    two.Add("MAX", dummy);
    const TCompilerTables tables{variables, one, two};

    // The kind of a power depends on how the exponent is written. A plain number equal to 2, 3 or
    // 4 gets its own operation, even as "2.0". Other whole numbers, also 0 and negative ones,
    // become IntPower. A fraction, a variable, PI, a function or a bracketed number becomes the
    // general Power. Operands come before the operation that uses them, and redundant brackets
    // leave no record.
    const TKindsRow rows[] = {
        {"X", {K::Variable}},
        {"3", {K::Constant}},
        {"-X^2", {K::Square, K::Negate}},
        {"2*X+1", {K::Multiply, K::Add}},
        {"X-1-1", {K::Subtract, K::Subtract}},
        {"8/4/2", {K::Divide, K::Divide}},
        {"2^3", {K::Cube}},
        {"X^4", {K::FourthPower}},
        {"2^0.5", {K::Power}},
        {"(-2)^2", {K::Square}},
        {"X^2.0", {K::Square}},
        {"X^5", {K::IntPower}},
        {"X^-1", {K::IntPower}},
        {"X^0", {K::IntPower}},
        {"X^(2)", {K::Power}},
        {"X^Y", {K::Power}},
        {"X^PI", {K::Power}},
        {"X^SIN(Y)", {K::Function1, K::Power}},
        {"7DIV2", {K::Div}},
        {"7MOD2", {K::Mod}},
        {"SIN(X)+MAX(X,1)", {K::Function1, K::Function2, K::Add}},
        {"SIN(X*2)+1", {K::Multiply, K::Function1, K::Add}},
        {"(X+1)*(X-1)", {K::Add, K::Subtract, K::Multiply}},
        {"((X))*((Y))", {K::Multiply}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Formula);
        const auto compiled = Compile(row.Formula, true, tables);
        std::vector<TOperationKind> kinds;
        const TOperationRec* last = nullptr;
        for (const TOperationRec* op = compiled->First; op != nullptr; op = op->Next) {
            kinds.push_back(op->Kind);
            last = op;
        }
        EXPECT_EQ(kinds, row.Kinds);
        // The walk must end at the recorded last operation and visit as many records as are
        // stored, so that none is left out of the chain.
        EXPECT_EQ(last, compiled->Last);
        EXPECT_EQ(compiled->Operations.size(), row.Kinds.size());
    }

    // An expression without operators is one record whose result is the operand itself.
    const auto single = Compile("x", true, tables);
    ASSERT_EQ(single->Operations.size(), 1u);
    EXPECT_EQ(single->Last->Dest, &x);
    // Operands refer to the variables' storage and to the results of deeper operations.
    const auto sum = Compile("X*Y+X", true, tables);
    EXPECT_EQ(sum->First->Arg1, &x);
    EXPECT_EQ(sum->First->Arg2, &y);
    // The result of the product is passed on by address: the addition reads the slot that the
    // multiplication writes, which is why the deeper operation has to run first.
    EXPECT_EQ(sum->Last->Arg1, sum->First->Dest);
    EXPECT_EQ(sum->Last->Arg2, &x);
}

} // namespace
