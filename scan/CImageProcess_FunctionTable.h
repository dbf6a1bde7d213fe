// The driver's stage table: one row per stage kind the chain can build,
// searched in row order and ended by the row of id kStageTableEnd.
#pragma once

#include "CImageProcess.h"

extern const CImageProcess_FunctionTableRow CImageProcess_FunctionTable[];
