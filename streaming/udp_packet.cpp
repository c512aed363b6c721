// Datagrams of the UDP stream senders (see udp_packet.h).
#include "streaming/udp_packet.h"

#include <algorithm>
#include <cstring>

#include "platform/bytes.h"

uint32_t udp_payload_size(uint32_t udp_packet_size)
{
    // For example, 1500 gives 1472, while 28 or less, including 0, gives 1400 rather than an
    // underflowed size.
    return udp_packet_size > 28 ? udp_packet_size - 28 : 1400;
}

void udp_stamp_time(UdpTimeBase *base, uint32_t ticks, uint32_t *seconds, uint32_t *usec)
{
    // The signed difference makes a stamp just before the base come out negative rather than huge,
    // across the 32-bit wrap too. For example, base ticks 1000 and ticks 500 give d = -500; the
    // loop moves the base back one second and d becomes 89500.
    int32_t d = int32_t(ticks - base->ticks);
    while (d < 0) {
        base->seconds -= 1;
        base->ticks -= 90000;
        d += 90000;
    }
    while (d > 89999) {
        base->seconds += 1;
        base->ticks += 90000;
        d -= 90000;
    }
    *seconds = base->seconds;
    *usec = uint32_t(d / 900) * 10000;
}

namespace {

// Fills the 16-byte header: byte 1 is the kind (0 for video, 1 for audio from the callers here),
// byte 2 the last flag, then index, counter and length as little-endian words at offsets 4, 8 and
// 12.
void meta_header(uint8_t *h, uint8_t kind, bool last, uint32_t index, uint32_t counter, uint32_t length)
{
    h[0] = 0;
    h[1] = kind;
    h[2] = last ? 1 : 0;
    h[3] = 0;
    bytes_wl32(h + 4, index);
    bytes_wl32(h + 8, counter);
    bytes_wl32(h + 12, length);
}

// Fills the 44-byte video block. Its length word is the frame size plus 32, and seconds are
// written at both offsets 12 and 28.
void video_block(uint8_t *b, uint32_t frame_size, const UdpVideoMeta &m)
{
    static const uint8_t start[8] = {0x00, 0x00, 0x01, 0xB2, 0x01, 0x00, 0x00, 0x01};
    static const uint8_t mark[4] = {0x0C, 0x01, 0x00, 0x03};
    memcpy(b, start, 8);
    bytes_wl32(b + 8, frame_size + 32);
    bytes_wl32(b + 12, m.seconds);
    memcpy(b + 16, mark, 4);
    bytes_wl32(b + 20, m.counter);
    b[24] = m.resolution;
    b[25] = 9;
    b[26] = 0;
    b[27] = m.frame_rate;
    bytes_wl32(b + 28, m.seconds);
    bytes_wl32(b + 32, m.usec);
    memset(b + 36, 0, 8);
}

} // namespace

int udp_frame_datagrams(int mode, std::span<const uint8_t> frame, uint32_t payload, const UdpVideoMeta &meta,
                        UdpEmitFn emit, void *arg)
{
    uint8_t header[UDP_META_HEADER + UDP_META_VIDEO_BLOCK];
    size_t pos = 0;
    int count = 0;
    if (mode == UDP_MODE_META) {
        // With payload 1472, the first datagram carries 1412 frame bytes and each later one 1456.
        if (payload <= UDP_META_HEADER + UDP_META_VIDEO_BLOCK)
            return -1;
        uint32_t index = 1;
        // A do-while, so an empty frame still yields one datagram with the video block and the
        // last flag set; the other modes send nothing for it.
        do {
            size_t head = UDP_META_HEADER + (index == 1 ? UDP_META_VIDEO_BLOCK : 0);
            size_t left = frame.size() - pos;
            size_t k = std::min(left, payload - head);
            // For example, a 3000-byte frame at payload 1472 yields 1412 bytes, then 1456 (1588 +
            // 16 > 1472, so not last), then 132 with last set, for 3 datagrams.
            bool last = left + head <= payload;
            meta_header(header, 0, last, index, meta.counter, uint32_t(frame.size() + UDP_META_VIDEO_BLOCK));
            if (index == 1)
                video_block(header + UDP_META_HEADER, uint32_t(frame.size()), meta);
            int rc = emit(arg, std::span<const uint8_t>(header, head), frame.subspan(pos, k));
            if (rc < 0)
                return rc;
            pos += k;
            index++;
            count++;
        } while (pos < frame.size());
        return count;
    }
    // Counter mode puts the low 16 bits of the counter before every piece; plain mode hands out
    // bare slices of the frame.
    size_t head = mode == UDP_MODE_COUNTER ? 2 : 0;
    if (payload <= head)
        return -1;
    bytes_wl16(header, uint16_t(meta.counter));
    while (pos < frame.size()) {
        size_t k = std::min<size_t>(frame.size() - pos, payload - head);
        int rc = emit(arg, std::span<const uint8_t>(header, head), frame.subspan(pos, k));
        if (rc < 0)
            return rc;
        pos += k;
        count++;
    }
    return count;
}

