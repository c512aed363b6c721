// RTMP chunk parsing and writing (see rtmp_chunk.h).
#include "streaming/rtmp_chunk.h"

#include <algorithm>
#include <cstring>

#include "platform/bytes.h"

namespace {

// Returns the slot already holding csid; otherwise, when make is set, the first free slot (csid
// 0), reset and claimed for csid. Returns null when there is no match and make is false, or when
// all RTMP_CHUNK_SLOTS are taken. Ids from the parser are never 0, because basic-header values 0
// and 1 map to 64 and up.
RtmpChunkSlot *find_slot(RtmpChunkReader *r, uint32_t csid, bool make)
{
    RtmpChunkSlot *free_slot = nullptr;
    for (RtmpChunkSlot &s : r->slots) {
        if (s.csid == csid)
            return &s;
        if (!s.csid && !free_slot)
            free_slot = &s;
    }
    if (make && free_slot) {
        *free_slot = RtmpChunkSlot{};
        free_slot->csid = csid;
    }
    return make ? free_slot : nullptr;
}

// The part of `declared` past the reader's own bytes, charged to the pool:
// false (nothing taken) when the pool cannot give it.
bool charge(RtmpChunkReader *r, uint32_t declared)
{
    // Only the part above RTMP_READER_OWN_BYTES is charged: declared 20000 gives want 3616, and
    // declared 10000 gives 0.
    uint32_t want = declared > RTMP_READER_OWN_BYTES ? declared - RTMP_READER_OWN_BYTES : 0;
    if (!r->pool || want == r->charged)
        return true;
    if (want < r->charged) {
        r->pool->used.fetch_sub(r->charged - want, std::memory_order_relaxed);
    } else {
        uint64_t more = want - r->charged;
        // Adding first and then checking the earlier total means racing readers cannot together
        // pass the limit. One that overshoots takes its bytes back and fails, and r->charged keeps
        // its old value.
        uint64_t was = r->pool->used.fetch_add(more, std::memory_order_relaxed);
        if (was + more > r->pool->limit) {
            r->pool->used.fetch_sub(more, std::memory_order_relaxed);
            return false;
        }
    }
    r->charged = want;
    return true;
}

// Discards the slot's message in progress and gives its bytes back to buffered, declared and the
// pool. The min() guards keep the counters from wrapping below zero. Header fields (length, type,
// timestamp, delta) stay, because later fmt 1 to 3 headers build on them.
void drop_message(RtmpChunkReader *r, RtmpChunkSlot *s)
{
    r->buffered -= std::min<uint32_t>(r->buffered, uint32_t(s->buf.size()));
    r->declared -= std::min(r->declared, s->declared);
    s->declared = 0;
    charge(r, r->declared);
    s->buf.clear();
    if (s->buf.capacity() > 65536)
        s->buf.shrink_to_fit(); // a large message once must not stay held
    // A received count of 0 makes the next header start a new message, not continue this one.
    s->received = 0;
}

// Hands a complete message over and resets the slot for the next one.
int deliver(RtmpChunkReader *r, RtmpChunkSlot *s, RtmpMessageFn fn, void *arg)
{
    // The body points into the slot's buffer, so it is valid only while the callback runs;
    // drop_message clears it afterwards.
    RtmpMessage m{{s->csid, s->timestamp, s->length, s->type, s->stream_id},
                  std::span<const uint8_t>(s->buf.data(), s->length)};
    // The new chunk size is stored before the callback, so the callback already sees r->chunk_size
    // changed. A body under 4 bytes, or a value of 0 or above RTMP_MAX_CHUNK_SIZE, fails before
    // the callback.
    if (s->type == RTMP_MSG_SET_CHUNK_SIZE) {
        if (s->length < 4)
            return RTMP_CHUNK_EPROTO;
        uint32_t size = bytes_rb32(s->buf.data());
        if (size < 1 || size > RTMP_MAX_CHUNK_SIZE)
            return RTMP_CHUNK_EPROTO;
        r->chunk_size = size;
    } else if (s->type == RTMP_MSG_ABORT && s->length >= 4) {
        // An abort drops the partial message of the chunk stream it names. It never drops its own
        // slot, and an unknown id claims nothing (make is false).
        if (RtmpChunkSlot *o = find_slot(r, bytes_rb32(s->buf.data()), false); o && o != s)
            drop_message(r, o);
    }
    int rc = fn ? fn(arg, m) : 0;
    drop_message(r, s);
    // Positive callback results are folded to 0, so only negatives stop the parse.
    return rc < 0 ? rc : 0;
}

} // namespace

