// The incremental rewrite of a reserved moov (mp4_reserve.cpp).
//
// A reserved moov is rewritten every few seconds, and between two
// rewrites the writer changes little: durations, bitrates and counts, and
// the ends of the sample tables.  So a rewrite walks the tree and copies
// from the last rewrite's image (m->reuse) what cannot have changed, where
// each box recorded its place (Mp4Box::img_*, stamped by the serialiser
// and by this walk): boxes whose fields the writer sets once, when it
// builds the tree, whole; containers, stsd, dref and sample entries up to
// their children; a sample table's head and the entries the writer no
// longer touches; the boxes with a duration, a bitrate or a count (mvhd,
// tkhd, mdhd, btrt, esds, sbgp) with those fields written over the copy,
// where the serialiser noted them.  Everything else (elst, stsz of a
// constant sample size, any box the last rewrite did not hold, a box
// whose version changed) goes through the serialiser as it would in a
// whole serialisation, so the bytes are the same either way; the tests
// compare the two at every rewrite.
#include <algorithm>
#include <cstring>

#include "container/mp4_rw.h"

#define FOURCC(s) MP4_FOURCC(s[0], s[1], s[2], s[3])

namespace {

enum Kind {
    SERIALISE, // through the serialiser
    WHOLE,     // copied whole
    OWN,       // copied up to the children, which are walked
    TABLE,     // head copied with the entry count, kept entries copied, the rest encoded
    PATCH,     // copied whole, the fields that change written over (mp4_patch_body)
};

// The box's bytes in the last rewrite, NULL when it was not part of it.
const uint8_t *last_image(const mp4_muxer *m, const Mp4Box *b)
{
    if (!m->image_gen || b->img_gen != m->image_gen || b->img_own < 8 || b->img_own > b->img_len ||
        (uint64_t)b->img_off + b->img_len > m->reuse->size())
        return nullptr;
    return m->reuse->data() + b->img_off;
}

// What the writer may change in a box between two rewrites decides how it
// is rewritten.  avcC changes only when the parameter sets come late, and
// mp4_avcc_refresh then marks it (mp4_box_changed).
Kind kind_of(const mp4_muxer *m, const Mp4Box *b)
{
    switch (b->type) {
    case FOURCC("hdlr"): case FOURCC("vmhd"): case FOURCC("smhd"): case FOURCC("nmhd"):
    case FOURCC("url "): case FOURCC("alis"): case FOURCC("pasp"): case FOURCC("chan"):
    case FOURCC("sgpd"): case FOURCC("dinf"): case FOURCC("avcC"):
        return WHOLE;
    case FOURCC("stsd"): case FOURCC("dref"):
        return OWN;
    case FOURCC("stts"): case FOURCC("stss"): case FOURCC("stsc"): case FOURCC("stco"):
        return TABLE;
    case FOURCC("stsz"):
        return b->sample_size ? SERIALISE : TABLE;
    case FOURCC("mvhd"): case FOURCC("tkhd"): case FOURCC("mdhd"): case FOURCC("btrt"):
    case FOURCC("esds"): case FOURCC("sbgp"):
        return PATCH;
    default:
        if (mp4_is_container(b->type) || (m->parse_parent && m->parse_parent->type == FOURCC("stsd")))
            return OWN;
        return SERIALISE;
    }
}

// Columns of a table kind's entries (4 bytes each) and the bytes of the
// fields before them: version and flags, stsz's sample_size, the count.
unsigned table_cols(uint32_t type) { return type == FOURCC("stts") ? 2 : type == FOURCC("stsc") ? 3 : 1; }
unsigned table_head(uint32_t type) { return type == FOURCC("stsz") ? 12 : 8; }

// Entries of a table that the last rewrite holds as they are now: the
// writer only appends to stsz, stss and stco, and in stts and stsc also
// changes the last entry; anything else calls mp4_box_changed.
size_t kept_entries(const Mp4Box *b, size_t count)
{
    size_t k = b->img_entries;
    if (b->type == FOURCC("stts") || b->type == FOURCC("stsc"))
        k = k ? k - 1 : 0;
    return std::min(k, count);
}

void stamp(mp4_muxer *m, Mp4Box *b, uint64_t start, uint64_t own_end)
{
    b->img_gen = m->capture_gen;
    b->img_off = (uint32_t)(start - m->capture_base);
    b->img_len = (uint32_t)(m->pos - start);
    b->img_own = (uint32_t)(own_end - start);
}

void rewrite_box(mp4_muxer *m, Mp4Box *b)
{
    const uint8_t *last = last_image(m, b);
    Kind kind = last && b->size <= UINT32_MAX && m->depth + 1 <= MP4_MAX_DEPTH && !(b->node_flags & BOX_FIXED)
                    ? kind_of(m, b)
                    : SERIALISE;
    unsigned cols = table_cols(b->type), head = table_head(b->type);
    if (kind == TABLE && (b->cols != cols || b->img_cells != b->img_off + 8 + head ||
                          b->img_len != 8 + head + (uint64_t)b->img_entries * cols * 4))
        kind = SERIALISE; // not as the last rewrite left it
    if (kind == SERIALISE) {
        mp4_rw_box(m, b);
        return;
    }
    uint64_t start = m->pos;
    if (kind == WHOLE || kind == PATCH) {
        size_t reached = m->capture_len;
        uint8_t *p = mp4_capture_span(m, b->img_len);
        if (!p) {
            mp4_set_error(m, MP4_ERR_SEEK);
            return;
        }
        memcpy(p, last, b->img_len);
        if (kind == PATCH && !mp4_patch_body(b, p, b->img_len)) {
            m->pos = start; // serialised after all, over the copy
            m->capture_len = reached;
            mp4_rw_box(m, b);
            return;
        }
        b->payload_offset = start + 8;
        b->header_size = 8;
        // What serialising the hdlr would have left for the sample entries.
        if (b->type == FOURCC("hdlr") && b->handler_type != FOURCC("alis") && b->handler_type != FOURCC("url "))
            m->handler = b->handler_type;
        if (b->type == FOURCC("tkhd"))
            m->cur_track_id = b->track_id;
        stamp(m, b, start, m->pos);
        return;
    }
    size_t own = kind == TABLE ? 8 + head : b->img_own;
    uint8_t *p = mp4_capture_span(m, own);
    if (!p) {
        mp4_set_error(m, MP4_ERR_SEEK);
        return;
    }
    memcpy(p, last, own); // the header's size is set below
    b->payload_offset = start + 8;
    b->header_size = 8;
    uint64_t own_end = m->pos;
    m->depth++;
    if (kind == TABLE) {
        size_t count = b->entries();
        bytes_wb32(p + own - 4, (uint32_t)count);
        size_t kept = kept_entries(b, count), bytes = count * cols * 4;
        uint8_t *cells = mp4_capture_span(m, bytes);
        if (!cells) {
            mp4_set_error(m, MP4_ERR_SEEK);
            m->depth--;
            return;
        }
        // The image may have moved with the span: the last one has not.
        memcpy(cells, m->reuse->data() + b->img_cells, kept * cols * 4);
        mp4_put_words(cells + kept * cols * 4, b->table.data() + kept * cols, (count - kept) * cols);
        b->img_cells = (uint32_t)(cells - m->capture->data());
        b->img_entries = (uint32_t)count;
        if (b->type == FOURCC("stsz"))
            b->sample_count = (uint32_t)count;
    } else {
        Mp4Box *saved_parent = m->parse_parent;
        m->parse_parent = b;
        for (Mp4Box *c = b->first_child; c; c = c->next_sibling)
            rewrite_box(m, c);
        m->parse_parent = saved_parent;
    }
    m->depth--;
    uint64_t actual = m->pos - start;
    b->size = actual;
    if (actual <= UINT32_MAX)
        bytes_wb32(m->capture->data() + (start - m->capture_base), (uint32_t)actual);
    else
        mp4_update_box_size(m, b);
    stamp(m, b, start, own_end);
}

} // namespace

void mp4_rewrite_moov(mp4_muxer *m)
{
    if (m->reuse && m->capture && m->image_gen)
        rewrite_box(m, m->moov);
    else
        mp4_rw_box(m, m->moov);
}
