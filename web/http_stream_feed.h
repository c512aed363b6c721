// One shared feed per live media row: a single attachment to the stream (and
// for TS rows a single muxer) whose output every client of the row reads.
//
// The feed keeps the newest frames, muxed or raw, in a bounded ring of bytes
// with an index of whole frames ("chunks").  Each client has its own read
// position; it joins at the newest keyframe when that is the newest frame,
// else at the next keyframe, so that a TS client starts with the PAT/PMT the
// muxer writes before every keyframe.  A client that falls behind the ring
// skips ahead to the next keyframe it still holds, at a chunk boundary: the
// rest of a chunk it was in the middle of is kept in the client's own spill
// buffer when the ring drops it, so a frame never goes out half.  Memory per
// feed is fixed; per client it is one frame at most.
//
// Frames are taken from the stream by the readers themselves, in the web
// server's thread, whenever the stream's frame-ready callback counted news:
// no thread of its own, no waiting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct HttpFeed;
struct HttpSuspendable;

// Bytes of a feed's ring and the most frames it indexes.
#define HTTP_FEED_BYTES (4u << 20)
#define HTTP_FEED_CHUNKS 512u

// One client's place in a feed.  Owned by the client; the feed touches it
// only under its own lock while the client is joined.
struct HttpFeedReader {
    HttpSuspendable *wake = nullptr; // resumed as frames come
    uint32_t batch = 1;              // frames per wake-up at most (the first client's sets the feed's)
    bool multipart = false;          // a part header before every frame
    std::string content_type;        // of the parts
    uint64_t join_next = 0;          // the feed's next chunk when joined
    uint64_t joined_ms = 0;
    bool positioned = false;
    bool need_key = false;
    bool in_chunk = false;           // part of chunk `chunk` went out
    uint64_t chunk = 0;
    size_t chunk_off = 0;
    std::string header;              // part header still to send
    size_t header_sent = 0;
    unsigned parts = 0;
    std::vector<uint8_t> spill;      // the rest of a chunk the ring dropped
    size_t spill_sent = 0;
    uint64_t skips = 0;              // times it fell behind the ring
};

// Joins the feed of (stream_id, mode), creating and attaching it for the
// first client.  NULL when the stream cannot be attached.
HttpFeed *http_feed_join(int stream_id, int mode, HttpFeedReader *r);
// Leaves; the last client detaches the feed from the stream and frees it.
void http_feed_leave(HttpFeed *f, HttpFeedReader *r);
// Takes what the stream published and copies up to `maximum` bytes for the
// client into buffer: the count (0 when nothing is at hand).  *last_ms: when
// the feed last got a frame, or the client joined if later.
size_t http_feed_read(HttpFeed *f, HttpFeedReader *r, char *buffer, size_t maximum, uint64_t *last_ms);
// Feeds open now (tests).
unsigned http_feed_count(void);

// The ring's placement, a pure function for tests: where a chunk of n bytes
// goes when the newest ends at `write` in a ring of `size`, and whether a
// chunk at [offset, offset + length) is overwritten by it (so it and all
// older ones must go first).
uint32_t http_feed_place(uint32_t write, uint32_t n, uint32_t size);
bool http_feed_overwrites(uint32_t write, uint32_t at, uint32_t n, uint32_t offset, uint32_t length);
