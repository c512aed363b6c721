// The MP4 reader: loads the `moov` of a file and walks the sample tables of
// its video and sound tracks, handing each sample's offset, time, size and
// sync flag to the sample callback (the playback thread reads the bytes
// itself).  Forward play, reverse play and seeking to the key frame at or
// before a time; getters for the decoder set-up.
//
// The file is untrusted (a USB drive): every table index is checked before
// use, a constant-size `stsz` has no entry array, the number of tracks is
// bounded, tracks with different timescales are compared by time, and a
// sample that does not lie inside the `mdat` gets no callback.
#include <algorithm>
#include <cstring>

#include "core/log.h"
#include "container/mp4_internal.h"

// Reads an MP4 file's boxes once, keeps the moov and the last mdat, and builds one Mp4Track per
// trak, up to MP4_MAX_TRACKS, with pointers into its sample tables. Each Mp4Track holds a cursor
// made of the sample number, stts run and position, stsc run, chunk, sample in chunk, byte offset,
// stss index and time. step_forward and step_back move that cursor by one sample, and seek_track
// rebuilds it from the start of the tables. mp4_play, mp4_play_reverse and mp4_seek load through
// mp4_reader_load, then keep the sound cursor beside the video cursor in time. The getters read
// the moov for decoder set-up, and mp4_trak_for_each_sample walks one trak's tables without any
// cursor.
#define FOURCC(s) MP4_FOURCC(s[0], s[1], s[2], s[3])

// Most sound samples one play call may hand out before the video sample:
// far above any real interleave, it keeps a table of zero deltas from
// spinning through millions of samples in one call.
#define MP4_MAX_SOUND_STEPS 65536

// Rejects a null muxer or one without MP4_FLAG_READER, logging the caller's name fn.
static bool is_reader(mp4_muxer *m, const char *fn)
{
    if (m && (m->flags & MP4_FLAG_READER))
        return true;
    log_printf("%s: not a reader muxer\n", fn);
    return false;
}

// Takes the first child of stsd as the track's sample entry, and gives null when stsd is not
// found.
static Mp4Box *sample_entry(const Mp4Box *trak)
{
    Mp4Box *stsd = mp4_box_find_path(trak, "mdia/minf/stbl/stsd");
    return stsd ? stsd->first_child : nullptr;
}

// Size of sample `index` of a track whose stsz is given.  Constant-size
// tables have no entries; a version-1 sound entry counts PCM frames.
static uint32_t sample_size_of(const Mp4Box *stsz, const Mp4Box *entry, uint32_t index)
{
    // With sample_size 1, a version-1 entry with bytes_per_frame 4 gives 4 per sample; any other
    // nonzero sample_size is returned as is. With sample_size 0 the per-sample table is read, and
    // an index past its end yields 0 instead of reading out of range.
    if (stsz->sample_size) {
        if (stsz->sample_size == 1 && entry && entry->entry_version == 1 && entry->bytes_per_frame)
            return entry->bytes_per_frame;
        return stsz->sample_size;
    }
    return index < stsz->table.size() ? (uint32_t)stsz->table[index] : 0;
}

// Gives the number of samples a cursor may visit; for a per-sample table this is the smaller of
// the declared count and the entries actually held.
static uint32_t sample_count_of(const Mp4Box *stsz, uint64_t in_end)
{
    if (!stsz)
        return 0;
    if (stsz->sample_size == 0)
        return (uint32_t)std::min<size_t>(stsz->sample_count, stsz->table.size());
    // Constant size: the count cannot exceed what the input could hold.
    uint64_t most = in_end == UINT64_MAX ? UINT32_MAX : in_end / stsz->sample_size;
    // Example: in_end 1,000,000 with sample_size 4000 caps a declared count of 10 million at 250;
    // in_end UINT64_MAX puts the cap at UINT32_MAX.
    return (uint32_t)std::min<uint64_t>(stsz->sample_count, most);
}

