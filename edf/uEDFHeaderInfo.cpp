#include "edf/uEDFHeaderInfo.h"

namespace kestrel::edf {} // namespace kestrel::edf
