// The frame compositor at video rate: one channel with the full text block
// (179 characters over several lines, both fonts) and a 720 x 480 RLEA image
// drawn per frame, for each pixel layout, against a plain memcpy of the same
// frame in the same run.  Each result also gives its share of the NTSC frame
// period (1001/30000 s) as the counter frame_share.
#include <chrono>
#include <cstring>
#include <vector>

#include "bench/bench_ratio.h"
#include "core/param_block.h"
#include "video_overlay/overlay_internal.h"

namespace {

constexpr uint32_t kW = 720, kH = 480;
constexpr double kFramePeriod = 1001.0 / 30000.0;

ParamBlock params;

uint32_t frame_bytes(uint32_t layout)
{
    uint32_t line = kW * overlay_layout_bytes(layout);
    return layout == OVERLAY_LAYOUT_420SP ? line * kH * 3 / 2 : line * kH;
}

// A 720 x 480 picture of circles, bars and transparent gaps, coded as RLEA.
OverlayLayer make_image()
{
    RleCanvas c;
    c.type = OVERLAY_LAYER_RLEA;
    rle_init(&c, kW, kH);
    std::vector<uint8_t> row(kW * 4);
    for (uint32_t y = 0; y < kH; y++) {
        for (uint32_t x = 0; x < kW; x++) {
            int dx = (int)(x % 120) - 60, dy = (int)(y % 120) - 60;
            bool ring = dx * dx + dy * dy < 50 * 50 && dx * dx + dy * dy > 30 * 30;
            uint8_t v = (uint8_t)(x * 255 / kW);
            uint8_t *p = &row[4 * x];
            p[0] = p[1] = p[2] = v;
            p[3] = ring || (y / 40) % 3 == 0 ? 255 : 0;
        }
        rle_encode_rgba_row(&c, row.data());
    }
    rle_finish(&c);
    auto bytes = std::make_unique<uint8_t[]>(c.buffer.size());
    std::memcpy(bytes.get(), c.buffer.data(), c.buffer.size());
    OverlayLayer l{};
    l.data = OverlayPayload(std::move(bytes));
    l.length = (uint32_t)c.buffer.size();
    l.width = kW;
    l.height = kH;
    l.z = 4;
    l.type = l.payload_type = OVERLAY_LAYER_RLEA;
    return l;
}

void set_share(benchmark::State &state, std::chrono::steady_clock::time_point t0)
{
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (state.iterations())
        state.counters["frame_share"] = secs / (double)state.iterations() / kFramePeriod;
}

void memcpy_frame(benchmark::State &state)
{
    uint32_t n = frame_bytes((uint32_t)state.range(0));
    std::vector<uint8_t> a(n, 90), b(n);
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), n);
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
    set_share(state, t0);
}

void draw_frame(benchmark::State &state, int font)
{
    uint32_t layout = (uint32_t)state.range(0);
    overlay_init(&params);
    overlay_set_frame_format(0, 0, kH, (int)layout, (int)(kW * overlay_layout_bytes(layout)));
    OverlayOsdRecord &r = params.Video[0].OSD;
    r.Enabled = (uint8_t)font;
    r.Transparent = 2;
    r.X = 8;
    r.Y = 16;
    // Expands to 179 characters: date, time, frame count and free text.
    std::string text = "^d ^t ^c";
    while (text.size() < sizeof r.Message - 1)
        text += text.size() % 40 == 0 ? "^n" : "x";
    std::memcpy(r.Message, text.data(), sizeof r.Message - 1);
    overlay_set_osd(0, &r);
    overlay_put_layer(0, 0, make_image());
    std::vector<uint8_t> frame(frame_bytes(layout), 90);
    uint32_t n = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        overlay_draw_frame_count(0, frame.data(), n++);
        benchmark::ClobberMemory();
    }
    set_share(state, t0);
    overlay_init(nullptr);
}

void draw_frame_8x13(benchmark::State &state) { draw_frame(state, 1); }
void draw_frame_16x16(benchmark::State &state) { draw_frame(state, 2); }

void layouts(benchmark::internal::Benchmark *b)
{
    for (int layout : {OVERLAY_LAYOUT_420SP, OVERLAY_LAYOUT_UYVY, OVERLAY_LAYOUT_RGB24,
                       OVERLAY_LAYOUT_RGB565, OVERLAY_LAYOUT_GRAY})
        b->Arg(layout);
    b->Unit(benchmark::kMicrosecond);
}

} // namespace

BENCHMARK(memcpy_frame)->Apply(layouts);
BENCHMARK(draw_frame_8x13)->Apply(layouts);
BENCHMARK(draw_frame_16x16)->Apply(layouts);

BENCH_MAIN_WITH_REFERENCE("memcpy_frame")
