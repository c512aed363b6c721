// The box tree and the box serialiser's frame: node allocation and links,
// box headers, nesting, children, size patching and the field accessors.
//
// mp4_rw_box is the one routine every box goes through: it writes a node on
// a writer, reads the next box into a new node on a reader, and prints it in
// dump mode.  The layouts of the box bodies are in mp4_box_fields.cpp.  On a
// reader every length comes from untrusted bytes: each box is bounded by its
// parent, each field by its box, and a box that cannot be parsed is skipped
// to its declared end.
#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <new>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "core/log.h"
#include "container/mp4_rw.h"

// ---- tree ----------------------------------------------------------------

Mp4Box *mp4_box_new(mp4_muxer *m, uint32_t type)
{
    // Allocation failure sets the sticky MP4_ERR_ALLOC on the muxer and returns null instead of
    // throwing, so every caller must check the result.
    Mp4Box *b = new (std::nothrow) Mp4Box();
    if (!b) {
        mp4_set_error(m, MP4_ERR_ALLOC);
        return nullptr;
    }
    b->type = type;
    // A new node counts only its own 8-byte header; each child added through mp4_box_append then
    // adds its size to this one.
    b->size = 8;
    b->node_flags = BOX_SIZE_FOLLOWS;
    return b;
}

// Appends at the tail of the sibling list, so the order of calls is the order in the file, and
// adds the child's current size to the parent and every ancestor; a size changed after appending
// is not carried up.
void mp4_box_append(Mp4Box *parent, Mp4Box *child)
{
    child->parent = parent;
    child->next_sibling = nullptr;
    if (!parent->first_child) {
        parent->first_child = child;
    } else {
        Mp4Box *c = parent->first_child;
        while (c->next_sibling)
            c = c->next_sibling;
        c->next_sibling = child;
    }
    // Example: appending a 20-byte stts to an stbl under minf, mdia, trak and moov adds 20 to each
    // of those five sizes.
    for (Mp4Box *a = parent; a; a = a->parent)
        a->size += child->size;
}

Mp4Box *mp4_box_add(mp4_muxer *m, Mp4Box *parent, uint32_t type)
{
    // With a null parent the box stays free-standing, as a root does; on allocation failure null
    // comes back and nothing is linked.
    Mp4Box *b = mp4_box_new(m, type);
    if (b && parent)
        mp4_box_append(parent, b);
    return b;
}

// Removes b from its parent's list and subtracts its size from every ancestor; a box without a
// parent is left as it is.
void mp4_box_unlink(Mp4Box *b)
{
    Mp4Box *p = b->parent;
    if (!p)
        return;
    Mp4Box **link = &p->first_child;
    while (*link && *link != b)
        link = &(*link)->next_sibling;
    if (*link)
        *link = b->next_sibling;
    for (Mp4Box *a = p; a; a = a->parent)
        a->size -= std::min(a->size, b->size);
    b->parent = nullptr;
    b->next_sibling = nullptr;
}

// Frees b, its whole subtree and every sibling that follows it, without touching the parent's
// links, so a box still in a list should be unlinked first.
void mp4_box_free(Mp4Box *b)
{
    // Children recurse (depth is bounded by the nesting limit); siblings are
    // walked in a loop so that a long list cannot exhaust the stack.
    while (b) {
        Mp4Box *next = b->next_sibling;
        mp4_box_free(b->first_child);
        delete b;
        b = next;
    }
}

Mp4Box *mp4_box_find(const Mp4Box *parent, uint32_t type)
{
    // Only direct children are searched and the first match wins; a null parent gives null.
    if (!parent)
        return nullptr;
    for (Mp4Box *c = parent->first_child; c; c = c->next_sibling)
        if (c->type == type)
            return c;
    return nullptr;
}

Mp4Box *mp4_box_find_path(const Mp4Box *root, const char *path)
{
    // path is a run of four-character types, optionally separated by '/', e.g. "mdia/minf/stbl"
    // walks three levels; an empty path returns root itself and a missing level ends the walk with
    // null.
    const Mp4Box *b = root;
    while (b && *path) {
        // A fragment shorter than four characters fails the whole lookup rather than reading past
        // the end of the string.
        if (!path[1] || !path[2] || !path[3])
            return nullptr;
        b = mp4_box_find(b, MP4_FOURCC(path[0], path[1], path[2], path[3]));
        path += 4;
        if (*path == '/')
            path++;
    }
    return const_cast<Mp4Box *>(b);
}

