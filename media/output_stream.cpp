// Plain files for the file playback (any name but .mp4 and .ts): read as
// the stream Display.StreamFormat names.  An elementary H.264 or MPEG-4
// stream is cut into access units (one per decoder call) and played in a
// loop; a JPEG snapshot is decoded again each time its end is reached, so
// it stays on screen; a stream in an MPEG-TS mode goes through the
// demultiplexer in memory; a stream in an MP4 mode through the MP4 reader's
// memory input (a `moov`, then one `mdat` per sample).
#include <cstring>
#include <new>

#include "core/log.h"
#include "media/output_internal.h"
#include "core/stream_mode.h"
#include "container/mp4.h"
#include "container/tsmux.h"

namespace {

// Fills the input buffer from the file; rewinds first after the end was
// reached.  False on a read error (the run state is stopped).
bool fill_input(OutputCtx &c)
{
    if (c.plainHitEnd) {
        rewind(c.file);
        c.plainHitEnd = false;
    }
    size_t room = OUTPUT_IN_SIZE - c.inUsed;
    if (room > OUTPUT_PLAIN_READ_MAX)
        room = OUTPUT_PLAIN_READ_MAX;
    if (room == 0)
        return true;
    uint8_t *in = (uint8_t *)Buffer_getUserPtr(c.in);
    size_t n = fread(in + c.inUsed, 1, room, c.file);
    c.inUsed += n;
    if (n < room) {
        if (ferror(c.file)) {
            log_printf("read error\n");
            stream_set_state(&c.run, 0);
            return false;
        }
        c.plainHitEnd = true;
    }
    return true;
}

OutputStep jpeg_step(OutputCtx &c)
{
    if (!fill_input(c))
        return STEP_END;
    if (!c.plainHitEnd) {
        output_fail(c, OUTPUT_NOT_PLAYABLE, "%s: picture larger than %d bytes, not playable\n", c.env->name,
                    OUTPUT_IN_SIZE);
        return STEP_END;
    }
    uint8_t *in = (uint8_t *)Buffer_getUserPtr(c.in);
    size_t n = c.inUsed;
    c.inUsed = 0;
    output_control.loading = 0;
    if (n == 0) {
        output_fail(c, OUTPUT_NOT_PLAYABLE, "%s: empty picture file\n", c.env->name);
        return STEP_END;
    }
    // A damaged picture would fail the same way every round: it ends here.
    return output_decode_jpeg(c, in, n, output_control.position.load()) < 0 && !output_should_stop(c) ? STEP_END
                                                                                                       : STEP_GO_ON;
}

OutputStep elementary_step(OutputCtx &c)
{
    if (!fill_input(c))
        return STEP_END;
    uint8_t *in = (uint8_t *)Buffer_getUserPtr(c.in);
    size_t off = 0;
    while (off < c.inUsed && !output_should_stop(c)) {
        std::span<const uint8_t> rest(in + off, c.inUsed - off);
        size_t unit = output_access_unit(rest, c.esFormat, c.plainHitEnd);
        if (unit == 0) {
            if (off == 0 && c.inUsed == OUTPUT_IN_SIZE) {
                log_printf("%s: access unit larger than %d bytes dropped\n", c.env->name, OUTPUT_IN_SIZE);
                c.inUsed = 0;
            }
            break;
        }
        // The decoder's copy of the unit goes to the front of the input
        // buffer, over bytes already used; the rest stays where it is.
        uint32_t ts = output_control.position.load() + 3003;
        output_control.position = ts;
        output_control.loading = 0;
        output_decode_unit(c, in + off, unit, ts);
        off += unit;
        if (output_control.pause.load() != OUTPUT_PLAYING && output_control.seek.load() == 0)
            break;
    }
    if (off > 0) {
        memmove(in, in + off, c.inUsed - off);
        c.inUsed -= off;
    }
    return STEP_GO_ON;
}

OutputStep ts_memory_step(OutputCtx &c)
{
    if (!fill_input(c))
        return STEP_END;
    uint8_t *in = (uint8_t *)Buffer_getUserPtr(c.in);
    size_t n = c.inUsed < OUTPUT_TS_READ_SIZE ? c.inUsed : OUTPUT_TS_READ_SIZE;
    size_t room = c.readBuf.size() - c.readUsed;
    if (n > room)
        n = room;
    // The input buffer is also where the decoder's unit goes: the stream
    // bytes move to the demultiplexer's read buffer first.
    std::vector<uint8_t> chunk(in, in + n);
    memmove(in, in + n, c.inUsed - n);
    c.inUsed -= n;
    output_ts_feed_memory(c, chunk.data(), chunk.size());
    return STEP_GO_ON;
}

} // namespace

int output_plain_open(OutputCtx &c)
{
    c.plainHitEnd = false;
    c.inUsed = 0;
    output_control.position = 0;
    int sf = __atomic_load_n(&c.env->params->Display.StreamFormat, __ATOMIC_RELAXED);
    if (stream_mode_mux_type(sf) == MUX_TS) {
        c.ts = tsmux_create();
        try {
            c.readBuf.assign(OUTPUT_TS_READ_SIZE, 0);
            c.pes.assign(OUTPUT_IN_SIZE + TSDEMUX_AUDIO_ROOM_MAX, 0);
        } catch (const std::bad_alloc &) {
            return -1;
        }
        c.readUsed = 0;
        c.tsAudioSeen = false;
        if (!c.ts)
            return -1;
    }
    return 0;
}

OutputStep output_plain_step(OutputCtx &c)
{
    if (output_control.pause.load() != OUTPUT_PLAYING && output_control.seek.load() == 0 &&
        c.esFormat != ES_JPEG) {
        output_sleep(c, 100);
        return STEP_GO_ON;
    }
    if (c.esFormat == ES_JPEG)
        return jpeg_step(c);
    if (c.ts)
        return ts_memory_step(c);
    if (c.muxType == MUX_MP4) {
        output_fail(c, OUTPUT_NOT_PLAYABLE, "%s: MP4 streams are played from .mp4 files only\n", c.env->name);
        return STEP_END;
    }
    return elementary_step(c);
}
