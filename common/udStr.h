#pragma once
// String and number helpers: whole-number and decimal tests for text fields, numbers written
// into fixed-width fields, SI prefixes of physical dimensions, small text functions, the
// lenient reader of numbers typed by people and the command-line switch readers.
//
// Texts are byte strings; character classes are ASCII. "Trimmed" means blanks and control
// characters (codes 0 to 32) removed at both ends. Nothing here depends on the C library's
// locale: the user's default number settings come from uLocale.

#include "common/uLocale.h"
#include "common/uTokenizer.h"
#include "common/udRoot.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::common {

// ---------------------------------------------------------------------------------------------
// Trimming and character classes

// Which ends of a text a trim removes characters from.
enum class TTrimSide { Both, Left, Right };

// Character sets for TrimChars. BlankAndControlChars is what Trim, TrimLeft and TrimRight
// remove: the blank and every control character (codes 0 to 32).
inline constexpr std::string_view BlankChars = " ";
inline constexpr std::string_view BlankAndTabChars = " \t";
namespace detail {
inline constexpr char BlankAndControlCharArray[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                                    11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                                                    22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
} // namespace detail
inline constexpr std::string_view BlankAndControlChars(detail::BlankAndControlCharArray,
                                                       sizeof detail::BlankAndControlCharArray);

// text without the characters of chars at the given side(s): a view into text, valid as long
// as text is. The u32 form compares each character's code with the (ASCII) bytes of chars.
std::string_view TrimChars(std::string_view text, std::string_view chars,
                           TTrimSide side = TTrimSide::Both);
std::u32string_view TrimChars(std::u32string_view text, std::string_view chars,
                              TTrimSide side = TTrimSide::Both);

std::string Trim(std::string_view text);
std::string TrimLeft(std::string_view text);
std::string TrimRight(std::string_view text);
std::string UpperCase(std::string_view text);          // ASCII letters only
std::string LowerCase(std::string_view text);          // ASCII letters only
bool SameText(std::string_view a, std::string_view b); // ASCII case-insensitive equality

constexpr bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}
constexpr bool IsAsciiLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
constexpr bool IsAsciiLetterOrDigit(char c) {
    return IsDigit(c) || IsAsciiLetter(c);
}
// Character codes 32 to 126.
constexpr bool IsPrintableChar(char c) {
    return c >= 32 && c <= 126;
}

// ---------------------------------------------------------------------------------------------
// Number tests (never throw)

// The trimmed text is a whole number (optional sign, decimal digits) within the range.
bool IsInt32Text(std::string_view text);    // -2147483648 to 2147483647
bool IsSmallIntText(std::string_view text); // -32768 to 32767
bool IsWordText(std::string_view text);     // 0 to 65535
// Same as IsInt32Text, also delivering the value.
bool TryTextToInt32(std::string_view text, std::int32_t& value);

// The text is a plain decimal number with decimalSeparator ('\0' means "."): blanks allowed
// before and after, an optional sign, digits with at most one decimal separator (at least one
// digit), optionally an exponent ("E" or "e", optional sign, digits). Thousands separators are
// not accepted; thousandSeparator is taken for the settings but never allowed in the text.
bool IsFloatText(std::string_view text, char decimalSeparator, char thousandSeparator);
// Converts a text that IsFloatText accepts. Fails (false) for any other text and for a value
// outside the range of the type.
bool TryTextToFloat(std::string_view text, char decimalSeparator, double& value);
bool TryTextToFloat(std::string_view text, char decimalSeparator, TExtended& value);

// ---------------------------------------------------------------------------------------------
// Numbers in fields

// The text of value with the most significant digits (at most width) that fits width
// characters, in the general number format (FloatToGeneralText) with decimalSeparator ('\0'
// means "."). Throws EConvertError "String exceeds max string length" when only one significant
// digit, or none, fits; EInvalidOp or EOverflow for not-a-number and infinity.
std::string FloatToFieldText(double value, int width, char decimalSeparator = '\0',
                             char thousandSeparator = '\0');

