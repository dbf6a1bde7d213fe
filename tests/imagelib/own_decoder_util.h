// Helpers of the own decoder's tests: a band-wise decode through the codec
// interface, the coefficients of a loaded image, and a builder for
// hand-made JPEG streams with a bit writer for their scan data.
#pragma once

#include <cstdint>
#include <vector>

#include "JPGDecoder.h"
#include "JPGJpegLib.h"
#include "libjpeg_reference.h"

namespace imagelib_test {

struct OwnDecode {
    long load = 0;        // PTJPGWriteJFIF
    long result = 0;      // the first band result below 1, else the last band's
    long failedBand = -1; // first line of the band that failed, -1 when none did
    long bits = 0;        // of the frame
    long width = 0;
    long height = 0;
    long bytes = 0; // of the output pixel
    long stride = 0;
    int idAfter = -1; // the id variable after the last call
    Bytes pixels;     // stride x height, padding bytes as filled
};

// Loads jpeg and decodes it in bands of bandLines (0: the whole image in one
// call) into bits-per-pixel output (0: 8 for grey, 24 for colour) of the
// channel-sequence layout seq, lines of stride bytes (0: bytes x width) whose
// unused bytes are pre-filled with fill.
OwnDecode DecodeOwn(const Bytes& jpeg, long bits = 0, long seq = 1, long bandLines = 16, long stride = 0,
                    std::uint8_t fill = 0xA5);

// Tightly packed pixels of an OwnDecode (the padding of each line dropped).
Bytes Packed(const OwnDecode& d);

struct OwnCoefficients {
    long result = 0;
    long failedMCU = -1; // index of the first MCU that could not be decoded
    std::vector<int> blocksWide;
    std::vector<int> blocksHigh;
    std::vector<std::vector<std::int16_t>> blocks; // as RefComponent::coef, one a component
};

// Loads jpeg and decodes every block of its scan with jpgDecodeBlock, MCU
// after MCU, each restart interval from its own chunk.
OwnCoefficients DecodeOwnCoefficients(const Bytes& jpeg);

// MSB-first bit writer for scan data; Finish pads with one-bits and, for
// scan data in a file, stuffs a 00 after every FF (a decoder chunk holds the
// data without stuffing).
class BitWriter {
public:
    void Put(std::uint32_t code, int length);
    Bytes Finish(bool stuffed = true);

private:
    Bytes bytes_;
    std::uint32_t acc_ = 0;
    int bits_ = 0;
};

// Writes JPEG markers and segments.
class JpegBuilder {
public:
    struct Component {
        int id;
        int hv;   // sampling byte: H << 4 | V
        int tq;   // quantisation table
        int tdta; // scan byte: DC table << 4 | AC table
    };

    JpegBuilder& Raw(const Bytes& bytes);
    JpegBuilder& Marker(int code);
    // A segment with its length field and payload.
    JpegBuilder& Segment(int code, const Bytes& payload);
    JpegBuilder& SOI() { return Marker(0xD8); }
    JpegBuilder& EOI() { return Marker(0xD9); }
    JpegBuilder& APP0(int units, int x, int y);
    // A DQT table of 64 equal values.
    JpegBuilder& DQT(int pqtq, int value);
    JpegBuilder& SOF(int code, int width, int height, const std::vector<Component>& comps, int precision = 8);
    JpegBuilder& DHT(int tcth, const std::vector<int>& counts, const std::vector<int>& symbols);
    JpegBuilder& SOS(const std::vector<Component>& comps, int ss = 0, int se = 63, int ahal = 0);
    JpegBuilder& DRI(int interval);
    // A grey frame of width x height, table 0 values 1, a DC table with one
    // 1-bit code for category 0 and an AC table with one 1-bit code for the
    // end of block: every block of the scan is the two bits 00.
    JpegBuilder& GreyHeader(int width, int height);

    const Bytes& Data() const { return data_; }

private:
    Bytes data_;
};

} // namespace imagelib_test
