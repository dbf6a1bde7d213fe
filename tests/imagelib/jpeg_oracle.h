// libjpeg-turbo as the independent reader of the own encoder's files: the
// quantised DCT coefficients of every block as stored, the decoded pixels,
// the header facts, and the warnings it raised on the way.
#pragma once

#include <csetjmp>
#include <cstdio>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace jpeg_oracle {

// One colour component copied out of libjpeg's memory, so it stays valid after the decompressor is
// destroyed.
struct Component {
    int nH = 0;
    int nV = 0;
    int nQuant[64] = {};    // steps, natural order
    int nBlocksWide = 0;    // blocks per row, whole MCUs
    int nBlocksHigh = 0;    // block rows, whole MCUs
    std::vector<int> nCoef; // 64 per block, natural order, blocks row by row
    // Points at the 64 coefficients of the block in column bx, row by. With nBlocksWide 4,
    // Block(1, 2) starts at (2 * 4 + 1) * 64 = 576. Nothing is range checked, and the pointer
    // lives as long as nCoef is not resized.
    const int* Block(int bx, int by) const {
        return &nCoef[(static_cast<size_t>(by) * nBlocksWide + bx) * 64];
    }
};

// bOk turns true only once the whole file has been read; otherwise szError holds libjpeg's
// message. Warnings do not clear bOk, so a caller that wants a flawless file must check nWarnings
// too.
struct Coefficients {
    bool bOk = false;
    std::string szError;
    int nWarnings = 0;
    std::string szFirstWarning;
    int nWidth = 0;
    int nHeight = 0;
    bool bJfif = false;
    int nDensityUnit = 0;
    int nXDensity = 0;
    int nYDensity = 0;
    bool bAdobe = false;
    int nAdobeTransform = -1;
    int nRestartInterval = 0;
    J_COLOR_SPACE eColorSpace = JCS_UNKNOWN;
    std::vector<Component> components;
};

// Rows in byData are nWidth * nChannels bytes long and follow each other without padding.
struct Pixels {
    bool bOk = false;
    std::string szError;
    int nWarnings = 0;
    int nWidth = 0;
    int nHeight = 0;
    int nChannels = 0;
    std::vector<unsigned char> byData;
};

namespace detail {

// pub must stay the first member: libjpeg only knows a jpeg_error_mgr pointer, and the callbacks
// cast it back to the whole struct.
struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    int nWarnings;
    std::string szFirstWarning;
    std::string szError;
};

// libjpeg requires that error_exit does not return. The text is stored in the manager before the
// jump, because the code at the setjmp destroys cinfo and then has nothing left to format it from.
inline void ErrorExit(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    char text[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, text);
    err->szError = text;
    std::longjmp(err->jump, 1);
}

// Negative levels are warnings about damaged data; the others are trace messages and are dropped.
// Only the first text is kept, while the count goes on.
inline void EmitMessage(j_common_ptr cinfo, int level) {
    if (level < 0) {
        auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
        if (err->nWarnings++ == 0) {
            char text[JMSG_LENGTH_MAX];
            (*cinfo->err->format_message)(cinfo, text);
            err->szFirstWarning = text;
        }
    }
}

// jpeg_std_error fills in the whole table of callbacks, so the two replacements have to come after
// it, and cinfo->err must be set before the decompressor is created. The memory source keeps a
// pointer into jpeg without copying it, so the vector must outlive cinfo.
inline void Setup(jpeg_decompress_struct* cinfo, ErrorManager* err, const std::vector<unsigned char>& jpeg) {
    cinfo->err = jpeg_std_error(&err->pub);
    err->pub.error_exit = ErrorExit;
    err->pub.emit_message = EmitMessage;
    err->nWarnings = 0;
    jpeg_create_decompress(cinfo);
    jpeg_mem_src(cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
}

} // namespace detail