// A missing table stays null, and the cursor functions refuse to step a track that lacks stts,
// stsz, stsc or the chunk table; stss is optional.
void mp4_track_bind_tables(Mp4Track &t)
{
    Mp4Box *stbl = mp4_box_find_path(t.trak, "mdia/minf/stbl");
    t.stts = mp4_box_find(stbl, FOURCC("stts"));
    t.stsz = mp4_box_find(stbl, FOURCC("stsz"));
    t.stsc = mp4_box_find(stbl, FOURCC("stsc"));
    t.stss = mp4_box_find(stbl, FOURCC("stss"));
    t.stco = mp4_box_find(stbl, FOURCC("stco"));
    if (!t.stco)
        t.stco = mp4_box_find(stbl, FOURCC("co64"));
}

// Rebuilds m->tracks from the traks of moov in file order, so a track's index is its position.
// m->video and m->sound end on the last vide and soun track found. Returns -1 only when mvhd is
// missing.
int mp4_reader_init_tracks(mp4_muxer *m)
{
    Mp4Box *mvhd = mp4_box_find(m->moov, FOURCC("mvhd"));
    if (!mvhd) {
        log_printf("%s: failed to find mvhd\n", "init_timestamps");
        return -1;
    }
    m->next_track_id = mvhd->next_track_id;
    m->tracks.clear();
    m->video = m->sound = -1;
    for (Mp4Box *trak = m->moov->first_child; trak; trak = trak->next_sibling) {
        if (trak->type != FOURCC("trak"))
            continue;
        if (m->tracks.size() >= MP4_MAX_TRACKS)
            break; // more traks than any recording has: the rest is ignored
        m->tracks.emplace_back();
        Mp4Track &t = m->tracks.back();
        t.trak = trak;
        Mp4Box *tkhd = mp4_box_find(trak, FOURCC("tkhd"));
        Mp4Box *mdhd = mp4_box_find_path(trak, "mdia/mdhd");
        Mp4Box *hdlr = mp4_box_find_path(trak, "mdia/hdlr");
        t.track_id = tkhd ? tkhd->track_id : 0;
        t.timescale = mdhd ? mdhd->timescale : 0;
        t.handler = hdlr ? hdlr->handler_type : 0;
        Mp4Box *entry = sample_entry(trak);
        t.fourcc = entry ? entry->type : 0;
        mp4_track_bind_tables(t);
        // sample_duration is the delta of the first stts run only; the timestamp getters use it.
        if (t.stts && t.stts->entries())
            t.sample_duration = (uint32_t)t.stts->cell(0, 1);
        int index = (int)m->tracks.size() - 1;
        if (t.handler == FOURCC("vide"))
            m->video = index;
        else if (t.handler == FOURCC("soun"))
            m->sound = index;
    }
    return 0;
}

// Reads top-level boxes until mp4_rw_box returns null or sets an error. The first moov is kept,
// each later mdat replaces the earlier one, and all other boxes are freed. Because loaded is set
// before reading, a failed load is never retried; later calls only report whether a moov and a
// video track exist.
static int reader_load(mp4_muxer *m)
{
    if (m->loaded)
        return m->moov && m->video >= 0 ? 0 : -1;
    m->loaded = true;
    while (!m->error) {
        Mp4Box *b = mp4_rw_box(m, nullptr);
        if (!b)
            break;
        if (b->type == FOURCC("moov") && !m->moov) {
            m->moov = b;
        } else if (b->type == FOURCC("mdat")) {
            // Only the last mdat is kept, so inside_mdat checks samples against that box alone.
            mp4_box_free(m->mdat);
            m->mdat = b;
        } else {
            mp4_box_free(b);
        }
    }
    if (m->error || !m->moov) {
        if (!m->moov)
            log_printf("%s: failed to find moov\n", "mp4_reader_load");
        return -1;
    }
    if (mp4_reader_init_tracks(m) != 0)
        return -1;
    return m->video >= 0 ? 0 : -1;
}

static bool inside_mdat(const mp4_muxer *m, uint64_t offset, uint32_t size)
{
    if (!m->mdat)
        return false;
    uint64_t start = m->mdat->payload_offset;
    uint64_t end = m->mdat->payload_offset - m->mdat->header_size + m->mdat->size;
    // payload_offset - header_size is the box start, so adding size gives its end; size <= end -
    // offset avoids overflowing offset + size. Example: payload 48, header 8, size 1000 gives end
    // 1040, so a 100-byte sample at offset 1000 fails because only 40 bytes remain.
    return offset >= start && offset <= end && size <= end - offset;
}

