/*
 * Turns text into trimmed or padded strings, numbers, units and switch values, and numbers back
 * into text of a given width. Decimal readers meet in detail::ParseDecimal, which first rewrites
 * the text with a point and then converts it to long double; the double versions add a range
 * check. The lenient reader puts a guess at the separators in front of that same path. Failure is
 * mostly reported as false, while the two number formatters check for finite input first. The one
 * piece of shared state is the list of unsplittable dimensions, guarded by a mutex.
 */
#include "common/udStr.h"

#include "common/uMath.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <system_error>
#include <type_traits>

namespace kestrel::common {

// ---------------------------------------------------------------------------------------------
// Trimming and character classes

namespace {

// Compares full code values as unsigned numbers. Without the unsigned step a char of 0x80 or above
// would be sign-extended and never match its member, and comparing all 32 bits keeps a char32_t
// such as U+0120 from matching the blank 0x20.
template <class Char> bool InTrimSet(Char c, std::string_view chars) {
    const auto code = static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<Char>>(c));
    for (const char member : chars)
        if (code == static_cast<unsigned char>(member))
            return true;
    return false;
}

// Only moves the ends of the view, so the result still points into the caller's buffer and must
// not outlive it. A text made up of trimmed characters alone ends up empty.
template <class Char>
std::basic_string_view<Char> TrimCharsOf(std::basic_string_view<Char> text, std::string_view chars,
                                         TTrimSide side) {
    if (side != TTrimSide::Right)
        while (!text.empty() && InTrimSet(text.front(), chars))
            text.remove_prefix(1);
    if (side != TTrimSide::Left)
        while (!text.empty() && InTrimSet(text.back(), chars))
            text.remove_suffix(1);
    return text;
}

} // namespace

std::string_view TrimChars(std::string_view text, std::string_view chars, TTrimSide side) {
    return TrimCharsOf(text, chars, side);
}

std::u32string_view TrimChars(std::u32string_view text, std::string_view chars, TTrimSide side) {
    return TrimCharsOf(text, chars, side);
}

std::string Trim(std::string_view text) {
    return std::string(TrimChars(text, BlankAndControlChars));
}

std::string TrimLeft(std::string_view text) {
    return std::string(TrimChars(text, BlankAndControlChars, TTrimSide::Left));
}

std::string TrimRight(std::string_view text) {
    return std::string(TrimChars(text, BlankAndControlChars, TTrimSide::Right));
}

// Changes ASCII letters only and ignores the locale, so the bytes of multi-byte UTF-8 characters
// pass through untouched and the length stays the same.
std::string UpperCase(std::string_view text) {
    std::string result(text);
    for (char& c : result)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return result;
}

std::string LowerCase(std::string_view text) {
    std::string result(text);
    for (char& c : result)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return result;
}

// Ignores case for ASCII letters only. Comparing the sizes first is valid because UpperCase keeps
// the length, and it saves two copies when they differ.
bool SameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && UpperCase(a) == UpperCase(b);
}

// ---------------------------------------------------------------------------------------------
// Number tests

namespace {

// Reads an optionally signed whole number and tests it against the inclusive range. value is left
// alone when the text is malformed or too long, but is already written when only the range test
// fails, so callers must go by the result.
bool TryWholeNumber(std::string_view text, long long minimum, long long maximum, long long& value) {
    const std::string trimmed = Trim(text);
    std::string_view t = trimmed;
    bool negative = false;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
        negative = t[0] == '-';
        t.remove_prefix(1);
    }
    if (t.empty() || !std::all_of(t.begin(), t.end(), IsDigit))
        return false;
    // Leading zeros may be many; the value itself must stay small.
    while (t.size() > 1 && t[0] == '0')
        t.remove_prefix(1);
    // Eighteen digits always fit a long long, so from_chars cannot overflow and the negation below
    // is harmless. Longer numbers lie outside the ranges used by the callers here.
    if (t.size() > 18)
        return false;
    long long magnitude = 0;
    std::from_chars(t.data(), t.data() + t.size(), magnitude);
    value = negative ? -magnitude : magnitude;
    return value >= minimum && value <= maximum;
}

} // namespace

