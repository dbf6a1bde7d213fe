/*
 * Finds the attached devices through a table of transports, opens the ones the device table knows
 * and keeps each as an item owning its I/O object and its scanner model. RefreshItemList throws
 * the old list away and hands each listed record to EnumerateDevice, which builds the item and
 * gives it a small integer handle. Items and handle nodes form two separate chains, and a node
 * points to its item, so both have to change together. A host goes from a name to a handle with
 * FindDeviceHandle and from the handle to the item with GetTargetScannerItem. The device list
 * built for the host lives in blocks of the memory manager, not in the items.
 */
#include "CScannerManager.h"

#include <cstring>
#include <new>
#include <strings.h>

#include "CDeviceDescription.h"
#include "CImprinter.h"
#include "CLLDMemoryManager.h"
#include "CScanner.h"
#include "IoDeviceModel.h"
#include "dbg.h"
#include "tlapi.h"

// Starts at 0. The installed service is a function, not a copy of the number, so its users see the
// value current at the time of their call.
u16 CScannerManager::CtrlID = 0;
// Static, so it can be replaced before a manager exists; the constructor already lists devices
// through it.
const IoObjectsRow* CScannerManager::pTransportTable = IoObjects;

IPAddressNode* pIPAddressListHead = nullptr;

namespace {

// Copies at most size - 1 characters and ends dst with a zero: with size 4, "ABCDE" becomes "ABC".
// The size must be at least 1, because size - 1 would wrap around for 0.
void CopyText(char* dst, std::size_t size, const char* src) {
    std::size_t n = strnlen(src, size - 1);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// Deletes every node of a singly linked chain and empties it.
template <class Node> void DeleteChain(Node*& head, Node* Node::*next) {
    // The member pointer names the link field, so one template serves node types whose links have
    // different names. The link is read before the delete, since the node cannot be read
    // afterwards.
    while (head != nullptr) {
        Node* following = head->*next;
        delete head;
        head = following;
    }
}

// The first row of the device table that accepts the record, or null. Later
// rows are never tried once one has matched.
const CDeviceDescription* FindDeviceRow(TlDrvDeviceInformation* info) {
    for (const CDeviceDescription* row = DeviceConfigurationArray; row->dwInterface != kTlInterfaceNone;
         ++row) {
        if (row->CheckMatch(info)) {
            return row;
        }
    }
    return nullptr;
}

// The services are in place when the library is loaded, before any
// transport lists or opens a device.
[[maybe_unused]] const bool blIoServicesInstalled = (CScannerManager::InstallIoServices(), true);

} // namespace

u16 CScannerManager::GetCtrlID() {
    return CtrlID;
}

void CScannerManager::InstallIoServices() {
    IoSetDeviceModelServices({&CScannerManager::GetCtrlID, &MatchDefaultDeviceArray});
}

// Keeps the pointer, not a copy, so the table must outlive its use. A null table brings back
// IoObjects. A change takes effect at the next RefreshItemList; devices already open stay as they
// are.
void CScannerManager::SetTransportTable(const IoObjectsRow* table) {
    pTransportTable = table != nullptr ? table : IoObjects;
}

// Opens devices as part of construction, so the mutex is made first and the lists start empty:
// RefreshItemList begins by deleting whatever they hold.
CScannerManager::CScannerManager()
    : lItemCount(0), pItemHead(nullptr), pItemTail(nullptr), pHandleMapHead(nullptr), dwHandleSlot{} {
    InitialInvalidTlMutex(&ListMutex);
    CreateTlMutex(&ListMutex);
    RefreshItemList();
}

CScannerManager::~CScannerManager() {
    // Closes the devices and frees items and handles while the mutex still exists.
    DeleteAllItem();
    DestroyTlMutex(&ListMutex);
}

// The other methods here do not take this mutex themselves. A caller sharing the manager between
// threads holds it around the call and for as long as it uses an item pointer it got.
int CScannerManager::LockListOperate() {
    return LockTlMutex(&ListMutex);
}

int CScannerManager::UnlockListOperate() {
    return UnlockTlMutex(&ListMutex);
}

// Item pointers and handles obtained earlier are invalid afterwards, even for a device that is
// still attached: each item is built anew and handles are given out from 1 again.
void CScannerManager::RefreshItemList() {
    DeleteAllItem();
    u32 row = 0;
    for (const IoObjectsRow* transport = pTransportTable; transport->GetDeviceList != nullptr;
         ++transport, ++row) {
        TlDrvDeviceInformation* list = nullptr;
        u32 count = 0;
        // A transport that runs out of memory counts as having listed nothing, and the loop goes
        // on to the next one.
        try {
            transport->GetDeviceList(&list, &count);
        } catch (const std::bad_alloc&) {
            DbgPrintf(1, "RefreshItemList: device listing failed, out of memory");
            list = nullptr;
            count = 0;
        }
        DbgPrintf(1, "RefreshItemList: transport %u listed %u device(s)", row, list != nullptr ? count : 0);
        for (u32 i = 0; list != nullptr && i < count; ++i) {
            EnumerateDevice(*transport, &list[i]);
        }
        // The array belongs to this method once the transport has returned it. AddItem has copied
        // the records it needs by then.
        delete[] list;
    }
    if (lItemCount == 0) {
        // The transports' own lines above say why each of them found none.
        DbgPrintf(1, "RefreshItemList: no device found");
    }
}

// Each step can fail and then leaves this one device out without disturbing the others. Until
// AddItem succeeds, this method owns io and scanner and deletes them itself; after that the item
// owns them.
void CScannerManager::EnumerateDevice(const IoObjectsRow& transport, TlDrvDeviceInformation* info) {
    const CDeviceDescription* row = FindDeviceRow(info);
    if (row == nullptr) {
        DbgPrintf(1, "RefreshItemList: device %04X:%04X is not in the device table, left out", info->wVID,
                  info->wPID);
        return;
    }
    // Checked before the device is opened, so that a device without a
    // handle is never opened.
    if (!HasFreeHandle()) {
        DbgPrintf(1, "RefreshItemList: all %u device handles in use, device %.*s:%.*s left out",
                  kMaxDeviceHandle, static_cast<int>(sizeof info->szModelName), info->szModelName,
                  static_cast<int>(sizeof info->szSerialNumber), info->szSerialNumber);
        return;
    }
    // Both start as null so that the check after the catch can tell how far the work got, for
    // instance when the device was opened but creating its model threw.
    IoObject* io = nullptr;
    CScanner* scanner = nullptr;
    try {
        io = transport.Create(info);
        // A row without a creation function leaves scanner null, and the device just opened is
        // closed again below.
        if (io != nullptr && row->pfnCreate != nullptr) {
            scanner = row->pfnCreate();
        }
    } catch (const std::bad_alloc&) {
        DbgPrintf(1, "RefreshItemList: out of memory, device left out");
    }
    if (io == nullptr || scanner == nullptr) {
        if (io == nullptr) {
            DbgPrintf(1, "RefreshItemList: device %04X:%04X cannot be opened, left out", info->wVID, info->wPID);
        }
        delete scanner;
        delete io; // closes the device
        return;
    }
    CScannerManagerScannerItem* item = AddItem(io, scanner, info);
    if (item == nullptr) {
        DbgPrintf(1, "RefreshItemList: device item cannot be allocated, device left out");
        delete scanner;
        delete io;
        return;
    }
    TlDrvDeviceHandleMapNode node;
    // Zeroing leaves the second name empty, which FindDeviceHandle treats as no second name.
    std::memset(&node, 0, sizeof node);
    node.pItem = item;
    FillDeviceName(io, scanner, node.szDeviceName);
    // Can still fail although a free handle was seen above, because the node has to be allocated.
    if (!AddInDeviceHandleMap(node)) {
        DbgPrintf(1, "RefreshItemList: no handle for %s, device left out", node.szDeviceName);
        // The item is already linked and owns io and scanner, so it is taken out through
        // DeleteItem; deleting the two objects here as well would free them twice.
        DeleteItem(item);
    }
}

// Takes over io and scanner only on success. When it returns null they still belong to the caller
// and the list is unchanged.
CScannerManagerScannerItem* CScannerManager::AddItem(IoObject* io, CScanner* scanner,
                                                     TlDrvDeviceInformation* info) {
    auto* item = new (std::nothrow) CScannerManagerScannerItem;
    if (item == nullptr) {
        return nullptr;
    }
    // Runs before the assignments below, so that the initialisation cannot overwrite them.
    InternalInitializeItem(item);
    std::memcpy(&item->DeviceInfo, info, sizeof item->DeviceInfo);
    item->pIoObject = io;
    item->pScanner = scanner;
    item->pNextItem = nullptr;
    // Appending keeps the items in the order of discovery, which is also the order of the host's
    // device list.
    if (pItemTail == nullptr) {
        pItemHead = item;
    } else {
        pItemTail->pNextItem = item;
    }
    pItemTail = item;
    ++lItemCount;
    return item;
}

// Looks for the item holding exactly this pair of objects, so it works only after AddItem. Without
// such an item the name stays empty. The buffer must have kDeviceNameSize bytes.
void CScannerManager::FillDeviceName(IoObject* io, CScanner* scanner, char* name) {
    std::memset(name, 0, kDeviceNameSize);
    for (CScannerManagerScannerItem* item = pItemHead; item != nullptr; item = item->pNextItem) {
        if (item->pIoObject == io && item->pScanner == scanner) {
            // The formatter writes the name into the record it is given; a copy leaves the item's
            // own record as the transport filled it.
            DeviceInformation copy;
            std::memcpy(&copy, &item->DeviceInfo, sizeof copy);
            CDeviceDescription::FillDeviceName(&copy);
            CopyText(name, kDeviceNameSize, copy.szDeviceName);
            return;
        }
    }
}

bool CScannerManager::HasFreeHandle() const {
    // Handles run from 1 to kMaxDeviceHandle. Slot 0 is never given out, which lets
    // AddInDeviceHandleMap use 0 for "none found".
    for (u32 h = 1; h <= kMaxDeviceHandle; ++h) {
        if (dwHandleSlot[h] == 0) {
            return true;
        }
    }
    return false;
}

// Gives the lowest free handle, so a number is used again after its device has gone: with 1, 2 and
// 3 in use and 2 removed, the next device gets 2. On failure nothing has changed.
bool CScannerManager::AddInDeviceHandleMap(TlDrvDeviceHandleMapNode node) {
    u32 handle = 0;
    for (u32 h = 1; h <= kMaxDeviceHandle && handle == 0; ++h) {
        if (dwHandleSlot[h] == 0) {
            handle = h;
        }
    }
    if (handle == 0) {
        return false;
    }
    auto* copy = new (std::nothrow) TlDrvDeviceHandleMapNode;
    if (copy == nullptr) {
        return false;
    }
    std::memset(copy, 0, sizeof *copy);
    CopyText(copy->szDeviceName, sizeof copy->szDeviceName, node.szDeviceName);
    CopyText(copy->szSecondName, sizeof copy->szSecondName, node.szSecondName);
    copy->pItem = node.pItem;
    copy->dwHandle = handle;
    // Marked only once the node exists, so a failed allocation does not use up the handle.
    dwHandleSlot[handle] = 1;
    // Walking the links themselves makes an empty chain no special case. A new node goes to the
    // end even when its handle is a reused low number, so the chain is ordered by age, not by
    // handle.
    TlDrvDeviceHandleMapNode** tail = &pHandleMapHead;
    while (*tail != nullptr) {
        tail = &(*tail)->pNextNode;
    }
    *tail = copy;
    return true;
}

// Gives null for a handle not in the map, 0 included. The item stays owned by the manager and the
// pointer ends with the device's removal or the next refresh.
CScannerManagerScannerItem* CScannerManager::GetTargetScannerItem(u32 handle) const {
    for (const TlDrvDeviceHandleMapNode* node = pHandleMapHead; node != nullptr; node = node->pNextNode) {
        if (node->dwHandle == handle) {
            return node->pItem;
        }
    }
    return nullptr;
}

// Compares without regard to case, and the first match in chain order wins. When nothing is found,
// *handle is left unwritten, so the result has to be checked first.
bool CScannerManager::FindDeviceHandle(const char* name, u32* handle) const {
    bool found = false;
    if (pHandleMapHead != nullptr) {
        // A null name asks for the default device, the oldest node in the chain. That need not be
        // handle 1: once 1 has been removed and given out again, its node stands at the end.
        if (name == nullptr) {
            *handle = pHandleMapHead->dwHandle;
            found = true;
        } else {
            for (const TlDrvDeviceHandleMapNode* node = pHandleMapHead; node != nullptr;
                 node = node->pNextNode) {
                // An empty second name is no second name: it accepts nothing.
                if (strcasecmp(node->szDeviceName, name) == 0 ||
                    (node->szSecondName[0] != '\0' && strcasecmp(node->szSecondName, name) == 0)) {
                    *handle = node->dwHandle;
                    found = true;
                    break;
                }
            }
        }
    }
    DbgPrintf(1, "FindDeviceHandle ret=%d", found ? 1 : 0);
    return found;
}

// Frees the item and what it owns but does not touch the chain; the caller unlinks it or resets
// the whole list. InternalDeleteItem comes first, while the item's objects still exist.
void CScannerManager::DeleteItemObjects(CScannerManagerScannerItem* item) {
    InternalDeleteItem(item);
    // An imprinter object the host did not release with TLTerminateDevice
    // goes with its device; it sends nothing.
    delete item->pImprinter;
    item->pImprinter = nullptr;
    delete item->pIoObject; // closes the device
    delete item->pScanner;
    delete item;
}

void CScannerManager::DeleteAllItem() {
    CScannerManagerScannerItem* item = pItemHead;
    while (item != nullptr) {
        CScannerManagerScannerItem* next = item->pNextItem;
        DeleteItemObjects(item);
        item = next;
    }
    pItemHead = nullptr;
    pItemTail = nullptr;
    lItemCount = 0;
    // The nodes still point to the deleted items here, which is harmless because deleting a node
    // does not follow its pItem.
    if (pHandleMapHead != nullptr) {
        DeleteDeviceHandleMap();
    }
}

void CScannerManager::DeleteDeviceHandleMap() {
    DeleteChain(pHandleMapHead, &TlDrvDeviceHandleMapNode::pNextNode);
    // With all slots free again, the next device gets handle 1.
    std::memset(dwHandleSlot, 0, sizeof dwHandleSlot);
}

// Does not touch the handle map, so the caller sees to it that no node keeps pointing to the item.
void CScannerManager::DeleteItem(CScannerManagerScannerItem* item) {
    CScannerManagerScannerItem** link = &pItemHead;
    while (*link != nullptr && *link != item) {
        link = &(*link)->pNextItem;
    }
    // A null item, or one that is not in the list, ends here and nothing is deleted.
    if (*link == nullptr) {
        return;
    }
    *link = item->pNextItem;
    DeleteItemObjects(item);
    --lItemCount;
    // The removed item may have been the tail, and a single link does not lead back to its
    // predecessor. Removing C from A, B, C makes the walk stop at B; removing the only item leaves
    // the tail null.
    pItemTail = pItemHead;
    while (pItemTail != nullptr && pItemTail->pNextItem != nullptr) {
        pItemTail = pItemTail->pNextItem;
    }
}

// Closes the device too, since the item goes with its handle. An unknown handle changes nothing.
void CScannerManager::RemoveFromDeviceHandleMap(u32 handle) {
    TlDrvDeviceHandleMapNode** link = &pHandleMapHead;
    while (*link != nullptr && (*link)->dwHandle != handle) {
        link = &(*link)->pNextNode;
    }
    if (*link == nullptr) {
        return;
    }
    // Kept because the next statement overwrites the link that leads to it. Unlinking before the
    // item is deleted means the chain never holds a node whose item is gone.
    TlDrvDeviceHandleMapNode* node = *link;
    *link = node->pNextNode;
    DeleteItem(node->pItem);
    if (handle < kHandleSlotCount) {
        dwHandleSlot[handle] = 0;
    }
    delete node;
}

void CScannerManager::TerminateAllJobAndDevice() {
    // A device whose job has started pages is stopped and released; the
    // others are closed with their items.
    for (const TlDrvDeviceHandleMapNode* node = pHandleMapHead; node != nullptr; node = node->pNextNode) {
        if (node->pItem != nullptr && node->pItem->dwPageCount != 0) {
            DbgPrintf(1, "TerminateAllJobAndDevice: device %u has a job with %u pages", node->dwHandle,
                      node->pItem->dwPageCount.load());
            // The calls take the handle by address, and the node is const here.
            u32 handle = node->dwHandle;
            TLStopJob(0, &handle);
            TLTerminateDevice(0, &handle);
        }
    }
}

// The host must set *list before the call: null asks for a new list, anything else is taken as a
// list to fill again.
long CScannerManager::GetDeviceInformationArray(DEVLIST** list, u32* count) {
    if (*list != nullptr) {
        // Filled again: the host passes back a list built for the same
        // devices; nothing is allocated. The count is that of the nodes
        // filled, so that a host walking the list by it stays in its nodes
        // when the list is shorter than the device list.
        DEVLIST* header = *list;
        header->wVersion = TL_DEVLIST_VERSION;
        u32 k = 0;
        DEVLISTNODE* node = header->pDeviceNode;
        for (CScannerManagerScannerItem* item = pItemHead; item != nullptr && node != nullptr;
             item = item->pNextItem) {
            BuildDeviceNode(item, node, ++k);
            // Read before the link may be cut: at the last device the list is ended there, so
            // surplus nodes are no longer reached from it.
            DEVLISTNODE* next = node->pNextDevice;
            if (item->pNextItem == nullptr) {
                node->pNextDevice = nullptr;
            }
            node = next;
        }
        *count = k;
        return TL_STATUS_OK;
    }

    if (pMemManager == nullptr) {
        *count = 0;
        return TL_STATUS_NO_MEMORY;
    }
    DEVLIST* header = nullptr;
    DEVLISTNODE* nodes = nullptr;
    const u32 itemCount = static_cast<u32>(lItemCount);
    try {
        header = static_cast<DEVLIST*>(pMemManager->NewMem(sizeof(DEVLIST)));
        header->wVersion = TL_DEVLIST_VERSION;
        header->pDeviceNode = nullptr;
        // Without devices the result is still a success: a header with no nodes and a count of 0.
        if (itemCount != 0) {
            // All nodes lie in one block and are chained inside it, so they are released with a
            // single call on the first node, while each string is a block of its own.
            nodes = static_cast<DEVLISTNODE*>(pMemManager->NewMem(itemCount * sizeof(DEVLISTNODE)));
            // An allocation may fail between two strings. The cleanup goes over all itemCount
            // nodes, and the zeroing makes the pointers not yet set null instead of indeterminate.
            std::memset(nodes, 0, itemCount * sizeof(DEVLISTNODE));
            u32 k = 0;
            for (CScannerManagerScannerItem* item = pItemHead; item != nullptr && k < itemCount;
                 item = item->pNextItem, ++k) {
                DEVLISTNODE* node = &nodes[k];
                node->DeviceName = static_cast<char*>(pMemManager->NewMem(TL_DEVLIST_NAME_SIZE));
                node->VendorName = static_cast<char*>(pMemManager->NewMem(TL_DEVLIST_VENDOR_SIZE));
                node->ModelName = static_cast<char*>(pMemManager->NewMem(TL_DEVLIST_MODEL_SIZE));
                node->SerialNumber = static_cast<char*>(pMemManager->NewMem(TL_DEVLIST_SERIAL_SIZE));
                node->Interface = static_cast<char*>(pMemManager->NewMem(TL_DEVLIST_INTERFACE_SIZE));
                node->pNextDevice = k + 1 < itemCount ? &nodes[k + 1] : nullptr;
                BuildDeviceNode(item, node, k + 1);
            }
            header->pDeviceNode = nodes;
        }
    } catch (const std::bad_alloc& e) {
        DbgPrintf(1, "memory allocation failed : %s", e.what());
        if (nodes != nullptr) {
            for (u32 k = 0; k < itemCount; ++k) {
                pMemManager->DeleteMem(nodes[k].DeviceName);
                pMemManager->DeleteMem(nodes[k].VendorName);
                pMemManager->DeleteMem(nodes[k].ModelName);
                pMemManager->DeleteMem(nodes[k].SerialNumber);
                pMemManager->DeleteMem(nodes[k].Interface);
            }
            pMemManager->DeleteMem(nodes);
        }
        pMemManager->DeleteMem(header);
        *count = 0;
        // *list is not assigned on this path and stays null.
        return TL_STATUS_NO_MEMORY;
    }
    *list = header;
    *count = itemCount;
    DbgPrintf(1, "TotalDevice = %d", static_cast<int>(itemCount));
    return TL_STATUS_OK;
}

// Serves both new nodes and those a host passes back, so a text field whose buffer is null is
// skipped. A buffer that is present must have its full TL_DEVLIST size; longer text is cut to fit.
void CScannerManager::BuildDeviceNode(CScannerManagerScannerItem* item, DEVLISTNODE* node, u32 k) {
    // The item's own record takes the formatted name.
    CDeviceDescription::FillDeviceName(&item->DeviceInfo);
    const TlDrvDeviceInformation& info = item->DeviceInfo;
    if (node->DeviceName != nullptr) {
        CopyText(node->DeviceName, TL_DEVLIST_NAME_SIZE, info.szDeviceName);
    }
    if (node->VendorName != nullptr) {
        CopyText(node->VendorName, TL_DEVLIST_VENDOR_SIZE, info.szVendorName);
    }
    if (node->ModelName != nullptr) {
        CopyText(node->ModelName, TL_DEVLIST_MODEL_SIZE, info.szModelName);
    }
    if (node->SerialNumber != nullptr) {
        CopyText(node->SerialNumber, TL_DEVLIST_SERIAL_SIZE, info.szSerialNumber);
    }
    if (node->Interface != nullptr) {
        CopyText(node->Interface, TL_DEVLIST_INTERFACE_SIZE,
                 CDeviceDescription::InterfaceName(info.dwInterfaceKind));
    }
    node->VID = info.wVID;
    node->PID = info.wPID;
    // No buffer is ever allocated for the address, and DestroyDeviceList accordingly does not
    // release one.
    node->Address = nullptr;
    DbgPrintf(1, "******* Node %d", static_cast<int>(k));
    // A null pointer must not reach %s, hence the empty string for a missing buffer.
    DbgPrintf(1, " DeviceName = %s", node->DeviceName != nullptr ? node->DeviceName : "");
    DbgPrintf(1, " VendorName = %s", node->VendorName != nullptr ? node->VendorName : "");
    DbgPrintf(1, " ModelName = %s", node->ModelName != nullptr ? node->ModelName : "");
    DbgPrintf(1, " SerialNumber = %s", node->SerialNumber != nullptr ? node->SerialNumber : "");
    DbgPrintf(1, " Interface = %s", node->Interface != nullptr ? node->Interface : "");
    DbgPrintf(1, " VID = 0x%04X", node->VID);
    DbgPrintf(1, " PID = 0x%04X", node->PID);
    DbgPrintf(1, " Address = %s", "");
}

void CScannerManager::DestroyDeviceList(DEVLIST* list) {
    if (list == nullptr || lItemCount == 0 || pMemManager == nullptr) {
        return;
    }
    // The strings go first because the walk reads their pointers and the links from the node
    // block. pDeviceNode must still be the first node, as it is the address of that whole block.
    DEVLISTNODE* nodes = list->pDeviceNode;
    for (DEVLISTNODE* node = nodes; node != nullptr; node = node->pNextDevice) {
        pMemManager->DeleteMem(node->DeviceName);
        pMemManager->DeleteMem(node->VendorName);
        pMemManager->DeleteMem(node->ModelName);
        pMemManager->DeleteMem(node->SerialNumber);
        pMemManager->DeleteMem(node->Interface);
    }
    pMemManager->DeleteMem(nodes);
    pMemManager->DeleteMem(list);
}

void AddInIPAddressList(const char* address) {
    if (address == nullptr) {
        return;
    }
    // Points at the link to fill, so after the loop it is either the head or the last node's
    // pNext.
    IPAddressNode** tail = &pIPAddressListHead;
    // Entries keep at most 255 characters; a longer id is compared on those.
    const std::size_t n = strnlen(address, sizeof(IPAddressNode::szAddress) - 1);
    while (*tail != nullptr) {
        if (strncasecmp((*tail)->szAddress, address, n) == 0) {
            return;
        }
        tail = &(*tail)->pNext;
    }
    // If this allocation fails, the list stays as it was and the caller gets no sign of it.
    auto* node = new (std::nothrow) IPAddressNode;
    if (node == nullptr) {
        return;
    }
    CopyText(node->szAddress, sizeof node->szAddress, address);
    node->pNext = nullptr;
    *tail = node;
}

// Leaves the head null, so addresses can be added again afterwards.
void DeleteIPAddressList() {
    DeleteChain(pIPAddressListHead, &IPAddressNode::pNext);
}
