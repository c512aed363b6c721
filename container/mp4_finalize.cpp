// Ending an MP4 file: mp4_finalize writes the held audio, patches the `mdat`
// size and writes the `moov` behind the last sample.
//
// After a write failure (a full or failing drive) the file is rescued: the
// `moov` must fit into what the drive already holds, so the `mdat` is cut
// short far enough for it, the sample tables are trimmed to the samples that
// lie entirely inside the shortened `mdat`, and the main file and the mirror
// are truncated at the same point.  Called by the stream layer's muxer
// detach for recordings, and by the tests.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/log.h"
#include "container/mp4_internal.h"

#define FOURCC(s) MP4_FOURCC(s[0], s[1], s[2], s[3])

static int64_t file_length(FILE *f)
{
    if (!f)
        return -1;
    clearerr(f);
    fflush(f);
    clearerr(f);
    int fd = fileno(f);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0)
        return st.st_size;
    if (fseeko(f, 0, SEEK_END) != 0) {
        log_printf("fseeko SEEK_END\n");
        return -1;
    }
    off_t end = ftello(f);
    return end < 0 ? -1 : (int64_t)end;
}

static void truncate_file(FILE *f, uint64_t at)
{
    if (!f)
        return;
    fflush(f);
    int fd = fileno(f);
    if (fd >= 0 && ftruncate(fd, (off_t)at) != 0)
        log_printf("mp4: truncate to %llu failed\n", (unsigned long long)at);
}

struct TrimCount {
    uint64_t limit;
    uint32_t kept;
    bool stop;
};

static int count_inside(void *client, uint64_t offset, uint32_t size, uint32_t duration)
{
    TrimCount *c = (TrimCount *)client;
    if (c->stop || offset + size > c->limit) {
        c->stop = true;
        return -1;
    }
    c->kept++;
    return 0;
}

void mp4_trim_track(Mp4Track &t, uint32_t n)
{
    Mp4Box *stsz = t.stsz;
    for (Mp4Box *b : {t.stsz, t.stts, t.stss, t.stsc, t.stco})
        mp4_box_changed(b);
    if (stsz->sample_size)
        stsz->sample_count = std::min(stsz->sample_count, n);
    else if (stsz->table.size() > n) {
        stsz->table.resize(n);
        stsz->table_sum = 0;
        stsz->table_summed = 0;
    }
    uint32_t total = stsz->sample_size ? stsz->sample_count : (uint32_t)stsz->table.size();
    stsz->sample_count = total;
    // stts: keep `total` samples and recompute the media duration.
    std::vector<uint64_t> &stts = t.stts->table;
    uint64_t seen = 0, duration = 0;
    size_t keep = 0;
    for (size_t e = 0; e + 1 < stts.size() && seen < total; e += 2) {
        uint64_t take = std::min<uint64_t>(stts[e], total - seen);
        stts[e] = take;
        seen += take;
        duration += take * stts[e + 1];
        keep = e + 2;
    }
    stts.resize(keep);
    t.mdhd->duration = duration;
    if (t.stss) {
        std::vector<uint64_t> &ss = t.stss->table;
        ss.erase(std::remove_if(ss.begin(), ss.end(), [&](uint64_t v) { return v > total; }), ss.end());
    }
    // Chunks: walk the stsc runs until `total` samples are covered.
    std::vector<uint64_t> &sc = t.stsc->table;
    size_t runs = sc.size() / 3;
    uint64_t covered = 0, chunk = 0, last_spc = 0;
    size_t run = 0;
    while (covered < total && run < runs) {
        uint64_t next_first = run + 1 < runs ? sc[(run + 1) * 3] : UINT64_MAX;
        chunk = std::max<uint64_t>(chunk + 1, sc[run * 3]);
        uint64_t spc = sc[run * 3 + 1];
        last_spc = std::min<uint64_t>(spc, total - covered);
        covered += last_spc;
        if (chunk + 1 >= next_first)
            run++;
    }
    uint64_t chunks = total ? chunk : 0;
    if (t.stco->table.size() > chunks)
        t.stco->table.resize((size_t)chunks);
    std::vector<uint64_t> out;
    for (size_t r = 0; r < runs && chunks; r++)
        if (sc[r * 3] <= chunks)
            out.insert(out.end(), {sc[r * 3], sc[r * 3 + 1], 1});
    if (!out.empty() && out[out.size() - 2] != last_spc) {
        if (out[out.size() - 3] == chunks)
            out[out.size() - 2] = last_spc;
        else
            out.insert(out.end(), {chunks, last_spc, 1});
    }
    sc.swap(out);
    t.chunk_count = (uint32_t)chunks;
}

