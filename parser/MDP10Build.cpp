#include "parser/MDP10Build.h"

#include "common/udStr.h"

#include <array>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <numbers>
#include <unordered_map>
#include <vector>

namespace kestrel::parser {

namespace detail {

static char UpperAscii(char c) noexcept {
    return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
}

bool TCaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const noexcept {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto ca = static_cast<unsigned char>(UpperAscii(a[i]));
        const auto cb = static_cast<unsigned char>(UpperAscii(b[i]));
        if (ca != cb)
            return ca < cb;
    }
    return a.size() < b.size();
}

namespace {

// The forms a term can take. Bracketed stands for "(" term ")"; it never competes with another
// form, since a text that is one bracket group has no operator outside the brackets.
enum class TForm : std::uint8_t {
    None,
    Variable,
    Number,
    Bracketed,
    Negation,
    Add,
    Subtract,
    Multiply,
    IntDiv,
    Mod,
    Divide,
    Power,
    Function1,
    Function2,
};

using TFormSet = std::uint32_t;
constexpr TFormSet Bit(TForm f) {
    return TFormSet{1} << static_cast<unsigned>(f);
}

// The operand rules: which forms each operand of each form may take.
constexpr TFormSet Calls = Bit(TForm::Function1) | Bit(TForm::Function2);
constexpr TFormSet Simple = Bit(TForm::Variable) | Bit(TForm::Number) | Bit(TForm::Bracketed);
constexpr TFormSet Factors =
    Bit(TForm::IntDiv) | Bit(TForm::Mod) | Bit(TForm::Divide) | Bit(TForm::Power) | Calls;
constexpr TFormSet NegationOperand =
    Bit(TForm::Bracketed) | Bit(TForm::Variable) | Bit(TForm::Power) | Calls;
constexpr TFormSet AddLeft =
    Simple | Bit(TForm::Negation) | Bit(TForm::Subtract) | Bit(TForm::Multiply) | Factors;
constexpr TFormSet AddRight =
    Simple | Bit(TForm::Add) | Bit(TForm::Subtract) | Bit(TForm::Multiply) | Factors;
constexpr TFormSet SubtractLeft = AddLeft;
constexpr TFormSet SubtractRight = Simple | Bit(TForm::Multiply) | Factors;
constexpr TFormSet MultiplyLeft = Simple | Bit(TForm::Negation) | Factors;
constexpr TFormSet MultiplyRight = Simple | Bit(TForm::Multiply) | Factors;
constexpr TFormSet IntDivLeft = MultiplyLeft;
constexpr TFormSet IntDivRight = Simple | Bit(TForm::Power) | Calls;
constexpr TFormSet DivideLeft = Simple | Bit(TForm::Negation) | Factors;
constexpr TFormSet DivideRight = Simple | Bit(TForm::Power) | Calls;
constexpr TFormSet PowerLeft = Simple | Calls;
constexpr TFormSet PowerRight = Simple | Calls;

// A compilable expression has at most MaxOperations operations; each accounts for at most two of
// the characters counted by CountOperatorCharacters (a two-argument call has "F(" and ","), and
// each of the at most MaxOperations + 1 numbers for at most two signs ("-1E-5"). Texts beyond
// that cannot compile and are refused before the recognition spends time on them.
constexpr std::size_t MaxOperatorCharacters = 2 * MaxOperations + 2 * (MaxOperations + 1);

// Upper bound of the work of one recognition (split positions tried and characters scanned).
// Real formulas need a tiny fraction of it; it keeps pathological texts from taking minutes.
constexpr std::size_t MaxRecognitionWork = 1'000'000;

struct TTermInfo {
    TForm Form = TForm::None;
    std::int32_t Split = -1;  // operator, comma or "(" position; core start of a bracketed term
    std::int32_t Split2 = -1; // core end of a bracketed term
    TMathProc Proc = nullptr; // routine of a function call
    TExtended Number = 0;     // value of a number
};

std::size_t CountOperatorCharacters(std::string_view s) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '+' || c == '-' || c == '*' || c == '/' || c == '^' || c == ',')
            ++count;
        else if (c == '(' && i > 0 && s[i - 1] >= 'A' && s[i - 1] <= 'Z')
            ++count;
        else if (i + 3 <= s.size() && (s.substr(i, 3) == "DIV" || s.substr(i, 3) == "MOD"))
            ++count;
    }
    return count;
}

