// What the scan-engine fuzz targets share: the inquiry record of a device
// that takes every mode, method and eject direction at 50 to 600 dpi over an
// 8.5 x 14 inch area, so that the host's records get past the device's
// limits into the code behind them.
#pragma once

#include <vector>

#include "TL_InquiryData.h"
#include "emulator/CEmuInquiryBuilder.h"

namespace fuzzscan {

inline std::vector<u8> BroadInquiry() {
    return emu::CEmuInquiryBuilder()
        .BaseResolution(300)
        .AreaExtents({0, 0, 2550, 4200, 2550, 4200})
        .ScanModes(0x1FFFF)
        .ScanMethods(0xFF)
        .ExtraModes(0x3000)
        .Resolutions(600, 600, 600, 50)
        .PixelBoundaries({1, 1, 1, 1, 1, 1, 0, 0})
        .LineBoundaries({1, 1, 1, 1, 1, 1, 1, 1})
        .HalftoneList({1, 2, 3})
        .Capability(kInqDeviceOptions, 0x04)
        .Capability(kInqEjectDirections, 0x7F)
        .Capability(kInqYccBits, 0xC0)
        .Build();
}

} // namespace fuzzscan