static Mp4Box *entry_of(const Mp4Track &t) { return sample_entry(t.trak); }

// Hands out sample t.sample and moves each part of the cursor past it: the offset from stco at a
// chunk start, the stss index, the stsc run at a chunk end, then time and stts position. Returns
// -1 without moving when a table is missing or used up, which ends play.
static int step_forward(mp4_muxer *m, Mp4Track &t, bool sound)
{
    uint32_t count = sample_count_of(t.stsz, m->in_end);
    if (!t.stsz || t.sample >= count)
        return -1;
    if (!t.stts || t.stts_entry >= t.stts->entries() || !t.stsc || t.stsc_entry >= t.stsc->entries() || !t.stco)
        return -1;
    if (t.sample_in_chunk == 0) {
        if (t.chunk >= t.stco->entries())
            return -1;
        // The first sample of a chunk starts at that chunk's stco offset; later samples follow at
        // t.offset, which grows by each size.
        t.offset = t.stco->cell(t.chunk, 0);
    }
    uint32_t size = sample_size_of(t.stsz, entry_of(t), t.sample);
    uint64_t offset = t.offset;
    uint32_t number = ++t.sample;
    // The flag is 2 for sound or when there is no stss, 0 for other video samples, and 1 when the
    // next stss entry matches. Entries in stss are 1-based, so they are compared with the
    // incremented number.
    int flag = sound || !t.stss ? 2 : 0;
    if (t.stss && t.stss_index < t.stss->entries() && t.stss->cell(t.stss_index, 0) == number) {
        flag = 1;
        t.stss_index++;
    }
    t.sample_in_chunk++;
    // Example: with stsc runs (1,3),(4,2), after the third sample of 0-based chunk 2 the chunk
    // becomes 3, and since run 2 starts at 1-based chunk 4 = 3+1, the run advances.
    if (t.sample_in_chunk >= t.stsc->cell(t.stsc_entry, 1)) {
        t.chunk++;
        t.sample_in_chunk = 0;
        if (t.stsc_entry + 1 < t.stsc->entries() && t.stsc->cell(t.stsc_entry + 1, 0) == (uint64_t)t.chunk + 1)
            t.stsc_entry++;
    }
    // The callback gets the time before this sample's delta is added. A sample outside the mdat
    // still advances the cursor, silently.
    uint64_t time = t.cur_time;
    if (inside_mdat(m, offset, size) && m->sample_cb)
        m->sample_cb(m->sample_client, offset, time, size, flag);
    t.cur_time += t.stts->cell(t.stts_entry, 1);
    t.offset += size;
    // stts_pos counts samples within the current stts run, whose length is cell(entry, 0).
    if (++t.stts_pos >= t.stts->cell(t.stts_entry, 0)) {
        t.stts_entry++;
        t.stts_pos = 0;
    }
    return 0;
}

// a's time is not later than b's, compared in seconds.
static bool time_le(const Mp4Track &a, const Mp4Track &b)
{
    if (!a.timescale || !b.timescale)
        return a.cur_time <= b.cur_time;
    // The 128-bit cross-multiply avoids both division and overflow: 90000 ticks at 90000 and 44100
    // ticks at 44100 compare as equal. With a zero timescale, raw ticks are compared instead.
    return (unsigned __int128)a.cur_time * b.timescale <= (unsigned __int128)b.cur_time * a.timescale;
}

// One play step hands out sound samples while sound time is not later than video time, capped at
// MP4_MAX_SOUND_STEPS, then exactly one video sample. The result is the video step's, so running
// out of sound does not end play.
int mp4_play(mp4_muxer *m)
{
    if (!is_reader(m, "mp4_play") || mp4_reader_load(m) != 0)
        return -1;
    Mp4Track &v = m->tracks[(size_t)m->video];
    if (m->sound >= 0) {
        Mp4Track &s = m->tracks[(size_t)m->sound];
        for (int n = 0; n < MP4_MAX_SOUND_STEPS && time_le(s, v); n++)
            if (step_forward(m, s, true) != 0)
                break;
    }
    return step_forward(m, v, false);
}

