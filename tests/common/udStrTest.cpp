/*
 * Exercises the common text helpers: number checks and conversions, number output of limited
 * width, dimension prefixes, trimming, lenient float reading and command-line switches. Much of it
 * is table driven: a loop feeds rows of input and expected result to the function, and
 * SCOPED_TRACE names the failing row. Where the decimal separator matters, a scoped TLocaleEnv
 * sets the locale, so a result that leaned on the process locale would show. The dimension tests
 * share one list of unsplittable dimensions, which their fixture empties and refills before a test
 * and empties again after it.
 */
#include "common/udStr.h"

#include "tests/common/LocaleEnv.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

using namespace kestrel;
using namespace kestrel::common;
using kestrel::testing::TLocaleEnv;

// The three checks accept the same spelling and differ in range: -2147483648 to 2147483647, -32768
// to 32767, and 0 to 65535. Blanks, tabs and line ends around the number are dropped first, so
// "\t-7\r\n" passes the two signed checks and fails the word check for its sign alone.
TEST(WholeNumberTextTest, ChecksRangesAfterTrimming) {
    struct Row {
        const char* text;
        bool int32;
        bool smallInt;
        bool word;
    };
    // Limits come in pairs, the last value inside and the first outside. The long "000...1" shows
    // that the value counts and not the number of digits, and the long row of nines must fail
    // rather than wrap round.
    const Row rows[] = {
        {"0", true, true, true},
        {" 42 ", true, true, true},
        {"\t-7\r\n", true, true, false},
        {"+12", true, true, true},
        {"32767", true, true, true},
        {"32768", true, false, true},
        {"-32768", true, true, false},
        {"-32769", true, false, false},
        {"65535", true, false, true},
        {"65536", true, false, false},
        {"2147483647", true, false, false},
        {"2147483648", false, false, false},
        {"-2147483648", true, false, false},
        {"-2147483649", false, false, false},
        {"0000000000000000000000001", true, true, true},
        {"99999999999999999999999", false, false, false},
        {"", false, false, false},
        {"   ", false, false, false},
        {"-", false, false, false},
        {"1 2", false, false, false},
        {"1.0", false, false, false},
        {"0x10", false, false, false},
        {"12a", false, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(IsInt32Text(row.text), row.int32);
        EXPECT_EQ(IsSmallIntText(row.text), row.smallInt);
        EXPECT_EQ(IsWordText(row.text), row.word);
    }
    // The minimum has no positive counterpart in 32 bits, so a reader that built 2147483648 as an
    // int32 and then negated it would overflow.
    std::int32_t v = 0;
    ASSERT_TRUE(TryTextToInt32(" -2147483648", v));
    EXPECT_EQ(v, std::numeric_limits<std::int32_t>::min());
}

TEST(IsFloatTextTest, AcceptsPlainDecimalsWithTheGivenSeparator) {
    struct Row {
        const char* text;
        char decimal;
        bool expected;
    };
    // Digits on one side of the separator are enough ("2." and ".5"), but a lone "." has none, and
    // "1e" lacks the digits of its exponent. A decimal of '\0' still accepts "1.5". The words inf
    // and nan are refused although strtod would read them.
    const Row rows[] = {
        {"1.5", '.', true},    {"1,5", ',', true},      {"1,5", '.', false},   {"1.5", ',', false},
        {"-0.25 ", '.', true}, {"  +3", '.', true},     {"1e-3", '.', true},   {"1E+10", '.', true},
        {"2.", '.', true},     {".5", '.', true},       {".", '.', false},     {"", '.', false},
        {"1e", '.', false},    {"1,234.5", '.', false}, {"1.2.3", '.', false}, {"- 1", '.', false},
        {"12a", '.', false},   {"1.5", '\0', true},     {"inf", '.', false},   {"nan", '.', false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        // The third argument is the other one of point and comma. A text that contains it fails,
        // as "1,234.5" does with '.' as the decimal separator, so digit grouping is not accepted.
        EXPECT_EQ(IsFloatText(row.text, row.decimal, row.decimal == ',' ? '.' : ','), row.expected);
    }
}

// German writes a decimal comma, so a plain strtod under this locale would stop at the point of
// "-32767.5". The first two values are exact in binary, which allows a comparison without
// tolerance.
TEST(TryTextToFloatTest, ConvertsWithTheSeparatorWhateverTheLocale) {
    TLocaleEnv locale("de_DE.UTF-8");
    double v = 0;
    ASSERT_TRUE(TryTextToFloat("-32767.5", '.', v));
    EXPECT_EQ(v, -32767.5);
    ASSERT_TRUE(TryTextToFloat("0,125", ',', v));
    EXPECT_EQ(v, 0.125);
    ASSERT_TRUE(TryTextToFloat("1e-400", '.', v)); // too small: zero
    EXPECT_EQ(v, 0);
    // This is 1e-5001 written without an exponent, too small even for an x87 extended value, and
    // it must become zero like "1e-400".
    ASSERT_TRUE(TryTextToFloat("0." + std::string(5000, '0') + "1", '.', v));
    EXPECT_EQ(v, 0);
    // The exponent exceeds a 64-bit integer, so it has to be handled without overflowing. Its sign
    // decides the result: this text gives zero, and the positive counterpart below fails, whatever
    // the digits in front contribute.
    ASSERT_TRUE(TryTextToFloat("1000e-99999999999999999999", '.', v));
    EXPECT_EQ(v, 0);
    EXPECT_FALSE(TryTextToFloat("1" + std::string(5000, '0'), '.', v));
    EXPECT_FALSE(TryTextToFloat("0.001e99999999999999999999", '.', v));
    EXPECT_FALSE(TryTextToFloat("1e400", '.', v)); // too large for a double
    TExtended x = 0;
    ASSERT_TRUE(TryTextToFloat("1e400", '.', x));
    EXPECT_GT(x, 1e399L);
}

// A number is written in fixed notation while that fits and its exponent is at least -4, otherwise
// with an E. For 123456789 the nine digits exceed 8 characters, so "1." + "2346" + "E8" fills the
// width exactly, rounded from 1.23456789. A minus sign costs one digit: 3.141593 but -3.14159.
TEST(FloatToFieldTextTest, WritesTheMostDigitsThatFit) {
    struct Row {
        double value;
        const char* expected;
    };
    const Row rows[] = {
        {1, "1"},
        {0.5, "0.5"},
        {-32767, "-32767"},
        {123456789, "1.2346E8"},
        {0.00012345, "0.000123"},
        {0.00001234, "1.234E-5"},
        {3.14159265358979, "3.141593"},
        {-3.14159265358979, "-3.14159"},
        {99999999, "99999999"},
        {999999999, "1E9"},
        {-999999999, "-1E9"},
        {12345678.9, "12345679"},
        {0.1, "0.1"},
        {1e-300, "1E-300"},
        {-1e-300, "-1E-300"},
        {0, "0"},
        {1800, "1800"},
        {12345.6789, "12345.68"},   // rounded, not cut
        {-0.000123456, "-0.00012"}, // two significant digits still fit
        {9.99999999, "10"},         // rounding carries into a new digit
        {0.99999999, "1"},
        {-99999999.5, "-1E8"},
        {0.0001, "0.0001"}, // the smallest exponent written in fixed notation
        {0.00009999, "9.999E-5"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.expected);
        // The width is an upper limit and not a target: 1 comes back as a single character,
        // without the padding that FloatToPaddedText adds.
        const std::string text = FloatToFieldText(row.value, 8);
        EXPECT_EQ(text, row.expected);
        EXPECT_LE(text.size(), 8u);
    }
}

TEST(FloatToFieldTextTest, UsesTheGivenSeparatorNotTheLocale) {
    TLocaleEnv locale("de_DE.UTF-8");
    EXPECT_EQ(FloatToFieldText(0.5, 8), "0.5");
    EXPECT_EQ(FloatToFieldText(0.5, 8, ','), "0,5");
    // Fixed notation would need the 11 characters of 12500000000, so this covers the separator
    // inside the mantissa of the E form as well.
    EXPECT_EQ(FloatToFieldText(1.25e10, 8, ','), "1,25E10");
}

// A value that needs more than one significant digit must keep at least two, or the call raises.
// In width 5, 123456789 still becomes "1.2E8"; in width 3 it is refused. The "1E9" for 999999999
// in the table above is no exception to this, because there the digits round to 1.0000 and the
// zeros are dropped.
TEST(FloatToFieldTextTest, RaisesWhenTwoDigitsDoNotFit) {
    EXPECT_THROW(FloatToFieldText(-1.5e-300, 4), EConvertError); // "-2E-300" is too long
    EXPECT_THROW(FloatToFieldText(123456789, 3), EConvertError); // only "1E8" would fit
    EXPECT_THROW(FloatToFieldText(1, 0), EConvertError);
    EXPECT_EQ(FloatToFieldText(123456789, 5), "1.2E8");
    // NaN and infinity have no digits to fit, and they are reported with exception types of their
    // own instead of EConvertError.
    EXPECT_THROW(FloatToFieldText(std::nan(""), 8), EInvalidOp);
    EXPECT_THROW(FloatToFieldText(std::numeric_limits<double>::infinity(), 8), EOverflow);
    // EXPECT_THROW looks at the type alone, so the message needs a try block. That this call
    // raises at all is already expected above.
    try {
        (void)FloatToFieldText(123456789, 3);
    } catch (const EConvertError& e) {
        EXPECT_STREQ(e.what(), "String exceeds max string length");
    }
}

// The absolute width is the size of the field. A positive width puts the blanks behind the number
// and a negative one in front: 123456.5 has 8 characters, so -9 adds one blank on the left.
TEST(FloatToPaddedTextTest, PadsOnTheSideTheWidthsSignChooses) {
    const TFormatSettings& en = EnglishSettings();
    struct Row {
        int width;
        double value;
        const char* expected;
    };
    // In the E form the exponent is kept and the mantissa gets what is left. For 1/3 in width 8,
    // "E-1" takes three characters and "3.333" the other five. In the last row "E4" leaves two of
    // four, which gives "1." with its point, where FloatToFieldText would raise.
    const Row rows[] = {
        {8, 0.001, "0.001   "},       {-8, 0.001, "   0.001"}, {8, 0.0001, "0.0001  "},
        {8, 0, "0       "},           {8, 1, "1.0     "},      {8, 0.001, "0.001   "},
        {8, 1.0 / 3.0, "3.333E-1"},   // %.18f too long, %g too long, mantissa cut
        {8, 1e-10, "1E-10   "},       // %g fits
        {8, 1.0 / 3e10, "3.33E-11"},  // mantissa cut to 8 - 3 - 1 characters
        {8, -1.0 / 3e10, "-3.3E-11"}, // a negative value is written like a positive one
        {-9, 123456.5, " 123456.5"},  {4, 12345.678, "1.E4"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.expected);
        EXPECT_EQ(FloatToPaddedText(row.width, en, row.value), row.expected);
    }
    EXPECT_EQ(FloatToPaddedText(8, DutchSettings(), 0.25), "0,25    ");
}

TEST(FloatToPaddedTextTest, RejectsValuesWithoutANumber) {
    EXPECT_THROW(FloatToPaddedText(8, EnglishSettings(), std::nan("")), EInvalidOp);
}

class DimensionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ClearUnsplittableDimensions();
        for (const char* d :
             {"m", "m^2", "m^3", "s", "m/s", "g", "rad", "deg", "%", "V", "K", "degC", "degF"})
            AddUnsplittableDimension(d);
    }
    // The list belongs to the library and not to the fixture object, so entries left here would
    // change how later tests in the same process split dimensions.
    void TearDown() override { ClearUnsplittableDimensions(); }
};

