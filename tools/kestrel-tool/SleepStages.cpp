// The sleep stages of kestrel-tool.

#include "tools/kestrel-tool/SleepStages.h"

namespace kestrel::tool {

// Maps a stage to the short text used in column names and JSON keys; Unscored, like a value
// outside the enum, ends up as "?".
std::string_view SleepStageName(TSleepStage stage) {
    switch (stage) {
    case TSleepStage::W:
        return "W";
    case TSleepStage::N1:
        return "N1";
    case TSleepStage::N2:
        return "N2";
    case TSleepStage::N3:
        return "N3";
    case TSleepStage::R:
        return "R";
    case TSleepStage::Unscored:
        break;
    }
    return "?";
}

} // namespace kestrel::tool
