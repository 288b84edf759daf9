/*
 * Converts date/time numbers to text and back under a format string and a set of locale settings.
 * A value counts days from 30 December 1899, with the time of day as its fraction. The format is
 * tokenized, its composite tokens are expanded from the settings, and the resulting token list
 * drives both directions: writing splits the value into fields and formats token by token, reading
 * fills fields token by token and encodes them at the end. The base convertor works in
 * milliseconds; the derived one replaces the value, the fraction-second tokens and the rounding
 * with picosecond arithmetic. Changing the format, settings or value rewrites the text, and
 * setting the text replaces the value when the format is valid.
 */
#include "common/uDateTime.h"

#include "common/uMath.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string_view>

namespace kestrel::common {

namespace detail {

// Day number of 1 January 1970 (the civil-day algorithms below count from there).
constexpr std::int64_t UnixEpochDayNumber = 25569;
// Both limits are inclusive. CivilFromDays does not check its input, so callers compare with these
// first.
constexpr std::int64_t MinDayNumber = -693593; // 1 January 1
constexpr std::int64_t MaxDayNumber = 2958465; // 31 December 9999
constexpr std::int64_t MillisecondsPerDay = 86'400'000;

// Days since 1970-01-01 of a proleptic Gregorian date.
constexpr std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day at the very end of a year. January and
    // February therefore belong to the year before.
    y -= m <= 2 ? 1 : 0;
    // An era is 400 years, after which the calendar repeats. The subtraction makes the division
    // round down for negative years.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // The term (153 * month + 2) / 5 gives the days before a month counted from March: 0 for
    // March, 31 for April, 61 for May.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era has 146097 days, and 719468 days lie between 1 March of year 0 and 1 January 1970.
    // For 30 December 1899 the era is 4, the year in it 299 and the day in that year 304, which
    // makes 584388 + 109511 - 719468 = -25569.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil, from days since 1970-01-01. For 0 the shifted count is 719468: era
// 4, day 135080 of the era, year 369 of the era, day 306 of the March-based year. That is month 10
// from March, so January, and the year becomes 1600 + 369 + 1 = 1970.
constexpr void CivilFromDays(std::int64_t z, int& year, int& month, int& day) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out before dividing by 365. The three divisors stand for the days of 4
    // years, of a century and of the era up to its last day; without the last term that final leap
    // day would be counted as year 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // January and February were counted with the year before, so they get the 1 back.
    year = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0));
}

// Ties the two day counts together at compile time: day 0 must be 30 December 1899.
static_assert(DaysFromCivil(1899, 12, 30) == -UnixEpochDayNumber);

// Changes only A to Z, whatever the locale. Bytes of multi-byte UTF-8 characters pass unchanged,
// so accented letters compare with their case.
char LowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool StartsWithNoCase(std::string_view text, std::size_t position, std::string_view prefix) {
    // The position is checked first because the unsigned subtraction would wrap for a position
    // past the end. An empty prefix matches at every position up to the end, which callers with
    // optional strings have to exclude.
    if (position > text.size() || text.size() - position < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (LowerAscii(text[position + i]) != LowerAscii(prefix[i]))
            return false;
    return true;
}

// Drops control characters as well as blanks. The cast matters where char is signed: bytes of
// UTF-8 characters would be negative and be trimmed too. A text of only blanks gives an empty
// string.
std::string TrimBlanks(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && static_cast<unsigned char>(text[begin]) <= ' ')
        ++begin;
    while (end > begin && static_cast<unsigned char>(text[end - 1]) <= ' ')
        --end;
    return text.substr(begin, end - begin);
}

// The sign does not count as a digit, so -5 with two digits gives "-05". A longer number is never
// cut.
std::string PaddedNumber(std::int64_t value, int minDigits) {
    const bool negative = value < 0;
    std::string digits = std::to_string(negative ? -value : value);
    if (static_cast<int>(digits.size()) < minDigits)
        digits.insert(0, static_cast<std::size_t>(minDigits) - digits.size(), '0');
    return negative ? "-" + digits : digits;
}

// Length in bytes of the UTF-8 character that starts with byte c (1 for stray bytes).
std::size_t Utf8Length(unsigned char c) {
    // Bytes from 0xF8 fail this test and get length 1 from the next one. Continuation bytes, 0x80
    // to 0xBF, reach the last return and also count as 1, so a walk over damaged text still moves
    // on.
    if (c >= 0xF0 && c <= 0xF7)
        return 4;
    if (c >= 0xE0)
        return c <= 0xEF ? 3 : 1;
    if (c >= 0xC0)
        return 2;
    return 1;
}

// Levels 0 to 8 are read. A short date format that itself contains "ddddd" would otherwise recurse
// without end.
constexpr int MaxExpansionDepth = 8;

bool IsHourKind(TDateTimeTokenKind kind) {
    return kind == TDateTimeTokenKind::H || kind == TDateTimeTokenKind::HH;
}

// Literals are not separators here. In "hh:mm" the mm can become minutes, while in "hh-mm" the
// dash is a literal and mm stays the month.
bool IsSeparatorKind(TDateTimeTokenKind kind) {
    return kind == TDateTimeTokenKind::DateSep || kind == TDateTimeTokenKind::TimeSep ||
           kind == TDateTimeTokenKind::AnyChar;
}

bool IsFractionSecondKind(TDateTimeTokenKind kind) {
    return kind == TDateTimeTokenKind::SSS || kind == TDateTimeTokenKind::SSSS ||
           kind == TDateTimeTokenKind::SSSSS;
}

// Expands the composite tokens (c, ddddd, dddddd, t, tt) recursively; false for an invalid token
// or a settings format that expands into itself.
bool ExpandFormat(const std::string& format, const TDateTimeFormatSettings& settings, int depth,
                  std::vector<TDateTimeFormatToken>& tokens) {
    if (depth > MaxExpansionDepth)
        return false;
    TDateTimeFormatTokenizer tokenizer;
    tokenizer.SetText(format);
    // False for an empty format, which leaves the token text empty and thus counts as a success
    // without tokens. An invalid run such as "yyy" also ends the walk but leaves its text behind,
    // and the final return tells the two apart by that.
    bool ok = tokenizer.First();
    while (ok) {
        const auto kind = static_cast<TDateTimeTokenKind>(tokenizer.TokenKind());
        switch (kind) {
        // "c" becomes the short date, a blank and the long time. With the English settings that is
        // the same token list as for "m/d/yyyy h:mm:ss AMPM".
        case TDateTimeTokenKind::C:
            if (!ExpandFormat(settings.ShortDateFormat, settings, depth + 1, tokens))
                return false;
            tokens.push_back({TDateTimeTokenKind::Literal, " "});
            if (!ExpandFormat(settings.LongTimeFormat, settings, depth + 1, tokens))
                return false;
            break;
        case TDateTimeTokenKind::DDDDD:
            if (!ExpandFormat(settings.ShortDateFormat, settings, depth + 1, tokens))
                return false;
            break;
        case TDateTimeTokenKind::DDDDDD:
            if (!ExpandFormat(settings.LongDateFormat, settings, depth + 1, tokens))
                return false;
            break;
        case TDateTimeTokenKind::T:
            if (!ExpandFormat(settings.ShortTimeFormat, settings, depth + 1, tokens))
                return false;
            break;
        case TDateTimeTokenKind::TT:
            if (!ExpandFormat(settings.LongTimeFormat, settings, depth + 1, tokens))
                return false;
            break;
        default:
            // For a quoted literal the token text comes without its quotes; QuoteLiteral adds them
            // again when the format is spelled out.
            tokens.push_back({kind, tokenizer.TokenText()});
            break;
        }
        ok = tokenizer.Next();
    }
    // The walk ends either at the end of the text or at an invalid token.
    return tokenizer.TokenText().empty();
}

