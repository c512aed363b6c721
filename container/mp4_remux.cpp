// Linked muxer pairs and file-level facilities: opening files, remuxing an
// MP4 file into the writer's layout (moov at the end), turning a fragmented
// MP4 back into a plain one, and a structural check of a file.
//
// A pair is a reader and a writer pointing at each other.  mp4_set_file and
// mp4_set_mirror_file on one end set the other end's file; mp4_open_file
// opens the handle's own end (a reader "rb", a writer "w+b").  So a remuxer
// (writer handle) opens its output and is given its input; a defragmenter
// (reader handle) opens its input and is given its output.  Nothing in the
// appliance calls these; they serve tools and tests.  Input files are
// untrusted: every sample is checked against the input's size before it is
// read, and copied samples are bounded by the box parser's limits.
#include <algorithm>
#include <cstring>

#include "core/log.h"
#include "container/mp4_internal.h"

// Builds a four-character code from the first four characters of a string literal, such as
// FOURCC("mdat").
#define FOURCC(s) MP4_FOURCC(s[0], s[1], s[2], s[3])

// Largest single sample copied (a 4K key frame is far below this).
#define MP4_MAX_COPY_SAMPLE (64u << 20)
// Bound on the mdat boxes kept in one fragment's chain (one more than this) and on those
// defrag_sample scans for a size match; passing it in the scan sets MP4_ERR_REMUX.
#define MP4_MAX_MDAT_SEARCH 500
// Most samples one remux or defragment run lists: nine hours of 30 fps video.
#define MP4_MAX_PENDING (1u << 20)

// Opens the handle's own end and attaches the stream to it; returns nullptr on null arguments or
// when fopen fails, the latter also setting MP4_ERR_OPEN.
FILE *mp4_open_file(mp4_muxer *m, const char *path)
{
    if (!m || !path)
        return nullptr;
    bool reader = m->flags & MP4_FLAG_READER;
    FILE *f = fopen(path, reader ? "rb" : "w+b");
    if (!f) {
        mp4_set_error(m, MP4_ERR_OPEN);
        return nullptr;
    }
    mp4_muxer *peer = m->peer;
    // mp4_set_file on a linked handle sets the peer's file, so the link is cut for the call and
    // restored after it.
    m->peer = nullptr; // set this end, not the other
    mp4_set_file(m, f);
    m->peer = peer;
    // Marks the stream as this muxer's own.
    m->owns_file = true;
    return f;
}

// Creates a writer and a reader linked through peer and returns one end; when either creation
// fails, both results are passed to mp4_delete and nullptr is returned.
static mp4_muxer *make_pair(bool reader_handle)
{
    mp4_muxer *w = mp4_create();
    mp4_muxer *r = mp4_create_reader();
    if (!w || !r) {
        mp4_delete(w);
        mp4_delete(r);
        return nullptr;
    }
    w->peer = r;
    r->peer = w;
    return reader_handle ? r : w;
}

mp4_muxer *mp4_create_remuxer(void) { return make_pair(false); }

mp4_muxer *mp4_create_defragmenter(void)
{
    mp4_muxer *r = make_pair(true);
    if (r)
        r->flags |= MP4_FLAG_DEFRAG;
    return r;
}

// ---- copying samples -----------------------------------------------------

struct CopySample {
    uint64_t offset;
    uint32_t size, duration;
    // Decode time in the track's own timescale ticks from the track start; only remux_file's sort
    // reads it.
    uint64_t time;
    // Also the index into remux_file's timescales and length_sizes vectors, whose slot 0 is
    // unused.
    uint32_t track; // writer track id
    bool sync;
};

