// Device strips for the JFIF writer's tests, made with libjpeg-turbo (linked
// into the tests only): a test picture cut into strips, each compressed as a
// small baseline JPEG with given quantisation tables, and what those strips
// decode to one by one. Plus readers of the files the writer makes.
#pragma once

#include <cstdint>
#include <vector>

#include "imagelib/libjpeg_reference.h"

namespace jfif_test {

using imagelib_test::Bytes;

struct StripFormat {
    int components = 3; // 1 grey, 3 YCbCr (or RGB)
    int h = 1;          // luminance sampling factors
    int v = 1;
    const std::uint8_t* luma = nullptr; // natural order; null: libjpeg-turbo's own
    const std::uint8_t* chroma = nullptr;
    int restartMCUs = 0; // 0: no DRI segment
    bool rgb = false;    // no colour transform: an APP14 segment instead of APP0
};

// One page as a device sends it.
struct Page {
    std::vector<Bytes> strips; // complete JPEG files of stripHeight lines (the last may be shorter)
    Bytes pixels;              // the strips decoded one by one, one after another
};

Page MakePage(int width, int height, int stripHeight, const StripFormat& format, std::uint32_t seed);

// The entropy-coded data of a JPEG file: after its SOS segment, without the EOI.
Bytes EntropyData(const Bytes& jpeg);

// The markers of the file's segments from its SOI up to and including its SOS.
std::vector<std::uint8_t> HeaderMarkers(const Bytes& file);

// The bytes of the index-th segment (from 0) with this marker, from its FF
// on; empty when there is none before the SOS.
Bytes FindSegment(const Bytes& file, std::uint8_t marker, int index = 0);

// The bytes after the file's SOS segment.
Bytes ScanData(const Bytes& file);

} // namespace jfif_test
