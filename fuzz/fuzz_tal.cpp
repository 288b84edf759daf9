// Fuzzes the TAL decoder and everything that works on what it decodes.
//
// Input: one control byte, then the annotation bytes of three data records (the rest of the
// input cut into three equal parts). Bit 0 of the control byte picks the annotation signal
// ordinal (0 or 1), bits 1-2 the record duration (0, 0.5, 1 or 30 s), bits 3-7 a start-time
// shift. The records are read lazily through OnNeedBlock, the list is walked, searched,
// re-based and encoded, and every record that decoded cleanly and encoded in full must decode
// again to the same number of annotations without a failing error kind; encoded into half its
// room, it must decode to the annotations that the fitting encoder kept.

#include "edf/uTAL.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

using namespace kestrel;
using namespace kestrel::edf;

constexpr int RecordCount = 3;

void Check(bool condition) {
    if (!condition)
        std::abort();
}

std::int32_t CountFor(TCustomEDFplusAnnotationList& list, std::int32_t record,
                      std::int32_t ordinal) {
    std::int32_t count = 0;
    for (std::int32_t i = 0; i < list.AnnotationCount(); ++i) {
        const auto* a = list.Annotation(i);
        if (a->RecordIndex() == record && a->SignalOrdinal() == ordinal)
            ++count;
    }
    return count;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    const std::uint8_t control = data[0];
    const std::int32_t ordinal = control & 1;
    static constexpr TExtended durations[] = {0, 0.5L, 1, 30};
    const TExtended recordDuration = durations[(control >> 1) & 3];
    const int shift = static_cast<int>(control >> 3) - 16; // -16 .. 15 half seconds

    const std::uint8_t* payload = data + 1;
    const std::size_t part = (size - 1) / RecordCount;
    std::vector<std::vector<std::uint8_t>> records;
    for (int r = 0; r < RecordCount; ++r)
        records.emplace_back(payload + r * part, payload + (r + 1) * part);

    TEDFplusAnnotationList list;
    list.SetRecordDuration(recordDuration);
    list.SetStartTime(common::MakeHPDateTime(40303, 3600 * common::PicosecondsPerSecond));
    list.SetOnNeedBlock([&](TCustomEDFplusAnnotationList& sender, std::int32_t record,
                            bool& success) -> std::int32_t {
        if (record < 0)
            return RecordCount;
        if (record >= RecordCount)
            return record;
        const auto& bytes = records[static_cast<std::size_t>(record)];
        success = sender.DecodeRecord(record, bytes.data(), ordinal, bytes.size());
        return record;
    });
    int errorsReported = 0;
    list.SetOnTALError([&](TCustomEDFplusAnnotationList&, TEDFPlusAnnotationDataBlock*,
                           std::int32_t, TTALStatus, const std::string&,
                           std::int32_t) { ++errorsReported; });

    // Walks and searches, loading records on the way.
    (void)list.BlockAt(1.5L);
    (void)list.FindFirstAtOrAfter(0.25L);
    for (bool ok = list.First(); ok; ok = list.Next()) {
    }
    // Once every record is loaded, a walk either way meets every annotation once.
    for (std::int32_t r = 0; r < RecordCount; ++r)
        (void)list.Block(r);
    Check(list.AllBlocksLoaded());
    std::int32_t walked = 0;
    for (bool ok = list.First(); ok; ok = list.Next())
        ++walked;
    Check(walked == list.AnnotationCount());
    for (bool ok = list.Last(); ok; ok = list.Prior())
        --walked;
    Check(walked == 0);
    (void)list.IsContinuous();
    (void)list.IsOrdered();
    (void)list.LatestEnd();
    (void)list.FirstAnnotationTime();
    Check(list.AnnotationCount() <= static_cast<std::int32_t>(size));

    // Every record that decoded cleanly and fits encodes to bytes that decode the same way.
    for (std::int32_t r = 0; r < RecordCount; ++r) {
        auto* block = list.Block(r);
        if (!block)
            continue;
        const bool clean = block->Errors().Empty();
        const std::int32_t count = CountFor(list, r, ordinal);
        std::vector<std::uint8_t> encoded(records[static_cast<std::size_t>(r)].size() + 64, 0);
        const bool fitted = list.EncodeRecord(r, encoded.data(), ordinal, encoded.size());
        if (!clean || !fitted)
            continue;
        TCustomEDFplusAnnotationList again;
        Check(again.DecodeRecord(r, encoded.data(), ordinal, encoded.size()));
        Check(CountFor(again, r, ordinal) == count);
        for (auto kind :
             {TTALStatus::MissingTerminator, TTALStatus::NoTimeKeepingTAL, TTALStatus::Malformed})
            Check(!again.Status().Contains(kind));

        // Into half the room: what the fitting encoder keeps decodes back, nothing more.
        std::vector<std::uint8_t> half(records[static_cast<std::size_t>(r)].size() / 2, 0);
        std::vector<TEDFPlusAnnotation*> left;
        if (!list.EncodeRecordFitting(r, half.data(), ordinal, half.size(), left))
            continue;
        Check(static_cast<std::int32_t>(left.size()) <= count);
        TCustomEDFplusAnnotationList kept;
        Check(kept.DecodeRecord(r, half.data(), ordinal, half.size()));
        Check(CountFor(kept, r, ordinal) == count - static_cast<std::int32_t>(left.size()));
        for (auto kind :
             {TTALStatus::MissingTerminator, TTALStatus::NoTimeKeepingTAL, TTALStatus::Malformed})
            Check(!kept.Status().Contains(kind));
    }

    // Re-basing, when the block onsets are of a sensible size.
    bool sensible = true;
    for (std::int32_t r = 0; r < list.BlockCount(); ++r)
        if (const auto* block = list.Block(r))
            sensible = sensible && (std::isnan(block->Onset()) || std::fabs(block->Onset()) < 1e4L);
    if (sensible) {
        try {
            list.SetStartTime(
                common::MakeHPDateTime(40303, 3600 * common::PicosecondsPerSecond +
                                                  shift * (common::PicosecondsPerSecond / 2)));
            (void)list.AssignAnnotationsToBlocks();
            for (std::int32_t r = 0; r < list.BlockCount(); ++r) {
                std::vector<std::uint8_t> encoded(256, 0);
                (void)list.EncodeRecord(r, encoded.data(), ordinal, encoded.size());
            }
        } catch (const EEDFplusTAL&) {
            // Refused re-basing: annotations before the new start.
        }
    }
    (void)errorsReported;
    return 0;
}
