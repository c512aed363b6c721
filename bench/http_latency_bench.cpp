// Latency of the live HTTP rows: from the white flash of the synthetic video
// source to the first byte of the MJPEG part (streamB.mjpg) that shows it,
// and to the first byte of the HLS segment (streamA.m3u8) that holds it.
//
// The whole system runs in this process (r8126_main on a thread), so the
// bench shares the synthetic source's clock and knows each flash instant
// exactly.  A client reads the multipart answer and notes when each part
// began to arrive; another polls the playlist every 20 ms and fetches each
// new segment at once.  Parts and segments are decoded afterwards and the
// ones whose picture is white are the flashes.  References measured in the
// same run: for MJPEG, the flash to the publication of its picture in the
// stream queue (what the encoder takes before HTTP can send anything); for
// HLS, the publication of the picture that closes the segment holding the
// flash (a segment can only be served once it is complete): the flash
// picture's publication plus the pictures the segment holds after it.  Ratios are printed against them.
//
// Options: --seconds N (default 30).
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
}

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/rtsp_bench_client.h"
#include "app/startup.h"
#include "media/stream.h"
#include "media/stream_trace.h"
#include "platform/synth_clock.h"

namespace {

constexpr int kOffset = 37000; // web on 37080

int64_t now_ns() { return stream_trace_now_ns(); }

// The flash instant at or before t (monotonic ns).
int64_t flash_before(int64_t t)
{
    int64_t since = t - synth_epoch_ns();
    return synth_epoch_ns() + since / SYNTH_FLASH_PERIOD_NS * SYNTH_FLASH_PERIOD_NS;
}

// The mean luma of the first plane of a decoded picture.
double mean_luma(const AVFrame *f)
{
    if (!f->data[0] || f->width <= 0 || f->height <= 0)
        return 0;
    uint64_t sum = 0;
    for (int y = 0; y < f->height; y++)
        for (int x = 0; x < f->width; x++)
            sum += f->data[0][y * f->linesize[0] + x];
    return (double)sum / ((double)f->width * f->height);
}

constexpr double kWhite = 200; // mean luma of a flash picture

// Whether a JPEG picture is a flash.
bool jpeg_is_white(const std::string &jpeg)
{
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
    AVCodecContext *ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!ctx || avcodec_open2(ctx, codec, nullptr) < 0) {
        avcodec_free_context(&ctx);
        return false;
    }
    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    bool white = false;
    if (av_new_packet(pkt, (int)jpeg.size()) == 0) {
        std::memcpy(pkt->data, jpeg.data(), jpeg.size());
        if (avcodec_send_packet(ctx, pkt) == 0 && avcodec_receive_frame(ctx, frame) == 0)
            white = mean_luma(frame) > kWhite;
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return white;
}

struct MemReader {
    const std::string *data;
    size_t at = 0;
};

int mem_read(void *opaque, uint8_t *buf, int size)
{
    auto *m = static_cast<MemReader *>(opaque);
    size_t n = std::min((size_t)size, m->data->size() - m->at);
    if (n == 0)
        return AVERROR_EOF;
    std::memcpy(buf, m->data->data() + m->at, n);
    m->at += n;
    return (int)n;
}

// The pictures of a TS segment from its first flash picture to its end
// (that one included), or 0 when none is a flash.
int segment_white_tail(const std::string &ts)
{
    int pictures = 0, white_at = -1;
    MemReader m{&ts};
    auto *io_buf = static_cast<uint8_t *>(av_malloc(65536));
    AVIOContext *io = avio_alloc_context(io_buf, 65536, 0, &m, mem_read, nullptr, nullptr);
    AVFormatContext *fmt = avformat_alloc_context();
    fmt->pb = io;
    AVCodecContext *ctx = nullptr;
    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    int vs = -1;
    if (avformat_open_input(&fmt, nullptr, av_find_input_format("mpegts"), nullptr) == 0 &&
        avformat_find_stream_info(fmt, nullptr) >= 0 &&
        (vs = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0)) >= 0) {
        const AVCodec *codec = avcodec_find_decoder(fmt->streams[vs]->codecpar->codec_id);
        ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
        if (ctx && avcodec_parameters_to_context(ctx, fmt->streams[vs]->codecpar) >= 0 &&
            avcodec_open2(ctx, codec, nullptr) == 0) {
            auto drain = [&] {
                while (avcodec_receive_frame(ctx, frame) == 0) {
                    if (white_at < 0 && mean_luma(frame) > kWhite)
                        white_at = pictures;
                    pictures++;
                }
            };
            while (av_read_frame(fmt, pkt) >= 0) {
                if (pkt->stream_index == vs && avcodec_send_packet(ctx, pkt) == 0)
                    drain();
                av_packet_unref(pkt);
            }
            avcodec_send_packet(ctx, nullptr);
            drain();
        }
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    avformat_close_input(&fmt);
    if (io) {
        av_freep(&io->buffer);
        avio_context_free(&io);
    }
    return white_at < 0 ? 0 : pictures - white_at;
}

int connect_get(int port, const std::string &path)
{
    int s = bench_connect(port, 1);
    if (s < 0)
        return -1;
    std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (send(s, req.data(), req.size(), MSG_NOSIGNAL) != (ssize_t)req.size()) {
        close(s);
        return -1;
    }
    return s;
}

struct Part {
    int64_t first_byte_ns;
    std::string jpeg;
};

// Reads the multipart answer until `end`: each part with the time its
// header began to arrive.
std::vector<Part> read_mjpeg(int port, int64_t end)
{
    std::vector<Part> parts;
    int s = connect_get(port, "/streamB.mjpg?multipart=true");
    if (s < 0)
        return parts;
    timeval tv{0, 200000};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string buf;
    size_t scan = 0;
    bool in_body = false;
    std::vector<std::pair<size_t, int64_t>> starts; // offset of a part header, arrival
    const std::string delim = "----multipart_boundary\r\n";
    char chunk[65536];
    while (now_ns() < end) {
        ssize_t n = recv(s, chunk, sizeof chunk, 0);
        if (n == 0)
            break;
        if (n < 0)
            continue;
        int64_t t = now_ns();
        buf.append(chunk, (size_t)n);
        if (!in_body) {
            size_t h = buf.find("\r\n\r\n");
            if (h == std::string::npos)
                continue;
            in_body = true;
            scan = h + 4;
        }
        // A part header found in this read arrived now.
        for (size_t p; (p = buf.find(delim, scan)) != std::string::npos;) {
            starts.push_back({p, t});
            scan = p + delim.size();
        }
    }
    close(s);
    for (size_t i = 0; i < starts.size(); i++) {
        size_t p = starts[i].first;
        size_t len_at = buf.find("Content-Length: ", p);
        size_t body = buf.find("\r\n\r\n", p);
        if (len_at == std::string::npos || body == std::string::npos)
            break;
        size_t n = std::stoul(buf.substr(len_at + 16));
        if (body + 4 + n > buf.size())
            break;
        parts.push_back({starts[i].second, buf.substr(body + 4, n)});
    }
    return parts;
}

// A whole HTTP/1.0 answer: its body and when its first byte came.
bool fetch(int port, const std::string &path, std::string *body, int64_t *first_ns)
{
    int s = connect_get(port, path);
    if (s < 0)
        return false;
    timeval tv{5, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string all;
    char chunk[65536];
    *first_ns = 0;
    for (;;) {
        ssize_t n = recv(s, chunk, sizeof chunk, 0);
        if (n <= 0)
            break;
        if (!*first_ns)
            *first_ns = now_ns();
        all.append(chunk, (size_t)n);
    }
    close(s);
    size_t h = all.find("\r\n\r\n");
    if (h == std::string::npos || (all.compare(0, 12, "HTTP/1.0 200") != 0 && all.compare(0, 12, "HTTP/1.1 200") != 0))
        return false;
    *body = all.substr(h + 4);
    return true;
}

struct Segment {
    uint64_t sequence;
    double duration_s;
    int64_t first_byte_ns;
    std::string data;
};

// Polls the playlist until `end` and fetches every new segment at once.
std::vector<Segment> read_hls(int port, int64_t end)
{
    std::vector<Segment> segs;
    uint64_t newest = 0;
    bool any = false;
    while (now_ns() < end) {
        std::string text;
        int64_t t;
        if (fetch(port, "/streamA.m3u8", &text, &t)) {
            uint64_t seq = 0;
            size_t p = text.find("#EXT-X-MEDIA-SEQUENCE:");
            if (p != std::string::npos)
                seq = std::stoull(text.substr(p + 22));
            double duration = 0;
            for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at++) {
                std::string line = text.substr(at + 1, text.find('\n', at + 1) - at - 1);
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                if (line.rfind("#EXTINF:", 0) == 0)
                    duration = std::stod(line.substr(8));
                else if (!line.empty() && line[0] != '#') {
                    // The segments of the first playlist were ready long
                    // before: only those that come later are timed.
                    if (any && seq > newest) {
                        Segment s{seq, duration, 0, {}};
                        if (fetch(port, "/" + line, &s.data, &s.first_byte_ns))
                            segs.push_back(std::move(s));
                    }
                    newest = std::max(newest, seq);
                    seq++;
                }
            }
            any = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return segs;
}

struct Stat {
    double median, p90, max;
    size_t n;
};

Stat stat_of(std::vector<double> v)
{
    if (v.empty())
        return {0, 0, 0, 0};
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 9 / 10)], v.back(), v.size()};
}

