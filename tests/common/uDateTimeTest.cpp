/*
 * Tests date and time handling in layers: calendar functions on day numbers, then THPDateTime with
 * its day plus picosecond count, then the converters that walk a format string to write or read
 * text. Later tests build their expected days with Date(), so a fault in TryEncodeDate also shows
 * up in tests of other functions. Tests whose outcome hangs on the user's locale put a TLocaleEnv
 * in scope first, because locale 0, ToText and ParseText follow the environment variables. Those
 * variables belong to the whole process, so such tests must not run in parallel threads.
 */
#include "common/uDateTime.h"

#include "common/uHPDateTime.h"
#include "tests/common/LocaleEnv.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

using namespace kestrel;
using namespace kestrel::common;
using kestrel::testing::TLocaleEnv;

namespace {

// Uses EXPECT because a gtest ASSERT cannot be used in a function that returns a value. A failed
// encode is therefore reported with its date, but the calling test carries on with whatever is in
// value.
double Date(int y, int m, int d) {
    double value = 0;
    EXPECT_TRUE(TryEncodeDate(y, m, d, value)) << y << "-" << m << "-" << d;
    return value;
}

// The converter tests below are about the format tokens: they use the fixed English (United
// States) settings, so that they read the same under every user locale.
constexpr std::uint32_t English = LocaleIdEnglishUS;

constexpr std::int64_t ps = 1;
// A second is 10^12 picoseconds, so sec / 4 and sec / 2 in the expected values are exact integers.
constexpr std::int64_t sec = PicosecondsPerSecond;

// ---------------------------------------------------------------------------------------------
// Calendar

TEST(TCalendarTest, DayNumbersCountFromThirtiethOfDecember1899) {
    struct Row {
        int y, m, d;
        double day;
        int dayOfWeek; // 1 = Sunday
    };
    // Reference values from Python's datetime.date (differences to date(1899, 12, 30)).
    const Row rows[] = {
        {1899, 12, 30, 0, 7},    {1899, 12, 29, -1, 6},      {1900, 1, 1, 2, 2},
        {1900, 3, 1, 61, 5},     {2000, 1, 1, 36526, 7},     {2010, 5, 5, 40303, 4},
        {2024, 2, 29, 45351, 5}, {1985, 1, 1, 31048, 3},     {2084, 12, 31, 67572, 1},
        {1, 1, 1, -693593, 2},   {9999, 12, 31, 2958465, 6},
    };
    // Checks the rows in both directions. The negative days matter for the weekday: -1 % 7 is -1
    // in C++, so a plain remainder would not give 6 for 29 December 1899.
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.y) + "-" + std::to_string(r.m) + "-" + std::to_string(r.d));
        // Exact comparison is fine here, since whole day numbers of this size have an exact
        // double.
        EXPECT_EQ(Date(r.y, r.m, r.d), r.day);
        EXPECT_EQ(DayOfWeek(r.day), r.dayOfWeek);
        int y = 0, m = 0, d = 0;
        // ASSERT ends the whole test, rows still to come included, because y, m and d mean nothing
        // after a failed decode.
        ASSERT_TRUE(TryDecodeDate(r.day, y, m, d));
        EXPECT_EQ(y, r.y);
        EXPECT_EQ(m, r.m);
        EXPECT_EQ(d, r.d);
    }
}

TEST(TCalendarTest, LeapYearsFollowTheGregorianCenturyRule) {
    double value = 0;
    // 2000 is divisible by 400 and is a leap year; 1900 and 2100 are divisible by 100 only and are
    // not.
    EXPECT_TRUE(TryEncodeDate(2000, 2, 29, value));
    EXPECT_TRUE(TryEncodeDate(2024, 2, 29, value));
    EXPECT_FALSE(TryEncodeDate(1900, 2, 29, value));
    EXPECT_FALSE(TryEncodeDate(2100, 2, 29, value));
    EXPECT_FALSE(TryEncodeDate(2023, 2, 29, value));
    EXPECT_FALSE(TryEncodeDate(2010, 4, 31, value));
    // The accepted years run from 1 to 9999; years 0 and 10000 lie just outside on either side.
    EXPECT_FALSE(TryEncodeDate(0, 1, 1, value));
    EXPECT_FALSE(TryEncodeDate(10000, 1, 1, value));
    EXPECT_FALSE(TryEncodeDate(2010, 13, 1, value));
    EXPECT_FALSE(TryEncodeDate(2010, 1, 0, value));
    EXPECT_TRUE(IsLeapYear(2000));
    EXPECT_FALSE(IsLeapYear(1900));
}

