// The calibration step of the device-read thread's preparation: the device
// scans its calibration strip, the driver reduces every sensor column to a
// robust mean and sends back the gain that brings the column to the
// device's target level.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>

#include "CScanner.h"
#include "CScannerManagerScannerItem.h"
#include "IoFields.h"
#include "ScanDataTypes.h"
#include "ScanInitial.h"
#include "dbg.h"
#include "tlstatus.h"

namespace {

constexpr u32 kInfoWidth = 4;       // u16: pixels per calibration line
constexpr u32 kInfoSampleBytes = 6; // 1 or 2
constexpr u32 kInfoLines = 7;       // lines of calibration data
constexpr u32 kInfoState = 8;       // 3: the device needs no calibration
constexpr u32 kInfoFlags = 9;
constexpr u32 kInfoTargets = 13; // three u16 targets, red, green, blue
constexpr u8 kNoCalibrationNeeded = 3;
constexpr u8 kFlagChannelBlocks = 0x01; // colour gains go one channel a block
constexpr u8 kFlagColour = 0x08;        // colour calibration (models with feature 25)
constexpr u8 kFlagUndefinedTable = 0x10;
constexpr u32 kSampleOffset = 5; // the samples start at byte 5 of the data read
constexpr u32 kRawDumpLevel = 2;
constexpr u32 kDumpHeaderSize = 44;

// Deletes the file first, so a repeated calibration does not append to an older dump.
void DumpFile(const char* name, const u8* data, u32 n) {
    DeleteDebugRawFile(name);
    AppendDebugRawFile(name, data, n);
}

// A 44-byte header beginning with "CALI", then the bytes.
void DumpWithHeader(const char* name, const u8* data, u32 n) {
    u8 header[kDumpHeaderSize] = {'C', 'A', 'L', 'I'};
    DeleteDebugRawFile(name);
    AppendDebugRawFile(name, header, sizeof header);
    AppendDebugRawFile(name, data, n);
}

} // namespace

// Two partial selection passes move the values to be left out to the front, then the rest is
// averaged. With n = 10, k is 3 and h is 1: the smallest of the first nine goes to index 0, the
// two largest of those remaining go to 1 and 2, and indexes 3 to 9 are averaged. For n of 1 to 3,
// k is 0 and the result is the plain mean.
u16 BubbleSort(u16* values, u8 n) {
    if (n == 0) {
        return 0;
    }
    const i16 k = static_cast<i16>((static_cast<int>(n) - 1) / 3);
    const i16 h = static_cast<i16>(k / 2);
    for (int p = 0; p < h; ++p) {
        for (int j = p + 1; j <= n - 2; ++j) {
            if (values[j] < values[p]) {
                const u16 t = values[p];
                values[p] = values[j];
                values[j] = t;
            }
        }
    }
    for (int q = h; q < k; ++q) {
        for (int j = q + 1; j <= n - 2; ++j) {
            if (values[j] > values[q]) {
                const u16 t = values[q];
                values[q] = values[j];
                values[j] = t;
            }
        }
    }
    if (k >= n) {
        return 0;
    }
    u32 sum = 0;
    for (int i = k; i < n; ++i) {
        sum += values[i];
    }
    return static_cast<u16>(sum / static_cast<u32>(n - k));
}

u16 CalibrationGain(u16 target, u16 mean) {
    const u32 scaled = static_cast<u32>(target) << 22; // the product keeps 32 bits
    const u32 gain = scaled / (mean != 0 ? mean : 1u);
    // The limits are applied before the cut to 16 bits. Target 512 and mean 32768 give 65536,
    // which would be cut to 0 but becomes 0xFFFF; a mean of 40000 gives 53687, which stays.
    return static_cast<u16>(gain < 0x4000 ? 0x4000 : gain > 0xFFFF ? 0xFFFF : gain);
}

