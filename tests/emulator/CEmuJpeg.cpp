/*
 * Encodes image lines to JPEG with libjpeg, using given quantization tables, and can damage the
 * coded data on purpose. Encode makes a complete file in memory and, when no headers are wanted,
 * cuts out the entropy-coded bytes between the scan header and the end marker. Errors in libjpeg
 * leave through a long jump back into Compress, which turns them into a message and false.
 * EntropyStart and EntropyEnd define the coded range for both Encode and Corrupt.
 */
#include "CEmuJpeg.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <vector>

#include <jpeglib.h>

namespace emu {

namespace {

constexpr u8 kMarker = 0xFF;
constexpr u8 kSOS = 0xDA;

struct ErrorManager {
    // Must stay the first member: libjpeg hands back a pointer to it, which OnError casts to the
    // whole struct.
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void OnError(j_common_ptr info) {
    auto* err = reinterpret_cast<ErrorManager*>(info->err);
    (*info->err->format_message)(info, err->message);
    // libjpeg does not expect error_exit to return, so control jumps back to the setjmp in
    // Compress.
    std::longjmp(err->jump, 1);
}

// The coder's messages (warnings and traces) are not printed.
void OnMessage(j_common_ptr, int) {}

// Appends what libjpeg writes to a byte vector through a small buffer.
struct Destination {
    // First member for the same reason as in ErrorManager: the callbacks cast info->dest to
    // Destination.
    jpeg_destination_mgr pub;
    Bytes* out;
    u8 buffer[4096];
};

void InitDestination(j_compress_ptr info) {
    auto* d = reinterpret_cast<Destination*>(info->dest);
    d->pub.next_output_byte = d->buffer;
    d->pub.free_in_buffer = sizeof d->buffer;
}

boolean EmptyBuffer(j_compress_ptr info) {
    auto* d = reinterpret_cast<Destination*>(info->dest);
    // libjpeg wants the whole buffer written here, whatever free_in_buffer says at that moment.
    d->out->insert(d->out->end(), d->buffer, d->buffer + sizeof d->buffer);
    InitDestination(info);
    return TRUE;
}

void TermDestination(j_compress_ptr info) {
    auto* d = reinterpret_cast<Destination*>(info->dest);
    // Only the used part is appended: with 4000 of 4096 bytes free, that is 96 bytes.
    d->out->insert(d->out->end(), d->buffer, d->buffer + (sizeof d->buffer - d->pub.free_in_buffer));
}

// The sampling factors of the luminance component (chrominance: 1 x 1).
void Sampling(EEmuPageFormat format, int* h, int* v) {
    *h = format == EEmuPageFormat::JpegH2V2 || format == EEmuPageFormat::JpegH2V1 ? 2 : 1;
    *v = format == EEmuPageFormat::JpegH2V2 ? 2 : 1;
}

// The compression itself; no object with a destructor lives in this frame
// across the jump back from an error.
bool Compress(const CEmuJpegSettings& settings, u32 width, u32 height, const CEmuJpeg::LineSource& line,
              u8* row, Bytes& out, std::string& error) {
    const bool grey = settings.eFormat == EEmuPageFormat::JpegGrey;
    jpeg_compress_struct info{};
    ErrorManager err{};
    Destination dest{};
    info.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = OnError;
    err.pub.emit_message = OnMessage;
    // Set before the first libjpeg call that can fail. As info starts zeroed, destroying it is
    // valid even if its creation failed.
    if (setjmp(err.jump) != 0) {
        error = err.message;
        jpeg_destroy_compress(&info);
        return false;
    }
    jpeg_create_compress(&info);
    dest.pub.init_destination = InitDestination;
    dest.pub.empty_output_buffer = EmptyBuffer;
    dest.pub.term_destination = TermDestination;
    dest.out = &out;
    info.dest = &dest.pub;

    info.image_width = width;
    info.image_height = height;
    info.input_components = grey ? 1 : 3;
    info.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
    // Needs in_color_space set before it, and resets the fields below, so the settings must follow
    // it.
    jpeg_set_defaults(&info); // the standard Huffman tables, YCbCr for colour
    // Keeps the standard Huffman tables, which a decoder must assume for output without headers.
    info.optimize_coding = FALSE;
    info.dct_method = JDCT_ISLOW;
    info.restart_interval = settings.wRestartInterval;
    info.write_JFIF_header = TRUE;
    // Unit 1 means dots per inch.
    info.density_unit = 1;
    info.X_density = settings.wXRes;
    info.Y_density = settings.wYRes;
    unsigned int luma[64];
    unsigned int chroma[64];
    for (u32 i = 0; i < 64; ++i) {
        luma[i] = settings.bLuma[i];
        chroma[i] = settings.bChroma[i];
    }
    jpeg_add_quant_table(&info, 0, luma, 100, TRUE); // 100 %: the steps as they are
    if (!grey) {
        jpeg_add_quant_table(&info, 1, chroma, 100, TRUE);
        // Replaces the sampling factors that jpeg_set_defaults chose.
        Sampling(settings.eFormat, &info.comp_info[0].h_samp_factor, &info.comp_info[0].v_samp_factor);
        for (int c = 1; c < 3; ++c) {
            info.comp_info[c].h_samp_factor = 1;
            info.comp_info[c].v_samp_factor = 1;
        }
    }
    jpeg_start_compress(&info, TRUE);
    JSAMPROW rows[1] = {row};
    for (u32 y = 0; y < height; ++y) {
        // The same row buffer is refilled for each line; the line source must fill width pixels of
        // 1 or 3 bytes.
        line(y, row);
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return true;
}

// Behind the SOS segment of a file: its header segments walked from the
// SOI; the file's size when there is none.
std::size_t BehindScanHeader(const Bytes& jpeg) {
    std::size_t pos = 2;
    while (pos + 4 <= jpeg.size() && jpeg[pos] == kMarker) {
        // A segment's length counts its own two bytes but not the marker: a segment at 2 with
        // length 16 ends at 20.
        const std::size_t end = pos + 2 + Be16(&jpeg[pos + 2]);
        if (jpeg[pos + 1] == kSOS) {
            return std::min(end, jpeg.size());
        }
        pos = end;
    }
    return jpeg.size();
}

} // namespace

void CEmuJpeg::TablesOf(const Bytes& block, CEmuJpegSettings& settings) {
    for (u32 i = 0; i < 64; ++i) {
        // The tables lie at bytes 4-67 and 68-131; a step beyond the block's end becomes 1, so a
        // 68-byte block gives a chrominance table of ones.
        settings.bLuma[i] = 4 + i < block.size() ? block[4 + i] : 1;
        settings.bChroma[i] = 68 + i < block.size() ? block[68 + i] : 1;
    }
}

bool CEmuJpeg::Encode(const CEmuJpegSettings& settings, u32 width, u32 height, const LineSource& line,
                      Bytes& out, std::string& error) {
    // Cleared first and filled only on success, so a failure leaves it empty.
    out.clear();
    if (!JpegFormat(settings.eFormat)) {
        error = "no JPEG format";
        return false;
    }
    std::vector<u8> row(static_cast<std::size_t>(width) *
                        (settings.eFormat == EEmuPageFormat::JpegGrey ? 1 : 3));
    Bytes file;
    if (!Compress(settings, width, height, line, row.data(), file, error)) {
        return false;
    }
    if (settings.blHeaders) {
        out = std::move(file);
    } else {
        const std::size_t from = EntropyStart(file, true);
        const std::size_t to = EntropyEnd(file, true);
        out.assign(file.begin() + static_cast<long>(from), file.begin() + static_cast<long>(to));
    }
    return true;
}

std::size_t CEmuJpeg::EntropyStart(const Bytes& jpeg, bool headers) {
    return headers ? BehindScanHeader(jpeg) : 0;
}

std::size_t CEmuJpeg::EntropyEnd(const Bytes& jpeg, bool headers) {
    const std::size_t n = jpeg.size();
    if (headers && n >= 2 && jpeg[n - 2] == kMarker && jpeg[n - 1] == 0xD9) {
        return n - 2;
    }
    return n;
}

void CEmuJpeg::Corrupt(Bytes& jpeg, bool headers, std::size_t from) {
    const std::size_t start = EntropyStart(jpeg, headers);
    const std::size_t end = EntropyEnd(jpeg, headers);
    std::size_t p = std::max(from, start);
    // If the byte before is 0xFF, this one belongs to it as a stuffed zero or marker code, so the
    // damage starts one byte later. At start itself there is no coded byte before to look at.
    if (p > start && p < end && jpeg[p - 1] == kMarker) {
        ++p;
    }
    for (std::size_t i = p; i < end; ++i) {
        // Writes FF 00 pairs, which a decoder reads as stuffed data bytes of 0xFF and not as
        // markers. The size stays the same, and a from at or past the end changes nothing.
        jpeg[i] = (i - p) % 2 == 0 ? kMarker : 0x00;
    }
}

} // namespace emu