// Reads a number in the C locale, independent of the user's settings.
bool ConvertNumber(const std::string& text, TExtended& value) {
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    if (cLocale == locale_t(0))
        throw EParserInternalError(MsgParserInternalError);
    char* end = nullptr;
    errno = 0;
    const TExtended v = strtold_l(text.c_str(), &end, cLocale);
    if (end != text.c_str() + text.size())
        return false;
    if (!std::isfinite(v))
        return false; // beyond the extended range: not a usable number
    value = v;        // an underflow gives 0 or a denormal, which is harmless
    return true;
}

class TRecognizer {
public:
    TRecognizer(std::string_view text, bool fixedNumberformat, const TCompilerTables& tables)
        : m_Text(text), m_Tables(tables), m_MaxVariableLength(tables.Variables.MaxNameLength()),
          m_MaxFunctionLength(
              std::max(tables.Functions1.MaxNameLength(), tables.Functions2.MaxNameLength())) {
        const char* point = fixedNumberformat ? "." : std::localeconv()->decimal_point;
        m_DecimalSeparator = (point != nullptr && point[0] != '\0') ? point[0] : '.';
        // Every recognised term starts and ends with one of a few characters: digits, signs, "PI",
        // brackets and the ends of the names. Other texts are refused without further work.
        for (char c = '0'; c <= '9'; ++c)
            m_CanStart[static_cast<unsigned char>(c)] = m_CanEnd[static_cast<unsigned char>(c)] =
                true;
        for (const char c : {'+', '-', 'P', '('})
            m_CanStart[static_cast<unsigned char>(c)] = true;
        for (const char c : {'I', ')'})
            m_CanEnd[static_cast<unsigned char>(c)] = true;
        auto addName = [this](std::string_view name, const auto&) {
            if (!name.empty()) {
                m_CanStart[static_cast<unsigned char>(UpperAscii(name.front()))] = true;
                m_CanEnd[static_cast<unsigned char>(UpperAscii(name.back()))] = true;
            }
        };
        tables.Variables.ForEach(addName);
        tables.Functions1.ForEach(addName);
        tables.Functions2.ForEach(addName);

        const int n = static_cast<int>(text.size());
        m_Depth.assign(n + 1, 0);
        for (int i = 0; i < n; ++i)
            m_Depth[i + 1] = m_Depth[i] + (text[i] == '(' ? 1 : text[i] == ')' ? -1 : 0);
        // Matching ")" of every "(" (the first later position where the count falls back).
        m_Match.assign(n, -1);
        std::vector<int> open;
        for (int i = 0; i < n; ++i) {
            if (text[i] == '(') {
                open.push_back(i);
            } else if (text[i] == ')' && !open.empty()) {
                m_Match[open.back()] = i;
                open.pop_back();
            }
        }
        // Next occurrence at or after each position, for each character searched for.
        for (std::size_t k = 0; k < m_SearchChars.size(); ++k) {
            auto& next = m_Next[k];
            next.assign(n + 1, n);
            for (int i = n - 1; i >= 0; --i) {
                bool hit = false;
                if (k < m_SearchChars.size() - 2)
                    hit = text[i] == m_SearchChars[k];
                else
                    hit = text.substr(i, 3) == (k == m_SearchChars.size() - 2 ? "DIV" : "MOD");
                next[i] = hit ? i : next[i + 1];
            }
        }
    }

    int Length() const noexcept { return static_cast<int>(m_Text.size()); }

    const TTermInfo& Recognize(int b, int e) {
        const std::uint64_t key = (std::uint64_t(std::uint32_t(b)) << 32) | std::uint32_t(e);
        if (e <= b || !m_CanStart[static_cast<unsigned char>(m_Text[b])] ||
            !m_CanEnd[static_cast<unsigned char>(m_Text[e - 1])])
            return m_NoTerm;
        if (const auto it = m_Memo.find(key); it != m_Memo.end())
            return it->second;
        Charge(1);
        ++m_Level;
        TTermInfo info = Compute(b, e);
        --m_Level;
        return m_Memo.emplace(key, info).first->second;
    }