TEST_F(DimensionTest, SplitsPrefixAndUnit) {
    struct Row {
        const char* dimension;
        char prefix;
        const char* unit;
        double factor;
    };
    // "kV" and "KV" both report 'K', and "hPa" reports 'H', while m and M or y and Y stay apart
    // because they mean different factors. "xV" starts with no known prefix and "u1" has no unit
    // after the u, so both stay whole with factor 1.
    const Row rows[] = {
        {"uV", 'u', "V", 1e-6},    {"kV", 'K', "V", 1e3},    {"KV", 'K', "V", 1e3},
        {"mV", 'm', "V", 1e-3},    {"MV", 'M', "V", 1e6},    {"m", '\0', "m", 1},
        {"V", '\0', "V", 1},       {" uV ", 'u', "V", 1e-6}, {"degC", 'd', "degC", 0.1},
        {"DEGC", 'D', "degC", 10}, {"deg", 'd', "deg", 0.1}, {"m/s", '\0', "m/s", 1},
        {"%", '\0', "%", 1},       {"m%", 'm', "%", 1e-3},   {"hPa", 'H', "Pa", 100},
        {"cm", 'c', "m", 1e-2},    {"xV", '\0', "xV", 1},    {"u1", '\0', "u1", 1},
        {"", '\0', "", 1},         {"nA", 'n', "A", 1e-9},   {"YV", 'Y', "V", 1e24},
        {"yV", 'y', "V", 1e-24},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.dimension);
        EXPECT_EQ(PrefixOfDimension(row.dimension), row.prefix);
        EXPECT_EQ(UnitOfDimension(row.dimension), row.unit);
        EXPECT_DOUBLE_EQ(PrefixFactor(PrefixOfDimension(row.dimension)), row.factor);
    }
}

