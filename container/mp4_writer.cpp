// The MP4 writer: creation, tracks, setters, mp4_write_track and
// mp4_finalize.
//
// A recording is `ftyp`, an 8-byte `free` (room for a 64-bit `mdat` header),
// one `mdat` that every sample is appended to as it comes, and the `moov`
// written by mp4_finalize behind the last sample (in reserved-moov mode the
// moov lives behind the `ftyp` instead, see mp4_reserve.cpp, and a
// recording that outgrows that space goes on in several `mdat` boxes with
// journals between them, see mp4_journal.cpp).  The sample tables grow in
// the in-memory box tree (mp4_moov.cpp builds it at the first sample).  H.264
// start codes become 4-byte lengths while the sample is written piecewise;
// ADTS headers are cut from AAC frames; audio is held back and written in
// runs of one interleave period.  The record writer (through the stream
// layer's muxer interface) is the caller.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/annexb.h"
#include "core/log.h"
#include "container/mp4_internal.h"

#define FOURCC(s) MP4_FOURCC(s[0], s[1], s[2], s[3])

static mp4_muxer *create_flags(uint8_t flags)
{
    mp4_muxer *m = new (std::nothrow) mp4_muxer();
    if (m)
        m->flags = flags;
    return m;
}

mp4_muxer *mp4_create(void) { return create_flags(0); }
mp4_muxer *mp4_create_reader(void) { return create_flags(MP4_FLAG_READER); }
mp4_muxer *mp4_create_qt(void) { return create_flags(MP4_FLAG_QT); }

static void delete_one(mp4_muxer *m)
{
    mp4_io_flush(m); // a file closed without finalize keeps what was written
    if (m->buf && !(m->flags & MP4_FLAG_READER) && m->pos > m->buf_pos)
        log_printf("%s: warning: buffer is still queued with data in it\n", "mp4_delete");
    if (m->owns_file && m->file)
        fclose(m->file);
    mp4_box_free(m->moov);
    mp4_box_free(m->mdat);
    for (Mp4Box *b : m->mdat_chain)
        if (b != m->mdat)
            mp4_box_free(b);
    delete m;
}

void mp4_delete(mp4_muxer *m)
{
    if (!m)
        return;
    if (m->peer) {
        mp4_muxer *p = m->peer;
        p->peer = nullptr;
        if (p->moov == m->moov)
            p->moov = nullptr; // shared tree: freed once, with m
        delete_one(p);
    }
    delete_one(m);
}

static uint32_t add_track(mp4_muxer *m, uint32_t handler, const char *name, uint32_t fourcc, uint32_t timescale,
                          uint32_t sample_duration, uint32_t reserved)
{
    if (!m || (m->flags & MP4_FLAG_READER) || m->next_track_id > MP4_MAX_TRACKS)
        return 0;
    try {
        m->tracks.emplace_back();
    } catch (...) {
        log_printf("%s: track realloc failed\n", "mp4_track_create");
        mp4_set_error(m, MP4_ERR_ALLOC);
        return 0;
    }
    Mp4Track &t = m->tracks.back();
    t.handler = handler;
    t.name = name;
    t.fourcc = fourcc;
    t.timescale = timescale;
    t.sample_duration = sample_duration;
    t.reserved = reserved;
    return m->next_track_id++;
}

// A track declared after the first sample gets its trak at once.
static void late_trak(mp4_muxer *m, uint32_t id)
{
    if (m->moov && !mp4_build_trak(m, m->moov, id))
        mp4_set_error(m, MP4_ERR_ALLOC);
}

uint32_t mp4_video_track_create(mp4_muxer *m, uint32_t fourcc, uint32_t timescale, uint32_t sample_duration,
                                uint32_t reserved, uint32_t width, uint32_t height, uint32_t avc_profile,
                                uint32_t avc_level)
{
    uint32_t id = add_track(m, FOURCC("vide"), "Video", fourcc, timescale, sample_duration, reserved);
    if (!id)
        return 0;
    Mp4Track &t = m->tracks[id - 1];
    t.width = width;
    t.height = height;
    m->avc_profile = avc_profile;
    m->avc_level = avc_level;
    if (m->moov && width && height)
        late_trak(m, id);
    return id;
}