// Writes one sample as it stands in the source file (NAL units already
// length-prefixed, AAC without ADTS) into the writer's mdat and tables.
static void write_raw(mp4_muxer *w, uint32_t id, const uint8_t *p, size_t n, uint32_t duration, bool sync)
{
    Mp4Track &t = w->tracks[id - 1];
    // The first sample lays out the file: ftyp when nothing is written yet, a moov built in
    // memory, an 8-byte free box, then an 8-byte mdat header whose payload starts at the current
    // position.
    if (!w->moov) {
        if (w->pos == 0)
            mp4_write_ftyp(w);
        w->moov = mp4_build_moov(w, false);
        if (!w->moov)
            return;
        mp4_io_put32(w, 8);
        mp4_io_put32(w, FOURCC("free"));
        w->mdat = mp4_box_new(w, FOURCC("mdat"));
        if (!w->mdat)
            return;
        mp4_io_put32(w, 8);
        mp4_io_put32(w, FOURCC("mdat"));
        w->mdat->payload_offset = w->pos;
        w->mdat_after_free = true;
    }
    uint64_t start = w->pos;
    mp4_io_write(w, p, n);
    // The track's media duration grows by each sample's duration.
    t.mdhd->duration += duration;
    std::vector<uint64_t> &stts = t.stts->table;
    // stts is kept flat as count/delta pairs: durations 3000, 3000, 1500 give {2, 3000, 1, 1500}.
    if (stts.empty() || stts.back() != duration)
        stts.insert(stts.end(), {0, duration});
    stts[stts.size() - 2]++;
    // A sample opens a new chunk unless it starts exactly where this track's previous sample
    // ended, so interleaving with another track starts a chunk.
    bool new_chunk = !t.has_chunk || start != t.last_end;
    if (new_chunk) {
        t.stco->table.push_back(start);
        t.chunk_count++;
        t.has_chunk = true;
        // Once a chunk offset passes 32 bits, the box is retyped from stco to co64.
        if (start > UINT32_MAX && t.stco->type == FOURCC("stco"))
            t.stco->type = FOURCC("co64");
    }
    std::vector<uint64_t> &sc = t.stsc->table;
    size_t runs = sc.size() / 3;
    // stsc is kept flat as first-chunk/samples-per-chunk/1 triples, and a run equal to the one
    // before is dropped. With one sample each in chunks 1 and 2 it reads {1,1,1}; a second sample
    // in chunk 2 re-adds {2,1,1} and counts it up to {2,2,1}.
    if (!runs || sc[(runs - 1) * 3] != t.chunk_count) {
        sc.insert(sc.end(), {t.chunk_count, new_chunk || !runs ? 0 : sc[(runs - 1) * 3 + 1], 1});
        runs++;
    }
    sc[(runs - 1) * 3 + 1]++;
    if (runs >= 2 && sc[(runs - 1) * 3 + 1] == sc[(runs - 2) * 3 + 1])
        sc.resize((runs - 1) * 3);
    t.stsz->table.push_back(n);
    t.stsz->sample_count = (uint32_t)t.stsz->table.size();
    // Sync samples are listed by their 1-based number, which equals the new stsz count.
    if (t.stss && sync)
        t.stss->table.push_back(t.stsz->sample_count);
    t.last_end = start + n;
    w->mdat->size += n;
}