// PrefixFactor does not fold case and gives 1 for a character it does not know, without an error.
// A raw 'k' therefore yields 1, and callers need the 'K' that PrefixOfDimension returns to get
// 1000.
TEST_F(DimensionTest, PrefixFactorMatchesExactly) {
    EXPECT_EQ(PrefixFactor('k'), 1);
    EXPECT_EQ(PrefixFactor('K'), 1000);
    EXPECT_EQ(PrefixFactor(' '), 1);
    EXPECT_EQ(PrefixFactor('D'), 10);
    EXPECT_EQ(PrefixFactor('q'), 1);
}

TEST_F(DimensionTest, SameUnitComparesTheUnitsExactly) {
    EXPECT_TRUE(SameUnit("uV", "mV"));
    EXPECT_TRUE(SameUnit("uV", " V"));
    EXPECT_FALSE(SameUnit("uV", "uA"));
    EXPECT_FALSE(SameUnit("v", "V"));
}

// Without entries the first letter alone decides, so even "degC" loses its d.
TEST_F(DimensionTest, EmptyListSplitsEverything) {
    ClearUnsplittableDimensions();
    EXPECT_EQ(UnitOfDimension("degC"), "egC");
    EXPECT_EQ(UnitOfDimension("mm^2"), "m^2");
    AddUnsplittableDimension("mm^2");
    // This differs from the entry above in case alone and counts as a duplicate: the size stays 1,
    // and the lookup returns the spelling stored first.
    AddUnsplittableDimension("MM^2");
    EXPECT_EQ(UnitOfDimension("MM^2"), "mm^2");
    EXPECT_EQ(UnsplittableDimensions().size(), 1u);
}

