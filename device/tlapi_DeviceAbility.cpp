// The device ability record of the host.
#include "tlapi_DeviceAbility.h"

#include <cstring>
#include <new>
#include <string_view>
#include <strings.h>

#include "CLLDMemoryManager.h"
#include "CScanner.h"
#include "IoObject.h"
#include "TL_InquiryData.h"
#include "TlApiGuard.h"
#include "dbg.h"
#include "tlapi.h"

namespace {

// One line of a bit word: when inquiry byte bByte has any bit of bTest, the
// word gets dwSet, or, for a line with a second test (bThenMask not 0),
// dwSet when byte bThenByte has any bit of bThenMask, else dwElse.
struct CAbilityBit {
    u8 bByte;
    u8 bTest;
    u8 bThenByte;
    u8 bThenMask;
    // With {98, 0x40, 98, 0x80, 0x8, 0x4}, a byte 98 of 0xC0 gives 0x8 and one of 0x40 gives 0x4;
    // 0x80 alone gives nothing, because the first test decides whether the line counts at all.
    u32 dwSet;
    u32 dwElse;
};

// clang-format off
constexpr CAbilityBit kImageProcessBits[] = {
    {89, 0x01, 0, 0, 0x1, 0},
    {90, 0x10, 0, 0, 0x2, 0},
    {98, 0x40, 98, 0x80, 0x8, 0x4},
    {98, 0x20, 0, 0, 0x10, 0},
    {98, 0x10, 0, 0, 0x20, 0},
    {98, 0x08, 98, 0x04, 0x80, 0x40},
    {98, 0x02, 98, 0x01, 0x200, 0x100},
    {99, 0x80, 99, 0x40, 0x800, 0x400},
    {99, 0x20, 99, 0x10, 0x2000, 0x1000},
    {99, 0x08, 99, 0x04, 0x8000, 0x4000},
    {99, 0x02, 99, 0x01, 0x20000, 0x10000},
    {100, 0x80, 100, 0x40, 0x80000, 0x40000},
    {100, 0x20, 100, 0x10, 0x200000, 0x100000},
    {101, 0x80, 101, 0x40, 0x800000, 0x400000},
    {100, 0x08, 100, 0x04, 0x2000000, 0x1000000},
    {100, 0x02, 100, 0x01, 0x8000000, 0x4000000},
    {101, 0x08, 101, 0x04, 0x80000000, 0x40000000},
};

// Bit 0x4000 is never set; the eject directions of byte 92 come apart.
constexpr CAbilityBit kDeviceBits[] = {
    {88, 0x80, 0, 0, 0x1, 0},
    {88, 0x40, 0, 0, 0x2, 0},
    {88, 0x20, 0, 0, 0x4, 0},
    {88, 0x04, 0, 0, 0x8, 0},
    {88, 0x02, 0, 0, 0x10, 0},
    {89, 0x80, 0, 0, 0x20, 0},
    {89, 0x40, 0, 0, 0x40, 0},
    {89, 0x08, 0, 0, 0x80, 0},
    {89, 0x10, 0, 0, 0x100, 0},
    {89, 0x02, 0, 0, 0x200, 0},
    {89, 0x04, 0, 0, 0x400, 0},
    {90, 0x20, 0, 0, 0x800, 0},
    {90, 0x08, 0, 0, 0x1000, 0},
    {96, 0x10, 0, 0, 0x2000, 0},
    {91, 0x40, 0, 0, 0x8000, 0},
    {91, 0x20, 91, 0x40, 0, 0x10000}, // only without bit 0x40
    {96, 0x08, 0, 0, 0x20000, 0},
    {96, 0x04, 0, 0, 0x40000, 0},
    {91, 0x02, 0, 0, 0x80000, 0},
    {91, 0x01, 0, 0, 0x100000, 0},
    {92, 0x80, 0, 0, 0x200000, 0},
    {92, 0x40, 0, 0, 0x400000, 0},
    {97, 0x80, 0, 0, 0x20000000, 0},
    {97, 0x40, 0, 0, 0x40000000, 0},
    {97, 0x20, 0, 0, 0x80000000, 0},
};

// The three value fields of bytes 90, 91 and 102 and the one line with
// three tests come apart.
constexpr CAbilityBit kDeviceBits2[] = {
    {97, 0x08, 0, 0, 0x1000, 0},
    {97, 0x04, 0, 0, 0x2000, 0},
    {97, 0x02, 0, 0, 0x4000, 0},
    {97, 0x01, 0, 0, 0x8000, 0},
    {120, 0x08, 0, 0, 0x10000, 0},
    {120, 0x04, 0, 0, 0x20000, 0},
    {120, 0x01, 0, 0, 0x40000, 0},
    {101, 0x02, 100, 0x01, 0x100000, 0x80000},
    {120, 0x02, 0, 0, 0x200000, 0},
    {102, 0x08, 102, 0x04, 0x800000, 0x400000},
    {102, 0x02, 102, 0x01, 0x2000000, 0x1000000},
    {125, 0x20, 0, 0, 0x8000000, 0},
    {125, 0x10, 0, 0, 0x10000000, 0},
    {90, 0x80, 0, 0, 0x20000000, 0},
    {125, 0x08, 0, 0, 0x40000000, 0},
};
// clang-format on

template <std::size_t N> u32 BitWord(const TL_InquiryData_UNION& inq, const CAbilityBit (&lines)[N]) {
    u32 word = 0;
    for (const CAbilityBit& l : lines) {
        if ((inq.GetByte(l.bByte) & l.bTest) == 0) {
            continue;
        }
        if (l.bThenMask == 0) {
            word |= l.dwSet;
        } else {
            // A dwSet of 0 makes the second test an exclusion. With byte 91 at 0x20 the device
            // word gets 0x10000; at 0x60 this line adds nothing and the line for bit 0x40 gives
            // 0x8000.
            word |= (inq.GetByte(l.bThenByte) & l.bThenMask) != 0 ? l.dwSet : l.dwElse;
        }
    }
    return word;
}

// The low six bits of byte 92 go into the word as one group instead of six table lines.
// kDeviceBits leaves exactly six bits free for them between 0x400000 and 0x20000000; a new table
// line must keep out of that gap.
u32 DeviceAbility(const TL_InquiryData_UNION& inq) {
    return BitWord(inq, kDeviceBits) | static_cast<u32>(inq.GetByte(kInqEjectDirections) & 0x3F)
                                           << TL_ABILITY_EJECT_SHIFT;
}

u32 DeviceAbility2(const TL_InquiryData_UNION& inq) {
    // The table starts at 0x1000, so the three value fields below can be ORed into the low twelve
    // bits without meeting a flag.
    u32 word = BitWord(inq, kDeviceBits2);
    word |= inq.GetByte(kInqOptions90) & 0x07u;
    // Bits 2 to 4 of byte 91 land in bits 4 to 6: 0x14 becomes 5 after the shift and mask, then
    // 0x50.
    word |= ((inq.GetByte(kInqCropPairs) >> 2) & 0x07u) << 4;
    // The high half of byte 102 lands in bits 8 to 11, so 0xA0 gives 0xA00. Its low half is tested
    // separately by the table.
    word |= static_cast<u32>(inq.GetByte(kInqOptions102) >> 4) << 8;
    // All three bits are required together, which a CAbilityBit line with its two tests cannot
    // express.
    if ((inq.GetByte(kInqOptions97) & 0x08) != 0 && (inq.GetByte(kInqGammaOptions) & 0x04) != 0 &&
        (inq.GetByte(kInqOptions125) & 0x40) != 0) {
        word |= 0x4000000;
    }
    return word;
}

// Bit 0x02 of byte 125 gates the result: 0x02 gives 1, 0x03 gives 2, and 0x01 alone gives 0.
u32 DeviceAbility3(const TL_InquiryData_UNION& inq) {
    const u8 b = inq.GetByte(kInqOptions125);
    if ((b & 0x02) == 0) {
        return 0;
    }
    return (b & 0x01) != 0 ? 0x2 : 0x1;
}

// The text blocks of one call: those it made, so that a failed new record
// can return them.
class CAbilityTexts {
public:
    explicit CAbilityTexts(bool isNew) : blNew(isNew) {}