TEST(TCalendarTest, TimesEncodeAndDecodeToTheMillisecond) {
    double t = 0;
    ASSERT_TRUE(TryEncodeTime(13, 45, 7, 250, t));
    // 13:45:07.250 is 46800 + 2700 + 7.25 = 49507.25 seconds, divided by the 86400 seconds of a
    // day.
    EXPECT_DOUBLE_EQ(t, (13 * 3600 + 45 * 60 + 7.25) / 86400.0);
    // Fields one past their range are refused and not carried into the next larger unit.
    EXPECT_FALSE(TryEncodeTime(24, 0, 0, 0, t));
    EXPECT_FALSE(TryEncodeTime(0, 60, 0, 0, t));
    EXPECT_FALSE(TryEncodeTime(0, 0, 60, 0, t));
    EXPECT_FALSE(TryEncodeTime(0, 0, 0, 1000, t));

    int h = 0, n = 0, s = 0, z = 0;
    // Only the fraction counts, the day number 40303 must be ignored. Adding it costs precision:
    // doubles of that size are about 0.6 microseconds apart, so decoding has to round to the
    // millisecond, where cutting off could give 249.
    DecodeTime(40303 + t, h, n, s, z);
    EXPECT_EQ(h, 13);
    EXPECT_EQ(n, 45);
    EXPECT_EQ(s, 7);
    EXPECT_EQ(z, 250);

    // A time that rounds to a full day belongs to the next day.
    int y = 0, m = 0, d = 0;
    ASSERT_TRUE(TryDecodeDateTime(40303.9999999999, y, m, d, h, n, s, z));
    // The value is 1e-10 day, about 9 microseconds, short of midnight. Rounded to milliseconds it
    // is 24:00:00.000, which has to come out as 6 May 00:00 and not as hour 24 of 5 May.
    EXPECT_EQ(d, 6);
    EXPECT_EQ(h, 0);
    // Before the epoch the fraction counts away from zero: -1.25 is 29 Dec 1899, 06:00.
    ASSERT_TRUE(TryDecodeDateTime(-1.25, y, m, d, h, n, s, z));
    // Packs the date as yyyymmdd, so that one comparison covers all three fields.
    EXPECT_EQ(y * 10000 + m * 100 + d, 18991229);
    EXPECT_EQ(h, 6);
}

// ---------------------------------------------------------------------------------------------
// THPDateTime

TEST(THPDateTimeTest, AddSecondsCrossesMidnightBackwards) {
    THPDateTime t(1000, sec / 4); // 00:00:00.25
    // 0.25 - 0.5 gives -0.25 seconds, so a day is borrowed: the time of day stays between zero and
    // a full day, and the day number takes the sign.
    t.AddSeconds(-0.5);
    EXPECT_EQ(t.Day(), 999);
    EXPECT_EQ(t.TimeOfDay(), PicosecondsPerDay - sec / 4); // 23:59:59.75
}

TEST(THPDateTimeTest, AddSecondsIsExact) {
    // The odd 12345 picoseconds travel through all the steps below, so that a single lost
    // picosecond shows.
    THPDateTime t(40303, 12345 * ps);
    t.AddSeconds(86400);
    EXPECT_EQ(t.Day(), 40304);
    EXPECT_EQ(t.TimeOfDay(), 12345);
    t.AddSeconds(1e-12L);
    EXPECT_EQ(t.TimeOfDay(), 12346);
    // Needs the long double literals. Near 259200 neighbouring doubles are about 3e-11 apart, so
    // in double the extra picosecond would vanish from the sum before AddSeconds saw it.
    t.AddSeconds(-3 * 86400.0L - 1e-12L);
    EXPECT_EQ(t.Day(), 40301);
    EXPECT_EQ(t.TimeOfDay(), 12345);
    t.AddSeconds(86399.5L);
    EXPECT_EQ(t.Day(), 40301);
    EXPECT_EQ(t.TimeOfDay(), 12345 + 86399 * sec + sec / 2);
    // 23:59:59.5 plus 1:02:03.5 is 90123 seconds, that is one day and 3723 seconds.
    t.AddTime(1, 2, 3.5L); // carries over midnight
    EXPECT_EQ(t.Day(), 40302);
    EXPECT_EQ(t.TimeOfDay(), 12345 + 3723 * sec);
    t.AddDayTime(2, 0, 0, 0);
    EXPECT_EQ(t.Day(), 40304);
    t.AddSeconds(-2 * 86400.0L);
    EXPECT_EQ(t.Day(), 40302);
    EXPECT_EQ(t.TimeOfDay(), 12345 + 3723 * sec);
}

TEST(THPDateTimeTest, AddSecondsOfAYearAccumulatesNoError) {
    THPDateTime t(40303, 0);
    // 8760 steps of one hour. An hour as a fraction of a day, 1/24, has no exact binary form and
    // would drift; the integer picoseconds must land on exactly zero.
    for (int i = 0; i < 365 * 24; ++i)
        t.AddSeconds(3600);
    EXPECT_EQ(t.Day(), 40303 + 365);
    EXPECT_EQ(t.TimeOfDay(), 0);
}

TEST(THPDateTimeTest, SetSecondsRoundsPicosecondsHalfAway) {
    THPDateTime t(5, 0);
    // The inputs lie just beside the half, as 2.5e-12 itself has no exact binary value: 2.5000001
    // goes up to 3 and 2.4999999 down to 2.
    t.SetSeconds(2.5000001e-12L);
    EXPECT_EQ(t.TimeOfDay(), 3);
    t.SetSeconds(2.4999999e-12L);
    EXPECT_EQ(t.TimeOfDay(), 2);
    // -2.6 picoseconds round to -3, which borrows from day 5 and leaves day 4, three picoseconds
    // before midnight.
    t.SetSeconds(-2.6e-12L); // before the start of the day: the previous day
    EXPECT_EQ(t.Day(), 4);
    EXPECT_EQ(t.TimeOfDay(), PicosecondsPerDay - 3);
    // Starts afresh, because the step before moved t to day 4 and SetSeconds works from the
    // current day.
    t = THPDateTime(5, 0);
    t.SetSeconds(7.25L);
    EXPECT_EQ(t.TimeOfDay(), 7 * sec + sec / 4);
    EXPECT_EQ(t.Day(), 5);
    EXPECT_EQ(t.Seconds(), 7.25L);
    // A value beyond the day is carried into the day number, keeping the order right.
    t.SetSeconds(86400 + 1);
    // 86401 seconds are one day and one second, so day 5 becomes 6.
    EXPECT_EQ(t.Day(), 6);
    EXPECT_EQ(t.TimeOfDay(), sec);
    // NaN and infinity have no picosecond count, and converting them to an integer is undefined in
    // C++, so they must throw first.
    EXPECT_THROW(t.SetSeconds(std::numeric_limits<TExtended>::quiet_NaN()), EMathError);
    EXPECT_THROW(t.AddSeconds(std::numeric_limits<TExtended>::infinity()), EMathError);
}

