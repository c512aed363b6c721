// MPEG-TS multiplexer: one access unit in, PAT/PMT, PCR and PES packets out.
//
// The stream layer owns a tsmux_ctx per muxed consumer and calls tsmux_write
// once per video or audio frame with the room left in its mux buffer.  The
// size of everything one call writes is known before the first byte goes
// out, so a frame that does not fit is dropped whole: no partial packet, no
// continuity counter moved, nothing written past the caller's buffer.
//
// Table and packet layouts follow ISO/IEC 13818-1; the PMT carries the HDMV
// registration descriptors and the AVC descriptors that Blu-ray style
// players expect.  Program-stream framing, the selection information table,
// LPCM framing and PCR stuffing text are never enabled by the system and are
// not built.
#include "container/tsmux.h"

#include <cstdlib>
#include <cstring>

#include "core/crc.h"
#include "core/hw.h"
#include "core/log.h"

namespace {

typedef uint8_t Bytes32 __attribute__((vector_size(32)));
typedef uint8_t Bytes16 __attribute__((vector_size(16)));

template <typename Piece> inline void move(uint8_t *dst, const uint8_t *src)
{
    Piece v;
    memcpy(&v, src, sizeof v);
    memcpy(dst, &v, sizeof v);
}

inline void move32(uint8_t *dst, const uint8_t *src) { move<Bytes32>(dst, src); }

// Copies the n (at most a packet's payload) bytes of a unit's first or last
// packet in pieces, the last piece of a size overlapping the one before.
// A plain memcpy of a size the compiler knows to be small becomes a string
// instruction here, which costs more to start than these moves take.
inline void copy_short(uint8_t *dst, const uint8_t *src, size_t n)
{
    if (n >= 32) {
        for (size_t at = 0; at + 32 < n; at += 32)
            move32(dst + at, src + at);
        move32(dst + n - 32, src + n - 32);
    } else if (n >= 16) {
        move<Bytes16>(dst, src);
        move<Bytes16>(dst + n - 16, src + n - 16);
    } else if (n >= 8) {
        move<uint64_t>(dst, src);
        move<uint64_t>(dst + n - 8, src + n - 8);
    } else if (n >= 4) {
        move<uint32_t>(dst, src);
        move<uint32_t>(dst + n - 4, src + n - 4);
    } else if (n >= 2) {
        move<uint16_t>(dst, src);
        move<uint16_t>(dst + n - 2, src + n - 2);
    } else if (n == 1) {
        *dst = *src;
    }
}

constexpr size_t kPayloadPerPacket = TS_PACKET_SIZE - 4;

// The 0xFF bytes that fill a packet's adaptation field.
constexpr struct Stuffing {
    uint8_t bytes[kPayloadPerPacket];
    constexpr Stuffing() : bytes()
    {
        for (uint8_t &b : bytes)
            b = 0xFF;
    }
} kStuffing;

// Bytes go out through this cursor; the caller has checked the room first.
struct PacketWriter {
    uint8_t *p;
    void u8(uint8_t v) { *p++ = v; }
    void u16(uint16_t v) { u8(uint8_t(v >> 8)); u8(uint8_t(v)); }
    void u32(uint32_t v) { u16(uint16_t(v >> 16)); u16(uint16_t(v)); }
    void bytes(const void *src, size_t n) { memcpy(p, src, n); p += n; }
    void fill(uint8_t v, size_t n) { memset(p, v, n); p += n; }
    void payload(const uint8_t *src, size_t n) { copy_short(p, src, n); p += n; }
    void stuffing(size_t n) { copy_short(p, kStuffing.bytes, n); p += n; }
};

// Start code, stream id, length, two flag bytes, header length, PTS and DTS,
// and the access unit delimiter we may add.
constexpr size_t kMaxPesHeader = 9 + 10 + 6;

uint8_t pid_high(uint32_t pid) { return uint8_t((pid >> 8) & 0x1F); }

// Four-byte header of a packet that starts a table section (pointer field
// next).  The continuity counter is set when the packet goes out.
void table_packet_start(PacketWriter &w, uint32_t pid)
{
    w.u8(0x47);
    w.u8(uint8_t(0x40 | pid_high(pid)));     // payload unit start
    w.u8(uint8_t(pid));
    w.u8(0x10);                               // payload only
    w.u8(0x00);                               // pointer field
}

void finish_section(PacketWriter &w, uint8_t *packet, uint8_t *section)
{
    uint32_t crc = crc32_mpeg2(section, size_t(w.p - section));
    w.u32(crc);
    w.fill(0xFF, TS_PACKET_SIZE - size_t(w.p - packet));
}

void write_pat(const tsmux_ctx *ctx, PacketWriter &w)
{
    uint8_t *packet = w.p;
    table_packet_start(w, 0);
    uint8_t *section = w.p;
    w.u8(0x00);                               // table id: program association
    w.u8(0xB0);                               // syntax indicator, length high bits
    w.u8(17);                                 // section length
    w.u16(0x0000);                            // transport stream id
    w.u8(0xC1);                               // version 0, current
    w.u8(0x00);                               // section number
    w.u8(0x00);                               // last section number
    w.u16(0x0001);                            // program 1 ...
    w.u16(uint16_t(0xE000 | (ctx->pmt_pid & 0x1FFF)));  // ... on the PMT PID
    w.u16(0x0000);                            // program 0 ...
    w.u16(0xE01F);                            // ... the network PID 0x1F
    finish_section(w, packet, section);
}

// Elementary stream descriptors of the video entry, by stream type.
size_t video_descriptors(const tsmux_stream &v, uint8_t *d)
{
    static const uint8_t hdmv[] = {0x05, 0x08, 'H', 'D', 'M', 'V', 0xFF, 0x1B, 0x44, 0x3F};
    size_t n = sizeof hdmv;
    memcpy(d, hdmv, n);
    switch (v.stream_type) {
    case TS_STREAM_TYPE_H264: {
        const uint8_t avc[] = {0x28, 0x04, v.avc_profile, 0x00, v.avc_level, 0x3F,
                               0x2A, 0x02, 0x7E, 0xFF};  // AVC video, AVC timing and HRD
        memcpy(d + n, avc, sizeof avc);
        n += sizeof avc;
        break;
    }
    case TS_STREAM_TYPE_MPEG4_VIDEO:
        d[n++] = 0x1B; d[n++] = 0x01; d[n++] = v.avc_level;   // MPEG-4 video descriptor
        break;
    case TS_STREAM_TYPE_MPEG2_VIDEO:
        d[n++] = 0x02; d[n++] = 0x01; d[n++] = v.avc_level;   // video stream descriptor
        break;
    }
    return n;
}

void write_pmt(const tsmux_ctx *ctx, PacketWriter &w)
{
    uint8_t desc[32];
    size_t desc_len = video_descriptors(ctx->video, desc);
    bool audio = ctx->audio.pid != 0;
    // From the program number to the CRC.
    size_t section_length = 9 + 6 + 5 + desc_len + (audio ? 5 : 0) + 4;

    uint8_t *packet = w.p;
    table_packet_start(w, ctx->pmt_pid);
    uint8_t *section = w.p;
    w.u8(0x02);                               // table id: program map
    w.u16(uint16_t(0xB000 | section_length));
    w.u16(0x0001);                            // program number
    w.u8(0xC1);                               // version 0, current
    w.u8(0x00);
    w.u8(0x00);
    w.u16(uint16_t(0xE000 | (ctx->pcr_pid & 0x1FFF)));
    w.u16(0xF006);                            // program info length 6
    w.bytes("\x05\x04HDMV", 6);               // registration descriptor
    w.u8(ctx->video.stream_type);
    w.u16(uint16_t(0xE000 | (ctx->video.pid & 0x1FFF)));
    w.u16(uint16_t(0xF000 | desc_len));
    w.bytes(desc, desc_len);
    if (audio) {
        w.u8(ctx->audio.stream_type);
        w.u16(uint16_t(0xE000 | (ctx->audio.pid & 0x1FFF)));
        w.u16(0xF000);                        // no descriptors
    }
    finish_section(w, packet, section);
}

// Everything the PAT and PMT are built from.
void table_layout(const tsmux_ctx *ctx, uint32_t layout[6])
{
    layout[0] = ctx->pmt_pid;
    layout[1] = ctx->pcr_pid;
    layout[2] = ctx->video.pid;
    layout[3] = uint32_t(ctx->video.stream_type) | uint32_t(ctx->video.avc_profile) << 8 |
                uint32_t(ctx->video.avc_level) << 16;
    layout[4] = ctx->audio.pid;
    layout[5] = ctx->audio.stream_type;
}

// The PAT and PMT.  They stay the same while the program layout does, and a
// stream sends them ten times a second and before every keyframe, so the
// two packets (and their CRCs) are built once per layout and copied.
void write_tables(tsmux_ctx *ctx, PacketWriter &w)
{
    uint32_t layout[6];
    static_assert(sizeof layout == sizeof ctx->table_layout, "one cell per layout field");
    table_layout(ctx, layout);
    if (!ctx->tables_built || memcmp(layout, ctx->table_layout, sizeof layout) != 0) {
        PacketWriter t{ctx->table_packets};
        write_pat(ctx, t);
        write_pmt(ctx, t);
        memcpy(ctx->table_layout, layout, sizeof layout);
        ctx->tables_built = 1;
    }
    uint8_t *out = w.p;
    // A packet at a time: a copy of this size is a few vector moves, while
    // one of both packets would become a slow string instruction.
    w.bytes(ctx->table_packets, TS_PACKET_SIZE);
    w.bytes(ctx->table_packets + TS_PACKET_SIZE, TS_PACKET_SIZE);
    out[3] = uint8_t(0x10 | (ctx->pat_cc & 0x0F));
    ctx->pat_cc = uint8_t((ctx->pat_cc + 1) & 0x0F);
    out[TS_PACKET_SIZE + 3] = uint8_t(0x10 | (ctx->pmt_cc & 0x0F));
    ctx->pmt_cc = uint8_t((ctx->pmt_cc + 1) & 0x0F);
}

void write_pcr(tsmux_ctx *ctx, PacketWriter &w)
{
    uint64_t base = (uint64_t(ctx->pcr_bit32) << 32) | ctx->pcr_time;
    uint8_t *packet = w.p;
    w.u8(0x47);
    w.u8(pid_high(ctx->pcr_pid));
    w.u8(uint8_t(ctx->pcr_pid));
    // Adaptation only: no payload, so the counter does not advance.
    w.u8(uint8_t(0x20 | (ctx->pcr_cc & 0x0F)));
    w.u8(183);
    w.u8(ctx->pcr_discontinuity ? 0x90 : 0x10);
    w.u8(uint8_t(base >> 25));
    w.u8(uint8_t(base >> 17));
    w.u8(uint8_t(base >> 9));
    w.u8(uint8_t(base >> 1));
    w.u8(uint8_t(((base & 1) << 7) | 0x7E));  // reserved bits, extension high bit 0
    w.u8(0x00);                               // extension
    w.stuffing(TS_PACKET_SIZE - size_t(w.p - packet));
}

// A 33-bit time stamp in the five-byte PES form with its marker bits.
void put_timestamp(uint8_t *d, uint8_t prefix, uint8_t bit32, uint32_t t)
{
    uint64_t v = (uint64_t(bit32 & 1) << 32) | t;
    d[0] = uint8_t((prefix << 4) | ((v >> 29) & 0x0E) | 1);
    d[1] = uint8_t(v >> 22);
    d[2] = uint8_t(((v >> 14) & 0xFE) | 1);
    d[3] = uint8_t(v >> 7);
    d[4] = uint8_t(((v << 1) & 0xFE) | 1);
}

uint8_t pes_stream_id(const tsmux_ctx *ctx, const tsmux_stream *s)
{
    if (s->stream_id)
        return s->stream_id;
    if (s == &ctx->video)
        return 0xE0;
    if (s == &ctx->audio && s->stream_type == TS_STREAM_TYPE_LPCM)
        return 0xBD;
    return 0xA0;  // what deployed players of these files were fed; kept as is
}

// The header of the unit `data`, with the given 33rd bits of PTS and DTS.
size_t build_pes_header(const tsmux_ctx *ctx, const tsmux_stream *s, uint8_t pts_bit32,
                        uint8_t dts_bit32, const uint8_t *data, size_t length, uint8_t *h)
{
    size_t n = 0;
    bool with_dts = s->dts != 0 || dts_bit32 != 0;
    size_t aud = 0;
    uint8_t aud_type = 0;
    // An access unit delimiter in front of H.264 frames that lack one.
    if (s == &ctx->video && length >= 5 && data[0] == 0 && data[1] == 0 && data[2] == 0 &&
        data[3] == 1) {
        uint8_t nal = data[4] & 0x1F;
        if (nal == 1 || nal == 7) {
            aud = 6;
            aud_type = nal == 1 ? 0x30 : 0x10;
        }
    }
    h[n++] = 0x00; h[n++] = 0x00; h[n++] = 0x01;
    h[n++] = pes_stream_id(ctx, s);
    size_t after_length = 3 + (with_dts ? 10 : 5) + aud + length;
    uint16_t pes_length = after_length >= 65536 ? 0 : uint16_t(after_length);
    h[n++] = uint8_t(pes_length >> 8);
    h[n++] = uint8_t(pes_length);
    h[n++] = 0x81;                            // marker bits, original
    if (with_dts) {
        h[n++] = 0xC0;
        h[n++] = 10;
        put_timestamp(h + n, 0x3, pts_bit32, s->pts); n += 5;
        put_timestamp(h + n, 0x1, dts_bit32, s->dts); n += 5;
    } else {
        h[n++] = 0x80;
        h[n++] = 5;
        put_timestamp(h + n, 0x2, pts_bit32, s->pts); n += 5;
    }
    if (aud) {
        const uint8_t delim[6] = {0x00, 0x00, 0x00, 0x01, 0x09, aud_type};
        memcpy(h + n, delim, 6);
        n += 6;
    }
    return n;
}

// Four-byte packet header, then the adaptation field that pads `contents`
// bytes out to a whole packet when they are fewer than a packet holds.
void pes_packet_start(PacketWriter &w, tsmux_stream *s, uint8_t flags, size_t contents)
{
    bool short_packet = contents < kPayloadPerPacket;
    w.u8(0x47);
    w.u8(uint8_t(flags | pid_high(s->pid)));
    w.u8(uint8_t(s->pid));
    w.u8(uint8_t((short_packet ? 0x30 : 0x10) | (s->cc & 0x0F)));
    s->cc = uint8_t((s->cc + 1) & 0x0F);
    if (short_packet) {
        size_t af = kPayloadPerPacket - 1 - contents;
        w.u8(uint8_t(af));
        if (af > 0) {
            w.u8(0x00);                       // no adaptation flags
            w.stuffing(af - 1);
        }
    }
}

// The packets between the first and the last of a unit: four header bytes
// and a whole packet of payload each.  Muxing spends its time here, in the
// stores of the copy, so the payload moves in 32-byte pieces (six per
// packet, the last one overlapping the fifth); on x86-64 the loop is built
// a second time for AVX2, where each piece is one store, and the loader
// picks the build the CPU runs.  Sanitizer builds keep one build: the
// loader runs the picking function before the sanitizer's runtime is up,
// and an instrumented one crashes there.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define TSMUX_ONE_BUILD 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define TSMUX_ONE_BUILD 1
#endif
#if defined(__x86_64__) && !defined(TSMUX_ONE_BUILD)
__attribute__((target_clones("avx2", "default")))
#endif
uint8_t write_whole_packets(uint8_t *p, const uint8_t *src, size_t count, const uint8_t head[3], uint8_t cc)
{
    constexpr size_t kLast = kPayloadPerPacket - 32;
    static_assert(kLast > 4 * 32 && kLast < 5 * 32, "six pieces a packet");
    for (size_t k = 0; k < count; k++) {
        memcpy(p, head, 3);
        p[3] = uint8_t(0x10 | cc);                // payload only
        cc = uint8_t((cc + 1) & 0x0F);
        uint8_t *d = p + 4;
        move32(d, src), move32(d + 32, src + 32), move32(d + 64, src + 64);
        move32(d + 96, src + 96), move32(d + 128, src + 128), move32(d + kLast, src + kLast);
        p += TS_PACKET_SIZE;
        src += kPayloadPerPacket;
    }
    return cc;
}

// Cuts header + payload into packets; only the last one is padded.  The
// header fits the first packet, so the packets between the first and the
// last are all payload.
void write_pes_packets(tsmux_stream *s, PacketWriter &w, const uint8_t *hdr, size_t hdr_len,
                       const uint8_t *data, size_t length)
{
    static_assert(kMaxPesHeader < kPayloadPerPacket, "the PES header fits the first packet");
    size_t total = hdr_len + length;
    size_t packets = (total + kPayloadPerPacket - 1) / kPayloadPerPacket;
    uint8_t priority = s->random_access ? 0x20 : 0;

    size_t first = packets == 1 ? total : kPayloadPerPacket;
    pes_packet_start(w, s, uint8_t(0x40 | priority), first);   // payload unit start
    w.payload(hdr, hdr_len);
    w.payload(data, first - hdr_len);
    if (packets == 1)
        return;

    const uint8_t *src = data + (first - hdr_len);
    if (packets > 2) {
        const uint8_t head[3] = {0x47, uint8_t(priority | pid_high(s->pid)), uint8_t(s->pid)};
        s->cc = write_whole_packets(w.p, src, packets - 2, head, s->cc);
        w.p += (packets - 2) * TS_PACKET_SIZE;
        src += (packets - 2) * kPayloadPerPacket;
    }
    size_t last = total - (packets - 1) * kPayloadPerPacket;
    pes_packet_start(w, s, priority, last);
    w.payload(src, last);
}

tsmux_stream *stream_for_pid(tsmux_ctx *ctx, uint32_t pid)
{
    if (pid == 0 || pid >= TS_PID_NULL)
        return nullptr;
    if (pid == ctx->video.pid)
        return &ctx->video;
    if (pid == ctx->audio.pid)
        return &ctx->audio;
    if (pid == ctx->priv.pid)
        return &ctx->priv;
    return nullptr;
}

} // namespace