uint32_t mp4_audio_track_create(mp4_muxer *m, uint32_t fourcc, uint32_t timescale, uint32_t sample_duration,
                                uint32_t reserved, uint32_t sample_rate, uint32_t channels)
{
    uint32_t id = add_track(m, FOURCC("soun"), "Audio", fourcc, timescale, sample_duration, reserved);
    if (!id)
        return 0;
    Mp4Track &t = m->tracks[id - 1];
    t.sample_rate = sample_rate;
    t.channels = channels;
    late_trak(m, id);
    return id;
}

uint32_t mp4_subpicture_track_create(mp4_muxer *m, uint32_t timescale, uint32_t sample_duration, uint32_t width,
                                     uint32_t height, const uint8_t *palette)
{
    uint32_t id = add_track(m, FOURCC("subp"), "SubPicture", FOURCC("mp4s"), timescale, sample_duration, 0);
    if (!id)
        return 0;
    Mp4Track &t = m->tracks[id - 1];
    t.width = width;
    t.height = height;
    if (palette) {
        memcpy(t.palette, palette, 64);
    } else {
        // Sixteen YCbCr entries (0, Y, Cr, Cb): black, white, greys, red, green, blue.
        static const uint8_t def[16][3] = {{16, 128, 128},  {235, 128, 128}, {128, 128, 128}, {180, 128, 128},
                                           {81, 240, 90},   {145, 34, 54},   {41, 110, 240},  {210, 146, 16},
                                           {170, 16, 166},  {106, 222, 202}, {16, 128, 128},  {235, 128, 128},
                                           {60, 128, 128},  {200, 128, 128}, {100, 128, 128}, {150, 128, 128}};
        for (int i = 0; i < 16; i++) {
            t.palette[4 * i] = 0;
            memcpy(t.palette + 4 * i + 1, def[i], 3);
        }
    }
    late_trak(m, id);
    return id;
}

void mp4_set_interleave(mp4_muxer *m, uint32_t ticks)
{
    if (m)
        m->interleave = ticks;
}

void mp4_set_file(mp4_muxer *m, FILE *file)
{
    if (!m)
        return;
    mp4_muxer *t = m->peer ? m->peer : m;
    if (file != t->file) {
        if (file && file == t->mirror_file) {
            // The mirror takes over (the main file's drive went): the two
            // trade places, so that the bytes still gathered reach it as the
            // main file's, and the outgoing file gets them as a mirror would.
            t->mirror_file = t->file;
            t->file = file;
        }
        mp4_io_flush(t);
    }
    t->file = file;
    if (file && (t->flags & MP4_FLAG_READER)) {
        // The input's size bounds every box that claims to run to its end.
        off_t here = ftello(file);
        if (here >= 0 && fseeko(file, 0, SEEK_END) == 0) {
            off_t end = ftello(file);
            t->in_end = end >= 0 ? (uint64_t)end : UINT64_MAX;
            fseeko(file, here, SEEK_SET);
        }
        t->pos = here >= 0 ? (uint64_t)here : 0;
    }
}

void mp4_set_mirror_file(mp4_muxer *m, FILE *file)
{
    if (!m)
        return;
    mp4_muxer *t = m->peer ? m->peer : m;
    if (file != t->mirror_file)
        mp4_io_flush(t); // what was gathered goes to the mirror it was written for
    t->mirror_file = file;
}

void mp4_set_max_size(mp4_muxer *m, uint64_t bytes)
{
    if (m)
        m->max_size = bytes;
}

void mp4_set_sample_callback(mp4_muxer *m, mp4_sample_cb cb, void *client)
{
    if (!m)
        return;
    m->sample_cb = cb;
    m->sample_client = client;
}

