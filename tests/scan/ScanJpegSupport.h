// The jobs of device JPEG over the network link: the emulated scanner with
// every scan mode and JPEG tables of step 1 (its JPEG keeps the noise of the
// pattern), the driver's own image library, and the measures the pages are
// held to.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "CModelScanRules.h"
#include "CPixelTrove.h"
#include "ScanJobSupport.h"
#include "TestScannerModel.h"
#include "libjpeg_reference.h"

namespace scanjpeg {

using scantest::ScanOverNetwork;

inline constexpr u32 kPixels = 800;
inline constexpr u32 kLines = 600;

// The luma of R, G, B pixels (BT.601); grey pages as they are. The sheets'
// pattern is noise, whose colour a subsampled JPEG cannot keep: pages are
// compared by their luma.
inline std::vector<double> Luma(const std::vector<u8>& pixels, int components) {
    std::vector<double> y;
    if (components == 1) {
        y.assign(pixels.begin(), pixels.end());
        return y;
    }
    for (std::size_t i = 0; i + 2 < pixels.size(); i += 3) {
        y.push_back(0.299 * pixels[i] + 0.587 * pixels[i + 1] + 0.114 * pixels[i + 2]);
    }
    return y;
}

inline double Psnr(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size() || a.empty()) {
        return 0;
    }
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double d = a[i] - b[i];
        sum += d * d;
    }
    const double mse = sum / static_cast<double>(a.size());
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

class ScanJpeg : public ScanOverNetwork {
protected:
    // The driver's own image library: these jobs decode and encode.
    void SetUp() override {
        ScanOverNetwork::SetUp();
        CPixelTrove::UseLibrary(nullptr);
    }

    void OpenJpeg(u8 duplexMode, bool ownHeaders, std::vector<emu::CEmuSheet> sheets) {
        scanner.Update([&](emu::CEmuState& s) {
            emu::CEmuInquiryBuilder b = emu::CEmuScanner::ScanningInquiryBuilder(s.identity).ScanModes(0xFFFFFF);
            if (ownHeaders) {
                b.Capability(emu::kInquiryJpegOptions, emu::kInquiryJpegOwnHeaders);
            }
            s.inquiry = b.Build();
            s.bDuplexMode = duplexMode;
            // Steps of 1: the device's JPEG keeps the noise of the pattern.
            std::fill(s.jpegTables.begin() + 4, s.jpegTables.end(), 1);
        });
        Open(std::move(sheets));
    }

    // One job of the given pages, each of which must succeed.
    void ScanJob(SCANPARAMETER_UNION p, u32 pages, u32 blockSize = 0) {
        ASSERT_EQ(TLStartJob(0, &hDevice), 0);
        ASSERT_EQ(TLSetParameter(0, &hDevice, &p), 0);
        for (u32 k = 0; k < pages; ++k) {
            ASSERT_EQ(ScanPage(blockSize), 0) << "page " << k + 1;
            EXPECT_EQ(TLStopScan(0, &hDevice, 0), 0) << "page " << k + 1;
        }
        EXPECT_EQ(TLStopJob(0, &hDevice), 0);
    }
};

// A model that takes device JPEG as a transport: the host asks for raw
// colour or grey, the device sends JPEG (4:2:2 colour) and the driver
// decodes it for the host.
inline constexpr u16 kKept600[] = {600};
inline const CModelScanRules kJpegTransport = {
    .KeptXRes = kKept600, .Snaps = {}, .dwJPEGColourMode = kDeviceJpegColourH2V1};

} // namespace scanjpeg
