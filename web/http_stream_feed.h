// One shared feed per live media row: a single attachment to the stream (and
// for TS rows a single muxer) whose output every client of the row reads.
//
// The feed keeps the newest frames, muxed or raw, in a bounded ring with an
// index of whole frames ("chunks").  The ring is a memory file: clients are
// sent its bytes with sendfile(), so a frame is copied once, into the ring,
// however many clients read it, and the frames that follow each other in the
// ring go to a client in one send.  Before the ring is written again where
// dropped chunks were, their pages are punched out of the file: pages a
// socket still holds from an earlier send keep their bytes, and the next
// frame gets fresh ones.
//
// Each client has its own read position; it joins at the newest keyframe
// when that is the newest frame, else at the next keyframe, so that a TS
// client starts with the PAT/PMT the muxer writes before every keyframe.  A
// client that falls behind the ring skips ahead to the next keyframe it
// still holds, at a chunk boundary: the rest of a chunk it was in the middle
// of is kept in the client's own spill buffer when the ring drops it, so a
// frame never goes out half.  Memory per feed is fixed; per client it is one
// frame at most.
//
// Frames are taken from the stream by http_feed_serve, in the thread that
// sends to the clients (http_stream_send.cpp), whenever the stream's
// frame-ready callback woke the clients (http_feed_due).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct HttpFeed;

// Bytes of a feed's ring and the most frames it indexes.
#define HTTP_FEED_BYTES (4u << 20)
#define HTTP_FEED_CHUNKS 512u
// Pages of the ring's file, the unit in which it is renewed.
#define HTTP_FEED_PAGE 4096u

// One client's place in a feed.  Owned by the client; the feed touches it
// only under its own lock while the client is joined.
struct HttpFeedReader {
    int fd = -1;                     // the client's socket
    uint32_t batch = 1;              // frames per wake-up at most (the first client's sets the feed's)
    bool multipart = false;          // a part header before every frame
    bool header_only = false;        // the answer is its header (HEAD)
    bool ended = false;              // the client went, or its answer is over
    std::string content_type;        // of the parts
    uint64_t join_next = 0;          // the feed's next chunk when joined
    uint64_t joined_ms = 0;
    uint64_t sent_ms = 0;            // when its socket last took bytes
    bool positioned = false;
    bool need_key = false;
    bool in_chunk = false;           // part of chunk `chunk` went out
    uint64_t chunk = 0;
    size_t chunk_off = 0;
    std::string header;              // answer or part header still to send
    size_t header_sent = 0;
    unsigned parts = 0;
    std::vector<uint8_t> spill;      // the rest of a chunk the ring dropped
    size_t spill_sent = 0;
    uint64_t skips = 0;              // times it fell behind the ring
};

// One send of a client: bytes in memory (data), or a range of the feed's
// ring file.
struct HttpFeedSpan {
    const uint8_t *data = nullptr;
    int file = -1;
    uint64_t offset = 0;
    size_t length = 0;
    bool more = false; // the next span follows at once
};
// Sends (some of) a span to the client: the count, 0 when its socket is
// full, -1 when the client is gone.
typedef ssize_t (*HttpFeedSendFn)(HttpFeedReader *r, const HttpFeedSpan &span);

// Joins the feed of (stream_id, mode), creating and attaching it for the
// first client.  NULL when the stream cannot be attached.
HttpFeed *http_feed_join(int stream_id, int mode, HttpFeedReader *r);
// Leaves; the last client detaches the feed from the stream and frees it.
void http_feed_leave(HttpFeed *f, HttpFeedReader *r);
// Takes what the stream published, then sends every client of the feed (or
// `only` that one) what it has not had, until its socket is full.  A client
// whose send failed, or whose header-only answer went out, is marked ended.
// The time the feed last got a frame.
uint64_t http_feed_serve(HttpFeed *f, HttpFeedReader *only, HttpFeedSendFn send);
// Whether the feed's clients are due a send: the stream's frame-ready
// callback woke them since the last call, or frames it held back (fewer than
// the batch, within HTTP_STREAM_WAKE_MS of the last wake) have waited that
// long with no frame since to wake them.  Clears what it reports.
bool http_feed_due(HttpFeed *f, uint64_t now);
// The time the feed last got a frame.
uint64_t http_feed_last_frame(HttpFeed *f);
// The stream and mode of a feed.
int http_feed_stream(const HttpFeed *f);
int http_feed_mode(const HttpFeed *f);
// Feeds open now (tests).
unsigned http_feed_count(void);

// The ring's placement, a pure function for tests: where a chunk of n bytes
// goes when the newest ends at `write` in a ring of `size`, and whether a
// chunk at [offset, offset + length) is overwritten by it (so it and all
// older ones must go first).
uint32_t http_feed_place(uint32_t write, uint32_t n, uint32_t size);
bool http_feed_overwrites(uint32_t write, uint32_t at, uint32_t n, uint32_t offset, uint32_t length);
// n rounded up to whole pages.
uint32_t http_feed_span(uint32_t n);
