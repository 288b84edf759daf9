#include "combi/uEDFplus.h"

#include "common/udStr.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <unordered_map>
#include <vector>

namespace kestrel::combi {

namespace detail {

namespace {

constexpr char32_t EscapeBase = 0xDC00; // invalid bytes 0x80..0xFF map to 0xDC80..0xDCFF

bool IsContinuation(unsigned char b) {
    return (b & 0xC0) == 0x80;
}

} // namespace

std::u32string Utf8ToUtf32(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        if (b0 < 0x80) {
            out.push_back(b0);
            ++i;
            continue;
        }
        std::size_t length = 0;
        char32_t cp = 0;
        char32_t minimum = 0;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            length = 2;
            cp = b0 & 0x1F;
            minimum = 0x80;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            length = 3;
            cp = b0 & 0x0F;
            minimum = 0x800;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            length = 4;
            cp = b0 & 0x07;
            minimum = 0x10000;
        }
        bool valid = length != 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            if (!IsContinuation(b)) {
                valid = false;
            } else {
                cp = (cp << 6) | (b & 0x3F);
            }
        }
        if (valid && (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) {
            valid = false;
        }
        if (valid) {
            out.push_back(cp);
            i += length;
        } else {
            out.push_back(EscapeBase + b0);
            ++i;
        }
    }
    return out;
}

std::string Utf32ToUtf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char32_t cp : text) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp >= EscapeBase + 0x80 && cp <= EscapeBase + 0xFF) {
            out.push_back(static_cast<char>(cp - EscapeBase));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            if (cp >= 0xD800 && cp <= 0xDFFF) {
                out += "\xEF\xBF\xBD"; // a surrogate cannot be written: U+FFFD
                continue;
            }
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp <= 0x10FFFF) {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out += "\xEF\xBF\xBD";
        }
    }
    return out;
}

char32_t FoldCase(char32_t c) {
    if (c < 0x80) {
        return (c >= U'A' && c <= U'Z') ? c + 32 : c;
    }
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) { // Latin-1 capitals
        return c + 32;
    }
    if (c >= 0x100 && c <= 0x17F) { // Latin Extended-A: capital/small pairs
        if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) ||
            (c >= 0x14A && c <= 0x177)) {
            return (c % 2 == 0) ? c + 1 : c;
        }
        if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) {
            return (c % 2 == 1) ? c + 1 : c;
        }
        if (c == 0x178) {
            return 0xFF;
        }
        if (c == 0x17F) { // long s
            return U's';
        }
        return c;
    }
    if (c >= 0x370 && c <= 0x3FF) { // Greek
        if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) {
            return c + 32;
        }
        if (c == 0x3C2) { // final sigma
            return 0x3C3;
        }
        switch (c) {
        case 0x386:
            return 0x3AC;
        case 0x388:
        case 0x389:
        case 0x38A:
            return c + 37;
        case 0x38C:
            return 0x3CC;
        case 0x38E:
        case 0x38F:
            return c + 63;
        default:
            return c;
        }
    }
    if (c >= 0x400 && c <= 0x40F) { // Cyrillic capitals with marks
        return c + 80;
    }
    if (c >= 0x410 && c <= 0x42F) { // basic Cyrillic capitals
        return c + 32;
    }
    if (c >= 0xFF21 && c <= 0xFF3A) { // full-width Latin capitals
        return c + 32;
    }
    return c;
}

bool IsLetter(char32_t c) {
    if (c < 0x80) {
        return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z');
    }
    if (c == 0xAA || c == 0xB5 || c == 0xBA) {
        return true;
    }
    if (c >= 0xC0 && c <= 0x24F) { // Latin-1 letters and Latin Extended-A/B
        return c != 0xD7 && c != 0xF7;
    }
    if (c >= 0x370 && c <= 0x3FF) { // Greek
        return c == 0x376 || c == 0x377 || (c >= 0x37B && c <= 0x37D) || c == 0x37F || c == 0x386 ||
               (c >= 0x388 && c != 0x38B && c != 0x38D && c != 0x3A2 && c != 0x3F6);
    }
    if (c >= 0x400 && c <= 0x52F) { // Cyrillic
        return c <= 0x481 || c >= 0x48A;
    }
    return (c >= 0xFF21 && c <= 0xFF3A) || (c >= 0xFF41 && c <= 0xFF5A);
}