    // Places text in *slot: a new block of exactly its length with the
    // terminating zero, or, refilling, the block already there when the text
    // fits the text it holds (a shorter block is replaced).
    void Place(char** slot, std::string_view text) {
        const u32 size = static_cast<u32>(text.size()) + 1;
        char* block = *slot;
        // The size of an existing block is not recorded, so the length of its present text stands
        // in for it. That can only underestimate: after "scanner" is refilled with "abc", a later
        // "scanner" gets a new block although the old one would have held it.
        if (blNew || block == nullptr || std::strlen(block) < text.size()) {
            // The new block is obtained before the old one is given back, so when NewMem throws,
            // the slot still points to its old, intact text.
            char* fresh = static_cast<char*>(pMemManager->NewMem(size));
            if (blNew) {
                pMade[dwMade++] = fresh;
            } else {
                pMemManager->DeleteMem(block);
            }
            block = fresh;
            *slot = block;
        }
        if (!text.empty()) { // an empty view may have no data
            std::memcpy(block, text.data(), text.size());
        }
        block[text.size()] = '\0';
    }
    // Returns the blocks made for a new record.
    void ReturnMade() {
        for (u32 k = 0; k < dwMade; ++k) {
            pMemManager->DeleteMem(pMade[k]);
        }
        // With the count back at zero, a second call returns nothing twice.
        dwMade = 0;
    }

private:
    bool blNew;
    // One entry for each text of the record. Place does not check the bound, so a sixth text needs
    // a larger array here as well as a new slot.
    char* pMade[5] = {};
    u32 dwMade = 0;
};

// An interface text of the I/O object, which need not end inside its field.
std::string_view FieldText(const char* field, std::size_t fieldSize) {
    return std::string_view(field, strnlen(field, fieldSize));
}

// The five texts, in record order.
enum : u32 { kText1, kText2, kText3, kInterface, kInterface2, kTextCount };

// Works on the caller's slots directly, so if an allocation throws midway, the caller still sees
// which pointers have been replaced so far.
void FillTexts(CAbilityTexts& texts, char* (&slots)[kTextCount], const TL_InquiryData_UNION& inq,
               const CScannerManagerScannerItem* item) {
    texts.Place(&slots[kText1], inq.GetText(0));
    texts.Place(&slots[kText2], inq.GetText(1));
    texts.Place(&slots[kText3], inq.GetText(2));

    // These views point into the I/O object or at literals, and Place copies them. Without an I/O
    // object both stay empty and the record gets empty strings, not null pointers.
    std::string_view first;
    std::string_view second;
    if (const IoObject* io = item->pIoObject; io != nullptr) {
        first = FieldText(io->szInterface, sizeof io->szInterface);
        second = FieldText(io->szInterface2, sizeof io->szInterface2);
    }
    const bool usbTexts = item->pScanner != nullptr && item->pScanner->GetFeature(DF_USB_INTERFACE_TEXT);
    auto beginsWith = [&](std::string_view word) {
        // The length is compared first because the view need not be zero-terminated and may have
        // no data at all. Only the beginning has to match, in either case: "usb 2.0" passes for
        // "usb".
        return first.size() >= word.size() && strncasecmp(first.data(), word.data(), word.size()) == 0;
    };
    if (usbTexts && beginsWith("usb")) {
        first = "USB";
        second = "USB";
    } else if (usbTexts && beginsWith("virtual")) {
        first = "virtual";
        second = "USB";
    }
    texts.Place(&slots[kInterface], first);
    texts.Place(&slots[kInterface2], second);
}

// The record's text pointers lie at unaligned offsets: they are read and
// written whole, never through a reference.
void ReadSlots(const SCANNERDEVICEABILITY* rec, char* (&slots)[kTextCount]) {
    slots[kText1] = rec->pszInquiryText1;
    slots[kText2] = rec->pszInquiryText2;
    slots[kText3] = rec->pszInquiryText3;
    slots[kInterface] = rec->pszInterface;
    slots[kInterface2] = rec->pszInterface2;
}

void WriteSlots(SCANNERDEVICEABILITY* rec, char* const (&slots)[kTextCount]) {
    rec->pszInquiryText1 = slots[kText1];
    rec->pszInquiryText2 = slots[kText2];
    rec->pszInquiryText3 = slots[kText3];
    rec->pszInterface = slots[kInterface];
    rec->pszInterface2 = slots[kInterface2];
}

// Allocates nothing itself. A null scanner is allowed: each feature then counts as absent and the
// values come from inq unchanged.
void FillFields(SCANNERDEVICEABILITY* rec, const TL_InquiryData_UNION& inq, const CScanner* scanner) {
    auto feature = [&](Device_Features id) { return scanner != nullptr && scanner->GetFeature(id); };

    rec->wBaseResolution = inq.GetBaseResolution();
    for (u32 k = 0; k < 6; ++k) {
        rec->dwAreaExtent[k] = inq.GetAreaExtent(k);
        rec->wInquiryWord[k] = inq.GetAbilityWord(k);
    }
    rec->bOffsetByte = inq.GetOffsetByte();

    u32 modes = inq.GetScanModeBits();
    if (feature(DF_JPEG_TRANSPORT)) {
        // The device's JPEG is not offered to the host.
        modes &= ~static_cast<u32>(TL_ABILITY_MODE_JPEG_COLOUR | TL_ABILITY_MODE_JPEG_GREY);
    }
    rec->dwScanModeBits = modes;
    rec->dwScanMethodBits = inq.GetScanMethodBits();
    rec->dwExtraModeBits = inq.GetExtraModeBits();
    rec->wMaxXResolution = inq.GetMaxXResolution();
    rec->wMaxYResolution = inq.GetMaxYResolution();
    rec->wMaxYResolutionMethod0 = inq.GetMaxYResolutionMethod0();

    u8 list[TL_DEVICEABILITY_LIST_SIZE] = {};
    rec->bHalftonePatternCount = static_cast<u8>(inq.CopyList(kInquiryHalftoneList, list, sizeof list));
    std::memcpy(rec->bHalftonePattern, list, sizeof list);
    // Clears the first list's entries, which would otherwise remain behind a shorter second list
    // and be copied into the record.
    std::memset(list, 0, sizeof list);
    rec->bSecondListCount = static_cast<u8>(inq.CopyList(kInquirySecondList, list, sizeof list));
    std::memcpy(rec->bSecondList, list, sizeof list);

    static constexpr u8 kHostSideBoundaries[6] = {8, 1, 1, 8, 8, 2};
    for (u32 k = 0; k < 8; ++k) {
        // The k < 6 test must come first: the host-side table has six entries for eight fields, so
        // the last two always come from the inquiry data.
        rec->bPixelBoundary[k] =
            k < 6 && feature(DF_PIXEL_ALIGNMENT) ? kHostSideBoundaries[k] : inq.GetPixelBoundary(k);
    }

    rec->bYCCBits = inq.GetYccBits();
    rec->wMinResolution = feature(DF_MIN_RESOLUTION_75) ? 75 : inq.GetMinResolution();
    for (u32 colour = 0; colour < 3; ++colour) {
        for (u32 channel = 0; channel < 3; ++channel) {
            // Three colours of three channels lie flat in the array: colour 2, channel 1 goes to
            // index 7.
            rec->BackgroundColor[colour * 3 + channel] = inq.GetBackgroundColour(colour, channel);
        }
    }
    rec->bInquiry97Bit4 = (inq.GetByte(kInqOptions97) & 0x10) != 0 ? 1 : 0;
    rec->dwImageProcessAbility = BitWord(inq, kImageProcessBits);
    rec->dwDeviceAbility = DeviceAbility(inq);
    rec->dwDeviceAbility2 = DeviceAbility2(inq);
    rec->dwDeviceAbility3 = DeviceAbility3(inq);
    rec->wInquiryWord121 = inq.GetWord121();
    rec->wInquiryWord123 = inq.GetWord123();
    // The extension value is read only when byte 125 announces the block; otherwise the field is
    // 0.
    rec->wMaxXResolutionMethod0 =
        (inq.GetByte(kInqOptions125) & kInqExtensionBlock) != 0 ? inq.GetExtensionMaxXResolution() : 0;
}

} // namespace