long rtmp_chunk_parse(RtmpChunkReader *r, std::span<const uint8_t> in, RtmpMessageFn fn, void *arg)
{
    size_t pos = 0;
    while (pos < in.size()) {
        if (r->current < 0) {
            // A chunk header: taken only when it is all there.
            const uint8_t *p = in.data() + pos;
            size_t avail = in.size() - pos;
            // The top two bits are fmt and the low six the chunk stream id. Values 0 and 1
            // announce a longer id.
            int fmt = p[0] >> 6;
            uint32_t csid = p[0] & 0x3F;
            size_t n = 1;
            if (csid == 0) {
                if (avail < 2)
                    break;
                csid = 64u + p[1];
                n = 2;
            } else if (csid == 1) {
                if (avail < 3)
                    break;
                // For example, bytes 0x01 0x10 0x02 give 64 + 0x0210 = 592.
                csid = 64u + bytes_rl16(p + 1); // low byte first
                n = 3;
            }
            // Message-header bytes by fmt: 11, 7, 3, 0.
            static const size_t kMessageHeader[4] = {11, 7, 3, 0};
            size_t need = n + kMessageHeader[fmt];
            // An incomplete header is left untaken, so the caller passes it again with more bytes.
            if (avail < need)
                break;
            RtmpChunkSlot *s = find_slot(r, csid, true);
            if (!s)
                return RTMP_CHUNK_EPROTO; // more chunk streams than a player ever uses
            const uint8_t *h = p + n;
            uint32_t ts_field = fmt < 3 ? bytes_rb24(h) : 0;
            // For fmt 0 to 2, the 24-bit field equal to 0xFFFFFF announces the 4-byte field. A fmt
            // 3 header has no field and inherits that choice.
            bool ext = fmt < 3 ? ts_field == RTMP_EXTENDED_TIMESTAMP : s->extended;
            if (avail < need + (ext ? 4 : 0))
                break;
            // For fmt 3 these 4 bytes are skipped, and the timestamp comes from delta instead.
            if (ext)
                ts_field = bytes_rb32(p + need);
            // Only fmt 3 continues a half-received message; any other header discards it.
            bool continuing = fmt == 3 && s->received > 0;
            if (!continuing && s->received > 0)
                drop_message(r, s); // a new header cuts the message it interrupts
            // Only fmt 0 and 1 carry length and type. Fmt 2 and 3 reuse the slot's earlier ones.
            if (fmt <= 1) {
                uint32_t length = bytes_rb24(h + 3);
                if (length > RTMP_MAX_MESSAGE)
                    return RTMP_CHUNK_EPROTO;
                s->length = length;
                s->type = h[6];
            }
            // Fmt 0 sets an absolute time, fmt 1 and 2 add a delta and keep it, and a fmt 3 that
            // starts a new message adds the kept delta again. For example, fmt 0 at 1000, then fmt
            // 1 with 40 gives 1040, then a new fmt 3 message gives 1080.
            if (fmt == 0) {
                s->stream_id = bytes_rl32(h + 7);
                s->timestamp = ts_field;
                s->delta = 0;
            } else if (fmt < 3) {
                s->delta = ts_field;
                s->timestamp += ts_field;
            } else if (!continuing) {
                s->timestamp += s->delta;
            }
            if (fmt < 3)
                s->extended = ext;
            pos += need + (ext ? 4 : 0);
            // An empty message has no payload, so it is delivered at once.
            if (s->length == 0) {
                int rc = deliver(r, s, fn, arg);
                if (rc < 0)
                    return rc;
                continue;
            }
            // Enters the payload state for at most one chunk: with chunk size 128, length 300 and
            // 256 received, chunk_left is 44.
            r->current = int(s - r->slots);
            r->chunk_left = std::min(r->chunk_size, s->length - s->received);
            continue;
        }
        // Chunk payload, as much of it as has arrived.
        RtmpChunkSlot *s = &r->slots[r->current];
        uint32_t k = uint32_t(std::min<size_t>(r->chunk_left, in.size() - pos));
        // Bounds the bytes held across all slots together, not per message.
        if (r->buffered + k > RTMP_MAX_MESSAGE)
            return RTMP_CHUNK_EPROTO;
        // On the first payload byte of a message, its whole length is charged to the pool once. It
        // is also reserved, so buf never reallocates.
        if (!s->declared) {
            if (!charge(r, r->declared + s->length))
                return RTMP_CHUNK_EPOOL;
            s->declared = s->length;
            r->declared += s->length;
            s->buf.reserve(s->length); // one allocation, never grown
        }
        s->buf.insert(s->buf.end(), in.begin() + long(pos), in.begin() + long(pos + k));
        r->buffered += k;
        s->received += k;
        r->chunk_left -= k;
        pos += k;
        // Input ended mid-chunk. current stays set, and the next call resumes this payload with no
        // header.
        if (r->chunk_left > 0)
            break; // the rest of this chunk is still on its way
        r->current = -1;
        if (s->received == s->length) {
            int rc = deliver(r, s, fn, arg);
            if (rc < 0)
                return rc;
        }
    }
    return long(pos);
}

