/*
 * Builds TFormatSettings from fixed English and Dutch values or from the locale variables of the
 * environment. User settings start as the English ones; the numeric, monetary and time readers
 * then each open a locale for their own category and overwrite the fields it covers, so a category
 * without a usable locale keeps the English values. The locale is queried through its own handle,
 * and the process-wide locale stays as it is. User settings are read afresh on every call, while
 * the two fixed sets are built once and shared.
 */
#include "common/uLocale.h"

#include <clocale>
#include <cstdlib>
#include <langinfo.h>
#include <locale.h>
#include <string_view>

namespace kestrel::common {

namespace {

TFormatSettings MakeEnglish() {
    // The English values are the default member values of the struct, so changing those also
    // changes the starting point of the user settings.
    return TFormatSettings{};
}

TFormatSettings MakeDutch() {
    TFormatSettings s;
    s.DecimalSeparator = ',';
    s.ThousandSeparator = '.';
    s.CurrencyString = "\xE2\x82\xAC"; // euro sign
    // Codes 2 and 12 are the pair ReadMonetary picks for a symbol placed before the amount with a
    // space.
    s.CurrencyFormat = 2;
    s.NegCurrFormat = 12;
    s.CurrencyDecimals = 2;
    s.DateSeparator = '-';
    s.TimeSeparator = ':';
    s.ListSeparator = ';';
    s.ShortDateFormat = "d-M-yyyy";
    s.LongDateFormat = "dddd d MMMM yyyy";
    s.ShortTimeFormat = "H:mm";
    s.LongTimeFormat = "H:mm:ss";
    s.TimeAMString = "";
    s.TimePMString = "";
    s.ShortMonthNames = {"jan", "feb", "mrt", "apr", "mei", "jun",
                         "jul", "aug", "sep", "okt", "nov", "dec"};
    s.LongMonthNames = {"januari", "februari", "maart",     "april",   "mei",      "juni",
                        "juli",    "augustus", "september", "oktober", "november", "december"};
    s.ShortDayNames = {"zo", "ma", "di", "wo", "do", "vr", "za"};
    s.LongDayNames = {"zondag",    "maandag", "dinsdag", "woensdag",
                      "donderdag", "vrijdag", "zaterdag"};
    return s;
}

// A separator as one character: empty gives fallback, a multi-byte character a blank.
char SeparatorChar(const char* text, char fallback) {
    if (!text || !*text)
        return fallback;
    // The settings keep a separator in one char, so a UTF-8 no-break space (bytes C2 A0) can't be
    // stored and becomes a blank, as does a lone byte from 0x80 up.
    if (text[1] == '\0' && static_cast<unsigned char>(text[0]) < 0x80)
        return text[0];
    return ' ';
}

bool IsCLocaleName(const char* name) {
    if (!name)
        return true;
    const std::string_view n(name);
    return n.empty() || n == "C" || n == "POSIX" || n.starts_with("C.");
}

// The locale name in effect for category, as the C library resolves it from the environment.
const char* EnvironmentLocaleName(const char* categoryVariable) {
    // The first variable that is set and not empty wins. With LANG=nl_NL.UTF-8 and
    // LC_TIME=en_GB.UTF-8, numbers follow the Dutch locale and dates the British one.
    for (const char* variable : {"LC_ALL", categoryVariable, "LANG"}) {
        const char* value = std::getenv(variable);
        if (value && *value)
            return value;
    }
    return nullptr;
}

// The locale that the environment names for one category (its variable, "LC_TIME", and its
// newlocale mask), freed with the object. Get() is null for the C locale and for a locale the
// system does not have: the settings then keep their defaults.
class TLocaleHandle {
public:
    TLocaleHandle(const char* categoryVariable, int mask) {
        const char* name = EnvironmentLocaleName(categoryVariable);
        m_Locale = IsCLocaleName(name) ? locale_t(nullptr) : newlocale(mask, name, nullptr);
    }
    ~TLocaleHandle() {
        if (m_Locale)
            freelocale(m_Locale);
    }
    // A copy would free the same locale_t twice.
    TLocaleHandle(const TLocaleHandle&) = delete;
    TLocaleHandle& operator=(const TLocaleHandle&) = delete;
    locale_t Get() const { return m_Locale; }

private:
    locale_t m_Locale = nullptr;
};

void ReadNumeric(TFormatSettings& s) {
    const TLocaleHandle locale("LC_NUMERIC", LC_NUMERIC_MASK);
    if (!locale.Get())
        return;
    // Read first, because the next two fields depend on it: a decimal ',' gives '.' as the
    // fallback for thousands and ';' between list items.
    s.DecimalSeparator = SeparatorChar(nl_langinfo_l(RADIXCHAR, locale.Get()), '.');
    // A locale without a thousands separator keeps the other of "." and ",".
    s.ThousandSeparator =
        SeparatorChar(nl_langinfo_l(THOUSEP, locale.Get()), s.DecimalSeparator == ',' ? '.' : ',');
    s.ListSeparator = s.DecimalSeparator == ',' ? ';' : ',';
}

void ReadMonetary(TFormatSettings& s) {
    const TLocaleHandle locale("LC_MONETARY", LC_MONETARY_MASK);
    if (!locale.Get())
        return;
    const char* symbol = nl_langinfo_l(__CURRENCY_SYMBOL, locale.Get());
    if (symbol && *symbol)
        s.CurrencyString = symbol;
    const char* digits = nl_langinfo_l(__FRAC_DIGITS, locale.Get());
    // The item is a byte holding a number, not digit text. A locale that leaves it unspecified
    // gives a value above 9, and the default stays.
    if (digits && static_cast<unsigned char>(*digits) <= 9)
        s.CurrencyDecimals = static_cast<unsigned char>(*digits);
    const char* before = nl_langinfo_l(__P_CS_PRECEDES, locale.Get());
    const char* space = nl_langinfo_l(__P_SEP_BY_SPACE, locale.Get());
    // These two items are also numeric bytes; any value other than 1 counts as no.
    const bool precedes = before && *before == 1;
    const bool separated = space && *space == 1;
    s.CurrencyFormat = precedes ? (separated ? 2 : 0) : (separated ? 3 : 1);
    // The negative code follows from the same two flags; the locale's own sign position is not
    // consulted.
    s.NegCurrFormat = precedes ? (separated ? 12 : 1) : (separated ? 8 : 5);
}

// Converts a strftime pattern to the d/M/y/h/m/s pattern letters.
std::string ConvertPattern(std::string_view pattern, bool& usesAmPm) {
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // A '%' that ends the pattern has no conversion letter and is copied as it stands.
        if (pattern[i] != '%' || i + 1 >= pattern.size()) {
            out += pattern[i];
            continue;
        }
        char c = pattern[++i];
        // Skips flags and the E and O modifiers, so "%-d" gives "dd" just like "%d".
        while ((c == 'E' || c == 'O' || c == '-' || c == '_' || c == '0' || c == '^' || c == '#') &&
               i + 1 < pattern.size())
            c = pattern[++i];
        // Case matters in the output: MM is the month and mm the minutes, HH the 24-hour and hh
        // the 12-hour clock. "%d-%m-%Y" becomes "dd-MM-yyyy".
        switch (c) {
        case 'd':
            out += "dd";
            break;
        case 'e':
            out += "d";
            break;
        case 'm':
            out += "MM";
            break;
        case 'b':
        case 'h':
            out += "MMM";
            break;
        case 'B':
            out += "MMMM";
            break;
        case 'y':
            out += "yy";
            break;
        case 'Y':
            out += "yyyy";
            break;
        case 'a':
            out += "ddd";
            break;
        case 'A':
            out += "dddd";
            break;
        case 'H':
            out += "HH";
            break;
        case 'I':
            out += "hh";
            break;
        case 'l':
            out += "h";
            break;
        case 'M':
            out += "mm";
            break;
        case 'S':
            out += "ss";
            break;
        case 'p':
        case 'P':
            out += "AMPM";
            usesAmPm = true;
            break;
        case 'D':
            out += "MM/dd/yy";
            break;
        case 'T':
            out += "HH:mm:ss";
            break;
        case 'R':
            out += "HH:mm";
            break;
        case 'r':
            out += "hh:mm:ss AMPM";
            usesAmPm = true;
            break;
        case 'Z':
        // The zone has no pattern letter. "%T %Z" leaves "HH:mm:ss " here, and the trim after the
        // loop removes the blank.
        case 'z':
            break;
        case '%':
            out += '%';
            break;
        default:
            break;
        }
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

char FirstSeparatorIn(std::string_view pattern, std::string_view letters, char fallback) {
    // With the letters "dMy", "dd-MM-yyyy" gives '-'; a pattern of only letters and blanks gives
    // the fallback.
    for (char c : pattern)
        if (letters.find(c) == std::string_view::npos && c != ' ')
            return c;
    return fallback;
}

void ReadTime(TFormatSettings& s) {
    const TLocaleHandle locale("LC_TIME", LC_TIME_MASK);
    if (!locale.Get())
        return;
    locale_t l = locale.Get();
    for (int i = 0; i < 12; ++i) {
        // Relies on the month items having consecutive values, January first.
        s.ShortMonthNames[static_cast<std::size_t>(i)] = nl_langinfo_l(ABMON_1 + i, l);
        s.LongMonthNames[static_cast<std::size_t>(i)] = nl_langinfo_l(MON_1 + i, l);
    }
    for (int i = 0; i < 7; ++i) {
        // ABDAY_1 and DAY_1 are Sunday, so index 0 is Sunday, as in the Dutch table.
        s.ShortDayNames[static_cast<std::size_t>(i)] = nl_langinfo_l(ABDAY_1 + i, l);
        s.LongDayNames[static_cast<std::size_t>(i)] = nl_langinfo_l(DAY_1 + i, l);
    }
    bool dateAmPm = false;
    s.ShortDateFormat = ConvertPattern(nl_langinfo_l(D_FMT, l), dateAmPm);
    s.DateSeparator = FirstSeparatorIn(s.ShortDateFormat, "dMy", '/');
    bool timeAmPm = false;
    s.LongTimeFormat = ConvertPattern(nl_langinfo_l(T_FMT, l), timeAmPm);
    s.TimeSeparator = FirstSeparatorIn(s.LongTimeFormat, "hHmsAMP", ':');
    // The short time is the long one without its seconds: "hh:mm:ss AMPM" becomes "hh:mm AMPM".
    // Without a match both are the same.
    std::string shortTime = s.LongTimeFormat;
    const std::string seconds = std::string(1, s.TimeSeparator) + "ss";
    if (const std::size_t pos = shortTime.find(seconds); pos != std::string::npos)
        shortTime.erase(pos, seconds.size());
    s.ShortTimeFormat = shortTime;
    s.TimeAMString = nl_langinfo_l(AM_STR, l);
    s.TimePMString = nl_langinfo_l(PM_STR, l);
    bool longDateAmPm = false;
    // Long dates have no item of their own; the date-and-time pattern without its time part
    // comes closest.
    std::string longDate = ConvertPattern(nl_langinfo_l(D_T_FMT, l), longDateAmPm);
    // Cuts from the time to the end of the text: "ddd dd MMM yyyy HH:mm:ss" keeps "ddd dd MMM yyyy
    // " and the loop below drops the blank.
    for (const char* time : {"HH:mm:ss", "hh:mm:ss AMPM", "hh:mm:ss", "HH:mm"})
        if (const std::size_t pos = longDate.find(time); pos != std::string::npos)
            longDate = longDate.substr(0, pos);
    while (!longDate.empty() && (longDate.back() == ' ' || longDate.back() == ','))
        longDate.pop_back();
    // A pattern that starts with the time leaves nothing, and the default long date stays.
    if (!longDate.empty())
        s.LongDateFormat = longDate;
}

} // namespace

void UserNumberSeparators(char& decimalSeparator, char& thousandSeparator) {
    // Reads just the numeric category, sparing callers the monetary and time lookups.
    TFormatSettings s = MakeEnglish();
    ReadNumeric(s);
    decimalSeparator = s.DecimalSeparator;
    thousandSeparator = s.ThousandSeparator;
}

TFormatSettings UserDefaultSettings() {
    TFormatSettings s = MakeEnglish();
    ReadNumeric(s);
    ReadMonetary(s);
    ReadTime(s);
    return s;
}

bool LocaleSettings(TLocaleId id, TFormatSettings& settings) {
    switch (id) {
    case LOCALE_ENGLISH_US:
        settings = EnglishSettings();
        return true;
    case LOCALE_DUTCH_NL:
        settings = DutchSettings();
        return true;
    case LOCALE_USER_DEFAULT:
        settings = UserDefaultSettings();
        return true;
    default:
        // An unknown id still fills settings with the user's values; the false result is the only
        // sign of it.
        settings = UserDefaultSettings();
        return false;
    }
}

TFormatSettings LocaleSettings(TLocaleId id) {
    TFormatSettings settings;
    (void)LocaleSettings(id, settings);
    return settings;
}

TFormatSettings SettingsWithSeparators(char decimalSeparator, char thousandSeparator) {
    TFormatSettings s = UserDefaultSettings();
    // Only these two fields are replaced; ListSeparator and the rest keep the user's values.
    s.DecimalSeparator = decimalSeparator;
    s.ThousandSeparator = thousandSeparator;
    return s;
}

const TFormatSettings& EnglishSettings() {
    // Built on the first call, with initialisation that is thread-safe by the language, and the
    // reference stays valid until static objects are destroyed at exit.
    static const TFormatSettings settings = MakeEnglish();
    return settings;
}

const TFormatSettings& DutchSettings() {
    static const TFormatSettings settings = MakeDutch();
    return settings;
}

} // namespace kestrel::common
