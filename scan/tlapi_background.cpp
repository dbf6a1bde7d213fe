/*
 * Reads a strip of image data from the device, converts it to the host's format and derives
 * padding colours from it. GetBackgroundToBuffer works out the strip's size for device and host
 * and skips the read when the item's stored strip still fits. Otherwise it reads, splits the
 * sides, runs them through their stage chains and stores the rear area directly after the front
 * one. CountingPaddingValues averages those areas or looks the colours up in the gamma table, so
 * it has to run after the capture. Both share the buffer, sizes and flags kept in the device item.
 */
#include "tlapi_background.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "CImageProcess.h"
#include "CScanner.h"
#include "CScannerManagerScannerItem.h"
#include "DumpImageProcessVariables.h"
#include "ScanDataTypes.h"
#include "dbg.h"

namespace {

constexpr u32 kDumpLevel = 3;

// These modes get no background capture, and their padding value is looked up in the gamma table
// instead.
bool LineArtLike(u32 scanMode) {
    return scanMode == TL_COLOUR_LINEART || scanMode == TL_COLOUR_HALFTONE ||
           scanMode == TL_COLOUR_LINEART_DYNAMIC || scanMode == TL_COLOUR_ERROR_DIFFUSION;
}

// The stage chain of a background side; null without stages. Throws
// nothing: a chain that cannot be built is reported through ok.
std::unique_ptr<CImageProcess> BackgroundChain(CScanner* model, u32 kind, const char* log, bool* ok) {
    u32 count = 0;
    CImageProcess_InitializeParameter* list = nullptr;
    model->GetImageProcessVariable(kind, &count, &list);
    // Null with ok untouched means there is nothing to run; null with ok false means the build
    // failed. Callers have to test ok, not the pointer.
    if (count == 0) {
        return nullptr;
    }
    DbgPrintf(1, log, static_cast<int>(count));
    DumpImageProcessVariables(1, count, list);
    std::unique_ptr<CImageProcess> chain(new (std::nothrow) CImageProcess());
    if (!chain || !chain->Initialize(count, list)) {
        *ok = false;
        return nullptr;
    }
    return chain;
}

// Runs one side's data through its chain (or copies it) into its area, at
// most the area's bytes.
bool StoreSide(CImageProcess* chain, u8* data, u32 size, u8* area, u32 areaBytes) {
    // Without a chain these defaults make the copy below take the raw data; a chain replaces both
    // with its own output.
    u8* out = data;
    u32 outSize = size;
    if (chain != nullptr && !chain->Process(data, size, &out, &outSize)) {
        return false;
    }
    std::memcpy(area, out, std::min(outSize, areaBytes));
    return true;
}

// Splits data alternating in units (front first) into two halves, front
// then rear, of total bytes.
void Deinterleave(const u8* data, u32 total, u32 unit, u8* out) {
    // With 16 bytes in units of 4, half is 8: bytes 0-3 go to offset 0, 4-7 to 8, 8-11 to 4 and
    // 12-15 to 12. The last unit may be short, and what no longer fits its half is dropped, so
    // neither side runs into the other. A zero unit copies nothing.
    const u32 half = total / 2;
    u32 front = 0;
    u32 rear = 0;
    bool toFront = true;
    for (u32 at = 0; at < total && unit != 0;) {
        const u32 n = std::min(unit, total - at);
        u32& pos = toFront ? front : rear;
        const u32 base = toFront ? 0 : half;
        const u32 room = (toFront ? half : total - half) - pos;
        std::memcpy(out + base + pos, data + at, std::min(n, room));
        pos += std::min(n, room);
        at += n;
        toFront = !toFront;
    }
}

} // namespace

bool ScanBackgroundToBuffer(CScannerManagerScannerItem* /*item*/) {
    return true;
}