// Mirrors step_forward, moving the cursor back one sample and handing out that sample. The stts
// position moves first, then the time, the stss index, and finally the chunk and offset.
static int step_back(mp4_muxer *m, Mp4Track &t, bool sound)
{
    if (!t.stsz || !t.stts || !t.stsc || !t.stco || t.sample == 0)
        return -1;
    // The stts cursor moves back one sample.
    if (t.stts_pos > 0) {
        t.stts_pos--;
    } else {
        size_t e = t.stts_entry;
        // Runs with a zero count are skipped so stts_pos never wraps; a cursor in the first run at
        // position 0 cannot move back.
        while (e > 0 && t.stts->cell(e - 1, 0) == 0)
            e--;
        if (e == 0)
            return -1;
        t.stts_entry = (uint32_t)(e - 1);
        t.stts_pos = (uint32_t)(t.stts->cell(t.stts_entry, 0) - 1);
    }
    if (t.stts_entry >= t.stts->entries())
        return -1;
    // Subtracts at most cur_time, so time stops at 0.
    t.cur_time -= std::min<uint64_t>(t.cur_time, t.stts->cell(t.stts_entry, 1));
    uint32_t number = t.sample;
    int flag = sound || !t.stss ? 2 : 0;
    // Entry stss_index - 1 is the last key frame passed; it matches when the 1-based sample being
    // stepped back over is that key frame.
    if (t.stss && t.stss_index > 0 && t.stss_index - 1 < t.stss->entries() &&
        t.stss->cell(t.stss_index - 1, 0) == number) {
        flag = 1;
        t.stss_index--;
    }
    t.sample--;
    Mp4Box *entry = entry_of(t);
    uint32_t size = sample_size_of(t.stsz, entry, t.sample);
    // Leaving the start of a chunk, the previous chunk's last sample lies at its stco offset plus
    // the sizes of the spc - 1 samples before it. Example: spc 3 and sample now 8 with sizes 10
    // and 20 for samples 6 and 7 give chunk offset + 30 and sample_in_chunk 2.
    if (t.sample_in_chunk == 0) {
        if (t.chunk == 0 || t.chunk - 1 >= t.stco->entries())
            return -1;
        t.chunk--;
        // stsc runs are keyed by 1-based first chunk; the run steps back by one when the new chunk
        // lies before the current run's start.
        if (t.stsc_entry > 0 && (uint64_t)t.chunk + 1 < t.stsc->cell(t.stsc_entry, 0))
            t.stsc_entry--;
        if (t.stsc_entry >= t.stsc->entries())
            return -1;
        uint64_t spc = t.stsc->cell(t.stsc_entry, 1);
        // spc - 1 > t.sample would underflow the start index of the size sum below.
        if (spc == 0 || spc - 1 > t.sample)
            return -1;
        uint64_t off = t.stco->cell(t.chunk, 0);
        for (uint32_t i = (uint32_t)(t.sample - (spc - 1)); i < t.sample; i++)
            off += sample_size_of(t.stsz, entry, i);
        t.offset = off;
        t.sample_in_chunk = (uint32_t)spc;
    } else {
        // Within a chunk samples are contiguous, so the previous sample ends at the current
        // offset.
        t.offset -= size;
    }
    t.sample_in_chunk--;
    // Unlike step_forward, a sample outside the mdat is logged; either way the cursor has moved
    // and 0 is returned.
    if (inside_mdat(m, t.offset, size)) {
        if (m->sample_cb)
            m->sample_cb(m->sample_client, t.offset, t.cur_time, size, flag);
    } else {
        uint64_t end = m->mdat ? m->mdat->payload_offset - m->mdat->header_size + m->mdat->size : 0;
        log_printf("mp4 ignoring sample offset %llu,%u outside of mdat %llu\n", (unsigned long long)t.offset, size,
                   (unsigned long long)end);
    }
    return 0;
}

// Steps sound back while video time is not later than sound time, then steps video back once; the
// result is the video step's.
int mp4_play_reverse(mp4_muxer *m)
{
    if (!is_reader(m, "mp4_play_reverse") || mp4_reader_load(m) != 0)
        return -1;
    Mp4Track &v = m->tracks[(size_t)m->video];
    if (m->sound >= 0) {
        Mp4Track &s = m->tracks[(size_t)m->sound];
        for (int n = 0; n < MP4_MAX_SOUND_STEPS && time_le(v, s); n++)
            if (step_back(m, s, true) != 0)
                break;
    }
    return step_back(m, v, false);
}

