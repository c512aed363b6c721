// MPEG-TS demultiplexer for playback of recorded .ts files.
//
// The playback thread feeds a file buffer by buffer: tsdemux_probe finds the
// program and the first elementary stream, then tsdemux_parse gathers the
// PES packets of one PID, or of the video and the audio PID together, into
// the caller's output buffer and hands each back whole, with its PTS/DTS,
// its keyframe hint and the file offset of its first packet (for the
// keyframe index).  The state between calls lives in
// ctx->demux; the input position is returned as a count of consumed bytes.
//
// The files come from removable drives and may be cut, corrupted or made by
// anyone: every length (adaptation field, pointer field, section,
// descriptor, PES header) is checked against the packet it lives in, tables
// are taken only with a good CRC, and a PES that outgrows the output buffer
// is dropped rather than written past it.
#include <cstring>
#include <span>

#include "platform/bytes.h"
#include "core/crc.h"
#include "core/log.h"
#include "container/tsmux.h"

namespace {

using Bytes = std::span<const uint8_t>;

unsigned pid13(Bytes b, size_t at) { return bytes_rb16(&b[at]) & 0x1FFF; }
unsigned len12(Bytes b, size_t at) { return bytes_rb16(&b[at]) & 0x0FFF; }

uint64_t read_timestamp(Bytes b, size_t at)
{
    return (uint64_t(b[at] & 0x0E) << 29) | (uint64_t(b[at + 1]) << 22) |
           (uint64_t(b[at + 2] & 0xFE) << 14) | (uint64_t(b[at + 3]) << 7) |
           (uint64_t(b[at + 4]) >> 1);
}

// One transport packet split into its parts.  Returns false for a packet
// whose adaptation field does not fit it or whose control field is reserved.
struct Packet {
    bool pusi, priority, random_access, discontinuity, has_pcr;
    unsigned pid, cc;
    bool has_payload;
    uint64_t pcr;
    Bytes payload;
};

bool split_packet(Bytes pkt, Packet &p)
{
    p = Packet{};
    p.pusi = pkt[1] & 0x40;
    p.priority = pkt[1] & 0x20;
    p.pid = pid13(pkt, 1);
    unsigned control = (pkt[3] >> 4) & 3;
    p.cc = pkt[3] & 0x0F;
    if (control == 0)
        return false;
    size_t off = 4;
    if (control & 2) {
        size_t af = pkt[4];
        // An adaptation field may fill the packet but never run past it.
        if (af > TS_PACKET_SIZE - 5)
            return false;
        if (af > 0) {
            uint8_t flags = pkt[5];
            p.discontinuity = flags & 0x80;
            p.random_access = flags & 0x40;
            if ((flags & 0x10) && af >= 7) {
                p.has_pcr = true;
                p.pcr = (uint64_t(pkt[6]) << 25) | (uint64_t(pkt[7]) << 17) |
                        (uint64_t(pkt[8]) << 9) | (uint64_t(pkt[9]) << 1) | (pkt[10] >> 7);
            }
        }
        off = 5 + af;
    }
    p.has_payload = (control & 1) && off < TS_PACKET_SIZE;
    if (p.has_payload)
        p.payload = pkt.subspan(off);
    return true;
}

void check_cc(int16_t &expected, const Packet &p, uint32_t &errors)
{
    if (expected >= 0 && p.cc != unsigned(expected) && !p.discontinuity)
        errors++;
    // Packets without payload repeat the counter; the rest advance it.
    expected = int16_t(p.has_payload ? (p.cc + 1) & 0x0F : p.cc);
}

// The section a table packet starts, checked end to end, CRC included.
bool table_section(const Packet &p, unsigned table_id, Bytes &section)
{
    if (!p.pusi || p.payload.empty())
        return false;
    size_t start = 1 + size_t(p.payload[0]);     // after the pointer field
    if (start + 3 > p.payload.size())
        return false;
    Bytes s = p.payload.subspan(start);
    size_t total = 3 + len12(s, 1);
    // Table header (8 bytes) and CRC at the least; sections that continue
    // in a further packet are not used.
    if (s[0] != table_id || total < 12 || total > s.size())
        return false;
    s = s.first(total);
    if (crc32_mpeg2(s.data(), s.size()) != 0)
        return false;
    section = s;
    return true;
}

void take_pat(tsmux_ctx *ctx, Bytes s)
{
    for (size_t at = 8; at + 4 <= s.size() - 4; at += 4) {
        unsigned program = bytes_rb16(&s[at]);
        if (program != 0) {
            ctx->program_number = program;
            ctx->pmt_pid = pid13(s, at + 2);
            return;
        }
    }
}

void take_avc_descriptors(tsmux_ctx *ctx, Bytes d)
{
    size_t at = 0;
    while (at + 2 <= d.size()) {
        unsigned tag = d[at], len = d[at + 1];
        if (at + 2 + len > d.size())
            return;
        if (tag == 0x28 && len >= 3) {               // AVC video descriptor
            ctx->video.avc_profile = d[at + 2];
            ctx->video.avc_level = d[at + 4];
        }
        at += 2 + len;
    }
}

void take_pmt(tsmux_ctx *ctx, Bytes s)
{
    uint32_t crc = bytes_rb32(s.data() + s.size() - 4);
    // The table repeats every 100 ms or so; take it in (and log what it
    // holds) only when it changes.
    if (ctx->demux.pmt_seen && crc == ctx->demux.pmt_crc)
        return;
    ctx->demux.pmt_seen = 1;
    ctx->demux.pmt_crc = crc;
    size_t end = s.size() - 4;
    ctx->pcr_pid = pid13(s, 8);
    size_t at = 12 + len12(s, 10);                   // past the program descriptors
    if (at > end)
        return;
    uint32_t video = 0, audio = 0;
    while (at + 5 <= end) {
        unsigned type = s[at];
        unsigned pid = pid13(s, at + 1);
        size_t info = len12(s, at + 3);
        if (at + 5 + info > end)
            break;
        Bytes descriptors = s.subspan(at + 5, info);
        switch (type) {
        case TS_STREAM_TYPE_MPEG2_VIDEO:
        case TS_STREAM_TYPE_MPEG4_VIDEO:
        case TS_STREAM_TYPE_H264:
            if (!video) {
                video = pid;
                ctx->video.stream_type = uint8_t(type);
                take_avc_descriptors(ctx, descriptors);
            }
            break;
        case TS_STREAM_TYPE_MPEG1_AUDIO:
        case TS_STREAM_TYPE_AAC:
            if (!audio) {
                audio = pid;
                ctx->audio.stream_type = uint8_t(type);
            }
            break;
        default:
            log_printf("unhandled stream_type=0x%lx\n", (unsigned long)type);
        }
        at += 5 + info;
    }
    ctx->video.pid = video;
    ctx->audio.pid = audio;
}

void take_tables(tsmux_ctx *ctx, const Packet &p)
{
    Bytes section;
    if (p.pid == 0 && table_section(p, 0x00, section))
        take_pat(ctx, section);
    else if (p.pid == ctx->pmt_pid && table_section(p, 0x02, section))
        take_pmt(ctx, section);
}

bool no_optional_header(uint8_t stream_id)
{
    switch (stream_id) {
    case 0xBC: case 0xBE: case 0xBF: case 0xF0: case 0xF1: case 0xF2: case 0xF8: case 0xFF:
        return true;
    }
    return false;
}

// Where one PES of a slot is gathered: a region of the caller's output.
struct Slot {
    tsdemux_pes *pes;
    uint32_t pid;
    uint8_t *out;
    size_t start;            // offset of the region in the output
    size_t capacity;         // its size
};

void append(tsmux_ctx *ctx, Slot &o, Bytes b)
{
    tsdemux_state &d = ctx->demux;
    tsdemux_pes &e = *o.pes;
    if (e.broken || b.empty())
        return;
    if (b.size() > o.capacity - e.length) {
        // A damaged file can do this for every PES: log 1, 2, 4, 8, ... of them.
        if ((d.dropped_pes & (d.dropped_pes + 1)) == 0)
            log_printf("%s: PES on pid 0x%x larger than %zu bytes, dropped (%u so far)\n",
                       "tsdemux_parse", o.pid, o.capacity, d.dropped_pes + 1);
        e.broken = 1;
        return;
    }
    memcpy(o.out + o.start + e.length, b.data(), b.size());
    e.length += uint32_t(b.size());
}

// A payload unit start: read the PES header.
void start_pes(tsmux_ctx *ctx, Slot &o, const Packet &p, uint64_t offset)
{
    tsdemux_pes &e = *o.pes;
    e = tsdemux_pes{};
    e.started = 1;
    e.packets = 1;
    e.offset = offset;
    e.random_access = p.random_access || p.priority;
    Bytes b = p.payload;
    if (b.size() < 6 || b[0] != 0 || b[1] != 0 || b[2] != 1) {
        e.broken = 1;
        return;
    }
    // A non-zero PES length ends the PES where it says, so that it can be
    // handed back without waiting for the next one (and bytes past it are
    // not taken as its payload).
    size_t declared = bytes_rb16(&b[4]);
    if (declared) {
        e.bounded = 1;
        size_t end = 6 + declared;
        if (end < b.size())
            b = b.first(end);
        e.left = uint32_t(end - b.size());
    }
    size_t header = 6;
    if (!no_optional_header(b[3])) {
        if (b.size() < 9) {
            e.broken = 1;
            return;
        }
        uint8_t flags = b[7];
        size_t data_length = b[8];
        header = 9 + data_length;
        if (header > b.size()) {
            e.broken = 1;
            return;
        }
        if ((flags & 0x80) && data_length >= 5) {
            e.has_pts = 1;
            e.pts = read_timestamp(b, 9);
            if ((flags & 0x40) && data_length >= 10) {
                e.has_dts = 1;
                e.dts = read_timestamp(b, 14);
            }
        }
    }
    append(ctx, o, b.subspan(header));
}

// A payload packet that continues the pending PES.
void continue_pes(tsmux_ctx *ctx, Slot &o, const Packet &p)
{
    tsdemux_pes &e = *o.pes;
    Bytes b = p.payload;
    e.packets++;
    if (e.bounded) {
        if (b.size() > e.left)
            b = b.first(e.left);
        e.left -= uint32_t(b.size());
    }
    append(ctx, o, b);
}

// Ends the pending PES of a slot; returns its length (0 when it was dropped).
long complete_pes(tsmux_ctx *ctx, const Slot &o)
{
    tsdemux_state &d = ctx->demux;
    tsdemux_pes &e = *o.pes;
    e.started = 0;
    long n = e.length;
    e.length = 0;
    if (e.broken || n == 0) {
        if (e.broken)
            d.dropped_pes++;
        return 0;
    }
    d.done_pid = o.pid;
    d.done_start = o.start;
    d.done_offset = e.offset;
    d.done_random_access = e.random_access;
    d.done_has_pts = e.has_pts;
    d.done_has_dts = e.has_dts;
    d.done_pts = e.pts;
    d.done_dts = e.dts;
    tsmux_stream *s = o.pid == ctx->video.pid   ? &ctx->video
                      : o.pid == ctx->audio.pid ? &ctx->audio
                                                : nullptr;
    if (s && e.has_pts) {
        s->pts = uint32_t(e.pts);
        s->pts_bit32 = uint8_t(e.pts >> 32);
        s->random_access = e.random_access;
    }
    return n;
}

// Counts continuity errors of the known streams; true when this packet
// shows that one before it was lost.
bool count_continuity(tsmux_ctx *ctx, const Packet &p)
{
    tsmux_stream *blocks[] = {&ctx->video, &ctx->audio, &ctx->priv};
    for (tsmux_stream *s : blocks)
        if (s->pid != 0 && p.pid == s->pid) {
            uint32_t before = s->cc_errors;
            check_cc(s->expected_cc, p, s->cc_errors);
            return s->cc_errors != before;
        }
    return false;
}

// The slot a packet's PID gathers into, if any.
bool slot_for(tsmux_ctx *ctx, unsigned pid, uint8_t *out, size_t capacity, Slot &slot)
{
    tsdemux_state &d = ctx->demux;
    if (d.selected_pid == TSDEMUX_NO_PID || pid == 0 || pid == TS_PID_NULL)
        return false;
    if (d.selected_pid != TSDEMUX_ANY_PID) {
        if (pid != d.selected_pid)
            return false;
        slot = Slot{&d.pes[0], pid, out, 0, capacity};
        return true;
    }
    size_t audio_room = capacity / 4 < TSDEMUX_AUDIO_ROOM_MAX ? capacity / 4 : TSDEMUX_AUDIO_ROOM_MAX;
    if (pid == ctx->video.pid)
        slot = Slot{&d.pes[0], pid, out, 0, capacity - audio_room};
    else if (pid == ctx->audio.pid)
        slot = Slot{&d.pes[1], pid, out, capacity - audio_room, audio_room};
    else
        return false;
    return true;
}

// One packet of a gathered PID.  Returns a completed PES length; `stop`
// tells whether the packet itself is left for the next call.
long take_payload(tsmux_ctx *ctx, Slot &o, const Packet &p, uint64_t offset, bool &stop)
{
    tsdemux_pes &e = *o.pes;
    stop = false;
    if (p.pusi && e.started) {
        // This packet opens the next PES: hand back the one before it and
        // leave the packet for the next call.
        long n = complete_pes(ctx, o);
        if (n > 0) {
            stop = true;
            return n;
        }
    }
    // A lost packet leaves a hole in the pending PES: drop it.
    if (count_continuity(ctx, p) && e.started)
        e.broken = 1;
    if (p.pusi && p.has_payload)
        start_pes(ctx, o, p, offset);
    else if (e.started && p.has_payload)
        continue_pes(ctx, o, p);
    if (e.started && e.bounded && e.left == 0)
        return complete_pes(ctx, o);
    return 0;
}

} // namespace

