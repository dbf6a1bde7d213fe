/*
 * Runs libjpeg-turbo over JPEG data held in memory and returns plain structs and byte vectors that
 * no longer depend on it. Both readers pass a lambda to Decompress, which owns the decompressor's
 * life from creation to destruction, while the encoder manages its own compressor. Fatal errors
 * leave the library through a longjmp and become a false ok or an empty result. The SIMD switch is
 * an environment variable set while this file's statics are initialised, so calls from another
 * file's static initialisers are not guaranteed to see it. The test pictures are computed from
 * their arguments alone.
 */
#include "libjpeg_reference.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace imagelib_test {

namespace {

// Before libjpeg-turbo's first call: its plain C code paths, not SIMD.
const int kForceCCode = setenv("JSIMD_FORCENONE", "1", 1);

// pub has to remain the first member, since the callbacks turn libjpeg's jpeg_error_mgr pointer
// back into this struct.
struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
    int warnings;
    std::string firstWarning;
};

// Must not return to libjpeg, which does not expect to go on after error_exit. The message is
// formatted into the manager, where it outlives the jump.
void OnError(j_common_ptr info) {
    auto* err = reinterpret_cast<ErrorManager*>(info->err);
    (*info->err->format_message)(info, err->message);
    std::longjmp(err->jump, 1);
}

// Warnings are counted (the first one kept), never printed.
void OnMessage(j_common_ptr info, int level) {
    // Levels of zero and above are trace output and are ignored.
    if (level < 0) {
        auto* err = reinterpret_cast<ErrorManager*>(info->err);
        if (err->warnings++ == 0) {
            char text[JMSG_LENGTH_MAX];
            (*info->err->format_message)(info, text);
            err->firstWarning = text;
        }
    }
}

// Opens jpeg, reads its header, runs body on the decompressor and finishes.
// false with *error set when libjpeg-turbo refuses the data; *warnings
// counts its warnings.
template <typename Body>
bool Decompress(const Bytes& jpeg, std::string* error, int* warnings, std::string* firstWarning, Body body) {
    // Zeroed because the error path may run before creation has finished: jpeg_destroy_decompress
    // skips its work while the memory manager pointer is null.
    jpeg_decompress_struct info{};
    ErrorManager err{};
    info.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = OnError;
    err.pub.emit_message = OnMessage;
    // Set before the first library call that can fail, so errors in creation, header, body and
    // finish all arrive here. The warning outputs are not written on this path.
    if (setjmp(err.jump) != 0) {
        *error = err.message;
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&info, TRUE);
    // The body must leave the decompressor ready to finish, with every scanline or the
    // coefficients read. Stopping early in the scanlines makes jpeg_finish_decompress raise an
    // error, which turns the result into a refusal.
    body(&info);
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    *warnings = err.warnings;
    // LibjpegDecode passes null here, as RefImage has no place for the text.
    if (firstWarning != nullptr) {
        *firstWarning = err.firstWarning;
    }
    return true;
}

} // namespace

// Pixels come back as one tightly packed block. After a refusal only ok and error are meaningful.
RefImage LibjpegDecode(const Bytes& jpeg, const DecodeOptions& options) {
    (void)kForceCCode;
    RefImage out;
    out.ok =
        Decompress(jpeg, &out.error, &out.warnings, nullptr, [&out, &options](jpeg_decompress_struct* info) {
            info->dct_method = options.dct;
            info->do_fancy_upsampling = options.fancyUpsampling ? TRUE : FALSE;
            // Asking for R,G,B makes libjpeg-turbo refuse colour spaces it cannot convert to it,
            // such as CMYK, so components is 1 or 3 on success.
            info->out_color_space = info->num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
            jpeg_start_decompress(info);
            out.width = static_cast<int>(info->output_width);
            out.height = static_cast<int>(info->output_height);
            out.components = info->output_components;
            out.restartInterval = info->restart_interval;
            // An MCU of several components spans 8 pixels times the largest sampling factor:
            // factors 2 x 1 give 16 x 8. A scan with one component has single blocks as MCUs,
            // whatever its factors are.
            out.mcuWidth = info->comps_in_scan == 1 ? 8 : 8 * info->max_h_samp_factor;
            out.mcuHeight = info->comps_in_scan == 1 ? 8 : 8 * info->max_v_samp_factor;
            const size_t stride = static_cast<size_t>(out.width) * static_cast<size_t>(out.components);
            out.pixels.resize(stride * static_cast<size_t>(out.height));
            // The library advances output_scanline itself, so the loop has no counter of its own.
            while (info->output_scanline < info->output_height) {
                JSAMPROW row = out.pixels.data() + stride * info->output_scanline;
                jpeg_read_scanlines(info, &row, 1);
            }
        });
    return out;
}

