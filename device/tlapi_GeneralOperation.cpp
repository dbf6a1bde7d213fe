#include "tlapi_GeneralOperation.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "CScanner.h"
#include "IoObject.h"
#include "TLDrvByteOrder.h"
#include "TL_InquiryData.h"
#include "TlApiGuard.h"
#include "dbg.h"
#include "tlapi.h"
#include "tlapi_devices.h"
#include "tlstatus.h"

namespace {

// Data type codes of the setting blocks.
enum : u16 {
    kBlock8C = 0x8C,
    kBlock8E = 0x8E,
    kBlock9C = 0x9C,
    kBlock9D = 0x9D,
    kBlockD5 = 0xD5,
    kBlockE0 = 0xE0,
    kBlockE1 = 0xE1,
    kBlockE2 = 0xE2,
    kBlockF0 = 0xF0,
    kBlock20F = 0x20F,
    kBlock210 = 0x210,
};

// Capability bits the tags test.
enum : u8 {
    kInq91Values12 = 0x01, // byte 91: scaled values 1 and 2
    kInq91Values34 = 0x02, //          scaled values 3 and 4
    kInq96BlocksE = 0x10,  // byte 96: blocks 0xE0, 0xE1, 0xE2
    kInq96Block9DByte = 0x20,
    kInq96Block9C = 0x40,
    kInq96Flag80 = 0x80,
    kInq97Block8E = 0x01,  // byte 97
    kInq97Block20F = 0x04, //          (the imprinter bit)
    kInq97BlockF0 = 0x08,
    kInq97Block8C = 0x80,
    kInq120F0Read = 0x04, // byte 120
    kInq120BlockD5 = 0x08,
};

constexpr u32 kMaxByteCount = UINT32_MAX;

bool Refuse(CScannerManagerScannerItem* item, i32 code) {
    item->lLastStatus = code;
    return false;
}

bool Has(const TL_InquiryData_UNION& inquiry, u32 offset, u8 bits) {
    return (inquiry.GetByte(offset) & bits) != 0;
}

// Every device block a write sends: two zero bytes, then 1.
void StartBlock(u8* block) {
    block[0] = 0;
    block[1] = 0;
    block[2] = 1;
}

void PutBe16(u8* p, u32 value) {
    p[0] = static_cast<u8>(value >> 8);
    p[1] = static_cast<u8>(value);
}

void PutBe32(u8* p, u32 value) {
    p[0] = static_cast<u8>(value >> 24);
    p[1] = static_cast<u8>(value >> 16);
    p[2] = static_cast<u8>(value >> 8);
    p[3] = static_cast<u8>(value);
}

u32 GetBe32(const u8* p) {
    return static_cast<u32>(p[0]) << 24 | static_cast<u32>(p[1]) << 16 | static_cast<u32>(p[2]) << 8 | p[3];
}

// A host-order u16 or u32 at p turned into device order, and back; the same
// byte reversal both ways.
void SwapWord(u8* p) {
    DeviceToHostWORDPtr(p);
}

void SwapDword(u8* p) {
    DeviceToHostDWORDPtr(p);
}

// One 260-byte entry of the 0xE1 and 0xE2 blocks: its u16 at bytes 0-1 and,
// when byte 2 is 1, (byte 3 / 2) u16 from byte 6 on (which end within the
// entry: at most 127 of them).
void SwapTableEntry(u8* entry) {
    SwapWord(entry);
    if (entry[2] == 1) {
        const u32 words = entry[3] / 2u;
        for (u32 k = 0; k < words; ++k) {
            SwapWord(entry + 6 + 2 * k);
        }
    }
}

// A block of the given size for a transfer; null with -2006 in the item
// when it cannot be had.
std::unique_ptr<u8[]> NewBlock(CScannerManagerScannerItem* item, u64 size) {
    std::unique_ptr<u8[]> block(new (std::nothrow) u8[size]());
    if (!block) {
        item->lLastStatus = TL_STATUS_NO_MEMORY;
    }
    return block;
}

bool Transfer(CScannerManagerScannerItem* item, u8* buffer, u32 length, u16 dataType, bool read) {
    if (IsJobOpen(item)) {
        // The job's device-read thread owns the connection.
        return Refuse(item, TL_STATUS_SCANNER_BUSY);
    }
    IoObject* io = item->pIoObject;
    bool ok =
        io->IoLockStart() && (read ? io->Read(buffer, length, dataType) : io->Send(buffer, length, dataType));
    if (!ok) {
        item->lLastStatus = io->lLastStatus;
    }
    io->IoLockEnd();
    return ok;
}

// ---- read tags ----

// The value of a read tag, gathered before it is copied to the host: in the
// small buffer, or in a transfer block of its own (tags 27 and 30).
struct CTagValue {
    u8 bData[6 * 255] = {}; // the largest small value: the inquiry table of 255 entries
    const u8* pData = bData;
    u32 dwLength = 0;
    std::unique_ptr<u8[]> block;