// Leaves the chunk size and the slots' chunk stream ids as they are. Only the data in progress and
// the pool charge are cleared.
void rtmp_chunk_release(RtmpChunkReader *r)
{
    for (RtmpChunkSlot &s : r->slots)
        drop_message(r, &s);
    r->current = -1;
    r->chunk_left = 0;
    charge(r, 0);
}

size_t rtmp_chunk_header_size(const RtmpHeader *h, int fmt)
{
    static const size_t kMessageHeader[4] = {11, 7, 3, 0};
    // For example, csid 3 with fmt 0 and timestamp 0 is 12 bytes; csid 400 with fmt 3 and
    // timestamp 0x1000000 is 3 + 0 + 4 = 7.
    size_t n = h->csid < 64 ? 1 : h->csid < 320 ? 2 : 3;
    n += kMessageHeader[fmt & 3];
    if (h->timestamp >= RTMP_EXTENDED_TIMESTAMP)
        n += 4;
    return n;
}

size_t rtmp_write_chunk_header(const RtmpHeader *h, int fmt, uint8_t *out)
{
    uint8_t *p = out;
    fmt &= 3;
    // These are the parser's three basic-header forms: the id inline below 64, id - 64 in one byte
    // up to 319, and otherwise two bytes, low byte first.
    if (h->csid < 64) {
        *p++ = uint8_t(fmt << 6 | h->csid);
    } else if (h->csid < 320) {
        *p++ = uint8_t(fmt << 6);
        *p++ = uint8_t(h->csid - 64);
    } else {
        *p++ = uint8_t(fmt << 6 | 1);
        bytes_wl16(p, uint16_t(h->csid - 64)); // low byte first
        p += 2;
    }
    // 0xFFFFFF itself also goes in the extended field, since that value in the 24-bit field is the
    // marker.
    bool ext = h->timestamp >= RTMP_EXTENDED_TIMESTAMP;
    uint32_t ts = ext ? RTMP_EXTENDED_TIMESTAMP : h->timestamp;
    if (fmt <= 2) {
        bytes_wb24(p, ts);
        p += 3;
    }
    if (fmt <= 1) {
        bytes_wb24(p, h->length);
        p[3] = h->type;
        p += 4;
    }
    if (fmt == 0) {
        bytes_wl32(p, h->stream_id); // little-endian, the one field that is
        p += 4;
    }
    // Written for fmt 3 too, as the parser expects a fmt 3 chunk to repeat its stream's extended
    // timestamp.
    if (ext) {
        bytes_wb32(p, h->timestamp);
        p += 4;
    }
    return size_t(p - out);
}