bool IsInt32Text(std::string_view text) {
    std::int32_t ignored = 0;
    return TryTextToInt32(text, ignored);
}

// Goes through a long long so that value changes only after the range test has passed; on failure
// the caller's value is kept.
bool TryTextToInt32(std::string_view text, std::int32_t& value) {
    long long v = 0;
    if (!TryWholeNumber(text, std::numeric_limits<std::int32_t>::min(),
                        std::numeric_limits<std::int32_t>::max(), v))
        return false;
    value = static_cast<std::int32_t>(v);
    return true;
}

bool IsSmallIntText(std::string_view text) {
    long long v = 0;
    return TryWholeNumber(text, -32768, 32767, v);
}

// The range is tested on the value and not on the sign, so "-0" and "+5" pass while "-1" fails.
bool IsWordText(std::string_view text) {
    long long v = 0;
    return TryWholeNumber(text, 0, 65535, v);
}

namespace detail {

// Checks the plain decimal grammar and writes the number with "." into normalized.
bool NormalizeDecimal(std::string_view text, char decimalSeparator, std::string& normalized) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n && text[i] == ' ')
        ++i;
    std::size_t end = n;
    while (end > i && text[end - 1] == ' ')
        --end;
    normalized.clear();
    // A plus sign is dropped because std::from_chars does not accept one in front of a number; a
    // minus is kept.
    if (i < end && (text[i] == '+' || text[i] == '-')) {
        if (text[i] == '-')
            normalized += '-';
        ++i;
    }
    std::size_t digits = 0;
    while (i < end && IsDigit(text[i])) {
        normalized += text[i++];
        ++digits;
    }
    // A '\0' separator switches fractions off, so only whole mantissas pass. Digits may be missing
    // on one side of the separator: with ',' both "5," and ",5" are accepted, and become "5." and
    // ".5".
    if (decimalSeparator != '\0' && i < end && text[i] == decimalSeparator) {
        normalized += '.';
        ++i;
        while (i < end && IsDigit(text[i])) {
            normalized += text[i++];
            ++digits;
        }
    }
    // A lone sign or separator has no digits and is refused here. This also keeps words such as
    // "inf" and "nan", which from_chars would accept, from reaching it.
    if (digits == 0)
        return false;
    if (i < end && (text[i] == 'e' || text[i] == 'E')) {
        normalized += 'e';
        ++i;
        if (i < end && (text[i] == '+' || text[i] == '-'))
            normalized += text[i++];
        std::size_t exponentDigits = 0;
        while (i < end && IsDigit(text[i])) {
            normalized += text[i++];
            ++exponentDigits;
        }
        if (exponentDigits == 0)
            return false;
    }
    // Anything left over, such as a grouping character, a second separator or an inner blank,
    // makes the whole text invalid. normalized may then hold a partial number and must not be
    // used.
    return i == end;
}

// Roughly the decimal exponent of a normalized number text ("-0.00012e5" gives 2): above 0 for
// large values, below for small ones.
long long DecimalMagnitude(std::string_view normalized) {
    const std::size_t e = normalized.find('e');
    const std::string_view mantissa = normalized.substr(0, e);
    long long exponent = 0;
    if (e != std::string_view::npos) {
        std::string_view digits = normalized.substr(e + 1);
        const bool negative = !digits.empty() && digits[0] == '-';
        if (!digits.empty() && (digits[0] == '-' || digits[0] == '+'))
            digits.remove_prefix(1);
        while (digits.size() > 1 && digits[0] == '0')
            digits.remove_prefix(1);
        // Stops exponents that could overflow the long long or the sum below; only the sign of the
        // result matters to ParseDecimal.
        if (digits.size() > 15)
            return negative ? -1 : 1; // far beyond any real range either way
        std::from_chars(digits.data(), digits.data() + digits.size(), exponent);
        if (negative)
            exponent = -exponent;
    }
    const std::size_t point = mantissa.find('.');
    const long long pointPos =
        static_cast<long long>(point == std::string_view::npos ? mantissa.size() : point);
    const std::size_t first = mantissa.find_first_of("123456789");
    // A mantissa without a nonzero digit is zero whatever its exponent, so it must count as small
    // and never as too large.
    if (first == std::string_view::npos)
        return -1; // zero
    const long long firstPos = static_cast<long long>(first);
    // Counts from the first nonzero digit to the point. In "-0.00012e5" the point is at 2 and the
    // digit at 6, giving 2 - 6 + 1 = -3, plus the exponent 5 makes 2, as 12 has two whole digits.
    // In "1234" it is 4 - 0 = 4. A minus sign shifts both positions alike and cancels out.
    return exponent + (firstPos < pointPos ? pointPos - firstPos : pointPos - firstPos + 1);
}

