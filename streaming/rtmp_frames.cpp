// Shared video messages of the RTMP players (see rtmp_frames.h).
#include "streaming/rtmp_frames.h"

#include <mutex>
#include <vector>

#include "streaming/rtmp_conn.h"

namespace {

// Players of one stream stay within a few frames of each other; a player
// further behind builds its own (and leaves it for those behind it).
constexpr size_t kSlots = 16;

struct Slot {
    StreamQueue *q = nullptr;
    uint32_t sequence = 0;
    uint32_t timestamp = 0;
    const uint8_t *data = nullptr;
    uint32_t length = 0;
    uint32_t chunk_size = 0;
    uint32_t csid = 0;
    RtmpSharedFrame frame;
};

struct Cache {
    std::mutex mutex;
    Slot slots[kSlots];
    size_t next = 0;
} g_cache;

bool matches(const Slot &s, StreamQueue *q, const StreamBuffer *b, const uint8_t *data, uint32_t length,
             uint32_t chunk_size, uint32_t csid)
{
    return s.q == q && s.sequence == b->sequence && s.timestamp == b->timestamp && s.data == data && s.length == length &&
           s.chunk_size == chunk_size && s.csid == csid;
}

// The chunks of a message built by `build` behind a first header of csid.
template <typename Build> RtmpSharedMessage shared_message(uint32_t csid, Build build)
{
    RtmpSharedMessage m;
    auto bytes = std::make_shared<std::vector<uint8_t>>();
    RtmpHeader h{csid, 0, 0, RTMP_MSG_VIDEO, 1};
    if (!build(*bytes, &h))
        return m;
    size_t first = rtmp_chunk_header_size(&h, 0);
    bytes->erase(bytes->begin(), bytes->begin() + long(first));
    m.length = h.length;
    m.chunks = std::move(bytes);
    return m;
}

} // namespace

int rtmp_shared_frame(StreamQueue *q, const StreamBuffer *b, const uint8_t *data, uint32_t length,
                      uint32_t chunk_size, uint32_t csid, RtmpSharedFrame *out)
{
    {
        std::lock_guard<std::mutex> g(g_cache.mutex);
        for (const Slot &s : g_cache.slots)
            if (matches(s, q, b, data, length, chunk_size, csid)) {
                *out = s.frame;
                return RTMP_FRAME_OK;
            }
    }
    // Read in place: built from a copy taken while the entry is live.
    std::vector<uint8_t> copy(length);
    if (!stream_frame_copy(q, b, data, length, copy.data()))
        return RTMP_FRAME_OVERWRITTEN;
    std::span<const uint8_t> frame(copy.data(), length);
    if (!rtmp_is_h264(frame))
        return RTMP_FRAME_NOT_H264;
    RtmpSharedFrame f;
    f.sequence = shared_message(csid, [&](std::vector<uint8_t> &v, RtmpHeader *h) {
        size_t record = rtmp_video_sequence_header(v, *h, chunk_size, frame);
        h->length = uint32_t(5 + record);
        return record > 0;
    });
    bool key = f.sequence.length > 0;
    f.frame = shared_message(csid, [&](std::vector<uint8_t> &v, RtmpHeader *h) {
        return rtmp_video_message(v, h, chunk_size, frame, key) == 0;
    });
    if (!f.frame.length)
        return RTMP_FRAME_NOT_H264;
    std::lock_guard<std::mutex> g(g_cache.mutex);
    for (const Slot &s : g_cache.slots)
        if (matches(s, q, b, data, length, chunk_size, csid)) {
            *out = s.frame; // another player built it meanwhile
            return RTMP_FRAME_OK;
        }
    Slot &s = g_cache.slots[g_cache.next];
    g_cache.next = (g_cache.next + 1) % kSlots;
    s = Slot{q, b->sequence, b->timestamp, data, length, chunk_size, csid, f};
    *out = f;
    return RTMP_FRAME_OK;
}