tsmux_ctx *tsmux_create(void)
{
    auto *ctx = static_cast<tsmux_ctx *>(calloc(1, sizeof(tsmux_ctx)));
    if (!ctx) {
        log_error("%s: out of memory\n", __func__);
        return nullptr;
    }
    ctx->pmt_pid = TSMUX_DEFAULT_PMT_PID;
    ctx->pcr_pid = TSMUX_DEFAULT_PCR_PID;
    ctx->video.avc_profile = 100;
    ctx->video.avc_level = 40;
    ctx->last_table_time = TSMUX_INITIAL_TABLE_TIME;
    ctx->last_sit_time = TSMUX_INITIAL_TABLE_TIME;
    ctx->audio.expected_cc = ctx->video.expected_cc = ctx->priv.expected_cc = -1;
    return ctx;
}

void tsmux_delete(tsmux_ctx *ctx)
{
    free(ctx);
}

void tsmux_set_video_time(tsmux_ctx *ctx, uint32_t time, bool keyframe)
{
    ctx->video.random_access = keyframe ? 1 : 0;
    ctx->pcr_time = TSMUX_START_TIME + time;
    ctx->video.pts = ctx->pcr_time + TSMUX_PTS_DELAY;
}

void tsmux_set_audio_time(tsmux_ctx *ctx, uint32_t time)
{
    ctx->audio.pts = TSMUX_START_TIME + time + TSMUX_PTS_DELAY;
}

