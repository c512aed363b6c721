// What a connection sends: the time line, command messages built from a
// format, the AVC messages of a frame, and the flush of everything queued.
//
// Video goes out as FLV-style AVC messages: a keyframe that begins with its
// SPS and PPS is preceded by an AVC sequence header built from them, and
// every start code of a frame becomes the four-byte length of its unit.
// Data that is not H.264 in start-code form (a JPEG picture) is refused, so
// that it never reaches a player as a decoder configuration.  The frames
// and the audio are bundled for the players in rtmp_feed.cpp.
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/annexb.h"
#include "core/hw.h"
#include "core/log.h"
#include "core/log_peer.h"
#include "container/flv.h"
#include "streaming/rtmp_conn.h"

void rtmp_peer_log(RtmpConnection *c, const char *format, ...)
{
    char prefix[80];
    snprintf(prefix, sizeof prefix, "RTMP %s: ", c->peer);
    va_list ap;
    va_start(ap, format);
    log_peer_va(c->address, prefix, format, ap);
    va_end(ap);
}

uint32_t rtmp_timestamp_ms(RtmpConnection *c, uint32_t ticks)
{
    int64_t d = rtmp_clock_ms(c->clock, ticks) - c->base_ms;
    return d <= 0 ? 0 : uint32_t(d);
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
    h.timestamp = c->media_started ? rtmp_timestamp_ms(c, get_hw_timestamp()) : 0;
    h.length = uint32_t(c->body.size());
    RtmpChunkWriter w(c->out, h, c->out_chunk_size);
    w.put(c->body.data(), c->body.size());
    // A command on a media chunk stream: the next media message there
    // cannot count its time from the last media message.
    if (h.csid == RTMP_VIDEO_CSID || h.csid == RTMP_AUDIO_CSID)
        c->known[h.csid == RTMP_VIDEO_CSID ? RTMP_VIDEO : RTMP_AUDIO] = false;
    return 0;
}

bool rtmp_is_h264(std::span<const uint8_t> f)
{
    return f.size() >= 5 && annexb_start_code_length(f) > 0;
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
    while (annexb_next_unit(frame, pos, unit, code_at)) {
        if (unit.empty())
            continue;
        w.u32(uint32_t(unit.size()));
        w.put(unit.data(), unit.size());
    }
    return w.end() ? 0 : -1;
}

void rtmp_queue_shared(RtmpConnection *c, std::shared_ptr<const std::vector<uint8_t>> bytes)
{
    c->pieces.push_back({c->out.size(), std::move(bytes)});
}

