// Reserved-moov mode of the MP4 writer (mp4_set_moov_max_duration).
//
// The moov is written right behind the ftyp into a space reserved for the
// longest recording expected, padded with a free box, and rewritten in place
// every interval together with the mdat size.  A file cut off by a power
// loss then still plays up to the last rewrite.  When the tables outgrow the
// space the writer falls back to the normal layout: the reserved space turns
// into one free box and finalize writes the moov at the end.  Off unless the
// caller asks for it; driven by mp4_writer.cpp and mp4_finalize.cpp.
#include "core/log.h"
#include "recording/mp4/mp4_internal.h"

#define FOURCC(s) MP4_FOURCC(s[0], s[1], s[2], s[3])

// The moov's size as its content stands, without the padding.
static uint64_t natural_size(mp4_muxer *m)
{
    uint8_t saved = m->moov->node_flags;
    uint64_t size = m->moov->size;
    m->moov->node_flags = BOX_SIZE_FOLLOWS;
    uint64_t n = mp4_box_measure(m, m->moov);
    m->moov->node_flags = saved;
    m->moov->size = size;
    return n;
}

void mp4_reserve_start(mp4_muxer *m)
{
    uint64_t video = 0, audio = 0;
    uint32_t vdur = 1501, adur = 1920, vts = 90000, ats = 90000;
    for (const Mp4Track &t : m->tracks) {
        if (t.handler == FOURCC("vide") && t.sample_duration) {
            vdur = t.sample_duration;
            vts = t.timescale;
        } else if (t.handler == FOURCC("soun") && t.sample_duration) {
            adur = t.sample_duration;
            ats = t.timescale;
        }
    }
    log_printf("%s: max_minutes=%u video_dur=%u audio_dur=%u next_track_id=%u\n", "setup_moov_at_start",
               m->moov_max_minutes, vdur, adur, m->next_track_id);
    video = (uint64_t)m->moov_max_minutes * 60 * vts / vdur;
    audio = (uint64_t)m->moov_max_minutes * 60 * ats / adur;
    uint64_t est = (video * 12 + audio * 10 + 65535) & ~(uint64_t)0x7FFF;
    log_printf("%s: video_frames=%u audio_frames=%u est_size=%u\n", "setup_moov_at_start", (unsigned)video,
               (unsigned)audio, (unsigned)est);
    if (est > UINT32_MAX)
        est = UINT32_MAX & ~(uint64_t)0x7FFF;
    m->moov_reserve = (uint32_t)est;
    m->moov_offset = m->pos;
    m->moov_countdown = m->moov_interval;
    m->moov_overflowed = 0;
    // The space is reserved by writing the empty moov padded to its size.
    m->moov->size = m->moov_reserve;
    m->moov->node_flags = BOX_FIXED;
    if (natural_size(m) + 8 > m->moov_reserve) {
        m->moov_overflowed = 1;
        m->moov->node_flags = BOX_SIZE_FOLLOWS;
        Mp4Box space;
        space.type = (m->flags & MP4_FLAG_QT) ? FOURCC("wide") : FOURCC("free");
        space.size = m->moov_reserve;
        space.node_flags = 0;
        mp4_write_box(m, &space);
        return;
    }
    mp4_box_measure(m, m->moov);
    mp4_rw_box(m, m->moov);
}

bool mp4_reserve_active(const mp4_muxer *m) { return m->moov_reserve && !m->moov_overflowed; }

// Writes the moov into its reserved space; false when it does not fit.
static bool rewrite(mp4_muxer *m, bool final)
{
    if (mp4_update_moov(m, final) != 0)
        return false;
    uint64_t natural = natural_size(m);
    if (natural != m->moov_reserve && natural + 8 > m->moov_reserve)
        return false;
    uint64_t back = m->pos;
    m->moov->size = m->moov_reserve;
    m->moov->node_flags = BOX_FIXED;
    mp4_box_measure(m, m->moov);
    m->moov->size = m->moov_reserve;
    if (mp4_io_seek(m, m->moov_offset) != 0)
        return false;
    mp4_rw_box(m, m->moov);
    mp4_io_seek(m, back);
    m->moov_last_natural = natural;
    return true;
}

// Turns the reserved space into one free box; the moov goes to the end.
static void give_up(mp4_muxer *m)
{
    m->moov_overflowed = 1;
    m->moov->node_flags = BOX_SIZE_FOLLOWS;
    uint64_t back = m->pos;
    if (mp4_io_seek(m, m->moov_offset) == 0) {
        mp4_io_put32(m, m->moov_reserve);
        mp4_io_put32(m, (m->flags & MP4_FLAG_QT) ? FOURCC("wide") : FOURCC("free"));
        mp4_io_seek(m, back);
    }
}

void mp4_reserve_tick(mp4_muxer *m, uint32_t duration)
{
    if (!mp4_reserve_active(m) || !m->moov_interval)
        return;
    m->moov_countdown -= duration < m->moov_countdown ? duration : m->moov_countdown;
    if (m->moov_countdown)
        return;
    m->moov_countdown = m->moov_interval;
    uint64_t before = m->moov_last_natural;
    mp4_update_box_size(m, m->mdat);
    if (!rewrite(m, false)) {
        mp4_set_error(m, MP4_ERR_OVERFLOW);
        give_up(m);
        return;
    }
    // Stop while the next rewrite still fits: less than a tenth of one
    // interval's growth left is too little to go on.
    uint64_t growth = m->moov_last_natural > before ? m->moov_last_natural - before : 0;
    if (before && m->moov_reserve - m->moov_last_natural < growth / 10)
        give_up(m);
}

bool mp4_reserve_finish(mp4_muxer *m)
{
    if (!m->moov_reserve)
        return false;
    if (mp4_reserve_active(m) && rewrite(m, true)) {
        log_printf("max_moov_size=%u moov_interval=%u moov->size=%llu\n", m->moov_reserve, m->moov_interval,
                   (unsigned long long)m->moov_last_natural);
        return true;
    }
    if (mp4_reserve_active(m))
        give_up(m);
    log_printf("max_moov_size=%u moov_interval=%u moov->size=%llu\n", m->moov_reserve, m->moov_interval,
               (unsigned long long)natural_size(m));
    return false;
}
