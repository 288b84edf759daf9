#pragma once
// Header model of EDF and EDF+ files.

#include "common/udRoot.h"

namespace kestrel::edf {

inline constexpr int FieldCount = 10;

} // namespace kestrel::edf