    // Removes every pair of brackets that encloses the whole of [b, e).
    void Unwrap(int& b, int& e) const noexcept {
        while (e - b >= 2 && m_Text[b] == '(' && m_Match[b] == e - 1) {
            ++b;
            --e;
        }
    }

    // The split last tried on the top term, if any.
    bool HasLastSplit() const noexcept { return m_LastSplitB >= 0; }
    std::string_view LastSplitLeft() const { return Slice(m_LastSplitB, m_LastSplitP); }
    std::string_view LastSplitRight() const { return Slice(m_LastSplitQ, m_LastSplitE); }
    void ForgetLastSplit() noexcept { m_LastSplitB = -1; }

    std::string_view Slice(int b, int e) const { return m_Text.substr(b, e - b); }

private:
    // Indexes of m_Next.
    static constexpr std::size_t NextPlus = 0, NextMinus = 1, NextTimes = 2, NextSlash = 3,
                                 NextCaret = 4, NextComma = 5, NextOpen = 6, NextDiv = 7,
                                 NextMod = 8;

    void Charge(std::size_t units) {
        m_Work += units;
        if (m_Work > MaxRecognitionWork)
            throw EExpressionTooComplex(MsgExpressionTooComplex);
    }

    void NoteSplit(int b, int p, int q, int e) {
        if (m_Level == 1) {
            m_LastSplitB = b;
            m_LastSplitP = p;
            m_LastSplitQ = q;
            m_LastSplitE = e;
        }
    }

    bool Balanced(int b, int e) const noexcept { return m_Depth[b] == m_Depth[e]; }

    static bool In(TForm form, TFormSet set) noexcept { return (Bit(form) & set) != 0; }

    bool IsNumber(int b, int e, TExtended& value) {
        const std::string_view s = Slice(b, e);
        if (s == "PI") {
            value = std::numbers::pi_v<TExtended>;
            return true;
        }
        if (s == "-PI") {
            value = -std::numbers::pi_v<TExtended>;
            return true;
        }
        auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
        std::size_t i = 0;
        if (i < s.size() && (s[i] == '+' || s[i] == '-'))
            ++i;
        const std::size_t intStart = i;
        while (i < s.size() && isDigit(s[i]))
            ++i;
        Charge(i);
        if (i == intStart)
            return false;
        if (i < s.size() && s[i] == m_DecimalSeparator) {
            const std::size_t fracStart = ++i;
            while (i < s.size() && isDigit(s[i]))
                ++i;
            if (i == fracStart)
                return false;
        }
        if (i < s.size() && s[i] == 'E') {
            ++i;
            if (i < s.size() && (s[i] == '+' || s[i] == '-'))
                ++i;
            const std::size_t expStart = i;
            while (i < s.size() && isDigit(s[i]))
                ++i;
            if (i == expStart)
                return false;
        }
        if (i != s.size())
            return false;
        Charge(s.size());
        std::string copy(s);
        if (m_DecimalSeparator != '.')
            for (char& c : copy)
                if (c == m_DecimalSeparator)
                    c = '.';
        return ConvertNumber(copy, value);
    }

    // First occurrence of the operator character that splits [b, e) into a left operand of the
    // forms in left and a right operand of the forms in right; -1 when there is none. The search
    // ends at an occurrence on the first or the last character.
    int FindSplit(int b, int e, std::size_t which, TFormSet left, TFormSet right) {
        const auto& next = m_Next[which];
        for (int p = next[b]; p < e; p = next[p + 1]) {
            if (p == b || p == e - 1)
                return -1;
            Charge(1);
            if (!Balanced(b, p) || !Balanced(p + 1, e))
                continue;
            NoteSplit(b, p, p + 1, e);
            if (!In(Recognize(b, p).Form, left))
                continue;
            if (In(Recognize(p + 1, e).Form, right))
                return p;
        }
        return -1;
    }