// Rescue after a failed write: returns 0 when the mdat now ends where the
// moov fits into the files as they are.
static int rescue(mp4_muxer *m)
{
    int64_t main_len = file_length(m->file);
    int64_t mirror_len = m->mirror_file ? file_length(m->mirror_file) : main_len;
    if (main_len < 0 || mirror_len < 0)
        return -1;
    uint64_t len = (uint64_t)std::min(main_len, mirror_len);
    // A reserved moov needs no room at the end.
    uint64_t moov = mp4_reserve_active(m) ? 0 : mp4_box_measure(m, m->moov) + 1024;
    uint64_t payload = m->mdat->payload_offset;
    uint64_t table_end = payload + (m->mdat->size - 8);
    if (len < payload + moov) {
        mp4_set_error(m, MP4_ERR_INPUT);
        return -1;
    }
    uint64_t end = std::min(table_end, len - moov);
    log_printf("mdat_size=%llu moov_size=%llu pos=%llu fpos=%llu\n", (unsigned long long)(m->mdat->size),
               (unsigned long long)moov, (unsigned long long)m->pos, (unsigned long long)len);
    for (Mp4Track &t : m->tracks) {
        if (!t.trak)
            continue;
        TrimCount c{end, 0, false};
        mp4_trak_for_each_sample(t.trak, &c, count_inside);
        mp4_trim_track(t, c.kept);
    }
    // The mdat ends behind the last sample that stays.
    uint64_t last = payload;
    for (Mp4Track &t : m->tracks) {
        if (!t.trak)
            continue;
        struct Last {
            uint64_t end;
        } l{payload};
        mp4_trak_for_each_sample(t.trak, &l, [](void *cl, uint64_t off, uint32_t size, uint32_t) {
            ((Last *)cl)->end = std::max(((Last *)cl)->end, off + size);
            return 0;
        });
        last = std::max(last, l.end);
    }
    m->mdat->size = last - payload + 8;
    clearerr(m->file);
    if (m->mirror_file)
        clearerr(m->mirror_file);
    m->error = 0; // re-armed below: the write failure stays the file's error
    int rc = mp4_io_seek(m, last);
    m->error = MP4_ERR_WRITE;
    return rc;
}

static void finalize(mp4_muxer *m)
{
    if (!m)
        return;
    if ((m->flags & MP4_FLAG_READER) || !m->moov) {
        if (m->flags & MP4_FLAG_READER) {
            if (m->peer)
                mp4_finalize(m->peer);
            return;
        }
        if (m->pos == 0)
            mp4_write_ftyp(m);
        mp4_write_init_moov(m);
        return;
    }
    mp4_flush_all_held(m);
    mp4_io_flush(m); // a drive failure shows now, before the rescue reads the files
    bool failed = m->error == MP4_ERR_WRITE;
    if (m->mdat) {
        if (failed && m->file && rescue(m) != 0)
            return;
        uint64_t end = m->mdat->payload_offset + m->mdat->size - 8;
        if (m->pos != end) {
            log_printf("inconsistent mdat size\n");
            log_printf("mdat_offset=%llu mdat_size=%llu pos=%llu\n", (unsigned long long)m->mdat->payload_offset,
                       (unsigned long long)m->mdat->size, (unsigned long long)m->pos);
            mp4_set_error(m, MP4_ERR_INPUT);
            return;
        }
        mp4_update_box_size(m, m->mdat);
        mp4_box_free(m->mdat);
        m->mdat = nullptr;
    }
    if (mp4_update_moov(m, true) != 0) {
        mp4_set_error(m, MP4_ERR_ALLOC);
        return;
    }
    // After a write failure the moov is written over the failed tail: the
    // stream errors are cleared first and error 8 stays the file's error.
    uint8_t saved = m->error;
    if (failed) {
        clearerr(m->file);
        m->error = 0;
    }
    if (!mp4_reserve_finish(m)) {
        mp4_box_measure(m, m->moov);
        mp4_rw_box(m, m->moov);
        mp4_reserve_retire(m);
    }
    if (failed && !m->error)
        m->error = saved;
    if (m->max_size && m->pos > m->max_size)
        log_printf("max file size exceeded %llx > %llx\n", (unsigned long long)m->pos,
                   (unsigned long long)m->max_size);
    mp4_io_flush(m);
    if (m->file)
        fflush(m->file);
    if (m->mirror_file)
        fflush(m->mirror_file);
    if (failed) {
        truncate_file(m->file, m->pos);
        truncate_file(m->mirror_file, m->pos);
    }
}

void mp4_finalize(mp4_muxer *m)
{
    // Tables grow in std::vector: an allocation failure is the muxer's
    // error 2, never an exception leaving the library.
    try {
        finalize(m);
    } catch (...) {
        mp4_set_error(m, MP4_ERR_ALLOC);
    }
}
