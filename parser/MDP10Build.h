#pragma once
// Compiler of the expression parser: turns a formula text into a linked list of elementary
// operations that the evaluation routines of MDParser10 run as often as needed.
//
// The compiler recognises each term by trying a fixed sequence of forms (variable, number,
// negation, + - * DIV MOD / ^, function calls of one and two arguments); the operand rules of
// each form give the precedence and grouping. Each operator term becomes one operation on the
// nesting level of its parent plus one; the list runs from the deepest level up to level 1, so
// that every operand is computed before the operation that uses it.
//
// Compile errors are exceptions of the EMathParserError family. Evaluation never throws a
// parser exception: a routine whose operands lie outside its domain sets the operation's error
// flag.

#include "common/udRoot.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace kestrel::parser {

// ---- Exceptions -----------------------------------------------------------------------------

class EMathParserError : public common::ERoot {
public:
    using ERoot::ERoot;
};
// "Expression has blanks": a blank (character 32) inside the trimmed text.
class EExpressionHasBlanks : public EMathParserError {
public:
    using EMathParserError::EMathParserError;
};
// "Missing brackets in expression": the counts of "(" and ")" differ.
class EMissMatchingBracket : public EMathParserError {
public:
    using EMathParserError::EMathParserError;
};
// "Error parsing expression:\r<left>\r<right>" or "Error parsing expression:\r<term>".
class ESyntaxError : public EMathParserError {
public:
    using EMathParserError::EMathParserError;
};
// "Expression contains too many nestings": an operation deeper than MaxNestingLevels.
class ETooManyNestings : public EMathParserError {
public:
    using EMathParserError::EMathParserError;
};
// "Expression is too complex": more than MaxOperationsPerLevel operations on one level, or a
// text far beyond what any compilable expression can hold (see Compile).
class EExpressionTooComplex : public EMathParserError {
public:
    using EMathParserError::EMathParserError;
};
// "TParser internal error": the term tree is inconsistent (a fault of the compiler itself).
class EParserInternalError : public EMathParserError {
public:
    using EMathParserError::EMathParserError;
};

inline constexpr const char* MsgExpressionHasBlanks = "Expression has blanks";
inline constexpr const char* MsgMissMatchingBracket = "Missing brackets in expression";
inline constexpr const char* MsgSyntaxError = "Error parsing expression:";
inline constexpr const char* MsgTooManyNestings = "Expression contains too many nestings";
inline constexpr const char* MsgExpressionTooComplex = "Expression is too complex";
inline constexpr const char* MsgParserInternalError = "TParser internal error";

// ---- Limits -----------------------------------------------------------------------------------

inline constexpr int MaxNestingLevels = 20;
inline constexpr int MaxOperationsPerLevel = 50;
inline constexpr int MaxOperations = MaxNestingLevels * MaxOperationsPerLevel;

// ---- Operation list ---------------------------------------------------------------------------

// The kind of an operation; the numbers are those of the operation record's 8-bit kind field.
enum class TOperationKind : std::uint8_t {
    Variable = 0,     // operand only: the expression is one variable
    Constant = 1,     // operand only: the expression is one number
    Negate = 2,       // -a
    Add = 3,          // a + b
    Subtract = 4,     // a - b
    Multiply = 5,     // a * b
    Divide = 6,       // a / b
    Mod = 7,          // trunc(a) MOD trunc(b)
    Div = 8,          // trunc(a) DIV trunc(b)
    IntPower = 9,     // a ^ b with b a whole constant other than 2, 3 and 4
    Power = 10,       // a ^ b in general, a > 0
    Square = 11,      // a ^ 2
    Cube = 12,        // a ^ 3
    FourthPower = 13, // a ^ 4
    Function1 = 14,   // one-argument function
    Function2 = 15,   // two-argument function
};

struct TOperationRec;

// An evaluation routine: reads *Arg1 (and *Arg2), writes *Dest, or sets Error and leaves *Dest
// unchanged when the operands lie outside its domain. Floating-point overflows that no domain
// check covers raise common::EMathError exceptions.
using TMathProc = void (*)(TOperationRec& op);

struct TOperationRec {
    TExtended* Arg1 = nullptr; // variable storage, constant storage or another result slot
    TExtended* Arg2 = nullptr; // the same, or nullptr for one-operand kinds
    TExtended* Dest = nullptr; // this operation's result slot (the operand itself for kinds 0, 1)
    TOperationRec* Next = nullptr;
    TMathProc MathProc = nullptr;
    TOperationKind Kind = TOperationKind::Variable;
    bool Error = false;
    TExtended Slot = 0; // storage behind Dest for kinds 2 to 15
};

// The result of a compilation. Owns the operations and the constants; variable storage belongs
// to the parser. Not copyable or movable: the records point at each other and at the constants.
struct TCompiledExpression {
    TCompiledExpression() = default;
    TCompiledExpression(const TCompiledExpression&) = delete;
    TCompiledExpression& operator=(const TCompiledExpression&) = delete;

    std::deque<TOperationRec> Operations; // in creation order; evaluation follows Next
    std::deque<TExtended> Constants;
    TOperationRec* First = nullptr; // first operation to run
    TOperationRec* Last = nullptr;  // the level-1 operation: its Dest holds the value
};

// ---- Name tables ------------------------------------------------------------------------------

namespace detail {
// Orders names without regard to ASCII letter case.
struct TCaseInsensitiveLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept;
};
} // namespace detail

// A sorted, case-insensitive list of names with an associated object.
template <typename T> class TNameTable {
public:
    // Adds the entry; returns false (and changes nothing) when the name is present already.
    bool Add(std::string_view name, T object) {
        return m_Entries.emplace(std::string(name), object).second;
    }
    // The object of the name, or nullptr.
    const T* Find(std::string_view name) const {
        const auto it = m_Entries.find(name);
        return it == m_Entries.end() ? nullptr : &it->second;
    }
    std::size_t Count() const noexcept { return m_Entries.size(); }
    // Calls f(name, object) for every entry in name order.
    template <typename F> void ForEach(F&& f) const {
        for (const auto& entry : m_Entries)
            f(std::string_view(entry.first), entry.second);
    }
    // Length of the longest name (lets look-ups of long texts stop early).
    std::size_t MaxNameLength() const noexcept {
        std::size_t n = 0;
        for (const auto& entry : m_Entries)
            n = std::max(n, entry.first.size());
        return n;
    }

private:
    std::map<std::string, T, detail::TCaseInsensitiveLess> m_Entries;
};

using TVariableTable = TNameTable<TExtended*>;
using TFunctionTable = TNameTable<TMathProc>;

struct TCompilerTables {
    const TVariableTable& Variables;
    const TFunctionTable& Functions1;
    const TFunctionTable& Functions2;
};

// Compiles the text. fixedNumberformat selects the fixed number syntax ("." as the decimal
// separator) instead of the decimal separator of the current C locale. The routines of kinds 0
// to 13 are left unset (the parser assigns them by kind); kinds 14 and 15 carry the function's
// routine from the table.
//
// Throws the EMathParserError family. Besides the errors of the recognition, a text with more
// operator characters than MaxOperations operations can ever use, or whose recognition would
// take unreasonably long, raises EExpressionTooComplex before any work is wasted on it.
std::unique_ptr<TCompiledExpression> Compile(std::string_view text, bool fixedNumberformat,
                                             const TCompilerTables& tables);

} // namespace kestrel::parser