// Spells a literal so that the tokenizer reads it back as a literal. A dash stays bare, while a
// single "h" has to be quoted or it would turn into an hour. A literal from the tokenizer cannot
// hold both quote characters, since it ends at the one that opened it, so one of the two is free
// to use.
std::string QuoteLiteral(const std::string& text) {
    if (text.size() == 1) {
        const char c = text[0];
        const bool special =
            std::string_view("dmyhnsztcaDMYHNSZTCA/:?\"'").find(c) != std::string_view::npos;
        if (!special)
            return text;
    }
    const char quote = text.find('"') == std::string::npos ? '"' : '\'';
    return quote + text + quote;
}

// The day names start with Sunday because DayOfWeek numbers Sunday as 1 and the names are indexed
// with that number less 1. AMPM in the time formats is the token that writes TimeAMString or
// TimePMString.
TDateTimeFormatSettings MakeEnglishSettings() {
    TDateTimeFormatSettings s;
    s.ShortMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    s.LongMonthNames = {"January", "February", "March",     "April",   "May",      "June",
                        "July",    "August",   "September", "October", "November", "December"};
    s.ShortDayNames = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    s.LongDayNames = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
    s.ShortDateFormat = "m/d/yyyy";
    s.LongDateFormat = "dddd, mmmm d, yyyy";
    s.ShortTimeFormat = "h:mm AMPM";
    s.LongTimeFormat = "h:mm:ss AMPM";
    s.DateSeparator = "/";
    s.TimeSeparator = ":";
    s.DecimalSeparator = ".";
    s.TimeAMString = "AM";
    s.TimePMString = "PM";
    return s;
}

TDateTimeFormatSettings MakeDutchSettings() {
    TDateTimeFormatSettings s;
    s.ShortMonthNames = {"jan", "feb", "mrt", "apr", "mei", "jun",
                         "jul", "aug", "sep", "okt", "nov", "dec"};
    s.LongMonthNames = {"januari", "februari", "maart",     "april",   "mei",      "juni",
                        "juli",    "augustus", "september", "oktober", "november", "december"};
    s.ShortDayNames = {"zo", "ma", "di", "wo", "do", "vr", "za"};
    s.LongDayNames = {"zondag",    "maandag", "dinsdag", "woensdag",
                      "donderdag", "vrijdag", "zaterdag"};
    // The dashes are literals, so this format does not use DateSeparator; only "/" in a format
    // does.
    s.ShortDateFormat = "d-m-yyyy";
    s.LongDateFormat = "dddd d mmmm yyyy";
    s.ShortTimeFormat = "hh:mm";
    s.LongTimeFormat = "hh:mm:ss";
    s.DateSeparator = "-";
    s.TimeSeparator = ":";
    s.DecimalSeparator = ",";
    s.TimeAMString = "a.m.";
    s.TimePMString = "p.m.";
    return s;
}

} // namespace detail

using namespace detail;

// ---------------------------------------------------------------------------------------------
// Settings

const TDateTimeFormatSettings& EnglishDateTimeSettings() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // usable. The language makes this initialisation run once even when threads race for it.
    static const TDateTimeFormatSettings settings = MakeEnglishSettings();
    return settings;
}

const TDateTimeFormatSettings& DutchDateTimeSettings() {
    static const TDateTimeFormatSettings settings = MakeDutchSettings();
    return settings;
}

TDateTimeFormatSettings DateTimeSettingsFrom(const TFormatSettings& settings) {
    TDateTimeFormatSettings result;
    result.ShortMonthNames = settings.ShortMonthNames;
    result.LongMonthNames = settings.LongMonthNames;
    result.ShortDayNames = settings.ShortDayNames;
    result.LongDayNames = settings.LongDayNames;
    result.ShortDateFormat = settings.ShortDateFormat;
    result.LongDateFormat = settings.LongDateFormat;
    result.ShortTimeFormat = settings.ShortTimeFormat;
    result.LongTimeFormat = settings.LongTimeFormat;
    // The source holds one character per separator. The result holds strings, so that reading can
    // match a separator like any other literal and writing can append it.
    result.DateSeparator = std::string(1, settings.DateSeparator);
    result.TimeSeparator = std::string(1, settings.TimeSeparator);
    result.DecimalSeparator = std::string(1, settings.DecimalSeparator);
    result.TimeAMString = settings.TimeAMString;
    result.TimePMString = settings.TimePMString;
    return result;
}

TDateTimeFormatSettings UserDateTimeSettings() {
    return DateTimeSettingsFrom(UserDefaultSettings());
}

// Two locale identifiers have built-in settings. Any other one is not an error but gets the user's
// settings, so the result then depends on where the program runs.
TDateTimeFormatSettings DateTimeSettingsForLocale(std::uint32_t localeId) {
    if (localeId == LocaleIdEnglishUS)
        return EnglishDateTimeSettings();
    if (localeId == LocaleIdDutch)
        return DutchDateTimeSettings();
    return UserDateTimeSettings();
}

// ---------------------------------------------------------------------------------------------
// Calendar

bool IsLeapYear(int year) {
    // 2024 and 2000 are leap years, 1900 is not.
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// Gives 0 for a month outside 1 to 12, so no day can fit in it.
int DaysInMonth(int year, int month) {
    static constexpr int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12)
        return 0;
    return month == 2 && IsLeapYear(year) ? 29 : days[month - 1];
}

// Writes dayNumber only on success. 31 December 1899 gives 1 and 1 January 1970 gives 25569.
bool TryEncodeDate(int year, int month, int day, double& dayNumber) {
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
        day > DaysInMonth(year, month))
        return false;
    dayNumber = static_cast<double>(
        DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) +
        UnixEpochDayNumber);
    return true;
}