    // The same for the words DIV and MOD, whose occurrences at the start or the end are skipped.
    int FindWordSplit(int b, int e, std::size_t which, TFormSet left, TFormSet right) {
        const auto& next = m_Next[which];
        for (int p = next[b]; p + 3 <= e; p = next[p + 1]) {
            if (p == b || p + 3 == e)
                continue;
            Charge(1);
            if (!Balanced(b, p) || !Balanced(p + 3, e))
                continue;
            NoteSplit(b, p, p + 3, e);
            if (!In(Recognize(b, p).Form, left))
                continue;
            if (In(Recognize(p + 3, e).Form, right))
                return p;
        }
        return -1;
    }

    TTermInfo Compute(int b, int e) {
        TTermInfo info;
        if (e <= b)
            return info;
        const std::string_view s = Slice(b, e);
        const int last = e - 1;

        // 1. Variable.
        if (s.size() <= m_MaxVariableLength && m_Tables.Variables.Find(s) != nullptr) {
            info.Form = TForm::Variable;
            return info;
        }
        // 2. Number.
        if (IsNumber(b, e, info.Number)) {
            info.Form = TForm::Number;
            return info;
        }
        // Bracketed term.
        if (m_Text[b] == '(' && m_Match[b] == last) {
            int cb = b, ce = e;
            Unwrap(cb, ce);
            if (Recognize(cb, ce).Form != TForm::None) {
                info.Form = TForm::Bracketed;
                info.Split = cb;
                info.Split2 = ce;
                return info;
            }
        }
        // 3. Negation.
        if (m_Text[b] == '-' && e - b >= 2 && In(Recognize(b + 1, e).Form, NegationOperand)) {
            info.Form = TForm::Negation;
            return info;
        }
        // 4. to 10. Two-operand operators.
        struct TBinaryForm {
            TForm Form;
            std::size_t Which;
            bool Word;
            TFormSet Left, Right;
        };
        static constexpr std::array<TBinaryForm, 7> binaryForms{{
            {TForm::Add, NextPlus, false, AddLeft, AddRight},
            {TForm::Subtract, NextMinus, false, SubtractLeft, SubtractRight},
            {TForm::Multiply, NextTimes, false, MultiplyLeft, MultiplyRight},
            {TForm::IntDiv, NextDiv, true, IntDivLeft, IntDivRight},
            {TForm::Mod, NextMod, true, IntDivLeft, IntDivRight},
            {TForm::Divide, NextSlash, false, DivideLeft, DivideRight},
            {TForm::Power, NextCaret, false, PowerLeft, PowerRight},
        }};
        for (const auto& form : binaryForms) {
            const int p = form.Word ? FindWordSplit(b, e, form.Which, form.Left, form.Right)
                                    : FindSplit(b, e, form.Which, form.Left, form.Right);
            if (p >= 0) {
                info.Form = form.Form;
                info.Split = p;
                return info;
            }
        }
        // 11. and 12. Function calls: the name is the text before the first "(".
        const int open = m_Next[NextOpen][b];
        if (open <= b || open >= e || static_cast<std::size_t>(open - b) > m_MaxFunctionLength)
            return info;
        const std::string_view name = Slice(b, open);
        if (const TMathProc* proc = m_Tables.Functions1.Find(name)) {
            if (m_Match[open] == last && Recognize(open, e).Form == TForm::Bracketed) {
                info.Form = TForm::Function1;
                info.Split = open;
                info.Proc = *proc;
                return info;
            }
        }
        if (const TMathProc* proc = m_Tables.Functions2.Find(name)) {
            if (m_Text[last] != ')')
                return info;
            const int ib = open + 1, ie = last;
            const auto& next = m_Next[NextComma];
            for (int c = next[ib]; c < ie; c = next[c + 1]) {
                Charge(1);
                if (!Balanced(ib, c) || !Balanced(c + 1, ie))
                    continue;
                NoteSplit(ib, c, c + 1, ie);
                if (Recognize(ib, c).Form != TForm::None &&
                    Recognize(c + 1, ie).Form != TForm::None) {
                    info.Form = TForm::Function2;
                    info.Split = c;
                    info.Proc = *proc;
                    return info;
                }
            }
        }
        return info;
    }

    static constexpr std::array<char, 9> m_SearchChars{'+', '-', '*', '/', '^', ',', '(', 'D', 'M'};

