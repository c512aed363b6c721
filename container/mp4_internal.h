// Internals shared by the files of the MP4 library: the muxer record, the
// box node of the in-memory box tree, and the byte I/O and box serialiser
// entry points.  Nothing outside the MP4 files of container/ (and their tests) includes it.
//
// Every box of a `moov`, written or read, is one Mp4Box node.  The node has
// the common header part and one flat set of typed fields; each box type uses
// the fields its layout names.  Entry tables (stts, stsc, stsz, stco, ...)
// are one flat array of u64 cells with `cols` cells per entry.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "container/mp4.h"

#define MP4_MAX_DEPTH 20
#define MP4_MAX_PARAM_BYTES 128
#define MP4_MAX_TRACKS 16
// Output gathered before it goes to the FILEs in one write each.
#define MP4_WRITE_BUFFER (64 * 1024)

enum {
    MP4_FLAG_READER = 1,
    MP4_FLAG_NEED_DATA = 2,
    MP4_FLAG_DEFRAG = 4,
    MP4_FLAG_NEW_CHUNK = 8,
    MP4_FLAG_MEASURE = 0x10, // write pass that only computes sizes
    MP4_FLAG_DUMP = 0x20,
    MP4_FLAG_QT = 0x40,
};

enum {
    BOX_SIZE_FOLLOWS = 1,  // size is recomputed from the content when written
    BOX_FIXED = 2,         // reserved space: padded with a free box when larger
};

struct Mp4Descriptor {
    uint8_t tag;            // 3 ES, 0x10/2/1 object descriptors
    uint16_t es_id;
    uint8_t es_flags;       // streamDependence, URL, OCR flags and priority
    uint16_t depends_on;
    uint16_t ocr_es_id;
    std::string url;
    uint8_t object_type;    // DecoderConfigDescriptor
    uint8_t stream_type;
    uint8_t upstream;
    uint32_t buffer_size_db;
    uint32_t max_bitrate;
    uint32_t avg_bitrate;
    std::vector<uint8_t> dsi; // DecoderSpecificInfo, at most 128 bytes kept
    uint8_t sl_predefined;
    bool has_decoder_config, has_dsi, has_sl;
    uint16_t od_id;         // object descriptors
    uint8_t od_flags;       // URL_Flag, includeInlineProfileLevelFlag
    uint8_t profile_levels[5];
};

struct Mp4Box {
    uint64_t size = 0;
    uint32_t type = 0;
    uint64_t payload_offset = 0;
    Mp4Box *first_child = nullptr, *next_sibling = nullptr, *parent = nullptr;
    uint8_t node_flags = 0;
    uint8_t header_size = 8;
    uint8_t version = 0;
    uint32_t flags = 0;

    // Header boxes (mvhd, tkhd, mdhd) and friends.
    uint64_t creation = 0, modification = 0, duration = 0;
    uint32_t timescale = 0, track_id = 0, rate = 0, next_track_id = 0;
    uint16_t volume = 0, layer = 0, alternate_group = 0, language = 0;
    uint16_t graphicsmode = 0, opcolor[3] = {0, 0, 0}, balance = 0;
    uint32_t matrix[9] = {0};
    uint32_t width = 0, height = 0; // tkhd 16.16, sample entries pixels
    // ftyp, hdlr, url, data entries
    uint32_t major_brand = 0, minor_version = 0;
    uint32_t handler_type = 0, handler_vendor = 0;
    std::string name;
    uint32_t entry_count = 0; // stsd, dref
    // Sample entries.
    uint16_t data_reference_index = 0, entry_version = 0, revision = 0;
    uint32_t vendor = 0;
    uint16_t channelcount = 0, samplesize = 0, compression_id = 0, packet_size = 0;
    uint32_t samplerate = 0;
    uint32_t samples_per_packet = 0, bytes_per_packet = 0, bytes_per_frame = 0, bytes_per_sample = 0;
    uint32_t hres = 0, vres = 0;
    uint16_t frame_count = 0, depth = 0;
    uint8_t compressorname[32] = {0};
    // avcC
    uint8_t avc_version = 0, avc_profile = 0, avc_compat = 0, avc_level = 0, length_size = 0;
    std::vector<std::vector<uint8_t>> sps, pps;
    // btrt, pasp, chan
    uint32_t buffer_size_db = 0, max_bitrate = 0, avg_bitrate = 0;
    uint32_t hspacing = 0, vspacing = 0;
    uint32_t layout_tag = 0, bitmap = 0;
    // esds, iods
    Mp4Descriptor desc{};
    // stsz, sgpd, sbgp, tables
    uint32_t sample_size = 0, sample_count = 0;
    uint32_t grouping_type = 0, default_length = 0;
    int16_t roll_distance = 0;
    uint32_t first_sample_flags = 0;
    int32_t data_offset = 0;
    uint8_t cols = 0;
    std::vector<uint64_t> table;
    // stsz: the sum of the first table_summed cells, carried from one moov
    // update to the next (cells are only appended, or cut off at the end).
    uint64_t table_sum = 0;
    size_t table_summed = 0;
    // free/skip/wide/mdat/data-entry payload when writing (not owned)
    const uint8_t *data = nullptr;
    std::vector<uint8_t> bytes; // data-entry payload kept when reading
    // Where the box lay in the last moov rewrite of a reserved moov
    // (mp4_reserve.cpp), so that the next rewrite copies the bytes that
    // cannot have changed: img_gen names that rewrite (0 none); the box
    // began at img_off of its image and took img_len bytes, the first
    // img_own of them its header and own fields (children follow); a
    // sample table's img_entries entries began at img_cells.  Code that
    // changes a table entry other than by appending (or, for stts and stsc,
    // by changing the last entry) calls mp4_box_changed.
    uint32_t img_gen = 0;
    uint32_t img_off = 0, img_len = 0, img_own = 0;
    uint32_t img_cells = 0, img_entries = 0;
    // Where the fields a rewrite patches (durations, bitrates, counts; see
    // mp4_patch_body) lay in the box, from its start; 0 when not written.
    uint16_t img_mark[3] = {0, 0, 0};