bool GetBackgroundToBuffer(CScannerManagerScannerItem* item) {
    CScanner* model = item->pScanner;
    SCANPARAMETER_UNION ap;
    SCANPARAMETER_UNION dev;
    model->GetAPScanParameter(&ap);
    model->GetNewScanParameter(&dev);
    const u32 lines = dev.byBackgroundLines;
    // The width is cut to a multiple of the boundary, which is at least 1 to keep the division
    // defined: 2550 pixels on a boundary of 16 give 159 * 16 = 2544, or 7632 bytes per device line
    // at 24 bits. The host line keeps its full width.
    const u32 boundary = std::max<u32>(1, CScanner::GetPixelBoundaryFWSide(item, &dev));
    const u32 w = static_cast<u32>(dev.PixelNum) / boundary * boundary;
    const u64 deviceLine = (u64{dev.BitsPerPixel} * w) >> 3;
    const u64 hostLine = (u64{ap.BitsPerPixel} * static_cast<u32>(ap.PixelNum)) >> 3;
    const u64 d64 = deviceLine * lines;
    const u64 h64 = hostLine * lines;
    // The limit keeps the doubling for two sides, and the extra byte of the read buffer, within 32
    // bits. This return comes before anything in the item has changed.
    if (d64 > 0x7FFFFFFF || h64 > 0x7FFFFFFF) {
        DbgPrintf(1, "GetBackgroundToBuffer: background of %llu bytes is not captured",
                  static_cast<unsigned long long>(std::max(d64, h64)));
        return true;
    }
    const u32 d = static_cast<u32>(d64);
    const u32 h = static_cast<u32>(h64);
    item->dwBackgroundAreaBytes = h;
    const i32 key[kBackgroundKeyCount] = {ap.XRes, static_cast<i32>(ap.ScanMode), ap.ScanMethod,
                                          ap.byBackgroundLines};
    const bool duplexHost = ap.ScanMethod == TL_METHOD_FEEDER_DUPLEX;
    // The key is stored after a failed attempt too. Only a real capture clears the recapture flag,
    // so after a failed read the key matches but the flag still forces a new one.
    auto finish = [&](bool captured) {
        if (captured) {
            item->dwBackgroundRecapture = 0;
        }
        std::memcpy(item->BackgroundCaptureKey, key, sizeof key);
        item->blBackgroundStale = 0;
        return true;
    };

    if (item->pBackgroundBuffer != nullptr && std::memcmp(item->BackgroundCaptureKey, key, sizeof key) == 0 &&
        item->dwBackgroundPixelNum == static_cast<u32>(ap.PixelNum) && item->blBackgroundStale == 0 &&
        item->dwBackgroundRecapture == 0) {
        return finish(false);
    }
    item->dwBackgroundPixelNum = static_cast<u32>(ap.PixelNum);
    // The older buffer is kept here. The scan mode and line count are in the key that finish
    // stores, so a later job that needs a background does not match and captures anew.
    if (h == 0 || LineArtLike(ap.ScanMode)) {
        return finish(false);
    }

    delete[] item->pBackgroundBuffer;
    item->pRearBackgroundArea = nullptr;
    item->pBackgroundBuffer = new (std::nothrow) u8[duplexHost ? 2 * u64{h} : h]();
    if (item->pBackgroundBuffer == nullptr) {
        item->dwBackgroundAreaBytes = 0;
        return finish(false);
    }
    item->pRearBackgroundArea = duplexHost ? item->pBackgroundBuffer + h : nullptr;
    auto failed = [&] {
        std::memset(item->pBackgroundBuffer, 0, duplexHost ? 2 * u64{h} : h);
        item->dwBackgroundRecapture = 1;
        return finish(false);
    };

    // How the device delivers the two sides of a duplex scan.
    bool twoReads = false;
    u32 interleave = 0;
    u32 total = d;
    // In the two-read modes front and rear arrive as whole blocks, one read each. The interleaved
    // modes deliver both sides in one read that Deinterleave splits. With an unlisted mode the
    // total stays at one side.
    if (dev.ScanMethod == TL_METHOD_FEEDER_DUPLEX) {
        switch (model->GetDuplexMode()) {
        case 0:
        case 4:
        case 7:
            twoReads = true;
            total = 2 * d;
            break;
        case 2:
        case 3:
        case 5:
            interleave = static_cast<u32>((u64{dev.BitsPerPixel} * lines * w) >> 3);
            total = 2 * d;
            break;
        case 1: {
            u8 flag = 0;
            u32 value = 0;
            model->GetDeMuxDuplexInformation(&flag, &value);
            // With a flag of 1 the value counts lines: 2 lines of 7632 bytes give a unit of 15264
            // bytes. Otherwise it is already a number of bytes.
            interleave = flag == 1 ? static_cast<u32>(value * deviceLine) : value;
            total = 2 * d;
            break;
        }
        default:
            break;
        }
    }
    if (interleave == 0 && total == 2 * d && !twoReads) {
        // A zero unit cannot split the sides: the rear is left as read.
        DbgPrintf(1, "GetBackgroundToBuffer: no interleave unit, sides not split");
    }

    bool ok = true;
    std::unique_ptr<CImageProcess> frontChain = BackgroundChain(
        model, kStageListBackgroundFront, "Background Front Page Image Process Count = %i", &ok);
    std::unique_ptr<CImageProcess> rearChain;
    if (ok && duplexHost) {
        rearChain = BackgroundChain(model, kStageListBackgroundRear,
                                    "Background Rear Page Image Process Count = %i", &ok);
    }
    if (!ok) {
        return failed();
    }
    std::unique_ptr<u8[]> data(new (std::nothrow) u8[total + 1]);
    std::unique_ptr<u8[]> split(interleave != 0 ? new (std::nothrow) u8[total + 1] : nullptr);
    if (!data || (interleave != 0 && !split)) {
        delete[] item->pBackgroundBuffer;
        item->pBackgroundBuffer = nullptr;
        item->pRearBackgroundArea = nullptr;
        item->dwBackgroundAreaBytes = 0;
        return finish(false);
    }
    IoObject* io = item->pIoObject;
    bool read = io->Read(data.get(), twoReads ? d : total, kDataTypeBackground);
    if (read && twoReads) {
        read = io->Read(data.get() + d, d, kDataTypeBackground);
    }
    if (!read) {
        return failed();
    }
    if (gdwDebugLevel >= kDumpLevel) {
        AppendDebugRawFile("ReadBackground_Front.raw", data.get(), d);
        if (total > d) {
            AppendDebugRawFile("ReadBackground_Rear.raw", data.get() + d, total - d);
        }
    }
    u8* sides = data.get();
    if (interleave != 0) {
        Deinterleave(data.get(), total, interleave, split.get());
        sides = split.get();
    }
    // The device may scan both sides although the host wants just the rear. The host then has a
    // single area, so the rear half goes through the front chain into that first area and the
    // front half is dropped.
    const bool rearOnly = dev.ScanMethod == TL_METHOD_FEEDER_DUPLEX && ap.ScanMethod == TL_METHOD_FEEDER_REAR;
    const u32 sideBytes = total > d ? total / 2 : total;
    if (rearOnly && total > d) {
        ok = StoreSide(frontChain.get(), sides + sideBytes, total - sideBytes, item->pBackgroundBuffer, h);
    } else {
        ok = StoreSide(frontChain.get(), sides, sideBytes, item->pBackgroundBuffer, h);
        if (ok && duplexHost && total > d) {
            ok = StoreSide(rearChain.get(), sides + sideBytes, total - sideBytes, item->pRearBackgroundArea,
                           h);
        }
    }
    if (!ok) {
        return failed();
    }
    return finish(true);
}

