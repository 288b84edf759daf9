// Fuzz target of the expression parser: compiles any text and evaluates it for a few variable
// values. The parser may refuse a text only with its own exceptions (EMathParserError family),
// and an evaluation may end only with a value, CalcError, or a floating-point error of the
// common::EMathError family; a value that is not finite is a failure.

#include "common/udRoot.h"
#include "parser/MDParser10.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    // The first byte chooses the options, the rest is the formula.
    const std::uint8_t options = data[0];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    kestrel::parser::TMDParser parser;
    parser.SetFixedNumberformat((options & 1) == 0);
    bool handled = false;
    if (options & 2)
        parser.SetOnParserError([&](kestrel::parser::TMDCustomParser&,
                                    const kestrel::parser::EMathParserError&) { handled = true; });
    try {
        parser.SetExpression(text);
    } catch (const kestrel::parser::EMathParserError&) {
        if (options & 2)
            __builtin_trap(); // the handler should have taken it
        return 0;
    }
    if (handled != parser.ExpressionInvalid())
        __builtin_trap();

    static constexpr kestrel::TExtended values[] = {0, 1, -2.5L, 3.75L, -1e-300L, 1e300L};
    for (const kestrel::TExtended x : values) {
        parser.SetX(x);
        parser.SetY(-x);
        parser.SetA(x / 2);
        parser.SetT(x * 3);
        try {
            const kestrel::TExtended v = parser.Value();
            if (!std::isfinite(v))
                __builtin_trap();
        } catch (const kestrel::common::EMathError&) {
        }
    }
    return 0;
}
