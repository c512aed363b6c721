// Muxing throughput of the MP4 writer against libavformat's mp4 muxer, fed
// the same H.264 and AAC packets (made by ffmpeg once per run) in the same
// order, both writing whole files to /dev/null.  The writer gets the frames
// as the encoders give them (Annex B, ADTS); libavformat gets the same
// H.264 and the AAC without its ADTS header, as it requires.  The writer is
// set up as the recorder sets it up (tracks, interleave), with the moov at
// the end (argument 0) or, as the recorder writes files long enough for it,
// reserved behind the ftyp and rewritten every 5 s (argument 1).  Reported:
// "vs_libavformat", libavformat's time per file over ours summed over the
// run, and "vs_libavformat_min", its fastest file over our fastest, which a
// busy machine disturbs less.  bench/muxer_instructions.sh counts the
// instructions of the same two muxers on the same packets.
//
// Second, the price of recordings that survive a cut: the writer set up as
// the recorder does it, with the moov reserved and rewritten and synced
// every 5 s, against the same writer keeping its moov for the end, both
// writing real files in the temporary folder (synced once at their close,
// as the recorder does) at the recorder's default rate (3.5 Mbit/s of
// video: the fixture's pictures padded with filler data).  Reported per
// recording length: "time_ratio" (reserved over plain, wall time to write,
// finalize and close), "disk_ratio" (bytes the kernel wrote to the disk,
// from /proc/self/io) and "moov_share" (moov bytes rewritten per sample
// byte).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include "container/mp4.h"
#include "container/mp4_internal.h"
#include "tests/container/fixtures/mp4/mp4_fixture.h"

using namespace mp4test;

namespace {

constexpr int kRepeats = 8; // the fixture's 4 s, eight times: a 32 s file

struct Packet {
    const Frame *frame;
    bool video;
    uint64_t time;
};

const std::vector<Packet> &packets()
{
    static std::vector<Packet> list;
    if (!list.empty())
        return list;
    const Media &md = media();
    uint64_t vbase = 0, abase = 0;
    for (int r = 0; r < kRepeats; r++) {
        size_t vi = 0, ai = 0;
        while (vi < md.video.size() || ai < md.audio.size()) {
            bool video = ai >= md.audio.size() || (vi < md.video.size() && vi * 3003 <= ai * 1920);
            if (video)
                list.push_back({&md.video[vi], true, vbase + vi++ * 3003});
            else
                list.push_back({&md.audio[ai], false, abase + ai++ * 1920});
        }
        vbase += md.video.size() * 3003;
        abase += md.audio.size() * 1920;
    }
    return list;
}

// One whole file through libavformat; returns the payload bytes fed.  Not
// inlined (nor is mux_ours), so that an instruction profile shows each
// muxer's own count.
[[gnu::noinline]] size_t mux_libavformat(const std::vector<Packet> &list)
{
    AVFormatContext *oc = nullptr;
    avformat_alloc_output_context2(&oc, nullptr, "mp4", "/dev/null");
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
    av_channel_layout_default(&as->codecpar->ch_layout, 2);
    as->codecpar->frame_size = 1024;
    as->codecpar->extradata = (uint8_t *)av_mallocz(2 + AV_INPUT_BUFFER_PADDING_SIZE);
    as->codecpar->extradata[0] = 0x11; // AAC LC, 48000 Hz, stereo
    as->codecpar->extradata[1] = 0x90;
    as->codecpar->extradata_size = 2;
    as->time_base = {1, 90000};
    size_t bytes = 0;
    if (avio_open(&oc->pb, "/dev/null", AVIO_FLAG_WRITE) >= 0 && avformat_write_header(oc, nullptr) >= 0) {
        AVPacket *pkt = av_packet_alloc();
        for (const Packet &p : list) {
            const std::vector<uint8_t> &d = p.frame->data;
            size_t skip = p.video ? 0 : ((d[1] & 1) ? 7 : 9);
            pkt->data = const_cast<uint8_t *>(d.data() + skip);
            pkt->size = (int)(d.size() - skip);
            pkt->stream_index = p.video ? 0 : 1;
            pkt->pts = pkt->dts = (int64_t)p.time;
            pkt->duration = p.video ? 3003 : 1920;
            pkt->flags = !p.video || p.frame->key ? AV_PKT_FLAG_KEY : 0;
            av_write_frame(oc, pkt);
            bytes += d.size();
        }
        av_packet_free(&pkt);
        av_write_trailer(oc);
    }
    avio_closep(&oc->pb);
    avformat_free_context(oc);
    return bytes;
}

// One whole file through our writer, set up as the recorder does.
[[gnu::noinline]] size_t mux_ours(const std::vector<Packet> &list, bool reserved = false)
{
    FILE *f = fopen("/dev/null", "wb");
    mp4_muxer *m = mp4_create();
    mp4_video_track_create(m, MP4_FOURCC('a', 'v', 'c', '1'), 90000, 3003, 0, 320, 240, 66, 30);
    mp4_audio_track_create(m, MP4_FOURCC('m', 'p', '4', 'a'), 90000, 1920, 0, 48000, 2);
    mp4_set_interleave(m, 45000);
    if (reserved)
        mp4_set_moov_max_duration(m, 1, 5);
    mp4_set_file(m, f);
    size_t bytes = 0;
    for (const Packet &p : list) {
        mp4_write_track(m, p.video ? 1 : 2, p.frame->data.data(), p.frame->data.size(), p.video ? 3003 : 1920);
        bytes += p.frame->data.size();
    }
    mp4_finalize(m);
    mp4_delete(m);
    fclose(f);
    return bytes;
}

void BM_libavformat(benchmark::State &state)
{
    size_t bytes = 0;
    for (auto _ : state)
        bytes += mux_libavformat(packets());
    state.SetBytesProcessed((int64_t)bytes);
}

void BM_mp4_writer(benchmark::State &state)
{
    size_t bytes = 0;
    for (auto _ : state)
        bytes += mux_ours(packets());
    state.SetBytesProcessed((int64_t)bytes);
}

// Both muxers alternately in one measured loop, so that the ratio compares
// like with like on a shared machine.
void BM_ratio_vs_libavformat(benchmark::State &state)
{
    bool reserved = state.range(0) != 0;
    double ours = 0, theirs = 0, ours_min = 1e9, theirs_min = 1e9;
    const std::vector<Packet> &list = packets();
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        mux_libavformat(list);
        auto t1 = std::chrono::steady_clock::now();
        mux_ours(list, reserved);
        auto t2 = std::chrono::steady_clock::now();
        double a = std::chrono::duration<double>(t1 - t0).count(), b = std::chrono::duration<double>(t2 - t1).count();
        theirs += a, ours += b;
        theirs_min = std::min(theirs_min, a), ours_min = std::min(ours_min, b);
    }
    state.counters["vs_libavformat"] = ours > 0 ? theirs / ours : 0;
    state.counters["vs_libavformat_min"] = ours_min > 0 ? theirs_min / ours_min : 0;
}