bool DoCalibration(CScannerManagerScannerItem* item, const SCANPARAMETER_UNION* /*param*/, i32* failure) {
    DbgPrintf(1, "=>DoCalibration");
    IoObject* io = item->pIoObject;
    CScanner* model = item->pScanner;
    // Refusals go through here to set *failure; failed transfers return without it and leave
    // *failure untouched.
    auto fail = [&](const char* why, i32 code) {
        DbgPrintf(1, "DoCalibration: %s", why);
        *failure = code;
        DbgPrintf(1, "<=DoCalibration ret=%d", 0);
        return false;
    };
    u8 info[kCalibrationInfoSize] = {};
    if (!io->Read(info, sizeof info, kDataTypeCalibrationInfo)) {
        DbgPrintf(1, "<=DoCalibration ret=%d", 0);
        return false;
    }
    // Tested before the other fields, so a device in this state passes whatever they hold.
    if (info[kInfoState] == kNoCalibrationNeeded) {
        DbgPrintf(1, "=>There is no need to do calibration.");
        DbgPrintf(1, "<=DoCalibration ret=%d", 1);
        return true;
    }
    SCANPARAMETER_UNION dev;
    model->GetNewScanParameter(&dev);
    const u32 w = GetBE16(info + kInfoWidth);
    const u32 bps = info[kInfoSampleBytes];
    const u32 l = info[kInfoLines];
    const u8 flags = info[kInfoFlags];
    // A scan that is not in colour can still be calibrated on colour samples: when ColorFilter is
    // 0 and the model has the feature, or has the flag feature and the device sets the flag bit.
    const bool colour =
        dev.ScanMode == TL_COLOUR_COLOUR ||
        (model->GetFeature(DF_COLOR_CALIBRATION) && dev.ColorFilter == 0) ||
        (!model->GetFeature(DF_COLOR_CALIBRATION) && model->GetFeature(DF_COLOR_CALIBRATION_BY_FLAG) &&
         dev.ColorFilter == 0 && (flags & kFlagColour) != 0);
    // A colour line holds three samples a pixel, so l of 24 gives 8 lines of 3 x w columns. An l
    // of 1 or 2 gives 0 lines and is refused below.
    const u32 lines = colour ? l / 3 : l;
    const u32 columns = colour ? 3 * w : w;
    // Every gain sent must come from the device's samples: a block that
    // gives no samples, samples of another width, or asks for a table the
    // driver does not prepare fails the calibration instead.
    if (w == 0 || lines == 0 || (bps != 1 && bps != 2)) {
        return fail("the calibration information describes no samples", TL_STATUS_CALIBRATION_FAILED);
    }
    if ((flags & kFlagUndefinedTable) != 0 && (flags & kFlagChannelBlocks) == 0) {
        return fail("the calibration information asks for a gain table of no known form",
                    TL_STATUS_CALIBRATION_FAILED);
    }
    const u16 red = GetBE16(info + kInfoTargets);
    if (colour && red == 0) {
        return fail("a colour calibration without a red target", TL_STATUS_CALIBRATION_FAILED);
    }
    // No overflow in 32 bits: bps is 1 or 2, l comes from one byte and w from two, so the product
    // is at most 2 x 255 x 65535.
    const u32 size = bps * l * w;
    const u32 sendSize = 2 * w + 7;
    std::unique_ptr<u8[]> data(new (std::nothrow) u8[size + kSampleOffset]);
    std::unique_ptr<u16[]> column(new (std::nothrow) u16[lines + 100]);
    std::unique_ptr<u16[]> means(new (std::nothrow) u16[columns + 100]);
    std::unique_ptr<u16[]> gains(new (std::nothrow) u16[columns + 100]());
    std::unique_ptr<u8[]> send(new (std::nothrow) u8[sendSize]);
    if (!data || !column || !means || !gains || !send) {
        return fail("memory for the calibration cannot be had", TL_STATUS_NO_MEMORY);
    }
    DbgPrintf(1, "Calibration data");
    if (!io->Read(data.get(), size + kSampleOffset,
                  colour ? kDataTypeCalibrationColour : kDataTypeCalibrationGrey)) {
        DbgPrintf(1, "<=DoCalibration ret=%d", 0);
        return false;
    }
    const u8* samples = data.get() + kSampleOffset;
    if (gdwDebugLevel >= kRawDumpLevel) {
        char text[96];
        const int n = std::snprintf(text, sizeof text,
                                    "CaliRaw\nbyte per pixel = %u\nWidth = %u\nLength = %u\n", bps, w, l);
        DumpFile("CaliRaw.txt", reinterpret_cast<const u8*>(text), static_cast<u32>(n));
        DumpFile("Cali.Raw", samples, size);
        DumpWithHeader("CaliH.Raw", samples, size);
    }
    for (u32 c = 0; c < columns; ++c) {
        for (u32 y = 0; y < lines; ++y) {
            const u8* s = samples + c * bps + u64{y} * bps * columns;
            // Two-byte samples come low byte first, unlike the big-endian information block.
            // One-byte samples become the high byte, 0x80 giving 0x8000, so both share one scale.
            column[y] = bps == 2 ? static_cast<u16>(s[0] | (s[1] << 8)) : static_cast<u16>(s[0] << 8);
        }
        // The line count fits u8 because l is one byte. The reordering does no harm, as the buffer
        // is refilled for the next sensor column.
        const u16 mean = BubbleSort(column.get(), static_cast<u8>(lines));
        means[c] = mean != 0 ? mean : 1;
    }
    if (colour) {
        for (u32 c = 0; c < columns; ++c) {
            const u32 channel = c % 3;
            // Turns interleaved columns into one run per channel: with w = 100, column 4 is green
            // of pixel 1 and goes to entry 101.
            gains[channel * w + c / 3] =
                CalibrationGain(GetBE16(info + kInfoTargets + 2 * channel), means[c]);
        }
    } else {
        // ColorFilter 1 takes the red target and 3 the blue one; other values, 0 included, take
        // green.
        const u32 channel = dev.ColorFilter == 1 ? 0 : dev.ColorFilter == 3 ? 2 : 1;
        const u16 target = GetBE16(info + kInfoTargets + 2 * channel);
        for (u32 c = 0; c < columns; ++c) {
            gains[c] = CalibrationGain(target, means[c]);
        }
    }
    DbgPrintf(1, "Calibration send");
    // A grey calibration computes w gains, so the flag alone must not make three blocks: the other
    // two would read beyond them.
    const u32 blocks = colour && (flags & kFlagChannelBlocks) != 0 ? 3 : 1;
    static const char* const kGainDumps[] = {"CaliR.Raw", "CaliG.Raw", "CaliB.Raw"};
    bool ok = true;
    for (u32 b = 0; b < blocks && ok; ++b) {
        u8* block = send.get();
        std::fill(block, block + 7, 0);
        block[6] = static_cast<u8>(sendSize >> 8);
        for (u32 i = 0; i < w; ++i) {
            const u16 g = gains[b * w + i];
            block[7 + 2 * i] = static_cast<u8>(g);
            block[8 + 2 * i] = static_cast<u8>(g >> 8);
        }
        // A failed send ends the loop before the next block; at a nonzero debug level its gains
        // are still dumped.
        ok = io->Send(block, sendSize, kDataTypeGains);
        if (gdwDebugLevel != 0) {
            DumpFile(kGainDumps[b], block + 7, 2 * w);
        }
    }
    if (gdwDebugLevel != 0) {
        DumpWithHeader("CaliF.Raw", reinterpret_cast<const u8*>(gains.get()), 2 * columns);
    }
    DbgPrintf(1, "<=DoCalibration ret=%d", ok ? 1 : 0);
    return ok;
}