TEST(TextFunctionsTest, PadCutAndCharacters) {
    EXPECT_EQ(PadCut("ABC", 5), "ABC  ");
    EXPECT_EQ(PadCut("ABCDEFG", 5), "ABCDE");
    EXPECT_EQ(PadCut("ABC", 0), "");
    EXPECT_EQ(PadCut("ABC", -2), "");
    EXPECT_EQ(StringOfChar('x', 3), "xxx");
    EXPECT_EQ(StringOfChar('x', -1), "");
    EXPECT_EQ(Blanks(2), "  ");
    // An empty text yields NUL instead of an error, so callers can test the first or last
    // character without checking the length.
    EXPECT_EQ(FirstChar(""), '\0');
    EXPECT_EQ(LastChar(""), '\0');
    EXPECT_EQ(FirstChar("ab"), 'a');
    EXPECT_EQ(LastChar("ab"), 'b');
    EXPECT_EQ(Trim(" \t a b \r\n"), "a b");
    EXPECT_EQ(TrimLeft("  a "), "a ");
    EXPECT_EQ(TrimRight("  a "), "  a");
}

TEST(TextFunctionsTest, TrimCharsRemovesOnlyTheGivenSetAtTheGivenSide) {
    struct TRow {
        const char* name;
        std::string_view text;
        std::string_view chars;
        TTrimSide side;
        std::string_view expected;
    };
    using namespace std::string_view_literals;
    // In "blank and tab" the trailing '\r' is outside the set, so trimming stops there at once and
    // the blank and tab before it survive. The sv suffix keeps the length of a text that holds NUL
    // bytes. The high-byte literals are split because a hex escape would swallow the following 'a'
    // as another digit.
    const TRow rows[] = {
        {"blanks both", "  a b  ", BlankChars, TTrimSide::Both, "a b"},
        {"blanks keep tab", " \ta\t ", BlankChars, TTrimSide::Both, "\ta\t"},
        {"blanks right", "  a  ", BlankChars, TTrimSide::Right, "  a"},
        {"blanks left", "  a  ", BlankChars, TTrimSide::Left, "a  "},
        {"blank and tab", "\t a \t\r", BlankAndTabChars, TTrimSide::Both, "a \t\r"},
        {"control with NUL", "\0\x1f a\n\0"sv, BlankAndControlChars, TTrimSide::Both, "a"},
        {"high bytes stay",
         "\xa0"
         "a\xff",
         BlankAndControlChars, TTrimSide::Both,
         "\xa0"
         "a\xff"},
        {"all removed", "   ", BlankChars, TTrimSide::Both, ""},
        {"empty", "", BlankChars, TTrimSide::Both, ""},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(TrimChars(row.text, row.chars, row.side), row.expected);
    }
    EXPECT_EQ(TrimChars(U" \x1\u00e9x\t"sv, BlankAndControlChars), U"\u00e9x");
    // The low byte of 0x120 is 0x20, the blank, so a comparison that narrowed the character to 8
    // bits would wrongly remove it.
    EXPECT_EQ(TrimChars(U"\u0120a"sv, BlankChars), U"\u0120a"); // code 0x120 is no blank
}