// Reads the stored coefficients without dequantising them, so a comparison is free of IDCT and
// colour rounding.
RefCoefficients LibjpegCoefficients(const Bytes& jpeg) {
    (void)kForceCCode;
    RefCoefficients out;
    out.ok =
        Decompress(jpeg, &out.error, &out.warnings, &out.firstWarning, [&out](jpeg_decompress_struct* info) {
            // Owned by the decompressor and gone after its finish, so the lambda copies everything
            // out.
            jvirt_barray_ptr* arrays = jpeg_read_coefficients(info);
            out.width = static_cast<int>(info->image_width);
            out.height = static_cast<int>(info->image_height);
            out.jfif = info->saw_JFIF_marker != 0;
            out.densityUnit = info->density_unit;
            out.xDensity = info->X_density;
            out.yDensity = info->Y_density;
            out.adobe = info->saw_Adobe_marker != 0;
            // -1 keeps a file without an Adobe marker apart from one whose marker says transform
            // 0.
            out.adobeTransform = out.adobe ? info->Adobe_transform : -1;
            out.restartInterval = info->restart_interval;
            out.colorSpace = info->jpeg_color_space;
            for (int c = 0; c < info->num_components; ++c) {
                const jpeg_component_info* comp = &info->comp_info[c];
                RefComponent ref;
                ref.h = comp->h_samp_factor;
                ref.v = comp->v_samp_factor;
                for (int i = 0; i < 64; ++i) {
                    ref.quant[i] = comp->quant_table != nullptr ? comp->quant_table->quantval[i] : 0;
                }
                // Whole MCUs: the grid is rounded up to the sampling factors in an
                // interleaved scan; a one-component scan has its own block count.
                const bool interleaved = info->num_components > 1;
                // JDIMENSION is unsigned, so the division is done unsigned and then converted: n =
                // 5, m = 2 gives (5 + 2 - 1) / 2 * 2 = 6.
                const auto roundUp = [](JDIMENSION n, int m) {
                    return static_cast<int>((n + static_cast<JDIMENSION>(m) - 1) /
                                            static_cast<JDIMENSION>(m)) *
                           m;
                };
                ref.blocksWide = interleaved ? roundUp(comp->width_in_blocks, comp->h_samp_factor)
                                             : static_cast<int>(comp->width_in_blocks);
                ref.blocksHigh = interleaved ? roundUp(comp->height_in_blocks, comp->v_samp_factor)
                                             : static_cast<int>(comp->height_in_blocks);
                ref.coef.resize(static_cast<size_t>(ref.blocksWide) * static_cast<size_t>(ref.blocksHigh) *
                                64);
                for (int by = 0; by < ref.blocksHigh; ++by) {
                    JBLOCKARRAY row =
                        (*info->mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(info), arrays[c],
                                                         static_cast<JDIMENSION>(by), 1, FALSE);
                    for (int bx = 0; bx < ref.blocksWide; ++bx) {
                        for (int k = 0; k < 64; ++k) {
                            // Row-major by block, then by coefficient: with 6 blocks a row,
                            // coefficient 3 of block (2, 1) lands at (1 * 6 + 2) * 64 + 3 = 515.
                            ref.coef[(static_cast<size_t>(by) * static_cast<size_t>(ref.blocksWide) +
                                      static_cast<size_t>(bx)) *
                                         64 +
                                     static_cast<size_t>(k)] = row[0][bx][k];
                        }
                    }
                }
                out.components.push_back(std::move(ref));
            }
        });
    return out;
}