void mp4_set_verbose(mp4_muxer *m, int on)
{
    if (!m)
        return;
    mp4_muxer *t = m->peer ? m->peer : m;
    if (on)
        t->flags |= MP4_FLAG_DUMP;
    else
        t->flags &= (uint8_t)~MP4_FLAG_DUMP;
}

void mp4_set_moov_max_duration(mp4_muxer *m, uint32_t max_minutes, uint32_t interval_seconds)
{
    if (!m)
        return;
    log_printf("%s: max_minutes=%u interval_seconds=%u\n", "mp4_set_moov_max_duration", max_minutes,
               interval_seconds);
    m->moov_max_minutes = max_minutes;
    m->moov_reserve_asked = 0;
    m->moov_interval = max_minutes ? interval_seconds * 90000u : 0;
}

void mp4_set_moov_reserve(mp4_muxer *m, uint32_t bytes, uint32_t interval_seconds)
{
    if (!m)
        return;
    log_printf("%s: bytes=%u interval_seconds=%u\n", "mp4_set_moov_reserve", bytes, interval_seconds);
    m->moov_reserve_asked = bytes;
    // The minutes only say that the mode is on.
    m->moov_max_minutes = bytes ? 1 : 0;
    m->moov_interval = bytes ? interval_seconds * 90000u : 0;
}

uint64_t mp4_get_position(const mp4_muxer *m) { return m ? m->pos : 0; }

// Offset of the first picture data in a sample: what comes before it (SPS,
// PPS, SEI, MPEG-4 headers) is not stored.
size_t mp4_header_offset(const Mp4Track &t, const uint8_t *d, size_t n)
{
    std::span<const uint8_t> b(d, n);
    if (t.fourcc == FOURCC("avc1")) {
        size_t sc = annexb_start_code_length(b);
        if (n < 4 || !sc)
            return 0;
        if (n > sc && (d[sc] & 0x9F) == 1)
            return 0;
        for (size_t i = annexb_find_start_code(b, 0); i + 3 < n; i = annexb_find_start_code(b, i + 3)) {
            uint8_t h = d[i + 3] & 0x9F;
            if (h == 1 || h == 5)
                return (i > 0 && d[i - 1] == 0) ? i - 1 : i;
        }
        return n;
    }
    if (t.fourcc == FOURCC("mp4v")) {
        if (n < 4 || annexb_start_code_length(b) != 3 || d[3] != 0xB0)
            return 0;
        // The picture (VOP) code within the first 128 bytes.
        std::span<const uint8_t> head = b.first(std::min<size_t>(n, 128 + 3));
        for (size_t i = annexb_find_start_code(head, 0); i < 128 && i + 4 <= n;
             i = annexb_find_start_code(head, i + 3))
            if (d[i + 3] == 0xB6)
                return i;
        return 0;
    }
    if (t.fourcc == FOURCC("mp4a")) {
        if (n >= 2 && d[0] == 0xFF && (d[1] & 0xF0) == 0xF0)
            return (d[1] & 1) ? 7 : 9;
    }
    return 0;
}

// NAL units of an Annex B sample as (start, end) pairs in m->nal_scratch;
// returns the stored length (4-byte length field per unit).
static uint64_t split_nals(mp4_muxer *m, const uint8_t *p, size_t n)
{
    std::vector<size_t> &v = m->nal_scratch;
    v.clear();
    std::span<const uint8_t> b(p, n);
    size_t unit = 0;
    uint64_t stored = 0;
    for (size_t i = annexb_find_start_code(b, 0); i < n; i = annexb_find_start_code(b, unit)) {
        size_t sc_start = (i > unit && p[i - 1] == 0) ? i - 1 : i; // four-byte start code
        if (sc_start > unit) {
            v.push_back(unit);
            v.push_back(sc_start);
            stored += 4 + (sc_start - unit);
        }
        unit = i + 3;
    }
    if (n > unit) {
        v.push_back(unit);
        v.push_back(n);
        stored += 4 + (n - unit);
    }
    return stored;
}

