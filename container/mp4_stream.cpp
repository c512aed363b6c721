// Memory output and input of the MP4 muxer: the streaming path.
//
// A writer with a queued buffer (mp4_buf_put) turns every sample into one
// `mdat` box in that buffer; mp4_finalize before any sample gives the
// initialisation segment (`ftyp` and a `moov` with empty tables and an
// `mvex`).  Bytes that do not fit the queued buffer wait in the overflow
// buffer and are the first bytes of the next one, so nothing is lost and the
// writer never sleeps.  The input data is only read: the first start code is
// replaced by the NAL length in the output, never in the caller's ring.
// A reader with a queued buffer reads the same format back (mp4_get_mdat in
// mp4_reader_mem.cpp).  Used by the stream layer for MP4 stream modes.
#include <algorithm>
#include <cstring>

#include "core/log.h"
#include "container/mp4_internal.h"

#define FOURCC(s) MP4_FOURCC(s[0], s[1], s[2], s[3])

void mp4_buf_put(mp4_muxer *m, uint8_t *buffer, size_t size)
{
    if (!m)
        return;
    if (m->buf) {
        log_printf("%s: warning: buffer already exists\n", "mp4_buf_put");
        return;
    }
    m->buf = buffer;
    m->buf_size = buffer ? size : 0;
    if (m->flags & MP4_FLAG_READER) {
        m->buf_pos = m->pos;
        m->flags &= (uint8_t)~MP4_FLAG_NEED_DATA;
        return;
    }
    if (m->overflow_used) {
        // Bytes that overflowed the last buffer come first.
        size_t n = std::min(m->overflow_used, m->buf_size);
        memcpy(buffer, m->overflow.data(), n);
        m->buf_pos = m->overflow_pos;
        m->overflow.erase(m->overflow.begin(), m->overflow.begin() + (ptrdiff_t)n);
        m->overflow_used -= n;
        m->overflow_pos += n;
        if (!m->overflow_used)
            m->overflow.clear();
    } else {
        m->buf_pos = m->pos;
    }
}

size_t mp4_buf_take(mp4_muxer *m)
{
    if (!m || !m->buf)
        return 0;
    uint64_t end = m->pos;
    if (!(m->flags & MP4_FLAG_READER) && m->overflow_used)
        end = m->overflow_pos; // the buffer was filled up to where overflow began
    size_t n = end > m->buf_pos ? (size_t)std::min<uint64_t>(end - m->buf_pos, m->buf_size) : 0;
    m->buf = nullptr;
    m->buf_size = 0;
    return n;
}

size_t mp4_overflow_pending(const mp4_muxer *m) { return m ? m->overflow_used : 0; }

void mp4_stream_sample(mp4_muxer *m, Mp4Track &t, const uint8_t *data, size_t length, uint32_t duration)
{
    size_t offset = mp4_header_offset(t, data, length);
    // The parameter sets are kept (only while none are stored) so that an
    // initialisation segment written later can describe the stream.
    if (t.handler == FOURCC("vide") && offset && offset < length && (m->sps.empty() || m->pps.empty()))
        mp4_set_parameter_data(m, data, offset);
    if (length <= offset)
        return;
    const uint8_t *p = data + offset;
    size_t n = length - offset;
    uint64_t box = (uint64_t)n + 8;
    if (box > UINT32_MAX)
        return;
    mp4_io_put32(m, (uint32_t)box);
    mp4_io_put32(m, FOURCC("mdat"));
    if (n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) {
        mp4_io_put32(m, (uint32_t)(n - 4));
        mp4_io_write(m, p + 4, n - 4);
    } else {
        mp4_io_write(m, p, n);
    }
    t.held_time += duration;
}

void mp4_write_init_moov(mp4_muxer *m)
{
    Mp4Box *moov = mp4_build_moov(m, true);
    if (!moov)
        return;
    mp4_box_measure(m, moov);
    mp4_rw_box(m, moov);
    // The tree described the stream's set-up only; samples never enter it.
    for (Mp4Track &t : m->tracks)
        t.trak = t.mdhd = t.stts = t.stss = t.stsc = t.stsz = t.stco = nullptr;
    mp4_box_free(moov);
}
