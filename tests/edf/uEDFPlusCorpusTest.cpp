// The EDF+ files of the shared corpus, opened as EDF+ file objects and through a files list.

#include "edf/uEDF.h"