TEST(THPDateTimeTest, SetDateTimeKeepsWholeMilliseconds) {
    const double day = Date(2010, 5, 5);
    double time = 0;
    ASSERT_TRUE(TryEncodeTime(13, 45, 7, 250, time));
    // 0.4 ms is less than half a millisecond, so it is rounded away and 250 ms remain. Building
    // from a double keeps milliseconds only, unlike building from a picosecond count.
    THPDateTime t(day + time + 0.4e-3 / 86400); // 0.4 ms more
    EXPECT_EQ(t.Day(), day);
    EXPECT_EQ(t.TimeOfDay(), (13 * 3600 + 45 * 60 + 7) * sec + 250'000'000'000LL);
    // Doubles near 40303 are about 7e-12 apart, so this tolerance in effect asks for the identical
    // value.
    EXPECT_NEAR(t.AsDateTime(), day + time, 1e-12);
    // Almost a full day rounds into the next day rather than out of range.
    THPDateTime late(day + 0.99999999999);
    // The input is about 0.9 microseconds short of midnight.
    EXPECT_EQ(late.Day(), day + 1);
    EXPECT_EQ(late.TimeOfDay(), 0);
    THPDateTime before(-1.25);
    // The day is -1 but the time counts forward from midnight, 6 hours. AsDateTime must therefore
    // subtract the fraction again for negative days: -1 - 0.25 is -1.25, whereas adding it would
    // give -0.75.
    EXPECT_EQ(before.Day(), -1);
    EXPECT_EQ(before.TimeOfDay(), 6 * 3600 * sec);
    EXPECT_DOUBLE_EQ(before.AsDateTime(), -1.25);
}

TEST(THPDateTimeTest, CompareOrdersByDayThenSeconds) {
    const THPDateTime a(100, 5 * sec);
    const THPDateTime b(100, 5 * sec + 1);
    const THPDateTime c(101, 0);
    const THPDateTime a2(100, 5 * sec);
    using O = THPCompareOperator;
    // x and y refer to the local objects above, so a row must not outlive them; name only labels a
    // failure.
    struct Row {
        const char* name;
        const THPDateTime& x;
        const THPDateTime& y;
        O op;
        bool expected;
    };
    const Row rows[] = {
        {"a == a2", a, a2, O::Equal, true},
        {"a == b", a, b, O::Equal, false},
        {"a != b", a, b, O::NotEqual, true},
        {"a < b", a, b, O::Less, true},
        {"b < a", b, a, O::Less, false},
        {"a <= a2", a, a2, O::LessOrEqual, true},
        {"c > b", c, b, O::Greater, true},
        {"a >= c", a, c, O::GreaterOrEqual, false},
        {"a >= a2", a, a2, O::GreaterOrEqual, true},
        {"c != a", c, a, O::NotEqual, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.x.Compare(r.y, r.op), r.expected);
    }
    // Late in the day a few picoseconds are within the resolution of the comparison.
    const THPDateTime late(100, 86000 * sec);
    // One picosecond at 5 seconds told a and b apart, yet five at 86000 seconds compare equal.
    // Equal is thus no proof of identical picoseconds; a test that needs that has to compare
    // TimeOfDay.
    const THPDateTime lateAndABit(100, 86000 * sec + 5);
    EXPECT_TRUE(late.Compare(lateAndABit, O::Equal));
    // Operator codes 13 and 20 must raise an error and not quietly return false.
    EXPECT_THROW((void)a.Compare(b, static_cast<O>(13)), EInvalidOp);
    EXPECT_THROW((void)a.Compare(b, static_cast<O>(20)), EInvalidOp);
    // a is five seconds into day 100, hence after 100.0 (midnight) and before 100.5 (noon).
    EXPECT_TRUE(a.CompareDateTime(O::Greater, 100.0));
    EXPECT_TRUE(a.CompareDateTime(O::Less, 100.5));
}

TEST(THPDateTimeTest, SecondsSinceIsExactAcrossDays) {
    const THPDateTime a(100, 86399 * sec + 1);
    // From 23:59:59 plus 1 ps on day 100 to 00:00:01 on day 102: one second to midnight, a full
    // day and one more second, less the picosecond.
    const THPDateTime b(102, 1 * sec);
    // One day and two seconds less one picosecond, to well below a picosecond.
    EXPECT_NEAR(b.SecondsSince(a), 86402.0L - 1e-12L, 1e-13L);
    EXPECT_NEAR(a.SecondsSince(b), -(86402.0L - 1e-12L), 1e-13L);
    // Guards the picosecond itself, which a calculation by way of day fractions in double would
    // lose.
    EXPECT_NE(b.SecondsSince(a), 86402.0L);
    // One second past midnight minus noon of the same day: 1 - 43200.
    EXPECT_EQ(b.SecondsSinceDateTime(102.5), -43199.0L);
}

TEST(THPDateTimeTest, AssignAndCloneMakeIndependentCopies) {
    THPDateTime t;
    EXPECT_EQ(t.FormatText(), "dd.mmm.yyyy hh:nn:ssss");
    // Spelled out instead of EXPECT_THROW because the message is checked too; FAIL covers the case
    // that nothing is thrown.
    try {
        t.Assign(nullptr);
        FAIL() << "no exception";
    } catch (const EDateTimeConvertError& e) {
        EXPECT_STREQ(e.what(), "Cannot assign a Nil to a THPDateTime");
    }
    // 17 picoseconds are far below a millisecond, so they survive only if the copy takes over the
    // count itself and does not go through a double date-time.
    const IHPDateTimePtr source = MakeHPDateTime(40303, 17 * ps);
    source->SetFormatText("dd.mm.yy");
    const IHPDateTimePtr copy = CloneHPDateTime(source);
    ASSERT_TRUE(copy);
    EXPECT_NE(copy.get(), source.get());
    EXPECT_EQ(copy->TimeOfDay(), 17);
    // The clone takes the moment but not the format text: it starts with the default although the
    // source was set to dd.mm.yy.
    EXPECT_EQ(copy->FormatText(), DefaultHPDateTimeFormat);
    source->AddSeconds(1);
    EXPECT_EQ(copy->TimeOfDay(), 17);
    // Cloning null gives null, whereas Assign throws on it.
    EXPECT_EQ(CloneHPDateTime(nullptr), nullptr);
    // The second argument is an offset in seconds: one day back, with the time of day unchanged.
    const IHPDateTimePtr moved = MakeHPDateTime(*source, -86400);
    EXPECT_EQ(moved->Day(), 40302);
    EXPECT_EQ(moved->TimeOfDay(), source->TimeOfDay());
}

TEST(THPDateTimeTest, ToTextWritesFractionalSeconds) {
    // ToText follows the user's locale; the C locale has the English names and ".".
    TLocaleEnv locale("C");
    THPDateTime t(Date(2010, 5, 5), 0);
    t.SetTime(13, 45, 7.25L);
    // Trailing zeros are dropped, and with a whole second the separator goes as well, as the next
    // case shows.
    EXPECT_EQ(t.ToText(), "05.May.2010 13:45:07.25");
    t.SetTime(13, 45, 7);
    EXPECT_EQ(t.ToText(), "05.May.2010 13:45:07");
    t.SetTime(13, 45, 7.000000001L);
    EXPECT_EQ(t.ToText(), "05.May.2010 13:45:07.000000001");
    // Below the nanosecond the text rounds, carrying into the minute where needed.
    THPDateTime carry(Date(2010, 5, 5), (13 * 3600 + 45 * 60 + 59) * sec + sec - 1);
    // 59.999999999999 rounded to nine decimals is 60, which must appear as 13:46:00 and not as
    // 13:45:60.
    EXPECT_EQ(carry.ToText(), "05.May.2010 13:46:00");
    THPDateTime endOfYear(Date(2010, 12, 31), PicosecondsPerDay - 1);
    // Here the carry runs through minute, hour, day and month into the year.
    EXPECT_EQ(endOfYear.ToText(), "01.Jan.2011 00:00:00");
}

TEST(THPDateTimeTest, ParseTextChecksWithoutStoring) {
    TLocaleEnv locale("C");
    THPDateTime t(7, 0);
    // Blanks around the text are accepted, and the parsed value is discarded: t stays on day 7.
    EXPECT_NO_THROW(t.ParseText(" 05.May.2010 13:45:07.25 "));
    EXPECT_EQ(t.Day(), 7);
    // Mai is the German name, which the C locale does not know.
    EXPECT_THROW(t.ParseText("05.Mai.2010 13:45:07"), EDateTimeConvertError);
    EXPECT_THROW(t.ParseText(""), EDateTimeConvertError);
}

TEST(THPDateTimeTest, TextFollowsTheUserLocale) {
    if (!TLocaleEnv::Installed(kestrel::testing::GermanLocale))
        GTEST_SKIP() << "de_DE.UTF-8 is not installed";
    TLocaleEnv locale(kestrel::testing::GermanLocale);
    THPDateTime t(Date(2010, 3, 5), 0);
    t.SetTime(13, 45, 7.25L);
    // The escapes are the UTF-8 bytes of an a with umlaut. A hex escape swallows all hex digits
    // that follow it, which works here because r is not one.
    EXPECT_EQ(t.ToText(), "05.M\xC3\xA4r.2010 13:45:07,25");
    EXPECT_NO_THROW(t.ParseText(t.ToText()));
    // Both the English month name and the decimal point are foreign to the German locale.
    EXPECT_THROW(t.ParseText("05.Mar.2010 13:45:07.25"), EDateTimeConvertError);
}

// ---------------------------------------------------------------------------------------------
// Converters

TEST(TDateTimeConvertorTest, LocaleZeroIsTheUserLocale) {
    const double day = Date(2010, 3, 5); // a Friday
    double t = 0;
    ASSERT_TRUE(TryEncodeTime(9, 7, 3, 0, t));
    struct Row {
        const char* format;
        const char* german;  // locale 0 under de_DE
        const char* english; // locale 1033, whatever the user's locale
    };
    // The slash in a format stands for the locale's date separator, so dd/mm/yy gives 05.03.10 in
    // German. The tt row shows the German time without an AM/PM marker.
    const Row rows[] = {
        {"dd-mmm-yyyy", "05-M\xC3\xA4r-2010", "05-Mar-2010"},
        {"dddd d mmmm", "Freitag 5 M\xC3\xA4rz", "Friday 5 March"},
        {"ddddd", "05.03.2010", "3/5/2010"},
        {"dd/mm/yy", "05.03.10", "05/03/10"},
        {"tt", "09:07:03", "9:07:03 AM"},
    };
    // Expects the German locale to be in force already; name tells the failures of the two calls
    // apart. An ASSERT in here leaves only the lambda, not the test.
    const auto check = [&](const char* name) {
        for (const auto& r : rows) {
            SCOPED_TRACE(std::string(name) + " " + r.format);
            EXPECT_EQ(DateTimeToText(r.format, 0, day + t), r.german);
            EXPECT_EQ(DateTimeToText(r.format, LocaleIdEnglishUS, day + t), r.english);
        }
        double value = 0;
        ASSERT_TRUE(TryTextToDateTime("05-M\xC3\xA4r-2010", "dd-mmm-yyyy", 0, value));
        EXPECT_EQ(value, day);
        // An English month must fail under locale 0: there is no fallback to English names.
        EXPECT_FALSE(TryTextToDateTime("05-Mar-2010", "dd-mmm-yyyy", 0, value));
        EXPECT_EQ(TextToDateTime("05-Mar-2010", "dd-mmm-yyyy", LocaleIdEnglishUS), day);
        EXPECT_EQ(DateTimeSettingsForLocale(0).DecimalSeparator, ",");
        EXPECT_EQ(DateTimeSettingsForLocale(LocaleIdEnglishUS).DecimalSeparator, ".");
        // Name arrays count from zero: index 2 is March, and index 5 of the day names, which start
        // with Sunday, is Friday.
        EXPECT_EQ(DateTimeSettingsForLocale(LocaleIdEnglishUS).ShortMonthNames[2], "Mar");
        // A converter made without settings starts with the user's.
        EXPECT_EQ(TDateTimeStringConvertor().Settings().LongDayNames[5], "Freitag");
    };
    if (!TLocaleEnv::Installed(kestrel::testing::GermanLocale))
        GTEST_SKIP() << "de_DE.UTF-8 is not installed";
    {
        TLocaleEnv locale(kestrel::testing::GermanLocale);
        check("LC_ALL");
    }
    // The user's locale is read on every call, also from LANG alone.
    {
        TLocaleEnv locale("C");
        // LC_ALL outranks LANG, so the value TLocaleEnv has just set must go before LANG can take
        // effect. Both variables were saved by its constructor, so its destructor undoes these
        // direct changes too.
        unsetenv("LC_ALL");
        setenv("LANG", kestrel::testing::GermanLocale, 1);
        check("LANG");
    }
    // Back to C after two German rounds, which would expose settings kept from an earlier call.
    TLocaleEnv locale("C");
    EXPECT_EQ(DateTimeToText("dd-mmm-yyyy", 0, day), "05-Mar-2010");
    EXPECT_EQ(DateTimeSettingsForLocale(0).DecimalSeparator, ".");
}

TEST(TDateTimeConvertorTest, IsDateTimeTextChecksFormatsAndDates) {
    struct Row {
        const char* text;
        const char* format;
        bool expected;
    };
    // A ? in the format accepts the separator it finds, here a dot or a slash. A sign takes up one
    // of the two places of dd, so +1 passes where a lone 1 fails.
    const Row rows[] = {
        {"31.04.10", "dd.mm.yy", false}, // no 31 April
        {"30.04.10", "dd.mm.yy", true},
        {"01.02.10", "dd?mm?yy", true},
        {"01/02/10", "dd?mm?yy", true},
        {"01.02.10", "DD.MM.YY", true}, // format letters in any case
        {"1.02.10", "dd.mm.yy", false}, // dd needs two digits
        {"1.2.10", "d.m.yy", true},
        {"01-02-10", "dd.mm.yy", false},
        {"29.02.00", "dd.mm.yy", true},
        {"29.02.2100", "dd.mm.yyyy", false},
        {"29.02.2000", "dd?mm?yyyy", true},
        {"12.30.45", "hh.nn.ss", true},
        {"24.00.00", "hh.nn.ss", false},
        {"12.60.00", "hh.nn.ss", false},
        {"12.3a.45", "hh.nn.ss", false},
        {"01.02.10", "dd.mm.yyy", false}, // invalid tokens make every conversion fail
        {"01.02.10 12", "dd.mm.yy zz", false},
        {"01.02.10", "ddddddddd", false},
        {"05-MAY-2010", "dd-mmm-yyyy", true},
        {"05-mAy-2010", "dd-mmm-yyyy", true},
        {"05-Mai-2010", "dd-mmm-yyyy", false},
        {"", "dd.mm.yy", false},
        {"01.02.10", "", false},
        {"01.02.10 trailing", "dd.mm.yy", true}, // text after the last token is not examined
        {"+1.02.10", "dd.mm.yy", true},
        {"99999.02.10", "d.mm.yy", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.text) + " / " + r.format);
        EXPECT_EQ(IsDateTimeText(r.text, r.format, English), r.expected);
    }
}