// Declares in the writer a track like the reader's trak; 0 when unsupported.
static uint32_t declare_track(mp4_muxer *w, const Mp4Box *trak)
{
    Mp4Box *hdlr = mp4_box_find_path(trak, "mdia/hdlr");
    Mp4Box *mdhd = mp4_box_find_path(trak, "mdia/mdhd");
    Mp4Box *stsd = mp4_box_find_path(trak, "mdia/minf/stbl/stsd");
    Mp4Box *stts = mp4_box_find_path(trak, "mdia/minf/stbl/stts");
    Mp4Box *e = stsd ? stsd->first_child : nullptr;
    if (!hdlr || !mdhd || !e)
        return 0;
    // The writer's default sample delta is the delta of the source's first stts entry, or 0 when
    // stts is missing or empty.
    uint32_t delta = stts && stts->entries() ? (uint32_t)stts->cell(0, 1) : 0;
    if (hdlr->handler_type == FOURCC("vide")) {
        Mp4Box *avcc = mp4_box_find(e, FOURCC("avcC"));
        Mp4Box *esds = mp4_box_find(e, FOURCC("esds"));
        uint32_t id = mp4_video_track_create(w, e->type, mdhd->timescale, delta, 0, e->width, e->height,
                                             avcc ? avcc->avc_profile : 0, avcc ? avcc->avc_level : 0);
        // Only the first SPS and PPS of avcC are passed to the writer; for mp4v the esds
        // decoder-specific info goes into w->sps instead.
        if (id && avcc && !avcc->sps.empty() && !avcc->pps.empty()) {
            w->sps = avcc->sps[0];
            w->pps = avcc->pps[0];
        } else if (id && esds && e->type == FOURCC("mp4v")) {
            w->sps = esds->desc.dsi;
        }
        return id;
    }
    if (hdlr->handler_type == FOURCC("soun")) {
        uint32_t channels = e->channelcount;
        Mp4Box *esds = mp4_box_find(e, FOURCC("esds"));
        // In the AAC decoder-specific info, bits 6..3 of the second byte hold the channel
        // configuration: 0x12 0x10 gives (0x10 >> 3) & 15 = 2.
        if (esds && esds->desc.dsi.size() >= 2)
            channels = (esds->desc.dsi[1] >> 3) & 15;
        // The sample entry's rate is 16.16 fixed point, so 48000 << 16 becomes 48000.
        return mp4_audio_track_create(w, e->type, mdhd->timescale, delta, 0, e->samplerate >> 16, channels);
    }
    char t[5];
    log_printf("unknown handler type: %s\n", mp4_fourcc_text(hdlr->handler_type, t));
    return 0;
}

// Reads a sample of the source into buf; NAL lengths other than 4 bytes are
// widened so that the writer's avcC (4-byte lengths) describes them.
static bool read_sample(mp4_muxer *r, const CopySample &s, unsigned length_size, std::vector<uint8_t> &buf)
{
    // in_end of UINT64_MAX means the input length is unknown and only the size bound applies.
    if (s.size > MP4_MAX_COPY_SAMPLE || (r->in_end != UINT64_MAX && s.offset + s.size > r->in_end)) {
        log_printf("danger! mux offset %llu is invalid, pos=%llu\n", (unsigned long long)s.offset,
                   (unsigned long long)r->pos);
        return false;
    }
    std::vector<uint8_t> raw(s.size);
    // Clears the need-data flag before the seek and read.
    r->flags &= (uint8_t)~MP4_FLAG_NEED_DATA;
    if (mp4_io_seek(r, s.offset) != 0 || mp4_io_read(r, raw.data(), s.size) != s.size)
        return false;
    // Length size 0 marks a track without avcC, whose samples are copied unchanged, as are 4-byte
    // lengths.
    if (length_size == 4 || length_size == 0) {
        buf.swap(raw);
        return true;
    }
    buf.clear();
    size_t i = 0;
    // With 2-byte lengths, 00 05 followed by five bytes becomes 00 00 00 05 and the same five
    // bytes; trailing bytes shorter than a length field are dropped.
    while (i + length_size <= raw.size()) {
        uint32_t n = 0;
        for (unsigned k = 0; k < length_size; k++)
            n = n << 8 | raw[i + k];
        i += length_size;
        // A NAL length running past the sample fails the whole sample.
        if (n > raw.size() - i)
            return false;
        uint8_t l[4];
        bytes_wb32(l, n);
        buf.insert(buf.end(), l, l + 4);
        buf.insert(buf.end(), raw.begin() + (ptrdiff_t)i, raw.begin() + (ptrdiff_t)(i + n));
        i += n;
    }
    return true;
}

// Per-track state for collect_one: destination list, writer track id, running decode time, the
// source stss (null when all samples are sync), the 1-based number of the current sample and a
// cursor into stss.
struct Collect {
    std::vector<CopySample> *out;
    uint32_t track;
    uint64_t time;
    const Mp4Box *stss;
    uint32_t number;
    size_t ss;
};

