/*
 * Example host of the scanner driver. It loads the shared library at run time
 * as a scanning application does, calls only its exported functions, starts
 * the driver, lists the devices it serves, opens the first listed device by
 * its name, reads its status and its abilities, closes it and stops the
 * driver again.
 *
 *   tlhost [--lib PATH] [--ctrl-id N]
 *
 * The controller id (default 0x1234) is the driver start's argument.
 * Exit status 0 when every call succeeded.
 */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ListingHint.h"
#include "LoadDriver.h"
#include "tlapi.h"

/* The signatures under which the driver's exports are called. dlsym returns a bare address, so
   neither compiler nor loader checks these types; a change in the driver's interface must be
   repeated here by hand. */
typedef long (*TLInitializeDriverFn)(uint32_t);
typedef long (*TLTerminateDriverFn)(void);
typedef long (*TLGetDeviceListFn)(uint32_t, DEVLIST**, uint32_t*);
typedef long (*TLMemFreeFn)(uint32_t, void*);
typedef long (*TLInitializeDeviceFn)(uint32_t, const char*, uint32_t*);
/* Shared by TLDeviceStatus and TLTerminateDevice, which are called with the same arguments. */
typedef long (*TLDeviceFn)(uint32_t, uint32_t*);
typedef long (*TLGetDeviceAbilityFn)(uint32_t, uint32_t*, void**);

/* Looks up one export and ends the program with status 2 if it is absent. main makes all its
   lookups before it starts the driver, so this exit never leaves a started driver behind. */
static void* Need(void* lib, const char* name) {
    void* fn = dlsym(lib, name);
    if (fn == NULL) {
        fprintf(stderr, "tlhost: the driver lacks %s\n", name);
        exit(2);
    }
    return fn;
}

/* Stands in for null strings, because printing a null pointer with %s is undefined. */
static const char* Text(const char* s) {
    return s != NULL ? s : "(none)";
}

/* Returns 2 for bad arguments, and 1 when the library does not load or a driver call whose result
   is checked fails. Such a failure does not end the run: it is noted in failed, and the steps that
   do not depend on it still follow. */