// Accepts neither 24:00 nor a second of 60. The time is summed as whole milliseconds and divided
// once, which keeps rounding to a single step: 06:00 is 21600000 / 86400000 = 0.25.
bool TryEncodeTime(int hour, int minute, int second, int millisecond, double& timeOfDay) {
    if (hour < 0 || hour >= 24 || minute < 0 || minute >= 60 || second < 0 || second >= 60 ||
        millisecond < 0 || millisecond >= 1000)
        return false;
    const std::int64_t ms =
        ((static_cast<std::int64_t>(hour) * 60 + minute) * 60 + second) * 1000 + millisecond;
    timeOfDay = static_cast<double>(ms) / static_cast<double>(MillisecondsPerDay);
    return true;
}

bool TryEncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                       int millisecond, double& dateTime) {
    double date = 0;
    double time = 0;
    if (!TryEncodeDate(year, month, day, date) ||
        !TryEncodeTime(hour, minute, second, millisecond, time))
        return false;
    // Before day 0 the time moves the number away from zero. 29 December 1899 at 18:00 is day -1
    // and time 0.75, so -1.75; adding would give -0.25, which splits as day 0 at 06:00.
    dateTime = date < 0 ? date - time : date + time;
    return true;
}

bool TrySplitDateTime(double dateTime, std::int64_t& day, std::int64_t& millisecondOfDay) {
    if (!std::isfinite(dateTime) || std::fabs(dateTime) > 1e12)
        return false;
    const TExtended x = dateTime;
    std::int64_t d = 0;
    std::int64_t ms = 0;
    if (x >= 0) {
        // The whole number is rounded to milliseconds before it is divided, so a carry reaches the
        // day: 1.9999999999 becomes 172800000 ms, which is day 2 at 00:00 and not day 1 at 24:00.
        const std::int64_t total = RoundHalfAway(x * MillisecondsPerDay);
        d = total / MillisecondsPerDay;
        ms = total % MillisecondsPerDay;
    } else {
        // Before the epoch the fraction counts away from zero: -1.25 is day -1 at 06:00.
        const TExtended whole = std::trunc(x);
        d = static_cast<std::int64_t>(whole);
        ms = RoundHalfAway(std::fabs(x - whole) * MillisecondsPerDay);
        // Rounding can fill up the day here too: -1.9999999999 is the very end of day -1 and
        // becomes day 0 at 00:00.
        if (ms >= MillisecondsPerDay) {
            ms -= MillisecondsPerDay;
            d += 1;
        }
    }
    day = d;
    millisecondOfDay = ms;
    return true;
}

// Cuts the fraction off instead of rounding to milliseconds. For 1.9999999999 this gives the date
// of day 1, while TryDecodeDateTime gives day 2.
bool TryDecodeDate(double dateTime, int& year, int& month, int& day) {
    if (!std::isfinite(dateTime))
        return false;
    const double whole = std::trunc(dateTime);
    if (whole < static_cast<double>(MinDayNumber) || whole > static_cast<double>(MaxDayNumber))
        return false;
    CivilFromDays(static_cast<std::int64_t>(whole) - UnixEpochDayNumber, year, month, day);
    return true;
}

// Has no way to report failure: a value that cannot be split decodes as midnight. The split keeps
// the milliseconds below one day, so the hour stays within 0 to 23.
void DecodeTime(double dateTime, int& hour, int& minute, int& second, int& millisecond) {
    std::int64_t day = 0;
    std::int64_t ms = 0;
    if (!TrySplitDateTime(dateTime, day, ms))
        ms = 0;
    millisecond = static_cast<int>(ms % 1000);
    second = static_cast<int>(ms / 1000 % 60);
    minute = static_cast<int>(ms / 60000 % 60);
    hour = static_cast<int>(ms / 3600000);
}

// Takes date and time from one split, so a time that rounds up to midnight also moves the date.
// The outputs are written only on success.
bool TryDecodeDateTime(double dateTime, int& year, int& month, int& day, int& hour, int& minute,
                       int& second, int& millisecond) {
    std::int64_t dayNumber = 0;
    std::int64_t ms = 0;
    if (!TrySplitDateTime(dateTime, dayNumber, ms) || dayNumber < MinDayNumber ||
        dayNumber > MaxDayNumber)
        return false;
    CivilFromDays(dayNumber - UnixEpochDayNumber, year, month, day);
    millisecond = static_cast<int>(ms % 1000);
    second = static_cast<int>(ms / 1000 % 60);
    minute = static_cast<int>(ms / 60000 % 60);
    hour = static_cast<int>(ms / 3600000);
    return true;
}

// Sunday is 1, Saturday is 7, and 0 means the value cannot be used. The second "+ 7" is needed
// because a C++ remainder keeps the sign: for day -8, (-8 + 6) % 7 is -2, which becomes 5 and
// gives 6, a Friday.
int DayOfWeek(double dateTime) {
    if (!std::isfinite(dateTime) || std::fabs(dateTime) > 1e12)
        return 0;
    const auto day = static_cast<std::int64_t>(std::trunc(dateTime));
    // Day 0 (30 December 1899) was a Saturday.
    return static_cast<int>(((day + 6) % 7 + 7) % 7) + 1;
}

int CurrentYearUTC() {
    const auto now = std::chrono::system_clock::now();
    // Counts days from 1970-01-01, which is what CivilFromDays expects, so no epoch shift is
    // applied. Around New Year the UTC year can differ from the local one.
    const auto days = std::chrono::floor<std::chrono::days>(now).time_since_epoch().count();
    int year = 0;
    int month = 0;
    int day = 0;
    CivilFromDays(days, year, month, day);
    return year;
}

// ---------------------------------------------------------------------------------------------
// Tokenizers

void TStringTokenizer::SetText(const std::string& text) {
    m_Text = text;
    m_Position = 1;
    // A length of 0 makes Next return false until First has read a token.
    m_Length = 0;
    m_TokenKind = 0;
    m_TokenText.clear();
    m_History.clear();
}

// Positions start at 1. Past the end the token text stays empty; for an invalid token the result
// is false as well, but its text and length remain. ExpandFormat relies on that difference, and
// Next can still step over the invalid token.
bool TStringTokenizer::ReadAt(std::size_t position) {
    m_Position = position;
    m_TokenKind = 0;
    m_TokenText.clear();
    m_Length = 0;
    if (position < 1 || position > m_Text.size())
        return false;
    int kind = 0;
    std::string text;
    m_Length = ReadToken(position, kind, text);
    m_TokenKind = kind;
    m_TokenText = std::move(text);
    return m_Length > 0 && m_TokenKind != 0;
}

bool TStringTokenizer::First() {
    m_History.clear();
    return ReadAt(1);
}