static int collect_one(void *client, uint64_t offset, uint32_t size, uint32_t duration)
{
    Collect *c = (Collect *)client;
    c->number++;
    bool sync = true;
    if (c->stss) {
        // Sample numbers only grow, so the stss cursor only moves forward.
        while (c->ss < c->stss->entries() && c->stss->cell(c->ss, 0) < c->number)
            c->ss++;
        sync = c->ss < c->stss->entries() && c->stss->cell(c->ss, 0) == c->number;
    }
    c->out->push_back({offset, size, duration, c->time, c->track, sync});
    c->time += duration;
    return c->out->size() >= MP4_MAX_PENDING ? -1 : 0; // a bound for hostile tables
}

static int remux_file(mp4_muxer *r, mp4_muxer *w)
{
    // The reader flag is set before loading so that the handle parses its file as input.
    r->flags |= MP4_FLAG_READER;
    mp4_reader_load(r); // a file without video is still copied
    if (!r->moov)
        return -1;
    std::vector<CopySample> samples;
    // Both vectors are indexed by writer track id, which starts at 1, so slot 0 is a placeholder.
    std::vector<uint32_t> timescales(1, 0);
    std::vector<unsigned> length_sizes(1, 0);
    for (Mp4Box *trak = r->moov->first_child; trak; trak = trak->next_sibling) {
        if (trak->type != FOURCC("trak"))
            continue;
        uint32_t id = declare_track(w, trak);
        if (!id)
            continue;
        Mp4Box *stsd = mp4_box_find_path(trak, "mdia/minf/stbl/stsd");
        Mp4Box *avcc = stsd && stsd->first_child ? mp4_box_find(stsd->first_child, FOURCC("avcC")) : nullptr;
        timescales.push_back(w->tracks[id - 1].timescale);
        // avcC keeps length size minus one; 0 marks a track without avcC.
        length_sizes.push_back(avcc ? avcc->length_size + 1u : 0u);
        Collect c{&samples, id, 0, mp4_box_find_path(trak, "mdia/minf/stbl/stss"), 0, 0};
        mp4_trak_for_each_sample(trak, &c, collect_one);
    }
    // Decode order across tracks: by time in seconds, then by track.
    std::stable_sort(samples.begin(), samples.end(), [&](const CopySample &a, const CopySample &b) {
        // Compares a.time / ts[a] with b.time / ts[b] by cross-multiplying in 128 bits: 3000 ticks
        // at 90000 against 1024 at 48000 gives 144000000 and 92160000, so b sorts first.
        unsigned __int128 ta = (unsigned __int128)a.time * timescales[b.track];
        unsigned __int128 tb = (unsigned __int128)b.time * timescales[a.track];
        return ta < tb;
    });
    std::vector<uint8_t> buf;
    for (const CopySample &s : samples) {
        // A sample that fails its bounds check or read is left out and the copy goes on.
        if (!read_sample(r, s, length_sizes[s.track], buf))
            continue;
        write_raw(w, s.track, buf.data(), buf.size(), s.duration, s.sync);
    }
    return 0;
}

// ---- defragmenting -------------------------------------------------------

struct FragSample {
    uint64_t offset;
    uint32_t size, duration, track;
    bool sync;
};

// True when [offset, offset + size) lies inside one of the fragment's mdat boxes.
static bool in_chain(const mp4_muxer *r, uint64_t offset, uint32_t size)
{
    for (const Mp4Box *b : r->mdat_chain) {
        // Payload start minus header size is the box start, so this is the box end.
        uint64_t end = b->payload_offset - b->header_size + b->size;
        if (offset >= b->payload_offset && offset <= end && size <= end - offset)
            return true;
    }
    return false;
}