inline Coefficients ReadCoefficients(const std::vector<unsigned char>& jpeg) {
    Coefficients out;
    jpeg_decompress_struct cinfo;
    detail::ErrorManager err;
    detail::Setup(&cinfo, &err, jpeg);
    // A fatal error in the calls below comes back here with a nonzero value, and the caller gets
    // bOk false with the message.
    if (setjmp(err.jump) != 0) {
        out.szError = err.szError;
        jpeg_destroy_decompress(&cinfo);
        return out;
    }
    jpeg_read_header(&cinfo, TRUE);
    // Entropy decoding only: no dequantisation and no inverse DCT. The arrays belong to cinfo and
    // are released by jpeg_finish_decompress, so they are copied before it.
    jvirt_barray_ptr* arrays = jpeg_read_coefficients(&cinfo);
    out.nWidth = static_cast<int>(cinfo.image_width);
    out.nHeight = static_cast<int>(cinfo.image_height);
    out.bJfif = cinfo.saw_JFIF_marker != 0;
    out.nDensityUnit = cinfo.density_unit;
    out.nXDensity = cinfo.X_density;
    out.nYDensity = cinfo.Y_density;
    out.bAdobe = cinfo.saw_Adobe_marker != 0;
    out.nAdobeTransform = out.bAdobe ? cinfo.Adobe_transform : -1;
    out.nRestartInterval = static_cast<int>(cinfo.restart_interval);
    out.eColorSpace = cinfo.jpeg_color_space;
    for (int c = 0; c < cinfo.num_components; ++c) {
        const jpeg_component_info& info = cinfo.comp_info[c];
        Component comp;
        comp.nH = info.h_samp_factor;
        comp.nV = info.v_samp_factor;
        for (int i = 0; i < 64; ++i) {
            comp.nQuant[i] = info.quant_table != nullptr ? info.quant_table->quantval[i] : 0;
        }
        const bool interleaved = cinfo.num_components > 1;
        // Interleaved scans store whole MCUs. A 17 pixel wide image with 2 x 2 luminance has 3
        // luminance blocks across, rounded up to 4; its 1 x 1 chrominance has 2 and stays at 2.
        const auto roundUp = [](int n, int m) { return (n + m - 1) / m * m; };
        comp.nBlocksWide = interleaved ? roundUp(static_cast<int>(info.width_in_blocks), comp.nH)
                                       : static_cast<int>(info.width_in_blocks);
        comp.nBlocksHigh = interleaved ? roundUp(static_cast<int>(info.height_in_blocks), comp.nV)
                                       : static_cast<int>(info.height_in_blocks);
        comp.nCoef.resize(static_cast<size_t>(comp.nBlocksWide) * comp.nBlocksHigh * 64);
        for (int by = 0; by < comp.nBlocksHigh; ++by) {
            // Fetches one block row at a time; FALSE asks for read access.
            JBLOCKARRAY row = (*cinfo.mem->access_virt_barray)(
                reinterpret_cast<j_common_ptr>(&cinfo), arrays[c], static_cast<JDIMENSION>(by), 1, FALSE);
            for (int bx = 0; bx < comp.nBlocksWide; ++bx) {
                for (int i = 0; i < 64; ++i) {
                    comp.nCoef[(static_cast<size_t>(by) * comp.nBlocksWide + bx) * 64 + i] = row[0][bx][i];
                }
            }
        }
        out.components.push_back(std::move(comp));
    }
    jpeg_finish_decompress(&cinfo);
    // Taken after the finish, which reads on to the end of the image and can still warn.
    out.nWarnings = err.nWarnings;
    out.szFirstWarning = err.szFirstWarning;
    out.bOk = true;
    jpeg_destroy_decompress(&cinfo);
    return out;
}

// Decoded pixels: grey as 1 channel, colour as R,G,B.
inline Pixels DecodePixels(const std::vector<unsigned char>& jpeg) {
    Pixels out;
    jpeg_decompress_struct cinfo;
    detail::ErrorManager err;
    detail::Setup(&cinfo, &err, jpeg);
    if (setjmp(err.jump) != 0) {
        out.szError = err.szError;
        jpeg_destroy_decompress(&cinfo);
        return out;
    }
    jpeg_read_header(&cinfo, TRUE);
    // These settings go between the header, which resets them to defaults, and the start, which
    // acts on them. The output colour space stays at libjpeg's default.
    cinfo.dct_method = JDCT_ISLOW;
    cinfo.do_fancy_upsampling = FALSE;
    jpeg_start_decompress(&cinfo);
    out.nWidth = static_cast<int>(cinfo.output_width);
    out.nHeight = static_cast<int>(cinfo.output_height);
    out.nChannels = cinfo.output_components;
    const size_t stride = static_cast<size_t>(out.nWidth) * out.nChannels;
    out.byData.resize(stride * out.nHeight);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = out.byData.data() + stride * cinfo.output_scanline;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    out.nWarnings = err.nWarnings;
    out.bOk = true;
    jpeg_destroy_decompress(&cinfo);
    return out;
}

} // namespace jpeg_oracle