    std::string_view m_Text;
    const TCompilerTables& m_Tables;
    const TTermInfo m_NoTerm{};
    std::array<bool, 256> m_CanStart{};
    std::array<bool, 256> m_CanEnd{};
    std::size_t m_MaxVariableLength;
    std::size_t m_MaxFunctionLength;
    char m_DecimalSeparator = '.';
    std::vector<int> m_Depth; // bracket count before each position
    std::vector<int> m_Match;
    std::array<std::vector<int>, m_SearchChars.size()> m_Next;
    std::unordered_map<std::uint64_t, TTermInfo> m_Memo;
    std::size_t m_Work = 0;
    int m_Level = 0; // recursion depth of Recognize; 1 while the top term is examined
    int m_LastSplitB = -1, m_LastSplitP = -1, m_LastSplitQ = -1, m_LastSplitE = -1;
};

// Builds the operations from the recognised terms, level by level.
class TBuilder {
public:
    TBuilder(TRecognizer& recognizer, const TCompilerTables& tables, TCompiledExpression& out)
        : m_Recognizer(recognizer), m_Tables(tables), m_Out(out) {}

    // The storage that holds the value of [b, e), an operand of an operation on parentLevel.
    TExtended* Operand(int b, int e, int parentLevel) {
        const TTermInfo& info = m_Recognizer.Recognize(b, e);
        switch (info.Form) {
        case TForm::None:
            throw EParserInternalError(MsgParserInternalError);
        case TForm::Bracketed:
            // Redundant brackets add no level.
            return Operand(info.Split, info.Split2, parentLevel);
        case TForm::Variable: {
            TExtended* const* storage = m_Tables.Variables.Find(m_Recognizer.Slice(b, e));
            if (storage == nullptr || *storage == nullptr)
                throw EParserInternalError(MsgParserInternalError);
            return *storage;
        }
        case TForm::Number:
            m_Out.Constants.push_back(info.Number);
            return &m_Out.Constants.back();
        default:
            break;
        }
        const int level = parentLevel + 1;
        TOperationRec& op = NewOperation(level);
        const int p = info.Split;
        switch (info.Form) {
        case TForm::Negation:
            op.Kind = TOperationKind::Negate;
            op.Arg1 = Operand(b + 1, e, level);
            break;
        case TForm::Add:
        case TForm::Subtract:
        case TForm::Multiply:
        case TForm::Divide:
            op.Kind = info.Form == TForm::Add        ? TOperationKind::Add
                      : info.Form == TForm::Subtract ? TOperationKind::Subtract
                      : info.Form == TForm::Multiply ? TOperationKind::Multiply
                                                     : TOperationKind::Divide;
            op.Arg1 = Operand(b, p, level);
            op.Arg2 = Operand(p + 1, e, level);
            break;
        case TForm::IntDiv:
        case TForm::Mod:
            op.Kind = info.Form == TForm::IntDiv ? TOperationKind::Div : TOperationKind::Mod;
            op.Arg1 = Operand(b, p, level);
            op.Arg2 = Operand(p + 3, e, level);
            break;
        case TForm::Power: {
            op.Arg1 = Operand(b, p, level);
            const TTermInfo& exponent = m_Recognizer.Recognize(p + 1, e);
            op.Kind = TOperationKind::Power;
            if (exponent.Form == TForm::Number) {
                const TExtended v = exponent.Number;
                if (v == 2)
                    op.Kind = TOperationKind::Square;
                else if (v == 3)
                    op.Kind = TOperationKind::Cube;
                else if (v == 4)
                    op.Kind = TOperationKind::FourthPower;
                else if (v == std::trunc(v))
                    op.Kind = TOperationKind::IntPower;
            }
            op.Arg2 = Operand(p + 1, e, level);
            break;
        }
        case TForm::Function1:
            op.Kind = TOperationKind::Function1;
            op.MathProc = info.Proc;
            op.Arg1 = Operand(p, e, level); // the bracketed argument
            break;
        case TForm::Function2: {
            op.Kind = TOperationKind::Function2;
            op.MathProc = info.Proc;
            const int ib = FirstOpen(b, e) + 1;
            op.Arg1 = Operand(ib, p, level);
            op.Arg2 = Operand(p + 1, e - 1, level);
            break;
        }
        default:
            throw EParserInternalError(MsgParserInternalError);
        }
        return &op.Slot;
    }