std::size_t FindText(std::u32string_view text, std::u32string_view part, std::size_t start,
                     bool ignoreCase) {
    if (start > text.size() || part.size() > text.size() - start) {
        return std::u32string_view::npos;
    }
    if (!ignoreCase) {
        return text.find(part, start);
    }
    const std::size_t last = text.size() - part.size();
    for (std::size_t i = start; i <= last; ++i) {
        std::size_t k = 0;
        while (k < part.size() && FoldCase(text[i + k]) == FoldCase(part[k])) {
            ++k;
        }
        if (k == part.size()) {
            return i;
        }
    }
    return std::u32string_view::npos;
}

bool ContainsText(std::string_view text, std::string_view part, bool ignoreCase) {
    return FindText(Utf8ToUtf32(text), Utf8ToUtf32(part), 0, ignoreCase) !=
           std::u32string_view::npos;
}

} // namespace detail

namespace {

using detail::FoldCase;
using detail::Utf32ToUtf8;
using detail::Utf8ToUtf32;

// Marks for signs that belong to a term name while an expression is simplified. They lie
// outside the Unicode range, so no decoded text contains them.
constexpr char32_t LiteralPlus = 0x110000;
constexpr char32_t LiteralMinus = 0x110001;

bool IsSign(char32_t c) {
    return c == U'+' || c == U'-';
}

std::u32string RemoveBlanks(std::u32string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (const char32_t c : s) {
        if (c != U' ') {
            out.push_back(c);
        }
    }
    return out;
}

bool SameTextIgnoringCase(std::u32string_view a, std::u32string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (FoldCase(a[i]) != FoldCase(b[i])) {
            return false;
        }
    }
    return true;
}

std::u32string ToU32(std::string_view ascii) {
    return std::u32string(ascii.begin(), ascii.end());
}

int LabelTypeOf(std::u32string_view label) {
    for (int i = 0; i < LabelTypeUnknown; ++i) {
        const std::u32string name = ToU32(EDFplusSignalTypes[static_cast<std::size_t>(i)].Name);
        if (label.size() >= name.size() &&
            SameTextIgnoringCase(label.substr(0, name.size()), name)) {
            return i;
        }
    }
    return LabelTypeUnknown;
}

int StripLabelTypeOf(std::u32string& label) {
    const int type = LabelTypeOf(label);
    if (type == LabelTypeUnknown) {
        return type;
    }
    const std::u32string name = ToU32(EDFplusSignalTypes[static_cast<std::size_t>(type)].Name);
    const std::u32string rest(common::TrimChars(std::u32string_view(label).substr(name.size()),
                                                common::BlankAndControlChars,
                                                common::TTrimSide::Left));
    // One pass: the name and the blanks after it are left out wherever the text kept so far
    // ends with a sign (also when that sign came before a name left out just now).
    std::u32string kept;
    kept.reserve(rest.size());
    std::size_t i = 0;
    while (i < rest.size()) {
        if (!kept.empty() && IsSign(kept.back()) &&
            std::u32string_view(rest).substr(i, name.size()) == name) {
            i += name.size();
            while (i < rest.size() && rest[i] == U' ') {
                ++i;
            }
        } else {
            kept.push_back(rest[i++]);
        }
    }
    label = std::move(kept);
    return type;
}

bool IsDigit(char32_t c) {
    return c >= U'0' && c <= U'9';
}

