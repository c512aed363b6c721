// PNG overlay decoding: the loader's row-by-row decode into run-length code
// against libpng's own simplified reader (png_image_finish_read into RGBA)
// of the same 720 x 480 RGBA file, in the same run.
#include <png.h>

#include <cstring>
#include <vector>

#include "bench/bench_ratio.h"
#include "video_overlay/overlay_internal.h"

namespace {

// Builds the test file: red rises with x, green with y, blue stays 128, and alpha is 255 only
// inside circles of radius 40 centred in each 96-pixel square (dx*dx + dy*dy < 1600), so about
// half the picture is transparent runs.
std::vector<uint8_t> make_png(uint32_t w, uint32_t h)
{
    std::vector<uint8_t> rgba((size_t)w * h * 4);
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            uint8_t *p = &rgba[((size_t)y * w + x) * 4];
            int dx = (int)(x % 96) - 48, dy = (int)(y % 96) - 48;
            p[0] = (uint8_t)(x * 255 / w);
            p[1] = (uint8_t)(y * 255 / h);
            p[2] = 128;
            p[3] = dx * dx + dy * dy < 40 * 40 ? 255 : 0;
        }
    png_image img;
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    img.width = w;
    img.height = h;
    img.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    // Given no buffer, the first call only reports the size needed; the second writes into a
    // buffer of that size, and the resize keeps just the bytes written.
    png_image_write_to_memory(&img, nullptr, &size, 0, rgba.data(), 0, nullptr);
    std::vector<uint8_t> out(size);
    png_image_write_to_memory(&img, out.data(), &size, 0, rgba.data(), 0, nullptr);
    out.resize(size);
    return out;
}

const std::vector<uint8_t> &file()
{
    // Made once, on first use, so both benchmarks decode the very same bytes and encoding stays
    // out of their timings.
    static const std::vector<uint8_t> f = make_png(720, 480);
    return f;
}

void libpng_image_finish_read(benchmark::State &state)
{
    const auto &f = file();
    // Allocated once outside the loop, so only decoding is timed; row stride 0 means packed rows
    // of 720 * 4 bytes.
    std::vector<uint8_t> out(720 * 480 * 4);
    for (auto _ : state) {
        png_image img;
        std::memset(&img, 0, sizeof img);
        img.version = PNG_IMAGE_VERSION;
        png_image_begin_read_from_memory(&img, f.data(), f.size());
        // Set after the header is read, so finish_read converts to RGBA whatever the file's own
        // format.
        img.format = PNG_FORMAT_RGBA;
        png_image_finish_read(&img, nullptr, out.data(), 0, nullptr);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)f.size());
}

void png_decode_rle_bench(benchmark::State &state)
{
    const auto &f = file();
    for (auto _ : state) {
        // A fresh canvas per iteration, so building its run-length buffer counts in each decode.
        RleCanvas c;
        c.type = OVERLAY_LAYER_RLEA;
        if (png_decode_rle(f.data(), f.size(), &c) != 0)
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(c.buffer.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)f.size());
}

} // namespace

BENCHMARK(libpng_image_finish_read)->Unit(benchmark::kMillisecond);
BENCHMARK(png_decode_rle_bench)->Unit(benchmark::kMillisecond);

BENCH_MAIN_WITH_REFERENCE("libpng_image_finish_read")
