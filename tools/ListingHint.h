/*
 * What the example programs print when the driver lists no device: the
 * driver's debug log says why at level 1, and this tells the user how to
 * turn it on.
 */
#ifndef TLDRV_TOOLS_LISTING_HINT_H
#define TLDRV_TOOLS_LISTING_HINT_H

#include <stdio.h>

static inline void PrintListingHint(const char* program) {
    fprintf(stderr,
            "%s: no device listed. To see why, write the line \"DebugLevel 1\" into\n"
            "  /tmp/DrvLog/Debug.conf (a file of your own that others cannot write), list\n"
            "  again and read /tmp/DrvLog/TLDrv.txt.\n",
            program);
}

#endif
