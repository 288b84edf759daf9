#pragma once
// Calendar arithmetic on double day numbers and the date-time text converters.
//
// Day numbers: whole days since 30 December 1899 (day 0); the fraction is the time of day. For
// days before the epoch the fraction counts away from zero (-1.25 is 29 December 1899, 06:00),
// as the double date-time convention has it. Years 1 to 9999 of the proleptic Gregorian
// calendar are supported. The format settings are either fixed tables (English (United States),
// locale id 1033, and Dutch (Netherlands), 1043), which make a text independent of the
// machine, or those of the user's default locale (locale id 0, and where no settings are
// given). Nothing depends on the time zone: the "current year" of the two-digit-year rule comes
// from the UTC clock unless a reference year is set.
//
// Format texts are made of tokens: runs of one letter (d, m, y, h, n, s, z, t, c; any case),
// "AM/PM", "A/P", "AMPM", the separators "/" and ":", "?" (any one character when reading),
// quoted texts and single other characters (literals, compared without regard to case). Examples:
// "dd.mm.yy", "hh.nn.ss", "dd?mm?yyyy", "dd-mmm-yyyy", "dd.mmm.yyyy hh:nn:ssss".

#include "common/uHPDateTime.h"
#include "common/uLocale.h"
#include "common/udRoot.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrel::common {

// ---------------------------------------------------------------------------------------------
// Format settings

struct TDateTimeFormatSettings {
    std::array<std::string, 12> ShortMonthNames; // January first
    std::array<std::string, 12> LongMonthNames;
    std::array<std::string, 7> ShortDayNames; // Sunday first
    std::array<std::string, 7> LongDayNames;
    std::string ShortDateFormat;
    std::string LongDateFormat;
    std::string ShortTimeFormat;
    std::string LongTimeFormat;
    std::string DateSeparator = "/";
    std::string TimeSeparator = ":";
    std::string DecimalSeparator = ".";
    std::string TimeAMString = "AM";
    std::string TimePMString = "PM";
};

// The date-time part of the general locale settings (common/uLocale.h). Their date and time
// patterns read the same way here (letters in any case, "AMPM").
TDateTimeFormatSettings DateTimeSettingsFrom(const TFormatSettings& settings);

// Locale ids: (sublanguage << 10) | primary language, sort id 0.
inline constexpr std::uint32_t LocaleIdEnglishUS = 1033;
inline constexpr std::uint32_t LocaleIdDutch = 1043;
// The two-digit-year window: a year read from "yy" lies at most this many years before the
// current (or reference) year.
inline constexpr int TwoDigitYearCenturyWindow = 50;

const TDateTimeFormatSettings& EnglishDateTimeSettings();
const TDateTimeFormatSettings& DutchDateTimeSettings();
// The settings of a locale id: 1033 English (United States) and 1043 Dutch (Netherlands) are
// fixed; 0 is the user's default locale (common/uLocale.h, read from the environment on every
// call), and so is any other id, as LocaleSettings has it. Texts that must not depend on the
// machine (the EDF header fields) pass 1033.
TDateTimeFormatSettings DateTimeSettingsForLocale(std::uint32_t localeId);
// The user's default locale (locale id 0).
TDateTimeFormatSettings UserDateTimeSettings();

// ---------------------------------------------------------------------------------------------
// Calendar arithmetic

[[nodiscard]] bool IsLeapYear(int year);
[[nodiscard]] int DaysInMonth(int year, int month); // 0 for a month outside 1..12
// Day number of a date; false for an impossible date (year outside 1..9999, 31 April, ...).
[[nodiscard]] bool TryEncodeDate(int year, int month, int day, double& dayNumber);
// Fraction of a day; false unless 0 <= hour < 24, minute and second < 60, millisecond < 1000.
[[nodiscard]] bool TryEncodeTime(int hour, int minute, int second, int millisecond,
                                 double& timeOfDay);
// Date plus time in the double convention (time subtracted for days before the epoch).
[[nodiscard]] bool TryEncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                                     int millisecond, double& dateTime);
// Calendar date of the whole-day part of a day number; false when it is outside years 1..9999
// or not finite.
[[nodiscard]] bool TryDecodeDate(double dateTime, int& year, int& month, int& day);
// Time of day of a day number, to the nearest millisecond; a time that rounds up to a full day
// reads as 00:00:00.000 (it belongs to the next day, see TryDecodeDateTime).
void DecodeTime(double dateTime, int& hour, int& minute, int& second, int& millisecond);
// Date and time together, rounded to the nearest millisecond with the carry into the next day.
[[nodiscard]] bool TryDecodeDateTime(double dateTime, int& year, int& month, int& day, int& hour,
                                     int& minute, int& second, int& millisecond);
// Splits a day number into the whole day and the milliseconds of the day (nearest millisecond,
// carry into the next day). False when it is not finite or too large.
[[nodiscard]] bool TrySplitDateTime(double dateTime, std::int64_t& day,
                                    std::int64_t& millisecondOfDay);
// 1 = Sunday ... 7 = Saturday.
[[nodiscard]] int DayOfWeek(double dateTime);
// The current year by the UTC clock.
[[nodiscard]] int CurrentYearUTC();

