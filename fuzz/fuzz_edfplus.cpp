// Opens arbitrary bytes as an EDF+ file (memory stream), reads all its annotations, walks them
// forward and backward, reads every record, asks for the time stamps, and once more writable:
// adds an annotation and lets the destructor write the TALs back into the memory stream. The BDF+
// twin of the bytes (BdfVariant.h) goes through the same steps.

#include "common/uStream.h"
#include "edf/uEDF.h"
#include "fuzz/BdfVariant.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace {

using namespace kestrel;

void Walk(edf::TEDFplusFile& file) {
    auto& list = file.Annotations();
    int steps = 0;
    for (bool ok = list.First(); ok && steps < 100000; ok = list.Next(), ++steps)
        (void)list.Current()->Text();
    for (bool ok = list.Last(); ok && steps < 200000; ok = list.Prior(), ++steps)
        (void)list.Current()->Onset();
    (void)list.IsOrdered();
    (void)list.IsContinuous();
    (void)list.BlockAt(1.5L);
    try {
        (void)file.FileInfo().StartTimeStamp();
        (void)file.FileInfo().EndTimeStamp();
        (void)file.FileInfo().RecordedEndTimeStamp();
    } catch (const common::ERoot&) {
    }
}

void Exercise(const std::uint8_t* data, std::size_t size, bool readOnly) {
    edf::TEDFplusFile file;
    file.SetOnGetStream([data, size](edf::TCustomBaseEDFFile&, edf::TStreamSupply& supply) {
        supply.Owned = std::make_unique<common::TMemoryStream>(data, size);
    });
    file.SetFileName("fuzz.edf");
    file.SetReadOnly(readOnly);
    file.SetAnnotationReadMode(edf::TAnnotationReadMode::WhileOpening);
    try {
        file.Open();
        (void)file.IsValid();
        Walk(file);
        const std::int64_t count = file.FileInfo().DataRecordCount();
        for (std::int64_t r = 0; r < count && r < 4096; ++r)
            file.LoadRecord(r);
        if (!readOnly && count > 0) {
            (void)file.Annotations().Add(0, "fuzz", 0, 0.5L, 0.25L);
            (void)file.WriteAnnotations();
        }
    } catch (const common::ERoot&) {
        // Misuse exceptions are fine; crashes, hangs and unbounded allocations are not.
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Exercise(data, size, true);
    Exercise(data, size, false);
    const auto bdf = kestrel::fuzz::BdfVariant(data, size);
    Exercise(bdf.data(), bdf.size(), true);
    Exercise(bdf.data(), bdf.size(), false);
    return 0;
}