// Writes value only on success, so a caller's default survives a failed read.
bool ParseDecimal(std::string_view text, char decimalSeparator, long double& value) {
    std::string normalized;
    if (!NormalizeDecimal(text, decimalSeparator, normalized))
        return false;
    const char* first = normalized.data();
    const char* last = first + normalized.size();
    long double v = 0;
    const auto [ptr, ec] = std::from_chars(first, last, v);
    if (ptr != last)
        return false;
    // from_chars reports overflow and underflow with the same code and leaves v unchanged, so the
    // text itself has to tell which of the two happened.
    if (ec == std::errc::result_out_of_range) {
        // Too small to represent gives zero; too large fails.
        if (DecimalMagnitude(normalized) > 0)
            return false;
        v = normalized[0] == '-' ? -0.0L : 0.0L;
    } else if (ec != std::errc()) {
        return false;
    }
    value = v;
    return true;
}

// Whether a number read in extended precision rounds to a finite double: below the point
// halfway between the largest double and the next power of two, so that a text of the largest
// double with more digits than it needs ("1.79769313486231571E308") still reads.
bool FitsDouble(long double value) {
    constexpr int digits = std::numeric_limits<double>::digits;
    constexpr int maxExponent = std::numeric_limits<double>::max_exponent;
    // The spacing of doubles just below 2^1024 is 2^971; half of it is 2^970, which is the
    // exponent 1024 - 53 - 1. The comparison below is strict because the halfway point itself
    // rounds to infinity.
    static const long double limit = static_cast<long double>(std::numeric_limits<double>::max()) +
                                     std::ldexp(1.0L, maxExponent - digits - 1);
    return std::fabs(value) < limit;
}

} // namespace detail

bool IsFloatText(std::string_view text, char decimalSeparator, char /*thousandSeparator*/) {
    long double ignored = 0;
    return detail::ParseDecimal(text, decimalSeparator ? decimalSeparator : '.', ignored);
}

bool TryTextToFloat(std::string_view text, char decimalSeparator, TExtended& value) {
    return detail::ParseDecimal(text, decimalSeparator ? decimalSeparator : '.', value);
}

