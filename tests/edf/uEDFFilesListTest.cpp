// Buffered file objects, the record cache and the files list.

#include "edf/uEDF.h"
