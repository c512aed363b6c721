// One RTMP player connection and the operations the event loop builds it
// from.
//
// The loop (rtmp_server.cpp) owns every RtmpConnection: it runs the
// handshake as bytes come, parses what the player sends (rtmp_commands.cpp
// answers the commands) and, once the player plays, sends stream A or B as
// FLV-style video and audio messages (rtmp_send.cpp) as each frame is
// published.  Every message is built whole into `out` (shared frame chunks
// among it as pieces) and rtmp_flush moves them to the send queue and
// writes what the socket takes in one call; what it does not take waits
// for the socket to drain.  No call waits.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/param_block.h"
#include "media/stream.h"
#include "streaming/rtmp_amf.h"
#include "streaming/rtmp_chunk.h"
#include "streaming/rtmp_handshake.h"

#define RTMP_PORT 1935
#define RTMP_RECV_BUFFER 4096
#define RTMP_HANDSHAKE_TIMEOUT_MS 5000  // from accept to the end of the handshake
#define RTMP_IDLE_TIMEOUT_MS 10000      // connected, not playing, no whole message
#define RTMP_SEND_TIMEOUT_MS 10000      // queued bytes and none taken this long: dropped
#define RTMP_BACKLOG_BYTES (1u << 20)   // queued media past this: skip to the next keyframe
#define RTMP_LATE_TICKS 90001u          // a frame this far behind the clock is dropped
#define RTMP_AUDIO_EARLY_TICKS 9600u    // audio this far ahead of its frame is dropped
#define RTMP_MAX_FRAMES_PER_WAKE 64
#define RTMP_PER_ADDRESS 32             // connections one address may hold
#define RTMP_POOL_BYTES (32u << 20)     // reassembly bytes past each reader's own, all connections

// A shared piece of what a connection sends (a frame's chunks, built once
// for every player): it goes out after the private bytes of `out` up to
// out_end.
struct RtmpPiece {
    size_t out_end;
    std::shared_ptr<const std::vector<uint8_t>> bytes;
};

// Bytes waiting in the send queue.  One flush is one group; media groups
// that have not begun to leave may be dropped whole when the player falls
// behind.
struct RtmpQueued {
    std::shared_ptr<const std::vector<uint8_t>> bytes;
    uint64_t group;
    bool media;
    bool audio_header; // holds the AAC sequence header
};

// Connections counted together (those of one client address, or all of an
// event loop): the ones not ended, which shares are measured by, and the
// ones not yet freed, which keep the tally alive.
struct RtmpTally {
    int live = 0;
    int held = 0;
};

enum RtmpPhase { RTMP_PHASE_C0C1 = 0, RTMP_PHASE_C2 = 1, RTMP_PHASE_READY = 2 };

struct RtmpConnection {
    int fd = -1;
    char peer[64] = {};    // address:port, for the log
    char address[48] = {}; // address alone, for the log-in throttle
    uint32_t addr = 0;     // IPv4, network order (0: not an IPv4 peer)
    RtmpTally *of_address = nullptr; // its address's connections (none without addr)
    RtmpTally *of_loop = nullptr;    // its event loop's
    ParamBlock *params = nullptr;

    int phase = RTMP_PHASE_C0C1;
    std::vector<uint8_t> hs_in;    // C0 and C1, then C2, as they come
    std::vector<uint8_t> hs_s1;    // S1, which C2 must echo
    int64_t born_ms = 0;           // accepted
    int64_t heard_ms = 0;          // the last whole message (or handshake step)
    int64_t drained_ms = 0;        // the send queue last moved (or was empty)
    bool dead = false;             // to be closed by the loop
    bool want_out = false;         // the loop waits for the socket to take more

    std::deque<RtmpQueued> sendq;
    size_t sendq_bytes = 0;        // not yet sent, the head's sent part excluded
    size_t head_sent = 0;          // bytes of sendq.front() already sent
    uint64_t next_group = 1;
    bool group_media = false;      // what the open group holds
    bool group_audio_header = false;

    std::string user, password;    // from the connect URL's query

    RtmpChunkReader reader;
    uint8_t rbuf[RTMP_RECV_BUFFER];
    size_t rfill = 0;
    uint32_t out_chunk_size = RTMP_DEFAULT_CHUNK_SIZE; // never changed
    std::vector<uint8_t> out;     // chunked messages waiting for rtmp_flush
    std::vector<RtmpPiece> pieces; // shared frames among them
    std::vector<uint8_t> body;    // a command body being built