bool CountingPaddingValues(CScannerManagerScannerItem* item) {
    CScanner* model = item->pScanner;
    SCANPARAMETER_UNION ap;
    SCANPARAMETER_UNION dev;
    model->GetAPScanParameter(&ap);
    model->GetNewScanParameter(&dev);
    const u32 m = ap.ScanMode;
    const u32 format = m >> TL_SCANMODE_FORMAT_SHIFT;
    const u32 l = item->dwBackgroundPixelNum;
    // The middle half of a plane is averaged; a plane of fewer than two
    // pixels has none, and the values then come from the gamma tables.
    if (!LineArtLike(m) && ap.Compression == 0 && item->pBackgroundBuffer != nullptr && l >= 2) {
        const u32 sides = ap.ScanMethod == TL_METHOD_FEEDER_DUPLEX ? 2 : 1;
        const u32 channels =
            m == TL_COLOUR_GREY || format == TL_FORMAT_YCC422 || format == TL_FORMAT_YCC420 ? 1 : 3;
        const u32 area = item->dwBackgroundAreaBytes;
        for (u32 s = 0; s < sides; ++s) {
            for (u32 c = 0; c < channels; ++c) {
                u64 sum = 0;
                for (u32 i = l / 4; i < l - l / 4; ++i) {
                    // The planes of a side follow each other in its area: side 1, channel 2, pixel
                    // i lies at area + 2 * l + i. A position past the end of the buffer adds zero
                    // instead of being read.
                    const u64 at = u64{s} * area + u64{c} * l + i;
                    sum += at < u64{area} * sides ? item->pBackgroundBuffer[at] : 0;
                }
                item->bPaddingValue[3 * s + c] = static_cast<u8>(sum / (l / 2));
            }
        }
        // The rear strip was stored in the first area, so its averages sit in the front entries
        // and are copied to the rear ones.
        if (dev.ScanMethod == TL_METHOD_FEEDER_DUPLEX && ap.ScanMethod == TL_METHOD_FEEDER_REAR) {
            std::memcpy(item->bPaddingValue + 3, item->bPaddingValue, 3);
        }
        return true;
    }
    const u8* g = item->pGammaTable;
    const u32 n = item->wGammaTableSize / 4u;
    if (g == nullptr || n == 0) {
        return true;
    }
    const u32 v = n == 256 ? 220 : 440;
    const u32 filter = ap.ColorFilter < 8 ? ap.ColorFilter : 2;
    // Filter 0 mixes the three colour tables with weights 1, 3 and 2: entries of 200, 210 and 220
    // give (200 + 630 + 440) / 6 = 211. Another filter takes the entry of its own table.
    const u32 grey = filter == 0 ? (g[n + v] + 3u * g[2 * n + v] + 2u * g[3 * n + v]) / 6 : g[filter * n + v];
    u8* p = item->bPaddingValue;
    switch (m) {
    case TL_COLOUR_LINEART:
    case TL_COLOUR_HALFTONE:
    case TL_COLOUR_LINEART_DYNAMIC:
    case TL_COLOUR_ERROR_DIFFUSION: {
        // A grey of 211 gives 0, or 0xFF on a model with the invert feature.
        u8 value = grey <= 128 ? 0xFF : 0;
        if (model->GetFeature(DF_LINEART_PADDING_INVERT)) {
            value = static_cast<u8>(~value);
        }
        p[0] = value;
        break;
    }
    case TL_COLOUR_GREY:
        p[0] = static_cast<u8>(grey);
        break;
    case TL_COLOUR_COLOUR:
        p[0] = g[n + 220];
        p[1] = g[2 * n + 220];
        p[2] = g[3 * n + 220];
        break;
    case TL_COLOUR_INFRARED:
        p[0] = static_cast<u8>(grey);
        p[1] = 0x80;
        p[2] = 0x80;
        break;
    default:
        p[0] = p[1] = p[2] = 0;
        break;
    }
    // The gamma table path does not tell the sides apart, so the rear entries repeat the front
    // ones.
    std::memcpy(p + 3, p, 3);
    return true;
}