// pixels must hold width * height * options.components bytes; the size is not checked.
Bytes LibjpegEncode(const Bytes& pixels, int width, int height, const EncodeOptions& options) {
    jpeg_compress_struct info{};
    ErrorManager err{};
    info.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = OnError;
    err.pub.emit_message = OnMessage;
    // Starting from null and 0 lets jpeg_mem_dest allocate the output with malloc and grow it;
    // freeing it is then up to this function, not to jpeg_destroy_compress.
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    if (setjmp(err.jump) != 0) {
        jpeg_destroy_compress(&info);
        std::free(buffer);
        return {};
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = options.components;
    info.in_color_space = options.components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    // Needs in_color_space, from which it picks grey or YCbCr for the file, and overwrites the
    // other parameters, so every option is applied after it.
    jpeg_set_defaults(&info);
    // TRUE limits the quantiser steps to 255, which baseline files require.
    jpeg_set_quality(&info, options.quality, TRUE);
    // Only the first component is changed, because the defaults already give chrominance 1 x 1: h
    // = 2, v = 2 makes 4:2:0, and 1 x 1 makes 4:4:4.
    info.comp_info[0].h_samp_factor = options.h;
    info.comp_info[0].v_samp_factor = options.v;
    info.optimize_coding = options.optimize ? TRUE : FALSE;
    info.restart_interval = static_cast<unsigned>(options.restartMCUs);
    info.density_unit = static_cast<UINT8>(options.densityUnit);
    info.X_density = static_cast<UINT16>(options.xDensity);
    info.Y_density = static_cast<UINT16>(options.yDensity);
    jpeg_start_compress(&info, TRUE);
    const size_t stride = static_cast<size_t>(width) * static_cast<size_t>(options.components);
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(pixels.data() + stride * info.next_scanline);
        jpeg_write_scanlines(&info, &row, 1);
    }
    // buffer and size get their final values here, so they are read only afterwards.
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    Bytes out(buffer, buffer + size);
    std::free(buffer);
    return out;
}

// A file that cannot be opened gives an empty result, not an error.
Bytes ReadFixture(const std::string& name) {
    std::ifstream in(std::string(TL_IMAGELIB_FIXTURES) + "/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Three noise values are drawn per pixel in grey as well, so a grey and a colour picture of the
// same size and seed come from the same values. components must be 1 or 3.
Bytes TestPicture(int width, int height, int components, std::uint32_t seed) {
    Bytes out(static_cast<size_t>(width) * static_cast<size_t>(height) * static_cast<size_t>(components));
    std::uint32_t state = seed;
    auto noise = [&state] {
        // A linear congruential step that wraps at 32 bits. The upper half is used because the low
        // bits repeat after short periods; the result lies in -20 to 20.
        state = state * 1103515245u + 12345u;
        return static_cast<int>((state >> 16) % 41) - 20;
    };
    size_t at = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Ramps from 0 to 255 across and down, with 128 for a single column or row to avoid
            // dividing by zero. The third value alternates between 20 and 230 in squares of 4
            // pixels.
            int p[3] = {width > 1 ? x * 255 / (width - 1) : 128, height > 1 ? y * 255 / (height - 1) : 128,
                        ((x >> 2) + (y >> 2)) % 2 != 0 ? 230 : 20};
            if (x < width / 4 && y < height / 3) {
                p[0] = 255, p[1] = 0, p[2] = 0;
            }
            if (x > 3 * width / 4 && y > 2 * height / 3) {
                p[0] = 0, p[1] = 0, p[2] = 255;
            }
            for (int& v : p) {
                v += noise();
                // Clamped before the cast, or 255 + 15 would wrap round to 14.
                v = v < 0 ? 0 : (v > 255 ? 255 : v);
            }
            if (components == 1) {
                out[at++] = static_cast<std::uint8_t>((p[0] + p[1] + p[2]) / 3);
            } else {
                for (int c = 0; c < 3; ++c) {
                    out[at++] = static_cast<std::uint8_t>(p[c]);
                }
            }
        }
    }
    return out;
}

} // namespace imagelib_test
