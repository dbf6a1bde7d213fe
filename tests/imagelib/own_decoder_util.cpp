/*
 * Drives the own decoder for the tests at two depths and builds the streams to feed it. One route
 * loads a JPEG and decodes it band by band to pixels; the other loads it the same way, then walks
 * the codec's state and calls its block decoder directly, stopping at quantised coefficients. Both
 * take an id from the load and give it back with PTJPGResetJpeg once decoding ends. The writer and
 * builder below assemble entropy-coded bits and marker segments without checking them, so
 * malformed files can be made too.
 */
#include "own_decoder_util.h"

#include <algorithm>

namespace imagelib_test {

// Zero selects a default: 8 bits for a grey file and 24 otherwise, a stride without padding, one
// band over the full height. Bytes the decoder does not write keep the value fill.
OwnDecode DecodeOwn(const Bytes& jpeg, long bits, long seq, long bandLines, long stride, std::uint8_t fill) {
    OwnDecode d;
    int id = 0;
    d.load = PTJPGWriteJFIF(&id, jpeg.data(), static_cast<long>(jpeg.size()), 0, &d.bits, &d.width, &d.height,
                            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    d.idAfter = id;
    if (d.load < 1) {
        return d;
    }
    const long outBits = bits != 0 ? bits : (d.bits == 8 ? 8 : 24);
    d.bytes = outBits / 8;
    d.stride = stride != 0 ? stride : d.bytes * d.width;
    d.pixels.assign(static_cast<size_t>(d.stride * d.height), fill);
    const long band = bandLines != 0 ? bandLines : d.height;
    for (long y = 0; y < d.height; y += band) {
        // The full band height is passed for the last band too: height 100 with bands of 48 gives
        // y = 0, 48 and 96, where 4 lines remain. The buffer ends at the image's last line, so the
        // decoder has to stop there.
        d.result =
            PTJPGJpegDecoderStrip(&id, d.pixels.data() + y * d.stride, outBits, seq, y, band, d.stride);
        if (d.result < 1) {
            d.failedBand = y;
            break;
        }
    }
    // Recorded before the reset, which also gets the id's address, so a test sees what decoding
    // left in it.
    d.idAfter = id;
    PTJPGResetJpeg(&id);
    return d;
}

// Drops the padding: 3 pixels of 3 bytes with stride 10 copy bytes 0 to 8, then 10 to 18. pixels
// must hold stride * height bytes, as after a successful load.
Bytes Packed(const OwnDecode& d) {
    Bytes out;
    const long line = d.bytes * d.width;
    for (long y = 0; y < d.height; ++y) {
        out.insert(out.end(), d.pixels.begin() + y * d.stride, d.pixels.begin() + y * d.stride + line);
    }
    return out;
}

OwnCoefficients DecodeOwnCoefficients(const Bytes& jpeg) {
    OwnCoefficients out;
    int id = 0;
    out.result = PTJPGWriteJFIF(&id, jpeg.data(), static_cast<long>(jpeg.size()), 0, nullptr, nullptr,
                                nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (out.result < 1) {
        return out;
    }
    JPGCodecState* s = jpgGetCodecState(id);
    // Rounded up, as partly covered MCUs are coded in full: 17 pixels with 16 pixel MCUs need 2.
    const int perRow = (s->nWidth + s->nMCUWidth - 1) / s->nMCUWidth;
    const int rows = (s->nHeight + s->nMCUHeight - 1) / s->nMCUHeight;
    for (int c = 0; c < s->nComponents; ++c) {
        out.blocksWide.push_back(perRow * s->byHFactor[c]);
        out.blocksHigh.push_back(rows * s->byVFactor[c]);
        // Starts at zero, so blocks after a failure read as zeros.
        out.blocks.emplace_back(static_cast<size_t>(out.blocksWide[c]) * out.blocksHigh[c] * 64);
    }
    JPGECSRecord* chunk = s->pFirstECS;
    i32 coef[64];
    for (long n = 0; n < static_cast<long>(perRow) * rows && out.result >= 1; ++n) {
        // Each record covers nStripMCUCount MCUs: with 4, MCU 4 opens the second. Bit position and
        // DC predictions live in the record, so moving on also restarts them. Running out of
        // records ends the walk with -301.
        if (s->nStripMCUCount > 0 && n > 0 && n % s->nStripMCUCount == 0) {
            chunk = chunk->pNext;
            if (chunk == nullptr) {
                out.result = -301;
                out.failedMCU = n;
                break;
            }
        }
        const int mx = static_cast<int>(n % perRow);
        const int my = static_cast<int>(n / perRow);
        for (int c = 0; c < s->nComponents && out.result >= 1; ++c) {
            const int h = s->byHFactor[c];
            for (int b = 0; b < h * s->byVFactor[c]; ++b) {
                // Moves the record's byte and bit position and updates the component's DC
                // prediction through the pointers, so blocks must be decoded strictly in stream
                // order.
                out.result = jpgDecodeBlock(chunk, &chunk->nBytePos, &chunk->nBitPos, s->pDCTb[s->byDCSel[c]],
                                            s->pACTb[s->byACSel[c]], s->pZeroPosTb, &chunk->nDCPred[c], coef);
                // The break leaves only the block loop; the result below 1 then ends the two outer
                // loops through their conditions.
                if (out.result < 1) {
                    out.failedMCU = n;
                    break;
                }
                // Blocks of an MCU run left to right, then down. With factors 2 x 2, block b = 2
                // of the MCU at mx = 3, my = 1 goes to column 6, row 3.
                const int bx = mx * h + b % h;
                const int by = my * s->byVFactor[c] + b / h;
                std::int16_t* dst =
                    out.blocks[c].data() + (static_cast<size_t>(by) * out.blocksWide[c] + bx) * 64;
                std::copy(coef, coef + 64, dst);
            }
        }
    }
    PTJPGResetJpeg(&id);
    return out;
}

// Writes the low length bits of code, highest first; bits above them are ignored and length 0
// writes nothing.
void BitWriter::Put(std::uint32_t code, int length) {
    for (int i = length - 1; i >= 0; --i) {
        acc_ = (acc_ << 1) | ((code >> i) & 1u);
        if (++bits_ == 8) {
            bytes_.push_back(static_cast<std::uint8_t>(acc_));
            acc_ = 0;
            bits_ = 0;
        }
    }
}

// Fills the last byte with 1 bits, as JPEG does before a marker: 101 becomes 10111111, 0xBF. With
// stuffed, a 0x00 follows each 0xFF so that data is not taken for a marker.
Bytes BitWriter::Finish(bool stuffed) {
    while (bits_ != 0) {
        Put(1, 1);
    }
    if (!stuffed) {
        return bytes_;
    }
    Bytes out;
    for (std::uint8_t b : bytes_) {
        out.push_back(b);
        if (b == 0xFF) {
            out.push_back(0x00);
        }
    }
    return out;
}

JpegBuilder& JpegBuilder::Raw(const Bytes& bytes) {
    data_.insert(data_.end(), bytes.begin(), bytes.end());
    return *this;
}

JpegBuilder& JpegBuilder::Marker(int code) {
    return Raw({0xFF, static_cast<std::uint8_t>(code)});
}

// The length is big-endian and counts its own two bytes: 65 payload bytes give 67, stored as 00
// 43. Only its low 16 bits are kept.
JpegBuilder& JpegBuilder::Segment(int code, const Bytes& payload) {
    const size_t length = payload.size() + 2;
    Marker(code);
    Raw({static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
    return Raw(payload);
}

JpegBuilder& JpegBuilder::APP0(int units, int x, int y) {
    return Segment(0xE0, {'J', 'F', 'I', 'F', 0, 1, 1, static_cast<std::uint8_t>(units),
                          static_cast<std::uint8_t>(x >> 8), static_cast<std::uint8_t>(x),
                          static_cast<std::uint8_t>(y >> 8), static_cast<std::uint8_t>(y), 0, 0});
}

// One byte per step, all 64 equal; the first of the 65 bytes is then replaced by precision (high
// nibble) and table number (low nibble).
JpegBuilder& JpegBuilder::DQT(int pqtq, int value) {
    Bytes payload(65, static_cast<std::uint8_t>(value));
    payload[0] = static_cast<std::uint8_t>(pqtq);
    return Segment(0xDB, payload);
}

// Height comes before width in the segment. hv packs both factors, so 0x21 is 2 across and 1 down.
JpegBuilder& JpegBuilder::SOF(int code, int width, int height, const std::vector<Component>& comps,
                              int precision) {
    Bytes payload = {static_cast<std::uint8_t>(precision), static_cast<std::uint8_t>(height >> 8),
                     static_cast<std::uint8_t>(height),    static_cast<std::uint8_t>(width >> 8),
                     static_cast<std::uint8_t>(width),     static_cast<std::uint8_t>(comps.size())};
    for (const Component& c : comps) {
        payload.insert(payload.end(), {static_cast<std::uint8_t>(c.id), static_cast<std::uint8_t>(c.hv),
                                       static_cast<std::uint8_t>(c.tq)});
    }
    return Segment(code, payload);
}

// Missing counts become 0 and those past the sixteenth are ignored. Counts and symbols are not
// matched against each other.
JpegBuilder& JpegBuilder::DHT(int tcth, const std::vector<int>& counts, const std::vector<int>& symbols) {
    Bytes payload = {static_cast<std::uint8_t>(tcth)};
    for (int i = 0; i < 16; ++i) {
        payload.push_back(static_cast<std::uint8_t>(i < static_cast<int>(counts.size()) ? counts[i] : 0));
    }
    for (int s : symbols) {
        payload.push_back(static_cast<std::uint8_t>(s));
    }
    return Segment(0xC4, payload);
}

// Writes the scan header only; the entropy-coded bytes are appended separately.
JpegBuilder& JpegBuilder::SOS(const std::vector<Component>& comps, int ss, int se, int ahal) {
    Bytes payload = {static_cast<std::uint8_t>(comps.size())};
    for (const Component& c : comps) {
        payload.insert(payload.end(), {static_cast<std::uint8_t>(c.id), static_cast<std::uint8_t>(c.tdta)});
    }
    payload.insert(payload.end(), {static_cast<std::uint8_t>(ss), static_cast<std::uint8_t>(se),
                                   static_cast<std::uint8_t>(ahal)});
    return Segment(0xDA, payload);
}

JpegBuilder& JpegBuilder::DRI(int interval) {
    return Segment(0xDD, {static_cast<std::uint8_t>(interval >> 8), static_cast<std::uint8_t>(interval)});
}

// Both Huffman tables hold a single one-bit code, 0, for symbol 0: no DC change, then end of
// block. A block is thus two 0 bits, and an 8 x 8 picture's data is the byte 0x3F after padding.
// The caller still adds the scan, its data and the end marker.
JpegBuilder& JpegBuilder::GreyHeader(int width, int height) {
    return SOI()
        .DQT(0x00, 1)
        .SOF(0xC0, width, height, {{1, 0x11, 0, 0x00}})
        .DHT(0x00, {1}, {0x00})
        .DHT(0x10, {1}, {0x00});
}

} // namespace imagelib_test
