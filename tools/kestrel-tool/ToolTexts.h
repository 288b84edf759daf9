#pragma once
// The number and date texts that the kestrel-tool commands print: locale-free numbers and
// "yyyy-mm-ddThh:mm:ss" date-times, one way of writing each for every command.

#include "common/uHPDateTime.h"

#include <cstdint>
#include <string>

namespace kestrel::tool {

// printf's text of format and the values, as a string (the text writers build their output
// with it and write it at once).
[[gnu::format(printf, 1, 2)]] std::string FormatText(const char* format, ...);

// 17 significant digits, '.' whatever the locale ("0.10000000000000001"): the numbers that
// filter and signal print, which read back to the same double.
std::string Digits(double value);

// The shortest text that reads back to the same double, with '.' whatever the locale; "-" when
// the value is not finite.
std::string ShortestText(double value);

// "2024-01-01T23:00:00": the one layout of the date-times below.
std::string CalendarText(int year, int month, int day, int hour, int minute, int second);

// The date of a day number (days since 1899-12-30) as "yyyy-mm-dd"; empty when it is no
// calendar date.
std::string DateText(double dayNumber);

// The time of day of a day number as "hh:mm:ss", with ".zzz" when withMilliseconds and the
// milliseconds are not 0.
std::string TimeText(double dayNumber, bool withMilliseconds);

// A day number as "yyyy-mm-ddThh:mm:ss", with ".zzz" when the milliseconds are not 0; empty
// when its day is no calendar date.
std::string DateTimeText(double dayNumber);

// A whole number of seconds since 1899-12-30 as "yyyy-mm-ddThh:mm:ss"; empty when its day is
// no calendar date.
std::string SecondsDateTimeText(std::int64_t seconds);

// A high-precision time stamp as "yyyy-mm-ddThh:mm:ss" with the fraction of the second (to the
// picosecond, without trailing zeros); empty when the stamp is missing or its day is not a
// calendar date.
std::string StampText(const common::IHPDateTimePtr& stamp);

} // namespace kestrel::tool