Mp4Box *mp4_trak_find(const Mp4Box *moov, uint32_t track_id)
{
    if (!moov)
        return nullptr;
    // Tracks are matched on the track_id held in their tkhd node, not on their position; a trak
    // without a tkhd is passed over.
    for (Mp4Box *t = moov->first_child; t; t = t->next_sibling) {
        if (t->type != MP4_FOURCC('t', 'r', 'a', 'k'))
            continue;
        Mp4Box *tkhd = mp4_box_find(t, MP4_FOURCC('t', 'k', 'h', 'd'));
        if (tkhd && tkhd->track_id == track_id)
            return t;
    }
    return nullptr;
}

bool mp4_is_container(uint32_t type)
{
    // The types that, in ISO base media and QuickTime files, hold child boxes.
    switch (type) {
    case MP4_FOURCC('m', 'o', 'o', 'v'): case MP4_FOURCC('t', 'r', 'a', 'k'):
    case MP4_FOURCC('e', 'd', 't', 's'): case MP4_FOURCC('m', 'd', 'i', 'a'):
    case MP4_FOURCC('m', 'i', 'n', 'f'): case MP4_FOURCC('d', 'i', 'n', 'f'):
    case MP4_FOURCC('s', 't', 'b', 'l'): case MP4_FOURCC('m', 'v', 'e', 'x'):
    case MP4_FOURCC('m', 'o', 'o', 'f'): case MP4_FOURCC('t', 'r', 'a', 'f'):
    case MP4_FOURCC('m', 'f', 'r', 'a'): case MP4_FOURCC('u', 'd', 't', 'a'):
    case MP4_FOURCC('r', 'm', 'r', 'a'): case MP4_FOURCC('i', 'l', 's', 't'):
    case MP4_FOURCC('c', 'o', 'v', 'r'):
        return true;
    default:
        return false;
    }
}

// ---- field accessors -----------------------------------------------------

void mp4_dump(mp4_muxer *m, const char *format, ...)
{
    // Output appears only in dump mode; each nesting level indents four spaces, capped at 80 so
    // the text still has room in the 256-byte line, e.g. depth 3 gives 12 spaces and depth 25
    // gives 80.
    if (!mp4_dumping(m))
        return;
    char line[256];
    int indent = 4 * m->depth;
    if (indent > 80)
        indent = 80;
    memset(line, ' ', (size_t)indent);
    va_list ap;
    va_start(ap, format);
    vsnprintf(line + indent, sizeof line - (size_t)indent, format, ap);
    va_end(ap);
    log_printf("%s", line);
}

uint64_t mp4_rw_left(const mp4_muxer *m)
{
    // Bytes left in the box being parsed; always 0 on a writer or once the position has reached
    // box_end.
    if (!mp4_reading(m) || m->pos >= m->box_end)
        return 0;
    return m->box_end - m->pos;
}

void mp4_rw_bytes(mp4_muxer *m, void *p, size_t n)
{
    // On a writer the bytes go straight to output.
    if (!mp4_reading(m)) {
        mp4_io_write(m, p, n);
        return;
    }
    // A request larger than the box's remainder, or any request after the box went bad, marks the
    // box bad and zero-fills p, so field readers see 0 and read_box later discards the box.
    if (m->bad_box || n > mp4_rw_left(m)) {
        m->bad_box = true;
        if (p)
            memset(p, 0, n);
        return;
    }
    size_t got = mp4_io_read(m, p, n);
    // A short read at the end of the input also marks the box bad and zeroes just the bytes that
    // were not filled.
    if (got < n) {
        m->bad_box = true;
        if (p)
            memset((uint8_t *)p + got, 0, n - got);
    }
}

static uint64_t rw_be(mp4_muxer *m, uint64_t v, int bytes)
{
    // Big-endian codec for 1 to 8 byte fields: a writer emits v most significant byte first and
    // returns it unchanged; a reader goes through mp4_rw_bytes, so box bounds apply, and assembles
    // the bytes, e.g. 00 01 02 03 with bytes 4 give 0x00010203.
    uint8_t b[8];
    if (!mp4_reading(m)) {
        for (int i = 0; i < bytes; i++)
            b[i] = (uint8_t)(v >> (8 * (bytes - 1 - i)));
        mp4_io_write(m, b, (size_t)bytes);
        return v;
    }
    mp4_rw_bytes(m, b, (size_t)bytes);
    uint64_t r = 0;
    for (int i = 0; i < bytes; i++)
        r = r << 8 | b[i];
    return r;
}

