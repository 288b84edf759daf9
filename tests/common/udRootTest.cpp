/*
 * Exercises the error collector, the guard that turns exceptions into collected errors, and
 * printf-style formatting. TErrorMessage keeps texts with codes in order; CallGuarded runs a body
 * and adds what it throws as an entry, and AddFmt formats a message before adding it. Formatted
 * numbers must look the same whatever the locale, so some tests run while a comma locale is
 * switched on for the process.
 */
#include "common/udRoot.h"

#include <clocale>
#include <limits>
#include <stdexcept>

#include <gtest/gtest.h>

using namespace kestrel;
using namespace kestrel::common;

namespace {

// Switches the C library's number formatting to a comma locale for one test, if installed.
class TCommaLocale {
public:
    TCommaLocale() {
        const char* old = std::setlocale(LC_ALL, nullptr);
        // Copied at once, because the next setlocale call may overwrite the string that the query
        // returned.
        m_Old = old ? old : "C";
        // setlocale returns null and changes nothing for a locale that is not installed, so the
        // first installed one wins. If none is, the test runs in the locale it found.
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "nl_NL.UTF-8", "fr_FR.UTF-8"})
            if (std::setlocale(LC_ALL, name)) {
                m_Active = true;
                break;
            }
    }
    // The locale belongs to the whole process, so leaving it switched would leak into later tests.
    ~TCommaLocale() { std::setlocale(LC_ALL, m_Old.c_str()); }
    bool Active() const { return m_Active; }

private:
    std::string m_Old;
    bool m_Active = false;
};

} // namespace

TEST(TErrorMessageTest, NewCollectorIsEmpty) {
    TErrorMessage errors;
    EXPECT_FALSE(errors.HasErrors());
    EXPECT_EQ(errors.Text(), "");
    EXPECT_EQ(errors.Count(), 0u);
}

TEST(TErrorMessageTest, TextEndsEveryMessageWithCrLf) {
    TErrorMessage errors;
    errors.Add("A", 0);
    errors.Add("B", 1101);
    EXPECT_TRUE(errors.HasErrors());
    EXPECT_EQ(errors.Text(), "A\r\nB\r\n");
    const auto entries = errors.Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1], (TErrorMessageEntry{"B", 1101}));
}

TEST(TErrorMessageTest, EmptyMessageStillCounts) {
    TErrorMessage errors;
    errors.Add("");
    EXPECT_TRUE(errors.HasErrors());
    // An entry without text still yields its line end; it is the presence of an entry that makes
    // HasErrors true.
    EXPECT_EQ(errors.Text(), "\r\n");
}

TEST(TErrorMessageTest, RepeatedTextsAreKeptInOrder) {
    TErrorMessage errors;
    errors.Add("X", 1);
    errors.Add("Y", 2);
    errors.Add("X", 3);
    EXPECT_EQ(errors.Text(), "X\r\nY\r\nX\r\n");
    EXPECT_EQ(errors.Entries()[2].Code, 3);
}

TEST(TErrorMessageTest, ClearResetsEverything) {
    TErrorMessage errors;
    errors.Add("A");
    errors.Add("B");
    errors.Clear();
    EXPECT_FALSE(errors.HasErrors());
    EXPECT_EQ(errors.Text(), "");
    errors.Add("C");
    EXPECT_EQ(errors.Text(), "C\r\n");
}

TEST(TErrorMessageTest, AddAndFailNeverSetsSuccess) {
    TErrorMessage errors;
    // Starts as true so that the first call has something to clear; the second shows that false is
    // left as it is.
    bool success = true;
    errors.AddAndFail("first", success);
    EXPECT_FALSE(success);
    errors.AddAndFail("second", success);
    EXPECT_FALSE(success);
    EXPECT_EQ(errors.Text(), "first\r\nsecond\r\n");
    EXPECT_EQ(errors.Entries()[0].Code, 0);
}

TEST(TErrorMessageTest, AddFmtFormatsWithDotWhateverTheLocale) {
    TCommaLocale locale;
    TErrorMessage errors;
    errors.AddFmt("HP filter should be < %gHz", {0.25}, 1103);
    errors.AddFmt("%d:(%d)", {2, 5});
    EXPECT_EQ(errors.Text(), "HP filter should be < 0.25Hz\r\n2:(5)\r\n");
    EXPECT_EQ(errors.Entries()[0].Code, 1103);
}

TEST(TErrorMessageTest, AssignAndCopyTakeTextsCodesAndFlag) {
    TErrorMessage source;
    source.Add("A", 1002);
    TErrorMessage target;
    target.Add("old");
    target.Assign(source);
    EXPECT_EQ(target.Text(), "A\r\n");
    EXPECT_EQ(target.Entries()[0].Code, 1002);

    TErrorMessage empty;
    target.Assign(empty);
    EXPECT_FALSE(target.HasErrors());

    TErrorMessage copy(source);
    source.Clear();
    EXPECT_EQ(copy.Text(), "A\r\n");
    TErrorMessage& alias = copy;
    copy = alias; // self-assignment keeps the entries
    EXPECT_EQ(copy.Count(), 1u);
}

TEST(CallGuardedTest, TurnsExceptionsIntoMessages) {
    TErrorMessage errors;
    EXPECT_FALSE(CallGuarded(errors, [] { throw std::runtime_error("boom"); }));
    // The thrown int is no std::exception, so a fixed text stands in. The return type is spelled
    // out because a body that just throws would deduce void.
    EXPECT_FALSE(CallGuarded(errors, []() -> bool { throw 42; }));
    EXPECT_FALSE(CallGuarded(
        errors, [] { throw EZeroDivide("Division by zero"); }, "Exception: %s", 1100));
    EXPECT_EQ(errors.Text(),
              "EXCEPTION: boom\r\nEXCEPTION: Unknown exception\r\nException: Division by zero\r\n");
    EXPECT_EQ(errors.Entries()[2].Code, 1100);
}