TEST(TDateTimeConvertorTest, TwoDigitYearsFollowTheCenturyWindow) {
    struct Row {
        int referenceYear;
        const char* text;
        int year;
    };
    // The rows fit one rule: the year is put in the reference year's century and moves to the next
    // if it then lies more than 50 years before the reference. For 2080, 10 is 70 years back and
    // becomes 2110, while 30 is exactly 50 back and stays 2030. For 1999, 48 moves and 49 stays.
    // For 2026 nothing can be that far back, so 85 means 2085 and not 1985.
    const Row rows[] = {
        {2026, "01.01.85", 2085}, {2026, "01.01.10", 2010}, {2026, "01.01.75", 2075},
        {2026, "01.01.00", 2000}, {2080, "01.01.10", 2110}, {2080, "01.01.30", 2030},
        {1999, "01.01.48", 2048}, {1999, "01.01.49", 1949},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.referenceYear) + " " + r.text);
        TDateTimeStringConvertor c("", EnglishDateTimeSettings());
        // Set ahead of the text, so that it is in place when the two-digit year is read.
        c.SetReferenceYear(r.referenceYear);
        c.SetFormat("dd.mm.yy");
        c.SetText(r.text);
        ASSERT_TRUE(c.Valid());
        EXPECT_EQ(c.GetValue(), Date(r.year, 1, 1));
    }
}

