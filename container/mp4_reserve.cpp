// Reserved-moov mode of the MP4 writer (mp4_set_moov_max_duration).
//
// The moov lives right behind the ftyp, in space reserved for the longest
// recording expected, and is rewritten there every interval together with
// the mdat size, so that a file cut off by a power loss or a killed process
// still plays up to the last rewrite.
//
// The space is two slots of the reserved size, one after the other.  The
// live moov is in one; a rewrite builds the new moov in the other slot
// while that slot's header still calls it a `free` box, makes it durable,
// and only then turns it into the `moov` and the old one into `free`.  A
// cut at any moment therefore leaves at least one whole moov, each one
// describing samples that were on the drive before it became a moov.  The
// order of one rewrite:
//   1. sync: the samples, and the last rewrite's retired slot, are durable
//   2. the mdat size is patched (the live moov describes a prefix of it)
//   3. the new moov goes into the spare slot, its header saying `free`
//   4. sync; the spare slot's type becomes `moov`; sync
//   5. the old slot's type becomes `free` (durable with the next step 1)
// Each sync is fflush plus fdatasync of the main file and of the mirror.
//
// When the tables outgrow a slot the writer stops rewriting: the last
// moov written stays live (it still describes a prefix of the file), the
// recording goes on in the same file and finalize writes the whole moov at
// the end and then retires the slot.  Until then, the samples behind the
// live moov are listed every interval in a journal box between mdats
// (mp4_journal.cpp), so that a cut still loses no more than one interval.
// Driven by mp4_writer.cpp and mp4_finalize.cpp; mp4_repair.cpp uses the
// same slot writer.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/log.h"
#include "container/mp4_internal.h"

#define FOURCC(s) MP4_FOURCC(s[0], s[1], s[2], s[3])

static uint32_t free_type(const mp4_muxer *m) { return (m->flags & MP4_FLAG_QT) ? FOURCC("wide") : FOURCC("free"); }

// The moov's size as its content stands, without padding.  Leaves every
// size-follows node of the tree at its exact size.
static uint64_t natural_size(mp4_muxer *m)
{
    uint8_t saved = m->moov->node_flags;
    m->moov->node_flags = BOX_SIZE_FOLLOWS;
    uint64_t n = mp4_box_measure(m, m->moov);
    m->moov->node_flags = saved;
    return n;
}

static void sync_one(FILE *f)
{
    if (!f)
        return;
    fflush(f);
    // A pipe or /dev/null cannot be synced; that is not a failure of the file.
    if (fdatasync(fileno(f)) != 0 && errno != EINVAL && errno != EROFS)
        log_printf("mp4: fdatasync: %s\n", strerror(errno));
}

void mp4_sync_files(mp4_muxer *m)
{
    mp4_io_flush(m);
    sync_one(m->file);
    sync_one(m->mirror_file);
}

static uint64_t slot_offset(const mp4_muxer *m, int slot) { return m->moov_offset + (uint64_t)slot * m->moov_reserve; }

// Writes n bytes at pos, in place where the output allows it; otherwise
// seeks there (and `moved` tells the caller to seek back).  False when the
// write failed.
static bool write_at(mp4_muxer *m, uint64_t pos, const uint8_t *p, size_t n, bool &moved)
{
    int r = mp4_io_write_at(m, pos, p, n);
    if (r <= 0)
        return r == 0;
    moved = true;
    if (mp4_io_seek(m, pos) != 0)
        return false;
    mp4_io_write_direct(m, p, n);
    return m->error != MP4_ERR_WRITE;
}

static void put_type(mp4_muxer *m, int slot, uint32_t type, bool &moved)
{
    uint8_t b[4];
    bytes_wb32(b, type);
    write_at(m, slot_offset(m, slot) + 4, b, 4, moved);
}