    void Set(const void* data, u32 length) {
        dwLength = std::min<u32>(length, sizeof bData);
        std::memcpy(bData, data, dwLength);
        pData = bData;
    }
    void SetU16(u16 value) { Set(&value, sizeof value); }
    void SetU32(u32 value) { Set(&value, sizeof value); }
    void Zero(u32 length) {
        u8 zeros[4] = {};
        Set(zeros, std::min<u32>(length, sizeof zeros));
    }
};

// Tags 1 to 8: a unit value of bytes 80-87 scaled by the maximum X
// resolution over the base resolution. Odd tags take units 0 and 1, even
// tags unit 1 only; a device without the capability, another unit or a base
// resolution of 0 gives 0.
u16 ScaledValue(const TL_InquiryData_UNION& inquiry, u32 tag) {
    const u32 index = (tag - kTagScaledValue1) / 2;
    const u8 bit = index < 2 ? kInq91Values12 : kInq91Values34;
    if (!Has(inquiry, kInqCropPairs, bit)) {
        return 0;
    }
    const u16 word = inquiry.GetWord(kInqUnitValues + 2 * index);
    const u32 unit = word >> 14;
    const u32 n = word & 0x3FFF;
    const bool oddTag = (tag - kTagScaledValue1) % 2 == 0;
    const u32 base = inquiry.GetBaseResolution();
    if (base == 0 || unit > 1 || (!oddTag && unit != 1)) {
        return 0;
    }
    return static_cast<u16>(n * inquiry.GetMaxXResolution() / base);
}

const DHT_RECORD& HuffmanOf(const CScannerManagerScannerItem* item, u32 tag) {
    switch ((tag - kTagHuffmanFirst) / 2) {
    case 0:
        return item->HuffmanTableLumaAC;
    case 1:
        return item->HuffmanTableLumaDC;
    case 2:
        return item->HuffmanTableChromaAC;
    default:
        return item->HuffmanTableChromaDC;
    }
}

// Tags 11 to 18: the 16 counts (odd tags) or the values they count, never
// more than the record holds.
void HuffmanValue(const CScannerManagerScannerItem* item, u32 tag, CTagValue& value) {
    const DHT_RECORD& table = HuffmanOf(item, tag);
    if ((tag - kTagHuffmanFirst) % 2 == 0) {
        value.Set(table.bCounts, kHuffmanCountSize);
        return;
    }
    u32 total = 0;
    for (u8 c : table.bCounts) {
        total += c;
    }
    value.Set(table.bValues, std::min<u32>(total, kHuffmanValueSize));
}

// Tag 28: n 6-byte entries after the count byte the word at 48-49 points to,
// each with its u32 at entry bytes 2-5 in host order. Only whole entries
// within the stored record are taken.
void InquiryTable(const TL_InquiryData_UNION& inquiry, CTagValue& value) {
    const u32 offset = inquiry.GetWord(kInqOffsetByteOffset);
    const u32 stored = std::min<u32>(inquiry.GetLength(), kInquiryDataSize);
    if (offset >= stored) {
        return;
    }
    const u32 fit = (stored - offset - 1) / 6;
    const u32 entries = std::min<u32>(inquiry.GetByte(offset), fit);
    value.Set(inquiry.bData + offset + 1, entries * 6);
    for (u32 k = 0; k < entries; ++k) {
        SwapDword(value.bData + 6 * k + 2);
    }
}

// Tag 27: byteCount bytes of 260-byte entries from block byte 7 on.
bool ReadE2Table(CScannerManagerScannerItem* item, u64 byteCount, CTagValue& value) {
    if (byteCount + 7 > kMaxByteCount) {
        return Refuse(item, TL_STATUS_PARAMETER_ERROR);
    }
    value.block = NewBlock(item, byteCount + 7);
    if (!value.block || !ReadIOCommand(item, value.block.get(), static_cast<u32>(byteCount + 7), kBlockE2)) {
        return false;
    }
    u8* entries = value.block.get() + 7;
    for (u64 k = 0; k < byteCount; k += kTableEntrySize) {
        SwapTableEntry(entries + k);
    }
    value.pData = entries;
    value.dwLength = static_cast<u32>(byteCount);
    return true;
}

// Tag 30: count bytes from block byte 7 on, with the u32 at block bytes 8-11
// and 12-15 and ((count - 9) / 3) u16 at block bytes 16, 19, 22, ... in host
// order; fields beyond the block are left alone.
bool ReadF0Block(CScannerManagerScannerItem* item, u32 count, CTagValue& value) {
    if (count > kF0ReadMaxCount) {
        return Refuse(item, TL_STATUS_PARAMETER_ERROR);
    }
    const u32 size = count + 7;
    value.block = NewBlock(item, size);
    if (!value.block || !ReadIOCommand(item, value.block.get(), size, kBlockF0)) {
        return false;
    }
    u8* block = value.block.get();
    for (u32 at = 8; at <= 12 && at + 4 <= size; at += 4) {
        SwapDword(block + at);
    }
    const u32 words = count >= 9 ? (count - 9) / 3 : 0;
    for (u32 k = 0; k < words; ++k) {
        SwapWord(block + 16 + 3 * k);
    }
    value.pData = block + 7;
    value.dwLength = count;
    return true;
}

// The value of one read tag. False with the code in the item.
bool ReadTagValue(CScannerManagerScannerItem* item, const TL_InquiryData_UNION& inquiry, u32 tag, u32 count,
                  u64 byteCount, CTagValue& value) {
    u8 reply[265] = {};
    const bool blocksE = Has(inquiry, kInqJpegOptions, kInq96BlocksE);
    const bool f0 =
        Has(inquiry, kInqOptions97, kInq97BlockF0) && Has(inquiry, kInqGammaOptions, kInq120F0Read);
    switch (tag) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:
        value.SetU16(ScaledValue(inquiry, tag));
        return true;
    case kTagQuantLuma:
        value.Set(item->QuantTableLuma, kQuantTableSize);
        return true;
    case kTagQuantChroma:
        value.Set(item->QuantTableChroma, kQuantTableSize);
        return true;
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
    case 16:
    case 17:
    case 18:
        HuffmanValue(item, tag, value);
        return true;
    case kTagFlag80:
    case kTagFlag40:
    case kTagFlag20: {
        const u8 bit = tag == kTagFlag80   ? kInq96Flag80
                       : tag == kTagFlag40 ? kInq96Block9C
                                           : kInq96Block9DByte;
        const u8 flag = Has(inquiry, kInqJpegOptions, bit) ? 1 : 0;
        value.Set(&flag, 1);
        return true;
    }
    case kTagBlock9DWord:
        value.Zero(2);
        if (!Has(inquiry, kInqJpegOptions, kInq96Block9C)) {
            return true;
        }
        if (!ReadIOCommand(item, reply, 7, kBlock9D)) {
            return false;
        }
        value.SetU16(static_cast<u16>(reply[4] << 8 | reply[5]));
        return true;
    case kTagBlock9DByte:
        value.Zero(1);
        if (!Has(inquiry, kInqJpegOptions, kInq96Block9DByte)) {
            return true;
        }
        if (!ReadIOCommand(item, reply, 7, kBlock9D)) {
            return false;
        }
        value.Set(reply + 6, 1);
        return true;
    case kTagReadE0:
        if (!blocksE) {
            return true;
        }
        if (!ReadIOCommand(item, reply, 20, kBlockE0)) {
            return false;
        }
        SwapDword(reply + 4);
        SwapWord(reply + 8);
        value.Set(reply + 4, 16);
        return true;
    case kTagReadE1:
        if (!blocksE) {
            return true;
        }
        if (!ReadIOCommand(item, reply, 265, kBlockE1)) {
            return false;
        }
        SwapTableEntry(reply + 5);
        value.Set(reply + 5, kTableEntrySize);
        return true;
    case kTagReadE2:
        if (!blocksE || byteCount % kTableEntrySize != 0) {
            return true;
        }
        return ReadE2Table(item, byteCount, value);
    case kTagInquiryTable:
        InquiryTable(inquiry, value);
        return true;
    case kTagF0Length: {
        if (!f0) {
            return Refuse(item, TL_STATUS_PARAMETER_ERROR);
        }
        if (!ReadIOCommand(item, reply, 7, kBlockF0)) {
            return false;
        }
        // The block's length counts its 7-byte head; a shorter length
        // leaves no data.
        const u32 length = GetBe32(reply + 3);
        value.SetU32(length > 7 ? length - 7 : 0);
        return true;
    }
    case kTagReadF0:
        if (!f0) {
            return Refuse(item, TL_STATUS_PARAMETER_ERROR);
        }
        return ReadF0Block(item, count, value);
    case kTagReadD5:
        if (!Has(inquiry, kInqGammaOptions, kInq120BlockD5)) {
            return Refuse(item, TL_STATUS_PARAMETER_ERROR);
        }
        if (!ReadIOCommand(item, reply, 32, kBlockD5)) {
            return false;
        }
        for (u32 k = 0; k < 14; ++k) {
            SwapWord(reply + 4 + 2 * k);
        }
        value.Set(reply + 4, 28);
        return true;
    case kTagRead20F:
        if (!Has(inquiry, kInqOptions97, kInq97Block20F)) {
            return Refuse(item, TL_STATUS_PARAMETER_ERROR);
        }
        if (!ReadIOCommand(item, reply, 9, kBlock20F)) {
            return false;
        }
        value.Set(reply + 7, 2);
        return true;
    case kTagRead210:
        if (!Has(inquiry, kInqOptions97, kInq97Block20F)) {
            return Refuse(item, TL_STATUS_PARAMETER_ERROR);
        }
        if (!ReadIOCommand(item, reply, 11, kBlock210)) {
            return false;
        }
        value.SetU32(GetBe32(reply + 7));
        return true;
    default:
        return true; // 0, 19, 33 and 35 on: nothing
    }
}

