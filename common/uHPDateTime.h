#pragma once
// High-precision time stamps: a calendar day plus the time within that day as an exact count of
// picoseconds.
//
// Day numbers follow the usual double date-time convention: whole days since 30 December 1899
// (day 0), the fraction of a double being the time of day. Day 1 is 31 December 1899, day -1 is
// 29 December 1899. None of this depends on the process time zone or locale.
//
// Time stamps are shared objects: holders keep an IHPDateTimePtr (reference-counted, the count
// is atomic) and the object goes with the last reference. Holders that need a value nobody else
// can change keep their own copy (CloneHPDateTime).

#include "common/udRoot.h"

#include <cstdint>
#include <memory>
#include <string>

namespace kestrel::common {

class IHPDateTime;
using IHPDateTimePtr = std::shared_ptr<IHPDateTime>;

// Picoseconds in one second and in one day.
inline constexpr std::int64_t PicosecondsPerSecond = 1'000'000'000'000LL;
inline constexpr std::int64_t PicosecondsPerDay = 86'400LL * PicosecondsPerSecond;
inline constexpr std::int64_t SecondsPerDay = 86'400;

// The format ToText uses on a new time stamp.
inline constexpr const char* DefaultHPDateTimeFormat = "dd.mmm.yyyy hh:nn:ssss";

// Operator codes of IHPDateTime::Compare (self against the other).
enum class THPCompareOperator : int {
    Equal = 14,
    NotEqual = 15,
    Less = 16,
    LessOrEqual = 17,
    Greater = 18,
    GreaterOrEqual = 19,
};

// Errors of the date-time conversions: a text that does not fit its format, a missing source in
// Assign. Compare with an unknown operator code throws EInvalidOp "Operation not supported".
class EDateTimeConvertError : public EConvertError {
public:
    using EConvertError::EConvertError;
};

class IHPDateTime {
public:
    virtual ~IHPDateTime() = default;

    // The day number (always integral) and the picoseconds since the start of that day
    // (0 <= TimeOfDay < PicosecondsPerDay after every operation that adds time).
    virtual double Day() const = 0;
    virtual std::int64_t TimeOfDay() const = 0;

    // Day + Seconds / 86400 as a double date-time (for a negative day the time is subtracted, as
    // the double convention counts the fraction away from zero there).
    virtual double AsDateTime() const = 0;
    // Seconds since the start of Day, in extended precision.
    virtual TExtended Seconds() const = 0;
    // The text of this stamp in FormatText, with the settings of the user's default locale
    // (month names, separators, the decimal separator of the seconds) and as many fraction
    // digits as needed (at most 9).
    virtual std::string ToText() const = 0;
    // Reads the text with FormatText and the user's default locale, as ToText writes it; throws
    // EDateTimeConvertError "Invalid date/time string format" when it does not fit. Nothing is
    // stored.
    virtual void ParseText(const std::string& text) const = 0;
    // TimeOfDay := seconds x 10^12 rounded half away from zero; Day unchanged. Throws EMathError
    // for a value that is not finite or does not fit.
    virtual void SetSeconds(TExtended seconds) = 0;
    // Day := whole days of the value; the time of day is kept to whole milliseconds. A time that
    // rounds to a full day moves to the next day.
    virtual void SetDateTime(double dateTime) = 0;
    // Moves the stamp by a number of seconds of any sign, keeping TimeOfDay in range.
    virtual void AddSeconds(TExtended seconds) = 0;
    virtual void AddTime(std::uint16_t hours, std::uint16_t minutes, TExtended seconds) = 0;
    virtual void AddDayTime(std::uint16_t days, std::uint16_t hours, std::uint16_t minutes,
                            TExtended seconds) = 0;
    // Copies day and time of the other; throws EDateTimeConvertError "Cannot assign a Nil to a
    // THPDateTime" when it is missing.
    virtual void Assign(const IHPDateTime* other) = 0;
    // Ordered by Day, then by Seconds; two Seconds count as equal when they differ by no more than
    // max(1e-16, 1e-16 x the smaller magnitude). Throws EInvalidOp "Operation not supported" for
    // an operator code outside 14 to 19.
    virtual bool Compare(const IHPDateTime& other, THPCompareOperator op) const = 0;
    virtual bool CompareDateTime(THPCompareOperator op, double dateTime) const = 0;
    // Seconds from the other stamp to this one (positive when this one is later).
    virtual TExtended SecondsSince(const IHPDateTime& other) const = 0;
    virtual TExtended SecondsSinceDateTime(double dateTime) const = 0;
    // SetSeconds(hours x 3600 + minutes x 60 + seconds).
    virtual void SetTime(int hours, int minutes, TExtended seconds) = 0;

    virtual const std::string& FormatText() const = 0;
    virtual void SetFormatText(const std::string& format) = 0;
};

class THPDateTime final : public IHPDateTime {
public:
    // Day 0 (30 December 1899), 00:00.
    THPDateTime();
    explicit THPDateTime(double dateTime);
    // A copy of other, optionally moved by a number of seconds.
    explicit THPDateTime(const IHPDateTime& other, TExtended addSeconds = 0);
    // An exact stamp: day number (integral) and picoseconds within the day, normalised into range.
    THPDateTime(double day, std::int64_t timeOfDay);

    double Day() const override { return m_Day; }
    std::int64_t TimeOfDay() const override { return m_TimeOfDay; }
    double AsDateTime() const override;
    TExtended Seconds() const override;
    std::string ToText() const override;
    void ParseText(const std::string& text) const override;
    void SetSeconds(TExtended seconds) override;
    void SetDateTime(double dateTime) override;
    void AddSeconds(TExtended seconds) override;
    void AddTime(std::uint16_t hours, std::uint16_t minutes, TExtended seconds) override;
    void AddDayTime(std::uint16_t days, std::uint16_t hours, std::uint16_t minutes,
                    TExtended seconds) override;
    void Assign(const IHPDateTime* other) override;
    bool Compare(const IHPDateTime& other, THPCompareOperator op) const override;
    bool CompareDateTime(THPCompareOperator op, double dateTime) const override;
    TExtended SecondsSince(const IHPDateTime& other) const override;
    TExtended SecondsSinceDateTime(double dateTime) const override;
    void SetTime(int hours, int minutes, TExtended seconds) override;
    const std::string& FormatText() const override { return m_FormatText; }
    void SetFormatText(const std::string& format) override { m_FormatText = format; }

private:
    double m_Day = 0;
    std::int64_t m_TimeOfDay = 0;
    std::string m_FormatText = DefaultHPDateTimeFormat;
};

// New shared time stamps.
IHPDateTimePtr MakeHPDateTime(double dateTime = 0);
IHPDateTimePtr MakeHPDateTime(const IHPDateTime& other, TExtended addSeconds = 0);
IHPDateTimePtr MakeHPDateTime(double day, std::int64_t timeOfDay);
// An independent copy, or null for null.
IHPDateTimePtr CloneHPDateTime(const IHPDateTimePtr& source);

} // namespace kestrel::common