    size_t entries() const { return cols ? table.size() / cols : 0; }
    uint64_t cell(size_t entry, unsigned col) const { return table[entry * cols + col]; }
};

// Bytes of a moov image.  Growing it leaves the new bytes as they come
// (every byte of an image is written before it is used): a rewrite does not
// clear what it is about to overwrite.
template <class T> struct Mp4NoInit : std::allocator<T> {
    template <class U> struct rebind {
        using other = Mp4NoInit<U>;
    };
    Mp4NoInit() = default;
    template <class U> Mp4NoInit(const Mp4NoInit<U> &) noexcept {}
    template <class U> void construct(U *p) noexcept { ::new ((void *)p) U; }
    template <class U, class... A> void construct(U *p, A &&...a) { ::new ((void *)p) U(std::forward<A>(a)...); }
};
using Mp4Image = std::vector<uint8_t, Mp4NoInit<uint8_t>>;

struct Mp4Held {
    uint64_t offset;
    uint32_t size;
    uint32_t duration;
};

// One sample as the journal (mp4_journal.cpp) lists it.
struct Mp4JournalEntry {
    uint64_t offset;
    uint32_t size;
    uint32_t duration;
    uint8_t track_id;
    uint8_t sync;
};
struct Mp4JournalTrack {
    uint32_t track_id;
    uint32_t first; // samples of the track before the journal's first
};

struct Mp4Track {
    uint32_t handler = 0;
    const char *name = "";
    uint32_t fourcc = 0;
    uint32_t width = 0, height = 0, timescale = 0, sample_duration = 0, reserved = 0;
    uint32_t sample_rate = 0, channels = 0;
    uint8_t palette[64] = {0};
    // writer
    uint64_t held_time = 0;
    std::vector<Mp4Held> held;
    uint32_t carry = 0;       // duration of dropped frames, added to the next sample
    uint64_t last_end = 0;    // where the track's last sample ended (chunking)
    bool has_chunk = false;
    Mp4Box *trak = nullptr;
    Mp4Box *mdhd = nullptr, *stts = nullptr, *stss = nullptr, *stsc = nullptr, *stsz = nullptr, *stco = nullptr;
    uint32_t chunk_count = 0;
    uint64_t total_bytes = 0;
    // reader cursor
    uint32_t track_id = 0;
    uint64_t cur_time = 0;
    uint32_t sample = 0;
    uint32_t stts_entry = 0, stts_pos = 0;
    uint32_t stss_index = 0;
    uint32_t stsc_entry = 0, chunk = 0, sample_in_chunk = 0;
    uint64_t offset = 0;
};

