// The number and date texts of kestrel-tool.

#include "tools/kestrel-tool/ToolTexts.h"

#include "common/uDateTime.h"

#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace kestrel::tool {

// Builds the texts the commands print, from printf formats, doubles, day numbers, second counts
// and high-precision stamps. The functions keep no state between calls. Those that print a full
// date-time first split their value into a day and a time of day, have the day decoded by common,
// and hand the fields to CalendarText, so the layout is set in one place. When the day cannot be
// decoded they return an empty string, which a caller has to expect.
std::string FormatText(const char* format, ...) {
    std::va_list values;
    va_start(values, format);
    // The measuring pass uses up values, so the writing pass needs a copy taken before it.
    std::va_list again;
    va_copy(again, values);
    // With no buffer, vsnprintf only returns the length it would write, without the terminator; a
    // negative result, an error, ends as an empty text.
    const int length = std::vsnprintf(nullptr, 0, format, values);
    va_end(values);
    std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    if (length > 0)
        std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    return text;
}

std::string Digits(double value) {
    char buffer[64];
    // to_chars writes no terminating null, so the string is built from the end pointer it returns.
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 17);
    return std::string(buffer, result.ptr);
}

std::string ShortestText(double value) {
    if (!std::isfinite(value))
        return "-";
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

std::string CalendarText(int year, int month, int day, int hour, int minute, int second) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", year, month, day, hour,
                  minute, second);
    return buffer;
}

std::string DateText(double dayNumber) {
    int y = 0, m = 0, d = 0;
    if (!common::TryDecodeDate(dayNumber, y, m, d))
        return {};
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", y, m, d);
    return buffer;
}

std::string TimeText(double dayNumber, bool withMilliseconds) {
    int h = 0, n = 0, s = 0, z = 0;
    common::DecodeTime(dayNumber, h, n, s, z);
    char buffer[32];
    if (withMilliseconds && z != 0)
        std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d.%03d", h, n, s, z);
    else
        std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d", h, n, s);
    return buffer;
}

std::string DateTimeText(double dayNumber) {
    int y = 0, mo = 0, d = 0, h = 0, n = 0, s = 0, z = 0;
    if (!common::TryDecodeDateTime(dayNumber, y, mo, d, h, n, s, z))
        return {};
    std::string text = CalendarText(y, mo, d, h, n, s);
    if (z != 0) {
        char buffer[8];
        std::snprintf(buffer, sizeof buffer, ".%03d", z);
        text += buffer;
    }
    return text;
}

std::string SecondsDateTimeText(std::int64_t seconds) {
    // Division in C++ rounds towards zero, so negative counts are rounded down by hand to keep
    // inDay within 0 to 86399. For -1 the day is -((1 + 86399) / 86400) = -1 and inDay is -1 +
    // 86400 = 86399, that is 23:59:59 of the day before.
    const std::int64_t day = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
    const std::int64_t inDay = seconds - day * 86400;
    int year = 0, month = 0, dayOfMonth = 0;
    if (!common::TryDecodeDate(static_cast<double>(day), year, month, dayOfMonth))
        return {};
    return CalendarText(year, month, dayOfMonth, static_cast<int>(inDay / 3600),
                        static_cast<int>(inDay / 60 % 60), static_cast<int>(inDay % 60));
}

std::string StampText(const common::IHPDateTimePtr& stamp) {
    int y = 0, m = 0, d = 0;
    if (!stamp || !common::TryDecodeDate(stamp->Day(), y, m, d))
        return {};
    const std::int64_t seconds = stamp->TimeOfDay() / common::PicosecondsPerSecond;
    const std::int64_t fraction = stamp->TimeOfDay() % common::PicosecondsPerSecond;
    std::string text =
        CalendarText(y, m, d, static_cast<int>(seconds / 3600), static_cast<int>(seconds / 60 % 60),
                     static_cast<int>(seconds % 60));
    if (fraction > 0) {
        char buffer[32];
        // The fraction is padded to 12 digits because it counts picoseconds: 500000000000 gives
        // ".500000000000", trimmed to ".5". As fraction is above 0, a digit other than 0 stops the
        // trimming before the point.
        std::snprintf(buffer, sizeof buffer, ".%012lld", static_cast<long long>(fraction));
        std::string digits = buffer;
        while (digits.back() == '0')
            digits.pop_back();
        text += digits;
    }
    return text;
}

} // namespace kestrel::tool
