// RTMP chunk streams: the bounded parser of what a player sends and the
// writer of what the server sends.
//
// The parser is a pure function over the bytes received so far: it takes
// whole chunk headers, copies chunk payloads (also in part) into a
// reassembly buffer per chunk stream and hands every complete message to a
// callback.  Whatever a peer sends, it keeps at most RTMP_CHUNK_SLOTS chunk
// streams and RTMP_MAX_MESSAGE buffered bytes, and a chunk size it is told
// must be 1..RTMP_MAX_CHUNK_SIZE; anything else is a protocol error that
// ends the connection.  Two quirks of the protocol it follows: the 2-byte
// form of a chunk stream id is low byte first, and a chunk of fmt 3 repeats
// the extended timestamp of its chunk stream's last header.
//
// The writer builds a whole message at once, a fmt-0 header and a fmt-3
// header before every further chunk, so that it leaves in one send.
//
// Used by the RTMP event loop (rtmp_server.cpp), the tests and the fuzz
// target.
#pragma once

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

#define RTMP_CHUNK_SLOTS 20
#define RTMP_DEFAULT_CHUNK_SIZE 128u
#define RTMP_MAX_CHUNK_SIZE 65536u
#define RTMP_MAX_MESSAGE (1u << 20)
#define RTMP_EXTENDED_TIMESTAMP 0xFFFFFFu
#define RTMP_MAX_CHUNK_HEADER 18 // 3 basic + 11 message + 4 extended timestamp
#define RTMP_READER_OWN_BYTES 16384u // commands fit; larger messages draw on the pool

// Message types.
enum {
    RTMP_MSG_SET_CHUNK_SIZE = 1,
    RTMP_MSG_ABORT = 2,
    RTMP_MSG_ACK = 3,
    RTMP_MSG_USER_CONTROL = 4,
    RTMP_MSG_WINDOW_ACK_SIZE = 5,
    RTMP_MSG_SET_PEER_BANDWIDTH = 6,
    RTMP_MSG_AUDIO = 8,
    RTMP_MSG_VIDEO = 9,
    RTMP_MSG_AMF3_COMMAND = 17,
    RTMP_MSG_AMF0_DATA = 18,
    RTMP_MSG_AMF0_COMMAND = 20,
};

// A message header: chunk stream id, timestamp (ms), length, type and
// message stream id.
struct RtmpHeader {
    uint32_t csid;
    uint32_t timestamp;
    uint32_t length;
    uint8_t type;
    uint32_t stream_id;
};

struct RtmpMessage {
    RtmpHeader header;
    std::span<const uint8_t> body;
};

struct RtmpChunkSlot {
    uint32_t csid = 0;         // 0: free
    uint32_t timestamp = 0;    // of the current message
    uint32_t delta = 0;        // last timestamp delta (fmt 1, 2)
    uint32_t length = 0;
    uint8_t type = 0;
    uint32_t stream_id = 0;
    bool extended = false;     // the last header had an extended timestamp
    uint32_t received = 0;     // bytes of the current message so far
    uint32_t declared = 0;     // its length, once set aside (0: not yet)
    std::vector<uint8_t> buf;
};

// Reassembly bytes shared by readers: `used` of at most `limit`.
struct RtmpChunkPool {
    std::atomic<uint64_t> used{0};
    uint64_t limit = 0;
};

struct RtmpChunkReader {
    uint32_t chunk_size = RTMP_DEFAULT_CHUNK_SIZE;
    RtmpChunkSlot slots[RTMP_CHUNK_SLOTS];
    int current = -1;          // slot whose chunk payload is still arriving
    uint32_t chunk_left = 0;   // payload bytes of that chunk still to come
    uint32_t buffered = 0;     // bytes held in all reassembly buffers
    RtmpChunkPool *pool = nullptr; // none: only RTMP_MAX_MESSAGE bounds it
    uint32_t declared = 0;     // lengths of the messages in progress
    uint32_t charged = 0;      // bytes of `declared` taken from the pool
};

#define RTMP_CHUNK_EPROTO (-1)
#define RTMP_CHUNK_EPOOL (-2)

// Called for every complete message; a negative result stops the parse and
// is returned by it.
typedef int (*RtmpMessageFn)(void *arg, const RtmpMessage &m);

// Parses `in`.  Returns the number of bytes taken (the caller keeps the
// rest, an incomplete chunk header, for the next call), RTMP_CHUNK_EPROTO on
// a protocol error, or the callback's negative result.  A Set Chunk Size
// message takes effect for the chunks behind it, before its callback runs.
long rtmp_chunk_parse(RtmpChunkReader *r, std::span<const uint8_t> in, RtmpMessageFn fn, void *arg);
// Drops every message in progress and gives the reader's bytes back to its
// pool.  Called before a reader goes away.
void rtmp_chunk_release(RtmpChunkReader *r);

// ---- writing -------------------------------------------------------------------

// Basic header (1, 2 or 3 bytes for ids below 64, below 320, else) plus
// 11, 7, 3 or 0 bytes for fmt 0..3, plus 4 when the timestamp needs the
// extended field.
size_t rtmp_chunk_header_size(const RtmpHeader *h, int fmt);
// Writes that header; the timestamp field is capped at 0xFFFFFF with the
// extended timestamp behind it.  Returns its size.
size_t rtmp_write_chunk_header(const RtmpHeader *h, int fmt, uint8_t *out);
// Bytes of the whole message once chunked.
size_t rtmp_chunked_size(const RtmpHeader *h, uint32_t chunk_size);

// The chunks of a message after its first header (as RtmpChunkWriter
// writes them, every further chunk behind a plain fmt-3 header of h.csid),
// written again for a first header whose timestamp field needs the
// extended timestamp: every fmt-3 header then repeats it, as h.timestamp.
void rtmp_chunks_extended(std::vector<uint8_t> &out, std::span<const uint8_t> rest, const RtmpHeader &h,
                          uint32_t chunk_size);

// Appends one message to `out` as chunks.  begin() writes the fmt-0 header;
// the body, exactly h.length bytes, goes through put() and the integer
// helpers, which insert a fmt-3 header at every chunk boundary; end() says
// whether the body had the declared length.
class RtmpChunkWriter {
public:
    RtmpChunkWriter(std::vector<uint8_t> &out, const RtmpHeader &h, uint32_t chunk_size);
    void put(const void *data, size_t n);
    void u8(uint8_t v) { put(&v, 1); }
    void u16(uint16_t v);
    void u24(uint32_t v);
    void u32(uint32_t v);
    bool end() const { return written_ == h_.length && !overflow_; }

private:
    std::vector<uint8_t> &out_;
    RtmpHeader h_;
    uint32_t chunk_size_;
    uint32_t written_ = 0;
    bool overflow_ = false;
    size_t at_;                       // where the next byte goes in out_
    uint8_t next_header_[RTMP_MAX_CHUNK_HEADER]; // the fmt-3 header, the same for every chunk
    size_t next_header_size_;
};
