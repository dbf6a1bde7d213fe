#include "IoObject.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "IoDeviceModel.h"
#include "IoFields.h"
#include "dbg.h"
#include "tlstatus.h"

u8 IoObject::bInquiryCommand[kIoCommandSize] = {0xE2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x60, 0};

namespace {

// Data types whose in-data does not begin with the controller id: image
// data, raw data and background lines.
constexpr u16 kDataTypeImage = 0x00;
constexpr u16 kDataTypeRaw = 0x9A;
constexpr u16 kDataTypeBackground = 0x9B;

// Window byte 62, bit 3: set when the window turns multi-feed detection off.
constexpr u32 kWindowMultifeedByte = 62;
constexpr u8 kWindowMultifeedOffBit = 0x08;

// One operation of the command set: it holds the device's lock for its
// whole run (its command templates and results are the object's own) and
// writes the level-1 entry line, and the exit line with the result.
class CIoTrace {
public:
    CIoTrace(const char* name, std::recursive_mutex& mutex) : lock(mutex), szName(name) {
        DbgPrintf(1, "=>IoObject::%s", szName);
    }
    bool Return(bool ret) {
        DbgPrintf(1, "<=IoObject::%s ret=%d", szName, ret ? 1 : 0);
        return ret;
    }

private:
    std::lock_guard<std::recursive_mutex> lock;
    const char* szName;
};

void BuildTemplate(u8* block, u8 opcode, u16 ctrlId) {
    std::memset(block, 0, kIoCommandSize);
    block[0] = opcode;
    PutBE16(block + 1, ctrlId);
}

} // namespace

IoObject::IoObject()
    : TLObj(), blWindowMultifeed(false), blStoredMultifeed(false), blReleased(false), dwIOTimeout(0),
      blLinkBroken(false), wCtrlID(IoGetCtrlID()) {
    SetIOTimeout(0);
    std::memset(bSenseData, 0, sizeof bSenseData);
    std::memset(&DeviceInformation, 0, sizeof DeviceInformation);
    std::strcpy(szInterface, "Unknown");
    std::strcpy(szInterface2, "Unknown");
    ClearImageInformation();
    BuildTemplate(bRequestSenseCmd, kIoOpRequestSense, wCtrlID);
    BuildTemplate(bMediaCheckCmd, kIoOpMediaCheck, wCtrlID);
    BuildTemplate(bInquiryCmd, kIoOpInquiry, wCtrlID);
    BuildTemplate(bReserveUnitCmd, kIoOpReserveUnit, wCtrlID);
    BuildTemplate(bReleaseUnitCmd, kIoOpReleaseUnit, wCtrlID);
    BuildTemplate(bSetWindowCmd, kIoOpSetWindow, wCtrlID);
    BuildTemplate(bReadCmd, kIoOpRead, wCtrlID);
    BuildTemplate(bSendCmd, kIoOpSend, wCtrlID);
}

IoObject::~IoObject() {
    // The base versions: a transport's own have run in its destructor.
    IoObject::IoLockEnd();
    IoObject::TerminateDevice();
}

void IoObject::ClearImageInformation() {
    dwSenseInfo = 0;
    dwImageWidth = 0;
    dwImageHeight = 0;
    dwImageSize = 0;
    dwImageBytesPerLine = 0;
    dwImageScanMode = 0;
    wImageJPEGDRI = 0;
}

bool IoObject::Fail(i32 code) {
    lLastStatus = code;
    return false;
}

// ---- opening, closing, checking ----

bool IoObject::InitializeDevice(TlDrvDeviceInformation* info) {
    if (info == nullptr) {
        return Fail(TL_STATUS_PARAMETER_ERROR);
    }
    if (info != &DeviceInformation) {
        std::memcpy(&DeviceInformation, info, sizeof DeviceInformation);
    }
    // A device opened afresh has nothing of an earlier exchange on its link.
    blLinkBroken = false;
    return true;
}

bool IoObject::TerminateDevice() {
    return IoLockEnd();
}

bool IoObject::CheckDevice() {
    return !blLinkBroken;
}

// ---- the exchange ----

bool IoObject::ReceiveStatus(u8* status) {
    return ReceiveData(status, kIoStatusSize);
}

