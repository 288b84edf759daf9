// The XML reader of kestrel-tool and the XML hypnogram forms on arbitrary bytes: the input is
// the whole text of a file. A read document keeps its tree in order (the root first, every
// child after its parent, each element the child of one parent); a refused one names its line.
// Any crash, hang or broken invariant is a fault.

#include "tools/kestrel-tool/Hypnogram.h"
#include "tools/kestrel-tool/XmlReader.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using namespace kestrel::tool;

namespace {

void Check(bool condition) {
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    TXmlDocument document;
    std::string error;
    if (ReadXml(text, document, error)) {
        Check(!document.Elements.empty());
        Check(LooksLikeXml(text));
        std::vector<int> parents(document.Elements.size(), 0);
        for (std::size_t i = 0; i < document.Elements.size(); ++i) {
            const TXmlElement& element = document.Elements[i];
            Check(!element.Name.empty());
            Check(element.Line >= 1);
            for (const std::size_t child : element.Children) {
                Check(child > i && child < document.Elements.size());
                ++parents[child];
            }
        }
        Check(parents[0] == 0);
        for (std::size_t i = 1; i < parents.size(); ++i)
            Check(parents[i] == 1);
    } else {
        Check(error.rfind("line ", 0) == 0);
        Check(document.Elements.empty());
    }

    THypnogram hypnogram;
    if (ParseHypnogramXml(text, 30, hypnogram, error)) {
        for (std::size_t i = 0; i < hypnogram.Spans.size(); ++i) {
            Check(hypnogram.Spans[i].Duration >= 0);
            if (i > 0)
                Check(hypnogram.Spans[i - 1].Onset <= hypnogram.Spans[i].Onset);
        }
    } else {
        Check(!error.empty());
    }
    return 0;
}
