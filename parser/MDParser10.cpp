/*
 * Supplies the evaluation routines behind compiled formulas, attaches them to the operation list
 * and runs that list. SetExpression has Compile build the list, then fills in routines by kind;
 * function operations arrive with theirs from the name tables. Value walks the Next links, and
 * each routine reads operands through pointers into variables, constants or earlier result slots
 * and writes its own slot. A routine reports an operand outside its domain through the operation's
 * Error flag, which ends the walk, while a result that is not finite raises out of Value.
 * Operations refer to variable storage directly, so a new variable value needs no new compilation.
 */
#include "parser/MDParser10.h"

#include "common/uMath.h"

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>

namespace kestrel::parser {

namespace detail {
namespace {

constexpr TExtended Pi = std::numbers::pi_v<TExtended>;

// Stores a result; a value that is not finite is a floating-point error and raises.
void Store(TOperationRec& op, TExtended value, const char* what) {
    *op.Dest = common::CheckFinite(value, what);
}

TExtended Arg1(const TOperationRec& op) {
    return *op.Arg1;
}
// Arg2 is null for one-operand kinds, so only routines whose operation has two operands may call
// this.
TExtended Arg2(const TOperationRec& op) {
    return *op.Arg2;
}

// trunc(x) as a 64-bit integer; a value outside that range is an invalid operation.
std::int64_t TruncToInt64(TExtended x) {
    constexpr TExtended limit = 9223372036854775808.0L; // 2^63
    // The negated form also rejects not-a-number, for which both comparisons are false. The upper
    // bound is exclusive because 2^63 is one more than the largest 64-bit integer.
    if (!(x > -limit - 1 && x < limit))
        throw common::EInvalidOp(
            "Invalid floating point operation: value does not fit into a 64-bit integer");
    return static_cast<std::int64_t>(std::trunc(x));
}

// a to the whole power n; a negative power gives the reciprocal of the positive one.
TExtended WholePower(TExtended a, TExtended n) {
    // Drops any fraction of the power, so INTPOWER(2, 2.9) is computed as 2 to the power 2.
    n = std::trunc(n);
    constexpr TExtended limit = 9223372036854775808.0L; // 2^63
    TExtended positive = 1;
    if (std::fabs(n) < limit) {
        const std::int64_t k = static_cast<std::int64_t>(n);
        // The magnitude is formed in unsigned arithmetic, where wrapping is well defined: k = -3
        // gives 0 - (2^64 - 3) = 3.
        std::uint64_t magnitude = k < 0 ? std::uint64_t(0) - static_cast<std::uint64_t>(k)
                                        : static_cast<std::uint64_t>(k);
        TExtended base = a;
        // Square and multiply: base runs through a, a^2, a^4 and so on, and each set bit of the
        // magnitude multiplies its base in. For magnitude 5 (binary 101) the result is a * a^4.
        // Magnitude 0 skips the loop and leaves 1, also for a = 0.
        while (magnitude != 0) {
            if (magnitude & 1u)
                positive *= base;
            magnitude >>= 1;
            if (magnitude != 0)
                base *= base;
        }
    } else {
        positive = std::pow(a, std::fabs(n)); // exact sign: pow knows odd and even powers
    }
    // Checked before the reciprocal is taken; otherwise an infinite positive power would turn into
    // a silent 0 when n is negative. A base of 0 with a negative n passes here and reaches
    // CheckedDiv with a zero divisor.
    common::CheckFinite(positive, "integer power");
    return n < 0 ? common::CheckedDiv(TExtended(1), positive) : positive;
}

TExtended RandomUnit() {
    // Left open by design: any generator of uniform values in [0, 1) serves.
    thread_local std::mt19937_64 generator{0x4b657374726c31ULL};
    // The shift keeps the upper 53 of 64 bits, and the scale 2^-53 maps them to 0 up to 1 - 2^-53,
    // so 1 itself is not reached. The generator has a fixed seed and exists per thread, so each
    // thread draws the same sequence from its start.
    return static_cast<TExtended>(generator() >> 11) * 0x1.0p-53L;
}

// Serves the operand-only kinds, whose Dest already points at the variable or constant. Value
// still needs something to call, since it does not test MathProc.
void Nothing(TOperationRec&) {}
void Negate(TOperationRec& op) {
    Store(op, -Arg1(op), "negation");
}
void Add(TOperationRec& op) {
    Store(op, Arg1(op) + Arg2(op), "addition");
}
void Subtract(TOperationRec& op) {
    Store(op, Arg1(op) - Arg2(op), "subtraction");
}
void Multiply(TOperationRec& op) {
    Store(op, Arg1(op) * Arg2(op), "multiplication");
}
// A zero divisor is a domain error, not an exception: the flag is set and the slot keeps its
// earlier value. This check must come before CheckedDiv.
void Divide(TOperationRec& op) {
    if (Arg2(op) == 0) {
        op.Error = true;
        return;
    }
    Store(op, common::CheckedDiv(Arg1(op), Arg2(op)), "division");
}
void Mod(TOperationRec& op) {
    const std::int64_t ta = TruncToInt64(Arg1(op));
    const std::int64_t tb = TruncToInt64(Arg2(op));
    if (tb == 0) {
        op.Error = true;
        return;
    }
    // Divisor -1 is answered without %, because the smallest 64-bit integer % -1 is undefined in
    // C++; the remainder is 0 for any dividend.
    Store(op, tb == -1 ? TExtended(0) : static_cast<TExtended>(ta % tb), "MOD");
}
void IntDiv(TOperationRec& op) {
    const std::int64_t ta = TruncToInt64(Arg1(op));
    const std::int64_t tb = TruncToInt64(Arg2(op));
    if (tb == 0) {
        op.Error = true;
        return;
    }
    // -1 is apart: the quotient of the smallest 64-bit integer by -1 does not fit.
    Store(op, tb == -1 ? -static_cast<TExtended>(ta) : static_cast<TExtended>(ta / tb), "DIV");
}
void IntPower(TOperationRec& op) {
    Store(op, WholePower(Arg1(op), Arg2(op)), "integer power");
}
// Computes exp(b * ln a), which requires a > 0; a = 0 therefore sets the flag whatever the
// exponent.
void Power(TOperationRec& op) {
    const TExtended a = Arg1(op);
    if (!(a > 0)) {
        op.Error = true;
        return;
    }
    // The product is checked on its own because a product of minus infinity would pass through exp
    // as an ordinary 0 and escape the check in Store.
    Store(op, std::exp(common::CheckFinite(Arg2(op) * std::log(a), "power")), "power");
}
// The exponent is implied by the kind, so Arg2 is not read. Unlike Power, this form accepts zero
// and negative operands, as do Cube and FourthPower.
void Square(TOperationRec& op) {
    Store(op, Arg1(op) * Arg1(op), "square");
}
void Cube(TOperationRec& op) {
    Store(op, Arg1(op) * Arg1(op) * Arg1(op), "cube");
}
void FourthPower(TOperationRec& op) {
    const TExtended square = common::CheckFinite(Arg1(op) * Arg1(op), "fourth power");
    Store(op, square * square, "fourth power");
}

// ---- One-argument functions ----

void FnSin(TOperationRec& op) {
    Store(op, std::sin(Arg1(op)), "SIN");
}
void FnCos(TOperationRec& op) {
    Store(op, std::cos(Arg1(op)), "COS");
}
void FnTan(TOperationRec& op) {
    const TExtended c = std::cos(Arg1(op));
    if (c == 0) {
        op.Error = true;
        return;
    }
    Store(op, common::CheckedDiv(std::sin(Arg1(op)), c), "TAN");
}
void FnCotan(TOperationRec& op) {
    if (Arg1(op) == 0) {
        op.Error = true;
        return;
    }
    Store(op, common::CheckedDiv(TExtended(1), std::tan(Arg1(op))), "COTAN");
}
// Overflow raises on both sides: for a = 20000 the inner check catches exp(a), for a = -20000 the
// infinite exp(-a) makes the result infinite and Store catches it.
void FnSinh(TOperationRec& op) {
    const TExtended a = Arg1(op);
    Store(op, (common::CheckFinite(std::exp(a), "SINH") - std::exp(-a)) / 2, "SINH");
}
void FnCosh(TOperationRec& op) {
    const TExtended a = Arg1(op);
    Store(op, (common::CheckFinite(std::exp(a), "COSH") + std::exp(-a)) / 2, "COSH");
}
void FnArctan(TOperationRec& op) {
    Store(op, std::atan(Arg1(op)), "ARCTAN");
}
void FnExp(TOperationRec& op) {
    Store(op, std::exp(Arg1(op)), "EXP");
}
void FnLn(TOperationRec& op) {
    if (!(Arg1(op) > 0)) {
        op.Error = true;
        return;
    }
    Store(op, std::log(Arg1(op)), "LN");
}
void FnLog10(TOperationRec& op) {
    if (!(Arg1(op) > 0)) {
        op.Error = true;
        return;
    }
    Store(op, std::log10(Arg1(op)), "LOG10");
}
void FnLog2(TOperationRec& op) {
    if (!(Arg1(op) > 0)) {
        op.Error = true;
        return;
    }
    Store(op, std::log2(Arg1(op)), "LOG2");
}
void FnSqr(TOperationRec& op) {
    Store(op, Arg1(op) * Arg1(op), "SQR");
}
void FnSqrt(TOperationRec& op) {
    if (Arg1(op) < 0) {
        op.Error = true;
        return;
    }
    Store(op, std::sqrt(Arg1(op)), "SQRT");
}
void FnAbs(TOperationRec& op) {
    Store(op, std::fabs(Arg1(op)), "ABS");
}
void FnTrunc(TOperationRec& op) {
    Store(op, std::trunc(Arg1(op)), "TRUNC");
}
// trunc rounds towards zero, so only a positive fraction needs a step up: 2.3 gives 2 + 1 = 3,
// while -2.3 stays at -2.
void FnCeil(TOperationRec& op) {
    const TExtended a = Arg1(op);
    const TExtended whole = std::trunc(a);
    Store(op, a - whole > 0 ? whole + 1 : whole, "CEIL");
}
void FnFloor(TOperationRec& op) {
    const TExtended a = Arg1(op);
    const TExtended whole = std::trunc(a);
    Store(op, a - whole < 0 ? whole - 1 : whole, "FLOOR");
}
void FnHeav(TOperationRec& op) {
    Store(op, Arg1(op) >= 0 ? 1 : 0, "HEAV");
}
void FnSign(TOperationRec& op) {
    const TExtended a = Arg1(op);
    Store(op, a > 0 ? 1 : a < 0 ? -1 : 0, "SIGN");
}
// Returns 0 for a zero operand and 1 for anything else, not the other way round.
void FnZero(TOperationRec& op) {
    Store(op, Arg1(op) == 0 ? 0 : 1, "ZERO");
}
// The difference between y and its nearest integer lies between -0.5 and 0.5, so the result lies
// between -Pi and Pi. For y = 1.25 it is 2 * Pi * 0.25 = Pi / 2.
void FnPh(TOperationRec& op) {
    const TExtended y = Arg1(op) / 0.6366197723675814L;
    // nearbyint rounds to the nearest integer, ties to even (the default rounding mode).
    Store(op, 2 * Pi * (y - std::nearbyint(y)), "PH");
}
// Only the argument is truncated, not the product: RND(6.9) yields fractional values from 0 up to
// but excluding 6.
void FnRnd(TOperationRec& op) {
    Store(op, std::trunc(Arg1(op)) * RandomUnit(), "RND");
}
// The argument is ignored, but a formula must still supply one because the function is registered
// with one parameter.
void FnRandom(TOperationRec& op) {
    Store(op, RandomUnit(), "RANDOM");
}

// ---- Two-argument functions ----

void FnMax(TOperationRec& op) {
    Store(op, Arg1(op) < Arg2(op) ? Arg2(op) : Arg1(op), "MAX");
}
void FnMin(TOperationRec& op) {
    Store(op, Arg1(op) < Arg2(op) ? Arg1(op) : Arg2(op), "MIN");
}
// Angle of the point (a, b), with the horizontal coordinate first. Results run from -Pi/2 to
// 3*Pi/2, unlike atan2: ARG(-1, -1) is atan(1) + Pi = 5*Pi/4. With a = 0 any b that is not
// positive, 0 included, gives -Pi/2.
void FnArg(TOperationRec& op) {
    const TExtended a = Arg1(op);
    const TExtended b = Arg2(op);
    if (a > 0)
        Store(op, std::atan(common::CheckedDiv(b, a)), "ARG");
    else if (a == 0)
        Store(op, b > 0 ? Pi / 2 : -Pi / 2, "ARG");
    else // a < 0 (and not-a-number, which the checks upstream never let through)
        Store(op, std::atan(common::CheckedDiv(b, a)) + Pi, "ARG");
}
void FnPower(TOperationRec& op) {
    Power(op);
}
void FnIntPower(TOperationRec& op) {
    IntPower(op);
}
// The base comes first: LOGN(2, 8) is ln 8 / ln 2 = 3.
void FnLogN(TOperationRec& op) {
    const TExtended a = Arg1(op);
    const TExtended b = Arg2(op);
    if (!(a > 0 && b > 0)) {
        op.Error = true;
        return;
    }
    // Base 1 has no logarithm: the division by ln 1 = 0 raises.
    Store(op, common::CheckedDiv(std::log(b), std::log(a)), "LOGN");
}

// Maps a kind to its routine. Function kinds give nullptr because their routine depends on the
// name, not the kind; SetExpression must not overwrite those.
TMathProc RoutineOfKind(TOperationKind kind) {
    switch (kind) {
    case TOperationKind::Variable:
    case TOperationKind::Constant:
        return Nothing;
    case TOperationKind::Negate:
        return Negate;
    case TOperationKind::Add:
        return Add;
    case TOperationKind::Subtract:
        return Subtract;
    case TOperationKind::Multiply:
        return Multiply;
    case TOperationKind::Divide:
        return Divide;
    case TOperationKind::Mod:
        return Mod;
    case TOperationKind::Div:
        return IntDiv;
    case TOperationKind::IntPower:
        return IntPower;
    case TOperationKind::Power:
        return Power;
    case TOperationKind::Square:
        return Square;
    case TOperationKind::Cube:
        return Cube;
    case TOperationKind::FourthPower:
        return FourthPower;
    case TOperationKind::Function1:
    case TOperationKind::Function2:
        break;
    }
    return nullptr;
}

} // namespace
} // namespace detail

// ---- TMDCustomParser ----------------------------------------------------------------------------

TMDCustomParser::TMDCustomParser() = default;

TMDCustomParser::~TMDCustomParser() = default;

void TMDCustomParser::FreeExpression() noexcept {
    m_Compiled.reset();
}

void TMDCustomParser::SetExpression(std::string_view expression) {
    // The old list goes first, so after a failed compilation Value returns 0 rather than the
    // result of the previous formula. The rejected text itself stays readable through Expression.
    FreeExpression();
    m_Expression.assign(expression);
    m_ExpressionInvalid = false;
    if (m_Expression.empty())
        return;
    try {
        auto compiled =
            Compile(m_Expression, m_FixedNumberformat,
                    TCompilerTables{m_Variables, m_FunctionsOneParam, m_FunctionsTwoParam});
        for (TOperationRec& op : compiled->Operations) {
            if (op.Kind != TOperationKind::Function1 && op.Kind != TOperationKind::Function2)
                op.MathProc = detail::RoutineOfKind(op.Kind);
            // Value calls MathProc unchecked, so a missing routine has to be stopped here. The
            // throw lands in the handler below like any other compile error.
            if (op.MathProc == nullptr)
                throw EParserInternalError(MsgParserInternalError);
        }
        // Published only once each operation has its routine; an exception before this point
        // leaves no list behind.
        m_Compiled = std::move(compiled);
    } catch (const EMathParserError& error) {
        // Set before the handler runs, so the handler already sees ExpressionInvalid as true.
        m_ExpressionInvalid = true;
        if (!m_OnParserError)
            throw;
        m_OnParserError(*this, error);
    }
}

// Runs the list from the deepest operation to the level-1 one. For 2*X+1 with X = 3 the
// multiplication stores 6 in its slot, then the addition reads that slot and stores 7. If a
// routine throws, CalcError stays false, so callers must treat exceptions as a separate kind of
// failure.
TExtended TMDCustomParser::Value() {
    if (!m_Compiled || m_Compiled->First == nullptr)
        return 0;
    m_CalcError = false;
    TOperationRec* op = m_Compiled->First;
    for (;;) {
        // Records are reused by each evaluation and routines only ever set the flag, so a failure
        // from an earlier run must be cleared here.
        op->Error = false;
        op->MathProc(*op);
        m_CalcError = op->Error;
        if (m_CalcError || op->Next == nullptr)
            break;
        op = op->Next;
    }
    return *op->Dest;
}

// The pointer itself is kept and ends up in compiled operations, which is how later changes of the
// variable reach Value.
void TMDCustomParser::AddVariable(std::string_view name, TExtended* storage) {
    if (storage == nullptr)
        throw EMathParserError("Variable \"" + std::string(name) + "\" has no storage");
    (void)m_Variables.Add(name, storage); // a name already present is ignored
}

// A null routine is refused with the same message as a duplicate name. One-parameter and
// two-parameter names live in separate tables, so this check does not see a clash between the two.
void TMDCustomParser::AddFunctionOneParam(std::string_view name, TMathProc proc) {
    if (proc == nullptr || !m_FunctionsOneParam.Add(name, proc))
        throw EMathParserError("Function \"" + std::string(name) + "\" is already defined");
}

void TMDCustomParser::AddFunctionTwoParam(std::string_view name, TMathProc proc) {
    if (proc == nullptr || !m_FunctionsTwoParam.Add(name, proc))
        throw EMathParserError("Function \"" + std::string(name) + "\" is already defined");
}

// ---- TMDParser
// ------------------------------------------------------------------------------------

TMDParser::TMDParser() {
    using namespace detail;
    // The compiled operations point at these members; that holds because the base class forbids
    // copying, so the object's variables stay at one address.
    AddVariable("A", &m_A);
    AddVariable("B", &m_B);
    AddVariable("C", &m_C);
    AddVariable("D", &m_D);
    AddVariable("E", &m_E);
    AddVariable("X", &m_X);
    AddVariable("Y", &m_Y);
    AddVariable("T", &m_T);

    AddFunctionOneParam("TAN", FnTan);
    AddFunctionOneParam("SIN", FnSin);
    AddFunctionOneParam("COS", FnCos);
    AddFunctionOneParam("SINH", FnSinh);
    AddFunctionOneParam("COSH", FnCosh);
    AddFunctionOneParam("ARCTAN", FnArctan);
    AddFunctionOneParam("COTAN", FnCotan);
    AddFunctionOneParam("EXP", FnExp);
    AddFunctionOneParam("LN", FnLn);
    AddFunctionOneParam("LOG10", FnLog10);
    AddFunctionOneParam("LOG2", FnLog2);
    AddFunctionOneParam("SQR", FnSqr);
    AddFunctionOneParam("SQRT", FnSqrt);
    AddFunctionOneParam("ABS", FnAbs);
    AddFunctionOneParam("TRUNC", FnTrunc);
    // INT is a second name for TRUNC: INT(-2.7) is -2, not -3.
    AddFunctionOneParam("INT", FnTrunc);
    AddFunctionOneParam("CEIL", FnCeil);
    AddFunctionOneParam("FLOOR", FnFloor);
    AddFunctionOneParam("HEAV", FnHeav);
    AddFunctionOneParam("SIGN", FnSign);
    AddFunctionOneParam("ZERO", FnZero);
    AddFunctionOneParam("PH", FnPh);
    AddFunctionOneParam("RND", FnRnd);
    AddFunctionOneParam("RANDOM", FnRandom);

    AddFunctionTwoParam("MAX", FnMax);
    AddFunctionTwoParam("MIN", FnMin);
    AddFunctionTwoParam("ARG", FnArg);
    AddFunctionTwoParam("POWER", FnPower);
    AddFunctionTwoParam("INTPOWER", FnIntPower);
    AddFunctionTwoParam("LOGN", FnLogN);
}

// CheckFinite throws before the assignment, so a rejected value leaves the old one in place. The
// other setters work the same way and keep infinities and not-a-number out of the operands.
void TMDParser::SetA(TExtended value) {
    m_A = common::CheckFinite(value, "variable A");
}
void TMDParser::SetB(TExtended value) {
    m_B = common::CheckFinite(value, "variable B");
}
void TMDParser::SetC(TExtended value) {
    m_C = common::CheckFinite(value, "variable C");
}
void TMDParser::SetD(TExtended value) {
    m_D = common::CheckFinite(value, "variable D");
}
void TMDParser::SetE(TExtended value) {
    m_E = common::CheckFinite(value, "variable E");
}
void TMDParser::SetT(TExtended value) {
    m_T = common::CheckFinite(value, "variable T");
}
void TMDParser::SetX(TExtended value) {
    m_X = common::CheckFinite(value, "variable X");
}
void TMDParser::SetY(TExtended value) {
    m_Y = common::CheckFinite(value, "variable Y");
}

} // namespace kestrel::parser