int rtmp_flush(RtmpConnection *c)
{
    // What goes out, in order: the private bytes of `out` up to each shared
    // piece, the piece, and the private bytes after the last one.
    struct Part {
        const uint8_t *data;
        size_t size;
        RtmpPiece *piece; // NULL: private bytes of `out`
    };
    Part parts[2 * 64 + 1];
    size_t n = 0, from = 0;
    bool fits = c->pieces.size() <= 64;
    for (RtmpPiece &p : c->pieces) {
        if (!fits)
            break;
        if (p.out_end > from)
            parts[n++] = {c->out.data() + from, p.out_end - from, nullptr};
        parts[n++] = {p.bytes->data(), p.bytes->size(), &p};
        from = p.out_end;
    }
    if (fits && c->out.size() > from)
        parts[n++] = {c->out.data() + from, c->out.size() - from, nullptr};

    // With nothing queued before it, the flush goes straight from `out` and
    // the shared pieces to the socket; only what the socket does not take
    // is queued.
    size_t sent = 0, first = 0;
    if (fits && c->sendq.empty() && n > 0) {
        struct iovec iov[2 * 64 + 1];
        for (size_t i = 0; i < n; i++)
            iov[i] = {const_cast<uint8_t *>(parts[i].data), parts[i].size};
        struct msghdr m{};
        m.msg_iov = iov;
        m.msg_iovlen = n;
        ssize_t k;
        do
            // One buffer (a player in step with its stream: nearly always)
            // needs no message header copied in.
            k = n == 1 ? send(c->fd, parts[0].data, parts[0].size, MSG_NOSIGNAL | MSG_DONTWAIT)
                       : sendmsg(c->fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
        while (k < 0 && errno == EINTR);
        if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            rtmp_peer_log(c, "rtmp send: %s\n", strerror(errno));
            c->out.clear();
            c->pieces.clear();
            return -1;
        }
        if (k > 0) {
            sent = size_t(k);
            c->drained_ms = rtmp_now_ms();
        }
        while (first < n && sent >= parts[first].size)
            sent -= parts[first++].size;
    }

    uint64_t group = c->next_group++;
    auto queue = [&](std::shared_ptr<const std::vector<uint8_t>> bytes, size_t skip) {
        c->sendq_bytes += bytes->size() - skip;
        if (c->sendq.empty())
            c->head_sent = skip;
        c->sendq.push_back({std::move(bytes), group, c->group_media, c->group_audio_header});
    };
    if (fits) {
        for (size_t i = first; i < n; i++) {
            size_t skip = i == first ? sent : 0;
            if (parts[i].piece)
                queue(std::move(parts[i].piece->bytes), skip);
            else
                queue(std::make_shared<const std::vector<uint8_t>>(parts[i].data + skip, parts[i].data + parts[i].size), 0);
        }
    } else {
        auto own = [&](size_t a, size_t b) {
            if (b > a)
                queue(std::make_shared<const std::vector<uint8_t>>(c->out.begin() + long(a), c->out.begin() + long(b)), 0);
        };
        from = 0;
        for (RtmpPiece &p : c->pieces) {
            own(from, p.out_end);
            queue(std::move(p.bytes), 0);
            from = p.out_end;
        }
        own(from, c->out.size());
    }
    c->out.clear();
    c->pieces.clear();
    c->group_media = false;
    c->group_audio_header = false;
    return c->sendq.empty() ? 0 : rtmp_send_more(c);
}

int rtmp_send_more(RtmpConnection *c)
{
    while (!c->sendq.empty()) {
        struct iovec iov[64];
        size_t n = 0;
        for (const RtmpQueued &q : c->sendq) {
            if (n == std::size(iov))
                break;
            size_t skip = n == 0 ? c->head_sent : 0;
            iov[n++] = {const_cast<uint8_t *>(q.bytes->data()) + skip, q.bytes->size() - skip};
        }
        struct msghdr m{};
        m.msg_iov = iov;
        m.msg_iovlen = n;
        ssize_t k = sendmsg(c->fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (k < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return 0;
            rtmp_peer_log(c, "rtmp send: %s\n", strerror(errno));
            return -1;
        }
        size_t left = size_t(k);
        c->sendq_bytes -= left;
        while (left > 0) {
            size_t rest = c->sendq.front().bytes->size() - c->head_sent;
            if (left < rest) {
                c->head_sent += left;
                break;
            }
            left -= rest;
            c->head_sent = 0;
            c->sendq.pop_front();
        }
        c->drained_ms = rtmp_now_ms();
        if (c->sendq.empty() || k == 0)
            break;
    }
    return 0;
}

bool rtmp_drop_backlog(RtmpConnection *c)
{
    if (c->sendq.empty())
        return false;
    // The group whose bytes began to leave must end whole: a message may
    // run on from one of its pieces into the next.
    uint64_t started = c->sendq.front().group;
    bool dropped = false;
    std::deque<RtmpQueued> kept;
    for (size_t i = 0; i < c->sendq.size(); i++) {
        RtmpQueued &q = c->sendq[i];
        if (q.media && q.group != started) {
            c->sendq_bytes -= q.bytes->size();
            if (q.audio_header)
                c->audio_tag = 0; // the next audio frame describes the stream again
            dropped = true;
            continue;
        }
        kept.push_back(std::move(q));
    }
    c->sendq.swap(kept);
    return dropped;
}
