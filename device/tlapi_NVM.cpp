/*
 * Reads, writes, tests and initializes the device's NVM record, whole or one field at a time. One
 * table gives each field's kind and its offset in the version 1 and version 2 layouts, and it
 * drives the byte swapping, the logging and the lookup by name. Whole records are kept in host
 * order with the version byte as 100 or 200, while the device and the internal functions' version
 * arguments use 1 or 2. The exported functions open a device bracket, check the request and call
 * the internal functions, which do the transfers and return a status; Check turns a failed status
 * into the end of the call.
 */
#include "tlapi_NVM.h"

#include <cstddef>
#include <cstring>
#include <ctime>
#include <string_view>

#include "CImprinter.h"
#include "CLLDMemoryManager.h"
#include "CScanner.h"
#include "IoFields.h"
#include "IoObject.h"
#include "TLDrvByteOrder.h"
#include "TlApiGuard.h"
#include "dbg.h"
#include "tlapi.h"
#include "tlnvm.h"
#include "tlstatus.h"

namespace {

// The kind sets how many bytes are swapped and how the value is logged. Word and SignedWord are
// swapped alike and differ only in the log; Byte and Text have no byte order.
enum class ENVMField : u8 { Byte, Word, SignedWord, DWord, Text };

// One field of the record with its offset in each layout (-1: the layout has
// no such field).
struct NVMFieldInfo {
    const char* szName;
    ENVMField eKind;
    // Used for Text fields only; the other kinds carry 0 because their width follows from the
    // kind.
    u8 bTextSize;
    i16 iOffsetV1;
    i16 iOffsetV2;
};

// The fields in the record's order. The size is one byte in version 1 and
// two in version 2; every later field lies one byte further in version 2.
constexpr NVMFieldInfo kNVMFields[] = {
    {"CtrlID", ENVMField::Word, 0, 0, 0},
    {"Version", ENVMField::Byte, 0, 2, 2},
    {"Size", ENVMField::Byte, 0, 3, -1},
    {"Size", ENVMField::Word, 0, -1, 3},
    {"PadScanCount", ENVMField::DWord, 0, 4, 5},
    {"ADFSingleModeScanCount", ENVMField::DWord, 0, 8, 9},
    {"ADFDuplexModeScanCount", ENVMField::DWord, 0, 12, 13},
    {"FlatbedScanCount", ENVMField::DWord, 0, 16, 17},
    {"LeadingEdgeFletbed", ENVMField::SignedWord, 0, 20, 21},
    {"SideEdgeFletbed", ENVMField::SignedWord, 0, 22, 23},
    {"LeadingEgdeADFFrontPage", ENVMField::SignedWord, 0, 24, 25},
    {"SideEdgeADFFrontPage", ENVMField::SignedWord, 0, 26, 27},
    {"LeadingEdgeADFRearPage", ENVMField::SignedWord, 0, 28, 29},
    {"SideEdgeADFRearPage", ENVMField::SignedWord, 0, 30, 31},
    {"BornMonth", ENVMField::Word, 0, 32, 33},
    {"BornDay", ENVMField::Word, 0, 34, 35},
    {"BornYear", ENVMField::Word, 0, 36, 37},
    {"FirstScanMonth", ENVMField::Word, 0, 38, 39},
    {"FirstScanDay", ENVMField::Word, 0, 40, 41},
    {"FirstScanYear", ENVMField::Word, 0, 42, 43},
    {"VerticalMagnification", ENVMField::Word, 0, 44, 45},
    {"HorizontalMagnification", ENVMField::Word, 0, 46, 47},
    {"CCDType", ENVMField::Byte, 0, 48, 49},
    {"ScanSpeed", ENVMField::Byte, 0, 49, 50},
    {"SN", ENVMField::Text, 24, 50, 51},
    {"PowerSavingTime", ENVMField::Word, 0, 74, 75},
    {"RollerCount", ENVMField::DWord, 0, 77, 78},
    {"MultifeedCount", ENVMField::DWord, 0, 81, 82},
    {"JamCount", ENVMField::DWord, 0, 85, 86},
    {"IdentifyInfo", ENVMField::Text, 16, 90, 91},
    {"FormalName", ENVMField::Text, 16, 106, 107},
    {"byte122", ENVMField::Byte, 0, 122, -1},
    {"byte123", ENVMField::Byte, 0, -1, 123},
    {"PreFeed", ENVMField::Byte, 0, 123, 124},
    {"PreFeedTime", ENVMField::Byte, 0, 124, 125},
    {"FunctionIndex", ENVMField::Byte, 0, 125, 126},
    {"PowerOffTime", ENVMField::Word, 0, 126, 127},
    {"PowerOnTime", ENVMField::DWord, 0, 128, 129},
    {"ReverseRollerCount", ENVMField::DWord, 0, -1, 133},
    {"PickupRollerCount", ENVMField::DWord, 0, -1, 137},
    {"PadLife", ENVMField::DWord, 0, -1, 141},
    {"ReverseRollerLife", ENVMField::DWord, 0, -1, 145},
    {"PickupRollerLife", ENVMField::DWord, 0, -1, 149},
    {"ERPSettingTime", ENVMField::Word, 0, -1, 153},
    {"ADFRollerLife", ENVMField::DWord, 0, -1, 155},
    {"FrictionRollerCount", ENVMField::DWord, 0, -1, 159},
    {"FrictionRollerLife", ENVMField::DWord, 0, -1, 163},
    {"LowInkCartridgeWarning", ENVMField::Byte, 0, -1, 167},
    {"CleanCounter", ENVMField::DWord, 0, -1, 168},
};

// Skipping negative offsets lets a name occur twice: "Size" in version 2 passes over the first
// entry (-1) and finds 3 in the second. Every version other than 1 reads the version 2 column, so
// callers must rule out other values first. It is constexpr so that the assertions below can run
// it while compiling.
constexpr i16 TableOffset(std::string_view name, u8 version) {
    for (const NVMFieldInfo& field : kNVMFields) {
        const i16 offset = version == 1 ? field.iOffsetV1 : field.iOffsetV2;
        if (name == field.szName && offset >= 0) {
            return offset;
        }
    }
    return -1;
}

// The table and the host's record layouts must agree field by field.
#define TL_NVM_SAME_OFFSET(field)                                                                            \
    static_assert(TableOffset(#field, 1) == static_cast<i16>(offsetof(NVMDATA_VER1, field)), #field " v1");   \
    static_assert(TableOffset(#field, 2) == static_cast<i16>(offsetof(NVMDATA_VER2, field)), #field " v2");
// These names exist in both layouts, so each is compared twice. Moving a field in the host's
// structure without changing the table, or the reverse, stops the build.
TL_NVM_SAME_OFFSET(CtrlID)
TL_NVM_SAME_OFFSET(Version)
TL_NVM_SAME_OFFSET(Size)
TL_NVM_SAME_OFFSET(PadScanCount)
TL_NVM_SAME_OFFSET(ADFSingleModeScanCount)
TL_NVM_SAME_OFFSET(ADFDuplexModeScanCount)
TL_NVM_SAME_OFFSET(FlatbedScanCount)
TL_NVM_SAME_OFFSET(LeadingEdgeFletbed)
TL_NVM_SAME_OFFSET(SideEdgeFletbed)
TL_NVM_SAME_OFFSET(LeadingEgdeADFFrontPage)
TL_NVM_SAME_OFFSET(SideEdgeADFFrontPage)
TL_NVM_SAME_OFFSET(LeadingEdgeADFRearPage)
TL_NVM_SAME_OFFSET(SideEdgeADFRearPage)
TL_NVM_SAME_OFFSET(BornMonth)
TL_NVM_SAME_OFFSET(BornDay)
TL_NVM_SAME_OFFSET(BornYear)
TL_NVM_SAME_OFFSET(FirstScanMonth)
TL_NVM_SAME_OFFSET(FirstScanDay)
TL_NVM_SAME_OFFSET(FirstScanYear)
TL_NVM_SAME_OFFSET(VerticalMagnification)
TL_NVM_SAME_OFFSET(HorizontalMagnification)
TL_NVM_SAME_OFFSET(CCDType)
TL_NVM_SAME_OFFSET(ScanSpeed)
TL_NVM_SAME_OFFSET(SN)
TL_NVM_SAME_OFFSET(PowerSavingTime)
TL_NVM_SAME_OFFSET(RollerCount)
TL_NVM_SAME_OFFSET(MultifeedCount)
TL_NVM_SAME_OFFSET(JamCount)
TL_NVM_SAME_OFFSET(IdentifyInfo)
TL_NVM_SAME_OFFSET(FormalName)
TL_NVM_SAME_OFFSET(PreFeed)
TL_NVM_SAME_OFFSET(PreFeedTime)
TL_NVM_SAME_OFFSET(FunctionIndex)
TL_NVM_SAME_OFFSET(PowerOffTime)
TL_NVM_SAME_OFFSET(PowerOnTime)
#undef TL_NVM_SAME_OFFSET
static_assert(TableOffset("byte122", 1) == offsetof(NVMDATA_VER1, byte122));
// From here on the names belong to version 2 alone and are compared with that layout only.
static_assert(TableOffset("byte123", 2) == offsetof(NVMDATA_VER2, byte123));
static_assert(TableOffset("ReverseRollerCount", 2) == offsetof(NVMDATA_VER2, ReverseRollerCount));
static_assert(TableOffset("ERPSettingTime", 2) == offsetof(NVMDATA_VER2, ERPSettingTime));
static_assert(TableOffset("LowInkCartridgeWarning", 2) == offsetof(NVMDATA_VER2, LowInkCartridgeWarning));
static_assert(TableOffset("CleanCounter", 2) == offsetof(NVMDATA_VER2, CleanCounter));
// Confirms that a field missing from a layout is reported as -1 and not with its offset in the
// other layout.
static_assert(TableOffset("CleanCounter", 1) == -1);

// May return -1 for a field the layout lacks, so each caller tests the result before adding it to
// a pointer.
i16 OffsetOf(const NVMFieldInfo& field, u8 version) {
    return version == 1 ? field.iOffsetV1 : field.iOffsetV2;
}

// Swaps every multi-byte field of the layout that lies at from or later
// between the device's and the host's order, in place; shift moves it within
// the buffer (the write blocks carry every field two bytes later). The swap
// is its own inverse, so it serves both directions.
void SwapFields(u8* record, u8 version, int from = 0, int shift = 0) {
    for (const NVMFieldInfo& field : kNVMFields) {
        const i16 offset = OffsetOf(field, version);
        // One test does two jobs: with from at 0 it drops the fields whose offset is -1, and with
        // a larger from it also leaves the head alone. In a version 2 write (from 5, shift 2)
        // PadScanCount at 5 is swapped at byte 7.
        if (offset < from) {
            continue;
        }
        u8* p = record + offset + shift;
        switch (field.eKind) {
        case ENVMField::Word:
        case ENVMField::SignedWord:
            DeviceToHostWORDPtr(p);
            break;
        case ENVMField::DWord:
            DeviceToHostDWORDPtr(p);
            break;
        default:
            break;
        }
    }
}

// Logs every field of a host-form record, one line each.
void LogFields(const u8* record, u8 version) {
    for (const NVMFieldInfo& field : kNVMFields) {
        // Entries of the other layout are passed over, so of the two "Size" entries just one is
        // logged.
        const i16 offset = OffsetOf(field, version);
        if (offset < 0) {
            continue;
        }
        const u8* p = record + offset;
        switch (field.eKind) {
        case ENVMField::Byte:
            DbgPrintf(1, "NVMData.%s = %i", field.szName, p[0]);
            break;
        case ENVMField::Word: {
            u16 v;
            // Copied rather than read through a cast pointer, because fields can lie at odd
            // offsets, such as BornMonth at 33 in version 2.
            std::memcpy(&v, p, sizeof v);
            DbgPrintf(1, "NVMData.%s = %i", field.szName, v);
            break;
        }
        case ENVMField::SignedWord: {
            i16 v;
            std::memcpy(&v, p, sizeof v);
            DbgPrintf(1, "NVMData.%s = %i", field.szName, v);
            break;
        }
        case ENVMField::DWord: {
            u32 v;
            std::memcpy(&v, p, sizeof v);
            // Widened from unsigned so that counts of 0x80000000 and more are logged as positive
            // numbers.
            DbgPrintf(1, "NVMData.%s = %lld", field.szName, static_cast<long long>(v));
            break;
        }
        case ENVMField::Text: {
            // The device's text need not end in a zero.
            char text[32] = {};
            // The longest text field has 24 bytes, which leaves at least 8 zeros of the 32 as the
            // end of the string. A text field of 32 bytes or more would need a larger array.
            std::memcpy(text, p, field.bTextSize);
            DbgPrintf(1, "NVMData.%s = %s", field.szName, text);
            break;
        }
        }
    }
}

// How the value of a field tag is converted.
enum class ENVMValue : u8 { Text, Words3, DWord, Word, Byte };

// For tags 1 to 21 the reply is the 4 leading bytes plus the value, so bReadLength is bValueLength
// + 4: 20 for a 16-byte text, 10 for three words. Keep both in step when adding a tag.
struct NVMTagInfo {
    u8 bReadLength;  // bytes of the device's reply
    u8 bValueLength; // bytes of the value, from byte 4 on
    ENVMValue eKind;
};

// Field tags 1 to 21 (index 0 unused: tag 0 is the whole record).
constexpr NVMTagInfo kNVMTags[kNVMLastTag + 1] = {
    {0, 0, ENVMValue::Byte},
    {20, 16, ENVMValue::Text},   // 1
    {20, 16, ENVMValue::Text},   // 2
    {10, 6, ENVMValue::Words3},  // 3
    {8, 4, ENVMValue::DWord},    // 4
    {8, 4, ENVMValue::DWord},    // 5
    {6, 2, ENVMValue::Word},     // 6
    {6, 2, ENVMValue::Word},     // 7
    {5, 1, ENVMValue::Byte},     // 8
    {5, 1, ENVMValue::Byte},     // 9
    {8, 4, ENVMValue::DWord},    // 10
    {8, 4, ENVMValue::DWord},    // 11 ReverseRollerCount
    {8, 4, ENVMValue::DWord},    // 12 PickupRollerCount
    {8, 4, ENVMValue::DWord},    // 13 PadLife
    {8, 4, ENVMValue::DWord},    // 14 ReverseRollerLife
    {8, 4, ENVMValue::DWord},    // 15 PickupRollerLife
    {6, 2, ENVMValue::Word},     // 16 ERPSettingTime
    {8, 4, ENVMValue::DWord},    // 17 ADFRollerLife
    {8, 4, ENVMValue::DWord},    // 18 FrictionRollerCount
    {8, 4, ENVMValue::DWord},    // 19 FrictionRollerLife
    {5, 1, ENVMValue::Byte},     // 20 LowInkCartridgeWarning
    {8, 4, ENVMValue::DWord},    // 21 CleanCounter
};
// Tag 1 has the longest reply and must match the size of the reply buffer exactly, since
// InternalReadNVMData_Tag clears and fills that many bytes at most.
static_assert(kNVMTags[3].bReadLength <= kNVMTagReplySize && kNVMTags[1].bReadLength == kNVMTagReplySize);

// Swaps a field value between the device's and the host's order, in place.
void SwapValue(u8* value, ENVMValue kind) {
    // Applying it twice restores the value, so reading and writing a tag share it. Text and single
    // bytes pass through unchanged.
    switch (kind) {
    case ENVMValue::Words3:
        // The three words are swapped one by one, at value bytes 0, 2 and 4; their sequence stays
        // the same.
        for (u32 k = 0; k < 3; ++k) {
            DeviceToHostWORDPtr(value + 2 * k);
        }
        break;
    case ENVMValue::DWord:
        DeviceToHostDWORDPtr(value);
        break;
    case ENVMValue::Word:
        DeviceToHostWORDPtr(value);
        break;
    default:
        break;
    }
}

// Bytes of a field value by the host's data type; 0 for an unknown type.
u32 HostTypeLength(u32 type) {
    // The 0 for an unknown type doubles as the refusal sign, which InternalWriteNVMData_Tag tests
    // before it copies anything.
    switch (type) {
    case TL_NVM_TYPE_BYTE:
        return 1;
    case TL_NVM_TYPE_WORD:
        return 2;
    case TL_NVM_TYPE_DWORD:
        return 4;
    case TL_NVM_TYPE_TEXT16:
        return 16;
    case TL_NVM_TYPE_TEXT24:
        return 24;
    case TL_NVM_TYPE_WORDS3:
        return 6;
    default:
        return 0;
    }
}

// Gives 0 when the item has no model object. The whole-record functions refuse that value, while
// TagAllowed restricts version 1 only and lets it pass.
u8 KeptNVMVersion(const CScannerManagerScannerItem* item) {
    return item->pScanner != nullptr ? item->pScanner->bNVMVersion : 0;
}

// A failed transfer: the I/O object's code as the item's last status
// (-2023 when the I/O object has none, so that the failure is never 0).
long IoFailure(CScannerManagerScannerItem* item) {
    const i32 code = item->pIoObject->lLastStatus;
    item->lLastStatus = code != 0 ? code : TL_STATUS_SYSTEM_ERROR;
    return item->lLastStatus;
}

// A field tag the device's record has: 1-21, and below 11 on a version-1
// record.
bool TagAllowed(const CScannerManagerScannerItem* item, long tag) {
    // This is also the bounds check for kNVMTags, which both tag functions index right after it.
    // Tag 0, the whole record, is refused here although RefuseUnknownTag lets it through.
    if (tag < 1 || tag > kNVMLastTag) {
        DbgPrintf(1, "Unknow Tag.");
        return false;
    }
    if (KeptNVMVersion(item) == 1 && tag >= kNVMFirstVersion2Tag) {
        DbgPrintf(1, "Not support version 2 tag.");
        return false;
    }
    return true;
}

// Gives each failing exit of the full read the same ending: the code in the item's last status and
// a closing log line.
long FullReadFailure(CScannerManagerScannerItem* item, long code) {
    item->lLastStatus = static_cast<i32>(code);
    DbgPrintf(1, "<= InternalReadNVMData_Full ret=%d", static_cast<int>(code));
    return code;
}

} // namespace

int NVMFieldOffset(const char* name, u8 version) {
    // Expects 1 or 2, not the hundred form: 100 or 200 gives -1. Without this test TableOffset
    // would treat any such value as version 2.
    if (version != 1 && version != 2) {
        return -1;
    }
    return TableOffset(name, version);
}

// Reads in two steps: the head tells the version and the length, then the whole record is read
// again from its start. The buffer must hold kNVMBufferSize bytes. On success it contains the
// record in host order, and *version is 100 or 200; on failure neither output is set.
long InternalReadNVMData_Full(CScannerManagerScannerItem* item, u8* buffer, u8* version, u16* size) {
    DbgPrintf(1, "=> InternalReadNVMData_Full");
    IoObject* io = item->pIoObject;
    std::memset(buffer, 0, kNVMBufferSize);
    if (!io->Read(buffer, kNVMHeadSize, kDataTypeNVM)) {
        return FullReadFailure(item, IoFailure(item));
    }
    const u8 deviceVersion = buffer[2];
    u32 recordSize = 0;
    if (deviceVersion == 1) {
        // Version 1 has a single size byte; in version 2 the size is two bytes, high byte first,
        // so 0x00 0xAC means 172. Reading it the wrong way would take a byte of the following
        // counter for part of the size.
        recordSize = buffer[3];
    } else if (deviceVersion == 2) {
        recordSize = static_cast<u32>(buffer[3]) << 8 | buffer[4];
    } else {
        DbgPrintf(1, "FW return unknowed version.");
        return FullReadFailure(item, TL_STATUS_SYSTEM_ERROR);
    }
    DbgPrintf(1, "FW NVM version = %d , size = %d", deviceVersion, static_cast<int>(recordSize));
    // Must come before the second read, because a two-byte size can claim up to 65535 bytes and
    // Read would be asked to store them all.
    if (recordSize > kNVMBufferSize) {
        DbgPrintf(1, "NVM record of %u bytes does not fit the %u-byte buffer", recordSize, kNVMBufferSize);
        return FullReadFailure(item, TL_STATUS_SYSTEM_ERROR);
    }
    // A size of 0 is no failure: the second read is skipped and the buffer keeps the head from the
    // first one.
    if (recordSize > 0 && !io->Read(buffer, recordSize, kDataTypeNVM)) {
        return FullReadFailure(item, IoFailure(item));
    }
    // Goes through the full layout even when the device's record is shorter; the missing tail is
    // still zero from the memset, and swapping leaves it zero.
    SwapFields(buffer, deviceVersion);
    // Changed only after the swap, which needs the device's own number to choose the layout. 1
    // becomes 100 and 2 becomes 200, both within a byte.
    buffer[2] = static_cast<u8>(deviceVersion * 100);
    LogFields(buffer, deviceVersion);
    *version = buffer[2];
    *size = static_cast<u16>(recordSize);
    DbgPrintf(1, "<= InternalReadNVMData_Full ret=%d", 0);
    return TL_STATUS_OK;
}

// Leaves the whole reply in the buffer, with the value in host order at kNVMTagValueOffset; *size
// counts the value alone. The buffer must hold kNVMTagReplySize bytes, and *size is set only on
// success.
long InternalReadNVMData_Tag(CScannerManagerScannerItem* item, long tag, u8* reply, u16* size) {
    DbgPrintf(1, "=> InternalReadNVMData_Tag");
    if (!TagAllowed(item, tag)) {
        return TL_STATUS_PARAMETER_ERROR;
    }
    const NVMTagInfo& info = kNVMTags[tag];
    std::memset(reply, 0, kNVMTagReplySize);
    long ret = TL_STATUS_OK;
    // Each field has a data type of its own, counted from tag 1: tag 1 reads kDataTypeNVMField
    // itself and tag 21 reads that plus 20.
    if (!item->pIoObject->Read(reply, info.bReadLength, static_cast<u16>(kDataTypeNVMField + tag - 1))) {
        ret = IoFailure(item);
    } else {
        SwapValue(reply + kNVMTagValueOffset, info.eKind);
        *size = info.bValueLength;
    }
    DbgPrintf(1, "<= InternalReadNVMData_Tag ret=%d", static_cast<int>(ret));
    return ret;
}

// The host's version byte is in hundred form, so a version 2 device accepts only 200. The record
// is not changed.
bool CheckSendUserNVMData(const u8* record, u8 deviceVersion) {
    DbgPrintf(1, "=> CheckSendUserNVMData");
    bool ret = true;
    if (record[2] != static_cast<u8>(deviceVersion * 100)) {
        DbgPrintf(1, " Version not match!");
        ret = false;
    } else if (record[2] == 100 || record[2] == 200) {
        // Reached only with 100 or 200. The separate test matters for other device versions: with
        // 0 a record byte of 0 passes the first comparison, and with 3 the product 300 wraps to 44
        // and a byte of 44 would pass it.
        LogFields(record, static_cast<u8>(record[2] / 100));
    } else {
        DbgPrintf(1, "Not support user version = %d", record[2]);
        ret = false;
    }
    DbgPrintf(1, "<= CheckSendUserNVMData ret=%d", ret ? 1 : 0);
    return ret;
}

// Builds the device's block from a host-order record, which stays unchanged and can be used again
// by the caller. The version must be 1 or 2; the version and size bytes sent are made here, and
// those in the record are not used.
long InternalWriteNVMData_Full_WithDTQ(CScannerManagerScannerItem* item, const u8* record, u8 version,
                                       u16 qualifier) {
    DbgPrintf(1, "=> WriteNVMDataInternal");
    long ret = TL_STATUS_OK;
    // Sized for the longer layout and used for both; a version 1 write sends only its first
    // blockSize bytes.
    u8 block[kNVMWriteBlockV2Size] = {};
    u32 blockSize = 0;
    u32 bodyStart = 0;
    u16 ctrlId;
    std::memcpy(&ctrlId, record, sizeof ctrlId);
    // The head is put into device order by hand, high byte first, and therefore has to be left out
    // of the later swap.
    block[0] = static_cast<u8>(ctrlId >> 8);
    block[1] = static_cast<u8>(ctrlId);
    block[2] = version;
    if (version == 1) {
        blockSize = kNVMWriteBlockV1Size;
        bodyStart = 4;
        // The size told to the device is that of the block with its qualifier, not that of the
        // host's record.
        block[3] = static_cast<u8>(blockSize);
    } else if (version == 2) {
        blockSize = kNVMWriteBlockV2Size;
        bodyStart = 5;
        block[3] = static_cast<u8>(blockSize >> 8);
        block[4] = static_cast<u8>(blockSize);
    } else {
        DbgPrintf(1, "Not support user version = %d", version);
        ret = TL_STATUS_PARAMETER_ERROR;
    }
    if (ret == TL_STATUS_OK) {
        // The qualifier follows the size; the body follows the qualifier, so
        // every field lies two bytes later than in the record.
        block[bodyStart] = static_cast<u8>(qualifier >> 8);
        block[bodyStart + 1] = static_cast<u8>(qualifier);
        const u32 recordSize = version == 1 ? kNVMDataV1Size : kNVMDataV2Size;
        // With version 2 the bytes from record offset 5 go to block offset 7; with version 1 those
        // from 4 go to 6. The head is not copied, so it keeps the values set above.
        std::memcpy(block + bodyStart + 2, record + bodyStart, recordSize - bodyStart);
        // Starts at bodyStart because swapping the head again would turn the control word and the
        // version 2 size back. The shift of 2 makes the record offsets point at the moved fields.
        SwapFields(block, version, static_cast<int>(bodyStart), 2);
        if (!item->pIoObject->Send(block, blockSize, kDataTypeNVMWrite)) {
            ret = IoFailure(item);
        }
    }
    DbgPrintf(1, "<= WriteNVMDataInternal ret=%d", static_cast<int>(ret));
    return ret;
}

// Sends one field as a 4-byte head and the value in device order. The pointer must give as many
// bytes as the type says; the host's value itself is not altered because the swap is done in the
// block.
long InternalWriteNVMData_Tag(CScannerManagerScannerItem* item, long tag, u32 type, const void* value) {
    if (!TagAllowed(item, tag)) {
        return TL_STATUS_PARAMETER_ERROR;
    }
    const u32 length = HostTypeLength(type);
    if (length == 0) {
        DbgPrintf(1, "Unknow Type.");
        return TL_STATUS_PARAMETER_ERROR;
    }
    const NVMTagInfo& info = kNVMTags[tag];
    // Only the lengths are compared. Tag 3 holds 6 bytes and so takes the three-word type alone,
    // while the 24-byte text type fits no tag of the table.
    if (length != info.bValueLength) {
        // The device would take a block of another length for the field.
        DbgPrintf(1, "Type %u gives %u bytes, tag %ld holds %u.", type, length, tag, info.bValueLength);
        return TL_STATUS_PARAMETER_ERROR;
    }
    u8 block[kNVMTagValueOffset + 24] = {};
    block[2] = 1;
    block[3] = static_cast<u8>(length);
    std::memcpy(block + kNVMTagValueOffset, value, length);
    // The tag's kind decides the swap, not the type the host named.
    SwapValue(block + kNVMTagValueOffset, info.eKind);
    // Only the head and the value go out, not the whole array: a DWORD for tag 4 is sent as 8
    // bytes with data type kDataTypeNVMField + 3.
    if (!item->pIoObject->Send(block, kNVMTagValueOffset + length, static_cast<u16>(kDataTypeNVMField + tag - 1))) {
        return IoFailure(item);
    }
    return TL_STATUS_OK;
}

// ---- the host's NVM functions ----

namespace {

// Inquiry byte 89: the NVM operations the device supports.
constexpr u32 kInquiryNVMByte = 89;
// Each bit stands for one operation on its own: a device may allow reading single tags yet refuse
// the whole record.
constexpr u8 kNVMCanReadWhole = 0x10;
constexpr u8 kNVMCanReadTag = 0x08;
constexpr u8 kNVMCanWriteWhole = 0x04;
constexpr u8 kNVMCanWriteTag = 0x02;
// Byte 89 bit 0x40: the device switches itself off after a time.
constexpr u8 kNVMHasPowerOff = 0x40;

constexpr u16 kDefaultPowerSavingTime = 15;
constexpr u16 kDefaultPowerOffTime = 240;
constexpr u16 kInitializeParameterVersion = 200;

// Without a model object no ability is reported, so each Require call then refuses.
u8 NVMAbilities(const CScannerManagerScannerItem* item) {
    return item->pScanner != nullptr ? item->pScanner->InquiryData.GetByte(kInquiryNVMByte) : 0;
}

// Returns only if the bit is set; otherwise the call ends here, before a transfer is tried.
void Require(const CScannerManagerScannerItem* item, u8 bit, const char* refusal) {
    if ((NVMAbilities(item) & bit) == 0) {
        DbgPrintf(1, "%s", refusal);
        TlFailWithOwnCode(TL_STATUS_PARAMETER_ERROR);
    }
}

void RefuseUnknownTag(u32 tag) {
    // Compared as unsigned, before the callers cast the tag to long. Tag 0 passes because it
    // selects the whole record.
    if (tag > static_cast<u32>(kNVMLastTag)) {
        DbgPrintf(1, "Unknow Tag.");
        TlFailWithOwnCode(TL_STATUS_PARAMETER_ERROR);
    }
}

// A failed operation ends the call with its code (already stored as the
// item's last status when it came from the device).
void Check(long code) {
    // Code after a Check can rely on success. A step that must be followed by a clean-up has to
    // keep its code instead, as TLTestNVM does.
    if (code != TL_STATUS_OK) {
        TlFailWithOwnCode(code);
    }
}

void PutWord(u8* record, int offset, u16 value) {
    // Stores in host order at any offset, odd ones included; the record is turned into device
    // order only when it is written.
    std::memcpy(record + offset, &value, sizeof value);
}

u16 GetWord(const u8* record, int offset) {
    u16 value;
    std::memcpy(&value, record + offset, sizeof value);
    return value;
}

std::tm LocalToday() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // The reentrant form fills a structure of the caller, so calls on several threads do not share
    // a result.
    localtime_r(&now, &local);
    return local;
}

// Writes a date (month 1-12, day, year with century) into the three words
// that start at the named month field.
void PutDate(u8* record, u8 version, const char* monthField, const std::tm& date) {
    // Relies on day and year following the month at +2 and +4, as in the table (BornMonth 32,
    // BornDay 34, BornYear 36). The version must be 1 or 2, or the offset is -1.
    const int at = NVMFieldOffset(monthField, version);
    // The C library counts months from 0 and years from 1900, so tm_mon 0 is stored as 1 and
    // tm_year 100 as 2000.
    PutWord(record, at, static_cast<u16>(date.tm_mon + 1));
    PutWord(record, at + 2, static_cast<u16>(date.tm_mday));
    PutWord(record, at + 4, static_cast<u16>(date.tm_year + 1900));
}

// The imprinter's own record of a device with an imprinter: read, given
// the serial number, today's date and the defaults of a new device, and
// sent back. Its length comes from the imprinter's information; one longer
// than the driver's buffer is refused before it is read.
void ResetImprinterRecord(CScannerManagerScannerItem* item, const NVMINITIALIZEPARAMETER& parameter) {
    CImprinter* imprinter = item->pImprinter;
    // Having no imprinter is no error: the initialization then simply ends with the NVM record.
    if (imprinter == nullptr || !imprinter->ImprinterPresent()) {
        return;
    }
    // Has to come first, because OwnRecordLength takes its value from the information obtained
    // here.
    if (!imprinter->GetImprinterInfo(nullptr)) {
        TlFailWithIoStatus(item);
    }
    const u32 length = imprinter->OwnRecordLength();
    if (length > kImprinterOwnRecordLimit) {
        DbgPrintf(1, "InitializeNVM: an imprinter record of %u bytes is longer than %u", length,
                  kImprinterOwnRecordLimit);
        TlFailWithStatus(item, TL_STATUS_SYSTEM_ERROR);
    }
    // The changes below use fixed offsets up to byte 118, so the limit must be at least 119. Only
    // length bytes are sent back; with a shorter record the changes beyond its end stay in this
    // buffer.
    u8 record[kImprinterOwnRecordLimit] = {};
    if (!item->pIoObject->Read(record, length, kImprinterRecord)) {
        TlFailWithIoStatus(item);
    }
    constexpr u32 kDefaultCount = 112500000;
    std::memset(record + 17, 0, 8);
    // This record does not pass through SwapFields, so numbers are stored high byte first at once:
    // 112500000 becomes 06 B4 9D 20 in bytes 25 to 28.
    PutBE32(record + 25, kDefaultCount);
    std::memset(record + 55, 0, 6);
    std::memcpy(record + 89, parameter.SN, sizeof parameter.SN);
    const std::tm today = LocalToday();
    PutBE16(record + 113, static_cast<u32>(today.tm_mon + 1));
    PutBE16(record + 115, static_cast<u32>(today.tm_mday));
    PutBE16(record + 117, static_cast<u32>(today.tm_year + 1900));
    // Bytes not changed above return to the device as they were read.
    if (!item->pIoObject->Send(record, length, kImprinterRecord)) {
        TlFailWithIoStatus(item);
    }
}

} // namespace

// Gives the host the whole record (tag 0) or the bare value of one field, in host order. A null
// *ppData receives a new block; otherwise the host's block must be large enough for the layout or
// the field.
TL_API long TLReadNVMData(uint32_t, uint32_t* phDevice, void** ppData, uint32_t dwTag) {
    return TlDeviceCall("TLReadNVMData", phDevice, [&](CScannerManagerScannerItem* item) -> long {
        CTlIoBracket bracket(item);
        DbgPrintf(1, " Tag=%d", static_cast<int>(dwTag));
        RefuseUnknownTag(dwTag);
        if (ppData == nullptr) {
            DbgPrintf(1, "No place for the NVM data.");
            TlFailWithOwnCode(TL_STATUS_PARAMETER_ERROR);
        }
        u8 buffer[kNVMBufferSize] = {};
        const u8* data = buffer;
        u32 length = 0;
        if (dwTag == TL_NVM_TAG_WHOLE) {
            Require(item, kNVMCanReadWhole, " Not support read whole NVRAM.");
            u8 version = 0;
            u16 size = 0;
            Check(InternalReadNVMData_Full(item, buffer, &version, &size));
            // The host's block is as long as the layout; bytes a device
            // reports beyond it are not handed on.
            const u32 layout = version == 100 ? kNVMDataV1Size : kNVMDataV2Size;
            length = size;
            // The version is in hundred form here. A record shorter than the layout is handed on
            // at its own length, without padding.
            if (length > layout) {
                DbgPrintf(1, "NVM record of %u bytes cut to %u", length, layout);
                length = layout;
            }
        } else {
            Require(item, kNVMCanReadTag, " Not support read specific tag NVRAM.");
            u16 size = 0;
            Check(InternalReadNVMData_Tag(item, static_cast<long>(dwTag), buffer, &size));
            // Skips the head of the reply, so the host gets the value alone.
            data = buffer + kNVMTagValueOffset;
            length = size;
        }
        // Allocated after the transfers, so a failed read leaves *ppData as it was and there is no
        // block to free.
        if (*ppData == nullptr) {
            *ppData = pMemManager->NewMem(length);
        }
        // The length is 0 when the device reports an empty record; the call then succeeds without
        // copying.
        if (length > 0) {
            std::memcpy(*ppData, data, length);
        }
        return TL_STATUS_OK;
    });
}

// A whole record must be in host order with 100 or 200 in its version byte; dwType matters for
// single fields only.
TL_API long TLWriteNVMData(uint32_t, uint32_t* phDevice, uint32_t dwTag, uint32_t dwType, void* pData,
                           uint32_t dwWriteToDevice) {
    return TlDeviceCall("TLWriteNVMData", phDevice, [&](CScannerManagerScannerItem* item) -> long {
        CTlIoBracket bracket(item);
        DbgPrintf(1, " Tag=%ld Type=%d WriteToDevice=%d", static_cast<long>(dwTag), static_cast<int>(dwType),
                  static_cast<int>(dwWriteToDevice));
        RefuseUnknownTag(dwTag);
        if (pData == nullptr) {
            DbgPrintf(1, "No NVM data to write.");
            TlFailWithOwnCode(TL_STATUS_PARAMETER_ERROR);
        }
        const u8* data = static_cast<const u8*>(pData);
        if (dwTag == TL_NVM_TAG_WHOLE) {
            Require(item, kNVMCanWriteWhole, " Not support write whole NVRAM.");
            // The layout comes from the version kept by the model object, without asking the
            // device again. The check that follows makes sure the host's record has that same
            // layout before its fields are moved by offset.
            const u8 version = KeptNVMVersion(item);
            if (!CheckSendUserNVMData(data, version)) {
                TlFailWithOwnCode(TL_STATUS_PARAMETER_ERROR);
            }
            Check(InternalWriteNVMData_Full_WithDTQ(item, data, version, kNVMWriteQualifier));
        } else {
            Require(item, kNVMCanWriteTag, " Not support write specific tag NVRAM.");
            Check(InternalWriteNVMData_Tag(item, static_cast<long>(dwTag), dwType, data));
        }
        return TL_STATUS_OK;
    });
}

// Writes today's date into the two date fields, reads the record back, compares them and then
// restores what was there before.
TL_API long TLTestNVM(uint32_t, uint32_t* phDevice) {
    return TlDeviceCall("TestNVM", phDevice, [&](CScannerManagerScannerItem* item) -> long {
        CTlIoBracket bracket(item);
        u8 found[kNVMBufferSize] = {};
        u8 test[kNVMBufferSize] = {};
        u8 readBack[kNVMBufferSize] = {};
        u8 versionX100 = 0;
        u16 size = 0;
        // A failure here ends the call at once, which is fine since nothing has been written yet.
        Check(InternalReadNVMData_Full(item, found, &versionX100, &size));
        // Turns 100 or 200 into the 1 or 2 that the write and the offset lookup expect. It is kept
        // apart because the second read sets versionX100 again.
        const u8 version = static_cast<u8>(versionX100 / 100);

        // Starting from a copy keeps every field but the six date words at the device's own
        // values.
        std::memcpy(test, found, sizeof test);
        const std::tm today = LocalToday();
        PutDate(test, version, "BornMonth", today);
        PutDate(test, version, "FirstScanMonth", today);

        // The code is kept instead of passed to Check, because ending the call here would skip the
        // restore below.
        long ret = InternalWriteNVMData_Full_WithDTQ(item, test, version, kNVMWriteQualifier);
        if (ret == TL_STATUS_OK) {
            ret = InternalReadNVMData_Full(item, readBack, &versionX100, &size);
        }
        if (ret == TL_STATUS_OK) {
            const int born = NVMFieldOffset("BornMonth", version);
            const int firstScan = NVMFieldOffset("FirstScanMonth", version);
            for (int k = 0; k < 3; ++k) {
                // Both records are in host order, so the words compare directly. Only the dates
                // are compared; other fields may differ without failing the test.
                if (GetWord(readBack, born + 2 * k) != GetWord(test, born + 2 * k) ||
                    GetWord(readBack, firstScan + 2 * k) != GetWord(test, firstScan + 2 * k)) {
                    DbgPrintf(1, "The device did not keep the test dates.");
                    ret = TL_STATUS_UNKNOWN;
                    break;
                }
            }
        }
        // The device gets its own record back, whatever happened. The test's
        // own failure is the result; after a passed test a failed restore
        // is, since the device then keeps the test's dates.
        const long restored = InternalWriteNVMData_Full_WithDTQ(item, found, version, kNVMWriteQualifier);
        Check(ret != TL_STATUS_OK ? ret : restored);
        return TL_STATUS_OK;
    });
}

// Builds a new record from zeros, the edge offsets the device already has, the host's parameter
// and the defaults, writes it, and then resets the imprinter's record if there is one.
TL_API long TLInitializeNVM(uint32_t, uint32_t* phDevice, const NVMINITIALIZEPARAMETER* pParameter) {
    // Its lines name no handle.
    return TlDeviceCallLogged(
        "=> %s", "<= %s ret=%d", "InitializeNVM", phDevice, [&](CScannerManagerScannerItem* item) -> long {
            CTlIoBracket bracket(item);
            // Without a version-200 parameter there is no serial number,
            // sensor type or function index to write.
            NVMINITIALIZEPARAMETER parameter;
            if (pParameter == nullptr) {
                DbgPrintf(1, "No initialize parameter.");
                TlFailWithOwnCode(TL_STATUS_PARAMETER_ERROR);
            }
            std::memcpy(&parameter, pParameter, sizeof parameter);
            if (parameter.wVersion != kInitializeParameterVersion) {
                DbgPrintf(1, "Not support initialize parameter version = %d",
                          static_cast<int>(parameter.wVersion));
                TlFailWithOwnCode(TL_STATUS_PARAMETER_ERROR);
            }

            u8 found[kNVMBufferSize] = {};
            u8 versionX100 = 0;
            u16 size = 0;
            // Needed for the edge offsets, which are kept, and for the version the device reports
            // now. It happens before any write, so a failure changes nothing.
            Check(InternalReadNVMData_Full(item, found, &versionX100, &size));

            const u8 version = KeptNVMVersion(item);
            if (version != 1 && version != 2) {
                // Nothing would be written: the call must not report success.
                DbgPrintf(1, "Not support NVM version = %d", version);
                TlFailWithOwnCode(TL_STATUS_PARAMETER_ERROR);
            }
            // One side is in hundred form, so a kept version of 2 needs 200 from the device.
            if (versionX100 != version * 100) {
                // The record is built in the layout the model object kept; a
                // device that now reports another layout would get its fields
                // at the wrong places.
                DbgPrintf(1, "NVM version %d read, %d kept: not initialized.", versionX100 / 100, version);
                TlFailWithOwnCode(TL_STATUS_PARAMETER_ERROR);
            }
            // Fields not set below are written as 0, among them the scan and roller counts and the
            // first scan date. The six edge words are neighbours in both layouts, bytes 20 to 31
            // or 21 to 32, so one copy moves them.
            u8 record[kNVMBufferSize] = {};
            // The six edge offsets, from the leading edge of the flatbed on.
            std::memcpy(record + NVMFieldOffset("LeadingEdgeFletbed", version),
                        found + NVMFieldOffset("LeadingEdgeFletbed", version), 6 * sizeof(u16));
            PutDate(record, version, "BornMonth", LocalToday());
            std::memcpy(record + NVMFieldOffset("SN", version), parameter.SN, sizeof parameter.SN);
            record[NVMFieldOffset("CCDType", version)] = parameter.CCDType;
            record[NVMFieldOffset("FunctionIndex", version)] = parameter.FunctionIndex;
            PutWord(record, NVMFieldOffset("PowerSavingTime", version), kDefaultPowerSavingTime);
            // A device without the power-off bit gets 0 here.
            PutWord(record, NVMFieldOffset("PowerOffTime", version),
                    (NVMAbilities(item) & kNVMHasPowerOff) != 0 ? kDefaultPowerOffTime : 0);
            Check(InternalWriteNVMData_Full_WithDTQ(item, record, version, kNVMWriteQualifier));
            // Comes after the NVM write, so a failure in the imprinter's part is reported although
            // the NVM record has already been initialized.
            ResetImprinterRecord(item, parameter);
            return TL_STATUS_OK;
        });
}