static int defrag_sample(mp4_muxer *r, uint64_t pos, uint32_t size)
{
    // Default defrag_cb: returns the sample size when the sample lies in a chained mdat; otherwise
    // finds an mdat whose payload is exactly that size and remaps from there, returning -1 when
    // none does.
    if (in_chain(r, pos, size))
        return (int)size;
    log_printf("%s: failed to find a MDAT containing referenced track data at offset %llu len=%u\n",
               "defrag_callback", (unsigned long long)pos, size);
    size_t searched = 0;
    for (const Mp4Box *b : r->mdat_chain) {
        if (++searched > MP4_MAX_MDAT_SEARCH) {
            mp4_set_error(r, MP4_ERR_REMUX);
            return -1;
        }
        if (b->size - b->header_size == size) {
            // buffer_adjust stays on the reader and shifts every later sample: position 1000
            // against a payload at 1200 gives +200.
            r->buffer_adjust = (int64_t)b->payload_offset - (int64_t)pos;
            log_printf("%s: buffer_adjust is %d\n", "defrag_callback", (int)r->buffer_adjust);
            return (int)size;
        }
    }
    return -1;
}

static void collect_moof(mp4_muxer *r, Mp4Box *moof, uint64_t moof_start, const std::vector<uint32_t> &map,
                         std::vector<FragSample> &out)
{
    // trex boxes in the moov's mvex give per-track defaults that tfhd flags 0x8, 0x10 and 0x20
    // replace.
    Mp4Box *mvex = mp4_box_find(r->moov, FOURCC("mvex"));
    for (Mp4Box *traf = moof->first_child; traf; traf = traf->next_sibling) {
        Mp4Box *tfhd = traf->type == FOURCC("traf") ? mp4_box_find(traf, FOURCC("tfhd")) : nullptr;
        if (!tfhd)
            continue;
        size_t index = 0;
        // Finds the reader track named by the tfhd; a track absent from the moov, or one
        // declare_track refused (map entry 0), is skipped.
        for (; index < r->tracks.size(); index++)
            if (r->tracks[index].track_id == tfhd->track_id)
                break;
        if (index >= r->tracks.size() || !map[index])
            continue;
        uint32_t def_dur = 0, def_size = 0, def_flags = 0;
        for (Mp4Box *trex = mvex ? mvex->first_child : nullptr; trex; trex = trex->next_sibling)
            if (trex->type == FOURCC("trex") && trex->track_id == tfhd->track_id) {
                def_dur = trex->sample_count;
                def_size = trex->sample_size;
                def_flags = trex->first_sample_flags;
            }
        if (tfhd->flags & 8)
            def_dur = tfhd->sample_count;
        if (tfhd->flags & 0x10)
            def_size = tfhd->sample_size;
        if (tfhd->flags & 0x20)
            def_flags = tfhd->first_sample_flags;
        // With tfhd flag 1 the base comes from the tfhd, otherwise it is the start of this moof.
        uint64_t base = (tfhd->flags & 1) ? tfhd->duration : moof_start;
        uint64_t next = base;
        for (Mp4Box *trun = traf->first_child; trun; trun = trun->next_sibling) {
            if (trun->type != FOURCC("trun"))
                continue;
            // trun flag 1 gives a signed offset from the base; without it the run continues where
            // the previous run's samples ended.
            uint64_t pos = (trun->flags & 1) ? base + (int64_t)trun->data_offset : next;
            // Per-sample cells are used only when the parsed table has one row per sample;
            // otherwise every sample takes the defaults.
            bool table = trun->entries() == trun->sample_count;
            for (size_t e = 0; e < trun->sample_count; e++) {
                uint32_t dur = table && (trun->flags & 0x100) ? (uint32_t)trun->cell(e, 0) : def_dur;
                uint32_t size = table && (trun->flags & 0x200) ? (uint32_t)trun->cell(e, 1) : def_size;
                uint32_t fl = table && (trun->flags & 0x400) ? (uint32_t)trun->cell(e, 2)
                              : (e == 0 && (trun->flags & 4)) ? trun->first_sample_flags
                                                             : def_flags;
                // Samples are data of this file: one that starts beyond the
                // input ends the run (a count of billions costs nothing).
                if (r->in_end != UINT64_MAX && (pos >= r->in_end || size > r->in_end - pos))
                    break;
                if (out.size() >= MP4_MAX_PENDING)
                    break;
                // A sample is sync when the non-sync bit 0x10000 of its flags is clear.
                out.push_back({pos, size, dur, map[index], !(fl & 0x10000)});
                pos += size;
            }
            next = pos;
        }
    }
}