void mp4_rw_u8_any(mp4_muxer *m, uint8_t &v, const char *label)
{
    // Each accessor reads into or writes from the same reference, so one body layout serves both
    // directions; the label is printed only while dumping.
    v = (uint8_t)rw_be(m, v, 1);
    if (label && mp4_dumping(m))
        mp4_dump(m, "%s: %u\n", label, v);
}

void mp4_rw_u16_any(mp4_muxer *m, uint16_t &v, const char *label)
{
    v = (uint16_t)rw_be(m, v, 2);
    if (label && mp4_dumping(m))
        mp4_dump(m, "%s: %u\n", label, v);
}

void mp4_rw_u24_any(mp4_muxer *m, uint32_t &v, const char *label)
{
    // Only the low 24 bits are written, and a reader always gets a value below 2^24.
    v = (uint32_t)rw_be(m, v & 0xFFFFFF, 3);
    if (label && mp4_dumping(m))
        mp4_dump(m, "%s: %u\n", label, v);
}

void mp4_rw_u32_any(mp4_muxer *m, uint32_t &v, const char *label)
{
    v = (uint32_t)rw_be(m, v, 4);
    if (label && mp4_dumping(m))
        mp4_dump(m, "%s: %u\n", label, v);
}

void mp4_rw_u64_any(mp4_muxer *m, uint64_t &v, const char *label)
{
    v = rw_be(m, v, 8);
    if (label && mp4_dumping(m))
        mp4_dump(m, "%s: %llu\n", label, (unsigned long long)v);
}

void mp4_rw_time_any(mp4_muxer *m, uint8_t version, uint64_t &v, const char *label)
{
    // Version 1 boxes carry 64-bit times, version 0 boxes 32-bit ones.
    v = rw_be(m, v, version == 1 ? 8 : 4);
    if (label && mp4_dumping(m))
        mp4_dump(m, "%s: %llu\n", label, (unsigned long long)v);
}

void mp4_rw_fourcc_any(mp4_muxer *m, uint32_t &v, const char *label)
{
    v = (uint32_t)rw_be(m, v, 4);
    char t[5];
    if (label && mp4_dumping(m))
        mp4_dump(m, "%s: %s\n", label, mp4_fourcc_text(v, t));
}

void mp4_rw_reserved_any(mp4_muxer *m, int bits, uint32_t value)
{
    // A writer emits the given constant; a reader reads and discards it; any width but 8, 16 or 32
    // bits is logged and neither read nor written.
    if (bits != 8 && bits != 16 && bits != 32) {
        log_printf("unhandled pre_defined size %d\n", bits);
        return;
    }
    rw_be(m, value, bits / 8);
}

// A moov rewrite encodes the entries added since the last one, hundreds
// of them: where the CPU has AVX2, four at a time.
static void put_words_plain(uint8_t *p, const uint64_t *cell, size_t n)
{
    // Each 64-bit cell becomes its low 32 bits as a big-endian word, so n cells take 4 * n bytes.
    for (const uint64_t *end = cell + n; cell < end; cell++, p += 4)
        bytes_wb32(p, (uint32_t)*cell);
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) static void put_words_avx2(uint8_t *p, const uint64_t *cell, size_t n)
{
    // In each 128-bit lane: the low word of each of the two cells, bytes
    // reversed, packed into the lane's low 8 bytes; then the two lanes'
    // low halves side by side.
    const __m256i pick = _mm256_setr_epi8(3, 2, 1, 0, 11, 10, 9, 8, -1, -1, -1, -1, -1, -1, -1, -1, 3, 2, 1, 0, 11,
                                          10, 9, 8, -1, -1, -1, -1, -1, -1, -1, -1);
    // For cells c0 to c3 on a little-endian host, lane 0 ends with c0's word then c1's, lane 1
    // with c2's then c3's; taking quadwords 0 and 2 gives 16 bytes in table order.
    size_t i = 0;
    for (; i + 4 <= n; i += 4, p += 16) {
        __m256i v = _mm256_shuffle_epi8(_mm256_loadu_si256((const __m256i_u *)(cell + i)), pick);
        v = _mm256_permute4x64_epi64(v, 0x08); // lanes' low quadwords: 0, 2
        _mm_storeu_si128((__m128i_u *)p, _mm256_castsi256_si128(v));
    }
    // The zero to three cells left over take the scalar path.
    put_words_plain(p, cell + i, n - i);
}
#endif

void mp4_put_words(uint8_t *p, const uint64_t *cell, size_t n)
{
#if defined(__x86_64__) && defined(__GNUC__)
    // Below eight cells the scalar loop is used; both paths produce the same bytes.
    if (n >= 8 && __builtin_cpu_supports("avx2")) {
        put_words_avx2(p, cell, n);
        return;
    }
#endif
    put_words_plain(p, cell, n);
}

