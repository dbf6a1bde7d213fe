// The own JPEG decoder's throughput on a scanned-page-sized image against
// libjpeg-turbo decoding the same file in the same run (its fast integer
// IDCT, no fancy upsampling, its SIMD code as installed): a colour 4:2:0
// page decoded in bands of 64 lines into R, G, B, and a grey page.
#include <benchmark/benchmark.h>

#include <csetjmp>
#include <cstdlib>
#include <vector>

#include "JPGJpegLib.h"
#include "bench_libjpeg.h"
#include "bench_ratio.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr int kWidth = 1700; // a letter page at 200 dpi
constexpr int kHeight = 2200;
// Four rows of the 16-line blocks that 4:2:0 sampling gives, so each band starts on a block-row
// boundary.
constexpr long kBand = 64;

// Gradients, hard edges and noise: many non-zero coefficients, as on a
// scanned page with pictures.
Bytes Picture(int components) {
    // Packed samples without row padding; the decoders' strides rely on the same layout.
    Bytes out(static_cast<size_t>(kWidth) * kHeight * components);
    unsigned state = 7;
    size_t at = 0;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            // The unsigned arithmetic wraps by definition and the seed is fixed, so each run
            // encodes the same picture.
            state = state * 1103515245u + 12345u;
            const int noise = static_cast<int>((state >> 16) % 25) - 12;
            // The gradients reach 254 at most, and the third channel is a checkerboard of 8 x 8
            // squares. A grey page takes v[0] alone, so it holds the horizontal gradient and noise
            // but no hard edges.
            const int v[3] = {x * 255 / kWidth, y * 255 / kHeight, ((x >> 3) + (y >> 3)) % 2 != 0 ? 220 : 30};
            for (int c = 0; c < components; ++c) {
                const int s = v[c] + noise;
                // Noise of -12 to 12 can leave the byte range: 254 + 12 = 266 is held at 255,
                // where a bare cast would wrap it to 10.
                out[at++] = static_cast<unsigned char>(s < 0 ? 0 : (s > 255 ? 255 : s));
            }
        }
    }
    return out;
}

Bytes Encode(const Bytes& pixels, int components) {
    return tlbench::LibjpegEncode(pixels.data(), kWidth, kHeight, components, 85);
}

// The first call builds and encodes both pages, and later calls return the same bytes. Callers
// fetch the page before their timed loop, so this cost stays out of the figures.
const Bytes& Page(int components) {
    static const Bytes colour = Encode(Picture(3), 3);
    static const Bytes grey = Encode(Picture(1), 1);
    return components == 1 ? grey : colour;
}

void OwnDecode(benchmark::State& state, int components) {
    const Bytes& jpeg = Page(components);
    const long bits = 8L * components;
    const long stride = components * kWidth;
    Bytes band(static_cast<size_t>(stride * kBand));
    for (auto _ : state) {
        // A fresh id for each iteration puts the load inside the measured time, as header parsing
        // is in the libjpeg-turbo loop.
        int id = 0;
        if (PTJPGWriteJFIF(&id, jpeg.data(), static_cast<long>(jpeg.size()), 0, nullptr, nullptr, nullptr,
                           nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) != 1) {
            state.SkipWithError("load failed");
            return;
        }
        for (long y = 0; y < kHeight; y += kBand) {
            if (PTJPGJpegDecoderStrip(&id, band.data(), bits, components == 1 ? 0 : 1, y, kBand, stride) !=
                1) {
                state.SkipWithError("decode failed");
                return;
            }
        }
        benchmark::DoNotOptimize(band.data());
    }
    // Items are pixels, 3,740,000 per iteration. The 64-bit iteration count comes first, so the
    // product is not computed in int.
    state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}

void LibjpegDecode(benchmark::State& state, int components) {
    const Bytes& jpeg = Page(components);
    const size_t stride = static_cast<size_t>(components) * kWidth;
    Bytes band(stride * kBand);
    for (auto _ : state) {
        jpeg_decompress_struct info{};
        tlbench::libjpeg_detail::ErrorJump err{};
        info.err = jpeg_std_error(&err.pub);
        // libjpeg's default handler exits the process; this one jumps back to the setjmp below,
        // turning an error into a skipped benchmark.
        err.pub.error_exit = tlbench::libjpeg_detail::OnError;
        if (setjmp(err.jump) != 0) {
            state.SkipWithError("libjpeg-turbo failed");
            return;
        }
        jpeg_create_decompress(&info);
        jpeg_mem_src(&info, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
        jpeg_read_header(&info, TRUE);
        // These choices must follow jpeg_read_header, which resets them to defaults, and precede
        // jpeg_start_decompress, which acts on them.
        info.dct_method = JDCT_IFAST;
        info.do_fancy_upsampling = FALSE;
        info.out_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
        jpeg_start_decompress(&info);
        while (info.output_scanline < info.output_height) {
            // The modulo reuses the band as the own decoder does: scanline 130 goes to row 2, byte
            // 10,200 of a colour band.
            JSAMPROW row = band.data() + stride * (info.output_scanline % kBand);
            jpeg_read_scanlines(&info, &row, 1);
        }
        jpeg_finish_decompress(&info);
        jpeg_destroy_decompress(&info);
        benchmark::DoNotOptimize(band.data());
    }
    state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}

void BM_OwnDecodeColour(benchmark::State& state) {
    OwnDecode(state, 3);
}
void BM_LibjpegDecodeColour(benchmark::State& state) {
    LibjpegDecode(state, 3);
}
void BM_OwnDecodeGrey(benchmark::State& state) {
    OwnDecode(state, 1);
}
void BM_LibjpegDecodeGrey(benchmark::State& state) {
    LibjpegDecode(state, 1);
}
BENCHMARK(BM_OwnDecodeColour)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibjpegDecodeColour)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OwnDecodeGrey)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibjpegDecodeGrey)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    // The strings must match the registered function names; these benchmarks have no arguments or
    // real-time setting, so no suffix is added.
    return tlbench::RunWithRatios(argc, argv,
                                  {{"BM_OwnDecodeColour", "BM_LibjpegDecodeColour", true},
                                   {"BM_OwnDecodeGrey", "BM_LibjpegDecodeGrey", true}});
}
