// The media of the RTMP players: each stream taken once per event loop and
// sent to every player of it.
//
// A feed is stream A or B of one event loop, attached while any of the
// loop's connections plays it.  For each video frame it builds a bundle:
// the audio older than the frame (none more than RTMP_AUDIO_EARLY_TICKS),
// the AVC sequence header when the frame starts with its SPS, the frame, and
// the audio queued after it, every message chunked once for all players.
// Only a message's first header differs between players, by the timestamp
// on each player's own time line; but a fmt-1 header carries the step from
// the last message of its chunk stream, and on one clock that step is the
// same for every player who was sent that last message.  So the bundle is
// also built once whole, with fmt-1 headers, and a player whose last video
// and audio messages were the feed's (nearly every player, nearly always)
// gets that one buffer: one piece, one system call, nothing built.  Others
// (a player that starts, skipped frames or has no audio) get their own
// first headers in front of the shared chunks.
//
// Audio goes out as AAC: the first frame's ADTS header gives the
// AudioSpecificConfig of the sequence header every player is sent before
// its first audio, and every frame loses its ADTS header.  Video is FLV-style
// AVC (rtmp_frames.h).
#include <algorithm>

#include "core/hw.h"
#include "core/log.h"
#include "core/stream_mode.h"
#include "platform/audio_codec.h"
#include "streaming/rtmp_conn.h"
#include "streaming/rtmp_frames.h"

namespace {

const uint32_t kCsid[2] = {RTMP_VIDEO_CSID, RTMP_AUDIO_CSID};

// AAC payload of a frame: without its ADTS header when it has one.
bool aac_payload(const uint8_t *data, uint32_t length, const uint8_t **payload, uint32_t *size, AdtsHeader *adts,
                 bool *has_adts)
{
    *has_adts = length >= 2 && data[0] == 0xFF && (data[1] & 0xF0) == 0xF0;
    if (!*has_adts) {
        *payload = data;
        *size = length;
        return length > 0;
    }
    if (adts_parse_header(std::span<const uint8_t>(data, length), adts) != 0 ||
        uint32_t(adts->frame_length) > length)
        return false;
    *payload = data + adts->header_length;
    *size = uint32_t(adts->frame_length - adts->header_length);
    return true;
}

// The chunks after the first header of an audio message: the tag byte,
// the AAC packet type, the payload.
std::shared_ptr<const std::vector<uint8_t>> audio_rest(uint8_t tag, uint8_t kind, const uint8_t *payload,
                                                       uint32_t size)
{
    auto bytes = std::make_shared<std::vector<uint8_t>>();
    RtmpHeader h{RTMP_AUDIO_CSID, 0, 2 + size, RTMP_MSG_AUDIO, 1};
    RtmpChunkWriter w(*bytes, h, RTMP_DEFAULT_CHUNK_SIZE);
    w.u8(tag);
    w.u8(kind);
    w.put(payload, size);
    bytes->erase(bytes->begin(), bytes->begin() + long(rtmp_chunk_header_size(&h, 0)));
    return bytes;
}

// One queued audio block as a message of the bundle (none when it is not
// AAC a player could decode).
void add_audio(RtmpFeed *f, RtmpBundle *b, const StreamBuffer *a, int64_t ms, bool before)
{
    const uint8_t *data = reinterpret_cast<const uint8_t *>(Buffer_getUserPtr(a->buf));
    uint32_t length = uint32_t(Buffer_getNumBytesUsed(a->buf));
    const uint8_t *payload;
    uint32_t size;
    AdtsHeader adts{};
    bool has_adts;
    if (!data || !aac_payload(data, length, &payload, &size, &adts, &has_adts))
        return;
    if (!f->audio_tag) {
        if (!has_adts)
            return; // nothing to describe the stream with yet
        int object = adts.profile + 1;
        int index = adts.sf_index;
        int channels = adts.channels;
        f->audio_tag = channels > 1 ? 0xAF : 0xAE;
        f->audio_config[0] = uint8_t(object << 3 | index >> 1);
        f->audio_config[1] = uint8_t((index & 1) << 7 | channels << 3);
    }
    b->msgs.push_back({RTMP_AUDIO, RTMP_MSG_AUDIO, 2 + size, ms, before, audio_rest(f->audio_tag, 1, payload, size)});
    b->has_audio = true;
}

// Drops the queued audio older than ts; the first block that is not stays.
void drop_audio_before(RtmpFeed *f, uint32_t ts)
{
    if (!f->audio)
        return;
    while (StreamBuffer *a = stream_state_dqbuf(&f->sound))
        if (int32_t(ts - a->timestamp) <= 0) {
            f->sound.seq = a->sequence; // read again with the next frame
            return;
        }
}

// Appends one message with the given first header: the shared chunks, or,
// when the header needs the extended timestamp, the chunks written again
// with it in each (past 4.66 hours of fmt-0 time, or a step that long).
void append_message(std::vector<uint8_t> &out, const RtmpHeader &h, int fmt, const std::vector<uint8_t> &rest)
{
    uint8_t header[RTMP_MAX_CHUNK_HEADER];
    size_t n = rtmp_write_chunk_header(&h, fmt, header);
    out.insert(out.end(), header, header + n);
    if (h.timestamp >= RTMP_EXTENDED_TIMESTAMP && h.length > RTMP_DEFAULT_CHUNK_SIZE)
        rtmp_chunks_extended(out, rest, h, RTMP_DEFAULT_CHUNK_SIZE);
    else
        out.insert(out.end(), rest.begin(), rest.end());
}

// One message for one player, with its own first header: fmt 1 (the step
// from its last message of the chunk stream) when it had one, else fmt 0.
void put_message(RtmpConnection *c, int k, uint8_t type, uint32_t length, int64_t ms,
                 const std::shared_ptr<const std::vector<uint8_t>> &rest)
{
    int64_t at = c->known[k] ? std::max(ms, c->last_ms[k]) : ms;
    RtmpHeader h{kCsid[k], 0, length, type, c->media_stream};
    int fmt = c->known[k] ? 1 : 0;
    h.timestamp = uint32_t(fmt ? at - c->last_ms[k] : std::max<int64_t>(0, at - c->base_ms));
    if (h.timestamp >= RTMP_EXTENDED_TIMESTAMP && length > RTMP_DEFAULT_CHUNK_SIZE) {
        append_message(c->out, h, fmt, *rest);
    } else {
        uint8_t header[RTMP_MAX_CHUNK_HEADER];
        size_t n = rtmp_write_chunk_header(&h, fmt, header);
        c->out.insert(c->out.end(), header, header + n);
        rtmp_queue_shared(c, rest);
    }
    c->known[k] = true;
    c->last_ms[k] = at;
}

// The whole bundle with fmt-1 headers for players in step with the feed.
void build_shared(RtmpBundle *b, int with_audio)
{
    auto out = std::make_shared<std::vector<uint8_t>>();
    int64_t last[2] = {b->prev[0], b->prev[1]};
    for (const RtmpBundleMessage &m : b->msgs) {
        if (m.media == RTMP_AUDIO && !with_audio)
            continue;
        RtmpHeader h{kCsid[m.media], uint32_t(m.ms - last[m.media]), m.length, m.type, 0};
        append_message(*out, h, 1, *m.rest);
        last[m.media] = m.ms;
    }
    b->shared[with_audio] = std::move(out);
}

} // namespace

