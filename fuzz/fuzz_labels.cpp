// Label simplification and annotation-text matching on arbitrary bytes. The input is both a
// label and, split at its first line break, a selection pattern and an annotation text.
#include "combi/uEDFplus.h"
#include "combi/uRegExpr.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    using namespace kestrel::combi;

    std::string label(input);
    (void)StripLabelType(label);
    (void)IsValidLabel(input);
    (void)SimplifyLabel(input);
    (void)SimplifyBracketed(input);
    (void)SimplifyExpression(input);
    (void)CutAtDoubleAt(input);

    const std::size_t lineBreak = input.find('\n');
    const std::string_view pattern = input.substr(0, lineBreak);
    const std::string_view text =
        lineBreak == std::string_view::npos ? std::string_view() : input.substr(lineBreak + 1);
    try {
        TRegExprAnd matcher;
        matcher.SetPattern(pattern);
        (void)matcher.Matches(text);
        (void)matcher.MatchesAnnotationText(text);
    } catch (const ERegExpr&) {
        // patterns that do not compile, searches that PCRE2 gives up
    }
    return 0;
}
