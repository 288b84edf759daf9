// Reads combination signals of arbitrary bytes opened as an EDF or EDF+ file (memory stream).
// The input is a definition line, a filter or pattern line, then the file bytes:
//     "0:(1-2)\nHP(1/0.5)\n<file bytes>"
// The signal is read over the whole recording and over a window inside it, widened and not.

#include "combi/uEDFSignalCombi.h"
#include "common/uStream.h"
#include "edf/uEDF.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace {

using namespace kestrel;

std::unique_ptr<edf::TCustomBaseEDFFile> OpenFile(const std::uint8_t* data, std::size_t size,
                                                  bool plus) {
    std::unique_ptr<edf::TCustomBaseEDFFile> file;
    if (plus)
        file = std::make_unique<edf::TBufferedEDFplusFile>();
    else
        file = std::make_unique<edf::TBufferedEDFFile>();
    file->SetFileName(plus ? "fuzz-plus.edf" : "fuzz.edf");
    file->SetReadOnly(true);
    if (!plus)
        file->SetStrictChecking(false);
    file->SetOnGetStream([data, size](edf::TCustomBaseEDFFile&, edf::TStreamSupply& supply) {
        supply.Owned = std::make_unique<common::TMemoryStream>(data, size);
    });
    try {
        file->Open();
        if (!file->IsValid())
            return nullptr;
    } catch (const common::ERoot&) {
        return nullptr;
    }
    return file;
}

void ReadAll(combi::TEDFCombiSignalArray& array) {
    // Small inputs have few records; the bound only keeps a slow unit from running long.
    for (int i = 0; i < 20000 && array.ReadNext(); ++i) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::size_t first = text.find('\n');
    if (first == std::string_view::npos)
        return 0;
    const std::size_t second = text.find('\n', first + 1);
    if (second == std::string_view::npos)
        return 0;
    const std::string definition(text.substr(0, first));
    const std::string filters(text.substr(first + 1, second - first - 1));
    const std::uint8_t* bytes = data + second + 1;
    const std::size_t length = size - second - 1;

    combi::TEDFCombiSignalArray array;
    for (const bool plus : {true, false}) {
        auto file = OpenFile(bytes, length, plus);
        if (!file)
            continue;
        edf::TEDFFilesList list;
        list.SetRecordCacheLimit(1 << 16);
        try {
            if (list.AddFileObject(std::move(file), false, true, false) < 0)
                continue;
            array.SetFilesList(&list);
            const int index = array.Add(definition);
            if (index >= 0) {
                array.Signal(index).SetFilterString(filters);
                array.SetSpan(list.StartTime(), list.EndTime());
                ReadAll(array);
                array.SetWidenWindow(false);
                array.SetSpan(common::MakeHPDateTime(*list.StartTime(), 0.3),
                              common::MakeHPDateTime(*list.StartTime(), 2.7));
                ReadAll(array);
            }
        } catch (const common::ERoot&) {
            // Refused combinations, unstable filters, unreadable records and bad patterns are
            // reported by exceptions; crashes, hangs and undefined behaviour are the findings.
        }
        array.SetFilesList(nullptr);
    }
    return 0;
}