struct mp4_muxer {
    int fd = -1;
    FILE *file = nullptr;
    FILE *mirror_file = nullptr;
    bool owns_file = false;
    uint8_t flags = 0;
    uint8_t error = 0;
    uint8_t depth = 0;
    uint64_t pos = 0;
    uint64_t in_end = UINT64_MAX;   // reader: size of the input when known
    uint64_t box_end = UINT64_MAX;  // reader: end of the box being parsed
    bool bad_box = false;           // reader: a field ran past its box
    int dump_indent = 0;
    // memory buffers
    uint64_t buf_pos = 0;
    uint8_t *buf = nullptr;
    size_t buf_size = 0;
    uint64_t overflow_pos = 0;
    std::vector<uint8_t> overflow;
    size_t overflow_used = 0;       // bytes of overflow not yet handed on
    uint64_t high_water = 0;
    uint32_t next_track_id = 1;
    uint32_t handler = 0;      // handler of the trak being parsed or written
    std::vector<Mp4Track> tracks;
    Mp4Box *parse_parent = nullptr;
    uint32_t cur_track_id = 0;
    std::vector<uint8_t> sps, pps; // together at most 128 bytes
    uint32_t avc_profile = 0, avc_level = 0;
    Mp4Box *moov = nullptr;
    Mp4Box *mdat = nullptr;
    bool mdat_after_free = false;  // our own {8,"free"} precedes the mdat header
    mp4_muxer *peer = nullptr;
    uint32_t interleave = 0;
    std::vector<uint8_t> ibuf;     // held audio, one sample after the other
    uint64_t iboundary = 0;
    bool in_flush = false;
    uint32_t moov_max_minutes = 0, moov_interval = 0;
    uint32_t moov_reserve_asked = 0; // bytes of each slot the caller sized (0: from the minutes)
    uint32_t moov_reserve = 0, moov_countdown = 0, moov_overflowed = 0; // reserved-moov mode
    uint64_t moov_offset = 0, moov_last_natural = 0; // first slot; moov size at the last rewrite
    uint64_t moov_growth = 0;  // moov growth over the last interval
    // The bytes of the last moov rewrite (image_gen names it, 0 when it
    // holds none) and the buffer the next one is built in: a rewrite copies
    // from the last one what did not change, then the two trade places.
    Mp4Image moov_image, moov_image_next;
    uint32_t image_gen = 0;
    uint32_t capture_gen = 0;  // the rewrite being captured, 0 none
    // While a rewrite is captured: the last one's bytes, NULL when nothing
    // may be copied from them.
    const Mp4Image *reuse = nullptr;
    bool moov_reuse_off = false; // every rewrite serialised whole (tests compare the two)
    int8_t moov_live = -1;     // slot holding the live moov, -1 none yet
    // Samples written since the live moov or the last journal, and each
    // track's sample count then.
    std::vector<Mp4JournalEntry> journal;
    std::vector<uint32_t> journal_base;
    // While set, writes go into this buffer (at pos - capture_base) instead
    // of the output: a moov is serialised whole before it reaches a slot.
    // The buffer is sized ahead and grows when a write passes its end;
    // capture_len is how far the writes reached.
    Mp4Image *capture = nullptr;
    uint64_t capture_base = 0;
    size_t capture_len = 0;
    mp4_sample_cb sample_cb = nullptr;
    void *sample_client = nullptr;
    uint64_t max_size = 0;
    bool loaded = false;
    int video = -1, sound = -1;    // reader: indexes into tracks
    int (*defrag_cb)(mp4_muxer *m, uint64_t pos, uint32_t size) = nullptr;
    std::vector<Mp4Box *> mdat_chain; // defragmenter: every mdat read
    int64_t buffer_adjust = 0;
    std::vector<size_t> nal_scratch; // NAL boundaries of the sample being written
    // Bytes written to the FILE output but not yet handed to stdio (see
    // mp4_io.cpp): MP4_WRITE_BUFFER bytes once writing started.
    std::unique_ptr<uint8_t[]> wbuf;
    size_t wbuf_used = 0;
};

// Errors (sticky: the first one stays).
void mp4_set_error(mp4_muxer *m, int code);
const char *mp4_fourcc_text(uint32_t fourcc, char out[5]);

