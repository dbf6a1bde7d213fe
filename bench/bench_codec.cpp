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
#include "bench_page.h"
#include "bench_ratio.h"
#include "tlimagelib.h"

namespace {

using tlbench::Bytes;
using tlbench::ErrorJump;
using tlbench::kColourQuality;
using tlbench::kGreyQuality;
using tlbench::kHeight;
using tlbench::kWidth;
using tlbench::LibjpegEncode;
using tlbench::OnError;
using tlbench::Pixels;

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
        NIDATA ni = tlbench::PageRecord(components);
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