void mp4_rw_table(mp4_muxer *m, Mp4Box *b, uint32_t count, const uint8_t *widths, int cols, const char *label)
{
    // Cells are stored row-major in b->table, cols per entry, each column widths[c] bytes
    // big-endian in the file; a reader fills the table, a writer measures, captures or streams it.
    unsigned entry_bytes = 0;
    bool all_words = true;
    for (int c = 0; c < cols; c++) {
        entry_bytes += widths[c];
        all_words &= widths[c] == 4;
    }
    b->cols = (uint8_t)cols;
    if (m->capture)
        b->img_entries = 0; // set again below when this capture holds the entries
    if (mp4_reading(m)) {
        // The count comes from the file: nothing is allocated before the box
        // is known to hold that many entries.
        if ((uint64_t)count * entry_bytes > mp4_rw_left(m)) {
            // Example: a count of 0x40000000 with 8-byte entries claims 8 GiB; unless the box
            // really has that much left, it is marked bad before anything is allocated.
            m->bad_box = true;
            return;
        }
        b->table.clear();
        // resize can still throw for a large but bounded count; that becomes MP4_ERR_ALLOC and a
        // bad box instead of an exception out of the parser.
        try {
            b->table.resize((size_t)count * cols);
        } catch (...) {
            mp4_set_error(m, MP4_ERR_ALLOC);
            m->bad_box = true;
            return;
        }
    } else if (m->flags & MP4_FLAG_MEASURE) {
        // A measure pass only advances the position by the table's byte length.
        mp4_io_write(m, nullptr, (size_t)count * entry_bytes);
        return;
    }
    // Sample tables are thousands of 32-bit cells: no per-byte loop, and a
    // moov being captured takes them straight into its buffer.
    bool words_out = all_words && !mp4_reading(m) && !(label && (m->flags & MP4_FLAG_DUMP));
    if (words_out) {
        // While capturing, entries are encoded straight into the capture buffer and the box
        // records their byte offset there (img_cells) and their count (img_entries); without a
        // span the chunk loop below writes them.
        if (uint8_t *p = mp4_capture_span(m, (size_t)count * entry_bytes)) {
            mp4_put_words(p, b->table.data(), (size_t)count * cols);
            b->img_cells = (uint32_t)(p - m->capture->data());
            b->img_entries = count;
            return;
        }
    } else if (!mp4_reading(m) && !(label && (m->flags & MP4_FLAG_DUMP))) {
        // Mixed widths go cell by cell, 2, 4 and 8 byte columns through the fixed helpers and any
        // other width, such as 3, through a byte loop.
        if (uint8_t *p = mp4_capture_span(m, (size_t)count * entry_bytes)) {
            const uint64_t *cell = b->table.data();
            for (size_t e = 0; e < count; e++) {
                for (int c = 0; c < cols; c++, cell++) {
                    switch (widths[c]) {
                    case 2: bytes_wb16(p, (uint16_t)*cell); break;
                    case 4: bytes_wb32(p, (uint32_t)*cell); break;
                    case 8: bytes_wb64(p, *cell); break;
                    default:
                        for (unsigned i = 0; i < widths[c]; i++)
                            p[i] = (uint8_t)(*cell >> (8 * (widths[c] - 1 - i)));
                    }
                    p += widths[c];
                }
            }
            return;
        }
    }
    uint8_t chunk[8192];
    // The table passes through an 8 KiB stack buffer in whole entries, e.g. 12-byte entries give
    // 682 per chunk (8184 bytes); entry_bytes is 0 only with no columns, and the divisor 1 avoids
    // dividing by zero.
    size_t per_chunk = sizeof chunk / (entry_bytes ? entry_bytes : 1);
    for (size_t first = 0; first < count; first += per_chunk) {
        size_t n = std::min<size_t>(per_chunk, count - first);
        if (mp4_reading(m)) {
            mp4_rw_bytes(m, chunk, n * entry_bytes);
            // A failed read leaves the table partly filled; read_box sees bad_box and discards the
            // box.
            if (m->bad_box)
                return;
        }
        uint8_t *p = chunk;
        // words_out can hold only on a writer.
        if (words_out) {
            mp4_put_words(chunk, &b->table[first * cols], n * cols);
            mp4_io_write(m, chunk, n * entry_bytes);
            continue;
        }
        for (size_t e = first; e < first + n; e++) {
            for (int c = 0; c < cols; c++) {
                uint64_t &cell = b->table[e * cols + c];
                if (mp4_reading(m)) {
                    uint64_t v = 0;
                    for (unsigned i = 0; i < widths[c]; i++)
                        v = v << 8 | p[i];
                    cell = v;
                } else {
                    for (unsigned i = 0; i < widths[c]; i++)
                        p[i] = (uint8_t)(cell >> (8 * (widths[c] - 1 - i)));
                }
                p += widths[c];
            }
            if (label && (m->flags & MP4_FLAG_DUMP)) {
                char line[160];
                // A dump line shows "label[e]:" and each column's value, cut off at 160
                // characters.
                int k = snprintf(line, sizeof line, "%s[%zu]:", label, e);
                for (int c = 0; c < cols && k < (int)sizeof line; c++)
                    k += snprintf(line + k, sizeof line - (size_t)k, " %llu",
                                  (unsigned long long)b->table[e * cols + c]);
                mp4_dump(m, "%s\n", line);
            }
        }
        if (!mp4_reading(m))
            mp4_io_write(m, chunk, n * entry_bytes);
    }
}

