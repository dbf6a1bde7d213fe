#include "tlapi_NVM.h"

#include <cstring>

#include "IoObject.h"
#include "TLDrvByteOrder.h"
#include "dbg.h"
#include "tlstatus.h"

namespace {

enum class ENVMField : u8 { Byte, Word, SignedWord, DWord, Text };

// One field of the record with its offset in each layout (-1: the layout has
// no such field).
struct NVMFieldInfo {
    const char* szName;
    ENVMField eKind;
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

i16 OffsetOf(const NVMFieldInfo& field, u8 version) {
    return version == 1 ? field.iOffsetV1 : field.iOffsetV2;
}

// Turns every multi-byte field of the layout into host order, in place.
void ConvertToHost(u8* record, u8 version) {
    for (const NVMFieldInfo& field : kNVMFields) {
        const i16 offset = OffsetOf(field, version);
        if (offset < 0) {
            continue;
        }
        switch (field.eKind) {
        case ENVMField::Word:
        case ENVMField::SignedWord:
            DeviceToHostWORDPtr(record + offset);
            break;
        case ENVMField::DWord:
            DeviceToHostDWORDPtr(record + offset);
            break;
        default:
            break;
        }
    }
}

// Logs every field of a host-form record, one line each.
void LogFields(const u8* record, u8 version) {
    for (const NVMFieldInfo& field : kNVMFields) {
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
            DbgPrintf(1, "NVMData.%s = %lld", field.szName, static_cast<long long>(v));
            break;
        }
        case ENVMField::Text: {
            // The device's text need not end in a zero.
            char text[32] = {};
            std::memcpy(text, p, field.bTextSize);
            DbgPrintf(1, "NVMData.%s = %s", field.szName, text);
            break;
        }
        }
    }
}

long Fail(CScannerManagerScannerItem* item, long code) {
    item->lLastStatus = static_cast<i32>(code);
    DbgPrintf(1, "<= InternalReadNVMData_Full ret=%d", static_cast<int>(code));
    return code;
}

long FailWithIoStatus(CScannerManagerScannerItem* item) {
    const i32 code = item->pIoObject->lLastStatus;
    return Fail(item, code != 0 ? code : TL_STATUS_SYSTEM_ERROR);
}

} // namespace

long InternalReadNVMData_Full(CScannerManagerScannerItem* item, u8* buffer, u8* version, u16* size) {
    DbgPrintf(1, "=> InternalReadNVMData_Full");
    IoObject* io = item->pIoObject;
    std::memset(buffer, 0, kNVMBufferSize);
    if (!io->Read(buffer, kNVMHeadSize, kDataTypeNVM)) {
        return FailWithIoStatus(item);
    }
    const u8 deviceVersion = buffer[2];
    u32 recordSize = 0;
    if (deviceVersion == 1) {
        recordSize = buffer[3];
    } else if (deviceVersion == 2) {
        recordSize = static_cast<u32>(buffer[3]) << 8 | buffer[4];
    } else {
        DbgPrintf(1, "FW return unknowed version.");
        return Fail(item, TL_STATUS_SYSTEM_ERROR);
    }
    DbgPrintf(1, "FW NVM version = %d , size = %d", deviceVersion, static_cast<int>(recordSize));
    if (recordSize > kNVMBufferSize) {
        DbgPrintf(1, "NVM record of %u bytes does not fit the %u-byte buffer", recordSize, kNVMBufferSize);
        return Fail(item, TL_STATUS_SYSTEM_ERROR);
    }
    if (recordSize > 0 && !io->Read(buffer, recordSize, kDataTypeNVM)) {
        return FailWithIoStatus(item);
    }
    ConvertToHost(buffer, deviceVersion);
    buffer[2] = static_cast<u8>(deviceVersion * 100);
    LogFields(buffer, deviceVersion);
    *version = buffer[2];
    *size = static_cast<u16>(recordSize);
    DbgPrintf(1, "<= InternalReadNVMData_Full ret=%d", 0);
    return TL_STATUS_OK;
}