// Leaves sample_in_chunk at 0, so the next step_forward reloads the offset from stco.
static void reset_cursor(Mp4Track &t)
{
    t.cur_time = 0;
    t.sample = t.stts_entry = t.stts_pos = t.stss_index = 0;
    t.stsc_entry = t.chunk = t.sample_in_chunk = 0;
    t.offset = 0;
}

// Walks stts from sample 0, adding deltas until the start time reaches target, in the track's
// timescale, and remembers the last key frame passed. With an stss the cursor lands on that key
// frame, or sample 0 if none was passed. Without one it lands on the first sample not starting
// before target. The stsc runs then give the chunk and byte offset.
static int seek_track(mp4_muxer *m, Mp4Track &t, uint64_t target)
{
    if (!t.stts || !t.stsz || !t.stsc || !t.stco)
        return -1;
    reset_cursor(t);
    uint32_t count = sample_count_of(t.stsz, m->in_end);
    struct Mark {
        uint64_t time;
        uint32_t sample, entry, pos, stss_index;
        bool set;
    } mark{0, 0, 0, 0, 0, false};
    uint64_t time = 0;
    uint32_t idx = 0, entry = 0, pos = 0, ss = 0;
    size_t nss = t.stss ? t.stss->entries() : 0;
    auto at_sync = [&] { return ss < nss && t.stss->cell(ss, 0) == (uint64_t)idx + 1; };
    // Example: deltas of 1000, target 2500 and stss entries 1 and 3 mark sample 0, then sample 2
    // at time 2000. The loop stops at idx 3, time 3000, which is past target, so the cursor lands
    // on sample 2.
    while (time < target && idx < count && entry < t.stts->entries()) {
        if (at_sync()) {
            mark = {time, idx, entry, pos, ss, true};
            ss++;
        }
        time += t.stts->cell(entry, 1);
        idx++;
        if (++pos >= t.stts->cell(entry, 0)) {
            entry++;
            pos = 0;
        }
    }
    // A key frame exactly at the target time is the one to land on.
    if (idx < count && time <= target && at_sync())
        mark = {time, idx, entry, pos, ss, true};
    // Without stss the mark is unused, and the cursor stays at idx.
    if (t.stss) {
        if (!mark.set)
            mark = {0, 0, 0, 0, 0, true};
        time = mark.time;
        idx = mark.sample;
        entry = mark.entry;
        pos = mark.pos;
        ss = mark.stss_index;
    }
    // Find the chunk of sample idx by walking the stsc runs.
    uint64_t before = 0;
    uint32_t chunk = 0, run = 0;
    size_t runs = t.stsc->entries(), chunks = t.stco->entries();
    // Example: runs (1,2),(3,5) and idx 7: chunks 0 and 1 hold samples 0-3, chunk 2 holds samples
    // 4-8. The walk stops at chunk 2 with before 4 and sample_in_chunk 3.
    while (chunk < chunks && run < runs) {
        uint64_t spc = t.stsc->cell(run, 1);
        if (before + spc > idx)
            break;
        before += spc;
        chunk++;
        if (run + 1 < runs && t.stsc->cell(run + 1, 0) == (uint64_t)chunk + 1)
            run++;
    }
    t.cur_time = time;
    t.sample = idx;
    t.stts_entry = entry;
    t.stts_pos = pos;
    t.stss_index = ss;
    t.stsc_entry = run;
    t.chunk = chunk;
    t.sample_in_chunk = (uint32_t)(idx - before);
    // The offset is the chunk's stco offset plus the sizes of the earlier samples in that chunk;
    // past the last chunk it stays 0 from reset_cursor.
    if (chunk < chunks) {
        uint64_t off = t.stco->cell(chunk, 0);
        Mp4Box *e = entry_of(t);
        for (uint64_t i = before; i < idx; i++)
            off += sample_size_of(t.stsz, e, (uint32_t)i);
        t.offset = off;
    }
    return 0;
}

