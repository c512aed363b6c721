// The file playback's read-ahead: the video units and sound records the
// readers took from the file, waiting for the decoder and the sound output.
//
// Files made by other tools interleave a moment's sound and pictures up to a
// second apart (ffmpeg's MPEG-TS puts the sound up to 200 ms behind), and a
// reader that waits for the display before it reads on starves the sound,
// whose clock then paces the pictures: the playback crawls.  So while a
// file plays at normal speed the reader runs ahead of both by up to
// OUTPUT_READ_AHEAD_TICKS of media time, and the pump hands each queue on
// only as fast as its taker takes it (a free sound record, a free display
// carrier), without waiting on either.  Only the "output" thread uses it.
#include <cstring>

#include "core/log.h"
#include "media/display.h"
#include "media/output_internal.h"
#include "media/sound.h"

namespace {

// Bounds of each queue besides its span of media time.
constexpr size_t kVideoBytesMax = 24u << 20;
constexpr size_t kAudioBytesMax = 2u << 20;

// The media time a queue spans, from its oldest to its newest entry.
uint32_t span(const std::deque<OutputCtx::Unit> &q)
{
    if (q.size() < 2)
        return 0;
    int32_t d = (int32_t)(q.back().ts - q.front().ts);
    return d > 0 ? (uint32_t)d : 0;
}

bool display_carrier_free(OutputCtx &c)
{
    DisplayEnv *disp = c.env->display;
    return !disp || Fifo_getNumEntries(disp->hOutFifo) > 0;
}

void pop(std::deque<OutputCtx::Unit> &q, size_t *bytes)
{
    *bytes -= q.front().bytes.size();
    q.pop_front();
}

} // namespace

bool output_reading_ahead(OutputCtx &c)
{
    bool ahead = output_control.pause.load() == OUTPUT_PLAYING && output_control.seek.load() == 0 && !c.keyOnly;
    if (ahead && !c.readingAhead)
        output_mark_clock(c); // playing again after a pause or a seek
    c.readingAhead = ahead;
    return ahead;
}

void output_queue_video(OutputCtx &c, const uint8_t *data, size_t n, uint32_t ts)
{
    output_control.loading = 0;
    if (!output_reading_ahead(c)) {
        // A single step (a seek while paused, a keyframe of fast forward or
        // rewind): shown at once, after nothing older.
        output_clear_queues(c);
        output_control.position = ts;
        output_decode_unit(c, data, n, ts);
        return;
    }
    c.videoQueue.push_back(OutputCtx::Unit{std::vector<uint8_t>(data, data + n), ts});
    c.videoQueued += n;
}

bool output_queue_audio(OutputCtx &c, const uint8_t *data, size_t n, uint32_t ts)
{
    if (!output_reading_ahead(c))
        return false;
    c.audioQueue.push_back(OutputCtx::Unit{std::vector<uint8_t>(data, data + n), ts});
    c.audioQueued += n;
    return true;
}

bool output_pump(OutputCtx &c)
{
    if (!output_reading_ahead(c))
        return false;
    bool moved = false;
    // The sound first: the pictures are paced by it.
    while (!c.audioQueue.empty() && !output_should_stop(c)) {
        const OutputCtx::Unit &u = c.audioQueue.front();
        int rc = output_send_audio_record_now(c, u.bytes.data(), u.bytes.size(), u.ts);
        if (rc < 0)
            return moved;
        if (rc == 0)
            break;
        pop(c.audioQueue, &c.audioQueued);
        moved = true;
    }
    if (!c.clockFresh && c.audioSentSinceMark && sound_status.clockSerial.load() != c.clockSerialMark) {
        c.clockFresh = true;
        output_set_sync(c, true);
    }
    // A picture for each carrier the display has free.
    while (!c.videoQueue.empty() && display_carrier_free(c) && !output_should_stop(c)) {
        OutputCtx::Unit u = std::move(c.videoQueue.front());
        c.videoQueued -= u.bytes.size();
        c.videoQueue.pop_front();
        output_control.position = u.ts;
        output_decode_unit(c, u.bytes.data(), u.bytes.size(), u.ts);
        moved = true;
    }
    return moved;
}

bool output_room_to_read(OutputCtx &c)
{
    if (!output_reading_ahead(c))
        return true;
    return span(c.videoQueue) < OUTPUT_READ_AHEAD_TICKS && span(c.audioQueue) < OUTPUT_READ_AHEAD_TICKS &&
           c.videoQueued < kVideoBytesMax && c.audioQueued < kAudioBytesMax;
}

void output_flush_queues(OutputCtx &c)
{
    while ((!c.videoQueue.empty() || !c.audioQueue.empty()) && !output_should_stop(c)) {
        if (!output_reading_ahead(c)) {
            // Paused at the end of the file: the rest waits for the resume;
            // a seek or fast forward drops it.
            if (output_control.seek.load() != 0 || c.keyOnly) {
                output_clear_queues(c);
                return;
            }
            output_sleep(c, 100);
            continue;
        }
        if (!output_pump(c))
            output_sleep(c, 5);
    }
}

void output_clear_queues(OutputCtx &c)
{
    c.videoQueue.clear();
    c.audioQueue.clear();
    c.videoQueued = c.audioQueued = 0;
}

void output_set_sync(OutputCtx &c, bool on)
{
    bool sound = c.kind == OutputCtx::MP4_FILE ? c.soundTrack != 0 : c.tsAudioSeen;
    if (c.env->display)
        c.env->display->syncToAudio = on && sound && c.clockFresh ? 1 : 0;
}

void output_mark_clock(OutputCtx &c)
{
    c.clockSerialMark = sound_status.clockSerial.load();
    c.audioSentSinceMark = false;
    c.clockFresh = false;
    output_set_sync(c, true);
}
