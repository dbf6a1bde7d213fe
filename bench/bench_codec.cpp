// The exported encode and decode functions on A4 pages at 300 dpi (text-like
// strokes on slightly noisy paper with a photo-like region), grey and colour,
// decoded whole and in strips of 64 and 256 lines, in one run:
//   Bridge  - JpegEncoder / JpegDecoder with libjpeg-turbo loaded beside the
//             program (the bridge);
//   Libjpeg - libjpeg-turbo called directly with the bridge's settings (the
//             reference);
//   Own     - JpegEncoder / JpegDecoder with libjpeg-turbo switched off (the
//             own codec). The switch is for the process, so these run last.
// Figures: ms per page (time per iteration), MB/s of raw pixels; the ratios
// to the reference are printed at the end.
#include <benchmark/benchmark.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "JPGJpeg.h"
#include "bench_ratio.h"
#include "tlimagelib.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr int kWidth = 2480; // A4 at 300 dpi
constexpr int kHeight = 3508;
constexpr unsigned char kGreyQuality = 0x1C;   // IJG quality 82, one sampling
constexpr unsigned char kColourQuality = 0x3C; // IJG quality 82, luma 2 x 2 (4:2:0)
constexpr int kIjgQuality = 82;

// Text lines of dark strokes on paper with a little noise, and a photo-like
// region of smooth gradients with texture in the right half.
Bytes Page(int components) {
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

const Bytes& Pixels(int components) {
    static const Bytes grey = Page(1);
    static const Bytes colour = Page(3);
    return components == 1 ? grey : colour;
}

struct ErrorJump {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

void OnError(j_common_ptr info) {
    std::longjmp(reinterpret_cast<ErrorJump*>(info->err)->jump, 1);
}

// libjpeg-turbo with the bridge's settings: defaults, JFIF density, luma
// sampling, IJG quality, baseline, into memory: into *room while the JPEG
// fits there (as a caller with a page-sized buffer does), else into a buffer
// of libjpeg-turbo's. The JPEG's size, 0 on failure; *jpeg (when given)
// receives a copy.
size_t LibjpegEncode(const Bytes& pixels, int components, Bytes* room, Bytes* jpeg = nullptr) {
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

Bytes MakeJpeg(int components) {
    Bytes room(Pixels(components).size());
    Bytes jpeg;
    LibjpegEncode(Pixels(components), components, &room, &jpeg);
    return jpeg;
}

const Bytes& Jpeg(int components) {
    static const Bytes grey = MakeJpeg(1);
    static const Bytes colour = MakeJpeg(3);
    return components == 1 ? grey : colour;
}

NIDATA EncodeRecord(int components) {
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

void PageCounters(benchmark::State& state, int components) {
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kWidth) * kHeight);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kWidth) * kHeight * components);
}

// Own-codec benchmarks switch libjpeg-turbo off for the rest of the process;
// the bridge's refuse to run after that.
bool CodecReady(benchmark::State& state, bool own) {
    if (own) {
        jpgDoRunLibJPEG(1);
        return true;
    }
    if (jpgDoRunLibJPEG(0) != 1) {
        state.SkipWithError("libjpeg-turbo is not in use (not beside the program, or switched off)");
        return false;
    }
    return true;
}