TEST(TDateTimeConvertorTest, TextToDateTimeReadsMonthNamesInAnyCase) {
    EXPECT_EQ(TextToDateTime("05-MAY-2010", "dd-mmm-yyyy", LocaleIdEnglishUS), Date(2010, 5, 5));
    EXPECT_EQ(TextToDateTime("  05-may-2010 ", "dd-mmm-yyyy", English), Date(2010, 5, 5));
    EXPECT_EQ(TextToDateTime("5 September 2010", "d mmmm yyyy", English), Date(2010, 9, 5));
    EXPECT_EQ(TextToDateTime("05-MEI-2010", "dd-mmm-yyyy", LocaleIdDutch), Date(2010, 5, 5));
    try {
        (void)TextToDateTime("05-XYZ-2010", "dd-mmm-yyyy", English);
        FAIL() << "no exception";
    } catch (const EDateTimeConvertError& e) {
        EXPECT_STREQ(e.what(), "Invalid date/time string format");
    }
    // The -1 is a marker: a failed conversion must leave the caller's value untouched.
    double value = -1;
    EXPECT_FALSE(TryTextToDateTime("31.04.10", "dd.mm.yy", English, value));
    EXPECT_EQ(value, -1);
    ASSERT_TRUE(TryTextToDateTime("30.04.10 23.59.58", "dd.mm.yy hh.nn.ss", English, value));
    int y = 0, m = 0, d = 0, h = 0, n = 0, s = 0, z = 0;
    ASSERT_TRUE(TryDecodeDateTime(value, y, m, d, h, n, s, z));
    EXPECT_EQ(h * 10000 + n * 100 + s, 235958);
}

