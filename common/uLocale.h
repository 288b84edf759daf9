#pragma once
// Number, currency and date-time settings of a locale, and the two fixed sets the program uses
// to write numbers independently of the user's locale: English (United States) and Dutch
// (Netherlands).
//
// The user's default locale is the process locale taken from the environment (LC_ALL, then
// LC_NUMERIC / LC_TIME / LC_MONETARY, then LANG), read again on every call, so tests may set it.
// The "C" and "POSIX" locales, and a locale that is not installed, count as English (United
// States).

#include <array>
#include <cstdint>
#include <string>

namespace kestrel::common {

using TLocaleId = std::uint32_t;

inline constexpr std::uint16_t LANG_ENGLISH = 9;
inline constexpr std::uint16_t LANG_DUTCH = 19;
inline constexpr std::uint16_t SUBLANG_DEFAULT = 1;
inline constexpr std::uint16_t SORT_DEFAULT = 0;

// Language id: the sublanguage shifted left by 10 bits joined with the primary language.
constexpr std::uint16_t MakeLangId(std::uint16_t primary, std::uint16_t sublanguage) {
    return static_cast<std::uint16_t>((sublanguage << 10) | primary);
}
// Locale id: the sort id shifted left by 16 bits joined with the language id.
constexpr TLocaleId MakeLcId(std::uint16_t languageId, std::uint16_t sortId = SORT_DEFAULT) {
    return (static_cast<TLocaleId>(sortId) << 16) | languageId;
}

inline constexpr TLocaleId LOCALE_USER_DEFAULT = 0;
inline constexpr TLocaleId LOCALE_ENGLISH_US = MakeLcId(MakeLangId(LANG_ENGLISH, SUBLANG_DEFAULT));
inline constexpr TLocaleId LOCALE_DUTCH_NL = MakeLcId(MakeLangId(LANG_DUTCH, SUBLANG_DEFAULT));
static_assert(LOCALE_ENGLISH_US == 1033 && LOCALE_DUTCH_NL == 1043);

// Texts are UTF-8. Month names start with January, day names with Sunday. Date and time
// patterns use d, dd, ddd, dddd, M, MM, MMM, MMMM, yy, yyyy, h, hh, H, HH, mm, ss and AMPM.
struct TFormatSettings {
    char DecimalSeparator = '.';
    // A thousands separator that is not a single ASCII character (a no-break space, for
    // instance) is held as a blank.
    char ThousandSeparator = ',';
    std::string CurrencyString = "$";
    // 0 = "$1", 1 = "1$", 2 = "$ 1", 3 = "1 $"
    int CurrencyFormat = 0;
    // 0 = "($1)", 1 = "-$1", ... 8 = "-1 $", 12 = "$ -1" (the usual numbering of these forms)
    int NegCurrFormat = 0;
    int CurrencyDecimals = 2;
    char DateSeparator = '/';
    char TimeSeparator = ':';
    char ListSeparator = ',';
    std::string ShortDateFormat = "M/d/yyyy";
    std::string LongDateFormat = "dddd, MMMM d, yyyy";
    std::string ShortTimeFormat = "h:mm AMPM";
    std::string LongTimeFormat = "h:mm:ss AMPM";
    std::string TimeAMString = "AM";
    std::string TimePMString = "PM";
    std::array<std::string, 12> ShortMonthNames{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::array<std::string, 12> LongMonthNames{"January",   "February", "March",    "April",
                                               "May",       "June",     "July",     "August",
                                               "September", "October",  "November", "December"};
    std::array<std::string, 7> ShortDayNames{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    std::array<std::string, 7> LongDayNames{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                            "Thursday", "Friday", "Saturday"};
};

// Fills settings with those of locale id: 0 = the user's default locale, 1033 = English
// (United States), 1043 = Dutch (Netherlands). Returns false (and fills the user's default
// settings) for any other id.
bool LocaleSettings(TLocaleId id, TFormatSettings& settings);
TFormatSettings LocaleSettings(TLocaleId id);

// The user's default settings (see above).
TFormatSettings UserDefaultSettings();
// Only the two number separators of the user's default settings (cheaper).
void UserNumberSeparators(char& decimalSeparator, char& thousandSeparator);

// The user's default settings with the two separators replaced.
TFormatSettings SettingsWithSeparators(char decimalSeparator, char thousandSeparator);

// The fixed sets, computed once for the whole process.
const TFormatSettings& EnglishSettings();
const TFormatSettings& DutchSettings();

} // namespace kestrel::common