static int defrag_file(mp4_muxer *r, mp4_muxer *w)
{
    std::vector<uint32_t> map;
    std::vector<unsigned> length_sizes;
    std::vector<FragSample> pending;
    std::vector<uint8_t> buf;
    // Writes the pending samples that lie in the current mdat chain and keeps the rest; at the end
    // every pending sample is tried through defrag_cb.
    auto flush = [&](bool at_end) {
        std::vector<FragSample> keep;
        for (const FragSample &s : pending) {
            if (!at_end && !in_chain(r, s.offset, s.size)) {
                keep.push_back(s);
                continue;
            }
            // The callback may remap the sample or report it missing with a negative size, which
            // drops it; the size it returns replaces the trun's.
            int size = r->defrag_cb ? r->defrag_cb(r, s.offset, s.size) : (int)s.size;
            if (size < 0)
                continue;
            if ((uint32_t)size != s.size)
                log_printf("WARNING: TRUN sample[%d] size %u should be %u\n", 0, s.size, (unsigned)size);
            // buffer_adjust from defrag_sample is added here; the time field is not needed because
            // samples are written in file order.
            CopySample c{(uint64_t)((int64_t)s.offset + r->buffer_adjust), (uint32_t)size, s.duration, 0, s.track,
                         s.sync};
            unsigned ls = s.track < length_sizes.size() ? length_sizes[s.track] : 0;
            if (read_sample(r, c, ls, buf))
                write_raw(w, s.track, buf.data(), buf.size(), s.duration, s.sync);
        }
        pending.swap(keep);
    };
    // Indexed by writer track id, up to MP4_MAX_TRACKS.
    length_sizes.assign(MP4_MAX_TRACKS + 1, 0);
    while (!r->error) {
        uint64_t start = r->pos;
        Mp4Box *b = mp4_rw_box(r, nullptr);
        if (!b)
            break;
        // Only the first moov is used: its tracks are declared in the writer and map records the
        // writer id of each reader track, 0 when refused.
        if (b->type == FOURCC("moov") && !r->moov) {
            r->moov = b;
            if (mp4_reader_init_tracks(r) != 0)
                break;
            for (Mp4Track &t : r->tracks) {
                uint32_t id = declare_track(w, t.trak);
                map.push_back(id);
                Mp4Box *stsd = mp4_box_find_path(t.trak, "mdia/minf/stbl/stsd");
                Mp4Box *avcc = stsd && stsd->first_child ? mp4_box_find(stsd->first_child, FOURCC("avcC")) : nullptr;
                if (id)
                    length_sizes[id] = avcc ? avcc->length_size + 1u : 0u;
            }
            continue;
        }
        // Each moof drops the previous fragment's mdats before its samples are listed.
        if (b->type == FOURCC("moof") && r->moov) {
            for (Mp4Box *old : r->mdat_chain) // a new fragment: its own mdat follows
                mp4_box_free(old);
            r->mdat_chain.clear();
            collect_moof(r, b, start, map, pending);
        } else if (b->type == FOURCC("mdat")) {
            // Adding an mdat lets the pending samples that now lie inside it be written at once.
            if (r->mdat_chain.size() < MP4_MAX_MDAT_SEARCH + 1) {
                r->mdat_chain.push_back(b);
                flush(false);
            }
            continue; // freed with the reader
        }
        mp4_box_free(b);
    }
    // Samples still pending after the last box go through defrag_cb, which may remap them.
    if (!pending.empty())
        flush(true);
    return r->moov ? 0 : -1;
}