void ExportedEncode(benchmark::State& state, bool own) {
    const int components = static_cast<int>(state.range(0));
    if (!CodecReady(state, own)) {
        return;
    }
    const Bytes& pixels = Pixels(components);
    Bytes out(pixels.size() + 4000000);
    unsigned long size = 0;
    for (auto _ : state) {
        NIDATA ni = EncodeRecord(components);
        void* des = out.data();
        long status = 0;
        if (JpegEncoder(const_cast<unsigned char*>(pixels.data()), &des, &ni, &size, &status) != 0) {
            state.SkipWithError("JpegEncoder failed");
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["jpeg_bytes"] = static_cast<double>(size);
    PageCounters(state, components);
}

void BM_EncodeBridge(benchmark::State& state) {
    ExportedEncode(state, false);
}
void BM_EncodeOwn(benchmark::State& state) {
    ExportedEncode(state, true);
}

void BM_EncodeLibjpeg(benchmark::State& state) {
    const int components = static_cast<int>(state.range(0));
    const Bytes& pixels = Pixels(components);
    Bytes out(pixels.size() + 4000000);
    size_t size = 0;
    for (auto _ : state) {
        size = LibjpegEncode(pixels, components, &out);
        if (size == 0) {
            state.SkipWithError("libjpeg-turbo failed");
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["jpeg_bytes"] = static_cast<double>(size);
    PageCounters(state, components);
}

// The scan engine's protocol: the same JPEG each call, strips of `strip`
// lines (0: the whole page) into one caller's buffer.
void ExportedDecode(benchmark::State& state, bool own) {
    const int components = static_cast<int>(state.range(0));
    const unsigned strip = static_cast<unsigned>(state.range(1));
    if (!CodecReady(state, own)) {
        return;
    }
    Bytes jpeg = Jpeg(components);
    const unsigned lines = strip == 0 ? kHeight : strip;
    Bytes out(static_cast<size_t>(lines) * kWidth * static_cast<size_t>(components));
    for (auto _ : state) {
        NIDATA ni;
        std::memset(&ni, 0, sizeof ni);
        ni.Jpeg.JPEGDecodeLines = static_cast<unsigned short>(strip);
        do {
            void* des = out.data();
            unsigned long size = jpeg.size();
            long status = 0;
            if (JpegDecoder(jpeg.data(), &des, &ni, &size, &status) != 0) {
                state.SkipWithError("JpegDecoder failed");
                return;
            }
            ni.Jpeg.JPEGPosY = static_cast<unsigned short>(ni.Jpeg.JPEGPosY + strip);
        } while (strip != 0 && ni.PTJPGImageId != 0);
        benchmark::DoNotOptimize(out.data());
    }
    PageCounters(state, components);
}

void BM_DecodeBridge(benchmark::State& state) {
    ExportedDecode(state, false);
}
void BM_DecodeOwn(benchmark::State& state) {
    ExportedDecode(state, true);
}

// libjpeg-turbo's defaults (accurate IDCT, fancy upsampling), line by line
// into a buffer of `lines` lines. false on failure.
bool LibjpegDecodePage(const Bytes& jpeg, int components, unsigned lines, Bytes* out) {
    jpeg_decompress_struct info{};
    ErrorJump err{};
    info.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = OnError;
    if (setjmp(err.jump) != 0) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&info, TRUE);
    info.out_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_start_decompress(&info);
    const size_t stride = static_cast<size_t>(kWidth) * static_cast<size_t>(components);
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = out->data() + stride * (info.output_scanline % lines);
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

void BM_DecodeLibjpeg(benchmark::State& state) {
    const int components = static_cast<int>(state.range(0));
    const unsigned strip = static_cast<unsigned>(state.range(1));
    const Bytes& jpeg = Jpeg(components);
    const unsigned lines = strip == 0 ? kHeight : strip;
    Bytes out(static_cast<size_t>(lines) * kWidth * static_cast<size_t>(components));
    for (auto _ : state) {
        if (!LibjpegDecodePage(jpeg, components, lines, &out)) {
            state.SkipWithError("libjpeg-turbo failed");
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
    PageCounters(state, components);
}

void EncodeArgs(benchmark::internal::Benchmark* b) {
    b->ArgName("components")->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);
}

void DecodeArgs(benchmark::internal::Benchmark* b) {
    b->ArgNames({"components", "strip"})->Unit(benchmark::kMillisecond);
    for (int components : {1, 3}) {
        for (int strip : {0, 64, 256}) {
            b->Args({components, strip});
        }
    }
}

// Registration order is run order: libjpeg-turbo and the bridge first, the
// own codec (which switches libjpeg-turbo off) last.
BENCHMARK(BM_EncodeLibjpeg)->Apply(EncodeArgs);
BENCHMARK(BM_EncodeBridge)->Apply(EncodeArgs);
BENCHMARK(BM_DecodeLibjpeg)->Apply(DecodeArgs);
BENCHMARK(BM_DecodeBridge)->Apply(DecodeArgs);
BENCHMARK(BM_EncodeOwn)->Apply(EncodeArgs);
BENCHMARK(BM_DecodeOwn)->Apply(DecodeArgs);

std::vector<tlbench::Ratio> Ratios() {
    std::vector<tlbench::Ratio> ratios;
    for (const char* codec : {"Bridge", "Own"}) {
        for (int components : {1, 3}) {
            const std::string args = "/components:" + std::to_string(components);
            ratios.push_back({std::string("BM_Encode") + codec + args, "BM_EncodeLibjpeg" + args, true});
            for (int strip : {0, 64, 256}) {
                const std::string dargs = args + "/strip:" + std::to_string(strip);
                ratios.push_back({std::string("BM_Decode") + codec + dargs, "BM_DecodeLibjpeg" + dargs, true});
            }
        }
    }
    return ratios;
}

} // namespace

int main(int argc, char** argv) {
    InitializeLib();
    const int result = tlbench::RunWithRatios(argc, argv, Ratios());
    TerminateLib();
    return result;
}
