// What a connection sends: the time line, command messages built from a
// format, video and audio messages, and the flush of everything queued.
//
// Video goes out as FLV-style AVC messages: a keyframe that begins with its
// SPS and PPS is preceded by an AVC sequence header built from them, and
// every start code of a frame becomes the four-byte length of its unit.
// Data that is not H.264 in start-code form (a JPEG picture) is refused, so
// that it never reaches a player as a decoder configuration.  Audio goes
// out as AAC: the first frame's ADTS header gives the AudioSpecificConfig
// of a sequence header, and every frame loses its ADTS header.
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/hw.h"
#include "core/log.h"
#include "core/quit.h"
#include "platform/audio_codec.h"
#include "recording/flv.h"
#include "streaming/rtmp_conn.h"

namespace {

// AAC payload of a frame: without its ADTS header when it has one.
bool aac_payload(const uint8_t *data, uint32_t length, const uint8_t **payload, uint32_t *size, AdtsHeader *adts,
                 bool *has_adts)
{
    *has_adts = length >= 2 && data[0] == 0xFF && (data[1] & 0xF0) == 0xF0;
    if (!*has_adts) {
        *payload = data;
        *size = length;
        return length > 0;
    }
    if (adts_parse_header(std::span<const uint8_t>(data, length), adts) != 0 ||
        uint32_t(adts->frame_length) > length)
        return false;
    *payload = data + adts->header_length;
    *size = uint32_t(adts->frame_length - adts->header_length);
    return true;
}

} // namespace

void rtmp_peer_log(RtmpConnection *c, const char *format, ...)
{
    if (c->log_budget <= 0)
        return;
    char line[LOG_LINE_MAX];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    if (--c->log_budget == 0)
        log_printf("%s: %s(further messages of this player are not logged)\n", c->peer, line);
    else
        log_printf("%s: %s", c->peer, line);
}

void rtmp_timestamp_reset(RtmpConnection *c, uint32_t ticks)
{
    c->last_ticks = ticks;
    c->ext_ticks = 0;
    c->base_ticks = 0;
}

uint32_t rtmp_timestamp_ms(RtmpConnection *c, uint32_t ticks, const char *label)
{
    (void)label;
    // Followed by signed steps, the 90 kHz counter's wrap (every 13.3 h) is
    // no jump, and a stamp a little older than the last one stays older.
    c->ext_ticks += int32_t(ticks - c->last_ticks);
    c->last_ticks = ticks;
    int64_t d = c->ext_ticks - c->base_ticks;
    return d <= 0 ? 0 : uint32_t(d / 90);
}

int sendpacket(RtmpConnection *c, RtmpHeader h, const char *format, std::initializer_list<RtmpArg> values)
{
    c->body.clear();
    if (amf_build(c->body, format, values) != 0) {
        log_printf("sendpacket: format %s does not match its values\n", format);
        return -1;
    }
    // Before the first media message the replies are at time 0: a player
    // takes data messages at a later time (onMetaData among them) for a
    // data track of the stream.
    h.timestamp = c->media_started ? rtmp_timestamp_ms(c, get_hw_timestamp(), "sendpacket") : 0;
    h.length = uint32_t(c->body.size());
    RtmpChunkWriter w(c->out, h, c->out_chunk_size);
    w.put(c->body.data(), c->body.size());
    return 0;
}

bool rtmp_is_h264(std::span<const uint8_t> f)
{
    return f.size() >= 5 && f[0] == 0 && f[1] == 0 && (f[2] == 1 || (f[2] == 0 && f[3] == 1));
}

size_t rtmp_video_sequence_header(std::vector<uint8_t> &out, RtmpHeader h, uint32_t chunk_size,
                                  std::span<const uint8_t> frame)
{
    uint8_t record[FLV_AVC_RECORD_MAX];
    size_t record_len = flv_avc_record(frame, record, sizeof record, nullptr);
    if (!record_len)
        return 0;
    h.length = uint32_t(5 + record_len);
    RtmpChunkWriter w(out, h, chunk_size);
    w.u8(1 << 4 | 7); // keyframe, AVC
    w.u8(0);          // AVC sequence header
    w.u24(0);         // composition time
    w.put(record, record_len);
    return record_len;
}

int rtmp_video_message(std::vector<uint8_t> &out, RtmpHeader *h, uint32_t chunk_size, std::span<const uint8_t> frame,
                       bool keyframe)
{
    if (!rtmp_is_h264(frame))
        return -1;
    bool idr = false;
    size_t units = flv_avc_units_size(frame, &idr);
    if (units == 0 || 5 + units > 0xFFFFFF) // the length field has 24 bits
        return -1;
    h->length = uint32_t(5 + units);
    RtmpChunkWriter w(out, *h, chunk_size);
    w.u8(uint8_t((idr || keyframe ? 1 : 2) << 4 | 7));
    w.u8(1); // NAL units
    w.u24(0);
    size_t pos = 0, code_at = 0;
    std::span<const uint8_t> unit;
    while (flv_next_nal(frame, pos, unit, code_at)) {
        if (unit.empty())
            continue;
        w.u32(uint32_t(unit.size()));
        w.put(unit.data(), unit.size());
    }
    return w.end() ? 0 : -1;
}