// ---- boxes ---------------------------------------------------------------

static uint32_t free_type(const mp4_muxer *m)
{
    // QuickTime files pad with 'wide', others with 'free'; both the 8-byte box ahead of the mdat
    // and the padding of fixed boxes take this type.
    return (m->flags & MP4_FLAG_QT) ? MP4_FOURCC('w', 'i', 'd', 'e') : MP4_FOURCC('f', 'r', 'e', 'e');
}

void mp4_update_box_size(mp4_muxer *m, Mp4Box *b)
{
    // Rewrites the size field of a header already written and returns to the current position
    // afterwards; on a reader it only logs, and in measure mode it does nothing.
    if (mp4_reading(m)) {
        log_printf("%s: Can't update box size when reading!\n", "mp4_update_box_size");
        return;
    }
    if (m->flags & MP4_FLAG_MEASURE)
        return;
    uint64_t back = m->pos;
    // For an 8-byte header, payload_offset - 8 is where its 32-bit size field starts.
    uint64_t header = b->payload_offset - 8;
    if (b->size <= UINT32_MAX) {
        if (mp4_io_seek(m, header) == 0)
            mp4_io_put32(m, (uint32_t)b->size);
    } else if (b->type == MP4_FOURCC('m', 'd', 'a', 't') && (m->mdat_after_free || b->payload_offset >= 16)) {
        // Above 4 GiB the header needs 16 bytes: the 8-byte free box we put in
        // front of the mdat is taken over.  We know it is there because we
        // wrote it; a write-only file cannot be read back to check.
        bool ours = m->mdat_after_free;
        // When the muxer did not note the free box itself, the 8 bytes in front of the mdat header
        // are read back, which needs a readable file.
        if (!ours && m->file) {
            uint8_t prev[8] = {0};
            if (mp4_io_seek(m, header - 8) == 0 && fread(prev, 1, 8, m->file) == 8) {
                uint32_t sz = bytes_rb32(prev);
                uint32_t ty = bytes_rb32(prev + 4);
                // Only an 8-byte box of the padding type counts as ours; anything else is logged
                // and leaves MP4_ERR_INPUT set below.
                ours = sz == 8 && ty == free_type(m);
                if (sz == 1 && ty == MP4_FOURCC('m', 'd', 'a', 't')) {
                    mp4_io_seek(m, header + 8); // already the long form
                    uint8_t s[8];
                    bytes_wb64(s, b->size);
                    mp4_io_write(m, s, 8);
                    mp4_io_seek(m, back);
                    return;
                }
                if (!ours)
                    log_printf("%s: 64-bit failed  (size=%d type=%c%c%c%c)\n", "mp4_update_box_size", (int)sz,
                               prev[4], prev[5], prev[6], prev[7]);
            }
        }
        if (ours) {
            // The header moves 8 bytes back over the free box and becomes 16 bytes (1, 'mdat',
            // 64-bit size), so a box of 8 + P bytes becomes 16 + P.
            uint64_t size = b->size + 8;
            if (mp4_io_seek(m, header - 8) == 0) {
                mp4_io_put32(m, 1);
                mp4_io_put32(m, MP4_FOURCC('m', 'd', 'a', 't'));
                uint8_t s[8];
                bytes_wb64(s, size);
                mp4_io_write(m, s, 8);
                b->size = size;
                // The free box is used up, so it is not taken over a second time.
                m->mdat_after_free = false;
            }
        } else {
            mp4_set_error(m, MP4_ERR_INPUT);
        }
    } else {
        // Any other box above 4 GiB cannot be given a long header here, so the error is set.
        log_printf("%s: 64-bit failed  (size=%d type=%c%c%c%c)\n", "mp4_update_box_size", 0, '?', '?', '?', '?');
        mp4_set_error(m, MP4_ERR_INPUT);
    }
    // Every branch ends back at the writing position.
    mp4_io_seek(m, back);
}

