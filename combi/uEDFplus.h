#pragma once
// EDF+ conventions for signal labels.
//
// An EDF+ signal label is a signal type such as "EEG" followed by a specification such as
// "Fpz-Cz". This unit classifies labels by their type, checks them against the conventions and
// simplifies the labels of combination signals: the labels of the sources joined with signs,
// such as "+(EEG Fpz)-(EEG Cz)", become "EEG Fpz-Cz".
//
// Texts are UTF-8. Every operation works on characters (code points), not bytes; bytes that are
// not valid UTF-8 are carried through unchanged, each counting as one character. Case-insensitive
// comparisons fold ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic letters, independently of
// the user's locale. None of these operations throws.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::combi {

// One signal type of the EDF+ conventions with the physical dimensions allowed for it.
struct TEDFplusSignalType {
    std::string_view Name;
    std::array<std::string_view, 3> Dimensions; // the first DimensionCount entries are used
    std::size_t DimensionCount;
};

// The signal types in the order in which LabelType tries them (index 0 to 23). Index 23,
// "Unknown", stands for a label without a known type: no label matches it.
inline constexpr std::array<TEDFplusSignalType, 24> EDFplusSignalTypes{{
    {"Dist", {"m"}, 1},
    {"Area", {"m^2"}, 1},
    {"Vol", {"m^3"}, 1},
    {"Dur", {"s"}, 1},
    {"Vel", {"m/s"}, 1},
    {"Mass", {"g"}, 1},
    {"Angle", {"rad", "deg"}, 2},
    {"%", {"%"}, 1},
    {"Value", {}, 0},
    {"EEG", {"V"}, 1},
    {"ECG", {"V"}, 1},
    {"EOG", {"V"}, 1},
    {"ERG", {"V"}, 1},
    {"EMG", {"V"}, 1},
    {"MEG", {"V"}, 1},
    {"MCG", {"V"}, 1},
    {"EP", {"V"}, 1},
    {"Temp", {"K", "degC", "degF"}, 3},
    {"Resp", {}, 0},
    {"SaO2", {"%"}, 1},
    {"Light", {}, 0},
    {"Sound", {}, 0},
    {"Event", {}, 0},
    {"Unknown", {}, 0},
}};

inline constexpr int LabelTypeEEG = 9;
inline constexpr int LabelTypeECG = 10;
inline constexpr int LabelTypeUnknown = 23;

// The ECG lead names that an ECG label may carry after its type.
inline constexpr std::array<std::string_view, 22> ECGLeadNames{
    "I",  "II",   "III", "aVR", "aVL", "aVF", "V1", "V2", "V3", "V4", "V5",
    "V6", "-aVR", "V2R", "V3R", "V4R", "V7",  "V8", "V9", "X",  "Y",  "Z"};

// Name of a type index 0..23 ("Unknown" for any index outside that range).
std::string_view LabelTypeName(int typeIndex);

// The distinct dimensions of the type table in table order: m, m^2, m^3, s, m/s, g, rad, deg,
// %, V, K, degC, degF. These are the dimensions that must never be split into an SI prefix and
// a unit ("deg" is not deci-"eg"); the program registers them once at start-up.
std::vector<std::string_view> KnownDimensions();

// Puts KnownDimensions, in that order, into the process-wide list of unsplittable dimensions
// that common::UnitOfDimension consults (duplicates are ignored, so calling it more than once is
// harmless). The program calls it once at start-up, before any combination signal is built.
void RegisterKnownDimensions();

// Index of the first type (0..22, in table order) whose name begins the label, compared without
// regard to case; LabelTypeUnknown (23) when none does. "EEGx" is EEG, "Temperature" is Temp.
int LabelType(std::string_view label);

// LabelType of the label; when a type was found, removes its characters from the start of the
// label, then the leading blanks, then every further occurrence of the type name (written as in
// the table, case-sensitive) that directly follows a "+" or "-", together with the blanks after
// it. "EEG Fpz-EEG Cz" becomes "Fpz-Cz" (type 9). Without a type the label stays unchanged.
int StripLabelType(std::string& label);

// Whether the label follows the EDF+ conventions: an EEG label's specification consists of
// electrode names (letters and digits, beginning with a letter) joined by "+", "-" and
// parentheses; an ECG label has no specification or one of ECGLeadNames (case-insensitive);
// labels of the other known types are valid; labels without a known type are not.
bool IsValidLabel(std::string_view label);

// Treats the text as a sum of signed terms ("k*name" counts k times), merges equal terms (names
// compared without regard to case), drops those that cancel and writes the sum back with the
// positive terms first where possible: "+Fpz-Cz+Fpz" gives "2*Fpz-Cz", "-A+B" gives "B-A",
// "+Cz-Cz" gives "". Blanks are removed. A sign at the end of the text or before ")", "+" or "-"
// is part of a name ("A+" stays "A+"). The input is returned unchanged when it is blank, when its
// parentheses are unbalanced or misordered, or when simplifying changes nothing but blanks and
// parentheses ("-(Fpz)" stays "-(Fpz)").
std::string SimplifyExpression(std::string_view text);

// Simplifies a concatenation of bracketed labels with signs, such as "+(EEG Fpz)-(EEG Cz)",
// whose labels all have the same type: gives the type name, a blank and the simplified sum of
// the specifications ("EEG Fpz-Cz"). Returns the text unchanged otherwise.
std::string SimplifyBracketed(std::string_view text);

// The label of a combination signal in its simplest form: a valid label is written as its type
// name, a blank and its simplified specification; otherwise SimplifyBracketed when that changes
// the text, else SimplifyExpression. "+(EEG Fpz)-(EEG Cz)" gives "EEG Fpz-Cz", "-(EEG Fpz)" gives
// "EEG -(Fpz)".
std::string SimplifyLabel(std::string_view text);

// The text before the first "@@", or the whole text when it has none. EDF+ annotation texts
// carry comments after "@@" that do not take part in matching by default.
std::string CutAtDoubleAt(std::string_view text);

namespace detail {

// UTF-8 <-> UTF-32 conversion that round-trips any byte sequence: a byte that does not belong to
// a valid UTF-8 sequence becomes the code point 0xDC00 + byte (a lone surrogate, which valid
// UTF-8 never yields) and is written back as that byte.
std::u32string Utf8ToUtf32(std::string_view text);
std::string Utf32ToUtf8(std::u32string_view text);

// Simple case folding (to lower case) of ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic
// letters and the full-width Latin letters; every other character is returned as it is.
char32_t FoldCase(char32_t c);

// Whether the character is a letter of the alphabets that FoldCase knows (any case).
bool IsLetter(char32_t c);

// Position (in characters) of the first occurrence of part in text at or after start, compared
// exactly or without regard to case; npos when there is none. An empty part is found at start
// (when start <= text.size()).
std::size_t FindText(std::u32string_view text, std::u32string_view part, std::size_t start = 0,
                     bool ignoreCase = false);

// Whether text contains part (UTF-8 texts, positions in characters), optionally ignoring case.
bool ContainsText(std::string_view text, std::string_view part, bool ignoreCase = false);

} // namespace detail

} // namespace kestrel::combi
