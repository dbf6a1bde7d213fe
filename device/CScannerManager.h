// The scanner manager: the registry of the devices the driver serves. One
// instance exists while the driver runs (pManager). It enumerates the
// devices over the transport table and the device table, keeps one device
// item and one handle (1 to 127) per usable device, finds a device by handle
// or by name, builds the host's device list, stops running jobs at shut-down
// and keeps the process-wide controller id.
//
// The item list and the handle map change only inside driver start and stop
// (and inside a device listing before the driver has started); look-ups from
// other host threads rely on that and take no lock. ListMutex serialises the
// openings of devices.
#pragma once

#include "CScannerManagerScannerItem.h"
#include "IoObject.h"
#include "TLDrvThreadType.h"
#include "TLDrvTypes.h"
#include "tlapi.h"

class CScanner;

inline constexpr u32 kHandleSlotCount = 128; // slot 0 is never used
inline constexpr u32 kMaxDeviceHandle = kHandleSlotCount - 1;
inline constexpr u32 kDeviceNameSize = 256;

// One node of the handle map.
struct TlDrvDeviceHandleMapNode {
    char szDeviceName[kDeviceNameSize];
    char szSecondName[kDeviceNameSize]; // a further name the look-up by name accepts
    u32 dwHandle;
    CScannerManagerScannerItem* pItem;
    TlDrvDeviceHandleMapNode* pNextNode;
};

class CScannerManager {
public:
    // Enumerates and opens the devices (RefreshItemList).
    CScannerManager();
    // Deletes every item, which closes every device.
    ~CScannerManager();

    CScannerManager(const CScannerManager&) = delete;
    CScannerManager& operator=(const CScannerManager&) = delete;

    int LockListOperate();
    int UnlockListOperate();

    // Deletes every item and enumerates anew: each transport's devices in
    // table order, each matched against the device table, opened and given
    // the lowest free handle. A device that matches no row, cannot be opened
    // or made into a model object, or finds no free handle is left out.
    void RefreshItemList();

    // Appends a new item with its defaults, a copy of the record and the two
    // objects, which it then owns. Null (nothing appended, the objects still
    // the caller's) when the item cannot be allocated.
    CScannerManagerScannerItem* AddItem(IoObject* io, CScanner* scanner, TlDrvDeviceInformation* info);
    // The device name of the item that holds both objects, formatted from a
    // copy of its record into 256 bytes of name; empty when no item holds
    // them.
    void FillDeviceName(IoObject* io, CScanner* scanner, char* name);
    // Appends a copy of the node with the lowest free handle. False (nothing
    // appended) when all 127 handles are in use or the node cannot be
    // allocated.
    bool AddInDeviceHandleMap(TlDrvDeviceHandleMapNode node);
    // The item of a handle; null for a handle no node has (0 among them).
    CScannerManagerScannerItem* GetTargetScannerItem(u32 handle) const;
    // The handle of a device name (either of a node's names, without regard
    // to case); a null name gives the first device. False when the map has
    // no such node.
    bool FindDeviceHandle(const char* name, u32* handle) const;

    void DeleteAllItem();
    void DeleteDeviceHandleMap();
    void DeleteItem(CScannerManagerScannerItem* item);
    void RemoveFromDeviceHandleMap(u32 handle);

    // Stops the job of every device on which pages have been started.
    void TerminateAllJobAndDevice();

    // The host's device list: built (the list pointer null) or filled again
    // (a list built before for the same devices). 0 or -2006.
    long GetDeviceInformationArray(DEVLIST** list, u32* count);
    // Returns a list built by GetDeviceInformationArray to the allocator.
    void DestroyDeviceList(DEVLIST* list);

    // Gives a new item its defaults.
    static void InternalInitializeItem(CScannerManagerScannerItem* item);
    // Releases what the item itself owns (not its objects).
    static void InternalDeleteItem(CScannerManagerScannerItem* item);

    // The controller id of the driver, set by the driver start; 0 before.
    static u16 CtrlID;
    static u16 GetCtrlID();

    // Hands the controller id and the device-table match to the I/O layer.
    static void InstallIoServices();

    // The transport table enumeration walks; null sets the driver's own
    // (IoObjects). Set only while no manager exists.
    static void SetTransportTable(const IoObjectsRow* table);

    mutex_Info ListMutex;
    i32 lItemCount;
    CScannerManagerScannerItem* pItemHead;
    CScannerManagerScannerItem* pItemTail;
    TlDrvDeviceHandleMapNode* pHandleMapHead;
    u32 dwHandleSlot[kHandleSlotCount];

private:
    static const IoObjectsRow* pTransportTable;

    void EnumerateDevice(const IoObjectsRow& transport, TlDrvDeviceInformation* info);
    bool HasFreeHandle() const;
    void DeleteItemObjects(CScannerManagerScannerItem* item);
    void BuildDeviceNode(CScannerManagerScannerItem* item, DEVLISTNODE* node, u32 k);
};

// The manager of the running driver; null while the driver is stopped.
extern CScannerManager* pManager;

// The IP-address list of the device openings by "tcpip:" target id: each id
// once, compared on its own length without regard to case. Nothing reads it.
struct IPAddressNode {
    char szAddress[kDeviceNameSize];
    IPAddressNode* pNext;
};
extern IPAddressNode* pIPAddressListHead;
void AddInIPAddressList(const char* address);
void DeleteIPAddressList();