TEST(CallGuardedTest, PassesTheBodysResultThrough) {
    TErrorMessage errors;
    int calls = 0;
    EXPECT_TRUE(CallGuarded(errors, [&] { ++calls; }));
    // A body returning void counts as success, while a bool result is passed on: here calls goes
    // from 1 to 2, so the comparison is true.
    EXPECT_TRUE(CallGuarded(errors, [&] { return ++calls == 2; }));
    // False without an exception adds no entry, so a false result does not imply a message in
    // errors.
    EXPECT_FALSE(CallGuarded(errors, [&] { return false; }));
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(errors.HasErrors());
}

TEST(FormatTest, MatchesPrintfUnderTheCLocale) {
    struct Row {
        const char* format;
        std::initializer_list<TFormatArg> args;
        const char* expected;
    };
    const std::string textB = "B";
    // %g departs from C: 15 significant digits by default instead of 6, and an exponent written as
    // 1E-5, not 1e-05, while %e keeps the C form. Exact ties go to the even digit, 2.5 to 2 and
    // 2.25 to 2.2; -0.005 becomes -0.01 because the nearest double lies slightly beyond the tie.
    const Row rows[] = {
        {"%d", {-42}, "-42"},
        {"%5d|%-5d|%05d", {42, 42, -42}, "   42|42   |-0042"},
        {"%+d % d", {7, 7}, "+7  7"},
        {"%u %x %X %#x %o", {42u, 255, 255, 255, 8}, "42 ff FF 0xff 10"},
        {"%.3d", {5}, "005"},
        {"%g", {0.0001}, "0.0001"},
        {"%g", {1e-5}, "1E-5"},
        {"%g", {0.5}, "0.5"},
        {"%g", {256.0}, "256"},
        {"%g", {1.0 / 3.0}, "0.333333333333333"},
        {"%g", {123456789.0}, "123456789"},
        {"%g", {1e14}, "100000000000000"},
        {"%g", {1e15}, "1E15"},
        {"%g", {-2.5e-7}, "-2.5E-7"},
        {"%.3g", {3.14159}, "3.14"},
        {"%.3g", {31415.9}, "3.14E4"},
        {"%8g|%-6g|", {1.5, 0.25}, "     1.5|0.25  |"},
        {"%f", {1.5}, "1.500000"},
        {"%.2f", {-0.005}, "-0.01"},
        {"%.0f", {2.5}, "2"},
        {"%10.3f|", {3.14159}, "     3.142|"},
        {"%-10.1e|", {12345.0}, "1.2e+04   |"},
        {"%08.2f", {-3.5}, "-0003.50"},
        {"%.18f", {0.001L}, "0.001000000000000000"},
        {"%g", {5}, "5"},
        {"%s and %s", {"A", textB}, "A and B"},
        {"[%5s][%-5s][%.2s]", {"ab", "ab", "abc"}, "[   ab][ab   ][ab]"},
        {"%c%c", {'o', 'k'}, "ok"},
        {"100%%", {}, "100%"},
        {"%ld %lld %zu %Lg", {1L, 2LL, std::size_t{3}, 0.5L}, "1 2 3 0.5"},
        {"%*d|%-*d|", {4, 1, 3, 2}, "   1|2  |"},
        {"%.*f", {1, 2.25}, "2.2"},
        {"%g %g", {std::numeric_limits<double>::infinity(), 0.0}, "inf 0"},
    };
    TCommaLocale locale; // must not matter
    for (const auto& row : rows) {
        SCOPED_TRACE(row.format);
        EXPECT_EQ(Format(row.format, row.args), row.expected);
    }
}

TEST(FormatTest, RejectsMismatchedPlaceholders) {
    EXPECT_THROW(Format("%d", {}), EConvertError);
    EXPECT_THROW(Format("%d", {1.5}), EConvertError);
    EXPECT_THROW(Format("%s", {3}), EConvertError);
    EXPECT_THROW(Format("%q", {3}), EConvertError);
    EXPECT_THROW(Format("trailing %", {}), EConvertError);
    EXPECT_THROW(Format("%99999999999d", {1}), EConvertError);
    EXPECT_EQ(Format("%d", {1, 2}), "1"); // surplus arguments are ignored, as printf does
}

TEST(FloatToGeneralTextTest, ChoosesFixedOrScientificByTheExponent) {
    struct Row {
        double value;
        int precision;
        const char* expected;
    };
    // After rounding to the given precision, the decimal exponent decides: from -4 up to precision
    // - 1 the text is fixed, otherwise scientific. 123456789 has exponent 8, so 5 digits give
    // 1.2346E8 and 9 digits print it plainly. 99999.5 at 5 digits rounds up to 100000, exponent 5,
    // hence 1E5. Negative zero loses its sign.
    const Row rows[] = {
        {1, 8, "1"},
        {0.5, 8, "0.5"},
        {-32767, 8, "-32767"},
        {123456789, 5, "1.2346E8"},
        {123456789, 9, "123456789"},
        {0.00012345, 3, "0.000123"},
        {0.00001234, 4, "1.234E-5"},
        {0.001, 15, "0.001"},
        {99999.5, 5, "1E5"},
        {1e-300, 15, "1E-300"},
        {0, 3, "0"},
        {-0.0, 3, "0"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.expected);
        EXPECT_EQ(FloatToGeneralText(row.value, row.precision), row.expected);
    }
    EXPECT_EQ(FloatToGeneralText(2.5, 8, ','), "2,5");
    EXPECT_THROW(FloatToGeneralText(std::numeric_limits<double>::quiet_NaN()), EConvertError);
}