// ---------------------------------------------------------------------------------------------
// Format tokens

enum class TDateTimeTokenKind : int {
    None = 0,        // invalid
    C = 1,           // short date, blank, long time
    D = 2,           // day 1..31
    DD = 3,          // day, two digits
    DDD = 4,         // short day name
    DDDD = 5,        // long day name
    DDDDD = 6,       // short date format
    DDDDDD = 7,      // long date format
    DayNumber = 8,   // ddddddd: the day number as an integer
    M = 9,           // month (minutes after an hour token)
    MM = 10,         // month, two digits
    MMM = 11,        // short month name
    MMMM = 12,       // long month name
    YY = 13,         // two-digit year
    YYYY = 14,       // four-digit year
    H = 15,          // hour
    HH = 16,         // hour, two digits
    N = 17,          // minute
    NN = 18,         // minute, two digits
    S = 19,          // second
    SS = 20,         // second, two digits
    SSS = 21,        // seconds within the minute with fraction (high-precision converter only)
    SSSS = 22,       // as SSS, at least two integer digits
    SSSSS = 23,      // seconds of the day with fraction
    Z = 24,          // millisecond
    ZZZ = 25,        // millisecond, three digits
    T = 26,          // short time format
    TT = 27,         // long time format
    AmPm = 28,       // "AM/PM"
    AP = 29,         // "A/P"
    AmPmSystem = 30, // "AMPM": the settings' morning/afternoon texts
    DateSep = 31,    // "/"
    TimeSep = 32,    // ":"
    AnyChar = 33,    // "?"
    Literal = 34,    // quoted text or any other single character
};

// A text read token by token. Positions are 1-based; Token() is the current token.
class TCustomTokenizer {
public:
    virtual ~TCustomTokenizer() = default;
    // Go to the first token / back one token / to the next token; false when no valid token
    // could be read there (or, for Prior, when there is no earlier token).
    virtual bool First() = 0;
    virtual bool Prior() = 0;
    virtual bool Next() = 0;
};

class TStringTokenizer : public TCustomTokenizer {
public:
    const std::string& Text() const { return m_Text; }
    void SetText(const std::string& text);
    std::size_t Position() const { return m_Position; } // start of the current token, 1-based
    int TokenKind() const { return m_TokenKind; }
    const std::string& TokenText() const { return m_TokenText; }

    bool First() override;
    bool Prior() override;
    bool Next() override;

protected:
    // Reads the token starting at position (1-based, within the text): sets kind and text and
    // returns the number of characters it takes (0 when nothing can be read).
    virtual std::size_t ReadToken(std::size_t position, int& kind, std::string& text) = 0;

private:
    bool ReadAt(std::size_t position);

    std::string m_Text;
    std::size_t m_Position = 1;
    std::size_t m_Length = 0;
    int m_TokenKind = 0;
    std::string m_TokenText;
    std::vector<std::size_t> m_History; // start positions of the tokens before the current one
};

// Tokens of date-time formats; a literal token's text is given without its quotes.
class TDateTimeFormatTokenizer : public TStringTokenizer {
protected:
    std::size_t ReadToken(std::size_t position, int& kind, std::string& text) override;
};

struct TDateTimeFormatToken {
    TDateTimeTokenKind Kind = TDateTimeTokenKind::None;
    std::string Text; // the format text of the token; a literal's text without quotes
};

// ---------------------------------------------------------------------------------------------
// Converters

// Converts between texts and double day numbers with one format. Conversions never throw:
// Valid() tells whether the last one succeeded. Characters after the last token of the format
// are not examined when reading.
class TDateTimeStringConvertor {
public:
    // Settings omitted: those of the user's default locale at creation.
    TDateTimeStringConvertor();
    explicit TDateTimeStringConvertor(
        const std::string& format,
        const TDateTimeFormatSettings& settings = UserDateTimeSettings());
    virtual ~TDateTimeStringConvertor() = default;

    const TDateTimeFormatSettings& Settings() const { return m_Settings; }
    void SetSettings(const TDateTimeFormatSettings& settings);
    void SetLocale(std::uint32_t localeId);

    // The normalised format (expanded, minutes after hours written as n).
    const std::string& Format() const { return m_Format; }
    void SetFormat(const std::string& format);
    // Whether the format is valid for this converter.
    bool FormatValid() const { return m_FormatValid; }
    const std::vector<TDateTimeFormatToken>& FormatTokens() const { return m_Tokens; }

    // Year that the two-digit-year rule counts from; 0 (the default) = the current UTC year.
    int ReferenceYear() const { return m_ReferenceYear; }
    void SetReferenceYear(int year) { m_ReferenceYear = year; }

    const std::string& Text() const { return m_Text; }
    virtual void SetText(const std::string& text);
    virtual void SetValue(double value);
    // The value, or not-a-number when there is none.
    virtual double GetValue() const;
    bool Valid() const { return m_Valid; }

protected:
    struct TFields {
        int Year = 0, Month = 0, Day = 0, DayOfWeek = 0;
        int Hour = 0, Minute = 0, Second = 0, Millisecond = 0;
        int ExtraDays = 0;
        bool PM = false;
    };
    // The value being written, decoded (Have false when there is none).
    struct TOutFields {
        bool Have = false;
        std::int64_t DayNumber = 0;
        int Year = 0, Month = 0, Day = 0, DayOfWeek = 0;
        int Hour = 0, Minute = 0, Second = 0, Millisecond = 0;
        std::int64_t TimeOfDay = 0; // picoseconds
    };