// ---- reserved moov ---------------------------------------------------------

constexpr size_t kVideoBytes = 3500000 / 8 * 1001 / 30000; // a picture at 3.5 Mbit/s

// The fixture's pictures padded to the default rate with a filler NAL unit.
const std::vector<std::vector<uint8_t>> &padded_video()
{
    static std::vector<std::vector<uint8_t>> v;
    if (!v.empty())
        return v;
    for (const Frame &f : media().video) {
        std::vector<uint8_t> d = f.data;
        if (d.size() + 6 < kVideoBytes) {
            d.insert(d.end(), {0, 0, 0, 1, 0x0C});
            d.resize(kVideoBytes - 1, 0xFF);
            d.push_back(0x80);
        }
        v.push_back(std::move(d));
    }
    return v;
}

uint64_t disk_written()
{
    FILE *f = fopen("/proc/self/io", "r");
    unsigned long long v = 0;
    char line[128];
    while (f && fgets(line, sizeof line, f))
        if (sscanf(line, "write_bytes: %llu", &v) == 1)
            break;
    if (f)
        fclose(f);
    return v;
}

struct FileCost {
    double seconds = 0;
    uint64_t disk = 0, samples = 0, moov = 0;
};

// One recording of `minutes` into a real file, as the recorder writes it.
FileCost record_file(int minutes, bool reserved)
{
    const Media &md = media();
    const auto &video = padded_video();
    std::string path = (getenv("TMPDIR") ? std::string(getenv("TMPDIR")) : std::string("/tmp")) + "/mp4_bench.mp4";
    FileCost c;
    uint64_t disk0 = disk_written();
    auto t0 = std::chrono::steady_clock::now();
    FILE *f = fopen(path.c_str(), "wb");
    mp4_muxer *m = mp4_create();
    mp4_video_track_create(m, MP4_FOURCC('a', 'v', 'c', '1'), 90000, 3003, 0, 320, 240, 66, 30);
    mp4_audio_track_create(m, MP4_FOURCC('m', 'p', '4', 'a'), 90000, 1920, 0, 48000, 2);
    mp4_set_interleave(m, 45000);
    if (reserved)
        mp4_set_moov_max_duration(m, (uint32_t)std::max(1, minutes / 2 + 1), 5);
    mp4_set_file(m, f);
    uint64_t vt = 0, at = 0, end = (uint64_t)minutes * 60 * 90000;
    size_t vi = 0, ai = 0;
    uint64_t last_natural = 0;
    while (vt < end) {
        if (vt <= at) {
            const std::vector<uint8_t> &d = video[vi++ % video.size()];
            mp4_write_track(m, 1, d.data(), d.size(), 3003);
            c.samples += d.size();
            vt += 3003;
            if (m->moov_last_natural != last_natural) {
                last_natural = m->moov_last_natural;
                c.moov += last_natural; // one more rewrite
            }
        } else {
            const Frame &a = md.audio[ai++ % md.audio.size()];
            mp4_write_track(m, 2, a.data.data(), a.data.size(), 1920);
            c.samples += a.data.size();
            at += 1920;
        }
    }
    mp4_finalize(m);
    mp4_delete(m);
    fflush(f);
    fsync(fileno(f));
    fclose(f);
    c.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    c.disk = disk_written() - disk0;
    unlink(path.c_str());
    return c;
}

// Both ways alternately in one measured loop, per recording length.
void BM_reserved_moov_vs_plain(benchmark::State &state)
{
    int minutes = (int)state.range(0);
    FileCost plain, reserved;
    for (auto _ : state) {
        FileCost p = record_file(minutes, false), r = record_file(minutes, true);
        plain.seconds += p.seconds, plain.disk += p.disk;
        reserved.seconds += r.seconds, reserved.disk += r.disk, reserved.moov += r.moov;
        reserved.samples += r.samples;
    }
    state.counters["time_ratio"] = plain.seconds > 0 ? reserved.seconds / plain.seconds : 0;
    state.counters["disk_ratio"] = plain.disk ? (double)reserved.disk / (double)plain.disk : 0;
    state.counters["moov_share"] = reserved.samples ? (double)reserved.moov / (double)reserved.samples : 0;
}

} // namespace

BENCHMARK(BM_reserved_moov_vs_plain)->Arg(1)->Arg(10)->Arg(30)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_libavformat)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_mp4_writer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ratio_vs_libavformat)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
