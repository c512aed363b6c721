// Sample journal of a recording whose moov outgrew its reserved space.
//
// From then on the moov goes to the end of the file, and until it is there
// the samples written after the last moov in the reserved slot are kept
// findable by journal boxes: every interval the open `mdat` is closed (its
// size patched), a `free` box listing the samples written since the last
// moov or journal follows it, and a new `mdat` is opened behind.  Players
// skip `free` boxes and read the samples through the final moov's chunk
// offsets; the start-up repair (mp4_repair.cpp) adds the journals' samples
// to the slot's moov when the recording was cut.
//
// Payload of a journal box, big-endian:
//   "sampjrnl"
//   u32 tracks, then per track: u32 track_ID, u32 samples in the tables
//       before this journal's first one
//   u32 entries, then per entry (20 bytes): u64 file offset, u32 stored
//       size, u32 duration, u8 track_ID, u8 sync flag, u16 zero
//   u32 CRC-32/MPEG-2 of everything before it
#include <algorithm>
#include <cstring>

#include "core/crc.h"
#include "core/log.h"
#include "container/mp4_internal.h"

#define FOURCC(s) MP4_FOURCC(s[0], s[1], s[2], s[3])

namespace {

constexpr uint8_t kTag[8] = {'s', 'a', 'm', 'p', 'j', 'r', 'n', 'l'};
constexpr size_t kEntryBytes = 20;

void put32(std::vector<uint8_t> &out, uint32_t v)
{
    out.resize(out.size() + 4);
    bytes_wb32(&out[out.size() - 4], v);
}

uint32_t sample_count(const Mp4Track &t)
{
    return t.stsz ? (t.stsz->sample_size ? t.stsz->sample_count : (uint32_t)t.stsz->table.size()) : 0;
}

} // namespace

void mp4_journal_reset(mp4_muxer *m)
{
    m->journal.clear();
    m->journal_base.assign(m->tracks.size(), 0);
    for (size_t i = 0; i < m->tracks.size(); i++)
        m->journal_base[i] = sample_count(m->tracks[i]);
}

void mp4_journal_from_tables(mp4_muxer *m)
{
    m->journal.clear();
    for (size_t i = 0; i < m->tracks.size(); i++) {
        const Mp4Track &t = m->tracks[i];
        if (!t.trak)
            continue;
        struct Walk {
            std::vector<Mp4JournalEntry> *out;
            const std::vector<uint64_t> *stss;
            uint32_t base, n;
            uint8_t id;
        } w{&m->journal, t.stss ? &t.stss->table : nullptr, i < m->journal_base.size() ? m->journal_base[i] : 0, 0,
            (uint8_t)(i + 1)};
        mp4_trak_for_each_sample(t.trak, &w, [](void *cl, uint64_t off, uint32_t size, uint32_t duration) {
            auto *w = (Walk *)cl;
            uint32_t number = ++w->n; // 1-based, as in stss
            if (number > w->base) {
                bool sync = !w->stss || std::binary_search(w->stss->begin(), w->stss->end(), (uint64_t)number);
                w->out->push_back({off, size, duration, w->id, (uint8_t)(sync ? 1 : 0)});
            }
            return 0;
        });
    }
    // In file order, as the writer lists them.
    std::stable_sort(m->journal.begin(), m->journal.end(),
                     [](const Mp4JournalEntry &a, const Mp4JournalEntry &b) { return a.offset < b.offset; });
}

uint64_t mp4_journal_pending_bytes(const mp4_muxer *m)
{
    if (!m->moov_reserve || !m->moov_overflowed)
        return 0;
    // The journal box and the next mdat's headers.
    return 8 + 8 + 4 + 8 * m->tracks.size() + 4 + m->journal.size() * kEntryBytes + 4 + 16;
}

