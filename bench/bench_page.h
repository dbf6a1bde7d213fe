// The page of the JPEG benchmarks: an A4 page at 300 dpi (text-like
// strokes on slightly noisy paper with a photo-like region), grey and colour,
// and libjpeg-turbo encoding it with the settings the library's bridge uses
// (the reference of the encoding benchmarks).
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <jpeglib.h>

#include "tlimagelib.h"

namespace tlbench {

using Bytes = std::vector<unsigned char>;

inline constexpr int kWidth = 2480; // A4 at 300 dpi
inline constexpr int kHeight = 3508;
inline constexpr unsigned char kGreyQuality = 0x1C;   // IJG quality 82, one sampling
inline constexpr unsigned char kColourQuality = 0x3C; // IJG quality 82, luma 2 x 2 (4:2:0)
inline constexpr int kIjgQuality = 82;

// Text lines of dark strokes on paper with a little noise, and a photo-like
// region of smooth gradients with texture in the right half.
inline Bytes Page(int components) {
    Bytes out(static_cast<size_t>(kWidth) * kHeight * static_cast<size_t>(components));
    unsigned state = 11;
    size_t at = 0;
    for (int y = 0; y < kHeight; ++y) {
        const int row = y % 50;
        for (int x = 0; x < kWidth; ++x) {
            state = state * 1103515245u + 12345u;
            const int noise = static_cast<int>((state >> 16) % 7) - 3;
            int v[3] = {238, 236, 230};
            const bool text = row >= 10 && row < 36 && x > 200 && x < 2280 &&
                              (((x * 7 + y * 3) / 5) % 9 < 2 || row == 30 || (x / 37) % 11 == 0);
            if (text && (x / 180) % 7 != 6) {
                v[0] = v[1] = v[2] = 25 + (state >> 24) % 20;
            }
            if (x > 1300 && x < 2300 && y > 1200 && y < 2400) {
                v[0] = (x * 255 / kWidth + ((x >> 4) ^ (y >> 4)) % 32) % 256;
                v[1] = (y * 255 / kHeight + (x % 23)) % 256;
                v[2] = (128 + ((x + y) >> 3) % 96) % 256;
            }
            for (int c = 0; c < components; ++c) {
                const int s = (components == 1 ? (v[0] * 3 + v[1] * 6 + v[2]) / 10 : v[c]) + noise;
                out[at++] = static_cast<unsigned char>(s < 0 ? 0 : (s > 255 ? 255 : s));
            }
        }
    }
    return out;
}

inline const Bytes& Pixels(int components) {
    static const Bytes grey = Page(1);
    static const Bytes colour = Page(3);
    return components == 1 ? grey : colour;
}

struct ErrorJump {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

inline void OnError(j_common_ptr info) {
    std::longjmp(reinterpret_cast<ErrorJump*>(info->err)->jump, 1);
}

// libjpeg-turbo with the bridge's settings: defaults, JFIF density, luma
// sampling, IJG quality, baseline, into memory: into *room while the JPEG
// fits there (as a caller with a page-sized buffer does), else into a buffer
// of libjpeg-turbo's. The JPEG's size, 0 on failure; *jpeg (when given)
// receives a copy.
inline size_t LibjpegEncode(const Bytes& pixels, int components, Bytes* room, Bytes* jpeg = nullptr) {
    jpeg_compress_struct info{};
    ErrorJump err{};
    info.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = OnError;
    unsigned char* buffer = room->data();
    unsigned long size = room->size();
    if (setjmp(err.jump) != 0) {
        jpeg_destroy_compress(&info);
        if (buffer != room->data()) {
            std::free(buffer);
        }
        return 0;
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = kWidth;
    info.image_height = kHeight;
    info.input_components = components;
    info.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&info);
    info.density_unit = 1;
    info.X_density = 300;
    info.Y_density = 300;
    if (components == 3) {
        info.comp_info[0].h_samp_factor = 2;
        info.comp_info[0].v_samp_factor = 2;
    }
    jpeg_set_quality(&info, kIjgQuality, TRUE);
    jpeg_start_compress(&info, TRUE);
    const size_t stride = static_cast<size_t>(kWidth) * static_cast<size_t>(components);
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(pixels.data() + stride * info.next_scanline);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    if (jpeg != nullptr) {
        jpeg->assign(buffer, buffer + size);
    }
    if (buffer != room->data()) {
        std::free(buffer);
    }
    return size;
}

// The exported codec's record for the page: grey or packed R,G,B lines of
// the page's size, JPEG output at the benchmark's quality bytes.
inline NIDATA PageRecord(int components) {
    NIDATA ni;
    std::memset(&ni, 0, sizeof ni);
    ni.InImage.ScanType = 1;
    ni.InImage.ScanMode = components == 1 ? 2 : 4;
    ni.InImage.BitsPerPixel = static_cast<unsigned char>(8 * components);
    ni.InImage.SamplePerPixel = static_cast<unsigned char>(components);
    ni.InImage.Pixel = kWidth;
    ni.InImage.Line = kHeight;
    ni.InImage.XRes = 300;
    ni.InImage.YRes = 300;
    ni.InImage.BytesPerLine = static_cast<unsigned int>(kWidth * components);
    ni.OutImage.OutMode = 0x2000;
    ni.OutImage.Gray.Compression = 2;
    ni.OutImage.Color.Compression = 2;
    ni.OutImage.Gray.JPEGQuality = kGreyQuality;
    ni.OutImage.Color.JPEGQuality = kColourQuality;
    return ni;
}

} // namespace tlbench