// Byte I/O.  Writes go to the queued memory buffer, the main FILE (and the
// mirror) or the descriptor; without any the position only advances.
void mp4_io_write_any(mp4_muxer *m, const void *data, size_t n);
// While a moov is captured: the place of the next n bytes in the capture
// buffer, which the caller fills; the position moves past them.  NULL
// otherwise (the caller writes through mp4_io_write).
inline uint8_t *mp4_capture_span(mp4_muxer *m, size_t n)
{
    if (!m->capture || (m->flags & (MP4_FLAG_READER | MP4_FLAG_MEASURE)) || m->pos < m->capture_base ||
        m->pos - m->capture_base > (64u << 20) || n > (64u << 20))
        return nullptr;
    Mp4Image &c = *m->capture;
    size_t at = (size_t)(m->pos - m->capture_base);
    if (c.size() < at + n)
        c.resize(std::max(at + n, 2 * c.size()));
    m->capture_len = std::max(m->capture_len, at + n);
    m->pos += n;
    return c.data() + at;
}
// The common write, a small one gathered for the FILE output while there is
// room, stays inline; everything else is mp4_io_write_any.
inline void mp4_io_write(mp4_muxer *m, const void *data, size_t n)
{
    if (m->wbuf_used && n <= MP4_WRITE_BUFFER / 2 && m->wbuf_used + n <= MP4_WRITE_BUFFER && data && m->file &&
        !m->buf && !m->capture && !(m->flags & MP4_FLAG_MEASURE)) {
        memcpy(m->wbuf.get() + m->wbuf_used, data, n);
        m->wbuf_used += n;
        m->pos += n;
        return;
    }
    mp4_io_write_any(m, data, n);
}
inline void mp4_io_put32(mp4_muxer *m, uint32_t v)
{
    uint8_t b[4];
    bytes_wb32(b, v);
    mp4_io_write(m, b, 4);
}
// A large block (a moov image) straight to the FILE output and the mirror,
// the gathered bytes first; any other output as mp4_io_write_any.
void mp4_io_write_direct(mp4_muxer *m, const void *data, size_t n);
// Writes n bytes at pos of the main file and the mirror without moving
// the output position (pwrite after the buffers are handed on): the patches
// of a moov rewrite, which would otherwise seek there and back.  0 when
// written, -1 when the main file failed (error 8), 1 when the output takes
// no such write (memory, no descriptor, a pipe): the caller seeks instead.
int mp4_io_write_at(mp4_muxer *m, uint64_t pos, const void *data, size_t n);
size_t mp4_io_read(mp4_muxer *m, void *dst, size_t n);
int mp4_io_seek(mp4_muxer *m, uint64_t pos);
// Hands the gathered output bytes to the files.  Everything that uses the
// FILEs directly (seek, read, flush, sync, truncate, a switch of files)
// calls it first.
void mp4_io_flush(mp4_muxer *m);

// Box tree.
Mp4Box *mp4_box_new(mp4_muxer *m, uint32_t type);
Mp4Box *mp4_box_add(mp4_muxer *m, Mp4Box *parent, uint32_t type);
void mp4_box_append(Mp4Box *parent, Mp4Box *child);
void mp4_box_free(Mp4Box *b);
void mp4_box_unlink(Mp4Box *b);
// The box's entries changed in a way a moov rewrite cannot copy from the
// last one (see Mp4Box::img_gen).
inline void mp4_box_changed(Mp4Box *b)
{
    if (b)
        b->img_gen = 0;
}
Mp4Box *mp4_box_find(const Mp4Box *parent, uint32_t type);
Mp4Box *mp4_box_find_path(const Mp4Box *root, const char *path); // "mdia/minf/stbl"
Mp4Box *mp4_trak_find(const Mp4Box *moov, uint32_t track_id);
bool mp4_is_container(uint32_t type);

// The serialiser: writes b (writer), or reads the next box when b is NULL on
// a reader.  Returns the node, NULL on failure or when nothing could be read.
Mp4Box *mp4_rw_box(mp4_muxer *m, Mp4Box *b);
// Sizes of b and all its children as they will be written.
uint64_t mp4_box_measure(mp4_muxer *m, Mp4Box *b);
// Patches the size field of a written box (64-bit form above 4 GiB).
void mp4_update_box_size(mp4_muxer *m, Mp4Box *b);
// Writes a box that is not part of the tree (ftyp, free, skip).
void mp4_write_box(mp4_muxer *m, Mp4Box *b);
// n table cells as big-endian 32-bit words at p.
void mp4_put_words(uint8_t *p, const uint64_t *cell, size_t n);
// Serialises m->moov into the capture buffer, copying from the last
// rewrite's image (m->reuse) what did not change since (mp4_rewrite.cpp).
void mp4_rewrite_moov(mp4_muxer *m);