TEST(TextFunctionsTest, ClassTests) {
    EXPECT_TRUE(IsPrintableText(""));
    EXPECT_TRUE(IsPrintableText(" ~Az09"));
    EXPECT_FALSE(IsPrintableText("a\tb"));
    EXPECT_FALSE(IsPrintableText("\x7f"));
    EXPECT_FALSE(IsPrintableText("\xc3\xa9"));
    EXPECT_TRUE(HasNoLeadingBlanks(""));
    // A text of blanks alone counts as an empty field, so it passes although it starts with a
    // blank.
    EXPECT_TRUE(HasNoLeadingBlanks("    "));
    EXPECT_TRUE(HasNoLeadingBlanks("EEG Fpz   "));
    EXPECT_FALSE(HasNoLeadingBlanks(" EEG"));
    EXPECT_TRUE(IsAlphaNumericText("abc123"));
    EXPECT_FALSE(IsAlphaNumericText("abc 123"));
    EXPECT_TRUE(AllCharsIn("+-1.5", "+-.0123456789"));
    EXPECT_FALSE(AllCharsIn("1e5", "+-.0123456789"));
    EXPECT_TRUE(AllCharsIn("", "x"));
    EXPECT_TRUE(IsDigit('7'));
    EXPECT_FALSE(IsAsciiLetter('\xe9'));
}

