// Text helpers on arbitrary bytes: number reading (lenient and plain), whole-number checks,
// field writing of what was read, dimension splitting and the text cutters. Any crash, hang or
// broken invariant is a fault.

#include "common/udStr.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

using namespace kestrel::common;

namespace {

// Aborts in every build, unlike assert, which NDEBUG removes, so a broken invariant always ends
// the run.
void Check(bool condition) {
    if (!condition)
        std::abort();
}

// EConvertError counts as a valid refusal. Each writer has its own try block, so a refusal by the
// first still lets the second run.
void WriteField(double value) {
    try {
        const std::string text = FloatToFieldText(value, 8);
        Check(text.size() <= 8);
        double back = 0;
        // Read back with '.', even when the value came from text with a decimal comma. Only
        // finiteness is compared, since 8 characters cannot hold every double exactly.
        Check(TryTextToFloat(text, '.', back));
        Check(std::isfinite(back));
    } catch (const EConvertError&) {
    }
    try {
        const std::string text = FloatToPaddedText(-12, EnglishSettings(), value);
        Check(text.size() >= 12);
    } catch (const EConvertError&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The explicit length keeps zero bytes inside the text.
    const std::string text(reinterpret_cast<const char*>(data), size);

    double value = 0;
    if (TryStrToFloatLenient(text, true, value)) {
        Check(std::isfinite(value));
        WriteField(value);
    }
    if (TryStrToFloatLenient(text, false, value))
        Check(std::isfinite(value));
    if (TryTextToFloat(text, ',', value)) {
        Check(IsFloatText(text, ',', '.'));
        WriteField(value);
    }
    std::int32_t whole = 0;
    // Checked one way only: what converts must pass the checker, but not the reverse.
    if (TryTextToInt32(text, whole))
        Check(IsInt32Text(text));
    (void)IsSmallIntText(text);
    (void)IsWordText(text);

    (void)PrefixFactor(PrefixOfDimension(text));
    Check(UnitOfDimension(text).size() <= text.size());

    std::string rest = text;
    std::string part;
    // Each round must shorten the rest, which bounds the loop by the text length; a cut that
    // removes nothing aborts instead of hanging.
    while (!rest.empty()) {
        const std::size_t before = rest.size();
        CutAtFirstOf(rest, " ,;", true, part);
        Check(rest.size() < before);
    }
    // The loop above used up the rest, so it is refilled.
    rest = text;
    while (!rest.empty()) {
        const std::size_t before = rest.size();
        ExtractQuoted(rest, true, part);
        Check(rest.size() < before);
    }
    std::size_t position = 0;
    // Here the text stays whole and the position must advance instead.
    while (position < text.size()) {
        const std::size_t before = position;
        ReadDelimited(text, '(', ')', part, true, position);
        Check(position > before);
    }
    return 0;
}