void tsdemux_reset(tsmux_ctx *ctx)
{
    if (!ctx)
        return;
    // The program layout stays known across a seek.
    tsdemux_state kept = ctx->demux;
    ctx->demux = tsdemux_state{};
    ctx->demux.pmt_crc = kept.pmt_crc;
    ctx->demux.pmt_seen = kept.pmt_seen;
    ctx->audio.expected_cc = ctx->video.expected_cc = ctx->priv.expected_cc = -1;
}

uint32_t tsdemux_probe(tsmux_ctx *ctx, const uint8_t *buffer, size_t length)
{
    if (!ctx || !buffer)
        return 0;
    Bytes in(buffer, length);
    for (size_t pos = 0; in.size() - pos >= TS_PACKET_SIZE;) {
        if (in[pos] != 0x47) {
            pos++;
            continue;
        }
        Packet p;
        if (split_packet(in.subspan(pos, TS_PACKET_SIZE), p)) {
            take_tables(ctx, p);
            bool table = p.pid == 0 || p.pid == ctx->pmt_pid || p.pid == TS_PID_NULL;
            if (!table && p.pusi && p.payload.size() >= 4 && p.payload[0] == 0 &&
                p.payload[1] == 0 && p.payload[2] == 1)
                return p.pid;
        }
        pos += TS_PACKET_SIZE;
    }
    return 0;
}

