// Sense translation: the 44 bytes of a request-sense reply become one driver
// status code and the geometry of the image just finished.
#include "IoObject.h"

#include "IoFields.h"
#include "dbg.h"
#include "tlstatus.h"

namespace {

// Offsets in the sense reply (big-endian fields).
constexpr u32 kResponseCode = 4;
constexpr u32 kSenseKey = 5;
constexpr u32 kAsc = 7;
constexpr u32 kAscq = 8;
constexpr u32 kInformation = 9;
constexpr u32 kImageWidth = 19;
constexpr u32 kImageHeight = 23;
constexpr u32 kImageSize = 27;
constexpr u32 kJpegRestartInterval = 31;
constexpr u32 kImageBytesPerLine = 33;
// The last field read: a 32-bit value at 37 ends at byte 40, inside the 44 bytes of the reply.
constexpr u32 kScanMode = 37;

// The first code, from the sense key; 0 = none.
i32 KeyCode(u8 key) {
    // Several keys share one code, since the key is only a coarse answer: ProcessSense keeps it
    // when the ASC/ASCQ pair adds nothing. A key without a case, 0 included, gives 0.
    switch (key) {
    case 2:
        return TL_STATUS_WARMING_UP;
    case 3:
    case 4:
    case 6:
    case 9:
        return TL_STATUS_HANDSHAKE_TIMEOUT;
    case 5:
        return TL_STATUS_PARAMETER_ERROR;
    case 0x0B:
        return TL_STATUS_READ_ABORT;
    default:
        return 0;
    }
}

struct PairRow {
    u16 wPair; // ASC x 256 + ASCQ
    i32 lCode;
};

// The rows need no particular order, as PairCode compares them one by one, but a pair listed twice
// would only ever give the code of its first row.
constexpr PairRow kPairTable[] = {
    {0x1502, TL_STATUS_DEVICE_1502},        {0x1504, TL_STATUS_SCANNER_LOCKED},
    {0x1505, TL_STATUS_DEVICE_1505},        {0x1A00, TL_STATUS_PARAMETER_ERROR},
    {0x2000, TL_STATUS_PARAMETER_ERROR},    {0x2600, TL_STATUS_PARAMETER_ERROR},
    {0x2601, TL_STATUS_PARAMETER_ERROR},    {0x2602, TL_STATUS_PARAMETER_ERROR},
    {0x2C02, TL_STATUS_PARAMETER_ERROR},    {0x4401, TL_STATUS_FLATBED_DRAM},
    {0x4402, TL_STATUS_ADF_DRAM},           {0x4403, TL_STATUS_NVRAM_WRITE_ERROR},
    {0x6001, TL_STATUS_FLATBED_LAMP},       {0x6002, TL_STATUS_ADF_LAMP},
    {0x6003, TL_STATUS_DEVICE_6003},        {0x6200, TL_STATUS_HOME_FAILED},
    {0x8001, TL_STATUS_PAPER_JAM},          {0x8009, TL_STATUS_PAPER_JAM},
    {0x8002, TL_STATUS_ADF_COVER_OPEN},     {0x8003, TL_STATUS_NO_PAPER},
    {0x8004, TL_STATUS_END_OF_PAGE},        {0x8005, TL_STATUS_MULTIFEED},
    {0x8007, TL_STATUS_FLATBED_COVER_OPEN}, {0x8015, TL_STATUS_DEVICE_8015},
    {0x8016, TL_STATUS_EOP_MULTIFEED},      {0x801C, TL_STATUS_SKEW},
    {0x801D, TL_STATUS_DEVICE_801D},        {0x8021, TL_STATUS_BLANK_PAGE},
    {0x8022, TL_STATUS_END_OF_FILE},        {0x8023, TL_STATUS_DEVICE_8023},
    {0x8024, TL_STATUS_DEVICE_8024},        {0x8025, TL_STATUS_STAPLE},
    {0x8026, TL_STATUS_END_OF_SCAN},        {0x9000, TL_STATUS_SCANNER_BUSY},
    {0xA001, TL_STATUS_SCANNER_BUSY},
};

// A pair without a row still counts as a condition and comes back as TL_STATUS_UNKNOWN.
i32 PairCode(u16 pair) {
    for (const PairRow& row : kPairTable) {
        if (row.wPair == pair) {
            return row.lCode;
        }
    }
    return TL_STATUS_UNKNOWN;
}

bool IsEndCondition(i32 code) {
    return code == TL_STATUS_END_OF_FILE || code == TL_STATUS_END_OF_PAGE || code == TL_STATUS_END_OF_SCAN;
}

} // namespace