bool IoObject::DoIo(u8* command, u8* data, u32 inLength, u32 outLength) {
    std::lock_guard<std::recursive_mutex> exchange(ExchangeMutex);
    const IoLinkTexts& texts = LinkTexts();
    DbgPrintf(1, "%s0x%02X  %02X  %02X  %02X  %02X  %02X  %02X  %02X  %02X  %02X  %02X  %02X",
              texts.szDoIoEnter, command[0], command[1], command[2], command[3], command[4], command[5],
              command[6], command[7], command[8], command[9], command[10], command[11]);
    bool ok;
    try {
        ok = Exchange(command, data, inLength, outLength);
    } catch (...) {
        ok = BreakLink();
    }
    DbgPrintf(1, "%s ret=%d", texts.szDoIoExit, ok ? 1 : 0);
    return ok;
}

bool IoObject::BreakLink() {
    if (!blLinkBroken) {
        DbgPrintf(1, "IO link out of step, the device is opened again before the next command");
    }
    blLinkBroken = true;
    return Fail(TL_STATUS_SYSTEM_ERROR);
}

bool IoObject::Exchange(u8* command, u8* data, u32 inLength, u32 outLength) {
    if ((inLength > 0 || outLength > 0) && data == nullptr) {
        return Fail(TL_STATUS_PARAMETER_ERROR);
    }
    if (!LinkOpen()) {
        const char* notOpen = LinkTexts().szNotOpen;
        if (notOpen != nullptr) {
            DbgPrintf(1, "%s", notOpen);
        }
        return Fail(TL_STATUS_SYSTEM_ERROR);
    }
    DbgPrintf(1, "IO Send command 12 bytes");
    if (!SendCommandBlock(command)) {
        DbgPrintf(1, "DoIo: Write command error");
        return BreakLink();
    }
    if (inLength > 0) {
        DbgPrintf(1, "IO total need to receive data %d bytes", inLength);
        if (!ReceiveData(data, inLength)) {
            DbgPrintf(1, "DoIo : Read data error");
            return BreakLink();
        }
        u16 dataType = GetBE16(command + 3);
        bool carriesId =
            dataType != kDataTypeImage && dataType != kDataTypeRaw && dataType != kDataTypeBackground;
        // A reply shorter than two bytes has no room for the id.
        if (carriesId && inLength >= 2 && GetBE16(data) != wCtrlID) {
            DbgPrintf(1, "Control ID not match.");
            return BreakLink();
        }
    } else if (outLength > 0) {
        DbgPrintf(1, "IO send data %d bytes", outLength);
        if (!SendData(data, outLength)) {
            DbgPrintf(1, " DoIO: Write data error");
            return BreakLink();
        }
    }
    DbgPrintf(1, "IO receieve status 3 bytes");
    u8 status[kIoStatusSize] = {};
    if (!ReceiveStatus(status)) {
        DbgPrintf(1, "DoIO: Read status from error");
        return BreakLink();
    }
    if (GetBE16(status) != wCtrlID) {
        DbgPrintf(1, "Control ID not match.");
        return BreakLink();
    }
    switch (status[2]) {
    case kIoStatusGood:
        return true;
    case kIoStatusCheckCondition:
        // Request sense itself reports its data whatever its status says.
        if (command[0] == kIoOpRequestSense) {
            return true;
        }
        return RequestSense(0);
    default:
        DbgPrintf(1, "Status return %d, undefined value", status[2]);
        return Fail(TL_STATUS_SYSTEM_ERROR);
    }
}

bool IoObject::DoIoPass(TLUSBIOTYPE type, u8*, u32 length, u32) {
    DbgPrintf(1, "Raw transfer (type %u, %u bytes) not supported by this connection",
              static_cast<unsigned>(type), static_cast<unsigned>(length));
    return Fail(TL_STATUS_PARAMETER_ERROR);
}

bool IoObject::FilterBeforeIo(u8*, u8*, u32, u32) {
    return true;
}

bool IoObject::FilterAfterIo(u8*, u8*, u32, u32, bool* retry) {
    if (retry != nullptr && blReleased && blWindowMultifeed && !*retry &&
        lLastStatus == TL_STATUS_MULTIFEED) {
        blStoredMultifeed = true;
        lLastStatus = 0;
        *retry = true;
        DbgPrintf(1,
                  " IoObject::FilterAfterIo() ==> Multifeed before 1st read image, store multifeed event and "
                  "reset error");
    }
    return true;
}

