#pragma once
// Expression parser: compiles a formula once (setting Expression) and evaluates it as often as
// needed (Value) with new variable values.
//
//     kestrel::parser::TMDParser parser;
//     parser.SetExpression("2*X+1");   // throws the EMathParserError family on a bad formula
//     parser.SetX(3);
//     TExtended v = parser.Value();    // 7; CalcError() tells whether the evaluation failed
//
// Formulas: real numbers ("." as the decimal separator with FixedNumberformat, the default),
// PI, the variables A B C D E T X Y, the operators + - * / ^ DIV MOD (the words written without
// blanks: "7DIV2"), unary minus, brackets, the one-argument functions TAN SIN COS SINH COSH
// ARCTAN COTAN EXP LN LOG10 LOG2 SQR SQRT ABS TRUNC INT CEIL FLOOR HEAV SIGN ZERO PH RND RANDOM
// and the two-argument functions MAX MIN ARG POWER INTPOWER LOGN. Letter case does not matter;
// blanks are allowed only around the formula.
//
// Evaluation errors (operands outside a routine's domain, such as 1/0, LN(0) or SQRT(-1)) are
// not raised: they stop the evaluation and set CalcError. Floating-point overflows that no domain
// check covers (EXP(20000), 1E4000*1E4000) raise common::EOverflow, EInvalidOp or EZeroDivide
// (the common::EMathError family) out of Value; no value is ever infinite or not-a-number.

#include "parser/MDP10Build.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kestrel::parser {

class TMDCustomParser;

// Called with the parser and the exception when a compilation fails; the exception then goes no
// further.
using TMDParserExceptionEvent =
    std::function<void(TMDCustomParser& sender, const EMathParserError& error)>;

class TMDCustomParser {
public:
    TMDCustomParser();
    virtual ~TMDCustomParser();
    TMDCustomParser(const TMDCustomParser&) = delete;
    TMDCustomParser& operator=(const TMDCustomParser&) = delete;

    // True when the last evaluation failed (an operand outside a routine's domain).
    bool CalcError() const noexcept { return m_CalcError; }

    // Evaluates the compiled list with the current variable values; 0 with no list. After a
    // failure (CalcError) the result slot of the failing operation is returned: its value from
    // an earlier evaluation, or 0. Throws common::EMathError on an unchecked floating-point
    // overflow.
    TExtended Value();

    const std::string& Expression() const noexcept { return m_Expression; }
    // Frees the previous list, stores the text and, when it is not empty, compiles it. A compile
    // error sets ExpressionInvalid and goes to OnParserError when assigned, else it is thrown.
    void SetExpression(std::string_view expression);

    // True (default): numbers use "." whatever the locale. False: the decimal separator of the
    // current C locale.
    bool FixedNumberformat() const noexcept { return m_FixedNumberformat; }
    void SetFixedNumberformat(bool value) noexcept { m_FixedNumberformat = value; }

    const TMDParserExceptionEvent& OnParserError() const noexcept { return m_OnParserError; }
    void SetOnParserError(TMDParserExceptionEvent handler) { m_OnParserError = std::move(handler); }

    // True when the last compilation failed.
    bool ExpressionInvalid() const noexcept { return m_ExpressionInvalid; }

protected:
    // Registers a variable; the storage stays owned by the caller and must outlive the parser.
    // A name already present is ignored.
    void AddVariable(std::string_view name, TExtended* storage);
    // Register functions; a name already present throws EMathParserError.
    void AddFunctionOneParam(std::string_view name, TMathProc proc);
    void AddFunctionTwoParam(std::string_view name, TMathProc proc);

private:
    void FreeExpression() noexcept;

    TVariableTable m_Variables;
    TFunctionTable m_FunctionsOneParam;
    TFunctionTable m_FunctionsTwoParam;
    std::unique_ptr<TCompiledExpression> m_Compiled;
    std::string m_Expression;
    bool m_CalcError = false;
    bool m_FixedNumberformat = true;
    bool m_ExpressionInvalid = false;
    TMDParserExceptionEvent m_OnParserError;
};

// The parser with the variables A B C D E T X Y and the standard functions. Variable values are
// kept across compilations and evaluations; they start at 0. Setting a variable to infinity or
// not-a-number throws common::EOverflow or EInvalidOp.
class TMDParser : public TMDCustomParser {
public:
    TMDParser();

    TExtended A() const noexcept { return m_A; }
    TExtended B() const noexcept { return m_B; }
    TExtended C() const noexcept { return m_C; }
    TExtended D() const noexcept { return m_D; }
    TExtended E() const noexcept { return m_E; }
    TExtended T() const noexcept { return m_T; }
    TExtended X() const noexcept { return m_X; }
    TExtended Y() const noexcept { return m_Y; }
    void SetA(TExtended value);
    void SetB(TExtended value);
    void SetC(TExtended value);
    void SetD(TExtended value);
    void SetE(TExtended value);
    void SetT(TExtended value);
    void SetX(TExtended value);
    void SetY(TExtended value);

private:
    TExtended m_A = 0;
    TExtended m_B = 0;
    TExtended m_C = 0;
    TExtended m_D = 0;
    TExtended m_E = 0;
    TExtended m_T = 0;
    TExtended m_X = 0;
    TExtended m_Y = 0;
};

} // namespace kestrel::parser
