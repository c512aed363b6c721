// How much of a frame period the video path takes on this machine: H.264
// and JPEG encodes of a 720x480 picture, the resizer, and the synthetic
// picture itself, each reported as a share of the NTSC frame period
// (33.37 ms) measured in the same run.  Both encoders and the capture must
// fit in one period together, with CPU to spare.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "platform/codec_engine.h"
#include "platform/resizer.h"
#include "platform/synth_video.h"
#include "platform/video_codec.h"

namespace {

constexpr double kFramePeriod = 1001.0 / 30000.0;
constexpr int kW = 720, kH = 480, kPitch = 736;

// Runs body once per iteration and reports its mean time as a share of the
// frame period.
template <typename F> void timed(benchmark::State &state, F body)
{
    double total = 0;
    int64_t n = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        body(n);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        n++;
    }
    state.counters["ms_per_frame"] = n ? total / n * 1000 : 0;
    state.counters["share_of_period"] = n ? total / n / kFramePeriod : 0;
}

void BM_H264Encode(benchmark::State &state)
{
    Engine_Handle e = Engine_open("encode", nullptr, nullptr);
    VIDENC1_Params p = VIDENC1_PARAMS_DEFAULT;
    VIDENC1_Handle h = VIDENC1_create(e, "h264enc", &p);
    VIDENC1_DynamicParams d = VIDENC1_DYNAMICPARAMS_DEFAULT;
    d.captureWidth = kPitch;
    d.maxBitrateCVBR = d.targetBitRate * 11 / 10;
    VIDENC1_control(h, XDM_SETPARAMS, &d, nullptr);
    const int frames = 32;
    std::vector<std::vector<uint8_t>> pics(frames, std::vector<uint8_t>(kPitch * kH * 3 / 2));
    for (int i = 0; i < frames; i++)
        synth_draw_nv12(pics[i].data(), kW, kH, kPitch, i, false);
    std::vector<uint8_t> out(1 << 20);
    timed(state, [&](int64_t n) {
        std::vector<uint8_t> &pic = pics[n % frames];
        XDM_BufDesc in{}, o{};
        in.numBufs = 2;
        in.bufs[0] = pic.data(), in.bufSizes[0] = kPitch * kH;
        in.bufs[1] = pic.data() + kPitch * kH, in.bufSizes[1] = kPitch * kH / 2;
        o.numBufs = 1, o.bufs[0] = out.data(), o.bufSizes[0] = (int)out.size();
        VIDENC1_OutArgs oa{};
        VIDENC1_process(h, &in, &o, nullptr, &oa);
        benchmark::DoNotOptimize(oa.bytesGenerated);
    });
    VIDENC1_delete(h);
    Engine_close(e);
}
BENCHMARK(BM_H264Encode)->Unit(benchmark::kMillisecond);

void BM_JpegEncode(benchmark::State &state)
{
    Engine_Handle e = Engine_open("encode", nullptr, nullptr);
    IMGENC1_Handle h = IMGENC1_create(e, "jpegenc", nullptr);
    IMGENC1_DynamicParams d = IMGENC1_DYNAMICPARAMS_DEFAULT;
    d.inputChromaFormat = XDM_YUV_422ILE, d.captureWidth = kW * 2, d.qValue = 90;
    IMGENC1_control(h, XDM_SETPARAMS, &d, nullptr);
    std::vector<uint8_t> pic(kW * 2 * kH), out(1 << 20);
    synth_draw_uyvy(pic.data(), kW, kH, kW * 2, 5, false);
    timed(state, [&](int64_t) {
        XDM_BufDesc in{}, o{};
        in.numBufs = 1, in.bufs[0] = pic.data(), in.bufSizes[0] = (int)pic.size();
        o.numBufs = 1, o.bufs[0] = out.data(), o.bufSizes[0] = (int)out.size();
        IMGENC1_OutArgs oa{};
        IMGENC1_process(h, &in, &o, nullptr, &oa);
        benchmark::DoNotOptimize(oa.bytesGenerated);
    });
    IMGENC1_delete(h);
    Engine_close(e);
}
BENCHMARK(BM_JpegEncode)->Unit(benchmark::kMillisecond);

void BM_Resize(benchmark::State &state)
{
    Resizer_Handle r = Resizer_create();
    ResizerConfig c{kW, kH, kW * 2, kW, kH, kPitch, ColorSpace_YUV420PSEMI, (int)state.range(0), 0};
    Resizer_config(r, &c);
    std::vector<uint8_t> in(kW * 2 * kH), out(Resizer_outputSize(&c));
    synth_draw_uyvy(in.data(), kW, kH, kW * 2, 9, false);
    timed(state, [&](int64_t) { Resizer_execute(r, in.data(), in.size(), out.data(), out.size()); });
    Resizer_delete(r);
}
BENCHMARK(BM_Resize)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_SynthPicture(benchmark::State &state)
{
    std::vector<uint8_t> pic(kW * 2 * kH);
    timed(state, [&](int64_t n) { synth_draw_uyvy(pic.data(), kW, kH, kW * 2, n, false); });
}
BENCHMARK(BM_SynthPicture)->Unit(benchmark::kMillisecond);

} // namespace
BENCHMARK_MAIN();