// ---- the command set ----

bool IoObject::RequestSense(u8 argument) {
    CIoTrace trace("RequestSense", ExchangeMutex);
    bRequestSenseCmd[10] = kIoSenseSize;
    bRequestSenseCmd[11] = argument;
    // The reply is judged on its own, as translated sense data always is: a
    // status an earlier command left must not come back as this one's when
    // the data is not translated.
    lLastStatus = 0;
    if (!DoIo(bRequestSenseCmd, bSenseData, kIoSenseSize, 0)) {
        return trace.Return(false);
    }
    return trace.Return(ProcessSense());
}

bool IoObject::MediaCheck(u8* buffer, u32 length, u8 mode) {
    CIoTrace trace("MediaCheck", ExchangeMutex);
    // The block carries the length in one byte; a longer phase would leave
    // the device and the driver out of step.
    if (length > 0xFF) {
        return trace.Return(Fail(TL_STATUS_PARAMETER_ERROR));
    }
    bMediaCheckCmd[9] = mode;
    bMediaCheckCmd[10] = static_cast<u8>(length);
    bool ok = mode == 2 ? DoIo(bMediaCheckCmd, buffer, 0, length) : DoIo(bMediaCheckCmd, buffer, length, 0);
    return trace.Return(ok);
}

bool IoObject::Inquiry(u8* buffer, u32 length) {
    return Inquiry(buffer, length, 0);
}

bool IoObject::Inquiry(u8* buffer, u32 length, u8 page) {
    CIoTrace trace("Inquiry", ExchangeMutex);
    constexpr u32 kHeadLength = 5;
    if (buffer == nullptr || length < kHeadLength) {
        return trace.Return(Fail(TL_STATUS_PARAMETER_ERROR));
    }
    bInquiryCmd[4] = page;
    PutBE16(bInquiryCmd + 9, kHeadLength);
    if (!DoIo(bInquiryCmd, buffer, kHeadLength, 0)) {
        return trace.Return(false);
    }
    // The device is asked for no more than is read, so that its status
    // follows the data the driver takes.
    u32 total = GetBE16(buffer + 3);
    u32 n = std::min(length, total);
    PutBE16(bInquiryCmd + 9, n);
    if (!DoIo(bInquiryCmd, buffer, n, 0)) {
        return trace.Return(false);
    }
    DbgPrintf(1, "Dump Inquiry  --  Version = %d", buffer[2]);
    DbgDump(1, buffer, n);
    return trace.Return(true);
}

bool IoObject::ReserveUnit(u8 mode) {
    CIoTrace trace("ReserveUnit", ExchangeMutex);
    bReserveUnitCmd[11] = mode;
    return trace.Return(DoIo(bReserveUnitCmd, nullptr, 0, 0));
}

bool IoObject::ReleaseUnit(u8 mode) {
    CIoTrace trace("ReleaseUnit", ExchangeMutex);
    bReleaseUnitCmd[11] = mode;
    bool ok = DoIo(bReleaseUnitCmd, nullptr, 0, 0);
    blReleased = true;
    return trace.Return(ok);
}

bool IoObject::SetWindow(u8* window, u32 length) {
    CIoTrace trace("SetWindow", ExchangeMutex);
    // The block carries a 24-bit length.
    if (length > 0xFFFFFF) {
        return trace.Return(Fail(TL_STATUS_PARAMETER_ERROR));
    }
    blWindowMultifeed = window != nullptr && length > kWindowMultifeedByte &&
                        (window[kWindowMultifeedByte] & kWindowMultifeedOffBit) == 0;
    PutBE24(bSetWindowCmd + 8, length);
    bool ok = DoIo(bSetWindowCmd, window, 0, length);
    blReleased = true;
    return trace.Return(ok);
}

bool IoObject::Read(u8* buffer, u32 length, u16 dataType) {
    CIoTrace trace("Read", ExchangeMutex);
    PutBE16(bReadCmd + 3, dataType);
    PutBE32(bReadCmd + 7, length);
    bool ok = DoIo(bReadCmd, buffer, length, 0);
    if (dataType == kDataTypeImage) {
        blReleased = false;
        // A multi-feed kept before the first image block is reported now.
        if (ok && blWindowMultifeed && blStoredMultifeed) {
            blStoredMultifeed = false;
            ok = Fail(TL_STATUS_MULTIFEED);
        }
    }
    return trace.Return(ok);
}