// Seeks video to time in its timescale, then seeks sound to the video's landing time in the sound
// timescale, so both resume at the key frame. Example: 180000 ticks at 90000 becomes 96000 at
// 48000. track_id is ignored, and a failed sound seek is not reported.
int mp4_seek(mp4_muxer *m, uint32_t track_id, uint64_t time)
{
    (void)track_id;
    if (!is_reader(m, "mp4_seek") || mp4_reader_load(m) != 0)
        return -1;
    Mp4Track &v = m->tracks[(size_t)m->video];
    if (seek_track(m, v, time) != 0)
        return -1;
    if (m->sound >= 0) {
        Mp4Track &s = m->tracks[(size_t)m->sound];
        uint64_t st = v.timescale && s.timescale
                          ? (uint64_t)((unsigned __int128)v.cur_time * s.timescale / v.timescale)
                          : v.cur_time;
        seek_track(m, s, st);
    }
    return 0;
}

// ---- getters -------------------------------------------------------------

static Mp4Box *reader_trak(mp4_muxer *m, uint32_t track_id)
{
    // The load result is ignored; the trak is looked up by track_id in whatever moov exists.
    mp4_reader_load(m);
    return mp4_trak_find(m->moov, track_id);
}

uint32_t mp4_get_fourcc(mp4_muxer *m, uint32_t track_id)
{
    if (!is_reader(m, "mp4_get_fourcc"))
        return 0;
    Mp4Box *e = sample_entry(reader_trak(m, track_id));
    return e ? e->type : 0;
}

uint32_t mp4_get_timescale(mp4_muxer *m, uint32_t track_id)
{
    if (!is_reader(m, "mp4_get_timescale"))
        return 0;
    Mp4Box *mdhd = mp4_box_find_path(reader_trak(m, track_id), "mdia/mdhd");
    return mdhd ? mdhd->timescale : 0;
}

uint32_t mp4_get_samplerate(mp4_muxer *m, uint32_t track_id)
{
    if (!is_reader(m, "mp4_get_samplerate"))
        return 0;
    Mp4Box *e = sample_entry(reader_trak(m, track_id));
    // Keeps the top 16 bits, the integer part of the entry's fixed-point rate; entries other than
    // mp4a give 0.
    return e && e->type == FOURCC("mp4a") ? e->samplerate >> 16 : 0;
}

// The decoder set-up: an "mp4v" esds wins over an "avc1" avcC.
static Mp4Box *parameter_box(mp4_muxer *m)
{
    // The first mp4v trak with an esds wins before any avc1 is considered. An avcC counts only
    // with a non-empty sps and pps list, since the copy reads element 0 of each.
    if (!m->moov)
        mp4_reader_load(m);
    if (!m->moov)
        return nullptr;
    for (Mp4Box *trak = m->moov->first_child; trak; trak = trak->next_sibling) {
        Mp4Box *e = trak->type == FOURCC("trak") ? sample_entry(trak) : nullptr;
        if (e && e->type == FOURCC("mp4v"))
            if (Mp4Box *esds = mp4_box_find(e, FOURCC("esds")))
                return esds;
    }
    for (Mp4Box *trak = m->moov->first_child; trak; trak = trak->next_sibling) {
        Mp4Box *e = trak->type == FOURCC("trak") ? sample_entry(trak) : nullptr;
        if (e && e->type == FOURCC("avc1"))
            if (Mp4Box *avcc = mp4_box_find(e, FOURCC("avcC")))
                if (!avcc->sps.empty() && !avcc->pps.empty())
                    return avcc;
    }
    return nullptr;
}

// Gives the buffer size mp4_get_parameter_data fills: the dsi bytes, or the first sps and pps plus
// 8 for two four-byte prefixes. Example: a 25-byte sps and a 4-byte pps need 37.
size_t mp4_get_parameter_size(mp4_muxer *m)
{
    if (!m)
        return 0;
    Mp4Box *b = parameter_box(m);
    if (!b)
        return 0;
    if (b->type == FOURCC("esds"))
        return b->desc.dsi.size();
    return b->sps[0].size() + b->pps[0].size() + 8;
}