TEST(TDateTimeConvertorTest, TimeOnlyTextsGiveAFractionOfADay) {
    double value = -1;
    // Without a date token the day part is zero, so noon is plain 0.5.
    ASSERT_TRUE(TryTextToDateTime("12.00.00", "hh.nn.ss", English, value));
    EXPECT_DOUBLE_EQ(value, 0.5);
    ASSERT_TRUE(TryTextToDateTime("06:00", "hh:mm", English, value)); // mm after hh means minutes
    EXPECT_DOUBLE_EQ(value, 0.25);
    ASSERT_TRUE(TryTextToDateTime("00:30:00.500", "hh:nn:ss.zzz", English, value));
    EXPECT_DOUBLE_EQ(value, 1800.5 / 86400);
    // The day number token adds days to what was encoded.
    ASSERT_TRUE(TryTextToDateTime("40303 12", "ddddddd hh", English, value));
    // Seven d's read a day number; the 12 hours add half a day to it.
    EXPECT_DOUBLE_EQ(value, 40303.5);
}

TEST(TDateTimeConvertorTest, AmPmTokensReadAndWriteTwelveHourTimes) {
    const double day = Date(2010, 5, 5);
    double t = 0;
    ASSERT_TRUE(TryEncodeTime(13, 5, 0, 0, t));
    // The marker's spelling in the format decides the output: its case is copied, a/p gives one
    // letter, and ampm takes the text from the settings. Without a marker the hour stays on the
    // 24-hour clock.
    EXPECT_EQ(DateTimeToText("h:nn am/pm", English, day + t), "1:05 pm");
    EXPECT_EQ(DateTimeToText("h:nn AM/PM", English, day + t), "1:05 PM");
    EXPECT_EQ(DateTimeToText("h:nn a/p", English, day + t), "1:05 p");
    EXPECT_EQ(DateTimeToText("h:nn ampm", English, day + t), "1:05 PM");
    EXPECT_EQ(DateTimeToText("h:nn", English, day + t), "13:05");
    ASSERT_TRUE(TryEncodeTime(0, 5, 0, 0, t));
    // Only hours above 12 are reduced, so five past midnight is written 0:05 am and not 12:05 am,
    // and noon stays 12:00 pm.
    EXPECT_EQ(DateTimeToText("h:nn am/pm", English, day + t), "0:05 am");
    ASSERT_TRUE(TryEncodeTime(12, 0, 0, 0, t));
    EXPECT_EQ(DateTimeToText("h:nn am/pm", English, day + t), "12:00 pm");
    double value = 0;
    ASSERT_TRUE(TryTextToDateTime("1:05 pm", "h:nn am/pm", English, value));
    // The pm marker adds 12 hours to the 1 read before it.
    EXPECT_DOUBLE_EQ(value, (13 * 60 + 5) / 1440.0);
    ASSERT_TRUE(TryTextToDateTime("1:05 A", "h:nn a/p", English, value));
    EXPECT_DOUBLE_EQ(value, 65 / 1440.0);
    EXPECT_FALSE(TryTextToDateTime("1:05 xm", "h:nn am/pm", English, value));
}