int rtmp_send_video(RtmpConnection *c, RtmpHeader *h, const uint8_t *data, uint32_t length)
{
    std::span<const uint8_t> frame(data, length);
    if (!rtmp_is_h264(frame))
        return -1; // not H.264 in start-code form (a JPEG picture): never sent as AVC
    size_t mark = c->out.size();
    bool sequence = rtmp_video_sequence_header(c->out, *h, c->out_chunk_size, frame) > 0;
    if (rtmp_video_message(c->out, h, c->out_chunk_size, frame, sequence) != 0) {
        c->out.resize(mark);
        return -1;
    }
    return 0;
}

int rtmp_send_audio(RtmpConnection *c, RtmpHeader *h, const uint8_t *data, uint32_t length)
{
    const uint8_t *payload;
    uint32_t size;
    AdtsHeader adts{};
    bool has_adts;
    if (!aac_payload(data, length, &payload, &size, &adts, &has_adts))
        return -1;
    if (!c->audio_tag) {
        if (!has_adts)
            return -1; // nothing to describe the stream with yet
        int object = adts.profile + 1;
        int index = adts.sf_index;
        int channels = adts.channels;
        c->audio_tag = channels > 1 ? 0xAF : 0xAE;
        RtmpHeader sh = *h;
        sh.length = 4;
        RtmpChunkWriter w(c->out, sh, c->out_chunk_size);
        w.u8(c->audio_tag);
        w.u8(0); // AAC sequence header
        w.u8(uint8_t(object << 3 | index >> 1));
        w.u8(uint8_t((index & 1) << 7 | channels << 3));
    }
    h->length = 2 + size;
    RtmpChunkWriter w(c->out, *h, c->out_chunk_size);
    w.u8(c->audio_tag);
    w.u8(1); // raw AAC
    w.put(payload, size);
    return 0;
}

void rtmp_queue_shared(RtmpConnection *c, std::shared_ptr<const std::vector<uint8_t>> bytes)
{
    c->pieces.push_back({c->out.size(), std::move(bytes)});
}

int rtmp_flush(RtmpConnection *c)
{
    using Clock = std::chrono::steady_clock;
    // What goes out, in order: the private bytes of `out` up to each shared
    // piece, the piece, and the private bytes after the last one.
    std::vector<struct iovec> iov;
    size_t from = 0, total = 0;
    for (const RtmpPiece &p : c->pieces) {
        if (p.out_end > from)
            iov.push_back({c->out.data() + from, p.out_end - from});
        iov.push_back({const_cast<uint8_t *>(p.bytes->data()), p.bytes->size()});
        from = p.out_end;
    }
    if (c->out.size() > from)
        iov.push_back({c->out.data() + from, c->out.size() - from});
    for (const struct iovec &v : iov)
        total += v.iov_len;
    // The whole flush has one deadline: a player that takes a byte now and
    // then must not hold its thread (and its slot) for ever.
    Clock::time_point start = Clock::now();
    size_t done = 0, first = 0;
    int rc = 0;
    while (first < iov.size()) {
        struct msghdr m{};
        m.msg_iov = iov.data() + first;
        m.msg_iovlen = std::min<size_t>(iov.size() - first, IOV_MAX);
        ssize_t n = sendmsg(c->fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += size_t(n);
            size_t k = size_t(n);
            while (first < iov.size() && k >= iov[first].iov_len)
                k -= iov[first++].iov_len;
            if (first < iov.size() && k) {
                iov[first].iov_base = static_cast<uint8_t *>(iov[first].iov_base) + k;
                iov[first].iov_len -= k;
            }
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            rtmp_peer_log(c, "rtmp send: %s\n", strerror(errno));
            rc = -1;
            break;
        }
        auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        if (get_quit_code() != QUIT_RUN || spent >= RTMP_SEND_TIMEOUT_MS) {
            if (spent >= RTMP_SEND_TIMEOUT_MS)
                rtmp_peer_log(c, "player took %zu of %zu bytes in %lld ms, closing\n", done, total, (long long)spent);
            rc = -1;
            break;
        }
        struct pollfd p = {c->fd, POLLOUT, 0};
        poll(&p, 1, RTMP_WAIT_SLICE_MS);
    }
    c->out.clear();
    c->pieces.clear();
    return rc;
}
