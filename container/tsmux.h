// MPEG-TS multiplexer and demultiplexer (ISO/IEC 13818-1 transport streams).
//
// One context type serves both directions.  As multiplexer, tsmux_write turns
// one access unit of one elementary stream into a PES packet cut into 188-byte
// transport packets, preceded when due by the PAT/PMT pair (every 100 ms of PCR
// time, and in front of every keyframe) and, for video, by a PCR-only packet.  The stream layer calls it for
// every muxed MPEG-TS consumer (recorder, UDP/TCP senders, HTTP, RTSP), so all
// of them get the same bytes.  As demultiplexer, tsdemux_probe and
// tsdemux_parse pull elementary streams back out of recorded .ts files for the
// playback thread; those files come from removable drives and are untrusted,
// so every length read from them is checked against the packet it sits in.
//
// The caller owns the timing: before a video write it sets video.pts,
// video.random_access and pcr_time; before an audio write, audio.pts (the
// tsmux_set_*_time helpers set them the way every muxed stream of the system
// is timed).  Times are 32-bit 90 kHz ticks; the 33rd bit of PTS and PCR is
// kept here by watching the 32-bit values wrap.
#pragma once

#include <cstddef>
#include <cstdint>

#define TS_PACKET_SIZE 188
#define TS_PID_NULL 0x1FFF
#define TSMUX_TABLE_INTERVAL 9001u     // PAT/PMT when this many ticks passed
#define TSMUX_INITIAL_TABLE_TIME 0x100000u
// The decoder delay of every stream the system muxes, live or recorded: a
// frame's PTS lies this far (100 ms) after the PCR sent in front of it, so a
// receiver following the PCR has the whole frame before it is due.  A PTS
// behind its PCR is a frame that arrives late in the decoder model, which
// strict hardware decoders refuse.
#define TSMUX_PTS_DELAY 9000u
// Where the time line of a muxed stream starts (1 s), so that no PCR or PTS
// of its first frames sits near 0, where a unit a little early would wrap.
#define TSMUX_START_TIME 90000u

#define TSMUX_DEFAULT_PMT_PID 0x100
#define TSMUX_DEFAULT_PCR_PID 0x1001
#define TSMUX_DEFAULT_VIDEO_PID 0x1011
#define TSMUX_DEFAULT_AUDIO_PID 0x1100

#define TS_STREAM_TYPE_MPEG2_VIDEO 0x02
#define TS_STREAM_TYPE_MPEG1_AUDIO 0x03
#define TS_STREAM_TYPE_AAC 0x0F
#define TS_STREAM_TYPE_MPEG4_VIDEO 0x10
#define TS_STREAM_TYPE_H264 0x1B
#define TS_STREAM_TYPE_LPCM 0xA0

// Pass as the pid of tsdemux_parse to select nothing (probe mode).
#define TSDEMUX_NO_PID 0
// Pass as the pid of tsdemux_parse to get the PES of the video and the audio
// PID named by the PMT, in file order.
#define TSDEMUX_ANY_PID 0x2000
// Room kept for audio PES in that mode: a quarter of the output, at most this.
#define TSDEMUX_AUDIO_ROOM_MAX 0x10000

struct tsmux_stream {
    uint32_t pid;
    uint8_t stream_type;
    uint8_t random_access;   // the current frame is a keyframe
    uint32_t pts;            // low 32 bits, 90 kHz
    uint8_t pts_bit32;       // toggled when pts goes below prev_pts
    uint32_t prev_pts;
    uint32_t dts;            // 0 with dts_bit32 0: no DTS written
    uint8_t dts_bit32;
    uint32_t prev_dts;
    uint32_t cc_errors;      // continuity errors seen by the demultiplexer
    uint8_t cc;              // continuity counter (4 bits used)
    int16_t expected_cc;     // demultiplexer: next counter, -1 unknown
    uint8_t stream_id;       // PES stream id override; 0 = default
    uint8_t avc_profile;     // video block: written into / read from the PMT
    uint8_t avc_level;
};

// One PES being gathered by the demultiplexer.
struct tsdemux_pes {
    uint8_t started;         // a payload unit start has been seen
    uint8_t broken;          // header bad, packet lost or output full: dropped
    uint8_t bounded;         // the PES header gave its length ...
    uint32_t left;           // ... and this many of its bytes are still to come
    uint32_t length;         // payload bytes gathered in the output
    uint32_t packets;
    uint64_t offset;         // `bytes` value of its first packet
    uint8_t random_access;
    uint8_t has_pts, has_dts;
    uint64_t pts, dts;       // 33 bits
};