long tsdemux_parse(tsmux_ctx *ctx, uint32_t pid, uint8_t *out, size_t capacity,
                   const uint8_t *buffer, size_t length)
{
    if (!ctx || !out || (!buffer && length)) {
        log_printf("%s: dest=%p src=%p len=%zu\n", __func__, (void *)out, (const void *)buffer,
                   length);
        return -1;
    }
    tsdemux_state &d = ctx->demux;
    if (pid != d.selected_pid) {
        // A new selection starts clean: bytes gathered for another PID are not its.
        d.pes[0] = d.pes[1] = tsdemux_pes{};
        d.selected_pid = pid;
    }
    Bytes in(buffer, length);
    size_t pos = 0;
    long result = 0;
    bool lost = false;
    while (in.size() - pos >= TS_PACKET_SIZE) {
        // Out of step, a 0x47 counts only when the next packet starts one
        // packet on (or the buffer ends first): stray 0x47 bytes in damaged
        // data would otherwise swallow the good packets after them.
        if (in[pos] != 0x47 ||
            (lost && in.size() - pos > TS_PACKET_SIZE && in[pos + TS_PACKET_SIZE] != 0x47)) {
            pos++;                                    // resynchronise
            lost = true;
            continue;
        }
        lost = false;
        Packet p;
        if (!split_packet(in.subspan(pos, TS_PACKET_SIZE), p)) {
            pos += TS_PACKET_SIZE;
            continue;
        }
        if (p.has_pcr && p.pid == ctx->pcr_pid) {
            d.pcr_base = p.pcr;
            d.pcr_discontinuity |= p.discontinuity;
        }
        Slot slot;
        if (slot_for(ctx, p.pid, out, capacity, slot)) {
            bool stop;
            result = take_payload(ctx, slot, p, d.bytes + pos, stop);
            if (!stop)
                pos += TS_PACKET_SIZE;
            if (result > 0)
                break;
            continue;
        }
        count_continuity(ctx, p);
        take_tables(ctx, p);
        pos += TS_PACKET_SIZE;
    }
    // At the end of the file the pending PES are complete as they are.
    for (int k = 0; k < 2 && result == 0 && ctx->dump_on_end; k++) {
        Slot slot;
        unsigned slot_pid = d.selected_pid == TSDEMUX_ANY_PID ? (k ? ctx->audio.pid : ctx->video.pid)
                                                              : (k ? 0 : d.selected_pid);
        if (d.pes[k].started && slot_for(ctx, slot_pid, out, capacity, slot) && slot.pes == &d.pes[k])
            result = complete_pes(ctx, slot);
    }
    d.consumed = pos;
    d.bytes += pos;
    return result;
}