// The extension starts at the last dot of the last path component. The dot in "dir.x/noext"
// belongs to the directory, and the leading dot of ".hidden" is part of the name.
TEST(TextFunctionsTest, FileNameWithoutExt) {
    EXPECT_EQ(FileNameWithoutExt("/data/in.edf"), "in");
    EXPECT_EQ(FileNameWithoutExt("rel/a.b.edf"), "a.b");
    EXPECT_EQ(FileNameWithoutExt("noext"), "noext");
    EXPECT_EQ(FileNameWithoutExt("dir.x/noext"), "noext");
    EXPECT_EQ(FileNameWithoutExt(".hidden"), ".hidden");
    EXPECT_EQ(FileNameWithoutExt("dir/"), "");
}

// The reference table of the lenient reader, under a "." locale and a "," locale.
struct LenientRow {
    const char* text;
    bool pointOk;
    double pointValue;
    bool commaOk;
    double commaValue;
};

// ctest shows the text read instead of the row's bytes.
void PrintTo(const LenientRow& row, std::ostream* os) {
    *os << '"' << row.text << '"';
}

class LenientReaderTest : public ::testing::TestWithParam<LenientRow> {};

// With detection on, point and comma both serve as the decimal separator, unless exactly three
// digits follow and the text could be a grouped number. Then the locale decides: "1.500" is 1.5 in
// en_US, and in de_DE it is refused rather than read as 1500. "1234.567" is not ambiguous, since a
// grouped number has at most three digits in front.
TEST_P(LenientReaderTest, DecidesAmbiguousTextsByTheLocale) {
    const LenientRow& row = GetParam();
    {
        TLocaleEnv locale(kestrel::testing::EnglishLocale);
        double v = -1;
        EXPECT_EQ(TryStrToFloatLenient(row.text, true, v), row.pointOk) << "en_US";
        if (row.pointOk) {
            EXPECT_DOUBLE_EQ(v, row.pointValue);
        }
    }
    // Skipping leaves the test body here, after the English half has run, so a machine without the
    // German locale still checks that half.
    if (!TLocaleEnv::Installed(kestrel::testing::GermanLocale))
        GTEST_SKIP() << "de_DE.UTF-8 is not installed";
    {
        TLocaleEnv locale(kestrel::testing::GermanLocale);
        double v = -1;
        EXPECT_EQ(TryStrToFloatLenient(row.text, true, v), row.commaOk) << "de_DE";
        if (row.commaOk) {
            EXPECT_DOUBLE_EQ(v, row.commaValue);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, LenientReaderTest,
    ::testing::Values(
        LenientRow{"1.5", true, 1.5, true, 1.5}, LenientRow{"1,5", true, 1.5, true, 1.5},
        LenientRow{"14", true, 14, true, 14}, LenientRow{"-0.5", true, -0.5, true, -0.5},
        LenientRow{"-0,5", true, -0.5, true, -0.5}, LenientRow{"0.500", true, 0.5, false, 0},
        LenientRow{"0,500", false, 0, true, 0.5}, LenientRow{"1.500", true, 1.5, false, 0},
        LenientRow{"1,234.5", false, 0, false, 0}, LenientRow{"1.234,5", false, 0, false, 0},
        LenientRow{"1,234,567", false, 0, false, 0}, LenientRow{"1e-3", true, 0.001, true, 0.001},
        LenientRow{"2.5E+2", true, 250, true, 250},
        LenientRow{"-1,5e-3", true, -0.0015, true, -0.0015},
        LenientRow{"1.500e2", true, 150, false, 0},
        LenientRow{"1234.567", true, 1234.567, true, 1234.567},
        LenientRow{"1234,567", true, 1234.567, true, 1234.567},
        LenientRow{"0.1234", true, 0.1234, true, 0.1234}, LenientRow{"  70  ", true, 70, true, 70},
        LenientRow{" 0.01666 ", true, 0.01666, true, 0.01666}, LenientRow{"", false, 0, false, 0},
        LenientRow{"   ", false, 0, false, 0}, LenientRow{"abc", false, 0, false, 0},
        LenientRow{"1.2.3", false, 0, false, 0}, LenientRow{"1.5x", false, 0, false, 0},
        LenientRow{"1e999", false, 0, false, 0},
        // The largest double written with more digits than it needs, and a text past it.
        LenientRow{"1.79769313486231571E308", true, std::numeric_limits<double>::max(), true,
                   std::numeric_limits<double>::max()},
        LenientRow{"1.7976931348623159E308", false, 0, false, 0}));

// With false as the second argument the other separator is refused outright, so "1.5" and "1,5"
// swap results between the two locales.
TEST(LenientReaderTest2, WithoutDetectionUsesTheLocalesSeparator) {
    double v = 0;
    {
        TLocaleEnv locale("C");
        EXPECT_TRUE(TryStrToFloatLenient("1.5", false, v));
        EXPECT_FALSE(TryStrToFloatLenient("1,5", false, v));
    }
    if (!TLocaleEnv::Installed(kestrel::testing::GermanLocale))
        GTEST_SKIP() << "de_DE.UTF-8 is not installed";
    TLocaleEnv locale(kestrel::testing::GermanLocale);
    EXPECT_FALSE(TryStrToFloatLenient("1.5", false, v));
    ASSERT_TRUE(TryStrToFloatLenient("1,5", false, v));
    EXPECT_EQ(v, 1.5);
}

TEST(LenientReaderTest2, DefaultAndExtendedVariants) {
    TLocaleEnv locale("C");
    // NaN differs from itself, so isnan is needed to see that the default came back.
    EXPECT_TRUE(std::isnan(StrToFloatLenientDef("1,234.5", true, std::nan(""))));
    EXPECT_TRUE(std::isnan(StrToFloatLenientDef("", true, std::nan(""))));
    EXPECT_EQ(StrToFloatLenientDef("", true, 7), 7);
    EXPECT_EQ(StrToFloatLenientDef("0,25", true, 7), 0.25);
    TExtended x = 0;
    ASSERT_TRUE(TryStrToFloatLenient("0,1", true, x));
    EXPECT_EQ(x, 0.1L); // read in extended precision, not via a double
}

// A switch starts with '/' or '-', its case is ignored, and the whole rest must match. "/Print:1"
// carries a value and is therefore not the flag Print.
TEST(SwitchTest, FlagSwitchesMatchTheWholeArgument) {
    const std::vector<std::string> args = {"in.edf", "1", "/Batch", "-OVERWRITE", "/Print:1", ""};
    EXPECT_TRUE(FindSwitch(args, "Batch"));
    EXPECT_TRUE(FindSwitch(args, "batch"));
    EXPECT_TRUE(FindSwitch(args, "Overwrite"));
    EXPECT_FALSE(FindSwitch(args, "Print"));
    EXPECT_FALSE(FindSwitch(args, "BMP"));
    EXPECT_FALSE(FindSwitch(args, "in.edf"));
    EXPECT_TRUE(FindSwitch({"/?"}, "?"));
}

TEST(SwitchTest, ValueSwitchesTakeTheFirstMatch) {
    std::string v;
    const std::vector<std::string> args = {
        "/LPX:3", "-lp=35", "/LP:70", "/HP:", "/Undersample=2", "/DUE", "/XPiBPlus"};
    // "/LPX:3" begins with LP but is another switch, so the search goes on to "-lp=35" and stops
    // there; the later "/LP:70" has no effect.
    ASSERT_TRUE(SwitchValue(args, "LP", v));
    EXPECT_EQ(v, "35");
    EXPECT_FALSE(SwitchValue(args, "HP", v));
    // A switch with an empty value counts as not found, and the 35 left in v by the previous call
    // is cleared.
    EXPECT_EQ(v, "");
    ASSERT_TRUE(SwitchValue(args, "Undersample", v));
    EXPECT_EQ(v, "2");
    EXPECT_FALSE(SwitchValue(args, "DUE", v));
    EXPECT_FALSE(SwitchValue(args, "XPiBPlus", v));
    EXPECT_FALSE(SwitchValue(args, "LPX", v) && v != "3");
    // The name ends at the first separator, here '=', so the ':' after it stays in the value.
    ASSERT_TRUE(SwitchValue({"/DUE=DUE2:x"}, "due", v));
    EXPECT_EQ(v, "DUE2:x");
}
