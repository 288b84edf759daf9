/*
 * Formats values by printf-like rules, collects error messages in a list that threads may share,
 * and puts exceptions and system errors into words. Format parses the format text and hands each
 * argument to FormatInteger, FormatReal or straight to Pad, which does the filling to width for
 * all of them; FormatReal passes finite %g values on to FloatToGeneralText. Arguments carry their
 * own kind, and a mismatch throws EConvertError instead of misreading memory. TErrorMessage guards
 * its entries and flag with one lock per object, and AddCurrentException feeds it from inside a
 * catch handler.
 */
#include "common/udRoot.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <locale.h>
#include <new>
#include <string.h>
#include <system_error>

namespace kestrel::common {

namespace detail {

// One parsed conversion, filled by Format from left to right and then only read by the formatting
// functions.
struct TFormatSpec {
    bool LeftAlign = false;
    bool PlusSign = false;
    bool SpaceSign = false;
    bool ZeroPad = false;
    bool Alternate = false;
    int Width = 0;
    int Precision = -1; // -1: none given
    char Conversion = 0;
};

// Never returns, which lets callers use it in branches that would otherwise have to yield a value.
[[noreturn]] void InvalidFormat(std::string_view format) {
    throw EConvertError("Format '" + std::string(format) +
                        "' invalid or incompatible with argument");
}

// Pads body (whose sign or prefix, if any, is in the first prefixLength characters) to the
// width of spec.
std::string Pad(std::string body, std::size_t prefixLength, const TFormatSpec& spec,
                bool allowZeroPad) {
    // Width counts bytes. The body "-5" with prefix length 1, width 5 and zero padding becomes
    // "-0005"; without zero padding it becomes "   -5".
    const std::size_t width = spec.Width > 0 ? static_cast<std::size_t>(spec.Width) : 0;
    if (body.size() >= width)
        return body;
    const std::size_t fill = width - body.size();
    // Left alignment is tested first and so overrides zero padding, since zeros at the end would
    // change a number's value.
    if (spec.LeftAlign)
        return body + std::string(fill, ' ');
    if (spec.ZeroPad && allowZeroPad)
        return body.insert(prefixLength, fill, '0');
    return std::string(fill, ' ') + body;
}

// Works on sign and magnitude, not on the two's complement bits: -255 with %x gives "-ff".
std::string FormatInteger(bool negative, unsigned long long magnitude, const TFormatSpec& spec) {
    int base = 10;
    bool upper = false;
    switch (spec.Conversion) {
    case 'x':
        base = 16;
        break;
    case 'X':
        base = 16;
        upper = true;
        break;
    case 'o':
        base = 8;
        break;
    default:
        break;
    }
    // A 64-bit value needs at most 22 digits in octal, the longest base used here, so the
    // conversion cannot run out of room and its error code is not looked at.
    char digits[72];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, magnitude, base);
    std::string text(digits, end);
    if (upper)
        for (char& c : text)
            if (c >= 'a' && c <= 'f')
                c = static_cast<char>(c - 'a' + 'A');
    // For integers the precision is a minimum number of digits: 7 with %.3d gives "007", and 0
    // with %.0d gives no digits at all.
    if (spec.Precision >= 0) {
        if (spec.Precision == 0 && magnitude == 0)
            text.clear();
        else if (text.size() < static_cast<std::size_t>(spec.Precision))
            text.insert(0, static_cast<std::size_t>(spec.Precision) - text.size(), '0');
    }
    std::string prefix;
    // A minus is written for every conversion, while the plus and space flags apply only to signed
    // decimal output.
    if (negative)
        prefix = "-";
    else if (base == 10 && spec.Conversion != 'u' && spec.PlusSign)
        prefix = "+";
    else if (base == 10 && spec.Conversion != 'u' && spec.SpaceSign)
        prefix = " ";
    // The octal prefix is left out when precision has already put a zero in front: 8 with %#.4o
    // gives "0010". Zero gets no prefix in either base.
    if (spec.Alternate && magnitude != 0) {
        if (base == 16)
            prefix += upper ? "0X" : "0x";
        else if (base == 8 && (text.empty() || text[0] != '0'))
            prefix += "0";
    }
    const std::size_t prefixLength = prefix.size();
    // As in C, a given precision switches zero padding off: 7 with %05.3d gives "  007".
    return Pad(prefix + text, prefixLength, spec, spec.Precision < 0);
}

std::string FormatReal(long double value, const TFormatSpec& spec) {
    // Finite general values take their own path and its notation, so 1e20 comes out as "1E20" and
    // not in C's form "1e+20". Infinities and NaN must not go there, because FloatToGeneralText
    // throws for them.
    if ((spec.Conversion == 'g' || spec.Conversion == 'G') && std::isfinite(value)) {
        // General format: the shortest of fixed and scientific notation with 15 significant
        // digits unless a precision is given.
        std::string text =
            FloatToGeneralText(value, spec.Precision < 0 ? 15 : std::max(spec.Precision, 1));
        std::size_t prefixLength = 0;
        // The sign has to be counted as prefix so that zeros go behind it: -1.5 with %06g gives
        // "-001.5".
        if (text[0] == '-') {
            prefixLength = 1;
        } else if (spec.PlusSign) {
            text.insert(0, "+");
            prefixLength = 1;
        } else if (spec.SpaceSign) {
            text.insert(0, " ");
            prefixLength = 1;
        }
        return Pad(std::move(text), prefixLength, spec, true);
    }
    const bool upper = spec.Conversion == 'E' || spec.Conversion == 'F' || spec.Conversion == 'G';
    // signbit also sees the sign of negative zero, so -0.0 with %f gives "-0.000000", whereas the
    // general path above gives "0".
    const bool negative = std::signbit(value);
    const long double magnitude = std::fabs(value);
    std::string text;
    if (std::isnan(value)) {
        text = upper ? "NAN" : "nan";
    } else if (std::isinf(value)) {
        text = upper ? "INF" : "inf";
    } else {
        // Without a precision six decimals are written, as in C.
        const int precision = spec.Precision < 0 ? 6 : spec.Precision;
        std::chars_format fmt = std::chars_format::general;
        if (spec.Conversion == 'e' || spec.Conversion == 'E')
            fmt = std::chars_format::scientific;
        else if (spec.Conversion == 'f' || spec.Conversion == 'F')
            fmt = std::chars_format::fixed;
        // Fixed notation of a large value needs up to 4933 integer digits.
        std::string buffer(static_cast<std::size_t>(precision) + 5000, '\0');
        auto [end, ec] =
            std::to_chars(buffer.data(), buffer.data() + buffer.size(), magnitude, fmt, precision);
        if (ec != std::errc())
            throw EConvertError("Format: real value cannot be written");
        text.assign(buffer.data(), end);
        // The # flag keeps a decimal point even without decimals, and it belongs before the
        // exponent: 5 with %#.0e gives "5.e+00".
        if (spec.Alternate && text.find('.') == std::string::npos) {
            const std::size_t exponentPos = text.find('e');
            text.insert(exponentPos == std::string::npos ? text.size() : exponentPos, ".");
        }
        // to_chars writes a lower-case exponent mark, the only letter that can occur in a finite
        // value here.
        if (upper)
            for (char& c : text)
                if (c == 'e')
                    c = 'E';
    }
    std::string prefix;
    if (negative)
        prefix = "-";
    else if (spec.PlusSign)
        prefix = "+";
    else if (spec.SpaceSign)
        prefix = " ";
    // Infinity and NaN are filled with blanks even under the 0 flag, since "00inf" would be no
    // number.
    return Pad(prefix + text, prefix.size(), spec, std::isfinite(value));
}

} // namespace detail