bool TStringTokenizer::Next() {
    if (m_Length == 0)
        return false;
    // The position is remembered before moving, also when the step runs past the end, so Prior
    // then returns to the last token. After that end the length is 0 and further calls add
    // nothing.
    m_History.push_back(m_Position);
    return ReadAt(m_Position + m_Length);
}

// Token lengths vary, so the way back cannot be computed from the text and comes from the
// remembered positions.
bool TStringTokenizer::Prior() {
    if (m_History.empty())
        return false;
    const std::size_t position = m_History.back();
    m_History.pop_back();
    return ReadAt(position);
}

std::size_t TDateTimeFormatTokenizer::ReadToken(std::size_t position, int& kind,
                                                std::string& text) {
    const std::string& s = Text();
    const std::size_t i = position - 1;
    const char c = s[i];
    const char lower = LowerAscii(c);
    if (std::string_view("cdmyhnszt").find(lower) != std::string_view::npos) {
        // Letters count without regard to case, so "Mm" is one run of two.
        std::size_t run = 1;
        while (i + run < s.size() && LowerAscii(s[i + run]) == lower)
            ++run;
        text = s.substr(i, run);
        using K = TDateTimeTokenKind;
        K k = K::None;
        switch (lower) {
        case 'c':
            k = run == 1 ? K::C : K::None;
            break;
        case 'd':
            // Steps through the enumerators by run length. The kinds for d, m and s must therefore
            // stay consecutive and in order of length in the enum.
            k = run <= 7 ? static_cast<K>(static_cast<int>(K::D) + static_cast<int>(run) - 1)
                         : K::None;
            break;
        case 'm':
            k = run <= 4 ? static_cast<K>(static_cast<int>(K::M) + static_cast<int>(run) - 1)
                         : K::None;
            break;
        case 'y':
            // A run of one or three gives None. The run length is still returned, which leaves the
            // text in place as the mark of an invalid token.
            k = run == 2 ? K::YY : run == 4 ? K::YYYY : K::None;
            break;
        case 'h':
            k = run == 1 ? K::H : run == 2 ? K::HH : K::None;
            break;
        case 'n':
            k = run == 1 ? K::N : run == 2 ? K::NN : K::None;
            break;
        case 's':
            k = run <= 5 ? static_cast<K>(static_cast<int>(K::S) + static_cast<int>(run) - 1)
                         : K::None;
            break;
        case 'z':
            k = run == 1 ? K::Z : run == 3 ? K::ZZZ : K::None;
            break;
        case 't':
            k = run == 1 ? K::T : run == 2 ? K::TT : K::None;
            break;
        default:
            break;
        }
        kind = static_cast<int>(k);
        return run;
    }
    if (lower == 'a') {
        // An "a" that starts none of these three falls through and becomes a literal. The token
        // keeps the spelling of the format, which FormatToken uses when it writes "am/pm" and
        // "a/p".
        for (const auto& [pattern, k] :
             {std::pair<std::string_view, TDateTimeTokenKind>{"am/pm", TDateTimeTokenKind::AmPm},
              {"ampm", TDateTimeTokenKind::AmPmSystem},
              {"a/p", TDateTimeTokenKind::AP}}) {
            if (StartsWithNoCase(s, i, pattern)) {
                text = s.substr(i, pattern.size());
                kind = static_cast<int>(k);
                return pattern.size();
            }
        }
    }
    if (c == '/' || c == ':' || c == '?') {
        kind = static_cast<int>(c == '/'   ? TDateTimeTokenKind::DateSep
                                : c == ':' ? TDateTimeTokenKind::TimeSep
                                           : TDateTimeTokenKind::AnyChar);
        text = std::string(1, c);
        return 1;
    }
    kind = static_cast<int>(TDateTimeTokenKind::Literal);
    if (c == '"' || c == '\'') {
        // The other quote character is plain text inside the quotes. For "at" in quotes the text
        // is at and the length 4, both quotes included. A missing closing quote makes the rest of
        // the format literal.
        const std::size_t close = s.find(c, i + 1);
        if (close == std::string::npos) {
            text = s.substr(i + 1);
            return s.size() - i;
        }
        text = s.substr(i + 1, close - i - 1);
        return close - i + 1;
    }
    // One whole character per token, so a multi-byte character is not split. The minimum covers a
    // character that is cut off by the end of the text.
    const std::size_t length = std::min(Utf8Length(static_cast<unsigned char>(c)), s.size() - i);
    text = s.substr(i, length);
    return length;
}

// ---------------------------------------------------------------------------------------------
// TDateTimeStringConvertor

TDateTimeStringConvertor::TDateTimeStringConvertor()
    : m_Settings(UserDateTimeSettings()), m_Value(std::numeric_limits<double>::quiet_NaN()) {}

// The value starts as NaN, so the convertor is not valid until a value or a readable text has been
// set.
TDateTimeStringConvertor::TDateTimeStringConvertor(const std::string& format,
                                                   const TDateTimeFormatSettings& settings)
    : m_Settings(settings), m_Value(std::numeric_limits<double>::quiet_NaN()) {
    SetFormat(format);
}

void TDateTimeStringConvertor::SetSettings(const TDateTimeFormatSettings& settings) {
    m_Settings = settings;
    // Works from the source format because the normalised one already has the former settings
    // expanded into it. With "ddddd" as source, new settings bring in their own short date format.
    Renormalise();
    if (m_FormatValid)
        BuildText();
}

void TDateTimeStringConvertor::SetLocale(std::uint32_t localeId) {
    SetSettings(DateTimeSettingsForLocale(localeId));
}

// The value is left alone, also when the format is invalid, so a later valid format shows it
// again.
void TDateTimeStringConvertor::SetFormat(const std::string& format) {
    m_FormatSource = format;
    Renormalise();
    if (m_FormatValid) {
        BuildText();
    } else {
        m_Text.clear();
        m_Valid = false;
    }
}

