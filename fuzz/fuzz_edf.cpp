// Opens arbitrary bytes as an EDF file (strict and lenient) and as an EDF+ header through a
// memory stream, checks validity and reads every data record the file claims; then closes it,
// which may write the recounted header back into the memory stream. The same bytes turned into
// a BDF header (BdfVariant.h) go through the same steps.

#include "common/uStream.h"
#include "edf/uEDF.h"
#include "edf/uEDFTools.h"
#include "fuzz/BdfVariant.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace {

using namespace kestrel;

void Exercise(edf::TCustomBaseEDFFile& file, const std::uint8_t* data, std::size_t size,
              bool strict, bool reparse) {
    file.SetStrictChecking(strict);
    file.SetOnGetStream([data, size](edf::TCustomBaseEDFFile&, edf::TStreamSupply& supply) {
        supply.Owned = std::make_unique<common::TMemoryStream>(data, size);
    });
    try {
        file.Open();
        (void)file.IsValid();
        const auto& info = file.FileInfo();
        for (int i = 0; i < file.SignalsCount(); ++i) {
            const auto& signal = file.Signals(i);
            (void)signal.IsAnnotationSignal();
            (void)signal.PhysicalDimension();
            (void)signal.ScalingValid();
        }
        const std::int64_t count = info.DataRecordCount();
        for (std::int64_t r = 0; r < count; ++r)
            file.LoadRecord(r);
        if (reparse) {
            // Re-parse under the other rule and the other separator.
            file.SetStrictChecking(!strict);
            file.SetDecimalSeparator(',');
            (void)file.IsValid();
        }
        file.Close();
    } catch (const common::ERoot&) {
        // Misuse exceptions are fine (for example a header writer number that does not fit);
        // crashes, leaks and undefined behaviour are what this target looks for.
    }
}

void ExerciseAll(const std::uint8_t* data, std::size_t size) {
    for (const bool strict : {true, false}) {
        edf::TEDFFile file;
        Exercise(file, data, size, strict, strict);
    }
    try {
        common::TMemoryStream stream(data, size);
        (void)edf::ProbeEDFPlusHeader(stream);
    } catch (const common::ERoot&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ExerciseAll(data, size);
    const auto bdf = fuzz::BdfVariant(data, size);
    ExerciseAll(bdf.data(), bdf.size());
    return 0;
}
