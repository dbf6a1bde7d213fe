// Returning a device list to the driver, as a host does.
#pragma once

#include "tlapi.h"

namespace devtest {

// Returns every block of a list that TLGetDeviceList handed out: the texts of
// each node, the node array and the list header.
inline void FreeDeviceList(DEVLIST* list) {
    for (DEVLISTNODE* n = list->pDeviceNode; n != nullptr; n = n->pNextDevice) {
        for (char* text : {n->DeviceName, n->VendorName, n->ModelName, n->SerialNumber, n->Interface}) {
            TLMemFree(0, text);
        }
    }
    TLMemFree(0, list->pDeviceNode);
    TLMemFree(0, list);
}

} // namespace devtest