TEST(TDateTimeConvertorTest, WritesEveryTokenKind) {
    const double day = Date(2010, 5, 5); // a Wednesday
    double t = 0;
    // 45 ms tells z, which gives 45, from zzz, which pads to 045.
    ASSERT_TRUE(TryEncodeTime(9, 7, 3, 45, t));
    struct Row {
        const char* format;
        const char* expected;
    };
    // The number of d's selects the meaning: one or two give the day, three or four its name, five
    // the short date, six the long date and seven the day number. Quoted text is copied without
    // its quotes, and ? is written as it stands.
    const Row rows[] = {
        {"d/m/yy", "5/5/10"},
        {"dd.mm.yyyy", "05.05.2010"},
        {"ddd dddd", "Wed Wednesday"},
        {"mmm mmmm", "May May"},
        {"ddddddd", "40303"},
        {"hh.nn.ss", "09.07.03"},
        {"h:n:s.z", "9:7:3.45"},
        {"hh:nn:ss.zzz", "09:07:03.045"},
        {"c", "5/5/2010 9:07:03 AM"},
        {"ddddd", "5/5/2010"},
        {"dddddd", "Wednesday, May 5, 2010"},
        {"t", "9:07 AM"},
        {"tt", "9:07:03 AM"},
        {"'dd'\"mm\"dd?", "dd"
                          "mm"
                          "05?"},
        {"yyyy-mm-dd\"T\"hh:nn", "2010-05-05T09:07"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.format);
        EXPECT_EQ(DateTimeToText(r.format, English, day + t), r.expected);
    }
    EXPECT_EQ(DateTimeToText("dd.mm.yy", English, std::numeric_limits<double>::quiet_NaN()),
              "NANNANNANNANNAN"); // every token, the separators too
    // An invalid token yields an empty text, not the part in front of it.
    EXPECT_EQ(DateTimeToText("dd.mm.yyy", English, day), "");
    EXPECT_EQ(DateTimeToText("dd-mmm-yyyy", LocaleIdDutch, day), "05-mei-2010");
    EXPECT_EQ(DateTimeToText("dd/mm/yyyy", LocaleIdDutch, day), "05-05-2010");
}

TEST(TDateTimeConvertorTest, GeneralLocaleSettingsCarryOver) {
    TFormatSettings general = DutchSettings();
    general.DecimalSeparator = ',';
    const TDateTimeFormatSettings settings = DateTimeSettingsFrom(general);
    EXPECT_EQ(settings.ShortMonthNames[4], general.ShortMonthNames[4]);
    EXPECT_EQ(settings.DecimalSeparator, ",");
    TDateTimeStringConvertor c("c", settings);
    c.SetValue(Date(2010, 5, 5) + 0.5);
    EXPECT_TRUE(c.Valid());
    // Looks only for the year and the hour, so the test does not depend on the exact layout of c.
    EXPECT_NE(c.Text().find("2010"), std::string::npos);
    EXPECT_NE(c.Text().find("12"), std::string::npos);
    // The converter must be able to read its own output, with the time of day intact.
    c.SetText(c.Text());
    EXPECT_TRUE(c.Valid());
    EXPECT_DOUBLE_EQ(c.GetValue(), Date(2010, 5, 5) + 0.5);
}

TEST(TDateTimeConvertorTest, ConvertorStateFollowsFormatAndText) {
    TDateTimeStringConvertor c("", EnglishDateTimeSettings());
    c.SetFormat("dd.mm.yy");
    ASSERT_TRUE(c.FormatValid());
    c.SetText("01.02.10");
    EXPECT_TRUE(c.Valid());
    const double value = c.GetValue();
    c.SetFormat("dd.mm.yyyy"); // rewrites the text from the value
    EXPECT_EQ(c.Text(), "01.02.2010");
    EXPECT_TRUE(c.Valid());
    // An invalid format also clears the text, and text set afterwards stays invalid until a usable
    // format is given.
    c.SetFormat("yyy");
    EXPECT_FALSE(c.FormatValid());
    EXPECT_FALSE(c.Valid());
    EXPECT_EQ(c.Text(), "");
    c.SetText("2010");
    EXPECT_FALSE(c.Valid());
    c.SetFormat("hh:mm");
    // The format is stored in normalised form: mm after hh means minutes and is kept as nn.
    EXPECT_EQ(c.Format(), "hh:nn");
    c.SetFormat("dd mmm");
    c.SetValue(value);
    // Changing the locale rewrites the text from the value, so feb appears without a new SetValue.
    c.SetLocale(LocaleIdDutch);
    EXPECT_EQ(c.Text(), "01 feb");
    c.SetText("31.04.10");
    EXPECT_FALSE(c.Valid());
    EXPECT_TRUE(std::isnan(c.GetValue()));
}

TEST(TDateTimeConvertorTest, TokenizerWalksForwardAndBack) {
    TDateTimeFormatTokenizer tokenizer;
    tokenizer.SetText("dd.MMM 'x y'hh");
    std::string seen;
    // Collects kind and text of the tokens. MMM keeps its case, and the quoted text arrives
    // without quotes under 34, the same kind as the dot and the blank.
    for (bool ok = tokenizer.First(); ok; ok = tokenizer.Next())
        seen += std::to_string(tokenizer.TokenKind()) + "[" + tokenizer.TokenText() + "]";
    EXPECT_EQ(seen, "3[dd]34[.]11[MMM]34[ ]34[x y]16[hh]");
    EXPECT_TRUE(tokenizer.Prior()); // from the end back to the last token
    EXPECT_EQ(tokenizer.TokenText(), "hh");
    EXPECT_TRUE(tokenizer.Prior());
    EXPECT_EQ(tokenizer.TokenText(), "x y");
    EXPECT_EQ(tokenizer.Position(), 8u);
    tokenizer.SetText("yyy");
    // yyy is no token, so the walk ends at once, with kind 0 and nothing to step back to.
    EXPECT_FALSE(tokenizer.First());
    EXPECT_EQ(tokenizer.TokenKind(), 0);
    EXPECT_FALSE(tokenizer.Prior());
}