// Turns the source format into the token list, decides which m tokens mean minutes, and then
// checks the tokens and spells out the normalised format. It depends on both the source format and
// the settings, so it has to run after a change of either.
void TDateTimeStringConvertor::Renormalise() {
    m_Tokens.clear();
    m_Format.clear();
    m_HasAmPm = false;
    m_FormatValid = ExpandFormat(m_FormatSource, m_Settings, 0, m_Tokens) && !m_Tokens.empty();
    // m and mm after an hour token (with only separators between) are minutes.
    for (std::size_t i = 0; i < m_Tokens.size(); ++i) {
        auto& token = m_Tokens[i];
        if (token.Kind != TDateTimeTokenKind::M && token.Kind != TDateTimeTokenKind::MM)
            continue;
        // Looks back over separators for an hour. In "dd/mm hh:mm" the first mm follows a day and
        // stays the month; the second follows HH and a time separator and becomes minutes.
        std::size_t j = i;
        while (j > 0 && IsSeparatorKind(m_Tokens[j - 1].Kind))
            --j;
        if (j > 0 && IsHourKind(m_Tokens[j - 1].Kind)) {
            const bool two = token.Kind == TDateTimeTokenKind::MM;
            token.Kind = two ? TDateTimeTokenKind::NN : TDateTimeTokenKind::N;
            // The text changes along with the kind, so the normalised format says "nn" and means
            // minutes wherever it is read.
            token.Text = two ? "nn" : "n";
        }
    }
    for (const auto& token : m_Tokens) {
        if (token.Kind == TDateTimeTokenKind::None || !TokenSupported(token.Kind))
            m_FormatValid = false;
        if (token.Kind == TDateTimeTokenKind::AmPm || token.Kind == TDateTimeTokenKind::AP ||
            token.Kind == TDateTimeTokenKind::AmPmSystem)
            m_HasAmPm = true;
        m_Format +=
            token.Kind == TDateTimeTokenKind::Literal ? QuoteLiteral(token.Text) : token.Text;
    }
    // Without tokens neither reading nor writing can act on part of an invalid format.
    if (!m_FormatValid)
        m_Tokens.clear();
}

// Keeps the text as given even when it does not read; only Valid and the value tell the outcome.
// Each token takes its part and moves the position on, and the first one that does not fit ends
// the reading.
void TDateTimeStringConvertor::SetText(const std::string& text) {
    m_Text = text;
    m_Valid = false;
    if (!m_FormatValid)
        return;
    ClearFields();
    std::size_t position = 0;
    for (const auto& token : m_Tokens)
        if (!ParseToken(token, position)) {
            m_Value = std::numeric_limits<double>::quiet_NaN();
            return;
        }
    m_Valid = Encode();
    if (!m_Valid)
        m_Value = std::numeric_limits<double>::quiet_NaN();
}

void TDateTimeStringConvertor::SetValue(double value) {
    m_Value = value;
    BuildText();
}

double TDateTimeStringConvertor::GetValue() const {
    return m_Value;
}

// A value that is not finite, or lies outside the years 1 to 9999, leaves Have false. The text is
// then written without fields and the convertor is not valid.
void TDateTimeStringConvertor::BuildText() {
    m_Out = TOutFields{};
    std::int64_t day = 0;
    std::int64_t ms = 0;
    if (TrySplitDateTime(m_Value, day, ms) && day >= MinDayNumber && day <= MaxDayNumber) {
        m_Out.Have = true;
        m_Out.DayNumber = day;
        CivilFromDays(day - UnixEpochDayNumber, m_Out.Year, m_Out.Month, m_Out.Day);
        // Within the checked range this is 1 to 7, so FormatToken can subtract 1 for its index
        // into the day names.
        m_Out.DayOfWeek = DayOfWeek(static_cast<double>(day));
        m_Out.Millisecond = static_cast<int>(ms % 1000);
        m_Out.Second = static_cast<int>(ms / 1000 % 60);
        m_Out.Minute = static_cast<int>(ms / 60000 % 60);
        m_Out.Hour = static_cast<int>(ms / 3600000);
        // Milliseconds to picoseconds, the unit of TimeOfDay that both convertors share.
        m_Out.TimeOfDay = ms * 1'000'000'000LL;
    }
    WriteTokens();
}

// The common last step of both BuildText versions, which fill m_Out first. Validity after writing
// depends on whether there was a value to write.
void TDateTimeStringConvertor::WriteTokens() {
    m_Text.clear();
    if (!m_FormatValid) {
        m_Valid = false;
        return;
    }
    for (const auto& token : m_Tokens)
        m_Text += FormatToken(token);
    m_Valid = m_Out.Have;
}

std::string TDateTimeStringConvertor::FormatToken(const TDateTimeFormatToken& token) {
    using K = TDateTimeTokenKind;
    if (!m_Out.Have)
        return "NAN";
    const TOutFields& o = m_Out;
    switch (token.Kind) {
    case K::D:
        return PaddedNumber(o.Day, 1);
    case K::DD:
        return PaddedNumber(o.Day, 2);
    case K::DDD:
        return m_Settings.ShortDayNames[static_cast<std::size_t>(o.DayOfWeek - 1)];
    case K::DDDD:
        return m_Settings.LongDayNames[static_cast<std::size_t>(o.DayOfWeek - 1)];
    case K::DayNumber:
        return PaddedNumber(o.DayNumber, 1);
    case K::M:
        return PaddedNumber(o.Month, 1);
    case K::MM:
        return PaddedNumber(o.Month, 2);
    case K::MMM:
        return m_Settings.ShortMonthNames[static_cast<std::size_t>(o.Month - 1)];
    case K::MMMM:
        return m_Settings.LongMonthNames[static_cast<std::size_t>(o.Month - 1)];
    case K::YY:
        // 2005 gives "05".
        return PaddedNumber(o.Year % 100, 2);
    case K::YYYY:
        return PaddedNumber(o.Year, 4);
    case K::H:
    case K::HH: {
        // Only a format with an AM/PM token uses the shorter hours: 15 becomes 3, and noon stays
        // 12.
        const int hour = m_HasAmPm && o.Hour > 12 ? o.Hour - 12 : o.Hour;
        return PaddedNumber(hour, token.Kind == K::H ? 1 : 2);
    }
    case K::N:
        return PaddedNumber(o.Minute, 1);
    case K::NN:
        return PaddedNumber(o.Minute, 2);
    case K::S:
        return PaddedNumber(o.Second, 1);
    case K::SS:
        return PaddedNumber(o.Second, 2);
    case K::Z:
        return PaddedNumber(o.Millisecond, 1);
    case K::ZZZ:
        return PaddedNumber(o.Millisecond, 3);
    case K::AmPm:
    case K::AP: {
        // The format's own text, so the case follows the format: "am/pm" writes "am".
        const std::size_t slash = token.Text.find('/');
        return o.Hour < 12 ? token.Text.substr(0, slash) : token.Text.substr(slash + 1);
    }
    case K::AmPmSystem:
        return o.Hour < 12 ? m_Settings.TimeAMString : m_Settings.TimePMString;
    case K::DateSep:
        return m_Settings.DateSeparator;
    case K::TimeSep:
        return m_Settings.TimeSeparator;
    case K::AnyChar:
        return "?";
    case K::Literal:
        return token.Text;
    default:
        return std::string();
    }
}

// Refuses the fraction-second tokens, which only the derived convertor reads and writes. The
// comparison relies on the enum order: a kind placed after Literal is refused.
bool TDateTimeStringConvertor::TokenSupported(TDateTimeTokenKind kind) const {
    return kind != TDateTimeTokenKind::None && !IsFractionSecondKind(kind) &&
           static_cast<int>(kind) <= static_cast<int>(TDateTimeTokenKind::Literal);
}