bool IoObject::ReadWithControlLink(u8* buffer, u32 length, u16 dataType, u8 link) {
    std::lock_guard<std::recursive_mutex> exchange(ExchangeMutex);
    bReadCmd[11] = link;
    bool ok = Read(buffer, length, dataType);
    bReadCmd[11] = 0;
    return ok;
}

bool IoObject::Send(u8* buffer, u32 length, u16 dataType) {
    CIoTrace trace("Send", ExchangeMutex);
    PutBE16(bSendCmd + 3, dataType);
    PutBE32(bSendCmd + 7, length);
    return trace.Return(DoIo(bSendCmd, buffer, 0, length));
}

namespace {

// How one side's block ended.
struct SideEnd {
    u32 dwCount = 0; // bytes of the block that belong to the page
    i32 lCode = 0;   // the side's code when its read did not succeed
    bool blEndOfFile = false;
    bool blEndOfPage = false;
    bool blEndOfScan = false;
    bool blMultifeed = false;
};

} // namespace

bool IoObject::ReadImage(void*, u8* front, u8* rear, u32 length, u16 dataType, u32* valid) {
    CIoTrace trace("ReadImage", ExchangeMutex);
    u32 ignored = 0;
    if (valid == nullptr) {
        valid = &ignored;
    }
    *valid = length;
    if (front == nullptr && rear == nullptr) {
        return trace.Return(true);
    }

    // The valid count of a block that ended in an end condition, bounded by
    // the block length.
    auto endCount = [this, length](const char* side, const char* what) {
        if (dwSenseInfo > length) {
            DbgPrintf(1,
                      "IoObject::ReadImage() detect error : %s %s size=%d exceed transfer size, change to %d",
                      side, what, dwSenseInfo, length);
            return length;
        }
        return dwSenseInfo;
    };
    // Reads one side; false when its failure fails the whole block.
    auto readSide = [&](u8* buffer, bool isFront, SideEnd& end) {
        const char* side = isFront ? "Front" : "Rear";
        if (Read(buffer, length, dataType)) {
            end.dwCount = length;
            return true;
        }
        if (lLastStatus == 0) {
            lLastStatus = TL_STATUS_SYSTEM_ERROR; // a failure must leave a code
        }
        end.lCode = lLastStatus;
        switch (lLastStatus) {
        case TL_STATUS_END_OF_FILE:
            end.blEndOfFile = true;
            end.dwCount = endCount(side, "EOF");
            return true;
        case TL_STATUS_END_OF_PAGE:
            end.blEndOfPage = true;
            end.dwCount = endCount(side, "EOP");
            return true;
        case TL_STATUS_END_OF_SCAN:
            // Only the front side reports the end of the scan.
            if (!isFront) {
                return false;
            }
            end.blEndOfScan = true;
            end.dwCount = endCount(side, "S_EOS");
            return true;
        case TL_STATUS_EOP_MULTIFEED:
            if (!blWindowMultifeed) {
                return false;
            }
            end.blEndOfPage = true;
            end.blMultifeed = true;
            end.dwCount = endCount(side, "EOP");
            return true;
        case TL_STATUS_MULTIFEED:
            if (!blWindowMultifeed) {
                return false;
            }
            end.blMultifeed = true;
            end.dwCount = length;
            return true;
        default:
            return false;
        }
    };

    SideEnd f;
    SideEnd r;
    if (front != nullptr && !readSide(front, true, f)) {
        *valid = 0;
        DbgPrintf(1, "IoObject::ReadImage() Error Code Front=%d, Rear=%d", f.lCode, 0);
        return trace.Return(false);
    }
    if (rear != nullptr && !readSide(rear, false, r)) {
        *valid = 0;
        DbgPrintf(1, "IoObject::ReadImage() Error Code Front=%d, Rear=%d", f.lCode, r.lCode);
        return trace.Return(false);
    }

    *valid = front != nullptr ? f.dwCount : r.dwCount;
    if (front != nullptr && rear != nullptr && (f.blEndOfPage || r.blEndOfPage)) {
        if (f.blEndOfPage != r.blEndOfPage) {
            DbgPrintf(1,
                      "IoObject::ReadImage() detect error : Front EOP=%d RearEOP=%d, not both page have EOP",
                      f.blEndOfPage ? 1 : 0, r.blEndOfPage ? 1 : 0);
        }
        if (f.dwCount != r.dwCount) {
            DbgPrintf(
                1,
                "IoObject::ReadImage() detect error : Front EOP size=%d RearEOP size=%d, both page does "
                "different EOP size",
                f.dwCount, r.dwCount);
        }
    }

    i32 merged = 0;
    if (f.blEndOfFile || r.blEndOfFile) {
        merged = TL_STATUS_END_OF_FILE;
    } else if (f.blEndOfScan) {
        merged = TL_STATUS_END_OF_SCAN;
    } else if (f.blEndOfPage || r.blEndOfPage) {
        merged = (f.blMultifeed || r.blMultifeed) ? TL_STATUS_EOP_MULTIFEED : TL_STATUS_END_OF_PAGE;
    } else if (f.blMultifeed || r.blMultifeed) {
        merged = TL_STATUS_MULTIFEED;
    }
    if (merged == 0) {
        return trace.Return(true);
    }
    // The caller takes the valid bytes and then acts on the status.
    return trace.Return(Fail(merged));
}