// Gets the rounded digits and the exponent from to_chars in scientific form, then places the
// decimal point itself. Trailing zeros are dropped, and the separator is the caller's.
std::string FloatToGeneralText(long double value, int precision, char decimalSeparator) {
    if (!std::isfinite(value))
        throw EConvertError(std::isnan(value) ? "Invalid floating point operation: not a number"
                                              : "Floating point overflow: infinite value");
    // The limit of 40 digits keeps the text within the buffer: with point and a four-digit
    // exponent it takes 47 characters.
    if (precision < 1)
        precision = 1;
    if (precision > 40)
        precision = 40;
    // Also catches negative zero, which therefore loses its sign.
    if (value == 0)
        return "0";
    char buffer[96];
    // One digit stands before the point, so precision - 1 decimals give exactly precision
    // significant digits: 1234.5 with precision 3 is rounded to "1.23e+03" or "1.24e+03" by its
    // exact value and the rounding rule of to_chars.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value),
                                   std::chars_format::scientific, precision - 1);
    if (ec != std::errc())
        throw EConvertError("Real value cannot be written");
    const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    const std::size_t ePos = text.find('e');
    std::string digits;
    for (char c : text.substr(0, ePos))
        if (c >= '0' && c <= '9')
            digits += c;
    int x = 0; // value = d.ddd * 10^x
    // from_chars accepts a minus but no plus, so a plus is stepped over.
    std::from_chars(text.data() + ePos + (text[ePos + 1] == '+' ? 2 : 1), text.data() + text.size(),
                    x);
    // At least one digit has to stay, because the code below reads digits[0].
    while (digits.size() > 1 && digits.back() == '0')
        digits.pop_back();
    const int e = x + 1; // value = 0.ddd * 10^e
    const int count = static_cast<int>(digits.size());
    std::string result = std::signbit(value) ? "-" : "";
    // Chooses fixed notation as long as it stays short. 0.00012 is 1.2 * 10^-4, so e is -3 and it
    // is still fixed; 0.000012 has e = -4 and becomes "1.2E-5".
    if (e >= -3 && e <= precision) {
        if (e <= 0) {
            // With digits "12" and e = -3, three zeros follow the separator: "0.00012".
            result += '0';
            result += decimalSeparator;
            result.append(static_cast<std::size_t>(-e), '0');
            result += digits;
        } else if (count <= e) {
            // With digits "12" and e = 4, two zeros restore the magnitude: "1200". No separator is
            // written for a whole number.
            result += digits;
            result.append(static_cast<std::size_t>(e - count), '0');
        } else {
            // With digits "125" and e = 2 the point falls after the second digit: "12.5".
            result.append(digits, 0, static_cast<std::size_t>(e));
            result += decimalSeparator;
            result.append(digits, static_cast<std::size_t>(e));
        }
    } else {
        result += digits[0];
        if (count > 1) {
            result += decimalSeparator;
            result.append(digits, 1);
        }
        // The exponent has neither a plus nor leading zeros: "1.5E20", "1E-5".
        result += 'E';
        if (x < 0)
            result += '-';
        result += std::to_string(x < 0 ? -x : x);
    }
    return result;
}