// out must hold mp4_get_parameter_size bytes; only the first sps and pps are written, each behind
// the four-byte sc.
int mp4_get_parameter_data(mp4_muxer *m, uint8_t *out)
{
    if (!is_reader(m, "mp4_get_parameter_data") || !out)
        return -1;
    Mp4Box *b = parameter_box(m);
    if (!b)
        return -1;
    if (b->type == FOURCC("esds")) {
        std::copy(b->desc.dsi.begin(), b->desc.dsi.end(), out);
        return 0;
    }
    static const uint8_t sc[4] = {0, 0, 0, 1};
    uint8_t *p = std::copy(sc, sc + 4, out);
    p = std::copy(b->sps[0].begin(), b->sps[0].end(), p);
    p = std::copy(sc, sc + 4, p);
    std::copy(b->pps[0].begin(), b->pps[0].end(), p);
    return 0;
}

// Indexes m->tracks by position track_id - 1 and does not match t.track_id.
uint32_t mp4_get_sample_duration(mp4_muxer *m, uint32_t track_id)
{
    if (!m || track_id == 0 || track_id > m->tracks.size())
        return 0;
    return m->tracks[track_id - 1].sample_duration;
}

// Returns cur_time truncated to 32 bits, then adds sample_duration, so calls give 0, d, 2d and so
// on from a fresh track. It moves the same cur_time as the play cursor.
uint32_t mp4_track_next_timestamp(mp4_muxer *m, uint32_t track_id)
{
    if (!m || track_id == 0 || track_id > m->tracks.size())
        return 0;
    Mp4Track &t = m->tracks[track_id - 1];
    uint32_t now = (uint32_t)t.cur_time;
    t.cur_time += t.sample_duration;
    return now;
}

// ---- whole-table walk (rescue, remux, check) -----------------------------

int64_t mp4_trak_for_each_sample(const Mp4Box *trak, void *client,
                                 int (*fn)(void *client, uint64_t offset, uint32_t size, uint32_t duration))
{
    // Calls fn for each sample in table order with offset, size and stts delta. Returns the count
    // walked, idx + 1 when fn returns nonzero, or -1 when a table is missing.
    Mp4Box *stbl = mp4_box_find_path(trak, "mdia/minf/stbl");
    Mp4Box *stts = mp4_box_find(stbl, FOURCC("stts"));
    Mp4Box *stsz = mp4_box_find(stbl, FOURCC("stsz"));
    Mp4Box *stsc = mp4_box_find(stbl, FOURCC("stsc"));
    Mp4Box *stco = mp4_box_find(stbl, FOURCC("stco"));
    if (!stco)
        stco = mp4_box_find(stbl, FOURCC("co64"));
    if (!stts || !stsz || !stsc || !stco)
        return -1;
    Mp4Box *entry = sample_entry(trak);
    // Unlike sample_count_of, the constant-size count is not capped by the input size.
    uint32_t count = stsz->sample_size ? stsz->sample_count : (uint32_t)stsz->table.size();
    size_t runs = stsc->entries(), chunks = stco->entries(), deltas = stts->entries();
    uint32_t idx = 0, run = 0, e = 0, pos = 0;
    for (uint32_t chunk = 0; chunk < chunks && idx < count && run < runs; chunk++) {
        // At most one stsc run is entered per chunk; once the stts runs are used up, each duration
        // is 0.
        if (run + 1 < runs && stsc->cell(run + 1, 0) <= (uint64_t)chunk + 1)
            run++;
        uint64_t off = stco->cell(chunk, 0);
        uint64_t spc = stsc->cell(run, 1);
        for (uint64_t k = 0; k < spc && idx < count; k++, idx++) {
            uint32_t size = sample_size_of(stsz, entry, idx);
            uint32_t duration = e < deltas ? (uint32_t)stts->cell(e, 1) : 0;
            if (e < deltas && ++pos >= stts->cell(e, 0)) {
                e++;
                pos = 0;
            }
            if (fn(client, off, size, duration) != 0)
                return idx + 1;
            off += size;
        }
    }
    return idx;
}

int mp4_reader_load(mp4_muxer *m)
{
    // Tables grow in std::vector: an allocation failure is the muxer's
    // error 2, never an exception leaving the library.
    try {
        // reader_load returns at once after its first call, so only the first load can throw.
        return reader_load(m);
    } catch (...) {
        mp4_set_error(m, MP4_ERR_ALLOC);
        return -1;
    }
}
