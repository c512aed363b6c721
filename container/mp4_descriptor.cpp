// MPEG-4 descriptors (ISO/IEC 14496-1) inside `esds` and `iods` boxes.
//
// A box holds one descriptor tree: an ES_Descriptor with its
// DecoderConfigDescriptor, DecoderSpecificInfo and SLConfigDescriptor, or an
// (initial) object descriptor.  They are kept flattened in the node's
// Mp4Descriptor.  Lengths use the expandable form (7 bits per byte), written
// with the fewest bytes; when read, every length is bounded by its parent.
#include <cstring>

#include "core/log.h"
#include "container/mp4_rw.h"

// The expandable form carries 7 bits per byte and is capped here at 4 bytes; for example, 127
// needs 1 byte, 128 needs 2 and 16384 needs 3.
static unsigned len_bytes(uint64_t n)
{
    unsigned k = 1;
    while (n >= (1ull << (7 * k)) && k < 4)
        k++;
    return k;
}

// A descriptor's bytes gathered before they go out in one write (a moov
// rewrite writes an esds every few seconds).
struct DescOut {
    mp4_muxer *m;
    Mp4Box *box;
    // Bytes are gathered in buf and go out in one write when flushed.
    uint8_t buf[256];
    size_t n = 0;
    // Marks the field `at` bytes past what is gathered (mp4_rw_mark).
    void mark(int slot, size_t at)
    {
        // Marks are recorded only while an image is captured, and not during a measuring pass.
        if (!m->capture || (m->flags & MP4_FLAG_MEASURE))
            return;
        // m->pos + n is where the next gathered byte will land, and the subtraction makes the
        // offset relative to the box start. An offset of 65536 or more is stored as 0, which
        // mp4_patch_body rejects.
        uint64_t off = m->pos + n + at - (box->payload_offset - box->header_size);
        box->img_mark[slot] = off < 0x10000 ? (uint16_t)off : 0;
    }
    void put(const void *p, size_t k)
    {
        if (!k)
            return;
        // Gathered bytes are flushed first so the output keeps its order; a block larger than buf
        // then goes out directly.
        if (n + k > sizeof buf) {
            flush();
            if (k > sizeof buf) {
                mp4_io_write(m, p, k);
                return;
            }
        }
        memcpy(buf + n, p, k);
        n += k;
    }
    void u8(uint8_t v) { put(&v, 1); }
    void flush()
    {
        if (n)
            mp4_io_write(m, buf, n);
        n = 0;
    }
};

static void write_len(DescOut &o, uint32_t n)
{
    unsigned k = len_bytes(n);
    // The most significant 7-bit group comes first, and every byte but the last carries the 0x80
    // continuation bit; for example, 200 is written as 0x81 0x48.
    for (unsigned i = k; i-- > 0;) {
        uint8_t b = (uint8_t)((n >> (7 * i)) & 0x7F);
        if (i)
            b |= 0x80;
        o.u8(b);
    }
}

static uint32_t dec_config_len(const Mp4Descriptor &d)
{
    // Thirteen fixed bytes: object type, stream type byte, 24-bit bufferSizeDB and two 32-bit
    // bitrates, plus the tag, length and body of the DecoderSpecificInfo when present.
    uint32_t n = 13;
    if (d.has_dsi)
        n += 1 + len_bytes(d.dsi.size()) + (uint32_t)d.dsi.size();
    return n;
}

static uint32_t es_len(const Mp4Descriptor &d)
{
    // ES_ID (2) and flags (1), plus 2 for flag 0x80, a length byte and the URL for 0x40, and 2 for
    // 0x20; the SL descriptor is always 3 bytes (tag, length, predefined).
    uint32_t n = 3;
    if (d.es_flags & 0x80)
        n += 2;
    if (d.es_flags & 0x40)
        n += 1 + (uint32_t)d.url.size();
    if (d.es_flags & 0x20)
        n += 2;
    if (d.has_decoder_config) {
        uint32_t c = dec_config_len(d);
        n += 1 + len_bytes(c) + c;
    }
    if (d.has_sl)
        n += 3;
    return n;
}

static uint32_t od_len(const Mp4Descriptor &d)
{
    // A 2-byte id/flags word, followed either by a length byte and the URL or by five
    // profile-level bytes, giving 7.
    return (d.od_flags & 0x20) ? 2 + 1 + (uint32_t)d.url.size() : 7;
}

uint64_t mp4_descriptor_size(const Mp4Box *b)
{
    const Mp4Descriptor &d = b->desc;
    // Tags 3 and 0x0E use the ES layout, and every other tag the object descriptor layout; the
    // total counts the tag byte and the length bytes.
    uint32_t n = (d.tag == 3 || d.tag == 0x0E) ? es_len(d) : od_len(d);
    return 1 + len_bytes(n) + n;
}