static int remux(mp4_muxer *m)
{
    // The handle and its peer must be one reader and one writer.
    if (!m || !m->peer || !!(m->flags & MP4_FLAG_READER) == !!(m->peer->flags & MP4_FLAG_READER)) {
        log_printf("%s: not a remuxable handle\n", "mp4_remux");
        return -1;
    }
    mp4_muxer *r = (m->flags & MP4_FLAG_READER) ? m : m->peer;
    mp4_muxer *w = r->peer;
    // Defragmenter handles install defrag_sample as the callback that locates each sample.
    if (r->flags & MP4_FLAG_DEFRAG) {
        r->defrag_cb = defrag_sample;
        return defrag_file(r, w);
    }
    return remux_file(r, w);
}

// ---- file check ----------------------------------------------------------

bool mp4_trak_complete(const Mp4Box *trak)
{
    Mp4Box *tkhd = mp4_box_find(trak, FOURCC("tkhd"));
    Mp4Box *stbl = mp4_box_find_path(trak, "mdia/minf/stbl");
    Mp4Box *stts = mp4_box_find(stbl, FOURCC("stts"));
    // A trak counts as complete with a nonzero track id, mdhd, hdlr, stsd, a non-empty stts, stsc,
    // stsz, and stco or co64.
    return tkhd && tkhd->track_id && mp4_box_find_path(trak, "mdia/mdhd") && mp4_box_find_path(trak, "mdia/hdlr") &&
           mp4_box_find(stbl, FOURCC("stsd")) && stts && stts->entries() && mp4_box_find(stbl, FOURCC("stsc")) &&
           mp4_box_find(stbl, FOURCC("stsz")) &&
           (mp4_box_find(stbl, FOURCC("stco")) || mp4_box_find(stbl, FOURCC("co64")));
}

// Returns -1 when there is no reader end with an input or the file does not begin with ftyp, 1
// when it does but no complete trak is found in the first moov, and 0 otherwise.
int mp4_check_file(mp4_muxer *m)
{
    if (!m)
        return -1;
    mp4_muxer *r = (m->flags & MP4_FLAG_READER) ? m : m->peer;
    if (!r || !(r->flags & MP4_FLAG_READER) || (!r->file && !r->buf))
        return -1;
    // Position and error state are saved so the check leaves the reader as it found it.
    uint64_t back = r->pos;
    uint8_t saved_error = r->error;
    int result = -1;
    Mp4Box *moov = nullptr;
    if (mp4_io_seek(r, 0) == 0) {
        Mp4Box *ftyp = mp4_rw_box(r, nullptr);
        if (ftyp && ftyp->type == FOURCC("ftyp")) {
            result = 1;
            while (!r->error) {
                Mp4Box *b = mp4_rw_box(r, nullptr);
                if (!b)
                    break;
                if (b->type == FOURCC("moov")) {
                    moov = b;
                    break;
                }
                mp4_box_free(b);
            }
        }
        mp4_box_free(ftyp);
    }
    // Only the first moov is examined; one complete trak is enough for 0.
    for (Mp4Box *t = moov ? moov->first_child : nullptr; t; t = t->next_sibling)
        if (t->type == FOURCC("trak") && mp4_trak_complete(t))
            result = 0;
    mp4_box_free(moov);
    r->error = saved_error;
    // Errors and need-data raised by the check are cleared before the old position is restored.
    r->flags &= (uint8_t)~MP4_FLAG_NEED_DATA;
    mp4_io_seek(r, back);
    return result;
}

int mp4_remux(mp4_muxer *m)
{
    // Tables grow in std::vector: an allocation failure is the muxer's
    // error 2, never an exception leaving the library.
    try {
        return remux(m);
    } catch (...) {
        mp4_set_error(m, MP4_ERR_ALLOC);
        return -1;
    }
}
