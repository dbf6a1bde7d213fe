// libjpeg-turbo encoding a raw page in memory, the reference of the
// benchmarks that measure the driver's JPEG work: R, G, B pixels encoded
// with 4:2:0 sampling, or grey, at a quality of libjpeg's scale.
#pragma once

#include <cstdio> // before jpeglib.h, which uses FILE

#include <jpeglib.h>

#include <csetjmp>
#include <cstdlib>
#include <vector>

namespace tlbench {

namespace libjpeg_detail {

struct ErrorJump {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

inline void OnError(j_common_ptr info) {
    std::longjmp(reinterpret_cast<ErrorJump*>(info->err)->jump, 1);
}

} // namespace libjpeg_detail

// The JFIF file of width x height pixels of components (1 or 3) bytes each;
// a libjpeg error ends the program.
inline std::vector<unsigned char> LibjpegEncode(const unsigned char* pixels, int width, int height,
                                                int components, int quality) {
    jpeg_compress_struct info{};
    libjpeg_detail::ErrorJump err{};
    info.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = libjpeg_detail::OnError;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    if (setjmp(err.jump) != 0) {
        std::abort();
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = components;
    info.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    if (components == 3) {
        info.comp_info[0].h_samp_factor = 2;
        info.comp_info[0].v_samp_factor = 2;
    }
    jpeg_start_compress(&info, TRUE);
    const std::size_t stride = static_cast<std::size_t>(width) * static_cast<std::size_t>(components);
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(pixels + stride * info.next_scanline);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::vector<unsigned char> out(buffer, buffer + size);
    std::free(buffer);
    return out;
}

} // namespace tlbench