size_t tsmux_max_output(size_t length)
{
    size_t packets = (kMaxPesHeader + length + kPayloadPerPacket - 1) / kPayloadPerPacket;
    return (3 + packets) * TS_PACKET_SIZE;    // PAT, PMT and PCR in front
}

size_t tsmux_write(tsmux_ctx *ctx, uint32_t pid, uint8_t *out, size_t capacity,
                   const uint8_t *data, size_t length)
{
    if (!ctx || !out || !data) {
        log_printf("%s: dest=%p src=%p len=%u\n", __func__, (void *)out, (const void *)data,
                   unsigned(length));
        return 0;
    }
    tsmux_stream *s = stream_for_pid(ctx, pid);
    if (!s || length == 0) {
        log_printf("%s: nothing to mux on pid 0x%x (len=%zu)\n", __func__, pid, length);
        return 0;
    }

    // The 33rd bit follows the 32-bit times around their wrap.  It moves
    // only with a unit that goes out, but the header is measured with it:
    // a DTS that wraps to 0 turns the DTS field on and may take one more
    // packet.
    uint8_t pts_bit32 = uint8_t(s->pts_bit32 ^ (s->pts < s->prev_pts ? 1 : 0));
    uint8_t dts_bit32 = uint8_t(s->dts_bit32 ^ (s->dts < s->prev_dts ? 1 : 0));
    uint8_t hdr[kMaxPesHeader];
    size_t hdr_len = build_pes_header(ctx, s, pts_bit32, dts_bit32, data, length, hdr);
    // The tables also lead every keyframe, so that a receiver (or a cut)
    // starting there finds the program before the picture.
    bool tables = ts_sub(ctx->pcr_time, ctx->last_table_time) >= TSMUX_TABLE_INTERVAL ||
                  (s == &ctx->video && s->random_access);
    bool pcr = ctx->pcr_time != ctx->last_pcr;
    size_t packets = (hdr_len + length + kPayloadPerPacket - 1) / kPayloadPerPacket;
    size_t need = (packets + (tables ? 2 : 0) + (pcr ? 1 : 0)) * TS_PACKET_SIZE;
    if (need > capacity) {
        ctx->dropped_frames++;
        log_printf("%s: frame of %zu bytes on pid 0x%x needs %zu bytes, %zu free: dropped\n",
                   __func__, length, pid, need, capacity);
        return 0;
    }
    s->pts_bit32 = pts_bit32;
    s->prev_pts = s->pts;
    s->dts_bit32 = dts_bit32;
    s->prev_dts = s->dts;

    PacketWriter w{out};
    if (tables) {
        write_tables(ctx, w);
        ctx->last_table_time = ctx->pcr_time;
    }
    if (pcr) {
        if (ctx->pcr_time < ctx->last_pcr)
            ctx->pcr_bit32 ^= 1;
        write_pcr(ctx, w);
        ctx->last_pcr = ctx->pcr_time;
    }
    write_pes_packets(s, w, hdr, hdr_len, data, length);
    return size_t(w.p - out);
}
