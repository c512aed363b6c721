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

// The milliseconds of 90 kHz stamps for one event loop: the counter
// followed through its wraps, so that the step between two stamps is the
// same number of milliseconds on every player's time line.
struct RtmpClock {
    bool set = false;
    uint32_t last = 0;
    int64_t ticks = 0;
};

// The media chunk streams, by index into the per-stream state of a player.
enum { RTMP_VIDEO = 0, RTMP_AUDIO = 1 };
#define RTMP_VIDEO_CSID 21u
#define RTMP_AUDIO_CSID 20u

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

    // The time line: milliseconds of the loop's clock since the base (the
    // first media message), and for the two media chunk streams (RTMP_VIDEO,
    // RTMP_AUDIO) the time of the last message the player was sent on it,
    // which a fmt-1 header's step counts from.
    RtmpClock *clock = nullptr;
    int64_t base_ms = 0;
    bool media_started = false;
    bool known[2] = {};           // the last message on that chunk stream was media
    int64_t last_ms[2] = {};

    int stream_index = 0;         // 0 stream A, 1 stream B; an unknown name keeps it
    bool playing = false;
    bool audio = false;           // Video[n].RTMPAudio at play
    bool waiting_key = true;
    bool closing = false;         // the player asked to end, or broke the protocol
    uint32_t media_stream = 1;    // message stream of the media: the one played
    uint8_t audio_tag = 0;        // 0 until the AAC sequence header is queued
    char why[64] = {};            // why the connection ends, for its last line
};

// ---- rtmp_send.cpp ----------------------------------------------------------
// Milliseconds of a 90 kHz stamp on the connection's time line.
uint32_t rtmp_timestamp_ms(RtmpConnection *c, uint32_t ticks);
// Builds a message from a format (see rtmp_amf.h) with the current time and
// queues it.  0, or -1 when the format and the values do not match.
int sendpacket(RtmpConnection *c, RtmpHeader h, const char *format, std::initializer_list<RtmpArg> values);
// The AVC messages of a frame in start-code form, appended to any buffer:
// the sequence header of a frame that starts with its SPS and PPS (returns
// the record's length, 0 when the frame has none), and the frame itself
// (-1 when it is not H.264 in start-code form).
bool rtmp_is_h264(std::span<const uint8_t> frame);
size_t rtmp_video_sequence_header(std::vector<uint8_t> &out, RtmpHeader h, uint32_t chunk_size,
                                  std::span<const uint8_t> frame);
int rtmp_video_message(std::vector<uint8_t> &out, RtmpHeader *h, uint32_t chunk_size, std::span<const uint8_t> frame,
                       bool keyframe);
// Queues shared bytes behind what `out` holds now.
void rtmp_queue_shared(RtmpConnection *c, std::shared_ptr<const std::vector<uint8_t>> bytes);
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

// ---- rtmp_feed.cpp -----------------------------------------------------------
// Milliseconds of a 90 kHz stamp on the clock's time line.
int64_t rtmp_clock_ms(RtmpClock *k, uint32_t ticks);

// One message of a bundle.  Its chunks after the first header are the same
// for every player; the first header is each player's own (or, for players
// that got everything before, shared too).
struct RtmpBundleMessage {
    int media;          // RTMP_VIDEO or RTMP_AUDIO
    uint8_t type;
    uint32_t length;
    int64_t ms;         // on the loop's clock, never before the last of its chunk stream
    bool before;        // audio older than the frame: not for a player whose time starts at the frame
    std::shared_ptr<const std::vector<uint8_t>> rest;
};

// What one video frame sends: the audio older than it, the AVC sequence
// header (a keyframe with its SPS), the frame, the audio after it.
struct RtmpBundle {
    bool keyframe = false;
    bool has_audio = false;
    std::vector<RtmpBundleMessage> msgs;
    // The feed's last time on each media chunk stream before the bundle
    // (had: there was one), and after it.
    bool had[2] = {};
    int64_t prev[2] = {};
    int64_t end[2] = {};
    // All of it with fmt-1 headers counting from `prev`, built once for the
    // players whose last messages were the feed's: [0] without the audio,
    // [1] with it.
    std::shared_ptr<const std::vector<uint8_t>> shared[2];
};

// Stream A or B of an event loop, taken once for all its players.
struct RtmpFeed {
    int index = 0;
    RtmpClock *clock = nullptr;
    StreamState video{};
    StreamState sound{};
    bool attached = false;
    bool audio = false;         // the sound is attached too
    bool waiting_key = true;
    bool had[2] = {};
    int64_t prev[2] = {};
    uint8_t audio_tag = 0;      // from the first ADTS header: 0xAF stereo, 0xAE mono
    uint8_t audio_config[2] = {}; // its AudioSpecificConfig
};

// Attaches the feed (the video, and the sound when audio): 0, or -1.
// Attaching the sound to a feed already attached adds it.
int rtmp_feed_attach(RtmpFeed *f, bool audio);
void rtmp_feed_detach(RtmpFeed *f);
// The next frame's bundle: 1, 0 when no frame is waiting, -1 when the
// stream no longer makes H.264.
int rtmp_feed_next(RtmpFeed *f, RtmpBundle *b);
// Queues the bundle for a player of the feed (in `out` and its pieces).
void rtmp_bundle_queue(RtmpConnection *c, const RtmpFeed *f, RtmpBundle *b);
// A player that starts playing: its time line starts at its first keyframe.
void rtmp_player_start(RtmpConnection *c);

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