void TDateTimeStringConvertor::ClearFields() {
    m_Fields = TFields{};
}

bool TDateTimeStringConvertor::Encode() {
    // Works on a copy, so the fields keep what was read. 3 PM becomes 15, while 12 PM and hours
    // already above 12 stay as they are.
    TFields f = m_Fields;
    if (f.PM && f.Hour < 12)
        f.Hour += 12;
    double value = 0;
    if (!TryEncodeDateTime(f.Year, f.Month, f.Day, f.Hour, f.Minute, f.Second, f.Millisecond,
                           value)) {
        // A format with only a time leaves the date fields at 0, which is no valid date; the value
        // is then the time alone, so "06:00" gives 0.25. Once a date field has been read, an
        // incomplete or impossible date is a failure.
        if (f.Year != 0 || f.Month != 0 || f.Day != 0)
            return false;
        if (!TryEncodeTime(f.Hour, f.Minute, f.Second, f.Millisecond, value))
            return false;
    }
    // A day number token counts on top of the rest: day number 2 with 06:00 gives 2.25.
    value += f.ExtraDays;
    m_Value = value;
    return true;
}

// Takes as many characters as allowed, so "d" followed directly by "m" reads "123" as 12 and 3. A
// leading plus counts towards the width: "+5" fills a two-digit field and gives 5. The position
// moves only on success.
bool TDateTimeStringConvertor::ReadNumber(std::size_t& position, std::size_t minDigits,
                                          std::size_t maxDigits, int& value) const {
    std::size_t end = position;
    while (end < m_Text.size() && end - position < maxDigits &&
           (m_Text[end] == '+' || (m_Text[end] >= '0' && m_Text[end] <= '9')))
        ++end;
    if (end - position < minDigits)
        return false;
    std::size_t i = position;
    if (i < end && m_Text[i] == '+')
        ++i;
    if (i == end)
        return false;
    long number = 0;
    for (; i < end; ++i) {
        if (m_Text[i] < '0' || m_Text[i] > '9')
            return false;
        number = number * 10 + (m_Text[i] - '0');
    }
    // Only a five-digit field can get this far. With five digits as the widest request, the sum
    // cannot overflow a long.
    if (number > 65535)
        return false;
    value = static_cast<int>(number);
    position = end;
    return true;
}

// Returns the 1-based index, which is directly the month number, and 0 when no name fits. The
// first fitting name in list order wins.
int TDateTimeStringConvertor::ReadName(std::size_t& position, const std::string* names,
                                       std::size_t count) const {
    for (std::size_t i = 0; i < count; ++i) {
        // An empty name would match everywhere, so it is skipped.
        if (!names[i].empty() && StartsWithNoCase(m_Text, position, names[i])) {
            position += names[i].size();
            return static_cast<int>(i) + 1;
        }
    }
    return 0;
}

// Ignores ASCII case and leaves the position alone on a miss, which lets ParseToken try AM and
// then PM at the same place.
bool TDateTimeStringConvertor::ReadLiteral(std::size_t& position,
                                           const std::string& literal) const {
    if (!StartsWithNoCase(m_Text, position, literal))
        return false;
    position += literal.size();
    return true;
}

// Places the two digits in the century of the reference year, and one century later when that lies
// further back than the window allows. With reference year 2024, "30" is 2030 and "99" is 2099;
// the century before is not chosen. A reference year of 0 means the current UTC year.
int TDateTimeStringConvertor::YearFromTwoDigits(int twoDigits) const {
    const int current = m_ReferenceYear != 0 ? m_ReferenceYear : CurrentYearUTC();
    int year = current - current % 100 + twoDigits;
    if (current - year > TwoDigitYearCenturyWindow)
        year += 100;
    return year;
}

bool TDateTimeStringConvertor::ParseToken(const TDateTimeFormatToken& token,
                                          std::size_t& position) {
    using K = TDateTimeTokenKind;
    TFields& f = m_Fields;
    int number = 0;
    switch (token.Kind) {
    case K::D:
    case K::DD:
        // "d" takes one or two digits, "dd" exactly two: "5" reads with the first and fails with
        // the second. Month, hour, minute and second follow the same scheme.
        return ReadNumber(position, token.Kind == K::D ? 1 : 2, 2, f.Day);
    case K::DDD:
        f.DayOfWeek = ReadName(position, m_Settings.ShortDayNames.data(), 7);
        return f.DayOfWeek != 0;
    case K::DDDD:
        f.DayOfWeek = ReadName(position, m_Settings.LongDayNames.data(), 7);
        return f.DayOfWeek != 0;
    case K::DayNumber:
        return ReadNumber(position, 1, 5, f.ExtraDays);
    case K::M:
    case K::MM:
        return ReadNumber(position, token.Kind == K::M ? 1 : 2, 2, f.Month);
    case K::MMM:
        f.Month = ReadName(position, m_Settings.ShortMonthNames.data(), 12);
        return f.Month != 0;
    case K::MMMM:
        f.Month = ReadName(position, m_Settings.LongMonthNames.data(), 12);
        return f.Month != 0;
    case K::YY:
        if (!ReadNumber(position, 2, 2, number))
            return false;
        f.Year = YearFromTwoDigits(number);
        return true;
    case K::YYYY:
        return ReadNumber(position, 4, 4, f.Year);
    case K::H:
    case K::HH:
        return ReadNumber(position, token.Kind == K::H ? 1 : 2, 2, f.Hour);
    case K::N:
    case K::NN:
        return ReadNumber(position, token.Kind == K::N ? 1 : 2, 2, f.Minute);
    case K::S:
    case K::SS:
        return ReadNumber(position, token.Kind == K::S ? 1 : 2, 2, f.Second);
    case K::Z:
    case K::ZZZ:
        return ReadNumber(position, token.Kind == K::Z ? 1 : 3, 3, f.Millisecond);
    case K::AmPm:
        // AM needs no field of its own, as PM is cleared before each reading. The returns below
        // set PM and yield true in one expression.
        if (ReadLiteral(position, "AM"))
            return true;
        if (ReadLiteral(position, "PM"))
            return f.PM = true;
        return false;
    case K::AP:
        if (ReadLiteral(position, "A"))
            return true;
        if (ReadLiteral(position, "P"))
            return f.PM = true;
        return false;
    case K::AmPmSystem:
        // An empty string would fit at every position, so it must not be tried as a marker.
        if (!m_Settings.TimeAMString.empty() && ReadLiteral(position, m_Settings.TimeAMString))
            return true;
        if (!m_Settings.TimePMString.empty() && ReadLiteral(position, m_Settings.TimePMString))
            return f.PM = true;
        return false;
    case K::DateSep:
        return ReadLiteral(position, m_Settings.DateSeparator);
    case K::TimeSep:
        return ReadLiteral(position, m_Settings.TimeSeparator);
    case K::AnyChar:
        if (position >= m_Text.size())
            return false;
        // Skips one whole UTF-8 character, whatever it is, and does not run past a character cut
        // off at the end.
        position += std::min(Utf8Length(static_cast<unsigned char>(m_Text[position])),
                             m_Text.size() - position);
        return true;
    case K::Literal:
        return ReadLiteral(position, token.Text);
    default:
        return false;
    }
}