// Copies plain characters and treats each conversion in the order flags, width, precision, length
// letters, conversion letter. Arguments are taken strictly from left to right, with a * taking its
// number before the value itself; arguments left over are ignored.
std::string Format(std::string_view format, std::initializer_list<TFormatArg> args) {
    using detail::TFormatSpec;
    std::string result;
    result.reserve(format.size() + 16);
    auto nextArg = args.begin();
    auto takeArg = [&]() -> const TFormatArg& {
        // Too few arguments end in EConvertError, not in a read past the list.
        if (nextArg == args.end())
            detail::InvalidFormat(format);
        return *nextArg++;
    };
    auto takeInt = [&]() -> int {
        const TFormatArg& arg = takeArg();
        // Values for * are held within 2^20 either way, so a huge number cannot ask for a huge
        // result, and negating the width below cannot overflow.
        constexpr long long limit = 1 << 20;
        if (arg.Kind() == TFormatArg::TKind::Signed) {
            const long long v = arg.SignedValue();
            return static_cast<int>(v < -limit ? -limit : v > limit ? limit : v);
        }
        if (arg.Kind() == TFormatArg::TKind::Unsigned) {
            const unsigned long long v = arg.UnsignedValue();
            return static_cast<int>(v > static_cast<unsigned long long>(limit) ? limit : v);
        }
        detail::InvalidFormat(format);
    };

    std::size_t i = 0;
    while (i < format.size()) {
        const char c = format[i++];
        if (c != '%') {
            result += c;
            continue;
        }
        // A lone percent sign at the end is an error; a literal one has to be doubled.
        if (i >= format.size())
            detail::InvalidFormat(format);
        if (format[i] == '%') {
            result += '%';
            ++i;
            continue;
        }
        TFormatSpec spec;
        // Flags may come in any order and repeatedly. A leading 0 is taken here as a flag, so the
        // width starts with a digit from 1 to 9.
        for (; i < format.size(); ++i) {
            const char f = format[i];
            if (f == '-')
                spec.LeftAlign = true;
            else if (f == '+')
                spec.PlusSign = true;
            else if (f == ' ')
                spec.SpaceSign = true;
            else if (f == '0')
                spec.ZeroPad = true;
            else if (f == '#')
                spec.Alternate = true;
            else
                break;
        }
        constexpr int maxWidth = 1 << 20;
        if (i < format.size() && format[i] == '*') {
            ++i;
            spec.Width = takeInt();
            // As in C, a negative width from * means left alignment within its absolute value.
            if (spec.Width < 0) {
                spec.LeftAlign = true;
                spec.Width = -spec.Width;
            }
        } else {
            while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
                spec.Width = spec.Width * 10 + (format[i++] - '0');
                // Tested after each digit, so the number is refused long before it could overflow
                // an int.
                if (spec.Width > maxWidth)
                    detail::InvalidFormat(format);
            }
        }
        if (i < format.size() && format[i] == '.') {
            ++i;
            // A point without digits means precision 0: 2.7 with %.f gives "3".
            spec.Precision = 0;
            if (i < format.size() && format[i] == '*') {
                ++i;
                spec.Precision = takeInt();
                // A negative precision from * counts as none given, so the conversion's default
                // applies.
                if (spec.Precision < 0)
                    spec.Precision = -1;
            } else {
                while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
                    spec.Precision = spec.Precision * 10 + (format[i++] - '0');
                    if (spec.Precision > maxWidth)
                        detail::InvalidFormat(format);
                }
            }
        }
        // Length letters as in %ld or %zu are accepted and skipped, because the argument itself
        // knows its type.
        while (i < format.size() &&
               std::string_view("hlLqjzt").find(format[i]) != std::string_view::npos)
            ++i;
        if (i >= format.size())
            detail::InvalidFormat(format);
        spec.Conversion = format[i++];

        switch (spec.Conversion) {
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
        case 'o': {
            const TFormatArg& arg = takeArg();
            if (arg.Kind() == TFormatArg::TKind::Signed) {
                const long long v = arg.SignedValue();
                // Subtracting in unsigned arithmetic also works for the smallest long long, whose
                // positive value does not fit the signed type.
                const unsigned long long magnitude = v < 0
                                                         ? 0ULL - static_cast<unsigned long long>(v)
                                                         : static_cast<unsigned long long>(v);
                result += detail::FormatInteger(v < 0, magnitude, spec);
            } else if (arg.Kind() == TFormatArg::TKind::Unsigned) {
                result += detail::FormatInteger(false, arg.UnsignedValue(), spec);
            } else {
                // Real values are refused, not cut to an integer.
                detail::InvalidFormat(format);
            }
            break;
        }
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G': {
            const TFormatArg& arg = takeArg();
            // Integers are accepted for real conversions: 3 with %.1f gives "3.0".
            long double v = 0;
            if (arg.Kind() == TFormatArg::TKind::Real)
                v = arg.RealValue();
            else if (arg.Kind() == TFormatArg::TKind::Signed)
                v = static_cast<long double>(arg.SignedValue());
            else if (arg.Kind() == TFormatArg::TKind::Unsigned)
                v = static_cast<long double>(arg.UnsignedValue());
            else
                detail::InvalidFormat(format);
            result += detail::FormatReal(v, spec);
            break;
        }
        case 's': {
            const TFormatArg& arg = takeArg();
            std::string text;
            if (arg.Kind() == TFormatArg::TKind::Text)
                text = arg.TextValue();
            else if (arg.Kind() == TFormatArg::TKind::Char)
                text = std::string(1, arg.CharValue());
            else
                detail::InvalidFormat(format);
            // For text the precision is a maximum length in bytes: "abcdef" with %.3s gives "abc".
            if (spec.Precision >= 0 && text.size() > static_cast<std::size_t>(spec.Precision))
                text.resize(static_cast<std::size_t>(spec.Precision));
            result += detail::Pad(std::move(text), 0, spec, false);
            break;
        }
        case 'c': {
            const TFormatArg& arg = takeArg();
            // An integer is taken as a character code, so 65 gives "A" in ASCII.
            char ch = 0;
            if (arg.Kind() == TFormatArg::TKind::Char)
                ch = arg.CharValue();
            else if (arg.Kind() == TFormatArg::TKind::Signed)
                ch = static_cast<char>(arg.SignedValue());
            else if (arg.Kind() == TFormatArg::TKind::Unsigned)
                ch = static_cast<char>(arg.UnsignedValue());
            else
                detail::InvalidFormat(format);
            result += detail::Pad(std::string(1, ch), 0, spec, false);
            break;
        }
        default:
            detail::InvalidFormat(format);
        }
    }
    return result;
}

