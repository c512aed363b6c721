// Memory input of the MP4 reader: the consumer side of the streaming path.
//
// The producer (mp4_stream.cpp) emits an initialisation `moov` and then one
// `mdat` per sample; fragmented streams may also carry `moof` boxes.  The
// consumer queues each memory buffer with mp4_buf_put, takes the payload of
// the next `mdat` with mp4_get_mdat and gives the buffer back with
// mp4_buf_take, which says how many bytes were consumed; a box cut by the end
// of a buffer (an mdat too) is left unconsumed so that it can be queued again
// in full.
// Track times advance by the `trex` default durations or by the `trun`
// sample durations of a `moof`.
#include <algorithm>

#include "core/log.h"
#include "container/mp4_internal.h"

#define FOURCC(s) MP4_FOURCC(s[0], s[1], s[2], s[3])

static Mp4Track *track_by_id(mp4_muxer *m, uint32_t id)
{
    for (Mp4Track &t : m->tracks)
        if (t.track_id == id)
            return &t;
    return nullptr;
}

static int take_moov(mp4_muxer *m, Mp4Box *moov)
{
    mp4_box_free(m->moov);
    m->moov = moov;
    if (mp4_reader_init_tracks(m) != 0)
        return -1;
    if (Mp4Box *mvex = mp4_box_find(moov, FOURCC("mvex")))
        for (Mp4Box *trex = mvex->first_child; trex; trex = trex->next_sibling)
            if (trex->type == FOURCC("trex"))
                if (Mp4Track *t = track_by_id(m, trex->track_id))
                    t->sample_duration = trex->sample_count; // default_sample_duration
    for (Mp4Track &t : m->tracks) {
        Mp4Box *elst = mp4_box_find_path(t.trak, "edts/elst");
        if (elst && elst->entries() && elst->cell(0, 1) == UINT64_MAX)
            t.cur_time = elst->cell(0, 0);
    }
    return 0;
}

static void advance_by_moof(mp4_muxer *m, Mp4Box *moof)
{
    for (Mp4Box *traf = moof->first_child; traf; traf = traf->next_sibling) {
        if (traf->type != FOURCC("traf"))
            continue;
        Mp4Box *tfhd = mp4_box_find(traf, FOURCC("tfhd"));
        Mp4Track *t = tfhd ? track_by_id(m, tfhd->track_id) : nullptr;
        if (!t)
            continue;
        uint32_t def = (tfhd->flags & 8) ? tfhd->sample_count : t->sample_duration;
        for (Mp4Box *trun = traf->first_child; trun; trun = trun->next_sibling) {
            if (trun->type != FOURCC("trun"))
                continue;
            if (trun->flags & 0x100) {
                for (size_t e = 0; e < trun->entries(); e++)
                    t->cur_time += trun->cell(e, 0);
            } else {
                t->cur_time += (uint64_t)def * trun->sample_count;
            }
        }
    }
}

static int get_mdat(mp4_muxer *m, const uint8_t **data, size_t *size)
{
    if (!m || !(m->flags & MP4_FLAG_READER) || !m->buf) {
        log_printf("%s: src is not a buffered reader muxer\n", "mp4_get_mdat");
        return -1;
    }
    for (;;) {
        if (m->error)
            return -1;
        Mp4Box *b = mp4_rw_box(m, nullptr);
        if (!b)
            return -1; // needs more data (or a corrupt box: the error says which)
        if (b->type == FOURCC("moov")) {
            if (take_moov(m, b) != 0)
                return -1;
            continue;
        }
        if (b->type == FOURCC("moof"))
            advance_by_moof(m, b);
        if (b->type == FOURCC("mdat")) {
            uint64_t buf_end = m->buf_pos + m->buf_size;
            uint64_t payload = b->payload_offset;
            uint64_t end = std::min(payload - b->header_size + b->size, buf_end);
            if (data)
                *data = m->buf + (payload - m->buf_pos);
            if (size)
                *size = (size_t)(end - payload);
            m->pos = end;
            mp4_box_free(b);
            return 0;
        }
        mp4_box_free(b);
    }
}

int mp4_get_mdat(mp4_muxer *m, const uint8_t **data, size_t *size)
{
    // Tables grow in std::vector: an allocation failure is the muxer's
    // error 2, never an exception leaving the library.
    try {
        return get_mdat(m, data, size);
    } catch (...) {
        mp4_set_error(m, MP4_ERR_ALLOC);
        return -1;
    }
}
