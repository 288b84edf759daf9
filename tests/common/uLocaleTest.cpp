/*
 * Checks how locale ids and environment variables turn into format settings. The ids 1033 and 1043
 * give fixed English and Dutch settings, while the user default is read from the environment at
 * the time of the call. TLocaleEnv therefore has to be constructed before the settings are asked
 * for.
 */
#include "common/uLocale.h"

#include "tests/common/LocaleEnv.h"

#include <gtest/gtest.h>

using namespace kestrel::common;
using kestrel::testing::TLocaleEnv;

TEST(LocaleIdTest, BuildsTheKnownIds) {
    // The sublanguage sits above the ten bits of the language: 1 * 1024 + 9 is 1033, and for Dutch
    // 1024 + 19 is 1043.
    EXPECT_EQ(MakeLangId(LANG_ENGLISH, SUBLANG_DEFAULT), 1033);
    EXPECT_EQ(MakeLcId(MakeLangId(LANG_DUTCH, SUBLANG_DEFAULT)), 1043u);
    // The sort id goes above the low 16 bits: 0x10000 plus 0x409, which is 1033.
    EXPECT_EQ(MakeLcId(1033, 1), 0x10409u);
}

TEST(FixedSettingsTest, EnglishAndDutch) {
    const TFormatSettings& en = EnglishSettings();
    EXPECT_EQ(en.DecimalSeparator, '.');
    EXPECT_EQ(en.ThousandSeparator, ',');
    EXPECT_EQ(en.ShortMonthNames[4], "May");
    EXPECT_EQ(en.LongDayNames[0], "Sunday");
    const TFormatSettings& nl = DutchSettings();
    EXPECT_EQ(nl.DecimalSeparator, ',');
    EXPECT_EQ(nl.ThousandSeparator, '.');
    EXPECT_EQ(nl.ShortMonthNames[2], "mrt");
    EXPECT_EQ(nl.DateSeparator, '-');
    EXPECT_EQ(&EnglishSettings(), &en); // computed once
}

TEST(LocaleSettingsTest, FixedIdsIgnoreTheUserLocale) {
    // Needs no check that the German locale is installed, since the point is that it has no
    // influence.
    TLocaleEnv locale(kestrel::testing::GermanLocale);
    TFormatSettings s;
    ASSERT_TRUE(LocaleSettings(1033, s));
    EXPECT_EQ(s.DecimalSeparator, '.');
    EXPECT_EQ(s.ShortMonthNames[0], "Jan");
    ASSERT_TRUE(LocaleSettings(1043, s));
    EXPECT_EQ(s.DecimalSeparator, ',');
    EXPECT_FALSE(LocaleSettings(1031, s)); // unknown id: the user's settings
}

TEST(LocaleSettingsTest, UserDefaultFollowsTheEnvironment) {
    {
        TLocaleEnv locale("C");
        const TFormatSettings s = LocaleSettings(LOCALE_USER_DEFAULT);
        EXPECT_EQ(s.DecimalSeparator, '.');
        EXPECT_EQ(s.ThousandSeparator, ',');
        EXPECT_EQ(s.ShortMonthNames[0], "Jan");
    }
    {
        // An unknown locale name must still give usable settings.
        TLocaleEnv locale("xx_NOT_A_LOCALE");
        EXPECT_EQ(UserDefaultSettings().DecimalSeparator, '.');
    }
    // Stands after the blocks above so that those run even where the German locale is absent.
    if (!TLocaleEnv::Installed(kestrel::testing::GermanLocale))
        GTEST_SKIP() << "de_DE.UTF-8 is not installed";
    TLocaleEnv locale(kestrel::testing::GermanLocale);
    const TFormatSettings s = UserDefaultSettings();
    EXPECT_EQ(s.DecimalSeparator, ',');
    EXPECT_EQ(s.ThousandSeparator, '.');
    EXPECT_EQ(s.ShortDateFormat, "dd.MM.yyyy");
    EXPECT_EQ(s.DateSeparator, '.');
    EXPECT_EQ(s.LongMonthNames[2], "M\xC3\xA4rz");
    char d = 0;
    char t = 0;
    UserNumberSeparators(d, t);
    EXPECT_EQ(d, ',');
    EXPECT_EQ(t, '.');
}

TEST(LocaleSettingsTest, LcNumericAloneDecidesTheSeparators) {
    if (!TLocaleEnv::Installed(kestrel::testing::GermanLocale))
        GTEST_SKIP() << "de_DE.UTF-8 is not installed";
    TLocaleEnv locale("C");
    // LC_ALL outranks the other variables and must go first. LC_NUMERIC then overrides LANG for
    // numbers only, and the TLocaleEnv destructor restores all three.
    unsetenv("LC_ALL");
    setenv("LANG", kestrel::testing::EnglishLocale, 1);
    setenv("LC_NUMERIC", kestrel::testing::GermanLocale, 1);
    const TFormatSettings s = UserDefaultSettings();
    EXPECT_EQ(s.DecimalSeparator, ',');
    EXPECT_EQ(s.ShortMonthNames[0], "Jan");
}

TEST(SettingsWithSeparatorsTest, ReplacesOnlyTheSeparators) {
    TLocaleEnv locale("C");
    // Both characters differ from those of the C locale, so a separator left unreplaced would
    // show.
    const TFormatSettings s = SettingsWithSeparators(',', ' ');
    EXPECT_EQ(s.DecimalSeparator, ',');
    EXPECT_EQ(s.ThousandSeparator, ' ');
    EXPECT_EQ(s.ShortMonthNames[0], "Jan");
}