// Reads the next box header.  Returns false (position restored) when no
// complete header is there or the box does not fit its parent.
static bool read_header(mp4_muxer *m, uint64_t &start, uint64_t &size, uint32_t &type, unsigned &hdr)
{
    start = m->pos;
    uint64_t limit = m->box_end;
    // Inside a parent, fewer than 8 bytes left means no child header; at top level the limit is
    // UINT64_MAX and only the read decides.
    if (limit != UINT64_MAX && (limit <= start || limit - start < 8))
        return false;
    uint8_t h[8];
    if (mp4_io_read(m, h, 8) < 8) {
        // With memory input a partial header rewinds, so the same box is tried again once more
        // data is queued.
        if (m->buf)
            m->pos = start;
        return false;
    }
    uint32_t size32 = bytes_rb32(h);
    type = bytes_rb32(h + 4);
    hdr = 8;
    size = size32;
    // Size 1 means a 64-bit size follows the type, making a 16-byte header.
    if (size32 == 1) {
        uint8_t l[8];
        if (mp4_io_read(m, l, 8) < 8) {
            if (m->buf)
                m->pos = start;
            return false;
        }
        size = bytes_rb64(l);
        hdr = 16;
    } else if (size32 == 0) {
        // Runs to the end of its parent or of the input.
        uint64_t end = limit != UINT64_MAX ? limit : m->in_end;
        // Example: size 0 at offset 100 in a parent ending at 400 becomes 300.
        size = end != UINT64_MAX && end > start ? end - start : 0;
    }
    char t[5];
    if (size < hdr && limit != UINT64_MAX) {
        // A child that declares less than a header ends its parent's list.
        mp4_io_seek(m, start);
        return false;
    }
    // Also rejects a size that would carry start + size past INT64_MAX, which keeps the end sums
    // below from overflowing.
    if (size < hdr || size > (uint64_t)INT64_MAX - start) {
        log_printf("%s: corrupt input type=%s size=%llu\n", "mp4_rw_box", mp4_fourcc_text(type, t),
                   (unsigned long long)size);
        mp4_set_error(m, MP4_ERR_INPUT);
        return false;
    }
    if (!m->buf && m->in_end != UINT64_MAX && start + size > m->in_end && type != MP4_FOURCC('m', 'd', 'a', 't')) {
        // Only a recording cut short may end early, and only in its mdat.
        log_printf("%s: corrupt input type=%s size=%llu\n", "mp4_rw_box", mp4_fourcc_text(type, t),
                   (unsigned long long)size);
        mp4_set_error(m, MP4_ERR_INPUT);
        return false;
    }
    if (limit != UINT64_MAX && start + size > limit) {
        // A child larger than what is left of its parent ends the list.
        mp4_io_seek(m, start);
        return false;
    }
    return true;
}