static void write_descriptor(DescOut &o, const Mp4Descriptor &d)
{
    uint8_t tag = d.tag;
    o.u8(tag);
    if (tag != 3 && tag != 0x0E) {
        write_len(o, od_len(d));
        // od_id fills the upper 10 bits, the flags keep bits 0x20 and 0x10, and the low four bits
        // are set.
        uint16_t w = (uint16_t)(d.od_id << 6 | (d.od_flags & 0x30) | 0x0F);
        uint8_t b2[2] = {(uint8_t)(w >> 8), (uint8_t)w};
        o.put(b2, 2);
        if (d.od_flags & 0x20) {
            uint8_t n = (uint8_t)d.url.size();
            o.put(&n, 1);
            o.put(d.url.data(), n);
        } else {
            o.put(d.profile_levels, 5);
        }
        return;
    }
    write_len(o, es_len(d));
    uint8_t h[3] = {(uint8_t)(d.es_id >> 8), (uint8_t)d.es_id, d.es_flags};
    o.put(h, 3);
    if (d.es_flags & 0x80) {
        uint8_t x[2] = {(uint8_t)(d.depends_on >> 8), (uint8_t)d.depends_on};
        o.put(x, 2);
    }
    if (d.es_flags & 0x40) {
        uint8_t n = (uint8_t)d.url.size();
        o.put(&n, 1);
        o.put(d.url.data(), n);
    }
    if (d.es_flags & 0x20) {
        uint8_t x[2] = {(uint8_t)(d.ocr_es_id >> 8), (uint8_t)d.ocr_es_id};
        o.put(x, 2);
    }
    if (d.has_decoder_config) {
        uint8_t t4 = 4;
        o.put(&t4, 1);
        write_len(o, dec_config_len(d));
        // The second byte packs streamType << 2, the upstream bit and a reserved 1 bit.
        uint8_t c[13] = {d.object_type, (uint8_t)(d.stream_type << 2 | d.upstream << 1 | 1),
                         (uint8_t)(d.buffer_size_db >> 16), (uint8_t)(d.buffer_size_db >> 8),
                         (uint8_t)d.buffer_size_db};
        for (int i = 0; i < 4; i++) {
            c[5 + i] = (uint8_t)(d.max_bitrate >> (24 - 8 * i));
            c[9 + i] = (uint8_t)(d.avg_bitrate >> (24 - 8 * i));
        }
        // Where the bitrates go, for a moov rewrite to patch them.
        o.mark(0, 5);
        // Offsets 5 and 9 are counted from the bytes gathered before c is added.
        o.mark(1, 9);
        o.put(c, 13);
        if (d.has_dsi) {
            uint8_t t5 = 5;
            o.put(&t5, 1);
            write_len(o, (uint32_t)d.dsi.size());
            o.put(d.dsi.data(), d.dsi.size());
        }
    }
    if (d.has_sl) {
        uint8_t sl[3] = {6, 1, d.sl_predefined};
        o.put(sl, 3);
    }
}

// Reads one descriptor header; false when it does not fit before `end`.
static bool read_tag(mp4_muxer *m, uint64_t end, uint8_t &tag, uint32_t &len)
{
    // A header needs at least a tag byte and one length byte before end.
    if (m->pos + 2 > end)
        return false;
    mp4_rw_u8(m, tag, nullptr);
    len = 0;
    // At most four length bytes are read, stopping at the first one without the continuation bit.
    for (int i = 0; i < 4; i++) {
        uint8_t b = 0;
        mp4_rw_u8(m, b, nullptr);
        len = len << 7 | (b & 0x7F);
        if (!(b & 0x80))
            break;
    }
    // A length that runs past its parent's end marks the box bad.
    if (m->bad_box || m->pos + len > end) {
        m->bad_box = true;
        return false;
    }
    mp4_dump(m, "tag: 0x%x  length: %u\n", tag, len);
    return true;
}

static void skip_to(mp4_muxer *m, uint64_t end)
{
    if (m->pos < end)
        mp4_rw_bytes(m, nullptr, (size_t)(end - m->pos));
}