// Writer internals shared with the streaming and remux code.
Mp4Box *mp4_build_moov(mp4_muxer *m, bool init_segment);
Mp4Box *mp4_build_trak(mp4_muxer *m, Mp4Box *moov, uint32_t id);
// Durations, bitrates and edit lists before the moov is written; `final`
// for the last write of the file.
int mp4_update_moov(mp4_muxer *m, bool final);
void mp4_write_ftyp(mp4_muxer *m);
uint8_t mp4_sampling_index(uint32_t rate);
void mp4_avcc_refresh(mp4_muxer *m);
size_t mp4_header_offset(const Mp4Track &t, const uint8_t *data, size_t length);
void mp4_stream_sample(mp4_muxer *m, Mp4Track &t, const uint8_t *data, size_t length, uint32_t duration);
void mp4_write_init_moov(mp4_muxer *m);
void mp4_flush_all_held(mp4_muxer *m);

// Opens a new mdat at the position: an 8-byte free box (room for a 64-bit
// header) and the mdat header.  -1 when the node cannot be allocated.
int mp4_open_mdat(mp4_muxer *m);
// Adds one stored sample to the track's tables (not to the mdat's size).
void mp4_table_add(mp4_muxer *m, Mp4Track &t, uint64_t start, uint64_t stored, uint32_t duration, bool sync);

// Sample journal of an outgrown reserve (mp4_journal.cpp).
// Lists a sample just written once the reserve is outgrown (before, the
// moov rewrites describe the samples).
inline void mp4_journal_add(mp4_muxer *m, uint32_t track_id, uint64_t offset, uint64_t size, uint32_t duration,
                            bool sync)
{
    if (m->moov_overflowed && m->moov_reserve && m->moov_interval)
        m->journal.push_back({offset, (uint32_t)size, duration, (uint8_t)track_id, (uint8_t)(sync ? 1 : 0)});
}
// Lists, from the tables, every sample written since the live moov: the
// journal's start when the reserve is outgrown.
void mp4_journal_from_tables(mp4_muxer *m);
// Empties the journal: the tables as they stand are on the drive.
void mp4_journal_reset(mp4_muxer *m);
// Closes the open mdat, writes the journal behind it and opens a new mdat.
void mp4_journal_checkpoint(mp4_muxer *m);
// Bytes the next checkpoint adds to the file.
uint64_t mp4_journal_pending_bytes(const mp4_muxer *m);
// The whole journal box (header included).
void mp4_journal_encode(const std::vector<Mp4JournalTrack> &tracks, const std::vector<Mp4JournalEntry> &entries,
                        std::vector<uint8_t> &out);
// A free box's payload that begins as a journal's does.
bool mp4_journal_is_tagged(std::span<const uint8_t> payload);
// Reads a journal from a free box's payload; -1 when it is not one or is
// damaged (wrong length, CRC, flags).
int mp4_journal_parse(std::span<const uint8_t> payload, std::vector<Mp4JournalTrack> &tracks,
                      std::vector<Mp4JournalEntry> &entries);

// Reserved-moov mode (mp4_reserve.cpp).
void mp4_reserve_start(mp4_muxer *m);
bool mp4_reserve_active(const mp4_muxer *m);
void mp4_reserve_tick(mp4_muxer *m, uint32_t duration);
// Writes the final moov into the reserved space; false when it goes to the end.
bool mp4_reserve_finish(mp4_muxer *m);
// Writes m->moov into the spare slot and makes it the live one (see
// mp4_reserve.cpp for the order); false when it does not fit or the write
// failed.
bool mp4_reserve_write(mp4_muxer *m);
// After the moov went to the end of the file: the slot's moov becomes free.
void mp4_reserve_retire(mp4_muxer *m);
// fflush and fdatasync of the main file and the mirror.
void mp4_sync_files(mp4_muxer *m);
// Cuts the tables of a track (stsz, stts, stss, stsc, stco, mdhd duration)
// to its first n samples.
void mp4_trim_track(Mp4Track &t, uint32_t n);

// Reader internals.
// A trak with everything a player needs: tkhd with a track_ID, mdhd, hdlr,
// and stsd, a non-empty stts, stsc, stsz and stco or co64 in its stbl.
bool mp4_trak_complete(const Mp4Box *trak);
int mp4_reader_load(mp4_muxer *m);
int mp4_reader_init_tracks(mp4_muxer *m);
// Points t's table fields (stts, stsz, stsc, stss, stco or co64) at the
// boxes of its trak's stbl.
void mp4_track_bind_tables(Mp4Track &t);
Mp4Box *mp4_track_stbl(const mp4_muxer *m, int index);
// Calls fn(offset, size, duration) for every sample of the trak in order;
// stops at the first malformed table entry.  Returns the sample count, or -1.
int64_t mp4_trak_for_each_sample(const Mp4Box *trak, void *client,
                                 int (*fn)(void *client, uint64_t offset, uint32_t size, uint32_t duration));