static Mp4Box *read_box(mp4_muxer *m)
{
    // Returns null at the end of a list, when more memory input is needed, or after a bad box was
    // skipped; otherwise the position ends at the box's end, except for an mdat from memory input.
    uint64_t start, size;
    uint32_t type;
    unsigned hdr;
    if (!read_header(m, start, size, type, hdr))
        return nullptr;
    uint64_t end = start + size;
    char t[5];
    bool is_mdat = type == MP4_FOURCC('m', 'd', 'a', 't');
    // In memory input the box must lie wholly in the queued buffer; otherwise NEED_DATA is raised
    // so the caller queues more.
    if (m->buf && end > m->buf_pos + m->buf_size) {
        if (m->peer)
            log_printf("%s: short input type=%s size=%llu @%llu\n", "mp4_rw_box", mp4_fourcc_text(type, t),
                       (unsigned long long)size, (unsigned long long)start);
        m->flags |= MP4_FLAG_NEED_DATA;
        // A consumer gets whole samples: an mdat is given back as well
        // unless a peer takes its payload piece by piece.
        if (!is_mdat || !m->peer) {
            mp4_dump(m, "%s: seeking back to %llu\n", "mp4_rw_box", (unsigned long long)start);
            m->pos = start;
            return nullptr;
        }
    }
    // MP4_MAX_DEPTH bounds the nesting, so boxes inside boxes cannot recurse without end; the
    // offending box is skipped.
    if (m->depth + 1 > MP4_MAX_DEPTH) {
        log_printf("%s: recursion limit reached\n", "mp4_rw_box");
        mp4_set_error(m, MP4_ERR_RECURSION);
        mp4_io_seek(m, end);
        return nullptr;
    }
    Mp4Box *b = mp4_box_new(m, type);
    if (!b) {
        log_printf("%s: failed to allocate memory for box %s\n", "mp4_rw_box", mp4_fourcc_text(type, t));
        mp4_io_seek(m, end);
        return nullptr;
    }
    b->size = size;
    b->header_size = (uint8_t)hdr;
    b->payload_offset = start + hdr;
    m->depth++;
    mp4_dump(m, "%s  size: %llu\n", mp4_fourcc_text(type, t), (unsigned long long)size);
    // box_end and parse_parent are swapped for this box so every field and child read is bounded
    // by it, then restored for the parent.
    uint64_t saved_end = m->box_end;
    Mp4Box *saved_parent = m->parse_parent;
    m->box_end = end;
    bool children = false;
    if (is_mdat) {
        // The payload is not read: a moov behind it is found by seeking.
        if (m->buf) {
            uint64_t buf_end = m->buf_pos + m->buf_size;
            // In memory input the position stops at the end of the buffered part of the mdat
            // payload.
            m->pos = std::min(end, buf_end);
        }
    } else {
        children = mp4_rw_body(m, b);
    }
    if (children && !m->bad_box) {
        m->parse_parent = b;
        Mp4Box *last = nullptr;
        // Children are read while a header's worth remains; fewer trailing bytes are skipped by
        // the seek at the end.
        while (m->pos < end && end - m->pos >= 8) {
            uint64_t before = m->pos;
            Mp4Box *c = read_box(m);
            if (!c) {
                // A null child with the position unchanged is the end of the list; one with the
                // position moved forward was a bad child already skipped.
                if (m->pos > before && m->pos <= end)
                    continue; // a bad child was skipped to its end
                break;
            }
            // Sizes came from the file: link without adding to the parents.
            c->parent = b;
            if (last)
                last->next_sibling = c;
            else
                b->first_child = c;
            last = c;
        }
        m->parse_parent = saved_parent;
    }
    m->box_end = saved_end;
    m->depth--;
    // A read out of bounds anywhere in the box drops it with its children, clears bad_box for the
    // next box, sets MP4_ERR_INPUT and seeks to the declared end so parsing goes on with the next
    // sibling.
    if (m->bad_box) {
        if (m->bad_box)
            log_printf("%s: corrupt input type=%s size=%llu\n", "mp4_rw_box", mp4_fourcc_text(type, t),
                       (unsigned long long)size);
        m->bad_box = false;
        mp4_set_error(m, MP4_ERR_INPUT);
        mp4_box_free(b);
        mp4_io_seek(m, end);
        return nullptr;
    }
    // An mdat from memory input keeps its position in the payload, since its end may not be
    // buffered yet.
    if (is_mdat && m->buf)
        return b;
    // Trailing bytes the body did not read are skipped.
    if (m->pos != end)
        mp4_io_seek(m, end);
    return b;
}