// value as a text of |width| characters, padded with blanks on the left when width is
// negative and on the right when positive: 18 fixed decimals with trailing zeros removed (one
// digit kept after the separator); if too long the general format; if still too long a
// mantissa cut to fit followed by "E" and the power of ten. Uses the separator of settings.
// Throws EInvalidOp or EOverflow for not-a-number and infinity.
std::string FloatToPaddedText(int width, const TFormatSettings& settings, double value);

// ---------------------------------------------------------------------------------------------
// SI prefixes of dimensions

// The 21 prefix characters, 1e-24 to 1e24; the blank stands for the factor 1.
inline constexpr std::string_view SIPrefixes = "yzafpnumcd DHKMGTPEZY";

// The prefix character of a dimension, or '\0'. The trimmed text needs at least two characters
// and a letter or "%" as second character; its first character is then looked up ("h" and "k"
// are accepted for "H" and "K" and reported as capitals).
char PrefixOfDimension(std::string_view dimension);
// The dimension without its prefix (see the unsplittable list below).
std::string UnitOfDimension(std::string_view dimension);
// Factor of a prefix character (exact match), 1 for any other character.
double PrefixFactor(char prefix);
// Whether UnitOfDimension of both is equal (case-sensitive).
bool SameUnit(std::string_view dimension1, std::string_view dimension2);

// The process-wide list of dimensions that UnitOfDimension never splits into prefix and unit
// (compared case-insensitively, returned as listed). Empty until filled at program start.
void AddUnsplittableDimension(std::string_view dimension); // ignores a duplicate
void ClearUnsplittableDimensions();
std::vector<std::string> UnsplittableDimensions();

// ---------------------------------------------------------------------------------------------
// Text functions

// text padded with blanks on the right to width and cut to width.
std::string PadCut(std::string_view text, int width);
// c repeated count times; empty for a negative count.
std::string StringOfChar(char c, int count);
std::string Blanks(int count);
// '\0' for an empty text.
char FirstChar(std::string_view text);
char LastChar(std::string_view text);
// Every character printable (true for an empty text).
bool IsPrintableText(std::string_view text);
// The text without trailing blanks equals the text without blanks at either end (an empty or
// all-blank text passes).
bool HasNoLeadingBlanks(std::string_view text);
// Every character a digit or ASCII letter (true for an empty text).
bool IsAlphaNumericText(std::string_view text);
// Every character in chars (true for an empty text).
bool AllCharsIn(std::string_view text, std::string_view chars);
// The file name of path without its folder and without its last extension ("a/b.tar.gz"
// gives "b.tar"; a name that only begins with a dot keeps it).
std::string FileNameWithoutExt(std::string_view path);

// ---------------------------------------------------------------------------------------------
// Reading numbers typed by people

// Reads a number written with "." or "," as decimal separator; with detect the separators are
// detected in the text and an ambiguous text ("0.500", "1,234": one to three digits, the
// character, exactly three digits) is decided by the user's default locale; without detect the
// text is read with the locale's decimal separator. A text that uses a thousands separator
// ("1,234.5") fails. Never throws.
bool TryStrToFloatLenient(std::string_view text, bool detect, double& value);
bool TryStrToFloatLenient(std::string_view text, bool detect, TExtended& value);
// The value, or defaultValue when the text cannot be read.
double StrToFloatLenientDef(std::string_view text, bool detect, double defaultValue);

// ---------------------------------------------------------------------------------------------
// Command-line switches. args are the program's arguments without the program name. A switch
// is an argument that begins with "-" or "/"; names are compared without regard to case.

// Whether an argument is the flag switch name: the whole rest of the argument equals name
// (/Batch, -BATCH; not /Batch:1).
bool FindSwitch(const std::vector<std::string>& args, std::string_view name);
// The value of the value switch name: the first argument whose characters after the switch
// character equal name and are followed by ":" or "=" (/LP:35, -lp=35). Returns false, with an
// empty value, when there is none or the first such argument has an empty value.
bool SwitchValue(const std::vector<std::string>& args, std::string_view name, std::string& value);

} // namespace kestrel::common