static bool is_sync(const Mp4Track &t, const mp4_muxer *m, const uint8_t *p, size_t n)
{
    if (t.fourcc == FOURCC("avc1")) {
        if (m->nal_scratch.empty())
            return false;
        uint8_t type = p[m->nal_scratch[0]] & 0x1F;
        return type == 5 || type == 7;
    }
    if (t.fourcc == FOURCC("mp4v")) {
        // Past the headers (visual object sequence, visual object, video
        // object, video object layer) to the picture: an I-VOP is sync.
        std::span<const uint8_t> b(p, n);
        size_t i = 0;
        auto code = [&](size_t at) { return at + 4 <= n && annexb_start_code_length(b.subspan(at, 3)) == 3; };
        if (code(i) && p[i + 3] == 0xB0)
            i += 5;
        if (code(i) && p[i + 3] == 0xB5)
            i += 6;
        if (code(i) && p[i + 3] <= 0x1F)
            i += 4 - 1;
        if (code(i) && (p[i + 3] & 0xF0) == 0x20)
            i += 25;
        return code(i) && p[i + 3] == 0xB6 && i + 4 < n && (p[i + 4] >> 6) == 0;
    }
    return true;
}

// Appends a chunk offset; a table that crosses 4 GiB becomes co64.
static void add_chunk(mp4_muxer *m, Mp4Track &t, uint64_t offset)
{
    Mp4Box *stco = t.stco;
    if (offset > UINT32_MAX && stco->type == FOURCC("stco")) {
        Mp4Box *co64 = mp4_box_new(m, FOURCC("co64"));
        if (!co64)
            return;
        co64->cols = 1;
        co64->table = std::move(stco->table);
        Mp4Box *stbl = stco->parent;
        mp4_box_unlink(stco);
        mp4_box_free(stco);
        mp4_box_append(stbl, co64);
        t.stco = stco = co64;
    }
    stco->table.push_back(offset);
    t.chunk_count++;
}

// Inlined into the sample path, where it runs for every sample.
__attribute__((always_inline)) static inline void add_samples_to_chunk(Mp4Track &t, bool new_chunk, uint32_t count)
{
    std::vector<uint64_t> &s = t.stsc->table;
    size_t n = s.size() / 3;
    if (n == 0 || s[(n - 1) * 3] != t.chunk_count) {
        uint64_t spc = (!new_chunk && n) ? s[(n - 1) * 3 + 1] : 0;
        s.insert(s.end(), {t.chunk_count, spc, 1});
        n++;
    }
    s[(n - 1) * 3 + 1] += count;
    if (n >= 2 && s[(n - 1) * 3 + 1] == s[(n - 2) * 3 + 1])
        s.resize((n - 1) * 3);
}

static void flush_held(mp4_muxer *m, uint32_t id)
{
    Mp4Track &t = m->tracks[id - 1];
    // Copy the list: writing may not add to it (the data lies in ibuf), but
    // keep the loop independent of that.
    std::vector<Mp4Held> held;
    held.swap(t.held);
    for (const Mp4Held &h : held)
        mp4_write_track(m, id, m->ibuf.data() + h.offset, h.size, h.duration);
    held.clear();
    t.held.swap(held);
    bool any = false;
    for (const Mp4Track &o : m->tracks)
        any |= !o.held.empty();
    if (!any)
        m->ibuf.clear(); // keeps its room for the next run
}