bool IsElectrodeName(std::u32string_view piece) {
    if (piece.empty() || !detail::IsLetter(piece.front())) {
        return false;
    }
    return std::all_of(piece.begin(), piece.end(),
                       [](char32_t c) { return detail::IsLetter(c) || IsDigit(c); });
}

bool IsValidLabelOf(std::u32string label) {
    const int type = StripLabelTypeOf(label);
    if (type == LabelTypeEEG) {
        std::u32string piece;
        auto pieceValid = [&piece] {
            const std::u32string_view trimmed =
                common::TrimChars(piece, common::BlankAndControlChars);
            return trimmed.empty() || IsElectrodeName(trimmed);
        };
        for (const char32_t c : label) {
            if (c == U'+' || c == U'-' || c == U'(' || c == U')') {
                if (!pieceValid()) {
                    return false;
                }
                piece.clear();
            } else {
                piece.push_back(c);
            }
        }
        return pieceValid();
    }
    if (type == LabelTypeECG) {
        const std::u32string rest(common::TrimChars(label, common::BlankAndControlChars));
        if (rest.empty()) {
            return true;
        }
        return std::any_of(ECGLeadNames.begin(), ECGLeadNames.end(), [&rest](std::string_view n) {
            return SameTextIgnoringCase(rest, ToU32(n));
        });
    }
    return type != LabelTypeUnknown;
}

