/*
 * A host built against the installed driver: it links the library directly
 * (the headers from <includedir>/tldrv), lists the devices, opens the first,
 * reads its status and closes it, then starts the image library and checks
 * that libjpeg-turbo was loaded into the process through the link beside the
 * installed library. Exit status 0 when all of that held.
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "tlapi.h"
#include "tlimagelib.h"

/* Whether a mapping of the process names libjpeg.so.62. */
static int LibjpegMapped(void) {
    FILE* maps = fopen("/proc/self/maps", "r");
    if (maps == NULL) {
        return 0;
    }
    char line[4096];
    int found = 0;
    while (!found && fgets(line, sizeof line, maps) != NULL) {
        found = strstr(line, "/libjpeg.so.62") != NULL;
    }
    fclose(maps);
    return found;
}

static void FreeList(DEVLIST* list) {
    for (DEVLISTNODE* n = list->pDeviceNode; n != NULL; n = n->pNextDevice) {
        TLMemFree(0, n->DeviceName);
        TLMemFree(0, n->VendorName);
        TLMemFree(0, n->ModelName);
        TLMemFree(0, n->SerialNumber);
        TLMemFree(0, n->Interface);
    }
    TLMemFree(0, list->pDeviceNode);
    TLMemFree(0, list);
}

int main(void) {
    int failed = 0;
    if (LibjpegMapped()) {
        fprintf(stderr, "host: libjpeg.so.62 mapped before the image library started\n");
        failed = 1;
    }
    long rc = TLInitializeDriver(0x1234);
    printf("TLInitializeDriver = %ld\n", rc);
    failed |= rc != TL_STATUS_OK;
    DEVLIST* list = NULL;
    uint32_t count = 0;
    rc = TLGetDeviceList(0, &list, &count);
    printf("TLGetDeviceList = %ld, %u device(s)\n", rc, count);
    failed |= rc != TL_STATUS_OK || count == 0 || list == NULL;
    if (rc == TL_STATUS_OK && list != NULL) {
        DEVLISTNODE* first = list->pDeviceNode;
        if (first != NULL && first->DeviceName != NULL) {
            uint32_t handle = 0;
            rc = TLInitializeDevice(0, first->DeviceName, &handle);
            printf("TLInitializeDevice = %ld\n", rc);
            failed |= rc != TL_STATUS_OK;
            if (rc == TL_STATUS_OK) {
                rc = TLDeviceStatus(0, &handle);
                printf("TLDeviceStatus = %ld\n", rc);
                failed |= rc != TL_STATUS_OK;
                rc = TLTerminateDevice(0, &handle);
                printf("TLTerminateDevice = %ld\n", rc);
                failed |= rc != TL_STATUS_OK;
            }
        }
        FreeList(list);
    }
    rc = TLTerminateDriver();
    printf("TLTerminateDriver = %ld\n", rc);
    failed |= rc != TL_STATUS_OK;

    rc = InitializeLib();
    const int mapped = LibjpegMapped();
    printf("InitializeLib = %ld, libjpeg-turbo %s\n", rc, mapped ? "loaded" : "not loaded");
    failed |= rc != 0 || !mapped;
    rc = TerminateLib();
    printf("TerminateLib = %ld\n", rc);
    failed |= rc != 0;
    return failed;
}