// ---- the access bracket ----

bool IoObject::IoLockStart() {
    CIoTrace trace("IoLockStart", ExchangeMutex);
    lLastStatus = 0;
    if (CheckDevice()) {
        return trace.Return(true);
    }
    // The device was lost: close it and open it again from the stored
    // record, once. A device that is still not present after that is
    // reported as missing rather than opened again and again.
    IoLockEnd();
    TerminateDevice();
    TlDrvDeviceInformation info = DeviceInformation;
    if (!InitializeDevice(&info)) {
        IoLockEnd();
        if (lLastStatus == 0) {
            lLastStatus = TL_STATUS_NO_SCANNER;
        }
        return trace.Return(false);
    }
    lLastStatus = 0;
    if (CheckDevice()) {
        return trace.Return(true);
    }
    return trace.Return(Fail(TL_STATUS_NO_SCANNER));
}

bool IoObject::IoLockEnd() {
    return true;
}

bool IoObject::PrepareReadImage() {
    CIoTrace trace("PrepareReadImage", ExchangeMutex);
    return trace.Return(true);
}

bool IoObject::FinishReadImage() {
    CIoTrace trace("FinishReadImage", ExchangeMutex);
    return trace.Return(true);
}

// ---- not virtual ----

void IoObject::SetIOTimeout(u32 value) {
    dwIOTimeout = value;
    DbgPrintf(1, "  IO Timeout--> %d", value);
}

u32 IoObject::TransferTimeoutMs() const {
    if (dwIOTimeout == 0) {
        return kIoDefaultTransferTimeoutMs;
    }
    // Transports take an unsigned number of milliseconds, where 0 would
    // mean no limit at all.
    return static_cast<u32>(std::min<u64>(u64{dwIOTimeout} * 1000, UINT_MAX));
}

bool IoObject::GetCtrlID(u16* out) {
    if (out != nullptr) {
        *out = wCtrlID;
    }
    return true;
}

bool IoObject::GetLockName(const char* in, char* out, u32 outSize) {
    static const char kPrefix[] = "Uomkgs\\RGStx5171ZKSJCV";
    if (out == nullptr || outSize == 0) {
        return false;
    }
    u32 n = 0;
    auto put = [&](char c) {
        if (n + 1 < outSize) {
            out[n++] = c;
        }
    };
    for (const char* p = kPrefix; *p != '\0'; ++p) {
        put(*p);
    }
    for (const char* p = in != nullptr ? in : ""; *p != '\0'; ++p) {
        char c = *p;
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            put(c);
        }
    }
    out[n] = '\0';
    DbgPrintf(1, " GetLockName, Input=%s , Output=%s", in != nullptr ? in : "", out);
    return true;
}

void IoObject::CheckAndFixString(char* text, int n) {
    if (text == nullptr || n <= 0) {
        return;
    }
    if (std::memchr(text, 0, static_cast<std::size_t>(n)) == nullptr) {
        std::memset(text, 0, static_cast<std::size_t>(n));
    }
}