    // The time line: 90 kHz stamps followed through their wraps; messages
    // carry milliseconds since the base (the first thing sent).
    uint32_t last_ticks = 0;
    int64_t ext_ticks = 0;
    int64_t base_ticks = 0;
    bool media_started = false;   // the base is the first media message

    int stream_index = 0;         // 0 stream A, 1 stream B; an unknown name keeps it
    bool playing = false;
    bool audio = false;           // Video[n].RTMPAudio at play
    bool attached = false;
    bool waiting_key = true;
    bool closing = false;         // the player asked to end, or broke the protocol
    StreamState video{};
    StreamState sound{};
    RtmpHeader video_hdr{21, 0, 0, RTMP_MSG_VIDEO, 1};
    RtmpHeader audio_hdr{20, 0, 0, RTMP_MSG_AUDIO, 1};
    uint8_t audio_tag = 0;        // 0 until the first audio frame
    char why[64] = {};            // why the connection ends, for its last line
};

// ---- rtmp_send.cpp ----------------------------------------------------------
// Milliseconds of a 90 kHz stamp on the connection's time line.
uint32_t rtmp_timestamp_ms(RtmpConnection *c, uint32_t ticks, const char *label);
// Makes `ticks` time 0 of the connection.
void rtmp_timestamp_reset(RtmpConnection *c, uint32_t ticks);
// Builds a message from a format (see rtmp_amf.h) with the current time and
// queues it.  0, or -1 when the format and the values do not match.
int sendpacket(RtmpConnection *c, RtmpHeader h, const char *format, std::initializer_list<RtmpArg> values);
// Queue a video frame (start-code H.264) or an AAC frame (ADTS or raw) at
// the time already in h.timestamp.  0, or -1 when the frame is not one the
// player could decode (it is then not queued).
int rtmp_send_video(RtmpConnection *c, RtmpHeader *h, const uint8_t *data, uint32_t length);
// The two halves of rtmp_send_video, appending to any buffer: the AVC
// sequence header of a frame that starts with its SPS and PPS (returns the
// record's length, 0 when the frame has none), and the frame itself (-1
// when it is not H.264 in start-code form).
bool rtmp_is_h264(std::span<const uint8_t> frame);
size_t rtmp_video_sequence_header(std::vector<uint8_t> &out, RtmpHeader h, uint32_t chunk_size,
                                  std::span<const uint8_t> frame);
int rtmp_video_message(std::vector<uint8_t> &out, RtmpHeader *h, uint32_t chunk_size, std::span<const uint8_t> frame,
                       bool keyframe);
// Queues shared bytes behind what `out` holds now.
void rtmp_queue_shared(RtmpConnection *c, std::shared_ptr<const std::vector<uint8_t>> bytes);
int rtmp_send_audio(RtmpConnection *c, RtmpHeader *h, const uint8_t *data, uint32_t length);
// Moves what `out` holds to the send queue and writes what the socket
// takes now, in one call.  0, or -1 when the socket failed.
int rtmp_flush(RtmpConnection *c);
// Writes more of the send queue: 0, or -1 when the socket failed.
int rtmp_send_more(RtmpConnection *c);
// Drops the queued media groups that have not begun to leave (the player
// fell behind): true when any was dropped.
bool rtmp_drop_backlog(RtmpConnection *c);
// A log line caused by the peer ("RTMP address:port: ..."), on the budget
// of every such line (core/log_peer.h).
void rtmp_peer_log(RtmpConnection *c, const char *format, ...) __attribute__((format(printf, 2, 3)));

// ---- rtmp_commands.cpp -------------------------------------------------------
// One complete message from the player; -1 ends the connection.
int rtmp_handle_packet(RtmpConnection *c, const RtmpMessage &m);

// ---- rtmp_server.cpp ---------------------------------------------------------
// The settings block the connections read (board.params until the listener
// starts).
ParamBlock *rtmp_params(void);
// Runs one connection on a connected socket to its end and closes it, in an
// event loop of its own on the caller's thread (for tests that bring their
// own socket pair and settings).
void rtmp_serve(int fd, const char *peer, ParamBlock *params);
// Milliseconds of the loops' monotonic clock.
int64_t rtmp_now_ms(void);
// Connections now running.
int rtmp_connection_count(void);