static void hold_sample(mp4_muxer *m, uint32_t id, const uint8_t *data, size_t length, uint32_t duration)
{
    Mp4Track &t = m->tracks[id - 1];
    while (t.held_time >= m->iboundary) {
        flush_held(m, id);
        m->iboundary += m->interleave;
    }
    t.held_time += duration;
    try {
        if (m->ibuf.capacity() < m->ibuf.size() + length)
            m->ibuf.reserve(m->ibuf.size() + length + 65536);
    } catch (...) {
        log_printf("%s: failed to reallocate interleave buffer\n", "track_interleave");
        mp4_set_error(m, MP4_ERR_ALLOC);
        return;
    }
    try {
        t.held.push_back({m->ibuf.size(), (uint32_t)length, duration});
    } catch (...) {
        log_printf("%s: failed to reallocate fragment buffer\n", "track_interleave");
        mp4_set_error(m, MP4_ERR_ALLOC);
        return;
    }
    m->ibuf.insert(m->ibuf.end(), data, data + length); // within the room reserved
}

int mp4_open_mdat(mp4_muxer *m)
{
    Mp4Box *mdat = mp4_box_new(m, FOURCC("mdat"));
    if (!mdat)
        return -1;
    mp4_io_put32(m, 8);
    mp4_io_put32(m, (m->flags & MP4_FLAG_QT) ? FOURCC("wide") : FOURCC("free"));
    mp4_io_put32(m, 8);
    mp4_io_put32(m, FOURCC("mdat"));
    mdat->payload_offset = m->pos;
    mdat->size = 8;
    m->mdat = mdat;
    m->mdat_after_free = true;
    m->flags |= MP4_FLAG_NEW_CHUNK;
    return 0;
}

static int start_file(mp4_muxer *m)
{
    bool at_start = m->pos == 0;
    if (at_start)
        mp4_write_ftyp(m);
    m->moov = mp4_build_moov(m, false);
    if (!m->moov)
        return -1;
    if (at_start && m->moov_max_minutes)
        mp4_reserve_start(m);
    if (!m->mdat && mp4_open_mdat(m) != 0)
        return -1;
    return 0;
}

__attribute__((always_inline)) static inline void table_add(mp4_muxer *m, Mp4Track &t, uint64_t start,
                                                          uint64_t stored, uint32_t duration,
                             bool sync)
{
    t.mdhd->duration += duration;
    bool sowt = t.fourcc == FOURCC("sowt");
    uint32_t count = sowt ? duration : 1;
    uint32_t delta = sowt ? 1 : duration;
    std::vector<uint64_t> &stts = t.stts->table;
    if (stts.empty() || stts.back() != delta)
        stts.insert(stts.end(), {0, delta});
    stts[stts.size() - 2] += count;
    bool new_chunk = !t.has_chunk || start != t.last_end || (m->flags & MP4_FLAG_NEW_CHUNK);
    if (new_chunk) {
        add_chunk(m, t, start);
        t.has_chunk = true;
    }
    add_samples_to_chunk(t, new_chunk, count);
    if (t.stsz->sample_size)
        t.stsz->sample_count += count;
    else
        t.stsz->table.push_back(stored);
    t.stsz->sample_count = t.stsz->sample_size ? t.stsz->sample_count : (uint32_t)t.stsz->table.size();
    if (t.stss && sync)
        t.stss->table.push_back(t.stsz->sample_count);
    t.total_bytes += stored;
    t.last_end = start + stored;
    m->flags &= (uint8_t)~MP4_FLAG_NEW_CHUNK;
}

void mp4_table_add(mp4_muxer *m, Mp4Track &t, uint64_t start, uint64_t stored, uint32_t duration, bool sync)
{
    table_add(m, t, start, stored, duration, sync);
}