// Demultiplexer state.  PES packets are gathered in the caller's output
// buffer across calls; `consumed` tells the caller how many bytes at the
// front of the buffer it handed in are done with.  With one PID selected its
// PES use the whole output; with TSDEMUX_ANY_PID the video PES are gathered
// at the front and the audio PES in the last quarter (at most
// TSDEMUX_AUDIO_ROOM_MAX bytes), each handed
// back at out + done_start.
struct tsdemux_state {
    uint32_t selected_pid;
    size_t consumed;         // bytes of the last buffer fully processed
    uint64_t bytes;          // bytes consumed since create/reset (file offset)
    tsdemux_pes pes[2];      // [0] selected or video PID, [1] audio PID
    // What the last completed PES carried (valid while the caller uses it).
    uint32_t done_pid;
    size_t done_start;       // where in the output its payload begins
    uint64_t done_offset;
    uint8_t done_random_access;
    uint8_t done_has_pts, done_has_dts;
    uint64_t done_pts, done_dts;
    uint32_t dropped_pes;    // PES thrown away (bad header, lost packet, too big)
    uint32_t pmt_crc;        // CRC of the last PMT taken in, so a repeat is skipped
    uint8_t pmt_seen;
    uint8_t pcr_discontinuity;
    uint64_t pcr_base;       // last PCR seen (33 bits)
};

struct tsmux_ctx {
    tsmux_stream audio, video, priv;   // in this order
    uint32_t program_number;           // demultiplexer: from the PAT
    uint32_t pmt_pid;
    uint32_t pcr_pid;
    uint32_t pcr_time;                 // time of the current PCR
    uint32_t last_pcr;                 // last PCR written
    uint8_t pcr_bit32;
    uint32_t last_table_time;          // of the last PAT/PMT
    uint32_t last_sit_time;
    uint8_t pat_cc, pmt_cc, pcr_cc, sit_cc;
    uint8_t sit_enable;                // never switched on
    uint8_t pcr_discontinuity;         // discontinuity flag on the next PCR packet
    uint8_t program_stream;            // never switched on
    uint8_t dump_on_end;               // demultiplexer: end of input completes the PES
    const char *pcr_stuffing;          // never set
    uint32_t dropped_frames;           // frames that did not fit the output
    tsdemux_state demux;
    // The PAT and PMT packets as last built (continuity counters 0) and the
    // program layout they were built from: they are built again only when
    // a caller changed the layout.
    uint8_t table_packets[2 * TS_PACKET_SIZE];
    uint32_t table_layout[6];
    uint8_t tables_built;
};

tsmux_ctx *tsmux_create(void);
void tsmux_delete(tsmux_ctx *ctx);

// Timing of the next write, from a frame's time since the stream's start: a
// video frame gets its PCR at TSMUX_START_TIME + time and its PTS
// TSMUX_PTS_DELAY later; an audio frame the same PTS offset, so both stay on
// one time line.
void tsmux_set_video_time(tsmux_ctx *ctx, uint32_t time, bool keyframe);
void tsmux_set_audio_time(tsmux_ctx *ctx, uint32_t time);

// Bytes tsmux_write needs at most for one access unit of `length` bytes.
size_t tsmux_max_output(size_t length);

// Appends the packets for one access unit of the stream with this PID to
// `out`, which has room for `capacity` bytes.  Returns the bytes appended (a
// multiple of 188); 0 when the arguments are bad or the unit does not fit, in
// which case nothing is written and no counter moves.
size_t tsmux_write(tsmux_ctx *ctx, uint32_t pid, uint8_t *out, size_t capacity,
                   const uint8_t *data, size_t length);

// Runs the parser over `buffer` with no PID selected and returns the PID of
// the first PES found (0 when none).  Learns the PAT/PMT on the way; leaves
// the demultiplexer's position and pending PES as they were.
uint32_t tsdemux_probe(tsmux_ctx *ctx, const uint8_t *buffer, size_t length);

// Parses the whole packets of `buffer`, gathering the payload of PID `pid`
// (or of the video and audio PIDs, TSDEMUX_ANY_PID) in `out` (room for
// `capacity` bytes).  Returns the length of a completed PES (its payload at
// out + ctx->demux.done_start, its PID, times and file offset in
// ctx->demux.done_*), 0 when none completed, -1 on bad arguments.
// Afterwards ctx->demux.consumed bytes at the front of `buffer` are done; the
// caller drops them and hands the rest back with more data next time, with
// `out` and `capacity` unchanged and nothing in `out` touched but the PES
// returned.  Set ctx->dump_on_end at end of file to get the last PES.
long tsdemux_parse(tsmux_ctx *ctx, uint32_t pid, uint8_t *out, size_t capacity,
                   const uint8_t *buffer, size_t length);

// Forgets the position, the pending PES and the byte count after a seek; the
// program layout stays.  A caller that resumes at file offset X sets
// ctx->demux.bytes = X afterwards so that done_offset stays a file offset.
void tsdemux_reset(tsmux_ctx *ctx);