int main(int argc, char** argv) {
    const char* path = TLHOST_DEFAULT_LIB;
    unsigned long ctrlId = 0x1234;
    for (int i = 1; i < argc; ++i) {
        /* An option given last without its value fails the i + 1 test and so ends in the usage
           message. */
        if (strcmp(argv[i], "--lib") == 0 && i + 1 < argc) {
            path = argv[++i];
        } else if (strcmp(argv[i], "--ctrl-id") == 0 && i + 1 < argc) {
            char* end = NULL;
            /* Base 0 accepts 0x1234 as well as 4660. The upper bound matters where unsigned long
               has 64 bits, since the value is cut to uint32_t for the driver start. */
            ctrlId = strtoul(argv[++i], &end, 0);
            if (end == NULL || *end != '\0' || ctrlId > 0xFFFFFFFFul) {
                fprintf(stderr, "tlhost: bad controller id %s\n", argv[i]);
                return 2;
            }
        } else {
            fprintf(stderr, "usage: %s [--lib PATH] [--ctrl-id N]\n", argv[0]);
            return 2;
        }
    }
    char why[512];
    void* lib = LoadDriver(path, why, sizeof why);
    if (lib == NULL) {
        fprintf(stderr, "tlhost: cannot load %s: %s\n", path, why);
        return 1;
    }
    printf("loaded %s\n", path);
    TLInitializeDriverFn initializeDriver = (TLInitializeDriverFn)Need(lib, "TLInitializeDriver");
    TLTerminateDriverFn terminateDriver = (TLTerminateDriverFn)Need(lib, "TLTerminateDriver");
    TLGetDeviceListFn getDeviceList = (TLGetDeviceListFn)Need(lib, "TLGetDeviceList");
    TLMemFreeFn memFree = (TLMemFreeFn)Need(lib, "TLMemFree");
    TLInitializeDeviceFn initializeDevice = (TLInitializeDeviceFn)Need(lib, "TLInitializeDevice");
    TLDeviceFn deviceStatus = (TLDeviceFn)Need(lib, "TLDeviceStatus");
    TLDeviceFn terminateDevice = (TLDeviceFn)Need(lib, "TLTerminateDevice");
    TLGetDeviceAbilityFn getDeviceAbility = (TLGetDeviceAbilityFn)Need(lib, "TLGetDeviceAbility");

    int failed = 0;
    long rc = initializeDriver((uint32_t)ctrlId);
    printf("TLInitializeDriver(0x%lX) = %ld\n", ctrlId, rc);
    /* Collected with |=, so one failure decides the exit status however the later calls end. */
    failed |= rc != TL_STATUS_OK;

    /* The list works also when the start failed: the driver then lists the
       devices for this call alone. */
    DEVLIST* list = NULL;
    uint32_t count = 0;
    rc = getDeviceList(0, &list, &count);
    printf("TLGetDeviceList = %ld, %u device(s)\n", rc, count);
    /* Tested on the count and not on rc, so the hint also appears when the listing failed without
       finding a device. */
    if (count == 0) {
        PrintListingHint("tlhost");
    }
    failed |= rc != TL_STATUS_OK;
    if (rc == TL_STATUS_OK && list != NULL) {
        printf("  list version %u\n", list->wVersion);
        unsigned k = 1;
        for (DEVLISTNODE* n = list->pDeviceNode; n != NULL; n = n->pNextDevice, ++k) {
            printf("  device %u: %s\n", k, Text(n->DeviceName));
            printf("    vendor %s, model %s, serial %s\n", Text(n->VendorName), Text(n->ModelName),
                   Text(n->SerialNumber));
            printf("    interface %s, VID 0x%04X, PID 0x%04X\n", Text(n->Interface), n->VID, n->PID);
        }
        /* The first device, opened by the name the list gives. */
        DEVLISTNODE* first = list->pDeviceNode;
        if (first != NULL && first->DeviceName != NULL) {
            uint32_t handle = 0;
            rc = initializeDevice(0, first->DeviceName, &handle);
            printf("TLInitializeDevice(%s) = %ld, handle %u\n", first->DeviceName, rc, handle);
            failed |= rc != TL_STATUS_OK;
            /* The handle is used only after a successful open. From here on the device is closed
               whatever the status and ability calls return. */
            if (rc == TL_STATUS_OK) {
                rc = deviceStatus(0, &handle);
                printf("TLDeviceStatus = %ld\n", rc);
                failed |= rc != TL_STATUS_OK;
                void* record = NULL;
                rc = getDeviceAbility(0, &handle, &record);
                printf("TLGetDeviceAbility = %ld\n", rc);
                failed |= rc != TL_STATUS_OK;
                if (rc == TL_STATUS_OK && record != NULL) {
                    SCANNERDEVICEABILITY* a = (SCANNERDEVICEABILITY*)record;
                    /* The packed record's fields are copied out before use. */
                    char* texts[5] = {a->pszInquiryText1, a->pszInquiryText2, a->pszInquiryText3,
                                      a->pszInterface, a->pszInterface2};
                    unsigned minRes = a->wMinResolution, maxX = a->wMaxXResolution, maxY = a->wMaxYResolution;
                    printf("  ability version %u: %s %s %s, interface %s/%s, %u to %ux%u dpi\n", a->wVersion,
                           Text(texts[0]), Text(texts[1]), Text(texts[2]), Text(texts[3]), Text(texts[4]),
                           minRes, maxX, maxY);
                    /* The texts are given back before the record, through the pointers copied out
                       above, so the record is not read again once it has been freed. */
                    for (int t = 0; t < 5; ++t) {
                        memFree(0, texts[t]);
                    }
                    memFree(0, record);
                }
                rc = terminateDevice(0, &handle);
                printf("TLTerminateDevice = %ld\n", rc);
                failed |= rc != TL_STATUS_OK;
            }
        }
        /* A second walk, made only after the device is closed, because opening it and reporting on
           it used a name from this list. It gives back each node's strings but not the node, whose
           pNextDevice the loop still has to read. */
        for (DEVLISTNODE* n = list->pDeviceNode; n != NULL; n = n->pNextDevice) {
            memFree(0, n->DeviceName);
            memFree(0, n->VendorName);
            memFree(0, n->ModelName);
            memFree(0, n->SerialNumber);
            memFree(0, n->Interface);
        }
        /* The nodes are given back by one call on the first of them, not one by one, and the list
           header goes last because it holds the pointer to them. */
        memFree(0, list->pDeviceNode);
        memFree(0, list);
    }

    /* Called even when the start failed, and before dlclose, since the function lives in the
       library. */
    rc = terminateDriver();
    printf("TLTerminateDriver = %ld\n", rc);
    failed |= rc != TL_STATUS_OK;
    /* All the function pointers obtained from Need are invalid once the library is unloaded, so no
       driver call may follow. */
    dlclose(lib);
    return failed ? 1 : 0;
}