int64_t rtmp_clock_ms(RtmpClock *k, uint32_t ticks)
{
    if (!k->set) {
        k->set = true;
        k->ticks = ticks;
    } else {
        // Signed steps: the counter's wrap (every 13.3 h) is no jump, and a
        // stamp a little older than the last stays older.
        k->ticks += int32_t(ticks - k->last);
    }
    k->last = ticks;
    return k->ticks >= 0 ? k->ticks / 90 : -((-k->ticks + 89) / 90);
}

int rtmp_feed_attach(RtmpFeed *f, bool audio)
{
    if (!f->attached) {
        f->video = StreamState{};
        if (stream_state_attach(f->index + 1, StreamMode_H264_ES, &f->video) < 0)
            return -1;
        f->attached = true;
        f->waiting_key = true;
        f->had[0] = f->had[1] = false;
        f->audio_tag = 0;
    }
    if (audio && !f->audio) {
        f->sound = StreamState{};
        f->audio = stream_state_attach(AAC_STREAM, StreamMode_Audio_AAC, &f->sound) == 0;
    }
    return 0;
}

void rtmp_feed_detach(RtmpFeed *f)
{
    if (f->audio)
        stream_state_detach(&f->sound);
    if (f->attached)
        stream_state_detach(&f->video);
    f->audio = f->attached = false;
}