void mp4_reserve_start(mp4_muxer *m)
{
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
    uint64_t est;
    if (m->moov_reserve_asked) {
        est = ((uint64_t)m->moov_reserve_asked + 0xFFF) & ~(uint64_t)0xFFF;
        log_printf("%s: asked=%u est_size=%u\n", "setup_moov_at_start", m->moov_reserve_asked, (unsigned)est);
    } else {
        log_printf("%s: max_minutes=%u video_dur=%u audio_dur=%u next_track_id=%u\n", "setup_moov_at_start",
                   m->moov_max_minutes, vdur, adur, m->next_track_id);
        uint64_t video = (uint64_t)m->moov_max_minutes * 60 * vts / vdur;
        uint64_t audio = (uint64_t)m->moov_max_minutes * 60 * ats / adur;
        est = (video * 12 + audio * 10 + 65535) & ~(uint64_t)0x7FFF;
        log_printf("%s: video_frames=%u audio_frames=%u est_size=%u\n", "setup_moov_at_start", (unsigned)video,
                   (unsigned)audio, (unsigned)est);
    }
    // Both slots stay below 4 GiB together: their headers are 32-bit.
    if (est > UINT32_MAX / 2)
        est = (UINT32_MAX / 2) & ~(uint64_t)0x7FFF;
    m->moov_reserve = (uint32_t)est;
    m->moov_offset = m->pos;
    m->moov_countdown = 0; // the first picture makes the first moov
    m->moov_overflowed = 0;
    m->moov_live = -1;
    m->moov_last_natural = 0;
    m->moov_growth = 0;
    if (natural_size(m) + 8 > m->moov_reserve)
        m->moov_overflowed = 1;
    mp4_journal_reset(m);
    // Two free boxes: only their headers are written, the drive fills the
    // rest of the space when the mdat header goes behind it.
    for (int slot = 0; slot < 2; slot++) {
        mp4_io_seek(m, slot_offset(m, slot));
        mp4_io_put32(m, m->moov_reserve);
        mp4_io_put32(m, free_type(m));
    }
    mp4_io_seek(m, slot_offset(m, 2));
}

bool mp4_reserve_active(const mp4_muxer *m) { return m->moov_reserve && !m->moov_overflowed; }

// Serialises the moov into m->moov_image as the content of one slot: the
// moov with the slot's size, then the header of a free box over the rest
// of the slot (its body is not written: whatever the slot held before is
// its content).  The type of the slot's header is `free` in the bytes.
// Returns how many bytes of the image to write, 0 when the moov does not
// fit.
//
// The image is built in the second buffer, copying from the last rewrite's
// image the boxes and table entries that did not change since (see
// mp4_rewrite.cpp), and the two buffers then trade places.  No measuring pass
// goes first: in the buffer a box whose size changed since the last
// rewrite gets its header patched when its end is reached, which costs a
// few stores, where a measure walks every field of the tree.  The buffer
// keeps its size from one rewrite to the next: every byte up to the new
// end is written again, and nothing is cleared.
static size_t serialise(mp4_muxer *m)
{
    static std::atomic<uint32_t> generations{0};
    Mp4Image &out = m->moov_image_next;
    uint64_t room = m->moov_reserve;
    uint8_t error_before = m->error;
    size_t want = (size_t)m->moov_last_natural + (size_t)m->moov_growth + 64;
    if (out.size() < want) {
        // Its bytes are all written again: a larger buffer need not keep them.
        out.clear();
        out.resize(std::max<size_t>(want + want / 2, 4096));
    }
    uint8_t saved = m->moov->node_flags;
    m->moov->node_flags = BOX_SIZE_FOLLOWS;
    uint64_t back = m->pos;
    uint32_t gen = ++generations;
    if (!gen)
        gen = ++generations; // 0 means none
    bool reuse = m->image_gen && !m->moov_reuse_off && !(m->flags & MP4_FLAG_DUMP);
    m->reuse = reuse ? &m->moov_image : nullptr;
    m->capture_gen = gen;
    m->capture = &out;
    m->capture_len = 0;
    m->capture_base = m->pos = slot_offset(m, 0);
    mp4_rewrite_moov(m);
    m->capture = nullptr;
    m->capture_gen = 0;
    m->reuse = nullptr;
    m->image_gen = 0; // until the new image is whole
    m->pos = back;
    m->moov->node_flags = saved;
    uint64_t natural = m->capture_len;
    if (m->error != error_before || natural != m->moov->size || natural < 8 ||
        (natural != room && natural + 8 > room))
        return 0;
    bytes_wb32(&out[0], (uint32_t)room);
    bytes_wb32(&out[4], free_type(m));
    size_t len = (size_t)natural;
    if (room > natural) {
        if (out.size() < len + 8)
            out.resize(len + 8);
        bytes_wb32(&out[len], (uint32_t)(room - natural));
        bytes_wb32(&out[len + 4], free_type(m));
        len += 8;
    }
    m->moov_image.swap(out);
    m->image_gen = gen;
    m->moov_last_natural = natural;
    return len;
}

