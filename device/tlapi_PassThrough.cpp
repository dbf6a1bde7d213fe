/*
 * Passes the host's raw command blocks and single USB transfers to the I/O object, and lets the
 * host hold the device-access bracket across several calls. Each entry point runs its work through
 * TlDeviceCall, which hands it the item for the handle. A command block runs its phases in one
 * bracket of its own, while a single transfer opens none, so a host that needs several kept
 * together calls TLIOLock first and TLIOUnlock afterwards. Both kinds of transfer, and the lock,
 * are refused while a job is open.
 */
#include "tlapi_PassThrough.h"

#include "IoObject.h"
#include "TlApiGuard.h"
#include "dbg.h"
#include "tlapi.h"
#include "tlstatus.h"

namespace {

// The job's device-read thread owns the connection while a job is open: a
// raw transfer then would fall between its command and its reply.
void RefuseDuringJob(const CScannerManagerScannerItem* item) {
    if (IsJobOpen(item)) {
        TlFailWithOwnCode(TL_STATUS_SCANNER_BUSY);
    }
}

// One phase of a raw command block; a failure stores the I/O object's code
// and ends the call.
void RunPhase(CScannerManagerScannerItem* item, const char* format, u32 kind, u8* buffer, u32 length) {
    // A zero length or null buffer means the phase is absent, not failed: with dwDataLength 0 the
    // command is followed directly by the status phase.
    if (length == 0 || buffer == nullptr) {
        return;
    }
    DbgPrintf(1, format, static_cast<int>(length), static_cast<int>(kind));
    DbgDump(1, buffer, length);
    if (!item->pIoObject->DoIoPass(static_cast<TLUSBIOTYPE>(kind), buffer, length, kPassThroughTimeout)) {
        TlFailWithIoStatus(item);
    }
}

} // namespace

TL_API long TLSCSICommand(uint32_t /*dwCallerValue*/, uint32_t* phDevice, uint8_t* pCommand,
                          TL_SCSI_PASSTHROUGH PassThrough) {
    return TlDeviceCall("TLSCSICommand", phDevice, [&](CScannerManagerScannerItem* item) -> long {
        RefuseDuringJob(item);
        const bool commandPhase = PassThrough.bCmdLength != 0 && pCommand != nullptr;
        // This is checked before the bracket opens, so a 10-byte command ends the call with none
        // of its phases run. Without a command phase the length is not checked, and the data and
        // status phases can still run alone.
        if (commandPhase && PassThrough.bCmdLength != kIoCommandSize) {
            // The device takes its commands as 12-byte blocks; another length
            // would run its later blocks together.
            DbgPrintf(1, "TLSCSICommand: command of %u bytes refused",
                      static_cast<unsigned>(PassThrough.bCmdLength));
            TlFailWithOwnCode(TL_STATUS_PARAMETER_ERROR);
        }
        // One bracket spans command, data and status. A failing phase ends the call, so the later
        // ones are not attempted.
        CTlIoBracket bracket(item);
        RunPhase(item, "TLSCSICommand: Cmd, size=%i IOtype=%i", PassThrough.dwCmdIoType, pCommand,
                 PassThrough.bCmdLength);
        RunPhase(item, "TLSCSICommand: Data, size=%i IOtype=%i", PassThrough.dwDataIoType,
                 static_cast<u8*>(PassThrough.pDataBuffer), PassThrough.dwDataLength);
        RunPhase(item, "TLSCSICommand: Status, size=%i IOtype=%i", PassThrough.dwStatusIoType,
                 static_cast<u8*>(PassThrough.pStatusBuffer), PassThrough.dwStatusLength);
        return TL_STATUS_OK;
    });
}

TL_API long TLUSBBypass(uint32_t /*dwCallerValue*/, uint32_t* phDevice, TL_USB_BYPASS Bypass, void* pData) {
    return TlDeviceCall("TLUSBBypass", phDevice, [&](CScannerManagerScannerItem* item) -> long {
        DbgPrintf(1, " PipeType = %d", static_cast<int>(Bypass.PipeType));
        // The buffer is required even when the transfer's size is 0.
        if (pData == nullptr) {
            return TL_STATUS_PARAMETER_ERROR;
        }
        u32 kind = 0;
        u32 size = 0;
        u32 timeout = 0;
        switch (Bypass.PipeType) {
        case 0: {
            const u8* s = Bypass.u.Control.SetupPacket;
            DbgPrintf(1, " SetupPacket = 0x%02X 0x%02X 0x%02X 0x%02X 0x%02X 0x%02X 0x%02X 0x%02X", s[0], s[1],
                      s[2], s[3], s[4], s[5], s[6], s[7]);
            kind = TLUSBIO_CONTROL;
            size = Bypass.u.Control.dwDataSize;
            timeout = Bypass.u.Control.dwTimeOut;
            break;
        }
        case 1:
        case 2:
            DbgPrintf(1, " Direct = %d", static_cast<int>(Bypass.u.Pipe.Direct));
            // The interrupt pipe is chosen before Direct is looked at: type 2 gives an interrupt
            // transfer for either direction, type 1 with Direct 1 a bulk read and with Direct 0 a
            // bulk write.
            kind = Bypass.PipeType == 2        ? TLUSBIO_INTERRUPT
                   : Bypass.u.Pipe.Direct != 0 ? TLUSBIO_BULK_IN
                                               : TLUSBIO_BULK_OUT;
            size = Bypass.u.Pipe.dwDataSize;
            timeout = Bypass.u.Pipe.dwTimeOut;
            break;
        default:
            return TL_STATUS_OK;
        }
        DbgPrintf(1, " dwDataSize = %d", static_cast<int>(size));
        DbgPrintf(1, " dwTimeOut = %d", static_cast<int>(timeout));
        // Arguments are judged first, so a null buffer gives the parameter error even during a
        // job.
        RefuseDuringJob(item);
        if (!item->pIoObject->DoIoPass(static_cast<TLUSBIOTYPE>(kind), static_cast<u8*>(pData), size,
                                       timeout)) {
            TlFailWithIoStatus(item);
        }
        return TL_STATUS_OK;
    });
}

TL_API long TLIOLock(uint32_t /*dwCallerValue*/, uint32_t* phDevice) {
    return TlDeviceCall("TLIOLock", phDevice, [](CScannerManagerScannerItem* item) -> long {
        RefuseDuringJob(item);
        if (!item->pIoObject->IoLockStart()) {
            TlFailWithIoStatus(item);
        }
        return TL_STATUS_OK;
    });
}

TL_API long TLIOUnlock(uint32_t /*dwCallerValue*/, uint32_t* phDevice) {
    return TlDeviceCall("TLIOUnlock", phDevice, [](CScannerManagerScannerItem* item) -> long {
        // There is no job check here, unlike in TLIOLock: a bracket opened before a job began can
        // still be closed while it runs.
        if (item->pIoObject != nullptr) {
            item->pIoObject->IoLockEnd();
        }
        return TL_STATUS_OK;
    });
}