int udp_audio_feed(UdpAudioAverager *a, std::span<const uint8_t> block, uint32_t ticks, UdpAudioReadyFn ready,
                   void *arg)
{
    // The size is checked before any sample is summed, so a wrong block leaves the averager
    // untouched.
    if (block.size() != UDP_PCM_BLOCK)
        return -1;
    // Left and right samples are summed alike, so each averaged value spans six pairs.
    for (size_t i = 0; i < UDP_PCM_BLOCK / 2; i++) {
        a->sum += int16_t(bytes_rl16(&block[2 * i]));
        if (++a->count < UDP_AUDIO_AVERAGE)
            continue;
        a->samples[a->filled++] = int16_t(a->sum / UDP_AUDIO_AVERAGE);
        a->sum = 0;
        a->count = 0;
        if (a->filled < UDP_AUDIO_SAMPLES)
            continue;
        // The block's stamp less 5760 ticks (64 ms), moved on to the pair
        // that completed the datagram.
        uint32_t at = ticks - 5760 + uint32_t(i / 2) * 90000 / 48000;
        // The count is reset before `ready` runs, so a failing `ready` leaves the averager
        // consistent; a null `ready` drops the samples.
        a->filled = 0;
        int rc = ready ? ready(arg, *a, at) : 0;
        if (rc < 0)
            return rc;
    }
    return 0;
}

void udp_audio_datagram(uint8_t out[UDP_AUDIO_DATAGRAM], const UdpAudioAverager &avg, uint32_t counter,
                        uint32_t seconds, uint32_t usec)
{
    static const uint8_t start[8] = {0x00, 0x00, 0x01, 0xB2, 0x02, 0x00, 0x00, 0x01};
    // Audio always fits one datagram, so this is index 1 with last set and length 1052.
    meta_header(out, 1, true, 1, counter, UDP_META_AUDIO_BLOCK + 2 * UDP_AUDIO_SAMPLES);
    uint8_t *b = out + UDP_META_HEADER;
    memcpy(b, start, 8);
    bytes_wl32(b + 8, 1040);
    bytes_wl32(b + 12, seconds);
    bytes_wl32(b + 16, usec);
    memset(b + 20, 0, 8);
    uint8_t *s = b + UDP_META_AUDIO_BLOCK;
    for (int i = 0; i < UDP_AUDIO_SAMPLES; i++)
        bytes_wl16(s + 2 * i, uint16_t(avg.samples[i]));
}

uint8_t udp_resolution_code(int width, int height, int capture_standard)
{
    static const struct {
        int w, h;
        uint8_t code;
    } table[] = {
        {720, 480, 0},   {352, 240, 1},    {160, 112, 2},    {720, 576, 3},     {352, 288, 4},
        {176, 144, 5},   {176, 120, 6},    {640, 480, 64},   {1280, 720, 65},   {1280, 900, 66},
        {1280, 1024, 67}, {1920, 1080, 68}, {320, 240, 70},  {160, 120, 71},
    };
    // Tested before the table, where the same size would give 64.
    if (width == 640 && height == 480 && capture_standard == 6)
        return 192;
    for (const auto &r : table)
        if (r.w == width && r.h == height)
            return r.code;
    return 255;
}
