// One RTMP player connection and the operations its thread is built from.
//
// serverThread (rtmp_server.cpp) owns the RtmpConnection: it runs the
// handshake, parses what the player sends (rtmp_commands.cpp answers the
// commands) and, once the player plays, sends stream A or B as FLV-style
// video and audio messages (rtmp_send.cpp).  Every message is built whole
// into `out` and leaves with the next rtmp_flush, so a video frame with the
// audio around it costs one system call.  Every wait is bounded and looks at
// the quit code at least every RTMP_WAIT_SLICE_MS.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/param_block.h"
#include "media/stream.h"
#include "streaming/rtmp_amf.h"
#include "streaming/rtmp_chunk.h"

#define RTMP_PORT 1935
#define RTMP_RECV_BUFFER 4096
#define RTMP_WAIT_SLICE_MS 200
#define RTMP_HANDSHAKE_TIMEOUT_MS 10000 // a peer silent this long is gone
#define RTMP_IDLE_TIMEOUT_MS 10000      // connected, not playing, nothing sent
#define RTMP_SEND_TIMEOUT_MS 10000      // longest flush; a player that reads slower is dropped
#define RTMP_LATE_TICKS 90001u          // a frame this far behind the clock is dropped
#define RTMP_AUDIO_EARLY_TICKS 9600u    // audio this far ahead of its frame is dropped
#define RTMP_LOG_BUDGET 64              // lines a peer may cause in the log
#define RTMP_TICK_MS 200                // a playing connection sends what came every tick
#define RTMP_MAX_FRAMES_PER_TICK 64

// A shared piece of what a connection sends (a frame's chunks, built once
// for every player): it goes out after the private bytes of `out` up to
// out_end.
struct RtmpPiece {
    size_t out_end;
    std::shared_ptr<const std::vector<uint8_t>> bytes;
};

struct RtmpConnection {
    int fd = -1;
    char peer[64] = {};
    ParamBlock *params = nullptr;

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

    int stream_index = 0;         // 0 stream A, 1 stream B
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
    int log_budget = RTMP_LOG_BUDGET;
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
// Sends everything queued.  0, or -1 when the socket failed or the player
// did not take it all within RTMP_SEND_TIMEOUT_MS.
int rtmp_flush(RtmpConnection *c);
// A log line caused by the peer, while its budget lasts.
void rtmp_peer_log(RtmpConnection *c, const char *format, ...) __attribute__((format(printf, 2, 3)));

// ---- rtmp_commands.cpp -------------------------------------------------------
// One complete message from the player; -1 ends the connection.
int rtmp_handle_packet(RtmpConnection *c, const RtmpMessage &m);

// ---- rtmp_server.cpp ---------------------------------------------------------
// The settings block the connection threads read (board.params until the
// listener starts).
ParamBlock *rtmp_params(void);
// Runs one connection on a connected, non-blocking socket to its end and
// closes it (the body of serverThread, for tests that bring their own
// socket pair and settings).
void rtmp_serve(int fd, const char *peer, ParamBlock *params);
// Connections now running.
int rtmp_connection_count(void);