int rtmp_feed_next(RtmpFeed *f, RtmpBundle *b)
{
    if (!f->attached)
        return 0;
    while (StreamBuffer *v = stream_state_dqbuf(&f->video)) {
        const uint8_t *data = reinterpret_cast<const uint8_t *>(Buffer_getUserPtr(v->buf));
        uint32_t length = uint32_t(Buffer_getNumBytesUsed(v->buf));
        uint32_t ts = v->timestamp;
        if (!data || !length || v->still)
            continue; // nothing a player could show: an empty entry or a JPEG still
        if (f->waiting_key && !v->keyframe) {
            drop_audio_before(f, ts);
            continue;
        }
        f->waiting_key = false;
        if (int32_t(get_hw_timestamp() - ts) >= int32_t(RTMP_LATE_TICKS)) {
            log_printf("RTMP stream %c: catching up\n", 'A' + f->index);
            f->waiting_key = true;
            drop_audio_before(f, ts);
            continue;
        }
        RtmpSharedFrame sf;
        int r = rtmp_shared_frame(f->video.streamq, v, data, length, RTMP_DEFAULT_CHUNK_SIZE, RTMP_VIDEO_CSID, &sf);
        if (r == RTMP_FRAME_NOT_H264)
            return -1;
        if (r == RTMP_FRAME_OVERWRITTEN) {
            log_printf("RTMP stream %c: frame %u overwritten while read, waiting for a keyframe\n", 'A' + f->index,
                       v->sequence);
            f->waiting_key = true;
            drop_audio_before(f, ts);
            continue;
        }
        *b = RtmpBundle{};
        b->keyframe = v->keyframe;
        int64_t ms = rtmp_clock_ms(f->clock, ts);
        // Every queued audio block goes with this frame: those older
        // before it (unless far older), the others after it, none earlier
        // than the frame.
        while (StreamBuffer *a = f->audio ? stream_state_dqbuf(&f->sound) : nullptr) {
            int32_t older = int32_t(ts - a->timestamp);
            if (older > 0) {
                if (older <= int32_t(RTMP_AUDIO_EARLY_TICKS))
                    add_audio(f, b, a, rtmp_clock_ms(f->clock, a->timestamp), true);
            } else {
                add_audio(f, b, a, rtmp_clock_ms(f->clock, a->timestamp), false);
            }
        }
        // The frame goes after the audio older than it, the rest after it.
        auto first_after = std::find_if(b->msgs.begin(), b->msgs.end(), [](const RtmpBundleMessage &m) { return !m.before; });
        std::vector<RtmpBundleMessage> video;
        for (const RtmpSharedMessage *m : {&sf.sequence, &sf.frame})
            if (m->length)
                video.push_back({RTMP_VIDEO, RTMP_MSG_VIDEO, m->length, ms, false, m->chunks});
        b->msgs.insert(first_after, video.begin(), video.end());
        // Times never go back on a chunk stream: audio after the frame but
        // stamped before it is moved to its time.
        for (int k : {RTMP_VIDEO, RTMP_AUDIO}) {
            b->had[k] = f->had[k];
            b->prev[k] = f->prev[k];
        }
        for (RtmpBundleMessage &m : b->msgs) {
            if (m.media == RTMP_AUDIO && !m.before)
                m.ms = std::max(m.ms, ms);
            if (f->had[m.media])
                m.ms = std::max(m.ms, f->prev[m.media]);
            f->had[m.media] = true;
            f->prev[m.media] = m.ms;
        }
        b->end[0] = f->prev[0];
        b->end[1] = f->prev[1];
        return 1;
    }
    return 0;
}

void rtmp_player_start(RtmpConnection *c)
{
    c->waiting_key = true;
    c->media_started = false;
    c->known[0] = c->known[1] = false;
    c->audio_tag = 0;
}

void rtmp_bundle_queue(RtmpConnection *c, const RtmpFeed *f, RtmpBundle *b)
{
    if (c->waiting_key && !b->keyframe)
        return;
    c->waiting_key = false;
    int with_audio = c->audio && b->has_audio ? 1 : 0;
    bool in_step = c->media_started;
    for (int k = 0; k <= with_audio; k++)
        in_step = in_step && b->had[k] && c->known[k] && c->last_ms[k] == b->prev[k];
    if (with_audio)
        in_step = in_step && c->audio_tag;
    c->group_media = true;
    if (in_step) {
        if (!b->shared[with_audio])
            build_shared(b, with_audio);
        rtmp_queue_shared(c, b->shared[with_audio]);
        for (int k = 0; k <= with_audio; k++)
            c->last_ms[k] = b->end[k];
        return;
    }
    for (const RtmpBundleMessage &m : b->msgs) {
        if (m.media == RTMP_AUDIO && (!c->audio || (m.before && !c->media_started)))
            continue;
        if (!c->media_started) {
            // The player's time starts with its first keyframe.
            c->base_ms = m.ms;
            c->media_started = true;
        }
        if (m.media == RTMP_AUDIO && !c->audio_tag) {
            uint8_t sequence[4] = {f->audio_tag, 0, f->audio_config[0], f->audio_config[1]};
            put_message(c, RTMP_AUDIO, RTMP_MSG_AUDIO, 4,
                        m.ms, std::make_shared<const std::vector<uint8_t>>(sequence, sequence + 4));
            c->audio_tag = f->audio_tag;
            c->group_audio_header = true;
        }
        put_message(c, m.media, m.type, m.length, m.ms, m.rest);
    }
}
