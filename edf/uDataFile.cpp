#include "edf/uDataFile.h"

namespace kestrel::edf {

// The exception family is header-only; this unit anchors it in the library.
static_assert(sizeof(EDataFileReadData) == sizeof(EDataFile));

} // namespace kestrel::edf
