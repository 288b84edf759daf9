// Filter texts: descriptions, the factory and the parser, and the running median list.

#include "filters/uFilter.h"
#include "filters/uMedian.h"

#include <algorithm>
#include <bit>
#include <clocale>
#include <cstdint>
#include <random>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace kestrel::filters;

// ---- Descriptions -----------------------------------------------------------------------------

TEST(FilterDescriptionTest, ExamplesAndDigits) {
    // Setting 2 is the gain and settings from 3 on follow it in the text, so a gain left at 1 and
    // a setting 3 of 0.5 read "LP(1/0.5)".
    TLPFilter lp;
    lp.SetSetting(3, 0.5);
    EXPECT_EQ(lp.GetDescription(), "LP(1/0.5)");
    EXPECT_EQ(lp.GetShortDescription(), "LP:0.5Hz");
    // The long description writes up to 18 significant digits, more than the 17 a double needs to
    // survive text. That is why 0.1 shows its binary error here, while the short form further down
    // still says 0.1Hz.
    lp.SetGain(0.1);
    EXPECT_EQ(lp.GetDescription(), "LP(0.100000000000000006/0.5)");
    TMedianFilter median;
    median.SetSetting(2, 2);
    EXPECT_EQ(median.GetDescription(), "MEDIAN(2)");
    TSEFilter se;
    se.SetGain(1.875);
    se.SetSetting(3, 2);
    se.SetSetting(4, 0.5);
    se.SetSetting(5, 1);
    EXPECT_EQ(se.GetDescription(), "SE(1.875/2/0.5/1)");
    TBPFilter bp;
    bp.SetSetting(3, 0.5);
    bp.SetSetting(4, 30);
    EXPECT_EQ(bp.GetShortDescription(), "HP:0.5Hz LP:30Hz");
    TNotchFilter notch;
    notch.SetSetting(3, 50);
    EXPECT_EQ(notch.GetShortDescription(), "N:50Hz");
    THPFilter hp;
    hp.SetSetting(3, 0.1);
    EXPECT_EQ(hp.GetShortDescription(), "HP:0.1Hz");
    // Filters that were never set show their defaults: gain 1, other settings 0. The slash in
    // "1/DCATT" belongs to the name and is no separator.
    EXPECT_EQ(TRectifier().GetDescription(), "ABS(1)");
    EXPECT_EQ(TINVDCattFilter().GetDescription(), "1/DCATT(1/0/0)");
}

TEST(FilterDescriptionTest, GeneralFormat) {
    struct TRow {
        double Value;
        const char* Text;
    };
    // The rows sit on both sides of the switch between plain and exponent notation. 1E-5 is still
    // written out, but the double nearest 0.000001 lies just below it, so it prints as 9.99...E-7.
    // At the upper end 18 digits before the point fit the precision of 18, while 1e18 would need
    // 19 and takes the E form. Trailing zeros are dropped, as the exact value -2^-20 shows.
    const std::vector<TRow> rows = {
        {0, "0"},
        {-2.5, "-2.5"},
        {100, "100"},
        {0.00001, "0.0000100000000000000008"},
        {0.000001, "9.99999999999999955E-7"},
        {123456789012345678.0, "123456789012345680"},
        {1e18, "1E18"},
        {-1.5e-300, "-1.50000000000000012E-300"},
        {-0.00000095367431640625, "-9.5367431640625E-7"},
        {1.0 / 3, "0.333333333333333315"},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Text);
        EXPECT_EQ(detail::FormatGeneral(row.Value, 18), row.Text);
    }
    // With 15 digits the binary error of 0.1 is rounded away, so the precision argument decides
    // whether the text is short or exact.
    EXPECT_EQ(detail::FormatGeneral(0.1, 15), "0.1");
    EXPECT_EQ(detail::FormatGeneral(1.0 / 3, 15), "0.333333333333333");
}