// ---- write tags ----

// Sends a block made on the stack or in a new block of the given size.
bool SendBlock(CScannerManagerScannerItem* item, u8* block, u64 size, u16 dataType) {
    return SendIOCommand(item, block, static_cast<u32>(size), dataType);
}

// The write of one tag other than the reset. False with the code in the item.
bool WriteTag(CScannerManagerScannerItem* item, const TL_InquiryData_UNION& inquiry, u32 tag, u32 count,
              u64 byteCount, const u8* data) {
    struct CNeed {
        u32 dwTag;
        u32 dwOffset;
        u8 bBit;
    };
    static constexpr CNeed kNeeds[] = {
        {kTagWriteE0, kInqJpegOptions, kInq96BlocksE},   {kTagWriteE1, kInqJpegOptions, kInq96BlocksE},
        {kTagWriteE2, kInqJpegOptions, kInq96BlocksE},   {kTagWrite8C, kInqOptions97, kInq97Block8C},
        {kTagWrite9C, kInqJpegOptions, kInq96Block9C},   {kTagWrite9D, kInqJpegOptions, kInq96Block9DByte},
        {kTagWriteF0, kInqOptions97, kInq97BlockF0},     {kTagWrite8E, kInqOptions97, kInq97Block8E},
        {kTagWriteD5, kInqGammaOptions, kInq120BlockD5}, {kTagWrite20F, kInqOptions97, kInq97Block20F},
    };
    const CNeed* need =
        std::find_if(std::begin(kNeeds), std::end(kNeeds), [&](const CNeed& n) { return n.dwTag == tag; });
    if (need == std::end(kNeeds) || !Has(inquiry, need->dwOffset, need->bBit)) {
        return Refuse(item, TL_STATUS_PARAMETER_ERROR);
    }
    // The host's data must hold what the block takes from it.
    auto needs = [&](u64 bytes, bool exact) {
        return data != nullptr && (exact ? byteCount == bytes : byteCount >= bytes);
    };
    u8 small[265] = {};
    StartBlock(small);
    switch (tag) {
    case kTagWriteE0:
        if (!needs(16, true)) {
            break;
        }
        small[3] = 20;
        std::memcpy(small + 4, data, 16);
        SwapDword(small + 4);
        return SendBlock(item, small, 20, kBlockE0);
    case kTagWriteE1:
    case kTagWriteD5: {
        if (!needs(2, tag == kTagWriteE1)) {
            break;
        }
        u16 word;
        std::memcpy(&word, data, sizeof word);
        small[3] = 6;
        PutBe16(small + 4, word);
        return SendBlock(item, small, 6, tag == kTagWriteE1 ? kBlockE1 : kBlockD5);
    }
    case kTagWriteE2:
        if (!needs(kTableEntrySize, true)) {
            break;
        }
        PutBe16(small + 3, 265);
        std::memcpy(small + 5, data, kTableEntrySize);
        SwapTableEntry(small + 5);
        return SendBlock(item, small, 265, kBlockE2);
    case kTagWrite8C: {
        if (!needs(2, false)) {
            break;
        }
        const u32 n = 8u * data[1];
        if (!needs(n + 2, false)) {
            break;
        }
        std::unique_ptr<u8[]> block = NewBlock(item, n + 9);
        if (!block) {
            return false;
        }
        StartBlock(block.get());
        block[7] = data[0];
        block[8] = data[1];
        std::memcpy(block.get() + 9, data + 2, n);
        return SendBlock(item, block.get(), n + 9, kBlock8C);
    }
    case kTagWrite9C:
        if (!needs(9, true)) {
            break;
        }
        std::memcpy(small + 3, data, 9);
        return SendBlock(item, small, 12, kBlock9C);
    case kTagWrite9D:
        if (!needs(1, true)) {
            break;
        }
        small[3] = data[0];
        return SendBlock(item, small, 4, kBlock9D);
    case kTagWriteF0:
    case kTagWrite8E: {
        // The length is the element count itself; the host's data must
        // hold that many bytes.
        const u32 head = tag == kTagWriteF0 ? 7 : 4;
        if (!needs(count, false) || static_cast<u64>(count) + head > kMaxByteCount) {
            break;
        }
        const u32 size = count + head;
        std::unique_ptr<u8[]> block = NewBlock(item, size);
        if (!block) {
            return false;
        }
        StartBlock(block.get());
        if (count > 0) {
            std::memcpy(block.get() + head, data, count);
        }
        if (tag == kTagWriteF0) {
            PutBe32(block.get() + 3, size);
            if (count >= 2) {
                std::swap(block[7], block[8]);
            }
            return SendBlock(item, block.get(), size, kBlockF0);
        }
        block[3] = static_cast<u8>(size);
        return SendBlock(item, block.get(), size, kBlock8E);
    }
    case kTagWrite20F:
        if (!needs(2, false)) {
            break;
        }
        small[6] = 9;
        small[7] = data[0];
        small[8] = data[1];
        return SendBlock(item, small, 9, kBlock20F);
    default:
        break;
    }
    return Refuse(item, TL_STATUS_PARAMETER_ERROR);
}

} // namespace