static void write_box(mp4_muxer *m, Mp4Box *b)
{
    // Writes the header (long form above 4 GiB), then the body or raw data, then the children in
    // list order, and last reconciles the recorded size with what was written.
    char t[5];
    if (m->depth + 1 > MP4_MAX_DEPTH) {
        log_printf("%s: recursion limit reached\n", "mp4_rw_box");
        mp4_set_error(m, MP4_ERR_RECURSION);
        return;
    }
    uint64_t start = m->pos;
    bool large = b->size > UINT32_MAX;
    // While capturing, the 8 header bytes go as one 64-bit value, size in the high half and type
    // in the low; when that is not taken they go out as two words.
    if (!mp4_capture_field(m, (uint64_t)(large ? 1 : (uint32_t)b->size) << 32 | b->type, 8)) {
        mp4_io_put32(m, large ? 1 : (uint32_t)b->size);
        mp4_io_put32(m, b->type);
    }
    if (large) {
        uint8_t s[8];
        for (int i = 0; i < 8; i++)
            s[i] = (uint8_t)(b->size >> (56 - 8 * i));
        mp4_io_write(m, s, 8);
    }
    // mp4_update_box_size later finds this header through payload_offset.
    b->payload_offset = m->pos;
    b->header_size = (uint8_t)(m->pos - start);
    m->depth++;
    if (mp4_dumping(m))
        mp4_dump(m, "%s  size: %llu\n", mp4_fourcc_text(b->type, t), (unsigned long long)b->size);
    Mp4Box *saved_parent = m->parse_parent;
    bool children;
    uint32_t type = b->type;
    // These types carry raw bytes in b->data instead of fields: size minus the header length is
    // written from it.
    if (type == MP4_FOURCC('m', 'd', 'a', 't') || type == MP4_FOURCC('f', 'r', 'e', 'e') ||
        type == MP4_FOURCC('s', 'k', 'i', 'p') || type == MP4_FOURCC('w', 'i', 'd', 'e')) {
        uint64_t hdr = m->pos - start;
        mp4_io_write(m, b->data, b->size > hdr ? (size_t)(b->size - hdr) : 0);
        children = false;
    } else {
        children = mp4_rw_body(m, b);
    }
    // Header plus body, without children; kept as img_own.
    uint64_t own_end = m->pos - start;
    if (children) {
        m->parse_parent = b;
        for (Mp4Box *c = b->first_child; c; c = c->next_sibling)
            write_box(m, c);
        m->parse_parent = saved_parent;
    }
    m->depth--;
    uint64_t actual = m->pos - start;
    if (actual != b->size) {
        // A fixed box that came out short keeps its size with a padding box over the gap, e.g.
        // 3000 bytes in a 4096-byte box get a 1096-byte free box; a gap under 8 bytes cannot hold
        // a box and takes the branches below.
        if ((b->node_flags & BOX_FIXED) && actual + 8 <= b->size) {
            Mp4Box pad;
            pad.type = free_type(m);
            pad.size = b->size - actual;
            pad.node_flags = 0;
            write_box(m, &pad);
        } else if (m->flags & MP4_FLAG_MEASURE) {
            b->size = actual;
        } else if (m->capture && !large && actual <= UINT32_MAX && !mp4_dumping(m) && start >= m->capture_base &&
                   start - m->capture_base + 4 <= m->capture->size()) {
            // A moov being captured: its header is in the buffer, behind us.
            b->size = actual;
            bytes_wb32(m->capture->data() + (start - m->capture_base), (uint32_t)actual);
        } else {
            // Otherwise the header already in the output is patched by seeking back.
            if (mp4_dumping(m))
                mp4_dump(m, "(actual %s box size %llu)\n", mp4_fourcc_text(b->type, t), (unsigned long long)actual);
            b->size = actual;
            mp4_update_box_size(m, b);
        }
    }
    // During a capture each box records its generation, offset and length in the capture buffer,
    // and the length of its own fields.
    if (m->capture_gen) {
        b->img_gen = m->capture_gen;
        b->img_off = (uint32_t)(start - m->capture_base);
        b->img_len = (uint32_t)(m->pos - start);
        b->img_own = (uint32_t)own_end;
    }
}

Mp4Box *mp4_rw_box(mp4_muxer *m, Mp4Box *b)
{
    // A reader given a box returns it untouched and otherwise parses the next one; a writer needs
    // a non-null box.
    if (mp4_reading(m))
        return b ? b : read_box(m);
    if (!b) {
        log_printf("%s: attempting to write NULL box\n", "mp4_rw_box");
        mp4_set_error(m, MP4_ERR_NULL_BOX);
        return nullptr;
    }
    write_box(m, b);
    return b;
}

void mp4_write_box(mp4_muxer *m, Mp4Box *b)
{
    // Writes even on a reader muxer by clearing the reader flag just for this call.
    uint8_t saved = m->flags;
    m->flags &= (uint8_t)~MP4_FLAG_READER;
    write_box(m, b);
    m->flags = saved;
}

uint64_t mp4_box_measure(mp4_muxer *m, Mp4Box *b)
{
    // A write pass into nowhere: every size-follows node takes the size its
    // content will have, without touching the output.
    uint8_t saved_flags = m->flags;
    // Position and depth start at 0, so m->pos after the pass is the box's total size; the node
    // sizes set on the way stay in the tree.
    uint64_t saved_pos = m->pos;
    uint8_t saved_depth = m->depth;
    m->flags = (uint8_t)((m->flags | MP4_FLAG_MEASURE) & ~MP4_FLAG_READER);
    m->pos = 0;
    m->depth = 0;
    write_box(m, b);
    uint64_t size = m->pos;
    m->flags = saved_flags;
    m->pos = saved_pos;
    m->depth = saved_depth;
    return size;
}
