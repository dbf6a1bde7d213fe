/*
 * Builds test pages by compressing each strip of a generated picture on its own and decoding it
 * straight back, so the expected pixels already contain JPEG's loss. The readers step from segment
 * to segment by the length fields, starting after the SOI and going no further than the SOS, since
 * the entropy-coded bytes behind it have no lengths to follow.
 */
#include "jfif_test_util.h"

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

namespace jfif_test {

namespace {

Bytes EncodeStrip(const Bytes& pixels, int width, int height, const StripFormat& format) {
    jpeg_compress_struct info{};
    jpeg_error_mgr err{};
    info.err = jpeg_std_error(&err);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // Given a null buffer, libjpeg allocates the output itself; pointer and size are final after
    // jpeg_finish_compress, and the caller must free the block.
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = format.components;
    info.in_color_space = format.components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&info);
    // Must follow jpeg_set_defaults, which picks YCbCr for RGB input, and precede the sampling
    // factors below, which jpeg_set_colorspace resets.
    if (format.rgb) {
        jpeg_set_colorspace(&info, JCS_RGB);
    }
    const std::uint8_t* tables[2] = {format.luma, format.chroma};
    for (int t = 0; t < 2; ++t) {
        if (tables[t] != nullptr) {
            unsigned int basic[64];
            for (int i = 0; i < 64; ++i) {
                basic[i] = tables[t][i];
            }
            // A scale of 100 keeps the table's values as given, except that libjpeg raises a zero
            // to 1.
            jpeg_add_quant_table(&info, t, basic, 100, TRUE);
        }
    }
    info.comp_info[0].h_samp_factor = format.h;
    info.comp_info[0].v_samp_factor = format.v;
    info.restart_interval = static_cast<unsigned>(format.restartMCUs);
    jpeg_start_compress(&info, TRUE);
    const size_t stride = static_cast<size_t>(width) * static_cast<size_t>(format.components);
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(pixels.data() + stride * info.next_scanline);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    Bytes out(buffer, buffer + size);
    std::free(buffer);
    return out;
}

// Offset one past the SOS segment, or 0 when the file has none.
size_t ScanStart(const Bytes& file) {
    size_t pos = 2;
    while (pos + 4 <= file.size() && file[pos] == 0xFF) {
        // The length counts its own two bytes but not the marker: an APP0 at 2 with length 16 ends
        // at 2 + 2 + 16 = 20.
        const size_t end = pos + 2 + ((static_cast<size_t>(file[pos + 2]) << 8) | file[pos + 3]);
        if (file[pos + 1] == 0xDA) {
            return end;
        }
        pos = end;
    }
    return 0;
}

} // namespace

Page MakePage(int width, int height, int stripHeight, const StripFormat& format, std::uint32_t seed) {
    const Bytes picture = imagelib_test::TestPicture(width, height, format.components, seed);
    const size_t stride = static_cast<size_t>(width) * static_cast<size_t>(format.components);
    Page page;
    // stripHeight must be positive or the loop never ends. A height of 20 with strips of 8 gives
    // 8, 8 and 4 lines.
    for (int y = 0; y < height; y += stripHeight) {
        const int lines = std::min(stripHeight, height - y);
        const Bytes part(picture.begin() + static_cast<long>(stride * static_cast<size_t>(y)),
                         picture.begin() + static_cast<long>(stride * static_cast<size_t>(y + lines)));
        Bytes strip = EncodeStrip(part, width, lines, format);
        const imagelib_test::RefImage decoded = imagelib_test::LibjpegDecode(strip);
        EXPECT_TRUE(decoded.ok) << decoded.error;
        page.pixels.insert(page.pixels.end(), decoded.pixels.begin(), decoded.pixels.end());
        page.strips.push_back(std::move(strip));
    }
    return page;
}

Bytes EntropyData(const Bytes& jpeg) {
    const size_t start = ScanStart(jpeg);
    EXPECT_GT(start, 0u);
    EXPECT_GE(jpeg.size(), start + 2);
    // Cuts the last two bytes unseen, so the file must end exactly with its EOI.
    return Bytes(jpeg.begin() + static_cast<long>(start), jpeg.end() - 2);
}

std::vector<std::uint8_t> HeaderMarkers(const Bytes& file) {
    std::vector<std::uint8_t> markers;
    // The SOI has no length field, so its marker is taken here and the walk starts behind it.
    if (file.size() < 2 || file[0] != 0xFF) {
        return markers;
    }
    markers.push_back(file[1]);
    size_t pos = 2;
    while (pos + 4 <= file.size() && file[pos] == 0xFF) {
        markers.push_back(file[pos + 1]);
        if (file[pos + 1] == 0xDA) {
            break;
        }
        pos += 2 + ((static_cast<size_t>(file[pos + 2]) << 8) | file[pos + 3]);
    }
    return markers;
}

Bytes FindSegment(const Bytes& file, std::uint8_t marker, int index) {
    size_t pos = 2;
    while (pos + 4 <= file.size() && file[pos] == 0xFF && file[pos + 1] != 0xDA) {
        const size_t end = pos + 2 + ((static_cast<size_t>(file[pos + 2]) << 8) | file[pos + 3]);
        // The index drops just on a complete segment with the right marker, because && stops
        // earlier otherwise: index 1 passes over the first match and returns the second.
        if (file[pos + 1] == marker && end <= file.size() && index-- == 0) {
            return Bytes(file.begin() + static_cast<long>(pos), file.begin() + static_cast<long>(end));
        }
        pos = end;
    }
    return {};
}

Bytes ScanData(const Bytes& file) {
    const size_t start = ScanStart(file);
    // Unlike EntropyData this keeps everything to the end of the file, an EOI included.
    return start == 0 ? Bytes{} : Bytes(file.begin() + static_cast<long>(start), file.end());
}

} // namespace jfif_test
