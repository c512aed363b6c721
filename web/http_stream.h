// Live media over HTTP: single JPEG pictures, MJPEG, the elementary and
// muxed streams as endless answers, and the HLS rendition of stream A and B.
//
// Each streaming answer is an HttpMediaContext with its own StreamState.  The
// libmicrohttpd content reader takes frames without ever waiting: when no
// frame is at hand it suspends the connection, and the stream's frame-ready
// callback (in the producer's thread) resumes it.  A watchdog resumes
// connections that have been suspended for a while, so that an answer whose
// stream stopped ends and a client that went away is noticed.  No web thread
// waits on a frame.
//
// The continuous answers of a row (all but FLV, whose answers each start
// with their own header) read one shared feed (http_stream_feed.h): one
// attachment and one muxer per row, frames copied once into a bounded ring
// that every client reads at its own position.  Frames are copied whole
// (raw ones under the queue lock), so one the producer overwrites is never
// sent half old, half new; a client that fell behind resumes at the next
// keyframe the ring still holds.  Memory per client is one frame at most.
// These answers leave the library once the request is in: the sending
// thread (http_stream_send.cpp) writes their header and sends the ring to
// their socket with sendfile(), and hands the connection back to the
// library to close when the answer ends.  Single pictures and FLV answers
// attach on their own and are sent by the library's content reader.
//
// The HLS segmenter (http_hls.cpp) runs one thread per picture, started by
// a playlist or segment request and stopped when no client asked for a
// playlist for a while or the stream stopped.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "web/dynbuf.h"
#include "web/httpd.h"

struct TemplateState;
struct HttpMediaContext;
struct StreamState;

// An answer ends when its stream delivered nothing for this long.
#define HTTP_STREAM_STALL_MS 3000u
// Answers of a stream other than JPEG pictures are woken at every
// HTTP_STREAM_BATCH-th frame, or at the first frame once HTTP_STREAM_WAKE_MS
// passed since they were last woken (or began waiting): about four sends a
// second of what came meanwhile, which players of these streams buffer
// anyway.  Each send costs the kernel much beyond its bytes, so with many
// clients fewer and larger sends are what keeps the cost per client low
// (a quarter less than at ten a second).
#define HTTP_STREAM_BATCH 32u
#define HTTP_STREAM_WAKE_MS 250u
// A suspended connection is looked at again after this long without a frame.
#define HTTP_STREAM_WATCH_MS 500u

// Creates the media context of one answer and attaches it to the stream;
// NULL when the attachment failed.
HttpMediaContext *http_stream_attach(int stream_id, int mode, const char *content_type,
                                     int multipart);
// Answers a continuous request from the shared feed of its row (every row
// but FLV): takes the connection over for the sending thread.  The queue
// result, as a GET handler's.
int http_stream_take(HttpRequest *request, int stream_id, int mode, const char *content_type, bool multipart);
// The header of such an answer.
std::string http_stream_answer_header(const char *content_type, bool multipart);
// The content type of a stream row's mode.  Sound without a container
// names its format so that players need no options: the PCM row is
// "audio/L16;rate=R;channels=2" (RFC 2586: 16-bit samples in network byte
// order, as RTP's L16), R the configured sample rate.
std::string http_stream_content_type(int mode);
// The PCM blocks of the stream hold little-endian samples: swaps each
// 16-bit sample of data in place (a trailing odd byte stays).
void http_pcm_to_network_order(uint8_t *data, size_t n);
// From any thread: a feed has news for the sending thread.
void http_send_wake(void);
// Ends every taken answer, handing the connections back to the library, and
// stops the sending thread (the daemon stops).
void http_send_stop(void);
// Taken answers open now.
unsigned http_send_open_count(void);
// The content reader of a streaming answer and its release.
ssize_t chunked_read_callback(void *context, uint64_t position, char *buffer, size_t maximum);
void chunked_free_callback(void *context);

int get_stream_func(HttpRequest *request);
int get_jpeg_func(HttpRequest *request);