TEST(FilterDescriptionTest, DescriptionsUseThePointUnderAnyLocale) {
    // A null locale only queries the current one. The returned string may be overwritten by the
    // next setlocale call, hence the copy before switching.
    const char* previous = std::setlocale(LC_ALL, nullptr);
    const std::string saved = previous ? previous : "C";
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8"))
        GTEST_SKIP() << "de_DE.UTF-8 is not installed";
    TLPFilter lp;
    lp.SetSetting(3, 0.5);
    // Both directions run while the comma is the decimal separator: writing must still give "0.5"
    // and reading must still accept "0.25".
    const std::string description = lp.GetDescription();
    auto parsed = ParseFilter("LP(1.5/0.25)");
    // The locale belongs to the whole process, so it is restored before the checks. A failing
    // ASSERT_NE returns from the test at once and would otherwise leave later tests under the
    // German locale.
    std::setlocale(LC_ALL, saved.c_str());
    EXPECT_EQ(description, "LP(1/0.5)");
    ASSERT_NE(parsed, nullptr);
    EXPECT_EQ(parsed->GetSetting(3), 0.25);
}

// ---- Factory ----------------------------------------------------------------------------------

TEST(FilterFactoryTest, EveryCodeNameCreatesItsClass) {
    struct TRow {
        const char* Name;
        const std::type_info& Type;
        TFilterCode Code;
    };
    // The order matters: each row must stand at the index equal to its TFilterCode value, which
    // the loop checks.
    const std::vector<TRow> rows = {
        {"LP", typeid(TLPFilter), TFilterCode::LP},
        {"HP", typeid(THPFilter), TFilterCode::HP},
        {"NOTCH", typeid(TNotchFilter), TFilterCode::NOTCH},
        {"ABS", typeid(TRectifier), TFilterCode::ABS},
        {"BP", typeid(TBPFilter), TFilterCode::BP},
        {"DUE", typeid(TDUEFilter), TFilterCode::DUE},
        {"SE", typeid(TSEFilter), TFilterCode::SE},
        {"G", typeid(TGFilter), TFilterCode::G},
        {"1-G", typeid(TInvGFilter), TFilterCode::InvG},
        {"BP12", typeid(TBP12Filter), TFilterCode::BP12},
        {"DCATT", typeid(TDCattFilter), TFilterCode::DCATT},
        {"1/DCATT", typeid(TINVDCattFilter), TFilterCode::InvDCATT},
        {"DUE1987", typeid(TDUE1987Filter), TFilterCode::DUE1987},
        {"DUE2007", typeid(TDUE2007Filter), TFilterCode::DUE2007},
        {"LP05", typeid(TLP05Filter), TFilterCode::LP05},
        {"LP05NS", typeid(TLP05NSFilter), TFilterCode::LP05NS},
        {"MEDIAN", typeid(TMedianFilter), TFilterCode::MEDIAN},
        {"SQR", typeid(TSqrFilter), TFilterCode::SQR},
        {"SQRT", typeid(TSqrtFilter), TFilterCode::SQRT},
        {"MEAN", typeid(TMeanFilterQuick), TFilterCode::MEAN},
        {"PERCENTILLIAN", typeid(TPercentillianFilter), TFilterCode::PERCENTILLIAN},
        {"DB", typeid(TdBFilter), TFilterCode::DB},
    };
    // A code added without a row here fails at this point instead of going untested.
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(FilterCodeCount));
    // Rows are taken by reference because the loop derives the index from the row's address; a
    // copy would make that subtraction meaningless.
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        auto filter = CreateFilter(row.Name);
        ASSERT_NE(filter, nullptr);
        EXPECT_EQ(typeid(*filter), row.Type);
        EXPECT_EQ(filter->Code(), row.Code);
        EXPECT_EQ(filter->CodeName(), row.Name);
        EXPECT_EQ(static_cast<int>(row.Code), &row - rows.data());
        // The text of type_info::name depends on the compiler and usually wraps the class name in
        // other characters, so ClassName is searched for inside it, not compared as a whole.
        const std::string mangled = row.Type.name();
        EXPECT_NE(mangled.find(std::string(filter->ClassName())), std::string::npos);
    }
}