u64 DdsByteCount(u32 type, u32 count) {
    static constexpr u8 kElementSize[16] = {0, 0, 1, 2, 4, 8, 1, 2, 4, 1, 1, 2, 4, 8, 4, 8};
    return type < 16 ? static_cast<u64>(kElementSize[type]) * count : 0;
}

bool ReadIOCommand(CScannerManagerScannerItem* item, u8* buffer, u32 length, u16 dataType) {
    return Transfer(item, buffer, length, dataType, true);
}

bool SendIOCommand(CScannerManagerScannerItem* item, u8* buffer, u32 length, u16 dataType) {
    return Transfer(item, buffer, length, dataType, false);
}

bool GeneralRead(u32 /*callerValue*/, u32* /*phDevice*/, CScannerManagerScannerItem* item, u32 tag, u32 type,
                 u32 count, void* data) {
    DbgPrintf(1, "GeneralRead:Tag %d,DataType %d, Count%d", static_cast<int>(tag), static_cast<int>(type),
              static_cast<int>(count));
    TL_InquiryData_UNION inquiry;
    item->pScanner->GetInquiryData(&inquiry);
    const u64 byteCount = DdsByteCount(type, count);
    if (byteCount > kMaxByteCount || (byteCount > 0 && data == nullptr)) {
        return Refuse(item, TL_STATUS_PARAMETER_ERROR);
    }
    if (byteCount > 0) {
        std::memset(data, 0, byteCount);
    }
    CTagValue value;
    if (!ReadTagValue(item, inquiry, tag, count, byteCount, value)) {
        return false; // the host's buffer stays zeroed
    }
    const u64 copied = std::min<u64>(value.dwLength, byteCount);
    if (copied > 0) {
        std::memcpy(data, value.pData, copied);
    }
    return true;
}