bool IoObject::ProcessSense() {
    const u8* s = bSenseData;
    // The top bit is masked off before the comparison, so 0xF0 is accepted just as 0x70 is.
    u8 response = s[kResponseCode] & 0x7F;
    if (response != 0x70 && response != 0x7F) {
        // Not sense data to translate: a status already recorded stands.
        DbgPrintf(1, "FW Sense data -- ASC & ASCQ=%x sense errorcode=%d, LLD long-error=%i", 0,
                  s[kResponseCode], lLastStatus);
        if (lLastStatus != 0) {
            return false;
        }
        ClearImageInformation();
        return true;
    }

    // From here the reply alone decides: without this reset, a reply that reports no condition
    // would return true and leave an older status standing.
    lLastStatus = 0;
    i32 code = KeyCode(s[kSenseKey] & 0x0F);
    // For example, ASC 0x80 and ASCQ 0x04 make 0x8004, the row for TL_STATUS_END_OF_PAGE.
    u16 pair = static_cast<u16>(s[kAsc] << 8 | s[kAscq]);
    // 00 00 and 00 06 say nothing beyond the key.
    if (pair != 0x0000 && pair != 0x0006) {
        // The pair replaces the key's code even when the key had one: key 3 with pair 0x8003 gives
        // TL_STATUS_NO_PAPER, not TL_STATUS_HANDSHAKE_TIMEOUT.
        code = PairCode(pair);
    }
    DbgPrintf(1, "FW Sense data -- ASC & ASCQ=%x sense errorcode=%d, LLD long-error=%i", pair,
              s[kResponseCode], code);
    // Reached with 0 when the key has no code and the pair is 0x0000 or 0x0006.
    if (code == 0) {
        ClearImageInformation();
        return true;
    }

    // The geometry is stored for every condition, not just the end of a page, so each one
    // overwrites the values of the condition before it.
    dwSenseInfo = GetBE32(s + kInformation);
    dwImageWidth = GetBE32(s + kImageWidth);
    dwImageHeight = GetBE32(s + kImageHeight);
    dwImageSize = GetBE32(s + kImageSize);
    wImageJPEGDRI = GetBE16(s + kJpegRestartInterval);
    dwImageBytesPerLine = GetBE32(s + kImageBytesPerLine);
    dwImageScanMode = GetBE32(s + kScanMode);
    // Only the logging depends on this test; the status and the result are the same either way.
    if (IsEndCondition(code)) {
        DbgPrintf(1, "FW -- dwSenseInfo = %d", dwSenseInfo);
        DbgPrintf(1, "FW -- dwImageSize = %d", dwImageSize);
        DbgPrintf(1, "FW -- dwImageWidth = %d", dwImageWidth);
        DbgPrintf(1, "FW -- dwImageHeight = %d", dwImageHeight);
        DbgPrintf(1, "FW -- wImageJPEGDRI = %d", wImageJPEGDRI);
        DbgPrintf(1, "FW -- dwImageScanMode = 0x%04x", dwImageScanMode);
    }
    // False here means that a condition was recorded, so the caller finds the reason in
    // lLastStatus.
    lLastStatus = code;
    return false;
}