TEST(THPDateTimeConvertorTest, WritesFractionDigits) {
    THPDateTime t(Date(2010, 5, 5), 0);
    t.SetTime(13, 45, 7.25L);
    struct Row {
        const char* format;
        int digits;
        const char* expected;
    };
    // A digit count of -1 writes as many decimals as needed, 3 pads to 250, and 1 rounds 7.25 to
    // 7.3. sssss is the second of the day, 13 * 3600 + 45 * 60 + 7.25, and keeps its fraction even
    // with 0 digits.
    const Row rows[] = {
        {"ssss", 3, "07.250"},    {"ssss", -1, "07.25"}, {"sss", -1, "7.25"},
        {"sssss", 0, "49507.25"}, {"ssss", 1, "07.3"},   {"nn:ssss", 12, "45:07.250000000000"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.format) + " " + std::to_string(r.digits));
        EXPECT_EQ(HPDateTimeToText(r.format, &t, EnglishDateTimeSettings(), r.digits), r.expected);
    }
    EXPECT_EQ(HPDateTimeToText("hh:nn:ssss", &t, DutchDateTimeSettings(), 2), "13:45:07,25");
    // Without a value, dd and the blank give NAN each, while the seconds token gives 0.
    EXPECT_EQ(HPDateTimeToText("dd ssss", nullptr, EnglishDateTimeSettings(), 2), "NANNAN0");

    THPDateTimeStringConvertor c("ssss", EnglishDateTimeSettings());
    c.SetHPValue(&t);
    // Changing the digit count rewrites the text from the value already set.
    c.SetFractionDigits(3);
    EXPECT_EQ(c.Text(), "07.250");
    // 61 is no valid second. The failed read also drops the earlier value: HPValue becomes null
    // and GetValue NaN.
    c.SetText("61");
    EXPECT_FALSE(c.Valid());
    EXPECT_EQ(c.HPValue(), nullptr);
    EXPECT_TRUE(std::isnan(c.GetValue()));
    // Four s's are a token for the high-precision converter only; six are not valid there either.
    EXPECT_FALSE(TDateTimeStringConvertor("ssss").FormatValid());
    EXPECT_FALSE(THPDateTimeStringConvertor("ssssss").FormatValid());
}

TEST(THPDateTimeConvertorTest, ReadsFractionalSecondsExactly) {
    const TDateTimeFormatSettings& english = EnglishDateTimeSettings();
    const auto t =
        TextToHPDateTime("05.May.2010 13:45:07.123456789012", DefaultHPDateTimeFormat, english);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->Day(), Date(2010, 5, 5));
    // All twelve decimals must arrive. Doubles near 49507 are about 7e-12 apart, so holding the
    // seconds in one would blur the last digit.
    EXPECT_EQ(t->TimeOfDay(), (13 * 3600 + 45 * 60 + 7) * sec + 123456789012LL);

    const auto ofDay = TextToHPDateTime("01.01.2000 49507.25", "dd.mm.yyyy sssss", english);
    ASSERT_TRUE(ofDay);
    EXPECT_EQ(ofDay->TimeOfDay(), 49507 * sec + sec / 4);

    const auto dutch =
        TextToHPDateTime("01.01.2000 13:45:07,5", "dd.mm.yyyy hh:nn:ssss", DutchDateTimeSettings());
    ASSERT_TRUE(dutch);
    EXPECT_EQ(dutch->TimeOfDay(), (13 * 3600 + 45 * 60 + 7) * sec + sec / 2);

    EXPECT_FALSE(TextToHPDateTime("01.01.2000 13:45:60", "dd.mm.yyyy hh:nn:ssss", english));
    // 86400 is one past the last second of a day; it is refused and not carried into 2 January.
    EXPECT_FALSE(TextToHPDateTime("01.01.2000 86400", "dd.mm.yyyy sssss", english));
    EXPECT_FALSE(TextToHPDateTime("01.01.2000 13:45:x", "dd.mm.yyyy hh:nn:ssss", english));
    // Twenty nines do not fit in 64 bits, so the number must be rejected and not wrap round to
    // something plausible.
    EXPECT_FALSE(
        TextToHPDateTime("01.01.2000 13:45:99999999999999999999", "dd.mm.yyyy hh:nn:sss", english));

    // Whatever is written with full precision reads back to the same picoseconds.
    THPDateTime stamp(Date(2026, 12, 20), 12 * 3600 * sec + 987654321012LL);
    // Twelve digits are whole picoseconds; with fewer the text would be rounded and could not read
    // back the same.
    const std::string text = HPDateTimeToText(DefaultHPDateTimeFormat, &stamp, english, 12);
    EXPECT_EQ(text, "20.Dec.2026 12:00:00.987654321012");
    const auto back = TextToHPDateTime(text, DefaultHPDateTimeFormat, english);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->Compare(stamp, THPCompareOperator::Equal));
    // Compared as well because Compare tolerates a few picoseconds late in the day.
    EXPECT_EQ(back->TimeOfDay(), stamp.TimeOfDay());
}

} // namespace
