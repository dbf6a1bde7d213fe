// Writes a stage list to the debug log before a chain is built from it: one
// name line per entry, then the fields of its parameter record.
#pragma once

#include "TLDrvTypes.h"

struct CImageProcess_InitializeParameter;

// Writes the count entries of the list through DbgPrintf at level (the
// callers pass 1); with count 0 nothing is written. An entry without a
// record gets its name line only.
void DumpImageProcessVariables(u32 level, u32 count, const CImageProcess_InitializeParameter* list);