TEST(FilterFactoryTest, NamesIgnoreCaseAndBlanks) {
    for (const char* name : {"lp", "LP", " Lp ", "\tlP"}) {
        SCOPED_TRACE(name);
        auto filter = CreateFilter(name);
        ASSERT_NE(filter, nullptr);
        EXPECT_EQ(typeid(*filter), typeid(TLPFilter));
    }
    // Blanks are dropped only around a name, not inside it, and an unknown or empty name gives
    // null without an exception.
    EXPECT_EQ(CreateFilter("L P"), nullptr);
    EXPECT_EQ(CreateFilter("LPX"), nullptr);
    EXPECT_EQ(CreateFilter(""), nullptr);
    EXPECT_NE(ParseFilter(" due2007 "), nullptr);
}

TEST(FilterFactoryTest, ParserRefusals) {
    // Faults in the structure give null: text after the closing bracket, a missing or misplaced
    // bracket, a missing or unknown name. Faults in the values throw instead, as the next test
    // shows.
    for (const char* text :
         {"LP(1/0.5)x", "LP(1/0.5", "(1/0.5)", "LP)", "LP(1)(2)", "X(1)", "LP)1(", ")"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(ParseFilter(text), nullptr);
    }
}

TEST(FilterFactoryTest, BadValuesRaise) {
    // An empty field counts as a bad number, so "1//2" and "/" throw, although "LP()" is accepted
    // with defaults. Infinity, NaN and hexadecimal are refused too, even though the C library's
    // strtod would read them.
    for (const char* text : {"LP(1//2)", "LP(1/abc)", "LP(1/0,5)", "LP(1/inf)", "LP(1/nan)",
                             "LP(1/0x10)", "LP(1/1e)", "LP(1/--1)", "LP(1/1.2.3)", "LP(/)"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(ParseFilter(text), kestrel::common::EConvertError);
    }
    // The loop above already requires this text to throw, so only the message is checked here.
    try {
        ParseFilter("LP(1/abc)");
    } catch (const kestrel::common::EConvertError& e) {
        EXPECT_STREQ(e.what(), "'abc' is not a valid floating point value");
    }
    try {
        // The values go to settings 2, 3 and 4, and LP has no setting 4, so the third one raises a
        // range error and not a conversion error.
        ParseFilter("LP(1/2/3)");
        FAIL() << "no error";
    } catch (const EFilterRange& e) {
        EXPECT_STREQ(e.what(), "Index out of range");
    }
}

TEST(FilterFactoryTest, NumberForms) {
    struct TRow {
        const char* Text;
        double Value;
    };
    for (const TRow& row : std::vector<TRow>{{"5", 5},
                                             {"+5", 5},
                                             {"-0.25", -0.25},
                                             {".5", 0.5},
                                             {"5.", 5},
                                             {" 1e-3 ", 1e-3},
                                             {"2.5E+2", 250},
                                             {"-1.5e3", -1500}}) {
        SCOPED_TRACE(row.Text);
        // The comparison is exact: reading must give the same double as the compiler makes of the
        // literal.
        EXPECT_EQ(detail::ReadFilterNumber(row.Text), row.Value);
    }
}

TEST(FilterFactoryTest, ValuesGoToSettingsFromTwoOn) {
    // Only the slashes inside the brackets separate values, so 1, 0.5 and 0.1 land in settings 2,
    // 3 and 4.
    auto inv = ParseFilter("1/DCATT(1/0.5/0.1)");
    ASSERT_NE(inv, nullptr);
    EXPECT_EQ(typeid(*inv), typeid(TINVDCattFilter));
    EXPECT_EQ(inv->GetGain(), 1);
    EXPECT_EQ(inv->GetSetting(3), 0.5);
    EXPECT_EQ(inv->GetSetting(4), 0.1);
    // A bare name is a complete filter text and leaves the defaults in place.
    auto due = ParseFilter("DUE2007");
    ASSERT_NE(due, nullptr);
    EXPECT_EQ(due->GetGain(), 1);
    EXPECT_EQ(due->GetSetting(3), 0);
    due->SetSampleFrequency(100);
    EXPECT_EQ(due->CheckSettings(), 3);
    auto median = ParseFilter("MEDIAN(2)");
    EXPECT_EQ(median->GetSetting(2), 2);
    auto empty = ParseFilter("LP()");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->GetDescription(), "LP(1/0)");
    auto partial = ParseFilter(" se (3) ");
    EXPECT_EQ(partial, nullptr); // the final ")" is not the last character
    // Blanks around the name, the bracket and the values are accepted as long as the bracket ends
    // the text.
    auto spaced = ParseFilter(" se ( 3 / 4 )");
    ASSERT_NE(spaced, nullptr);
    EXPECT_EQ(spaced->GetGain(), 3);
    EXPECT_EQ(spaced->GetSetting(3), 4);
}

TEST(FilterFactoryTest, DescriptionParsesBackBitForBit) {
    // Awkward values for every setting of every class: 0.1, thirds, tiny and huge numbers.
    const std::vector<double> awkward = {0.1,     1.0 / 3, 2.0 / 7,    1e-7,     123456.789e10,
                                         -0.3e-5, 5e-324,  1.7976e308, 0.1 + 0.2};
    // The fixed seed repeats the same choice of values on each run, so a failure can be
    // reproduced.
    std::mt19937 generator(11);
    for (int code = 0; code < FilterCodeCount; ++code) {
        auto filter = CreateFilter(FilterCodeName(static_cast<TFilterCode>(code)));
        ASSERT_NE(filter, nullptr);
        SCOPED_TRACE(filter->ClassName());
        for (int round = 0; round < 4; ++round) {
            for (std::int32_t i = 2; i <= filter->SettingCount(); ++i)
                filter->SetSetting(i, awkward[(generator() % awkward.size())]);
            const std::string text = filter->GetDescription();
            auto parsed = ParseFilter(text);
            ASSERT_NE(parsed, nullptr) << text;
            EXPECT_EQ(typeid(*parsed), typeid(*filter));
            for (std::int32_t i = 2; i <= filter->SettingCount(); ++i) {
                // The expected value is read back from the filter, not taken from the list, so a
                // class that adjusts a value when it is set is still held to a faithful round
                // trip. Comparing bits also tells 0 from -0, which == would treat as equal.
                const double a = filter->GetSetting(i);
                const double b = parsed->GetSetting(i);
                EXPECT_EQ(std::bit_cast<std::uint64_t>(a), std::bit_cast<std::uint64_t>(b))
                    << text << " setting " << i;
            }
            EXPECT_EQ(parsed->GetDescription(), text);
        }
    }
}

// ---- Running median list ----------------------------------------------------------------------

TEST(MedianListTest, KeepsTheLastValuesInBothOrders) {
    TDoubleMedianList list;
    EXPECT_EQ(list.Capacity(), 10);
    list.SetCapacity(3);
    // The fourth value pushes out the oldest, 5, leaving 1, 4, 2 by age and 1, 2, 4 by size.
    for (double v : {5.0, 1.0, 4.0, 2.0})
        list.Add(v);
    EXPECT_EQ(list.Count(), 3);
    EXPECT_EQ(list.SortedValues(), (std::vector<double>{1, 2, 4}));
    EXPECT_EQ(list.ValuesOldestFirst(), (std::vector<double>{1, 4, 2}));
    EXPECT_EQ(list.Median(), 2);
    list.RemoveOldest();
    EXPECT_EQ(list.ValuesOldestFirst(), (std::vector<double>{4, 2}));
    // With an even count the median is the mean of the two middle values: (2 + 4) / 2 = 3.
    EXPECT_EQ(list.Median(), 3);
    // Shrinking to 2 leaves one value, not two: 4, the older, goes and 2 stays.
    list.SetCapacity(2); // drops while the count is 2 or more
    EXPECT_EQ(list.ValuesOldestFirst(), (std::vector<double>{2}));
    list.Clear();
    EXPECT_EQ(list.Count(), 0);
    // Removing from an empty list does nothing, while asking it for a median throws.
    list.RemoveOldest();
    EXPECT_THROW(list.Median(), EFilterRange);
}

TEST(MedianListTest, PositionsAndPercentiles) {
    TDoubleMedianList list;
    for (double v : {10.0, 20.0, 30.0, 40.0})
        list.Add(v);
    // Positions count from 0 in sorted order and are clamped to the ends, so -3 gives the smallest
    // value and 99 the largest.
    EXPECT_EQ(list.ValueAtPosition(-3), 10);
    EXPECT_EQ(list.ValueAtPosition(1), 20);
    // A fractional position gives the plain mean of its two neighbours, (20 + 30) / 2 = 25; linear
    // interpolation would give 22.5.
    EXPECT_EQ(list.ValueAtPosition(1.25), 25);
    EXPECT_EQ(list.ValueAtPosition(99), 40);
    EXPECT_EQ(list.Median(), 25);
    // The results fit a position of (count + 1) * p / 100 - 1. For four values, 0 and 100 give -1
    // and 4, which are clamped to the ends, and 50 gives 1.5, the mean of 20 and 30.
    EXPECT_EQ(list.Percentile(0), 10);
    EXPECT_EQ(list.Percentile(100), 40);
    EXPECT_EQ(list.Percentile(50), 25);
    EXPECT_EQ(list.Percentile(60), 30); // position 2
}

// Checks the list against a simple model: the full history, cut to the last values and sorted
// afresh after each addition.
TEST(MedianListTest, MatchesASortedCopyOfTheWindow) {
    std::mt19937 generator(12);
    std::uniform_int_distribution<int> small(0, 6); // many equal values
    for (int capacity : {1, 2, 5, 33}) {
        SCOPED_TRACE(capacity);
        TDoubleMedianList list;
        list.SetCapacity(capacity);
        std::vector<double> history;
        for (int n = 0; n < 500; ++n) {
            // Every seventh value is moved by 1e-13, which mixes nearly equal values with exact
            // duplicates.
            const double v = small(generator) * 0.5 + (n % 7 == 0 ? 1e-13 : 0);
            list.Add(v);
            history.push_back(v);
            // The window holds the last capacity values, or the whole history while that is
            // shorter.
            std::vector<double> window(
                history.end() - std::min<std::ptrdiff_t>(capacity, history.size()), history.end());
            // The order by age must match exactly, and it has to be compared before the sort below
            // rearranges the window in place.
            EXPECT_EQ(list.ValuesOldestFirst(), window);
            std::sort(window.begin(), window.end());
            std::vector<double> sorted = list.SortedValues();
            // The loop below indexes both vectors by the size of one, so a mismatch must stop the
            // test here.
            ASSERT_EQ(sorted.size(), window.size());
            // The tolerance of 1e-12 is wider than the 1e-13 shift, so values that close may
            // appear in either order.
            for (std::size_t k = 0; k < sorted.size(); ++k)
                EXPECT_NEAR(sorted[k], window[k], 1e-12);
        }
    }
}

TEST(MedianListTest, CopiesAreIndependent) {
    TDoubleMedianList list;
    list.SetCapacity(4);
    for (double v : {3.0, 1.0, 2.0})
        list.Add(v);
    TDoubleMedianList copy(list);
    // The original now receives five values with room for four and drops 3; the copy must keep its
    // own three values and its capacity.
    list.Add(10);
    list.Add(11);
    EXPECT_EQ(copy.ValuesOldestFirst(), (std::vector<double>{3, 1, 2}));
    EXPECT_EQ(copy.Capacity(), 4);
    // Assignment replaces what the copy held with the current window, 1, 2, 10, 11, and does not
    // append to it.
    copy = list;
    EXPECT_EQ(copy.ValuesOldestFirst(), (std::vector<double>{1, 2, 10, 11}));
}

} // namespace