// ---------------------------------------------------------------------------------------------

TErrorMessage::TErrorMessage(const TErrorMessage& other) {
    // Only the source is locked, as no other thread can know the new object yet. The members are
    // filled in the body, not in an initialiser list, which would read the source before the lock
    // is held.
    std::lock_guard guard(other.m_Lock);
    m_Entries = other.m_Entries;
    m_HasErrors = other.m_HasErrors;
}

TErrorMessage& TErrorMessage::operator=(const TErrorMessage& other) {
    Assign(other);
    return *this;
}

void TErrorMessage::Add(std::string_view message, std::int32_t code) {
    // Entry and flag change under one lock, so a reader cannot see the one without the other.
    std::lock_guard guard(m_Lock);
    m_Entries.push_back({std::string(message), code});
    m_HasErrors = true;
}

void TErrorMessage::AddFmt(std::string_view format, std::initializer_list<TFormatArg> args,
                           std::int32_t code) {
    // The text is formatted before the lock is taken; if the format is wrong the exception leaves
    // the list unchanged.
    Add(Format(format, args), code);
}

void TErrorMessage::AddAndFail(std::string_view message, bool& success) {
    // success is only ever set to false, so one flag can be carried through several checks.
    Add(message, 0);
    success = false;
}

void TErrorMessage::Clear() {
    std::lock_guard guard(m_Lock);
    m_Entries.clear();
    m_HasErrors = false;
}