bool mp4_reserve_write(mp4_muxer *m)
{
    size_t len = serialise(m);
    if (!len)
        return false;
    int spare = m->moov_live == 0 ? 1 : 0;
    uint64_t back = m->pos;
    bool moved = false;
    auto t0 = std::chrono::steady_clock::now();
    mp4_sync_files(m);
    if (m->mdat && m->mdat->size <= UINT32_MAX) {
        uint8_t size[4];
        bytes_wb32(size, (uint32_t)m->mdat->size);
        write_at(m, m->mdat->payload_offset - 8, size, 4, moved);
    } else if (m->mdat) {
        mp4_update_box_size(m, m->mdat); // above 4 GiB: may take over the free box before it
    }
    if (!write_at(m, slot_offset(m, spare), m->moov_image.data(), len, moved) && m->error != MP4_ERR_WRITE) {
        mp4_io_seek(m, back);
        return false;
    }
    mp4_sync_files(m);
    put_type(m, spare, FOURCC("moov"), moved);
    mp4_sync_files(m);
    if (m->moov_live >= 0)
        put_type(m, m->moov_live, free_type(m), moved);
    m->moov_live = (int8_t)spare;
    if (moved)
        mp4_io_seek(m, back);
    if (m->error != MP4_ERR_WRITE)
        mp4_journal_reset(m);
    // A slow drive holds the writer up here; worth knowing when frames go.
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (took > 1.0)
        log_printf("%s: moov rewrite and syncs took %.1fs\n", "mp4_reserve", took);
    return m->error != MP4_ERR_WRITE;
}

// Stops rewriting; the live moov (if any) stays until finalize.
static void give_up(mp4_muxer *m)
{
    log_printf("%s: moov outgrew its reserved space (%u bytes); it goes to the end of the file\n",
               "mp4_reserve", m->moov_reserve);
    m->moov_overflowed = 1;
}

void mp4_reserve_tick(mp4_muxer *m, uint32_t duration)
{
    if (!m->moov_reserve || !m->moov_interval)
        return;
    m->moov_countdown -= duration < m->moov_countdown ? duration : m->moov_countdown;
    if (m->moov_countdown)
        return;
    m->moov_countdown = m->moov_interval;
    if (m->moov_overflowed) {
        mp4_journal_checkpoint(m);
        return;
    }
    uint64_t before = m->moov_last_natural;
    if (mp4_update_moov(m, false) != 0 || !mp4_reserve_write(m)) {
        give_up(m);
        // What the live moov misses is listed at once.
        mp4_journal_from_tables(m);
        mp4_journal_checkpoint(m);
        return;
    }
    m->moov_growth = m->moov_last_natural > before && before ? m->moov_last_natural - before : m->moov_growth;
    // Stop while the next rewrite still fits: less than a tenth of one
    // interval's growth left is too little to go on.
    if (m->moov_growth && m->moov_reserve - m->moov_last_natural < m->moov_growth / 10)
        give_up(m);
}

int mp4_moov_at_end(const mp4_muxer *m)
{
    if (!m)
        return 0;
    return !m->moov_reserve || m->moov_overflowed ? 1 : 0;
}

bool mp4_reserve_finish(mp4_muxer *m)
{
    if (!m->moov_reserve)
        return false;
    bool done = mp4_reserve_active(m) && mp4_reserve_write(m);
    log_printf("max_moov_size=%u moov_interval=%u moov->size=%llu\n", m->moov_reserve, m->moov_interval,
               (unsigned long long)(done ? m->moov_last_natural : natural_size(m)));
    if (!done && mp4_reserve_active(m))
        give_up(m);
    return done;
}

void mp4_reserve_retire(mp4_muxer *m)
{
    if (!m->moov_reserve || m->moov_live < 0)
        return;
    // The moov at the end must be on the drive before the slot stops being one.
    uint64_t back = m->pos;
    bool moved = false;
    mp4_sync_files(m);
    put_type(m, m->moov_live, free_type(m), moved);
    m->moov_live = -1;
    if (moved)
        mp4_io_seek(m, back);
}