// ---------------------------------------------------------------------------------------------
// THPDateTimeStringConvertor

THPDateTimeStringConvertor::THPDateTimeStringConvertor() = default;

// Sets the format here and not through the base constructor: while that runs, calls reach the
// base's own TokenSupported, which refuses the fraction-second tokens. The settings go first
// because expanding the format uses them.
THPDateTimeStringConvertor::THPDateTimeStringConvertor(const std::string& format,
                                                       const TDateTimeFormatSettings& settings) {
    m_Settings = settings;
    SetFormat(format);
}

IHPDateTimePtr THPDateTimeStringConvertor::HPValue() const {
    return CloneHPDateTime(m_HPValue);
}

// Null means no value. m_Value is kept in step as the double form of the same instant, with NaN
// for none.
void THPDateTimeStringConvertor::SetHPValue(const IHPDateTime* value) {
    m_HPValue = value ? MakeHPDateTime(*value) : nullptr;
    m_Value = m_HPValue ? m_HPValue->AsDateTime() : std::numeric_limits<double>::quiet_NaN();
    BuildText();
}

void THPDateTimeStringConvertor::SetFractionDigits(int digits) {
    // Picoseconds have 12 decimals, so more digits cannot be filled. Zero or a negative number
    // selects the variable form, which writes up to the maximum number of digits and drops
    // trailing zeros.
    m_FractionDigits = std::min(digits, 12);
    BuildText();
}

void THPDateTimeStringConvertor::SetMaxFractionDigits(int digits) {
    m_MaxFractionDigits = std::clamp(digits, 0, 12);
    BuildText();
}

void THPDateTimeStringConvertor::SetValue(double value) {
    // A number that is not finite or is too large gives no high-precision value, and GetValue then
    // answers NaN whatever m_Value holds.
    m_HPValue = std::isfinite(value) && std::fabs(value) <= 1e12 ? MakeHPDateTime(value) : nullptr;
    m_Value = value;
    BuildText();
}

double THPDateTimeStringConvertor::GetValue() const {
    return m_HPValue ? m_HPValue->AsDateTime() : std::numeric_limits<double>::quiet_NaN();
}

// Same task as in the base, but from the picosecond value. The time is rounded in integers first
// and split into fields afterwards.
void THPDateTimeStringConvertor::BuildText() {
    m_Out = TOutFields{};
    if (m_HPValue) {
        bool fractionTokens = false;
        for (const auto& token : m_Tokens)
            fractionTokens = fractionTokens || IsFractionSecondKind(token.Kind);
        // Round the time once to what is written, so that every token shows the same instant
        // (59.9999999999 s written with 9 digits becomes the next minute, not "60").
        const int digits = !fractionTokens        ? 3
                           : m_FractionDigits > 0 ? m_FractionDigits
                                                  : m_MaxFractionDigits;
        // The last written digit in picoseconds: 1000000000 for 3 digits, 1 for 12.
        std::int64_t unit = 1;
        for (int i = digits; i < 12; ++i)
            unit *= 10;
        std::int64_t day = static_cast<std::int64_t>(m_HPValue->Day());
        // Rounds half up to a multiple of the unit. With 3 digits, 1.2345 s plus half a
        // millisecond is 1.235 s, which is already a multiple and stays.
        std::int64_t tod = (m_HPValue->TimeOfDay() + unit / 2) / unit * unit;
        // 23:59:59.9996 with 3 digits rounds to a full day and must become 00:00 of the next one.
        // The range check comes after this, since the carry can pass the last allowed day.
        if (tod >= PicosecondsPerDay) {
            tod -= PicosecondsPerDay;
            day += 1;
        }
        if (day >= MinDayNumber && day <= MaxDayNumber) {
            m_Out.Have = true;
            m_Out.DayNumber = day;
            CivilFromDays(day - UnixEpochDayNumber, m_Out.Year, m_Out.Month, m_Out.Day);
            m_Out.DayOfWeek = DayOfWeek(static_cast<double>(day));
            m_Out.TimeOfDay = tod;
            const std::int64_t ms = tod / 1'000'000'000LL;
            m_Out.Millisecond = static_cast<int>(ms % 1000);
            m_Out.Second = static_cast<int>(ms / 1000 % 60);
            m_Out.Minute = static_cast<int>(ms / 60000 % 60);
            m_Out.Hour = static_cast<int>(ms / 3600000);
        }
    }
    WriteTokens();
}

std::string THPDateTimeStringConvertor::FormatToken(const TDateTimeFormatToken& token) {
    if (!IsFractionSecondKind(token.Kind))
        return TDateTimeStringConvertor::FormatToken(token);
    if (!m_Out.Have)
        return "0";
    // "sssss" counts seconds since midnight, the two shorter forms count seconds within the
    // minute.
    const std::int64_t picoseconds = token.Kind == TDateTimeTokenKind::SSSSS
                                         ? m_Out.TimeOfDay
                                         : m_Out.TimeOfDay % (60 * PicosecondsPerSecond);
    std::string text = PaddedNumber(picoseconds / PicosecondsPerSecond,
                                    token.Kind == TDateTimeTokenKind::SSSS ? 2 : 1);
    // Padded to 12 digits so that leading zeros of the fraction survive; 50 ms is "050000000000".
    std::string fraction = PaddedNumber(picoseconds % PicosecondsPerSecond, 12);
    if (m_FractionDigits > 0) {
        // Cutting is enough here, because BuildText has already rounded to this number of digits.
        // With 3 fixed digits, 5.25 s under "ssss" gives "05.250"; in the variable form it gives
        // "05.25" when at least 2 digits are allowed.
        fraction.resize(static_cast<std::size_t>(m_FractionDigits));
    } else {
        fraction.resize(static_cast<std::size_t>(m_MaxFractionDigits));
        while (!fraction.empty() && fraction.back() == '0')
            fraction.pop_back();
    }
    // When no digits are left the decimal separator is dropped too, so a whole second is written
    // as a plain number.
    if (!fraction.empty())
        text += m_Settings.DecimalSeparator + fraction;
    return text;
}