    TOperationRec& NewOperation(int level) {
        if (level > MaxNestingLevels)
            throw ETooManyNestings(MsgTooManyNestings);
        auto& entries = m_Levels[level];
        if (entries.size() >= static_cast<std::size_t>(MaxOperationsPerLevel))
            throw EExpressionTooComplex(MsgExpressionTooComplex);
        TOperationRec& op = m_Out.Operations.emplace_back();
        op.Dest = &op.Slot;
        entries.push_back(&op);
        return op;
    }

    // Links the operations from the deepest level up to level 1, each level in creation order.
    void Link() {
        TOperationRec* previous = nullptr;
        for (int level = MaxNestingLevels; level >= 1; --level) {
            for (TOperationRec* op : m_Levels[level]) {
                if (previous == nullptr)
                    m_Out.First = op;
                else
                    previous->Next = op;
                previous = op;
            }
        }
        if (m_Levels[1].size() != 1 || previous != m_Levels[1].front())
            throw EParserInternalError(MsgParserInternalError);
        m_Out.Last = previous;
    }

private:
    int FirstOpen(int b, int e) const {
        const std::string_view s = m_Recognizer.Slice(b, e);
        const auto pos = s.find('(');
        if (pos == std::string_view::npos)
            throw EParserInternalError(MsgParserInternalError);
        return b + static_cast<int>(pos);
    }

    TRecognizer& m_Recognizer;
    const TCompilerTables& m_Tables;
    TCompiledExpression& m_Out;
    // The working table: levels 1 to MaxNestingLevels (index 0 unused).
    std::array<std::vector<TOperationRec*>, MaxNestingLevels + 1> m_Levels;
};

} // namespace
} // namespace detail

std::unique_ptr<TCompiledExpression> Compile(std::string_view text, bool fixedNumberformat,
                                             const TCompilerTables& tables) {
    using namespace detail;
    // 1. Upper case, without leading and trailing blanks.
    std::string s(common::TrimChars(text, common::BlankChars));
    for (char& c : s)
        c = UpperAscii(c);
    // 2. No blank inside.
    if (s.find(' ') != std::string::npos)
        throw EExpressionHasBlanks(MsgExpressionHasBlanks);
    // 3. As many "(" as ")".
    long count = 0;
    for (const char c : s)
        count += c == '(' ? 1 : c == ')' ? -1 : 0;
    if (count != 0)
        throw EMissMatchingBracket(MsgMissMatchingBracket);
    if (s.size() > std::size_t(INT32_MAX / 2) || CountOperatorCharacters(s) > MaxOperatorCharacters)
        throw EExpressionTooComplex(MsgExpressionTooComplex);

    TRecognizer recognizer(s, fixedNumberformat, tables);
    // 4. Outer brackets around a valid expression go.
    int b = 0, e = recognizer.Length();
    recognizer.Unwrap(b, e);
    if (recognizer.Recognize(b, e).Form == TForm::None && (b != 0 || e != recognizer.Length())) {
        b = 0;
        e = recognizer.Length();
        recognizer.ForgetLastSplit();
    }
    const TTermInfo& top = recognizer.Recognize(b, e);
    if (top.Form == TForm::None) {
        std::string message = MsgSyntaxError;
        if (recognizer.HasLastSplit()) {
            message += '\r';
            message += recognizer.LastSplitLeft();
            message += '\r';
            message += recognizer.LastSplitRight();
        } else {
            message += '\r';
            message += recognizer.Slice(b, e);
        }
        throw ESyntaxError(message);
    }

    // 5. and 6. Build the operations and link them.
    auto out = std::make_unique<TCompiledExpression>();
    TBuilder builder(recognizer, tables, *out);
    if (top.Form == TForm::Variable || top.Form == TForm::Number) {
        // No operator: one record whose result is the operand itself.
        TExtended* operand = builder.Operand(b, e, 0);
        TOperationRec& op = out->Operations.emplace_back();
        op.Kind = top.Form == TForm::Variable ? TOperationKind::Variable : TOperationKind::Constant;
        op.Arg1 = operand;
        op.Dest = operand;
        out->First = out->Last = &op;
        return out;
    }
    builder.Operand(b, e, 0);
    builder.Link();
    return out;
}

} // namespace kestrel::parser