void mp4_journal_encode(const std::vector<Mp4JournalTrack> &tracks, const std::vector<Mp4JournalEntry> &entries,
                        std::vector<uint8_t> &out)
{
    out.clear();
    size_t payload = sizeof kTag + 4 + 8 * tracks.size() + 4 + kEntryBytes * entries.size() + 4;
    out.reserve(8 + payload);
    put32(out, (uint32_t)(8 + payload));
    put32(out, FOURCC("free"));
    out.insert(out.end(), kTag, kTag + sizeof kTag);
    put32(out, (uint32_t)tracks.size());
    for (const Mp4JournalTrack &t : tracks) {
        put32(out, t.track_id);
        put32(out, t.first);
    }
    put32(out, (uint32_t)entries.size());
    for (const Mp4JournalEntry &e : entries) {
        out.resize(out.size() + 8);
        bytes_wb64(&out[out.size() - 8], e.offset);
        put32(out, e.size);
        put32(out, e.duration);
        out.insert(out.end(), {e.track_id, e.sync, 0, 0});
    }
    put32(out, crc32_mpeg2(out.data() + 8, out.size() - 8));
}

bool mp4_journal_is_tagged(std::span<const uint8_t> payload)
{
    return payload.size() >= sizeof kTag && memcmp(payload.data(), kTag, sizeof kTag) == 0;
}

int mp4_journal_parse(std::span<const uint8_t> payload, std::vector<Mp4JournalTrack> &tracks,
                      std::vector<Mp4JournalEntry> &entries)
{
    tracks.clear();
    entries.clear();
    const size_t n = payload.size();
    const uint8_t *p = payload.data();
    if (!mp4_journal_is_tagged(payload) || n < sizeof kTag + 4 + 4 + 4)
        return -1;
    size_t at = sizeof kTag;
    uint32_t ntracks = bytes_rb32(p + at);
    at += 4;
    if (ntracks > MP4_MAX_TRACKS || n - at < (size_t)ntracks * 8 + 4 + 4)
        return -1;
    size_t after_tracks = at + (size_t)ntracks * 8;
    uint32_t nentries = bytes_rb32(p + after_tracks);
    // Exactly the entries and the CRC behind them.
    if ((n - after_tracks - 4 - 4) / kEntryBytes < nentries ||
        n - after_tracks - 4 - 4 != (size_t)nentries * kEntryBytes)
        return -1;
    if (bytes_rb32(p + n - 4) != crc32_mpeg2(p, n - 4))
        return -1;
    for (uint32_t i = 0; i < ntracks; i++, at += 8)
        tracks.push_back({bytes_rb32(p + at), bytes_rb32(p + at + 4)});
    at = after_tracks + 4;
    entries.reserve(nentries);
    for (uint32_t i = 0; i < nentries; i++, at += kEntryBytes) {
        Mp4JournalEntry e;
        e.offset = bytes_rb64(p + at);
        e.size = bytes_rb32(p + at + 8);
        e.duration = bytes_rb32(p + at + 12);
        e.track_id = p[at + 16];
        e.sync = p[at + 17];
        if (e.sync > 1 || p[at + 18] || p[at + 19])
            return -1;
        entries.push_back(e);
    }
    return 0;
}

void mp4_journal_checkpoint(mp4_muxer *m)
{
    if (!m->mdat || m->journal.empty())
        return;
    std::vector<Mp4JournalTrack> tracks;
    for (size_t i = 0; i < m->tracks.size(); i++)
        if (m->tracks[i].trak)
            tracks.push_back({(uint32_t)(i + 1), i < m->journal_base.size() ? m->journal_base[i] : 0});
    std::vector<uint8_t> box;
    mp4_journal_encode(tracks, m->journal, box);
    // The samples are on the drive before anything names them, and the
    // mdat's size before the journal behind it.
    mp4_sync_files(m);
    mp4_update_box_size(m, m->mdat);
    mp4_io_write(m, box.data(), box.size());
    mp4_box_free(m->mdat);
    m->mdat = nullptr;
    if (mp4_open_mdat(m) != 0) {
        mp4_set_error(m, MP4_ERR_ALLOC);
        return;
    }
    mp4_sync_files(m);
    if (m->error == MP4_ERR_WRITE)
        return;
    mp4_journal_reset(m);
}