bool THPDateTimeStringConvertor::TokenSupported(TDateTimeTokenKind kind) const {
    return kind != TDateTimeTokenKind::None &&
           static_cast<int>(kind) <= static_cast<int>(TDateTimeTokenKind::Literal);
}

void THPDateTimeStringConvertor::ClearFields() {
    TDateTimeStringConvertor::ClearFields();
    m_HPValue = nullptr; // a text that does not read leaves no value behind
    m_SecondsRead = 0;
    m_HaveSecondsRead = false;
}

bool THPDateTimeStringConvertor::Encode() {
    // The exact seconds are kept apart in m_SecondsRead. Clearing the fields lets the base encode
    // only down to the minute, so the seconds are not counted twice.
    if (m_HaveSecondsRead) {
        m_Fields.Second = 0;
        m_Fields.Millisecond = 0;
    }
    if (!TDateTimeStringConvertor::Encode()) {
        m_HPValue = nullptr;
        return false;
    }
    const THPDateTime whole(m_Value);
    // Adds the seconds in integer picoseconds, which a double of days could not hold exactly.
    // ParseToken has limited them to less than 60 s, so together with hour and minute they stay
    // within the day.
    m_HPValue = MakeHPDateTime(whole.Day(), whole.TimeOfDay() + m_SecondsRead);
    // The base has stored the value without these seconds, so it is replaced.
    m_Value = m_HPValue->AsDateTime();
    return true;
}

bool THPDateTimeStringConvertor::ParseToken(const TDateTimeFormatToken& token,
                                            std::size_t& position) {
    if (!IsFractionSecondKind(token.Kind))
        return TDateTimeStringConvertor::ParseToken(token, position);
    // A decimal number with the settings' separator, read exactly into picoseconds.
    std::size_t i = position;
    std::int64_t whole = 0;
    std::size_t wholeDigits = 0;
    while (i < m_Text.size() && m_Text[i] >= '0' && m_Text[i] <= '9') {
        // Stops growing at seven digits, so a long row of digits cannot overflow; the check
        // further down refuses anything that reached a million. Leading zeros do no harm.
        if (whole < 1'000'000)
            whole = whole * 10 + (m_Text[i] - '0');
        ++wholeDigits;
        ++i;
    }
    if (wholeDigits == 0)
        return false;
    std::int64_t fraction = 0;
    const std::string& separator = m_Settings.DecimalSeparator;
    // The separator is taken only when a digit follows. Otherwise it stays in the text for the
    // next token, as in "5, " with a comma as decimal separator.
    if (!separator.empty() && m_Text.compare(i, separator.size(), separator) == 0 &&
        i + separator.size() < m_Text.size() && m_Text[i + separator.size()] >= '0' &&
        m_Text[i + separator.size()] <= '9') {
        i += separator.size();
        std::int64_t scale = PicosecondsPerSecond;
        bool roundUp = false;
        std::size_t fractionDigits = 0;
        while (i < m_Text.size() && m_Text[i] >= '0' && m_Text[i] <= '9') {
            const int digit = m_Text[i] - '0';
            if (fractionDigits < 12) {
                // The first decimal is worth a tenth of a second, and so on down to one
                // picosecond: "25" adds 200000000000 and 50000000000.
                scale /= 10;
                fraction += digit * scale;
            } else if (fractionDigits == 12) {
                // The 13th digit only decides the rounding; later ones are skipped.
                roundUp = digit >= 5;
            }
            ++fractionDigits;
            ++i;
        }
        if (roundUp)
            ++fraction;
    }
    const std::int64_t limit =
        token.Kind == TDateTimeTokenKind::SSSSS ? PicosecondsPerDay : 60 * PicosecondsPerSecond;
    if (whole >= 1'000'000)
        return false;
    // Checked against the limit after rounding, because the carry can complete a second:
    // 59.9999999999995 becomes 60 s and is refused.
    const std::int64_t picoseconds = whole * PicosecondsPerSecond + fraction;
    if (picoseconds >= limit)
        return false;
    // Seconds since midnight also set the hour and minute: 3661.5 gives 1 hour, 1 minute and 1.5 s
    // left over.
    if (token.Kind == TDateTimeTokenKind::SSSSS) {
        m_Fields.Hour = static_cast<int>(picoseconds / (3600 * PicosecondsPerSecond));
        m_Fields.Minute = static_cast<int>(picoseconds / (60 * PicosecondsPerSecond) % 60);
        m_SecondsRead = picoseconds % (60 * PicosecondsPerSecond);
    } else {
        m_SecondsRead = picoseconds;
    }
    m_HaveSecondsRead = true;
    // Moved only now, so a failed token leaves the caller's position where it was.
    position = i;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Free functions

bool IsDateTimeText(const std::string& text, const std::string& format, std::uint32_t localeId) {
    // Takes the text as it is. TextToDateTime trims blanks first, so a text with leading blanks
    // can fail here and still convert there.
    TDateTimeStringConvertor convertor(format, DateTimeSettingsForLocale(localeId));
    convertor.SetText(text);
    return convertor.Valid();
}

double TextToDateTime(const std::string& text, const std::string& format, std::uint32_t localeId) {
    double value = 0;
    if (!TryTextToDateTime(TrimBlanks(text), format, localeId, value))
        throw EDateTimeConvertError("Invalid date/time string format");
    return value;
}

// Leaves value untouched on failure and does not trim; trimming is done by the throwing variant
// before it calls this.
bool TryTextToDateTime(const std::string& text, const std::string& format, std::uint32_t localeId,
                       double& value) {
    TDateTimeStringConvertor convertor(format, DateTimeSettingsForLocale(localeId));
    convertor.SetText(text);
    if (!convertor.Valid())
        return false;
    value = convertor.GetValue();
    return true;
}

// An invalid format does not raise but gives an empty string.
std::string DateTimeToText(const std::string& format, std::uint32_t localeId, double value) {
    TDateTimeStringConvertor convertor(format, DateTimeSettingsForLocale(localeId));
    convertor.SetValue(value);
    return convertor.Text();
}

std::string HPDateTimeToText(const std::string& format, const IHPDateTime* value,
                             const TDateTimeFormatSettings& settings, int fractionDigits) {
    THPDateTimeStringConvertor convertor(format, settings);
    // Each setter rewrites the text, so the final text reflects both the digits and the value.
    convertor.SetFractionDigits(fractionDigits);
    convertor.SetHPValue(value);
    return convertor.Text();
}

// Trims the text, and reports a text or format that does not read with a null pointer instead of
// an exception.
IHPDateTimePtr TextToHPDateTime(const std::string& text, const std::string& format,
                                const TDateTimeFormatSettings& settings) {
    THPDateTimeStringConvertor convertor(format, settings);
    convertor.SetText(TrimBlanks(text));
    return convertor.Valid() ? convertor.HPValue() : nullptr;
}

} // namespace kestrel::common