bool GeneralSend(u32 callerValue, u32* phDevice, CScannerManagerScannerItem* item, u32 tag, u32 type,
                 u32 count, void* data) {
    DbgPrintf(1, "GeneralSend:Tag %d,DataType %d, Count%d", static_cast<int>(tag), static_cast<int>(type),
              static_cast<int>(count));
    TL_InquiryData_UNION inquiry;
    item->pScanner->GetInquiryData(&inquiry);
    if (tag < kTagWriteE0 || tag > kTagWrite20F) {
        return true;
    }
    const u64 byteCount = DdsByteCount(type, count);
    const u8* bytes = static_cast<const u8*>(data);
    if (tag == kTagDeviceReset) {
        return DeviceResetOperation(callerValue, phDevice, item, bytes, byteCount);
    }
    return WriteTag(item, inquiry, tag, count, byteCount, bytes);
}

bool DeviceResetOperation(u32 callerValue, u32* phDevice, CScannerManagerScannerItem* item, const u8* data,
                          u64 byteCount) {
    // The block carries eight data bytes: fewer from the host would be read
    // beyond its data.
    if (data == nullptr || byteCount < kDeviceResetDataSize) {
        return Refuse(item, TL_STATUS_PARAMETER_ERROR);
    }
    switch (data[0]) {
    case 0:
        // The device's job is stopped before it is prepared again; a job
        // that cannot be stopped (a call from the host's data callback)
        // keeps the device.
        if (IsJobOpen(item)) {
            TLStopJob(callerValue, phDevice);
            if (IsJobOpen(item)) {
                return Refuse(item, TL_STATUS_SCANNER_BUSY);
            }
        }
        if (!InternalTerminateScanner(item) || !InternalInitializeScanner(item)) {
            return false;
        }
        break;
    case 1: {
        TL_InquiryData_UNION inquiry;
        item->pScanner->GetInquiryData(&inquiry);
        if ((inquiry.GetByte(kInqGammaOptions) & kInqGammaTaggedWrite) == 0) {
            DbgPrintf(1, "not support this function");
            return Refuse(item, TL_STATUS_PARAMETER_ERROR);
        }
        break;
    }
    default:
        return true;
    }
    u8 block[kDeviceResetBlockSize] = {0, 0, 1, static_cast<u8>(kDeviceResetBlockSize)};
    std::memcpy(block + 4, data, kDeviceResetDataSize);
    return SendIOCommand(item, block, sizeof block, kDataTypeDeviceReset);
}

TL_API long TLGeneralOperation(uint32_t dwCallerValue, uint32_t* phDevice, uint32_t dwOperation,
                               uint32_t dwTag, DDS_DATA_TYPE eDataType, uint32_t dwCount, void* pData) {
    return TlDeviceCall("TLGeneralOperation", phDevice, [&](CScannerManagerScannerItem* item) -> long {
        const u32 operation = dwOperation & 0xFF;
        const char* name = operation == kGeneralOperationRead    ? "Read"
                           : operation == kGeneralOperationWrite ? "Write"
                                                                 : "Unknow";
        DbgPrintf(1, "  Operation=%s, Tag=%d, DataType=%x , Data Count=%d", name, static_cast<int>(dwTag),
                  static_cast<unsigned>(eDataType), static_cast<int>(dwCount));
        bool ok = false;
        if (operation == kGeneralOperationRead) {
            ok = GeneralRead(dwCallerValue, phDevice, item, dwTag, eDataType, dwCount, pData);
        } else if (operation == kGeneralOperationWrite) {
            ok = GeneralSend(dwCallerValue, phDevice, item, dwTag, eDataType, dwCount, pData);
        }
        if (!ok) {
            throw 0; // the item's code
        }
        return TL_STATUS_OK;
    });
}