void TErrorMessage::Assign(const TErrorMessage& source) {
    if (&source == this)
        return;
    // The source is copied under its own lock and released before this object is locked. Two locks
    // are never held together, so two threads assigning a to b and b to a cannot block each other.
    std::vector<TErrorMessageEntry> entries;
    bool hasErrors = false;
    {
        std::lock_guard guard(source.m_Lock);
        entries = source.m_Entries;
        hasErrors = source.m_HasErrors;
    }
    std::lock_guard guard(m_Lock);
    m_Entries = std::move(entries);
    m_HasErrors = hasErrors;
}

std::string TErrorMessage::Text() const {
    std::lock_guard guard(m_Lock);
    std::string text;
    for (const auto& entry : m_Entries) {
        text += entry.Message;
        // Each message is ended with a line break, the last one included; an empty list gives an
        // empty text.
        text += "\r\n";
    }
    return text;
}

bool TErrorMessage::HasErrors() const {
    std::lock_guard guard(m_Lock);
    return m_HasErrors;
}

std::size_t TErrorMessage::Count() const {
    std::lock_guard guard(m_Lock);
    return m_Entries.size();
}

std::vector<TErrorMessageEntry> TErrorMessage::Entries() const {
    // The caller gets a copy made under the lock and can walk through it while other threads go on
    // adding.
    std::lock_guard guard(m_Lock);
    return m_Entries;
}

// ---------------------------------------------------------------------------------------------

void AddCurrentException(TErrorMessage& errors, std::string_view format, std::int32_t code) {
    std::string what = "Unknown exception";
    // Null when no exception is being handled; the entry is then still added, with the general
    // text.
    const std::exception_ptr current = std::current_exception();
    if (!current) {
        errors.AddFmt(format, {what}, code);
        return;
    }
    // An exception_ptr cannot be looked into, so the exception is thrown again here just to learn
    // its type and text.
    try {
        std::rethrow_exception(current);
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
        what = "Unknown exception";
    }
    // The exception's text goes in as an argument, not as part of the format, so a percent sign in
    // it does no harm.
    errors.AddFmt(format, {what}, code);
}

std::string ErrorText(int error) {
    // The C locale's texts: a German or French message in the middle of English ones helps no
    // one, and the texts stay the same for the tests and the log readers.
    static const locale_t english = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    if (english)
        return ::strerror_l(error, english);
    // Fallback when no such locale could be created; the text then follows the program's current
    // locale.
    return std::strerror(error);
}

void ReportFailureAtExit(const char* program) noexcept {
    try {
        // Throws the exception being handled once more to sort it by type, so the function has to
        // be called from a catch handler; without a current exception a bare throw ends the
        // program through std::terminate.
        throw;
    } catch (const std::bad_alloc&) {
        // bad_alloc derives from std::exception and must be caught before it. The message is
        // printed directly, without building a string, because memory may be short.
        std::fprintf(stderr, "%s: out of memory\n", program);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", program, e.what());
    } catch (...) {
        std::fprintf(stderr, "%s: unexpected failure\n", program);
    }
}

} // namespace kestrel::common