// The range is tested before the cast, so a number that only long double can hold, such as 1e400
// where that type is wider, fails instead of turning into infinity.
bool TryTextToFloat(std::string_view text, char decimalSeparator, double& value) {
    long double v = 0;
    if (!detail::ParseDecimal(text, decimalSeparator ? decimalSeparator : '.', v))
        return false;
    if (!detail::FitsDouble(v))
        return false;
    value = static_cast<double>(v);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Numbers in fields

std::string FloatToFieldText(double value, int width, char decimalSeparator,
                             char /*thousandSeparator*/) {
    CheckFinite(value, "FloatToFieldText");
    const char separator = decimalSeparator ? decimalSeparator : '.';
    // Starts with as many significant digits as the field has characters and drops one at a time,
    // so the first text that fits is the most precise one. Digits are never cut off the text. A
    // width below 2 skips the loop and throws.
    for (int precision = width; precision >= 2; --precision) {
        std::string text = FloatToGeneralText(value, precision, separator);
        if (text.size() <= static_cast<std::size_t>(width))
            return text;
    }
    throw EConvertError("String exceeds max string length");
}

std::string FloatToPaddedText(int width, const TFormatSettings& settings, double value) {
    CheckFinite(value, "FloatToPaddedText");
    // The sign of width selects the side of the padding. Negating as long long keeps the smallest
    // int from overflowing.
    const std::size_t length = static_cast<std::size_t>(width < 0 ? -(long long)width : width);
    const char separator = settings.DecimalSeparator ? settings.DecimalSeparator : '.';
    std::string text;
    if (value == 0) {
        text.assign(1, '0');
    } else {
        text = Format("%.18f", {value});
        const std::size_t point = text.find('.');
        if (point != std::string::npos) {
            text[point] = separator;
            // Strips trailing zeros but leaves one digit after the separator:
            // "2.500000000000000000" becomes "2.5" and "2.000000000000000000" becomes "2.0".
            while (text.size() > point + 2 && text.back() == '0')
                text.pop_back();
        }
        // Falls back in steps: the 18-decimal text, then 15 significant digits, then a mantissa
        // cut to the room left.
        if (text.size() > length)
            text = FloatToGeneralText(value, 15, separator);
        if (text.size() > length) {
            // Mantissa and power of ten; the sign stays with the mantissa.
            const long double magnitude = std::fabs(static_cast<long double>(value));
            // Rounding in log10 can put n one off near a power of ten. The two loops correct it
            // until magnitude / 10^n lies from 1 up to, but not including, 10.
            int n = static_cast<int>(std::floor(std::log10(magnitude)));
            while (magnitude / std::pow(10.0L, n) >= 10)
                ++n;
            while (magnitude / std::pow(10.0L, n) < 1)
                --n;
            const long double mantissa = static_cast<long double>(value) / std::pow(10.0L, n);
            const std::string exponent = std::to_string(n);
            std::string mantissaText = FloatToGeneralText(mantissa, 15, separator);
            // One character is set aside for the "E". With length 8 and exponent "-12" the room is
            // 8 - 3 - 1 = 4, so a mantissa text "1.23456" is cut, not rounded, to "1.23" and gives
            // "1.23E-12".
            const std::size_t room =
                length > exponent.size() + 1 ? length - exponent.size() - 1 : 0;
            if (mantissaText.size() > room)
                mantissaText.resize(room);
            text = mantissaText + "E" + exponent;
        }
    }
    // A negative width puts the blanks in front (right-aligned), a positive one behind.
    if (text.size() < length) {
        if (width < 0)
            text.insert(0, length - text.size(), ' ');
        else
            text.append(length - text.size(), ' ');
    }
    return text;
}

// ---------------------------------------------------------------------------------------------
// SI prefixes

namespace {

std::mutex g_UnsplittableLock;
// The list is built on first use, so it is ready even for calls made during static initialization.
// It returns a bare reference: hold g_UnsplittableLock for as long as the reference is used.
std::vector<std::string>& Unsplittable() {
    static std::vector<std::string> list;
    return list;
}

} // namespace

// A prefix needs a unit after it, so a single character such as "m" counts as a unit. The second
// character must be a letter or '%'. Leading 'h' and 'k' are looked up, and returned, as capitals.
// The unsplittable list is not consulted here, only in UnitOfDimension.
char PrefixOfDimension(std::string_view dimension) {
    const std::string t = Trim(dimension);
    if (t.size() < 2)
        return '\0';
    if (!IsAsciiLetter(t[1]) && t[1] != '%')
        return '\0';
    char c = t[0];
    if (c == 'h')
        c = 'H';
    else if (c == 'k')
        c = 'K';
    if (c == ' ' || SIPrefixes.find(c) == std::string_view::npos)
        return '\0';
    return c;
}

std::string UnitOfDimension(std::string_view dimension) {
    std::string t = Trim(dimension);
    if (t.size() <= 1)
        return t;
    {
        // Registered dimensions must be tried before the prefix is split off. The registered
        // spelling is returned, not the caller's, so with "mmHg" registered "MMHG" also gives
        // "mmHg" and SameUnit finds them equal. The copy is made while the lock is still held.
        std::lock_guard guard(g_UnsplittableLock);
        for (const auto& known : Unsplittable())
            if (SameText(known, t))
                return known;
    }
    if (PrefixOfDimension(t) != '\0')
        return t.substr(1);
    return t;
}

double PrefixFactor(char prefix) {
    static constexpr double factors[] = {1e-24, 1e-21, 1e-18, 1e-15, 1e-12, 1e-9, 1e-6,
                                         1e-3,  1e-2,  1e-1,  1,     1e1,   1e2,  1e3,
                                         1e6,   1e9,   1e12,  1e15,  1e18,  1e21, 1e24};
    // The factors are matched to SIPrefixes by position. This catches a differing count but not a
    // differing order, so change both together. A character that is no prefix gives the factor 1.
    static_assert(std::size(factors) == SIPrefixes.size());
    if (prefix == '\0')
        return 1;
    const std::size_t index = SIPrefixes.find(prefix);
    return index == std::string_view::npos ? 1 : factors[index];
}

bool SameUnit(std::string_view dimension1, std::string_view dimension2) {
    return UnitOfDimension(dimension1) == UnitOfDimension(dimension2);
}

// The first spelling wins; later ones that differ only in case are ignored. The text is stored as
// given while UnitOfDimension compares a trimmed one, so pass it without outer blanks.
void AddUnsplittableDimension(std::string_view dimension) {
    std::lock_guard guard(g_UnsplittableLock);
    auto& list = Unsplittable();
    for (const auto& known : list)
        if (SameText(known, dimension))
            return;
    list.emplace_back(dimension);
}

void ClearUnsplittableDimensions() {
    std::lock_guard guard(g_UnsplittableLock);
    Unsplittable().clear();
}

// Returns a copy made under the lock, so the caller can walk it while other threads change the
// list.
std::vector<std::string> UnsplittableDimensions() {
    std::lock_guard guard(g_UnsplittableLock);
    return Unsplittable();
}

// ---------------------------------------------------------------------------------------------
// Text functions

std::string PadCut(std::string_view text, int width) {
    if (width <= 0)
        return std::string();
    // The cut comes first, then resize fills up: "abc" gives "ab" for width 2 and "abc  " for
    // width 5. Width counts bytes.
    std::string result(text.substr(0, static_cast<std::size_t>(width)));
    result.resize(static_cast<std::size_t>(width), ' ');
    return result;
}

std::string StringOfChar(char c, int count) {
    return count > 0 ? std::string(static_cast<std::size_t>(count), c) : std::string();
}

std::string Blanks(int count) {
    return StringOfChar(' ', count);
}

char FirstChar(std::string_view text) {
    return text.empty() ? '\0' : text.front();
}
char LastChar(std::string_view text) {
    return text.empty() ? '\0' : text.back();
}

// An empty text passes, as it does in IsAlphaNumericText and AllCharsIn.
bool IsPrintableText(std::string_view text) {
    return std::all_of(text.begin(), text.end(), IsPrintableChar);
}

// Trailing blanks are set aside first, so a text of blanks only counts as having no leading ones,
// while " a" fails.
bool HasNoLeadingBlanks(std::string_view text) {
    std::size_t last = text.size();
    while (last > 0 && text[last - 1] == ' ')
        --last;
    return last == 0 || text[0] != ' ';
}

bool IsAlphaNumericText(std::string_view text) {
    return std::all_of(text.begin(), text.end(), IsAsciiLetterOrDigit);
}

bool AllCharsIn(std::string_view text, std::string_view chars) {
    return std::all_of(text.begin(), text.end(),
                       [chars](char c) { return chars.find(c) != std::string_view::npos; });
}

std::string FileNameWithoutExt(std::string_view path) {
    const std::size_t slash = path.find_last_of('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.find_last_of('.');
    // A dot in first place is part of the name, so ".profile" stays whole. Only the last extension
    // goes: "a/b.tar.gz" gives "b.tar".
    if (dot != std::string_view::npos && dot > 0)
        name = name.substr(0, dot);
    return std::string(name);
}

// ---------------------------------------------------------------------------------------------
// Reading numbers typed by people

namespace {

// Word characters are the blank, the digits and the ASCII letters; any other character may be
// a separator.
constexpr bool IsWordChar(char c) {
    return c == ' ' || IsAsciiLetterOrDigit(c);
}

constexpr char None = '\0';

// Guesses the separators from the shape of the text. It keeps only a view, so the text must
// outlive the detector.
class TSeparatorDetector {
public:
    TSeparatorDetector(std::string_view text, char systemDecimal)
        : m_Text(text), m_SystemDecimal(systemDecimal) {}

    // dec and thou as found in the text ('\0' where none was found).
    void Detect(char& dec, char& thou) const {
        dec = LastSeparator(None);
        thou = FirstSeparator(dec, false);
        // In "1,234,567.891" the point is no clear decimal separator, with three digits on each
        // side, but the repeated comma groups are certain, so the last character other than the
        // comma becomes the decimal one.
        if (dec == None && thou != None)
            dec = LastSeparator(thou);
        if (dec == None && thou == None) {
            // In "1,234.567" neither character is certain alone. The comma is taken as a tentative
            // grouping character, which makes the point decimal, and the point then closes the
            // group and confirms the comma. For "1,234" no second character turns up and both stay
            // None.
            const char c = FirstSeparator(None, true);
            if (c != None) {
                dec = LastSeparator(c);
                thou = FirstSeparator(dec, false);
            }
        }
    }

private:
    // Occurs once, and either at least four digits stand right before it or the number of digits
    // right after it (counted up to four) is not three.
    bool IsDecimalCandidate(std::size_t pos) const {
        // With one comma, "2,5" and "1234,567" qualify, the latter because a group has at most
        // three digits in front. "1,234" does not, since it could be a group. Counting stops at
        // four because only "exactly three" matters.
        if (CountChar(m_Text[pos], m_Text) != 1)
            return false;
        std::size_t before = 0;
        for (std::size_t i = pos; i > 0 && IsDigit(m_Text[i - 1]); --i)
            ++before;
        std::size_t after = 0;
        for (std::size_t i = pos + 1; i < m_Text.size() && IsDigit(m_Text[i]) && after < 4; ++i)
            ++after;
        return before >= 4 || after != 3;
    }

    // Scanning from the end over word characters, the first other character: with excluded set,
    // none when it is excluded, else the character; without, the character when it is a
    // decimal candidate.
    char LastSeparator(char excluded) const {
        for (std::size_t i = m_Text.size(); i > 0; --i) {
            const char c = m_Text[i - 1];
            if (IsWordChar(c))
                continue;
            if (excluded != None)
                return c == excluded ? None : c;
            return IsDecimalCandidate(i - 1) ? c : None;
        }
        return None;
    }

    // Sign, one to three digits, c, groups of three digits separated by c; the character that
    // ends the scan closes the last group when it is decimal.
    bool GroupingTest(char c, char decimal, bool& threeDigitTail) const {
        threeDigitTail = false;
        std::size_t i = 0;
        const std::size_t n = m_Text.size();
        if (i < n && (m_Text[i] == '+' || m_Text[i] == '-'))
            ++i;
        std::size_t digits = 0;
        while (i < n && IsDigit(m_Text[i])) {
            ++i;
            ++digits;
        }
        if (digits < 1 || digits > 3 || i >= n || m_Text[i] != c)
            return false;
        ++i;
        // closed counts the groups known to be complete, starting with the leading one. "1,234"
        // ends with 1, so it returns false but sets threeDigitTail, the ambiguous case;
        // "1,234,567" reaches 2 and passes.
        int closed = 1;
        for (;;) {
            digits = 0;
            while (i < n && IsDigit(m_Text[i])) {
                ++i;
                ++digits;
            }
            if (i < n && m_Text[i] == c) {
                if (digits != 3)
                    return false;
                ++closed;
                ++i;
                continue;
            }
            threeDigitTail = digits == 3;
            if (i < n && decimal != None && m_Text[i] == decimal)
                ++closed;
            return threeDigitTail && closed >= 2;
        }
    }

    char FirstSeparator(char decimal, bool acceptAmbiguous) const {
        for (char c : m_Text) {
            if (IsWordChar(c))
                continue;
            // Only the first character that is no word character is judged. When it is the user's
            // own decimal separator, it is never taken for grouping.
            if (c == m_SystemDecimal)
                return None;
            bool tail = false;
            if (GroupingTest(c, decimal, tail) || (acceptAmbiguous && tail))
                return c;
            return None;
        }
        return None;
    }

    std::string_view m_Text;
    char m_SystemDecimal;
};

// text without a trailing exponent ("E", an optional sign, digits).
std::string_view WithoutExponent(std::string_view text) {
    // "2.5E+2" gives "2.5", while "2.5E" and "2.5E+" come back whole because no digits follow.
    const std::size_t e = text.find_last_of("eE");
    if (e == std::string_view::npos || e == 0)
        return text;
    std::size_t i = e + 1;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        ++i;
    if (i == text.size())
        return text;
    for (; i < text.size(); ++i)
        if (!IsDigit(text[i]))
            return text;
    return text.substr(0, e);
}

bool ReadLenient(std::string_view text, bool detect, long double& value) {
    char d = '.';
    char t = ',';
    UserNumberSeparators(d, t);
    // Without detection only the user's decimal separator is accepted.
    if (!detect)
        return detail::ParseDecimal(text, d, value);
    const std::string trimmed = Trim(text);
    char dec = None;
    char thou = None;
    // Separators are looked for in the mantissa only: the sign of an exponent ("2.5E+2") is no
    // separator and must not hide the real decimal separator.
    TSeparatorDetector(WithoutExponent(trimmed), d).Detect(dec, thou);
    // Grouping characters are not removed before parsing, so a text that contains them is refused
    // here.
    if (dec != None && thou != None)
        return detail::ParseDecimal(trimmed, dec, value);
    if (dec == None && thou != d)
        dec = d;
    if (thou == None && dec != t)
        thou = t;
    // Uses d and not dec, because the detector can also report a character that is no separator of
    // the user: for "-5" it returns the minus sign as dec, and the text must still read as -5.
    if (dec != None && thou != None)
        return detail::ParseDecimal(trimmed, d, value);
    if (dec == None && thou == None)
        return false;
    // Reached when the user's grouping character serves as the decimal separator: with '.' and ','
    // as the user's pair, "2,5" reads as 2.5.
    return detail::ParseDecimal(trimmed, dec, value);
}

} // namespace

bool TryStrToFloatLenient(std::string_view text, bool detect, TExtended& value) {
    long double v = 0;
    if (!ReadLenient(text, detect, v))
        return false;
    value = v;
    return true;
}

bool TryStrToFloatLenient(std::string_view text, bool detect, double& value) {
    long double v = 0;
    if (!ReadLenient(text, detect, v) || !detail::FitsDouble(v))
        return false;
    value = static_cast<double>(v);
    return true;
}

double StrToFloatLenientDef(std::string_view text, bool detect, double defaultValue) {
    double value = 0;
    return TryStrToFloatLenient(text, detect, value) ? value : defaultValue;
}

// ---------------------------------------------------------------------------------------------
// Command-line switches

namespace {

bool IsSwitch(std::string_view arg) {
    return !arg.empty() && (arg[0] == '-' || arg[0] == '/');
}

} // namespace

bool FindSwitch(const std::vector<std::string>& args, std::string_view name) {
    // The whole rest of the argument must equal the name, so "-out:x" is not found as "out";
    // SwitchValue handles that form.
    for (const auto& arg : args)
        if (IsSwitch(arg) && SameText(std::string_view(arg).substr(1), name))
            return true;
    return false;
}

bool SwitchValue(const std::vector<std::string>& args, std::string_view name, std::string& value) {
    value.clear();
    for (const auto& arg : args) {
        // The minimum length covers the switch character, the name and the separator, so the index
        // below stays in range. In "-out:x" the separator is at 4 and the value starts at 5.
        if (!IsSwitch(arg) || arg.size() < name.size() + 2)
            continue;
        const std::string_view a(arg);
        const char separator = a[name.size() + 1];
        if ((separator == ':' || separator == '=') && SameText(a.substr(1, name.size()), name)) {
            value = std::string(a.substr(name.size() + 2));
            // The first argument that matches ends the search, so "-out:" without a value gives
            // false even if a later one has a value.
            return !value.empty();
        }
    }
    return false;
}

} // namespace kestrel::common
