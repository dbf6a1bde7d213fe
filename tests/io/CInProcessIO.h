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