// Why a video stream cannot serve a mode: NULL when it can.
const char *http_stream_refusal(int stream_id, int mode);

// Multipart part header of picture `index` (0 first) of an MJPEG answer.
std::string http_stream_part_header(unsigned index, const char *content_type, size_t length);

// Open streaming answers (tests, the load benchmark).
unsigned http_stream_open_count(void);

// ---- HLS (http_hls.cpp)
#define HLS_RING 5
// Segments the playlist lists, newest last.
#define HLS_LISTED 3
// The segmenter stops when the newest playlist request is this many segments
// behind the ring.
#define HLS_IDLE_SEGMENTS 4
// A segment is cut at a keyframe once it holds this many frames.
#define HLS_MIN_FRAMES 30
// Largest segment; beyond it the segment is dropped and the next one waits
// for a keyframe.
#define HLS_SEGMENT_MAX (32u << 20)

// Bytes of segments no longer in the ring that answers may still hold
// before segment requests are answered 503.
#define HLS_RETIRED_MAX (32u << 20)
// The bound in force (tests lower it).
extern std::atomic<uint64_t> hls_retired_max;

int get_hls_playlist_func(DynBuf *out, TemplateState *state);
// A segment copied into a page that includes its row.
int get_hls_segment_func(DynBuf *out, TemplateState *state);
// GET of the segment rows: the slot's shared bytes, sent without a copy;
// 404 while the slot is not cut, 503 while retired segments are held past
// the bound.
int get_hls_segment_row(HttpRequest *request);
// Bytes of segments out of the ring still held by answers.
uint64_t http_hls_retired_bytes(void);
// GET of the playlist rows: answers at once, or once the first segment is cut.
int get_hls_playlist_row(HttpRequest *request);
// Stops both segmenters and joins their threads (tests, shutdown).
void http_hls_stop_all(void);
// Whether the segmenter of picture index (0 A, 1 B) runs.
bool http_hls_running(int index);

// One completed segment as the playlist sees it.
struct HlsSegmentInfo {
    uint64_t sequence;   // media sequence number
    uint32_t duration;   // 90 kHz ticks
    int slot;            // ring slot, the digit of its name
};
// The playlist text of picture letter ('A' or 'B') for the listed segments
// (oldest first).  max_duration: the longest segment of the run (ticks).
std::string hls_playlist_text(char letter, const std::vector<HlsSegmentInfo> &listed,
                              uint32_t max_duration);

// ---- suspended connections (http_stream.cpp)
// A connection whose answer waits for something: its reader suspends it and
// whoever has news resumes it.  The watchdog resumes one that has been
// suspended for watch_ms, so that its reader can look at the clock.
struct HttpSuspendable {
    MHD_Connection *connection = nullptr;
    std::mutex lock;
    bool suspended = false;
    uint64_t suspended_ms = 0;
    uint32_t watch_ms = HTTP_STREAM_WATCH_MS;
    uint32_t ready = 0;   // news since the reader last looked (under lock)
};
// Lists it for the watchdog (starting the watchdog when needed).
void http_suspendable_add(HttpSuspendable *s);
// Unlists it; afterwards the watchdog does not touch it.
void http_suspendable_remove(HttpSuspendable *s);
// In the daemon's thread, from a reader that has nothing to send: suspends
// unless news came since `seen`.  true when suspended (the reader returns 0).
bool http_suspend_unless(HttpSuspendable *s, uint32_t seen);
// From any thread: counts news and resumes the connection when suspended
// (with `every` above 1: at every `every`-th news, or once it has waited
// HTTP_STREAM_WAKE_MS; the watchdog picks up the rest).
void http_resume(HttpSuspendable *s, uint32_t every = 1);
uint32_t http_news(HttpSuspendable *s);
// Resumes every suspended connection: the daemon is stopping (its thread
// no longer runs the readers).
void http_resume_all(void);
// Stops the watchdog and waits for it (the daemon stopped); the next
// suspendable listed starts it again.
void http_watch_stop(void);