// A decimal multiplier of a term: digits only, within 32 bits.
std::optional<std::int64_t> ReadMultiplier(std::u32string_view digits) {
    if (digits.empty() || digits.size() > 10) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    for (const char32_t c : digits) {
        if (!IsDigit(c)) {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::int64_t>(c - U'0');
    }
    if (value > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return value;
}

struct TTerm {
    std::u32string Name;
    std::int64_t Count;
};

char32_t OtherSign(char32_t sign) {
    return sign == U'+' ? U'-' : U'+';
}

// Removes the parentheses of an expression whose signs that belong to names are marked already,
// innermost pair first, as if one pair after the other were taken out of the text: a "-" right
// before "(" flips every sign inside (and becomes "+" when the inside begins with a sign of its
// own: -(-B) is +B), and the signs that meet where a parenthesis was are merged into the sign of
// their product. False when a ")" comes before its "(".
//
// The text is read once. The characters kept so far form a linked list (a parenthesis leaves it
// in constant time); the characters inside each pair hang from a node of a tree whose edge says
// whether that pair's inside was flipped, so a flip costs one bit and a sign's current value is
// its stored value flipped by the parity of its path to the root (shortened on every look-up).
// Before any parenthesis is taken out no two signs meet (a sign before another one belongs to a
// name), so merging where parentheses were is all the merging there is.
class TParenthesesResolver {
public:
    bool Resolve(std::u32string& text) {
        m_Parent.assign(1, -1); // node 0: the text outside every pair
        m_Flipped.assign(1, 0);
        for (const char32_t character : text) {
            if (character != U')') {
                Append(character);
                continue;
            }
            if (m_Open.empty()) {
                return false;
            }
            const TOpenPair pair = m_Open.back();
            m_Open.pop_back();
            Close(pair);
        }
        std::u32string out;
        out.reserve(m_Chars.size());
        for (int i = m_Head; i >= 0; i = m_Next[static_cast<std::size_t>(i)]) {
            out.push_back(Value(i));
        }
        text = std::move(out);
        return true;
    }

private:
    struct TOpenPair {
        int Char; // the "(" in the list
        int Node; // the node of the characters inside
    };

    int CurrentNode() const { return m_Open.empty() ? 0 : m_Open.back().Node; }

    void Append(char32_t c) {
        // A sign that meets a sign where a ")" was taken out merges with it.
        if (IsSign(c) && m_Tail >= 0 && IsSign(m_Chars[static_cast<std::size_t>(m_Tail)])) {
            SetValue(m_Tail, Value(m_Tail) == c ? U'+' : U'-');
            return;
        }
        const int index = static_cast<int>(m_Chars.size());
        m_Chars.push_back(c);
        m_Node.push_back(CurrentNode());
        m_Prev.push_back(m_Tail);
        m_Next.push_back(-1);
        if (m_Tail >= 0) {
            m_Next[static_cast<std::size_t>(m_Tail)] = index;
        } else {
            m_Head = index;
        }
        m_Tail = index;
        if (c == U'(') {
            m_Open.push_back({index, static_cast<int>(m_Parent.size())});
            m_Parent.push_back(-1);
            m_Flipped.push_back(0);
        }
    }

    void Close(const TOpenPair& pair) {
        const int before = m_Prev[static_cast<std::size_t>(pair.Char)];
        const int first = m_Next[static_cast<std::size_t>(pair.Char)]; // the inside: to the end
        if (before >= 0 && Value(before) == U'-') {
            m_Flipped[static_cast<std::size_t>(pair.Node)] = 1;
            if (first >= 0 && IsSign(m_Chars[static_cast<std::size_t>(first)])) {
                SetValue(before, U'+');
            }
        }
        m_Parent[static_cast<std::size_t>(pair.Node)] = CurrentNode();
        Unlink(pair.Char);
        if (before >= 0 && first >= 0 && IsSign(m_Chars[static_cast<std::size_t>(before)]) &&
            IsSign(m_Chars[static_cast<std::size_t>(first)])) {
            SetValue(before, Value(before) == Value(first) ? U'+' : U'-');
            Unlink(first);
        }
    }

    void Unlink(int i) {
        const auto k = static_cast<std::size_t>(i);
        if (m_Prev[k] >= 0) {
            m_Next[static_cast<std::size_t>(m_Prev[k])] = m_Next[k];
        } else {
            m_Head = m_Next[k];
        }
        if (m_Next[k] >= 0) {
            m_Prev[static_cast<std::size_t>(m_Next[k])] = m_Prev[k];
        } else {
            m_Tail = m_Prev[k];
        }
    }

    // Whether the signs of the node are flipped, relative to the nearest pair still open (or
    // the outside). A node's edge is set once, when its pair closes, so the shortened paths stay
    // right.
    int Parity(int node) {
        m_Path.clear();
        while (m_Parent[static_cast<std::size_t>(node)] >= 0) {
            m_Path.push_back(node);
            node = m_Parent[static_cast<std::size_t>(node)];
        }
        int parity = 0;
        for (auto it = m_Path.rbegin(); it != m_Path.rend(); ++it) {
            const auto k = static_cast<std::size_t>(*it);
            parity ^= m_Flipped[k];
            m_Flipped[k] = static_cast<std::uint8_t>(parity);
            m_Parent[k] = node;
        }
        return parity;
    }

    char32_t Value(int i) {
        const char32_t c = m_Chars[static_cast<std::size_t>(i)];
        return IsSign(c) && Parity(m_Node[static_cast<std::size_t>(i)]) ? OtherSign(c) : c;
    }

    void SetValue(int i, char32_t sign) {
        m_Chars[static_cast<std::size_t>(i)] =
            Parity(m_Node[static_cast<std::size_t>(i)]) ? OtherSign(sign) : sign;
    }

    std::vector<char32_t> m_Chars;
    std::vector<int> m_Node, m_Prev, m_Next;
    int m_Head = -1, m_Tail = -1;
    std::vector<int> m_Parent;
    std::vector<std::uint8_t> m_Flipped;
    std::vector<TOpenPair> m_Open;
    std::vector<int> m_Path;
};

std::u32string SimplifyExpressionOf(std::u32string_view input) {
    const std::u32string original(input);
    if (common::TrimChars(input, common::BlankAndControlChars).empty()) {
        return original;
    }
    std::u32string text = RemoveBlanks(input);
    if (std::count(text.begin(), text.end(), U'(') != std::count(text.begin(), text.end(), U')')) {
        return original;
    }

    // Signs at the end or before ")", "+" or "-" belong to a name: "A+" is a term of its own.
    auto markLiteral = [&text](char32_t sign, char32_t mark) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == sign && (i + 1 == text.size() || text[i + 1] == U')' ||
                                    text[i + 1] == U'+' || text[i + 1] == U'-')) {
                text[i] = mark;
            }
        }
    };
    markLiteral(U'+', LiteralPlus);
    markLiteral(U'-', LiteralMinus);

    if (!TParenthesesResolver().Resolve(text)) {
        return original; // ")" before its "(": not an expression
    }
    const std::u32string resolved = text;

    // Terms with their counts, in the order first met; names compared without regard to case.
    std::vector<TTerm> terms;
    std::unordered_map<std::u32string, std::size_t> termOfFoldedName;
    std::u32string folded;
    auto addTerm = [&](std::u32string_view term, bool negative) {
        if (term.empty()) {
            return;
        }
        std::int64_t count = 1;
        std::u32string_view name = term;
        const std::size_t star = term.find(U'*');
        if (star != std::u32string_view::npos && star + 1 < term.size()) {
            if (const auto k = ReadMultiplier(term.substr(0, star))) {
                count = *k;
                name = term.substr(star + 1);
            }
        }
        if (negative) {
            count = -count;
        }
        folded.assign(name.begin(), name.end());
        std::transform(folded.begin(), folded.end(), folded.begin(), FoldCase);
        const auto [found, added] = termOfFoldedName.try_emplace(folded, terms.size());
        if (!added) {
            terms[found->second].Count += count;
            return;
        }
        terms.push_back({std::u32string(name), count});
    };
    std::size_t termStart = 0;
    bool negative = false;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || IsSign(text[i])) {
            addTerm(std::u32string_view(text).substr(termStart, i - termStart), negative);
            if (i < text.size()) {
                negative = text[i] == U'-';
                termStart = i + 1;
            }
        }
    }
    std::erase_if(terms, [](const TTerm& term) { return term.Count == 0; });

    // Positive terms first where possible: each negative term changes place with the next
    // positive term after it. Between a term and the next positive one all terms are negative,
    // and stay so until they are reached, so the search goes on where it stopped.
    std::size_t nextPositive = 0;
    for (std::size_t i = 0; i < terms.size(); ++i) {
        if (terms[i].Count < 0) {
            nextPositive = std::max(nextPositive, i + 1);
            while (nextPositive < terms.size() && terms[nextPositive].Count < 0) {
                ++nextPositive;
            }
            if (nextPositive == terms.size()) {
                break; // no positive term after this one, nor after the next ones
            }
            std::swap(terms[i], terms[nextPositive]);
        }
    }

    std::u32string result;
    for (const auto& term : terms) {
        result.push_back(term.Count < 0 ? U'-' : U'+');
        const std::int64_t magnitude = term.Count < 0 ? -term.Count : term.Count;
        if (magnitude != 1) {
            char digits[24];
            const auto end = std::to_chars(digits, digits + sizeof digits, magnitude).ptr;
            result.append(digits, end);
            result.push_back(U'*');
        }
        result += term.Name;
    }
    for (auto& character : result) {
        if (character == LiteralPlus) {
            character = U'+';
        } else if (character == LiteralMinus) {
            character = U'-';
        }
    }
    if (!result.empty() && result.front() == U'+') {
        result.erase(0, 1);
    }
    if (result == resolved) {
        return original;
    }
    return result;
}