static void write_track(mp4_muxer *m, uint32_t id, const uint8_t *data, size_t length, uint32_t duration)
{
    if (!m)
        return;
    if (m->flags & MP4_FLAG_READER) {
        if (m->peer)
            mp4_write_track(m->peer, id, data, length, duration);
        return;
    }
    if (id == 0 || !data || id >= m->next_track_id)
        return;
    if (m->error == MP4_ERR_WRITE && !m->buf)
        return; // the drive failed: nothing more goes into this file
    Mp4Track &t = m->tracks[id - 1];
    if (m->buf) {
        mp4_stream_sample(m, t, data, length, duration);
        return;
    }
    if (!m->moov && start_file(m) != 0) {
        mp4_set_error(m, MP4_ERR_ALLOC);
        return;
    }
    if (!t.trak)
        return; // a track declared late without a picture size has no boxes
    bool in_ibuf = data >= m->ibuf.data() && data < m->ibuf.data() + m->ibuf.size();
    if (m->interleave && t.handler == FOURCC("soun") && !in_ibuf) {
        hold_sample(m, id, data, length, duration);
        return;
    }
    size_t offset = mp4_header_offset(t, data, length);
    if (t.handler == FOURCC("vide") && offset && offset < length && (m->sps.empty() || m->pps.empty()))
        mp4_set_parameter_data(m, data, offset);
    // A frame that stores nothing (headers only) passes its time on.
    duration += t.carry;
    t.carry = 0;
    if (length <= offset) {
        t.carry = duration;
        return;
    }
    const uint8_t *p = data + offset;
    size_t n = length - offset;
    bool avc = t.fourcc == FOURCC("avc1");
    uint64_t stored = avc ? split_nals(m, p, n) : n;
    if (m->max_size) {
        // A reserved moov already lies inside the file.
        uint64_t moov = mp4_reserve_active(m) ? 0 : mp4_box_measure(m, m->moov) +
                                                   (m->moov_overflowed ? mp4_journal_pending_bytes(m) : 0);
        if (m->pos + moov + stored + 1024 > m->max_size) {
            mp4_set_error(m, MP4_ERR_SIZE_LIMIT);
            t.carry = duration;
            return;
        }
    }
    uint64_t start = m->pos;
    if (avc) {
        const std::vector<size_t> &v = m->nal_scratch;
        for (size_t i = 0; i < v.size(); i += 2) {
            mp4_io_put32(m, (uint32_t)(v[i + 1] - v[i]));
            mp4_io_write(m, p + v[i], v[i + 1] - v[i]);
        }
    } else {
        mp4_io_write(m, p, n);
    }
    // Part of a failed sample may be on the drive; it is not in the tables,
    // and finalize trims the mdat to the samples that are.
    if (m->error == MP4_ERR_WRITE)
        return;
    bool sync = is_sync(t, m, p, n);
    table_add(m, t, start, stored, duration, sync);
    m->mdat->size += stored;
    mp4_journal_add(m, id, start, stored, duration, sync);
    if (t.handler == FOURCC("vide"))
        mp4_reserve_tick(m, duration);
    if (m->sample_cb) {
        mp4_io_flush(m);
        if (m->file)
            fflush(m->file);
        m->sample_cb(m->sample_client, start, t.mdhd->duration - duration, (uint32_t)stored,
                     t.stss ? (sync ? 1 : 0) : 2);
    }
}

void mp4_write_skip(mp4_muxer *m, const uint8_t *data, size_t n)
{
    if (!m || n == 0 || (m->flags & MP4_FLAG_READER))
        return;
    if (m->mdat) {
        // Inside the open mdat it would become part of the sample data.
        log_printf("%s: no skip box inside the mdat\n", "mp4_write_skip");
        return;
    }
    if (m->pos == 0 && !m->buf)
        mp4_write_ftyp(m); // the ftyp stays the first box of a file
    Mp4Box b;
    b.type = FOURCC("skip");
    b.size = n + 8;
    b.data = data;
    b.node_flags = 0;
    mp4_write_box(m, &b);
}

void mp4_flush_all_held(mp4_muxer *m)
{
    for (uint32_t id = 1; id < m->next_track_id; id++)
        if (!m->tracks[id - 1].held.empty())
            flush_held(m, id);
}

void mp4_write_track(mp4_muxer *m, uint32_t id, const uint8_t *data, size_t length, uint32_t duration)
{
    // Tables grow in std::vector: an allocation failure is the muxer's
    // error 2, never an exception leaving the library.
    try {
        write_track(m, id, data, length, duration);
    } catch (...) {
        mp4_set_error(m, MP4_ERR_ALLOC);
        
    }
}