    // Writes the current value into Text (empty and not valid when the format is invalid).
    virtual void BuildText();
    // Writes every token from m_Out into the text.
    void WriteTokens();
    virtual std::string FormatToken(const TDateTimeFormatToken& token);
    virtual bool TokenSupported(TDateTimeTokenKind kind) const;
    virtual void ClearFields();
    // Encodes the fields read into the value; false for an impossible date or time.
    virtual bool Encode();
    // Reads one token at position (0-based) of the text and advances position; false when the
    // text does not fit the token.
    virtual bool ParseToken(const TDateTimeFormatToken& token, std::size_t& position);

    // Whether the format has an AM/PM token (hours are then written 0..12).
    bool HasAmPm() const { return m_HasAmPm; }
    // Reads an unsigned number of minDigits..maxDigits characters from "+0123456789".
    bool ReadNumber(std::size_t& position, std::size_t minDigits, std::size_t maxDigits,
                    int& value) const;
    // Matches one of the names without regard to case (first match in order wins); returns the
    // 1-based index or 0.
    int ReadName(std::size_t& position, const std::string* names, std::size_t count) const;
    bool ReadLiteral(std::size_t& position, const std::string& literal) const;
    int YearFromTwoDigits(int twoDigits) const;
    void Renormalise();

    TDateTimeFormatSettings m_Settings;
    std::string m_FormatSource;
    std::string m_Format;
    std::vector<TDateTimeFormatToken> m_Tokens;
    bool m_FormatValid = false;
    bool m_HasAmPm = false;
    std::string m_Text;
    double m_Value;
    bool m_Valid = false;
    int m_ReferenceYear = 0;
    TFields m_Fields;
    TOutFields m_Out;
};

// Writes and reads THPDateTime values, adding the fractional-second tokens sss, ssss, sssss.
class THPDateTimeStringConvertor : public TDateTimeStringConvertor {
public:
    THPDateTimeStringConvertor();
    explicit THPDateTimeStringConvertor(
        const std::string& format,
        const TDateTimeFormatSettings& settings = UserDateTimeSettings());

    // The value as a time stamp (null when there is none). Setting one stores a copy.
    IHPDateTimePtr HPValue() const;
    void SetHPValue(const IHPDateTime* value);

    // Fraction digits written by the sss tokens: <= 0 as many as needed up to
    // MaxFractionDigits, > 0 exactly that many (at most 12).
    int FractionDigits() const { return m_FractionDigits; }
    void SetFractionDigits(int digits);
    int MaxFractionDigits() const { return m_MaxFractionDigits; }
    void SetMaxFractionDigits(int digits);

    void SetValue(double value) override;
    double GetValue() const override;

protected:
    void BuildText() override;
    std::string FormatToken(const TDateTimeFormatToken& token) override;
    bool TokenSupported(TDateTimeTokenKind kind) const override;
    void ClearFields() override;
    bool Encode() override;
    bool ParseToken(const TDateTimeFormatToken& token, std::size_t& position) override;

private:
    IHPDateTimePtr m_HPValue;
    IHPDateTimePtr m_Written;       // the value rounded to the digits written, during BuildText
    std::int64_t m_SecondsRead = 0; // picoseconds read by the sss tokens
    bool m_HaveSecondsRead = false;
    int m_FractionDigits = -1;
    int m_MaxFractionDigits = 9;
};

// ---------------------------------------------------------------------------------------------
// Conversions on a temporary converter (locale id 0 = the user's default locale; 1033 for
// English (United States) whatever the machine).

[[nodiscard]] bool IsDateTimeText(const std::string& text, const std::string& format,
                                  std::uint32_t localeId = 0);
// Blanks around the text are removed first. Throws EDateTimeConvertError "Invalid date/time
// string format" when the text does not fit.
double TextToDateTime(const std::string& text, const std::string& format,
                      std::uint32_t localeId = 0);
// value is written only on success.
[[nodiscard]] bool TryTextToDateTime(const std::string& text, const std::string& format,
                                     std::uint32_t localeId, double& value);
std::string DateTimeToText(const std::string& format, std::uint32_t localeId, double value);
// fractionDigits as THPDateTimeStringConvertor::SetFractionDigits; a null value writes "NAN"
// for each token.
std::string HPDateTimeToText(const std::string& format, const IHPDateTime* value,
                             const TDateTimeFormatSettings& settings, int fractionDigits = -1);
// Reads a text (blanks around it removed) into a new time stamp with full fractional-second
// precision; null when it does not fit.
[[nodiscard]] IHPDateTimePtr
TextToHPDateTime(const std::string& text, const std::string& format,
                 const TDateTimeFormatSettings& settings = UserDateTimeSettings());

} // namespace kestrel::common