std::u32string SimplifyBracketedOf(std::u32string_view text) {
    const std::u32string original(text);
    std::vector<std::u32string> items;
    std::size_t at = 0; // start of the rest
    while (original.size() - at > 3 && IsSign(original[at]) && original[at + 1] == U'(') {
        const std::size_t close = original.find(U')', at + 2);
        if (close == std::u32string::npos) {
            break; // no closing parenthesis: the rest is the last item
        }
        items.push_back(original.substr(at, close + 1 - at));
        at = close + 1;
    }
    if (at < original.size()) {
        items.push_back(original.substr(at));
    }
    if (items.empty()) {
        return original;
    }
    auto inner = [](const std::u32string& item) {
        return item.size() > 3 ? item.substr(2, item.size() - 3) : std::u32string();
    };
    const int type = LabelTypeOf(inner(items.front()));
    if (type == LabelTypeUnknown) {
        return original;
    }
    std::u32string joined;
    for (const auto& item : items) {
        std::u32string spec = inner(item);
        if (StripLabelTypeOf(spec) != type) {
            return original;
        }
        joined.push_back(item.front());
        joined.push_back(U'(');
        joined += spec;
        joined.push_back(U')');
    }
    std::u32string result = ToU32(EDFplusSignalTypes[static_cast<std::size_t>(type)].Name);
    result.push_back(U' ');
    result += SimplifyExpressionOf(joined);
    return result;
}

} // namespace

