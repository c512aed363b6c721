// MPEG-TS muxing throughput of tsmux_write against libavformat's mpegts
// muxer fed the same access units in the same run.  Each iteration muxes a
// ten-second clip (30 fps H.264-shaped frames with a keyframe each second,
// and 48 kHz AAC frames in ADTS form) with both; the counter
// "speedup_vs_libav" is libavformat's time divided by ours, summed over the
// run, and "speedup_min" its fastest clip over our fastest, which a busy
// machine disturbs less.  Both muxers copy every payload byte, ours once:
// the copy, and so the memory the machine's other work also uses, is most
// of our time.  bench/muxer_instructions.sh counts the instructions of the
// same two muxers on the same clip.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "container/tsmux.h"

namespace {

struct Clip {
    std::vector<std::vector<uint8_t>> video, audio;
    std::vector<bool> key;
};

const Clip &clip()
{
    static Clip c = [] {
        Clip c;
        uint32_t seed = 1;
        auto fill = [&](std::vector<uint8_t> &f, size_t from) {
            for (size_t i = from; i < f.size(); i++) {
                seed = seed * 1103515245u + 12345u;
                f[i] = uint8_t(seed >> 16) | 0x01;   // no accidental start codes
            }
        };
        for (int i = 0; i < 300; i++) {
            bool key = i % 30 == 0;
            std::vector<uint8_t> f(key ? 60000 : 12000);
            fill(f, 5);
            const uint8_t head[5] = {0, 0, 0, 1, uint8_t(key ? 0x65 : 0x41)};
            memcpy(f.data(), head, 5);
            c.video.push_back(f);
            c.key.push_back(key);
        }
        for (int i = 0; i < 469; i++) {
            std::vector<uint8_t> f(380);
            fill(f, 7);
            size_t len = f.size();
            const uint8_t adts[7] = {0xFF, 0xF1, 0x4C, uint8_t(0x80 | (len >> 11)), uint8_t(len >> 3),
                                     uint8_t((len & 7) << 5 | 0x1F), 0xFC};
            memcpy(f.data(), adts, 7);
            c.audio.push_back(f);
        }
        return c;
    }();
    return c;
}

// Not inlined, so that an instruction profile shows each muxer's own count.
[[gnu::noinline]] size_t mux_ours(const Clip &c, std::vector<uint8_t> &buf)
{
    tsmux_ctx *ctx = tsmux_create();
    ctx->video.pid = TSMUX_DEFAULT_VIDEO_PID;
    ctx->video.stream_type = TS_STREAM_TYPE_H264;
    ctx->audio.pid = TSMUX_DEFAULT_AUDIO_PID;
    ctx->audio.stream_type = TS_STREAM_TYPE_AAC;
    size_t total = 0, a = 0;
    for (size_t i = 0; i < c.video.size(); i++) {
        uint32_t vt = uint32_t(i * 3000);
        ctx->video.random_access = c.key[i];
        ctx->video.pts = vt;
        ctx->pcr_time = vt + 900;
        size_t n = tsmux_write(ctx, ctx->video.pid, buf.data(), buf.size(), c.video[i].data(), c.video[i].size());
        while (a < c.audio.size() && a * 1920 <= vt) {
            ctx->audio.pts = uint32_t(a * 1920);
            n += tsmux_write(ctx, ctx->audio.pid, buf.data() + n, buf.size() - n, c.audio[a].data(),
                             c.audio[a].size());
            a++;
        }
        benchmark::DoNotOptimize(buf.data());
        total += n;
    }
    tsmux_delete(ctx);
    return total;
}

int discard(void *opaque, uint8_t *data, int size)
{
    *static_cast<size_t *>(opaque) += size_t(size);
    return size;
}

[[gnu::noinline]] size_t mux_libav(const Clip &c)
{
    size_t total = 0;
    AVFormatContext *oc = nullptr;
    avformat_alloc_output_context2(&oc, nullptr, "mpegts", nullptr);
    if (!oc)
        return 0;
    AVStream *vs = avformat_new_stream(oc, nullptr);
    vs->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    vs->codecpar->codec_id = AV_CODEC_ID_H264;
    vs->codecpar->width = 320;
    vs->codecpar->height = 240;
    vs->time_base = {1, 90000};
    AVStream *as = avformat_new_stream(oc, nullptr);
    as->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    as->codecpar->codec_id = AV_CODEC_ID_AAC;
    as->codecpar->sample_rate = 48000;
    as->codecpar->ch_layout.nb_channels = 2;
    as->time_base = {1, 90000};
    const int io_size = 65536;
    auto *io_buf = static_cast<uint8_t *>(av_malloc(io_size));
    oc->pb = avio_alloc_context(io_buf, io_size, 1, &total, nullptr, discard, nullptr);
    if (avformat_write_header(oc, nullptr) < 0)
        return 0;
    AVPacket *pkt = av_packet_alloc();
    size_t a = 0;
    for (size_t i = 0; i < c.video.size(); i++) {
        int64_t vt = int64_t(i) * 3000;
        pkt->data = const_cast<uint8_t *>(c.video[i].data());
        pkt->size = int(c.video[i].size());
        pkt->stream_index = vs->index;
        pkt->pts = pkt->dts = av_rescale_q(vt, {1, 90000}, vs->time_base);
        pkt->flags = c.key[i] ? AV_PKT_FLAG_KEY : 0;
        av_write_frame(oc, pkt);
        while (a < c.audio.size() && int64_t(a) * 1920 <= vt) {
            pkt->data = const_cast<uint8_t *>(c.audio[a].data());
            pkt->size = int(c.audio[a].size());
            pkt->stream_index = as->index;
            pkt->pts = pkt->dts = av_rescale_q(int64_t(a) * 1920, {1, 90000}, as->time_base);
            pkt->flags = AV_PKT_FLAG_KEY;
            av_write_frame(oc, pkt);
            a++;
        }
    }
    av_write_trailer(oc);
    av_packet_free(&pkt);
    av_freep(&oc->pb->buffer);
    avio_context_free(&oc->pb);
    avformat_free_context(oc);
    return total;
}

void BM_TsmuxAgainstLibav(benchmark::State &state)
{
    const Clip &c = clip();
    std::vector<uint8_t> buf(884736);
    double ours = 0, theirs = 0, ours_min = 1e9, theirs_min = 1e9;
    size_t bytes = 0;
    using clock = std::chrono::steady_clock;
    for (auto _ : state) {
        auto t0 = clock::now();
        bytes += mux_ours(c, buf);
        auto t1 = clock::now();
        state.PauseTiming();
        auto t2 = clock::now();
        benchmark::DoNotOptimize(mux_libav(c));
        auto t3 = clock::now();
        state.ResumeTiming();
        double a = std::chrono::duration<double>(t1 - t0).count(), b = std::chrono::duration<double>(t3 - t2).count();
        ours += a, theirs += b;
        ours_min = std::min(ours_min, a), theirs_min = std::min(theirs_min, b);
    }
    state.SetBytesProcessed(int64_t(bytes));
    state.counters["speedup_vs_libav"] = ours > 0 ? theirs / ours : 0;
    state.counters["speedup_min"] = ours_min > 0 ? theirs_min / ours_min : 0;
}
BENCHMARK(BM_TsmuxAgainstLibav)->Unit(benchmark::kMillisecond);

} // namespace
BENCHMARK_MAIN();
