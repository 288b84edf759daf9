#include "common/uHPDateTime.h"

#include "common/uDateTime.h"
#include "common/uMath.h"

#include <cmath>

namespace kestrel::common {

namespace {

// Day numbers stay far inside the range in which a double holds whole numbers exactly; moving a
// stamp beyond this is an overflow rather than a silent loss of days.
constexpr double MaxDayMagnitude = 1e12;

void CheckDay(double day) {
    if (!(std::fabs(day) <= MaxDayMagnitude))
        throw EOverflow("Floating point overflow: day number out of range");
}

// Two second counts within one day are equal when they differ by no more than
// max(1e-16, 1e-16 x the smaller magnitude).
bool SecondsEqual(TExtended a, TExtended b) {
    const TExtended smaller = std::fmin(std::fabs(a), std::fabs(b));
    const TExtended tolerance = std::fmax(1e-16L, 1e-16L * smaller);
    return std::fabs(a - b) <= tolerance;
}

} // namespace

THPDateTime::THPDateTime() = default;

THPDateTime::THPDateTime(double dateTime) {
    SetDateTime(dateTime);
}

THPDateTime::THPDateTime(const IHPDateTime& other, TExtended addSeconds) {
    Assign(&other);
    if (addSeconds != 0)
        AddSeconds(addSeconds);
}

THPDateTime::THPDateTime(double day, std::int64_t timeOfDay) {
    CheckFinite(day, "day number");
    day = std::trunc(day);
    day += static_cast<double>(timeOfDay / PicosecondsPerDay);
    timeOfDay %= PicosecondsPerDay;
    if (timeOfDay < 0) {
        timeOfDay += PicosecondsPerDay;
        day -= 1;
    }
    CheckDay(day);
    m_Day = day;
    m_TimeOfDay = timeOfDay;
}

double THPDateTime::AsDateTime() const {
    const TExtended fraction = Seconds() / SecondsPerDay;
    // Before the epoch the double convention counts the time of day away from zero.
    return static_cast<double>(m_Day < 0 ? m_Day - fraction : m_Day + fraction);
}

TExtended THPDateTime::Seconds() const {
    return static_cast<TExtended>(m_TimeOfDay) / static_cast<TExtended>(PicosecondsPerSecond);
}

std::string THPDateTime::ToText() const {
    return HPDateTimeToText(m_FormatText, this, UserDateTimeSettings(), -1);
}

void THPDateTime::ParseText(const std::string& text) const {
    if (!TextToHPDateTime(text, m_FormatText, UserDateTimeSettings()))
        throw EDateTimeConvertError("Invalid date/time string format");
}

void THPDateTime::SetSeconds(TExtended seconds) {
    CheckFinite(seconds, "seconds");
    const std::int64_t picoseconds =
        RoundHalfAway(seconds * static_cast<TExtended>(PicosecondsPerSecond));
    // A value outside the day is carried into the day number, so that the order of two stamps
    // (day first, then time) stays right.
    const THPDateTime normalised(m_Day, picoseconds);
    m_Day = normalised.m_Day;
    m_TimeOfDay = normalised.m_TimeOfDay;
}

void THPDateTime::SetDateTime(double dateTime) {
    std::int64_t day = 0;
    std::int64_t milliseconds = 0;
    if (!TrySplitDateTime(dateTime, day, milliseconds)) {
        CheckFinite(dateTime, "date-time");
        throw EOverflow("Floating point overflow: date-time out of range");
    }
    m_Day = static_cast<double>(day);
    const int ms = static_cast<int>(milliseconds % 1000);
    const std::int64_t wholeSeconds = milliseconds / 1000;
    SetTime(static_cast<int>(wholeSeconds / 3600), static_cast<int>(wholeSeconds / 60 % 60),
            static_cast<TExtended>(wholeSeconds % 60) + static_cast<TExtended>(ms) / 1000.0L);
}

void THPDateTime::AddSeconds(TExtended seconds) {
    CheckFinite(seconds, "seconds");
    // The whole days go to the day number, the rest (strictly inside one day either way) to the
    // time of day; one correction step then brings the time of day back into range.
    const TExtended rest = std::fmod(seconds, static_cast<TExtended>(SecondsPerDay));
    const TExtended days = std::round((seconds - rest) / SecondsPerDay);
    if (std::fabs(days) > MaxDayMagnitude)
        throw EOverflow("Floating point overflow: time stamp moved out of range");
    double day = m_Day + static_cast<double>(days);
    std::int64_t timeOfDay =
        m_TimeOfDay + RoundHalfAway(rest * static_cast<TExtended>(PicosecondsPerSecond));
    if (timeOfDay >= PicosecondsPerDay) {
        day += 1;
        timeOfDay -= PicosecondsPerDay;
    } else if (timeOfDay < 0) {
        day -= 1;
        timeOfDay += PicosecondsPerDay;
    }
    CheckDay(day);
    m_Day = day;
    m_TimeOfDay = timeOfDay;
}

void THPDateTime::AddTime(std::uint16_t hours, std::uint16_t minutes, TExtended seconds) {
    AddSeconds(static_cast<TExtended>(hours) * 3600 + static_cast<TExtended>(minutes) * 60 +
               seconds);
}

void THPDateTime::AddDayTime(std::uint16_t days, std::uint16_t hours, std::uint16_t minutes,
                             TExtended seconds) {
    AddSeconds(static_cast<TExtended>(days) * SecondsPerDay + static_cast<TExtended>(hours) * 3600 +
               static_cast<TExtended>(minutes) * 60 + seconds);
}

void THPDateTime::Assign(const IHPDateTime* other) {
    if (other == nullptr)
        throw EDateTimeConvertError("Cannot assign a Nil to a THPDateTime");
    // The picoseconds are copied exactly; they equal the other's Seconds x 10^12 rounded.
    const THPDateTime copy(other->Day(), other->TimeOfDay());
    m_Day = copy.m_Day;
    m_TimeOfDay = copy.m_TimeOfDay;
}

bool THPDateTime::Compare(const IHPDateTime& other, THPCompareOperator op) const {
    int order = 0; // -1 self earlier, 0 equal, 1 self later
    if (m_Day != other.Day()) {
        order = m_Day < other.Day() ? -1 : 1;
    } else {
        const TExtended a = Seconds();
        const TExtended b = other.Seconds();
        if (!SecondsEqual(a, b))
            order = a < b ? -1 : 1;
    }
    switch (op) {
    case THPCompareOperator::Equal:
        return order == 0;
    case THPCompareOperator::NotEqual:
        return order != 0;
    case THPCompareOperator::Less:
        return order < 0;
    case THPCompareOperator::LessOrEqual:
        return order <= 0;
    case THPCompareOperator::Greater:
        return order > 0;
    case THPCompareOperator::GreaterOrEqual:
        return order >= 0;
    }
    throw EInvalidOp("Operation not supported");
}

bool THPDateTime::CompareDateTime(THPCompareOperator op, double dateTime) const {
    return Compare(THPDateTime(dateTime), op);
}

TExtended THPDateTime::SecondsSince(const IHPDateTime& other) const {
    const TExtended days = static_cast<TExtended>(m_Day) - static_cast<TExtended>(other.Day());
    const std::int64_t picoseconds = m_TimeOfDay - other.TimeOfDay();
    return days * SecondsPerDay +
           static_cast<TExtended>(picoseconds) / static_cast<TExtended>(PicosecondsPerSecond);
}

TExtended THPDateTime::SecondsSinceDateTime(double dateTime) const {
    return SecondsSince(THPDateTime(dateTime));
}

void THPDateTime::SetTime(int hours, int minutes, TExtended seconds) {
    SetSeconds(static_cast<TExtended>(hours) * 3600 + static_cast<TExtended>(minutes) * 60 +
               seconds);
}

IHPDateTimePtr MakeHPDateTime(double dateTime) {
    return std::make_shared<THPDateTime>(dateTime);
}

IHPDateTimePtr MakeHPDateTime(const IHPDateTime& other, TExtended addSeconds) {
    return std::make_shared<THPDateTime>(other, addSeconds);
}

IHPDateTimePtr MakeHPDateTime(double day, std::int64_t timeOfDay) {
    return std::make_shared<THPDateTime>(day, timeOfDay);
}

IHPDateTimePtr CloneHPDateTime(const IHPDateTimePtr& source) {
    if (!source)
        return nullptr;
    return std::make_shared<THPDateTime>(*source);
}

} // namespace kestrel::common