std::string_view LabelTypeName(int typeIndex) {
    if (typeIndex < 0 || typeIndex >= static_cast<int>(EDFplusSignalTypes.size())) {
        return EDFplusSignalTypes[LabelTypeUnknown].Name;
    }
    return EDFplusSignalTypes[static_cast<std::size_t>(typeIndex)].Name;
}

std::vector<std::string_view> KnownDimensions() {
    std::vector<std::string_view> dimensions;
    for (const auto& type : EDFplusSignalTypes) {
        for (std::size_t i = 0; i < type.DimensionCount; ++i) {
            if (std::find(dimensions.begin(), dimensions.end(), type.Dimensions[i]) ==
                dimensions.end()) {
                dimensions.push_back(type.Dimensions[i]);
            }
        }
    }
    return dimensions;
}

void RegisterKnownDimensions() {
    for (const std::string_view dimension : KnownDimensions()) {
        common::AddUnsplittableDimension(dimension);
    }
}

int LabelType(std::string_view label) {
    return LabelTypeOf(Utf8ToUtf32(label));
}

int StripLabelType(std::string& label) {
    std::u32string text = Utf8ToUtf32(label);
    const int type = StripLabelTypeOf(text);
    if (type != LabelTypeUnknown) {
        label = Utf32ToUtf8(text);
    }
    return type;
}

bool IsValidLabel(std::string_view label) {
    return IsValidLabelOf(Utf8ToUtf32(label));
}

std::string SimplifyExpression(std::string_view text) {
    return Utf32ToUtf8(SimplifyExpressionOf(Utf8ToUtf32(text)));
}

std::string SimplifyBracketed(std::string_view text) {
    return Utf32ToUtf8(SimplifyBracketedOf(Utf8ToUtf32(text)));
}

std::string SimplifyLabel(std::string_view text) {
    std::u32string label = Utf8ToUtf32(text);
    if (IsValidLabelOf(label)) {
        const int type = StripLabelTypeOf(label);
        if (label.empty()) {
            return std::string(text);
        }
        std::string result(LabelTypeName(type));
        result.push_back(' ');
        result += Utf32ToUtf8(SimplifyExpressionOf(label));
        return result;
    }
    const std::u32string original = Utf8ToUtf32(text);
    std::u32string bracketed = SimplifyBracketedOf(original);
    if (bracketed != original) {
        return Utf32ToUtf8(bracketed);
    }
    return Utf32ToUtf8(SimplifyExpressionOf(original));
}

std::string CutAtDoubleAt(std::string_view text) {
    // "@@" is ASCII: a byte search cannot hit the middle of a UTF-8 sequence.
    return std::string(text.substr(0, text.find("@@")));
}

} // namespace kestrel::combi
