// The colour matrix and the gamma tables the device-read thread loads into
// the scanner before a job's first page (and again on later pages when the
// model or the device asks for it).
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "CScanner.h"
#include "CScannerManagerScannerItem.h"
#include "ScanDataTypes.h"
#include "ScanInitial.h"
#include "TLDrvByteOrder.h"
#include "dbg.h"
#include "tlstatus.h"

namespace {

constexpr u32 kMatrixWords = 9;
constexpr u16 kMatrixNegative = 0x1000;
constexpr u32 kMaxGammaSends = 3;

u32 FormatOf(u32 scanMode) {
    return scanMode >> TL_SCANMODE_FORMAT_SHIFT;
}

struct GammaSend {
    u8 bChannel; // the device's channel number
    u32 dwTable; // the source table of pGammaTable
};

} // namespace

u16 ConvertDoubleToColorMatrixWord(double x) {
    const double a = std::fabs(x);
    const u32 whole = static_cast<u32>(std::floor(a)) & 3u;
    const u32 thousandths = static_cast<u32>(std::fmod(a, 1.0) * 1000.0);
    u16 word = static_cast<u16>((whole << 10) | (thousandths & 0x3FFu));
    if (x < 0) {
        word |= kMatrixNegative;
    }
    return DeviceToHostWORD(word);
}

bool DoSendYCCMatrix(CScannerManagerScannerItem* item) {
    SCANPARAMETER_UNION dev;
    item->pScanner->GetNewScanParameter(&dev);
    const double wr = item->dGrayWeight[0];
    const double wg = item->dGrayWeight[1];
    const double wb = item->dGrayWeight[2];
    double m[kMatrixWords] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const u32 format = FormatOf(dev.ScanMode);
    if (format == TL_FORMAT_YCC422 || format == TL_FORMAT_YCC420) {
        const double rows[kMatrixWords] = {
            wr,          wg,          wb,          (1 - wr) / 1.402, -wg / 1.402,
            -wb / 1.402, -wr / 1.772, -wg / 1.772, (1 - wb) / 1.772};
        std::memcpy(m, rows, sizeof m);
    } else if (dev.ScanMode != TL_COLOUR_COLOUR && dev.ColorFilter == 0) {
        // The device makes grey in all three channels.
        const double rows[kMatrixWords] = {wr, wg, wb, wr, wg, wb, wr, wg, wb};
        std::memcpy(m, rows, sizeof m);
    }
    u8 block[kColourMatrixBlockSize];
    for (u32 i = 0; i < kMatrixWords; ++i) {
        const u16 word = ConvertDoubleToColorMatrixWord(m[i]); // already in device order
        std::memcpy(block + 2 * i, &word, sizeof word);
    }
    return item->pIoObject->Send(block, sizeof block, kDataTypeColourMatrix);
}

bool DoSendGammaTable(CScannerManagerScannerItem* item, i32* failure) {
    CScanner* model = item->pScanner;
    SCANPARAMETER_UNION dev;
    model->GetNewScanParameter(&dev);
    const u32 n = item->wGammaTableSize / 4u;
    if (item->pGammaTable == nullptr || n == 0) {
        DbgPrintf(1, "DoSendGammaTable: the device has no gamma tables");
        *failure = TL_STATUS_SYSTEM_ERROR;
        return false;
    }
    const u32 format = FormatOf(dev.ScanMode);
    const bool ycc = format == TL_FORMAT_YCC422 || format == TL_FORMAT_YCC420;
    const bool colour = (dev.ScanMode & ~(1u << 26)) == TL_COLOUR_COLOUR || ycc ||
                        dev.ScanMode == 0x03000004 || dev.ScanMode == 0x05000004 || dev.ColorFilter == 0;
    // A colour filter names the source table; pGammaTable holds eight
    // (four per head), so a host value beyond them reads as the green
    // filter instead of past the tables' end.
    u32 filter = dev.ColorFilter;
    if (filter >= 8) {
        DbgPrintf(1, "DoSendGammaTable: colour filter %d has no table, green taken", filter);
        filter = 2;
    }
    GammaSend sends[kMaxGammaSends];
    u32 count = 0;
    auto add = [&](u32 channel, u32 table) { sends[count++] = {static_cast<u8>(channel), table}; };
    if (ycc && model->GetFeature(DF_YCC_GAMMA_TABLE4)) {
        add(0, 4), add(1, 4), add(2, 4);
    } else if (model->GetFeature(DF_GAMMA_TABLE4)) {
        if (colour) {
            add(0, 4), add(1, 4), add(2, 4);
        } else {
            add(filter - 1, 4);
        }
    } else if (colour) {
        add(0, 1), add(1, 2), add(2, 3);
    } else if (model->GetFeature(DF_COLOR_DROP)) {
        add(0, filter), add(1, filter), add(2, filter);
    } else {
        add(filter - 1, filter);
    }
    std::unique_ptr<u8[]> block(new (std::nothrow) u8[n + kGammaBlockHeaderSize]);
    if (!block) {
        *failure = TL_STATUS_NO_MEMORY;
        return false;
    }
    bool ok = true;
    for (u32 k = 0; k < count && ok; ++k) {
        u8* b = block.get();
        std::memset(b, 0, kGammaBlockHeaderSize);
        b[2] = 1;
        const u32 length = n + kGammaBlockHeaderSize;
        b[3] = static_cast<u8>(length >> 8);
        b[4] = static_cast<u8>(length);
        b[6] = sends[k].bChannel;
        b[7] = static_cast<u8>(kGammaBlockHeaderSize);
        u8* table = b + kGammaBlockHeaderSize;
        std::memcpy(table, item->pGammaTable + sends[k].dwTable * n, n);
        model->AdjustSendingGammaTable(table, static_cast<u8>(sends[k].dwTable), n, &dev);
        if (model->GetFeature(DF_GAMMA_COMPLEMENT)) {
            for (u32 i = 0; i < n; ++i) {
                table[i] = static_cast<u8>(255 - table[i]);
            }
        }
        ok = item->pIoObject->Send(b, length, kDataTypeGamma);
    }
    return ok;
}

bool IsInvertScan(CScannerManagerScannerItem* /*item*/) {
    DbgPrintf(1, "IsInvertScan: no inverted scan");
    return false;
}

void DoInvertGammaTable(CScannerManagerScannerItem* item) {
    if (item->pGammaTable == nullptr) {
        return;
    }
    // High nibble of inquiry byte 120: 0 one-byte entries, 1 two-byte
    // entries whose second byte carries the value.
    const bool twoByte = (item->pScanner->InquiryData.GetByte(kInqGammaOptions) >> 4) == 1;
    const u32 total = 2u * item->wGammaTableSize; // both heads' blocks
    for (u32 i = twoByte ? 1 : 0; i < total; i += twoByte ? 2 : 1) {
        item->pGammaTable[i] = static_cast<u8>(255 - item->pGammaTable[i]);
    }
}
