/*
 * Exported C interface of the scanner driver. Every function returns a long
 * status code (see tlstatus.h); the first argument is the caller's own value.
 */
#ifndef TLDRV_TLAPI_H
#define TLDRV_TLAPI_H

#include <stdint.h>

#include "tldrv_export.h"
#include "tlstatus.h"

TL_BEGIN_C_DECLS

/* Returns a block the driver handed to the host. A pointer the driver did not
   hand out, or one already returned, is ignored. Always 0. */
TL_EXPORT long TLMemFree(uint32_t dwCallerValue, void* pBlock);

TL_END_C_DECLS

#endif
