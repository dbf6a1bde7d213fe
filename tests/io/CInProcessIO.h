// A transport for tests: an IoObject whose link is the in-process link to an
// emulated scanner. Not in the driver's transport table; tests that want it
// listed use a table row of their own with GetDeviceList and Create.
#pragma once

#include "IoObject.h"
#include "emulator/CEmuInProcessLink.h"

class CInProcessIO : public IoObject {
public:
    explicit CInProcessIO(emu::CEmuScanner& scanner);
    ~CInProcessIO() override;

    // Opens the link (-2019 when the device is absent), then the base.
    bool InitializeDevice(TlDrvDeviceInformation* info) override;
    // Closes the link, then the base.
    bool TerminateDevice() override;
    // True while the link is open and the device has not dropped it.
    bool CheckDevice() override;
    // The next button event, or zeros when none is queued.
    bool GetButtonStatus(u8* out) override;
    // The base's raw transfer, which moves nothing; or, once tests switch
    // CarryRawTransfers on, raw transfers straight over the link, as a bulk
    // pipe carries them: a bulk-out transfer is a command block when no
    // exchange is open and the out-data of the open one otherwise, a bulk-in
    // transfer takes exactly length bytes of the reply, an interrupt transfer
    // of 8 bytes the next button event. Control transfers are not carried. A
    // failure records -2023.
    bool DoIoPass(TLUSBIOTYPE type, u8* buffer, u32 length, u32 timeout) override;
    static void CarryRawTransfers(bool on);

    // The transport-table functions over the scanners attached to this
    // transport, listed as USB devices in the order of attaching.
    static void Attach(emu::CEmuScanner* scanner);
    static void Detach(emu::CEmuScanner* scanner);
    static void GetDeviceList(TlDrvDeviceInformation** list, u32* count);
    // Opens the attached scanner with the record's ids and match text (the
    // first with the ids when the match text is empty).
    static IoObject* Create(TlDrvDeviceInformation* info);

    // Opens the scanner with a record of its own identity.
    bool Open();

protected:
    const IoLinkTexts& LinkTexts() const override;
    bool LinkOpen() override;
    bool SendCommandBlock(const u8* command) override;
    bool ReceiveData(u8* data, u32 length) override;
    bool SendData(const u8* data, u32 length) override;

private:
    emu::CEmuInProcessLink link;
};

// The record under which the transport lists a scanner.
TlDrvDeviceInformation InProcessDeviceRecord(const emu::CEmuScanner& scanner);
