// Fuzz target for filter texts: parse, check the settings and run a short block through the
// filter. Any text must give a filter, nothing, or one of the library's exceptions.

#include "filters/uFilter.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestrel::filters;
    if (size == 0)
        return 0;
    static const double SampleFrequencies[] = {1, 51.2, 100, 256, 1000, 0.5, 3, 8192};
    const double fs = SampleFrequencies[data[0] % 8];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    try {
        auto filter = ParseFilter(text);
        if (!filter)
            return 0;
        (void)filter->GetDescription();
        (void)filter->GetShortDescription();
        filter->SetSampleFrequency(fs);
        if (filter->CheckSettings() != 0)
            return 0;
        // Keep the mean filter's window small here: its check allows a share of the free
        // memory, which is more than a fuzzing process may take.
        if (filter->Code() == TFilterCode::MEAN && fs * filter->GetSetting(2) > 1e6)
            return 0;
        filter->SetInputType(TSampleType::Float64);
        filter->SetOutputType(TSampleType::Float64);
        filter->SetInitFromFirstSample((data[0] & 8) != 0);
        std::vector<double> block(64);
        for (std::size_t n = 0; n < block.size(); ++n)
            block[n] = std::sin(0.3 * static_cast<double>(n)) * 100 + (n % 5);
        filter->Process(block, block, 0, 63, -1);
        filter->SaveState();
        filter->Process(block, block, 10, 40, 0);
        filter->RestoreState();
        auto again = ParseFilter(filter->GetDescription());
        if (!again)
            __builtin_trap(); // a description must parse back
    } catch (const kestrel::common::ERoot&) {
    }
    return 0;
}