size_t rtmp_chunked_size(const RtmpHeader *h, uint32_t chunk_size)
{
    // chunk_size must be nonzero. An empty message still counts one chunk. For example, length 300
    // with chunk size 128 at csid 3 gives 3 chunks: 12 + 300 + 2 × 1 = 314 bytes.
    size_t chunks = h->length ? (h->length + chunk_size - 1) / chunk_size : 1;
    return rtmp_chunk_header_size(h, 0) + h->length + (chunks - 1) * rtmp_chunk_header_size(h, 3);
}

void rtmp_chunks_extended(std::vector<uint8_t> &out, std::span<const uint8_t> rest, const RtmpHeader &h,
                          uint32_t chunk_size)
{
    RtmpHeader plain = h;
    plain.timestamp = 0;
    // The plain headers have timestamp 0, so they lack the extended field. Each is skipped in rest
    // and replaced by h's fmt 3 header, which carries 4 more bytes.
    size_t skip = rtmp_chunk_header_size(&plain, 3); // what stands before each further chunk now
    uint8_t header[RTMP_MAX_CHUNK_HEADER];
    size_t header_size = rtmp_write_chunk_header(&h, 3, header);
    size_t at = 0;
    uint32_t left = h.length;
    // The first chunk's payload opens rest directly, so there is no header to skip before it.
    for (bool first = true; left > 0; first = false) {
        if (!first) {
            // If rest is shorter than h.length declares, copying stops, and what was appended
            // stays in out.
            if (at + skip > rest.size())
                break;
            at += skip;
            out.insert(out.end(), header, header + header_size);
        }
        size_t k = std::min<size_t>({left, chunk_size, rest.size() - at});
        if (k == 0)
            break;
        out.insert(out.end(), rest.begin() + long(at), rest.begin() + long(at + k));
        at += k;
        left -= uint32_t(k);
    }
}

RtmpChunkWriter::RtmpChunkWriter(std::vector<uint8_t> &out, const RtmpHeader &h, uint32_t chunk_size)
    : out_(out), h_(h), chunk_size_(chunk_size ? chunk_size : RTMP_DEFAULT_CHUNK_SIZE)
{
    // The whole message's room at once: the body then goes in with plain
    // copies, a chunk at a time.
    size_t start = out_.size();
    // resize zero-fills the whole message. Body bytes never passed to put() stay zero, and end()
    // reports the shortfall.
    out_.resize(start + rtmp_chunked_size(&h_, chunk_size_));
    at_ = start + rtmp_write_chunk_header(&h_, 0, out_.data() + start);
    next_header_size_ = rtmp_write_chunk_header(&h_, 3, next_header_);
}

void RtmpChunkWriter::put(const void *data, size_t n)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint8_t *o = out_.data();
    while (n > 0) {
        // Bytes past the declared length are dropped, not written.
        if (written_ >= h_.length) {
            overflow_ = true; // past the declared length: end() reports it
            return;
        }
        uint32_t in_chunk = written_ % chunk_size_;
        // At each boundary after the first byte, the fmt 3 header goes in first. With chunk size
        // 128, byte 128 is preceded by it.
        if (written_ > 0 && in_chunk == 0) {
            memcpy(o + at_, next_header_, next_header_size_);
            at_ += next_header_size_;
        }
        // k is limited by the input, the room left in this chunk and the body left.
        size_t k = std::min({n, size_t(chunk_size_ - in_chunk), size_t(h_.length - written_)});
        memcpy(o + at_, p, k);
        at_ += k;
        written_ += uint32_t(k);
        p += k;
        n -= k;
    }
}

// The value is big-endian and goes through put(), so a chunk header may fall between its bytes.
void RtmpChunkWriter::u16(uint16_t v)
{
    uint8_t b[2];
    bytes_wb16(b, v);
    put(b, 2);
}

void RtmpChunkWriter::u24(uint32_t v)
{
    uint8_t b[3];
    bytes_wb24(b, v);
    put(b, 3);
}

void RtmpChunkWriter::u32(uint32_t v)
{
    uint8_t b[4];
    bytes_wb32(b, v);
    put(b, 4);
}
