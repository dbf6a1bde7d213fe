// Helpers of the device-side parameter and window tests: an inquiry record
// with chosen boundary bytes and scan-mode bits, and a host scan record.
#pragma once

#include <array>
#include <cstring>
#include <vector>

#include "CScanner.h"
#include "TL_InquiryData.h"
#include "emulator/CEmuInquiryBuilder.h"
#include "tlscan.h"

namespace scanparams {

// Distinct boundary bytes, so that a look-up of the wrong byte shows.
// Pixel boundaries (bytes 70-75): line art, grey 8, colour, halftone, error
// diffusion, grey 4. Line boundaries (bytes 112-119): the same six, then
// device JPEG grey and device JPEG colour.
inline constexpr std::array<u8, 6> kPixelBytes = {3, 5, 7, 11, 13, 17};
inline constexpr std::array<u8, 8> kLineBytes = {2, 4, 6, 8, 10, 12, 14, 16};

struct InquiryBoundaries {
    std::array<u8, 6> pixel = kPixelBytes;
    std::array<u8, 8> line = kLineBytes;
    u32 dwScanModeBits = 0; // bytes 51-53
};

inline bool StoreInquiry(CScanner& model, const InquiryBoundaries& b) {
    std::array<u8, 8> pixel{};
    std::memcpy(pixel.data(), b.pixel.data(), b.pixel.size());
    std::vector<u8> r = emu::CEmuInquiryBuilder()
                            .ScanModes(b.dwScanModeBits)
                            .PixelBoundaries(pixel)
                            .LineBoundaries(b.line)
                            .Build();
    return model.SetInquiryData(r.data(), static_cast<u32>(r.size()));
}

// A host record of a 300-dpi, 8.5 x 11 inch raw colour scan on the front
// feeder: consistent counts, version 200.
inline SCANPARAMETER_UNION HostRecord() {
    SCANPARAMETER_UNION p;
    std::memset(&p, 0, sizeof p);
    p.Version = TL_RECORD_VERSION;
    p.Size = TL_SCANPARAMETER_SIZE;
    p.BaseRes = 300;
    p.Width = 2550;
    p.Length = 3300;
    p.XRes = 300;
    p.YRes = 300;
    p.PixelNum = 2550;
    p.LineNum = 3300;
    p.BitsPerPixel = 24;
    p.BytesPerLine = 2550 * 3;
    p.ScanMode = TL_COLOUR_COLOUR;
    p.ScanMethod = TL_METHOD_FEEDER_FRONT;
    return p;
}

// The device-side record after the job-start derivation of the host record.
inline SCANPARAMETER_UNION Derive(CScanner& model, const SCANPARAMETER_UNION& host) {
    model.SetAPScanParameter(&host);
    model.InitializeNewScanParameter();
    SCANPARAMETER_UNION fw;
    model.GetNewScanParameter(&fw);
    return fw;
}

} // namespace scanparams