static void read_decoder_config(mp4_muxer *m, Mp4Descriptor &d, uint64_t end)
{
    uint8_t st = 0;
    uint32_t bsd = 0;
    mp4_rw_u8(m, d.object_type, nullptr);
    mp4_dump(m, "objectTypeIndication: 0x%x\n", d.object_type);
    mp4_rw_u8(m, st, nullptr);
    d.stream_type = st >> 2;
    d.upstream = (st >> 1) & 1;
    mp4_dump(m, "streamType: %u\n", d.stream_type);
    mp4_rw_u24(m, bsd, "bufferSizeDB");
    d.buffer_size_db = bsd;
    mp4_rw_u32(m, d.max_bitrate, "maxBitrate");
    mp4_rw_u32(m, d.avg_bitrate, "avgBitrate");
    d.has_decoder_config = true;
    uint8_t tag;
    uint32_t len;
    while (!m->bad_box && read_tag(m, end, tag, len)) {
        uint64_t sub_end = m->pos + len;
        // Only the first DecoderSpecificInfo is kept, capped at MP4_MAX_PARAM_BYTES; the skip
        // below passes over any bytes beyond the cap.
        if (tag == 5 && !d.has_dsi) {
            d.has_dsi = true;
            size_t keep = len > MP4_MAX_PARAM_BYTES ? MP4_MAX_PARAM_BYTES : len;
            if (len > MP4_MAX_PARAM_BYTES)
                log_printf("%s: decSpecificInfo size %d truncated\n", "mp4_rw_descriptor", (int)len);
            d.dsi.resize(keep);
            mp4_rw_bytes(m, d.dsi.data(), keep);
            mp4_dump(m, "decSpecificInfo  length: %u\n", len);
            // For object type 0x40 the sampling frequency index spans the low 3 bits of byte 0 and
            // the top bit of byte 1; for example, 0x12 0x10 gives object type 2, index 4 (44100)
            // and channel config 2.
            if (d.object_type == 0x40 && keep >= 2) {
                int freq = (d.dsi[0] & 7) << 1 | d.dsi[1] >> 7;
                static const int rates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                              22050, 16000, 12000, 11025, 8000, 7350};
                mp4_dump(m, "object type: %d\n", d.dsi[0] >> 3);
                mp4_dump(m, "frequency index: %d (%d)\n", freq, freq < 13 ? rates[freq] : 0);
                mp4_dump(m, "channel config: %d\n", (d.dsi[1] >> 3) & 15);
            }
        }
        // Each sub-descriptor ends at its stated end, however much of it was read.
        skip_to(m, sub_end);
    }
}

static void read_descriptor(mp4_muxer *m, Mp4Descriptor &d, uint64_t end)
{
    uint8_t tag;
    uint32_t len;
    if (!read_tag(m, end, tag, len))
        return;
    // my_end bounds the optional fields and the nested descriptors.
    uint64_t my_end = m->pos + len;
    d.tag = tag;
    if (tag == 3 || tag == 0x0E) {
        mp4_rw_u16(m, d.es_id, nullptr);
        mp4_dump(m, "ES_id: %u\n", d.es_id);
        mp4_rw_u8(m, d.es_flags, nullptr);
        if (d.es_flags & 0x80)
            mp4_rw_u16(m, d.depends_on, "dependsOn_ES_ID");
        if (d.es_flags & 0x40) {
            uint8_t n = 0;
            mp4_rw_u8(m, n, nullptr);
            if (m->pos + n > my_end) {
                m->bad_box = true;
                return;
            }
            d.url.resize(n);
            mp4_rw_bytes(m, d.url.data(), n);
        }
        if (d.es_flags & 0x20)
            mp4_rw_u16(m, d.ocr_es_id, "OCR_ES_Id");
        while (!m->bad_box && m->pos < my_end) {
            uint8_t sub;
            uint32_t sub_len;
            if (!read_tag(m, my_end, sub, sub_len))
                break;
            uint64_t sub_end = m->pos + sub_len;
            // Only the first decoder config is read, and only when it holds at least its 13 fixed
            // bytes.
            if (sub == 4 && !d.has_decoder_config && sub_len >= 13) {
                read_decoder_config(m, d, sub_end);
            } else if (sub == 6 && sub_len >= 1) {
                d.has_sl = true;
                mp4_rw_u8(m, d.sl_predefined, "predefined");
            }
            skip_to(m, sub_end);
        }
    } else if (tag == 1 || tag == 2 || tag == 0x10 || tag == 0x11) {
        uint16_t w = 0;
        mp4_rw_u16(m, w, nullptr);
        d.od_id = w >> 6;
        d.od_flags = (uint8_t)(w & 0x30);
        if (d.od_flags & 0x20) {
            uint8_t n = 0;
            mp4_rw_u8(m, n, nullptr);
            if (m->pos + n > my_end) {
                m->bad_box = true;
                return;
            }
            d.url.resize(n);
            mp4_rw_bytes(m, d.url.data(), n);
        } else if (tag != 1 && m->pos + 5 <= my_end) {
            mp4_rw_bytes(m, d.profile_levels, 5);
        }
    }
    skip_to(m, my_end);
}

void mp4_rw_descriptor(mp4_muxer *m, Mp4Box *b, uint64_t end)
{
    if (mp4_reading(m)) {
        read_descriptor(m, b->desc, end);
        // Whatever follows the descriptor, up to the box end, is skipped.
        skip_to(m, end);
    } else {
        // The whole descriptor tree is gathered and goes out in a single final flush.
        DescOut o{m, b};
        write_descriptor(o, b->desc);
        o.flush();
    }
}