void print_row(const char *what, const Stat &s)
{
    std::printf("  %-50s %8.1f %8.1f %8.1f  (%zu)\n", what, s.median, s.p90, s.max, s.n);
}

} // namespace

int main(int argc, char **argv)
{
    double seconds = 30;
    for (int i = 1; i + 1 < argc; i += 2)
        if (!std::strcmp(argv[i], "--seconds"))
            seconds = std::atof(argv[i + 1]);
    synth_epoch_ns(); // the source's clock, shared with this process

    char tmpl[] = "/tmp/http-latency-XXXXXX";
    std::string root = std::string(mkdtemp(tmpl)) + "/root";
    std::string offset = std::to_string(kOffset);
    static std::vector<std::string> args = {"r8126", "--root", root, "--port-offset", offset};
    static std::vector<char *> argp;
    for (std::string &a : args)
        argp.push_back(a.data());
    argp.push_back(nullptr);
    std::thread([] { r8126_main((int)argp.size() - 1, argp.data()); }).detach();
    int port = 80 + kOffset;
    if (!bench_wait_port(port, 60)) {
        std::fprintf(stderr, "http_latency_bench: no web server on %d\n", port);
        _exit(1);
    }
    std::this_thread::sleep_for(std::chrono::seconds(2)); // encoders settle

    stream_trace_enable(true);
    int64_t end = now_ns() + (int64_t)(seconds * 1e9);
    std::vector<Part> parts;
    std::vector<Segment> segs;
    std::thread mj([&] { parts = read_mjpeg(port, end); });
    std::thread hls([&] { segs = read_hls(port, end); });
    mj.join();
    hls.join();
    std::vector<StreamTraceFrame> frames(4096), frames_a(4096);
    frames.resize(stream_trace_frames(VIDEO_STREAM2, frames.data(), frames.size()));
    frames_a.resize(stream_trace_frames(VIDEO_STREAM1, frames_a.data(), frames_a.size()));
    stream_trace_enable(false);

    // MJPEG: the first white part after each flash.
    std::vector<double> mjpeg_ms;
    std::map<int64_t, bool> seen_flash;
    for (const Part &p : parts) {
        int64_t flash = flash_before(p.first_byte_ns);
        if (seen_flash.count(flash) || !jpeg_is_white(p.jpeg))
            continue;
        seen_flash[flash] = true;
        mjpeg_ms.push_back((double)(p.first_byte_ns - flash) / 1e6);
    }
    // The flash to the publication of its first picture, by flash.
    auto published = [](const std::vector<StreamTraceFrame> &trace) {
        std::map<int64_t, double> ms;
        for (const StreamTraceFrame &f : trace) {
            int64_t pub = f.mark_ns[TRACE_PUBLISHED];
            if (!pub || f.capture_ns <= 0)
                continue;
            int64_t flash = flash_before(f.capture_ns);
            if (f.capture_ns - flash < SYNTH_FLASH_LENGTH_NS && !ms.count(flash))
                ms[flash] = (double)(pub - flash) / 1e6;
        }
        return ms;
    };
    std::map<int64_t, double> pub_b = published(frames), pub_a = published(frames_a);
    std::vector<double> published_ms;
    for (auto &[flash, ms] : pub_b)
        if (seen_flash.count(flash))
            published_ms.push_back(ms);
    // HLS: the first segment with a white picture after each flash.  Its
    // reference is when the picture that closes it was published: the flash
    // picture's publication plus the pictures left in the segment.
    const double period_ms = 1001.0 / 30.0;
    std::vector<double> hls_ms, hls_ref_ms;
    std::map<int64_t, bool> seen_seg;
    for (const Segment &s : segs) {
        // A segment is served well within a flash period of its flash.
        int64_t flash = flash_before(s.first_byte_ns);
        if (seen_seg.count(flash))
            continue;
        int tail = segment_white_tail(s.data);
        if (tail <= 0)
            continue;
        seen_seg[flash] = true;
        if (!pub_a.count(flash))
            continue;
        hls_ms.push_back((double)(s.first_byte_ns - flash) / 1e6);
        hls_ref_ms.push_back(pub_a[flash] + tail * period_ms);
    }

    std::printf("\n%.0f s: %zu MJPEG parts, %zu HLS segments; flash every %.0f s\n", seconds, parts.size(),
                segs.size(), SYNTH_FLASH_PERIOD_NS / 1e9);
    std::printf("  %-50s %8s %8s %8s  (flashes)\n", "ms", "median", "p90", "max");
    Stat m = stat_of(mjpeg_ms), r = stat_of(published_ms), h = stat_of(hls_ms), d = stat_of(hls_ref_ms);
    print_row("flash -> picture published (reference)", r);
    print_row("flash -> first byte of its MJPEG part", m);
    print_row("flash -> segment's last picture published (ref.)", d);
    print_row("flash -> first byte of the HLS segment", h);
    if (m.n == 0 || h.n == 0)
        std::fprintf(stderr, "http_latency_bench: a flash was not seen (MJPEG %zu, HLS %zu)\n", m.n, h.n);
    std::printf("\nratios against the references of this run:\n");
    if (r.median > 0)
        std::printf("  MJPEG first byte / publication (median)   %.2f  (HTTP adds %.1f ms)\n", m.median / r.median,
                    m.median - r.median);
    if (d.median > 0)
        std::printf("  HLS first byte / segment complete (median) %.2f  (HTTP adds %.1f ms)\n", h.median / d.median,
                    h.median - d.median);
    std::fflush(stdout);
    std::string rm = "rm -rf " + root.substr(0, root.size() - 5);
    if (system(rm.c_str()) != 0)
        std::fprintf(stderr, "http_latency_bench: %s left behind\n", root.c_str());
    _exit(0);
}