// The item must not be null, as it is used unchecked. A null *record selects building and anything
// else refilling, and that choice also decides how a failure is undone.
long Inquiry2ToScannerDeviceAbility200(CScannerManagerScannerItem* item, void** record) {
    if (record == nullptr) {
        return TL_STATUS_PARAMETER_ERROR;
    }
    auto* rec = static_cast<SCANNERDEVICEABILITY*>(*record);
    const bool isNew = rec == nullptr;
    if (!isNew && rec->wVersion != TL_DEVICEABILITY_VERSION) {
        // Its text pointers cannot be trusted: the record is left alone.
        DbgPrintf(1, "device ability record of version %d refused (size %d)", static_cast<int>(rec->wVersion),
                  static_cast<int>(rec->wSize));
        return TL_STATUS_PARAMETER_ERROR;
    }
    if (pMemManager == nullptr) {
        return TL_STATUS_NO_MEMORY;
    }
    CAbilityTexts texts(isNew);
    // Declared outside the try block because the failure path needs the current pointers as well.
    char* slots[kTextCount] = {};
    try {
        if (isNew) {
            rec = static_cast<SCANNERDEVICEABILITY*>(pMemManager->NewMem(sizeof(SCANNERDEVICEABILITY)));
        } else {
            DbgPrintf(3, "device ability record refilled (size %d)", static_cast<int>(rec->wSize));
            // The pointers must be saved before the memset below wipes them; otherwise the old
            // text blocks would be lost.
            ReadSlots(rec, slots);
        }
        std::memset(rec->bData, 0, sizeof rec->bData);
        // Puts the saved pointers back at once, or nulls for a new record, so the record never
        // holds stale pointers while the texts are made.
        WriteSlots(rec, slots);
        rec->wVersion = TL_DEVICEABILITY_VERSION;
        rec->wSize = TL_DEVICEABILITY_SIZE;

        TL_InquiryData_UNION inq;
        if (item->pScanner != nullptr) {
            item->pScanner->GetInquiryData(&inq);
        } else {
            // Without a model object the record is still built, from cleared inquiry data.
            inq.Clear();
        }
        // Texts come before fields because they allocate. If one fails in a refill, the record
        // keeps its version, size and texts, but its other values stay zero.
        FillTexts(texts, slots, inq, item);
        FillFields(rec, inq, item->pScanner);
    } catch (const std::bad_alloc& e) {
        DbgPrintf(1, "memory allocation failed : %s", e.what());
        if (isNew) {
            // The new pointers have not been written to the record yet, so only this list still
            // knows the blocks.
            texts.ReturnMade();
            pMemManager->DeleteMem(rec);
        } else {
            // If the third text fails, slots one and two may already point to new blocks while the
            // rest keep their old ones. Writing all five keeps the record from pointing at
            // returned blocks.
            WriteSlots(rec, slots); // a replaced block is already returned
        }
        return TL_STATUS_NO_MEMORY;
    }
    // Replaced blocks reach the record only here, and a new record is handed to the caller only
    // after that.
    WriteSlots(rec, slots);
    *record = rec;
    return TL_STATUS_OK;
}

void DeleteDeviceAbilityDataBuffer(void* record) {
    if (record == nullptr || pMemManager == nullptr) {
        return;
    }
    auto* rec = static_cast<SCANNERDEVICEABILITY*>(record);
    // For another version the pointer fields are not read, and only the record's own block is
    // returned.
    if (rec->wVersion == TL_DEVICEABILITY_VERSION) {
        pMemManager->DeleteMem(rec->pszInquiryText1);
        pMemManager->DeleteMem(rec->pszInquiryText2);
        pMemManager->DeleteMem(rec->pszInquiryText3);
        pMemManager->DeleteMem(rec->pszInterface);
        pMemManager->DeleteMem(rec->pszInterface2);
    }
    // The record goes last, since the text pointers are read out of it.
    pMemManager->DeleteMem(rec);
}

TL_API long TLGetDeviceAbility(uint32_t /*dwCallerValue*/, uint32_t* phDevice, void** ppAbility) {
    return TlDeviceCall("TLGetDeviceAbility", phDevice, [&](CScannerManagerScannerItem* item) -> long {
        // A null ppAbility is answered by the called function with the parameter error. Passing
        // back a record from an earlier call refills it in place.
        return Inquiry2ToScannerDeviceAbility200(item, ppAbility);
    });
}
