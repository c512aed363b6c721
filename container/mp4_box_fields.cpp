// Box layouts: the body of every box type the library writes, reads or
// dumps, stated once with the symmetric accessors of mp4_rw.h, and the
// MPEG-4 descriptors of `esds` and `iods`.
//
// Called only by the serialiser frame in mp4_box.cpp.  On a reader every
// count is checked against the bytes the box holds (mp4_rw_table) and every
// string is bounded by the box end.
#include <cstring>

#include "core/log.h"
#include "container/mp4_rw.h"

#define FOURCC(s) MP4_FOURCC(s[0], s[1], s[2], s[3])

// Column-width tables for mp4_rw_table, one byte width per column: W4 and W8 are a single 4- or
// 8-byte column, W44 two 4-byte columns (stts, ctts, sbgp, stsh), W444 three (stsc) and W44444
// five (chan).
static const uint8_t W4[] = {4}, W8[] = {8}, W44[] = {4, 4}, W444[] = {4, 4, 4}, W44444[] = {4, 4, 4, 4, 4};

// Entry count of a table: the number of entries when writing, the number in
// the file when reading.
static uint32_t rw_count(mp4_muxer *m, Mp4Box *b, const char *label)
{
    // mp4_rw_u32 fills n in place on a read, so the caller gets the file's count and passes it to
    // mp4_rw_table, which checks it against the bytes the box holds.
    uint32_t n = (uint32_t)b->entries();
    mp4_rw_u32(m, n, label);
    return n;
}

static void rw_matrix(mp4_muxer *m, Mp4Box *b)
{
    // The nine 32-bit values of the 3x3 matrix in file order; they carry no label, so the dump
    // does not list them one by one.
    for (int i = 0; i < 9; i++)
        mp4_rw_u32(m, b->matrix[i], nullptr);
}

static void dump_duration(mp4_muxer *m, const Mp4Box *b)
{
    // Runs only while dumping, and never with a zero timescale, which would divide by zero below.
    if (!(m->flags & MP4_FLAG_DUMP) || !b->timescale)
        return;
    // Example: duration 90090 at timescale 30000 gives 3003 ms, printed as 0:00:03.003.
    uint64_t ms = b->duration * 1000 / b->timescale;
    mp4_dump(m, "duration: %llu (%d:%02d:%02d.%03d)\n", (unsigned long long)b->duration, (int)(ms / 3600000),
             (int)(ms / 60000 % 60), (int)(ms / 1000 % 60), (int)(ms % 1000));
}

// Zero-terminated text up to the box end (hdlr name, url location).
static void rw_cstring(mp4_muxer *m, std::string &s, const char *label)
{
    if (!mp4_reading(m)) {
        // The write includes the terminating zero, so size() + 1 bytes go out.
        mp4_io_write(m, s.c_str(), s.size() + 1);
    } else {
        s.clear();
        // A read stops at the first zero, at the box end or once the box is marked bad; text with
        // no terminator before the box end is kept as all the bytes up to that end.
        while (mp4_rw_left(m) > 0 && !m->bad_box) {
            uint8_t c;
            mp4_rw_bytes(m, &c, 1);
            if (c == 0)
                break;
            s.push_back((char)c);
        }
    }
    if (label)
        mp4_dump(m, "%s: %s\n", label, s.c_str());
}

static bool is_sample_entry(mp4_muxer *m)
{
    // A box is a sample entry only when its parent in the parse is stsd; its layout then depends
    // on the handler recorded from hdlr.
    return m->parse_parent && m->parse_parent->type == FOURCC("stsd");
}

static void rw_visual_entry(mp4_muxer *m, Mp4Box *b)
{
    // The six reserved bytes (32 + 16 bits) that open the sample entry; the sound, data and mp4s
    // entries start with the same pair.
    mp4_rw_reserved(m, 32, 0);
    mp4_rw_reserved(m, 16, 0);
    mp4_rw_u16(m, b->data_reference_index, "data_reference_index");
    mp4_rw_reserved(m, 16, 0); // pre_defined
    mp4_rw_reserved(m, 16, 0);
    for (int i = 0; i < 3; i++)
        mp4_rw_reserved(m, 32, 0);
    // The file holds width and height as 16-bit values, so they pass through locals and are copied
    // back, which fills the 32-bit fields on a read.
    uint16_t w = (uint16_t)b->width, h = (uint16_t)b->height;
    mp4_rw_u16(m, w, "width");
    mp4_rw_u16(m, h, "height");
    b->width = w;
    b->height = h;
    mp4_rw_u32(m, b->hres, "horizresolution");
    mp4_rw_u32(m, b->vres, "vertresolution");
    mp4_rw_reserved(m, 32, 0);
    mp4_rw_u16(m, b->frame_count, "frame_count");
    // compressorname is a fixed 32-byte field, and %.32s keeps the dump within it even when it has
    // no zero byte.
    mp4_rw_bytes(m, b->compressorname, 32);
    mp4_dump(m, "compressorname: %.32s\n", (const char *)b->compressorname);
    mp4_rw_u16(m, b->depth, "depth");
    mp4_rw_reserved(m, 16, 0xFFFF);
}

static void rw_sound_entry(mp4_muxer *m, Mp4Box *b)
{
    mp4_rw_reserved(m, 32, 0);
    mp4_rw_reserved(m, 16, 0);
    mp4_rw_u16(m, b->data_reference_index, "data_reference_index");
    // entry_version picks the layout: only version 1 adds the four 32-bit fields after samplerate.
    mp4_rw_u16(m, b->entry_version, "version");
    mp4_rw_u16(m, b->revision, "revision");
    mp4_rw_u32(m, b->vendor, "vendor");
    mp4_rw_u16(m, b->channelcount, "channelcount");
    mp4_rw_u16(m, b->samplesize, "samplesize");
    mp4_rw_u16(m, b->compression_id, "compressionID");
    mp4_rw_u16(m, b->packet_size, "packet_size");
    mp4_rw_u32(m, b->samplerate, "samplerate");
    if (b->entry_version == 1) {
        mp4_rw_u32(m, b->samples_per_packet, "samplesPerPacket");
        mp4_rw_u32(m, b->bytes_per_packet, "bytesPerPacket");
        mp4_rw_u32(m, b->bytes_per_frame, "bytesPerFrame");
        mp4_rw_u32(m, b->bytes_per_sample, "bytesPerSample");
    }
}

static void rw_data_entry(mp4_muxer *m, Mp4Box *b)
{
    mp4_rw_reserved(m, 32, 0);
    mp4_rw_reserved(m, 16, 0);
    mp4_rw_u16(m, b->data_reference_index, "data_reference_index");
    // On a read the payload is the rest of the box, taken only up to 4096 bytes.
    if (mp4_reading(m)) {
        uint64_t n = mp4_rw_left(m);
        if (n > 4096) { // palettes and decoder set-ups only; skip anything larger
            b->bytes.clear();
            return;
        }
        b->bytes.resize((size_t)n);
    }
    // On a write, bytes goes out as it stands; on a read it was sized to the remainder just above.
    mp4_rw_bytes(m, b->bytes.data(), b->bytes.size());
    char t[5];
    mp4_dump(m, "%s data size %u\n", mp4_fourcc_text(b->type, t), (unsigned)b->bytes.size());
}

static void rw_avcc(mp4_muxer *m, Mp4Box *b)
{
    mp4_rw_u8(m, b->avc_version, "configurationVersion");
    mp4_rw_u8(m, b->avc_profile, "AVCProfileIndication");
    mp4_rw_u8(m, b->avc_compat, "profile_compatibility");
    mp4_rw_u8(m, b->avc_level, "AVCLevelIndication");
    // The top six bits are reserved ones and the low two hold the length size; for example,
    // length_size 3 is written as 0xFF, and a read keeps only v & 3.
    uint8_t v = (uint8_t)(0xFC | (b->length_size & 3));
    mp4_rw_u8(m, v, nullptr);
    b->length_size = v & 3;
    // Two passes: list 0 is the SPS list, with its count in the low five bits under 0xE0, and list
    // 1 is the PPS list, with a full 8-bit count.
    for (int list = 0; list < 2; list++) {
        auto &sets = list ? b->pps : b->sps;
        uint8_t n = (uint8_t)(list ? sets.size() : (0xE0 | (sets.size() & 0x1F)));
        mp4_rw_u8(m, n, nullptr);
        if (mp4_reading(m))
            sets.assign(list ? n : (n & 0x1F), {});
        for (size_t i = 0; i < sets.size() && !m->bad_box; i++) {
            uint16_t len = (uint16_t)sets[i].size();
            mp4_rw_u16(m, len, nullptr);
            if (mp4_reading(m)) {
                // A set longer than the bytes left marks the box bad and ends the parse of this
                // box.
                if (len > mp4_rw_left(m)) {
                    m->bad_box = true;
                    return;
                }
                sets[i].resize(len);
            }
            mp4_rw_bytes(m, sets[i].data(), len);
            // The hex text is built only while dumping and not during a measuring pass.
            if ((m->flags & MP4_FLAG_DUMP) && !(m->flags & MP4_FLAG_MEASURE)) {
                std::string hex;
                char x[4];
                for (uint8_t c : sets[i]) {
                    snprintf(x, sizeof x, " %02x", c);
                    hex += x;
                }
                mp4_dump(m, "%s[%zu] =%s\n", list ? "pictureParameterSetNALUnit" : "sequenceParameterSetNALUnit",
                         i, hex.c_str());
            }
        }
    }
    // Profile-specific extensions (high profiles) stay unparsed.
}

static void rw_elst(mp4_muxer *m, Mp4Box *b)
{
    // When writing, the version is chosen from the table before mp4_rw_vf writes it.
    if (!mp4_reading(m)) {
        // Version 1 when a duration needs 64 bits or a media time is above
        // 2^31 - 1 (a -1 empty edit is stored as all ones and fits).
        b->version = 0;
        for (size_t e = 0; e < b->entries(); e++) {
            // Column 0 is the segment duration and column 1 the media time; columns 2 and 3 are
            // the two 16-bit rate fields. Example: a media time of -1 fits in 32 bits and keeps
            // version 0, while a duration of 5000000000 forces version 1.
            int64_t t = (int64_t)b->cell(e, 1);
            if (b->cell(e, 0) > UINT32_MAX || t > INT32_MAX || t < INT32_MIN)
                b->version = 1;
        }
    }
    mp4_rw_vf(m, b);
    uint32_t n = rw_count(m, b, "entry_count");
    static const uint8_t w0[] = {4, 4, 2, 2}, w1[] = {8, 8, 2, 2};
    // Version 0 writes clear the upper 32 bits so each media time goes out as 4 bytes, then
    // sign-extend it back so the table still holds signed values: -1 becomes 0xFFFFFFFF on disk
    // and -1 again in memory.
    if (!mp4_reading(m) && b->version == 0) {
        // Signed media times go out as their 32-bit form.
        for (size_t e = 0; e < b->entries(); e++)
            b->table[e * 4 + 1] &= 0xFFFFFFFF;
        mp4_rw_table(m, b, n, w0, 4, "edit");
        for (size_t e = 0; e < b->entries(); e++)
            b->table[e * 4 + 1] = (uint64_t)(int64_t)(int32_t)b->table[e * 4 + 1];
        return;
    }
    // Covers reads and version 1 writes: 8-byte time columns in version 1, 4-byte ones otherwise.
    mp4_rw_table(m, b, n, b->version == 1 ? w1 : w0, 4, "edit");
    // A version 0 read sign-extends the media time, so 0xFFFFFFFF comes back as -1, the same value
    // a write starts from.
    if (mp4_reading(m) && b->version != 1)
        for (size_t e = 0; e < b->entries(); e++)
            b->table[e * 4 + 1] = (uint64_t)(int64_t)(int32_t)b->table[e * 4 + 1];
}

static void rw_trun(mp4_muxer *m, Mp4Box *b)
{
    mp4_rw_vf(m, b);
    // When writing, sample_count gives the count; when reading, it is filled from the file.
    uint32_t n = b->sample_count;
    mp4_rw_u32(m, n, "sample_count");
    b->sample_count = n;
    // tr_flags 0x1 adds a data offset, which is signed, so it is cast through uint32_t both ways.
    if (b->flags & 1) {
        uint32_t v = (uint32_t)b->data_offset;
        mp4_rw_u32(m, v, "data_offset");
        b->data_offset = (int32_t)v;
    }
    if (b->flags & 4)
        mp4_rw_u32(m, b->first_sample_flags, "first_sample_flags");
    // Four columns always (duration, size, flags, composition offset); only
    // those the flags name are in the file.
    uint8_t widths[4];
    int cols = 0;
    // Bits 0x100, 0x200, 0x400 and 0x800 add the per-sample duration, size, flags and composition
    // offset; each field present is 4 bytes wide.
    for (int bit = 0; bit < 4; bit++)
        widths[bit] = (b->flags & (0x100u << bit)) ? 4 : 0;
    for (int bit = 0; bit < 4; bit++)
        cols += widths[bit] ? 1 : 0;
    if (!cols) {
        // No per-sample fields: the count alone says how many samples take
        // the defaults, and no table is made for them.
        b->cols = 4;
        if (mp4_reading(m))
            b->table.clear();
        return;
    }
    // packed holds only the columns that are in the file, so mp4_rw_table sees a dense table of
    // cols columns.
    Mp4Box packed;
    uint8_t w[4];
    int k = 0;
    for (int bit = 0; bit < 4; bit++)
        if (widths[bit])
            w[k++] = 4;
    if (!mp4_reading(m)) {
        packed.table.reserve((size_t)n * cols);
        // Each entry gives only its flagged columns; with flags 0x300, entry (d, s, f, c) gives d
        // and s. The loop also stops where the four-column table runs out.
        for (uint32_t e = 0; e < n && e * 4u + 3 < b->table.size(); e++)
            for (int bit = 0; bit < 4; bit++)
                if (widths[bit])
                    packed.table.push_back(b->table[e * 4 + bit]);
        packed.cols = (uint8_t)cols;
    }
    mp4_rw_table(m, &packed, n, w, cols, "trun sample");
    if (mp4_reading(m) && !m->bad_box) {
        b->cols = 4;
        // A read spreads the packed values back into four columns, and the absent ones stay zero;
        // with cols 2, packed[e*2] goes to column 0 and packed[e*2+1] to column 1.
        b->table.assign((size_t)n * 4, 0);
        for (uint32_t e = 0; e < n; e++) {
            int c = 0;
            for (int bit = 0; bit < 4; bit++)
                if (widths[bit])
                    b->table[e * 4 + bit] = packed.table[e * cols + c++];
        }
    }
}

bool mp4_patch_body(const Mp4Box *b, uint8_t *p, size_t len)
{
    // img_mark holds offsets from the start of the written box image (header included), and 0
    // means no mark; nothing is written unless every check for the box type passes.
    const uint16_t *mark = b->img_mark;
    // A full box keeps its layout while its version and flags stay.
    auto same_vf = [&] { return len >= 12 && p[8] == b->version && bytes_rb24(p + 9) == (b->flags & 0xFFFFFF); };
    // A slot can be used only when it lies past the header and its n bytes end within the image.
    auto fits = [&](int slot, size_t n) { return mark[slot] >= 8 && mark[slot] + n <= len; };
    // Times are 8 bytes in version 1 and 4 otherwise, the same width as tw.
    auto put_time = [&](int slot, uint64_t v) {
        if (b->version == 1)
            bytes_wb64(p + mark[slot], v);
        else
            bytes_wb32(p + mark[slot], (uint32_t)v);
    };
    unsigned tw = b->version == 1 ? 8 : 4;
    switch (b->type) {
    case FOURCC("mvhd"):
        // mvhd slots 0, 1 and 2 are the timescale, duration and next_track_ID that mp4_rw_body
        // marks.
        if (!same_vf() || !fits(0, 4) || !fits(1, tw) || !fits(2, 4))
            return false;
        bytes_wb32(p + mark[0], b->timescale);
        put_time(1, b->duration);
        bytes_wb32(p + mark[2], b->next_track_id);
        return true;
    case FOURCC("tkhd"):
        // tkhd marks only slot 1, its duration.
        if (!same_vf() || !fits(1, tw))
            return false;
        put_time(1, b->duration);
        return true;
    case FOURCC("mdhd"):
        if (!same_vf() || !fits(0, 4) || !fits(1, tw))
            return false;
        bytes_wb32(p + mark[0], b->timescale);
        put_time(1, b->duration);
        return true;
    case FOURCC("btrt"):
        // btrt has no version or flags, so only the two slots are checked.
        if (!fits(0, 4) || !fits(1, 4))
            return false;
        bytes_wb32(p + mark[0], b->max_bitrate);
        bytes_wb32(p + mark[1], b->avg_bitrate);
        return true;
    case FOURCC("esds"):
        // The esds slots point at the bitrates inside the DecoderConfigDescriptor, as marked by
        // DescOut::mark.
        if (!same_vf() || !fits(0, 4) || !fits(1, 4))
            return false;
        bytes_wb32(p + mark[0], b->desc.max_bitrate);
        bytes_wb32(p + mark[1], b->desc.avg_bitrate);
        return true;
    case FOURCC("sbgp"): {
        // The count, then the entries: the same count, the entries anew.
        size_t n = b->entries();
        // Example: with 3 entries, the stored count must be 3 and the image must end exactly 4 +
        // 24 bytes after the count; the entries then go out as six 32-bit words.
        if (!same_vf() || !fits(0, 4) || bytes_rb32(p + mark[0]) != n || mark[0] + 4 + n * 8 != len)
            return false;
        mp4_put_words(p + mark[0] + 4, b->table.data(), n * 2);
        return true;
    }
    default:
        return false;
    }
}

bool mp4_rw_body(mp4_muxer *m, Mp4Box *b)
{
    const uint32_t type = b->type;
    // Pure containers have no fields of their own; returning true lets the caller go on to the
    // children.
    if (mp4_is_container(type))
        return true;
    switch (type) {
    case FOURCC("ftyp"): {
        mp4_rw_fourcc(m, b->major_brand, "major_brand");
        mp4_rw_u32(m, b->minor_version, "minor_version");
        // The compatible brands fill the rest of ftyp, so a read takes left / 4 entries, and a
        // tail shorter than 4 bytes is not counted.
        uint32_t n = mp4_reading(m) ? (uint32_t)(mp4_rw_left(m) / 4) : (uint32_t)b->entries();
        mp4_rw_table(m, b, n, W4, 1, "compatible_brand");
        return false;
    }
    case FOURCC("mvhd"):
        mp4_rw_vf(m, b);
        mp4_rw_time(m, b->version, b->creation, "creation_time");
        mp4_rw_time(m, b->version, b->modification, "modification_time");
        // The marks are placed just before the timescale and the duration, so mp4_patch_body can
        // rewrite both in a written image.
        mp4_rw_mark(m, b, 0);
        mp4_rw_u32(m, b->timescale, "timescale");
        mp4_rw_mark(m, b, 1);
        // The duration is not labelled here; dump_duration prints it together with its h:m:s.ms
        // form.
        mp4_rw_time(m, b->version, b->duration, nullptr);
        dump_duration(m, b);
        mp4_rw_u32(m, b->rate, "rate");
        mp4_rw_u16(m, b->volume, "volume");
        mp4_rw_reserved(m, 16, 0);
        mp4_rw_reserved(m, 32, 0);
        mp4_rw_reserved(m, 32, 0);
        rw_matrix(m, b);
        for (int i = 0; i < 6; i++)
            mp4_rw_reserved(m, 32, 0);
        mp4_rw_mark(m, b, 2);
        mp4_rw_u32(m, b->next_track_id, "next_track_ID");
        return false;
    case FOURCC("tkhd"):
        mp4_rw_vf(m, b);
        mp4_rw_time(m, b->version, b->creation, "creation_time");
        mp4_rw_time(m, b->version, b->modification, "modification_time");
        mp4_rw_u32(m, b->track_id, "track_ID");
        mp4_rw_reserved(m, 32, 0);
        mp4_rw_mark(m, b, 1);
        mp4_rw_time(m, b->version, b->duration, "duration");
        mp4_rw_reserved(m, 32, 0);
        mp4_rw_reserved(m, 32, 0);
        mp4_rw_u16(m, b->layer, "layer");
        mp4_rw_u16(m, b->alternate_group, "alternate_group");
        mp4_rw_u16(m, b->volume, "volume");
        mp4_rw_reserved(m, 16, 0);
        rw_matrix(m, b);
        mp4_rw_u32(m, b->width, "width");
        mp4_rw_u32(m, b->height, "height");
        // The track id is kept on the muxer for the boxes parsed after this tkhd.
        m->cur_track_id = b->track_id;
        return false;
    case FOURCC("mdhd"):
        mp4_rw_vf(m, b);
        mp4_rw_time(m, b->version, b->creation, "creation_time");
        mp4_rw_time(m, b->version, b->modification, "modification_time");
        mp4_rw_mark(m, b, 0);
        mp4_rw_u32(m, b->timescale, "timescale");
        mp4_rw_mark(m, b, 1);
        mp4_rw_time(m, b->version, b->duration, nullptr);
        dump_duration(m, b);
        mp4_rw_u16(m, b->language, "language");
        mp4_rw_reserved(m, 16, 0);
        return false;
    case FOURCC("hdlr"):
        mp4_rw_vf(m, b);
        mp4_rw_reserved(m, 32, 0);
        mp4_rw_fourcc(m, b->handler_type, "handler_type");
        mp4_rw_u32(m, b->handler_vendor, nullptr);
        mp4_rw_reserved(m, 32, 0);
        mp4_rw_reserved(m, 32, 0);
        rw_cstring(m, b->name, "name");
        // Handlers of type alis or url do not replace the recorded handler, which decides how
        // sample entries in stsd are read.
        if (b->handler_type != FOURCC("alis") && b->handler_type != FOURCC("url "))
            m->handler = b->handler_type;
        return false;
    case FOURCC("vmhd"):
        mp4_rw_vf(m, b);
        mp4_rw_u16(m, b->graphicsmode, "graphicsmode");
        for (int i = 0; i < 3; i++)
            mp4_rw_u16(m, b->opcolor[i], nullptr);
        return false;
    case FOURCC("smhd"):
        mp4_rw_vf(m, b);
        mp4_rw_u16(m, b->balance, "balance");
        // On a read, the trailing reserved 16 bits are read only when they are present, so a short
        // smhd is still accepted.
        if (!mp4_reading(m) || mp4_rw_left(m) >= 2)
            mp4_rw_reserved(m, 16, 0);
        return false;
    case FOURCC("hmhd"): {
        mp4_rw_vf(m, b);
        uint16_t max_pdu = 0, avg_pdu = 0;
        mp4_rw_u16(m, max_pdu, "maxPDUsize");
        mp4_rw_u16(m, avg_pdu, "avgPDUsize");
        mp4_rw_u32(m, b->max_bitrate, "maxbitrate");
        mp4_rw_u32(m, b->avg_bitrate, "avgbitrate");
        mp4_rw_reserved(m, 32, 0);
        return false;
    }
    case FOURCC("nmhd"):
        mp4_rw_vf(m, b);
        return false;
    case FOURCC("dref"):
    case FOURCC("stsd"): {
        mp4_rw_vf(m, b);
        uint32_t n = 0;
        // When writing, the count is the number of children; on a read it comes from the file.
        // Returning true sends the parse on into the entries.
        if (!mp4_reading(m))
            for (Mp4Box *c = b->first_child; c; c = c->next_sibling)
                n++;
        mp4_rw_u32(m, n, "entry_count");
        b->entry_count = n;
        return true;
    }
    case FOURCC("url "):
        mp4_rw_vf(m, b);
        // Flag 0x1 marks a reference with no location string.
        if (!(b->flags & 1))
            rw_cstring(m, b->name, "location");
        return false;
    case FOURCC("urn "):
        mp4_rw_vf(m, b);
        rw_cstring(m, b->name, "name");
        return false;
    case FOURCC("alis"):
        mp4_rw_vf(m, b);
        return false;
    case FOURCC("avcC"):
        rw_avcc(m, b);
        return false;
    case FOURCC("pasp"):
        mp4_rw_u32(m, b->hspacing, "hSpacing");
        mp4_rw_u32(m, b->vspacing, "vSpacing");
        return false;
    case FOURCC("btrt"):
        mp4_rw_u32(m, b->buffer_size_db, "bufferSizeDB");
        mp4_rw_mark(m, b, 0);
        mp4_rw_u32(m, b->max_bitrate, "maxBitrate");
        mp4_rw_mark(m, b, 1);
        mp4_rw_u32(m, b->avg_bitrate, "avgBitrate");
        return false;
    case FOURCC("fiel"): {
        // fiel keeps its field count and field order in the layer and alternate_group fields.
        uint8_t count = (uint8_t)b->layer, order = (uint8_t)b->alternate_group;
        mp4_rw_u8(m, count, nullptr);
        // A field count of 1 is shown as progressive, 2 as interlaced, and any other value as
        // unknown.
        mp4_dump(m, "fieldCount: %s\n", count == 1 ? "progressive" : count == 2 ? "interlaced" : "unknown");
        mp4_rw_u8(m, order, "fieldOrder");
        b->layer = count;
        b->alternate_group = order;
        return false;
    }
    case FOURCC("chan"): {
        mp4_rw_vf(m, b);
        mp4_rw_u32(m, b->layout_tag, "ChannelLayoutTag");
        mp4_rw_u32(m, b->bitmap, "ChannelBitmap");
        uint32_t n = rw_count(m, b, "NumberChannelDescriptions");
        mp4_rw_table(m, b, n, W44444, 5, "description");
        return false;
    }
    case FOURCC("esds"):
    case FOURCC("iods"):
        mp4_rw_vf(m, b);
        // The descriptor tree is bounded by the end of the box.
        mp4_rw_descriptor(m, b, m->box_end);
        return false;
    case FOURCC("stts"):
    case FOURCC("ctts"):
    case FOURCC("sbgp"):
    case FOURCC("stsh"): {
        mp4_rw_vf(m, b);
        // Only sbgp has a grouping_type before its count; mark 0 at the count is what
        // mp4_patch_body checks and rewrites.
        if (type == FOURCC("sbgp"))
            mp4_rw_fourcc(m, b->grouping_type, "grouping_type");
        mp4_rw_mark(m, b, 0);
        uint32_t n = rw_count(m, b, "entry_count");
        mp4_rw_table(m, b, n, W44, 2, type == FOURCC("stts") ? "sample" : "entry");
        return false;
    }
    case FOURCC("stss"):
    case FOURCC("stco"): {
        mp4_rw_vf(m, b);
        uint32_t n = rw_count(m, b, "entry_count");
        mp4_rw_table(m, b, n, W4, 1, type == FOURCC("stco") ? "chunk_offset" : "sync_sample");
        return false;
    }
    case FOURCC("co64"): {
        mp4_rw_vf(m, b);
        uint32_t n = rw_count(m, b, "entry_count");
        mp4_rw_table(m, b, n, W8, 1, "chunk_offset");
        return false;
    }
    case FOURCC("stsc"): {
        mp4_rw_vf(m, b);
        uint32_t n = rw_count(m, b, "entry_count");
        mp4_rw_table(m, b, n, W444, 3, "chunk");
        return false;
    }
    case FOURCC("stsz"): {
        mp4_rw_vf(m, b);
        mp4_rw_u32(m, b->sample_size, "sample_size");
        // A nonzero sample_size means every sample has that size and there is no table; for
        // example, 1024 with sample_count 500 writes only those two values.
        uint32_t n = b->sample_size ? b->sample_count : (uint32_t)b->entries();
        mp4_rw_u32(m, n, "sample_count");
        b->sample_count = n;
        if (b->sample_size == 0)
            mp4_rw_table(m, b, n, W4, 1, "entry_size");
        else
            b->cols = 1;
        return false;
    }
    case FOURCC("stz2"): {
        mp4_rw_vf(m, b);
        uint32_t field = b->sample_size;
        mp4_rw_u32(m, field, "field_size"); // reserved 24 bits + field_size
        // Only the low 8 bits are the field size.
        b->sample_size = field & 0xFF;
        uint32_t n = rw_count(m, b, "sample_count");
        uint8_t fs = (uint8_t)b->sample_size;
        // 8- and 16-bit sizes are read as a table 1 or 2 bytes wide. Other sizes are skipped on a
        // read as ceil(n * fs / 8) bytes, capped at what is left; for example, 5 four-bit sizes
        // take 3 bytes.
        if (fs == 8 || fs == 16) {
            uint8_t w[1] = {(uint8_t)(fs / 8)};
            mp4_rw_table(m, b, n, w, 1, "entry_size");
        } else if (mp4_reading(m)) {
            mp4_rw_bytes(m, nullptr, (size_t)std::min<uint64_t>(mp4_rw_left(m), ((uint64_t)n * fs + 7) / 8));
        }
        return false;
    }
    case FOURCC("stdp"):
    case FOURCC("padb"):
        mp4_rw_vf(m, b);
        // The contents of stdp and padb are skipped on a read.
        if (mp4_reading(m))
            mp4_rw_bytes(m, nullptr, (size_t)mp4_rw_left(m));
        return false;
    case FOURCC("elst"):
        rw_elst(m, b);
        return false;
    case FOURCC("sgpd"): {
        mp4_rw_vf(m, b);
        mp4_rw_fourcc(m, b->grouping_type, "grouping_type");
        if (b->version == 1)
            mp4_rw_u32(m, b->default_length, "default_length");
        // Only a roll entry is kept: the writer stores that one, or none.
        uint32_t n = mp4_reading(m) ? b->entry_count : (b->entry_count && b->default_length == 2 ? 1 : 0);
        mp4_rw_u32(m, n, "entry_count");
        b->entry_count = n;
        bool roll_read = false;
        for (uint32_t e = 0; e < n && !m->bad_box; e++) {
            uint32_t len = b->default_length;
            // Each entry has its own description_length in version 0, or when default_length is 0.
            if (b->version == 0 || b->default_length == 0)
                mp4_rw_u32(m, len, "description_length");
            // A 2-byte description is taken as a signed 16-bit roll distance; other lengths are
            // skipped on a read, bounded by the bytes left.
            if (len == 2) {
                uint16_t roll = (uint16_t)b->roll_distance;
                mp4_rw_u16(m, roll, "roll_distance");
                b->roll_distance = (int16_t)roll;
                roll_read = true;
            } else if (mp4_reading(m)) {
                if (len > mp4_rw_left(m))
                    m->bad_box = true;
                else
                    mp4_rw_bytes(m, nullptr, len);
            }
        }
        if (mp4_reading(m))
            b->default_length = roll_read ? 2 : (b->version == 1 ? b->default_length : 0);
        return false;
    }
    case FOURCC("trex"):
        mp4_rw_vf(m, b);
        mp4_rw_u32(m, b->track_id, "track_ID");
        mp4_rw_u32(m, b->entry_count, "default_sample_description_index");
        mp4_rw_u32(m, b->sample_count, "default_sample_duration"); // duration kept in sample_count
        mp4_rw_u32(m, b->sample_size, "default_sample_size");
        mp4_rw_u32(m, b->first_sample_flags, "default_sample_flags");
        return false;
    case FOURCC("mehd"):
        mp4_rw_vf(m, b);
        mp4_rw_time(m, b->version, b->duration, "fragment_duration");
        return false;
    case FOURCC("mfhd"):
        mp4_rw_vf(m, b);
        mp4_rw_u32(m, b->sample_count, "sequence_number");
        return false;
    case FOURCC("tfhd"):
        mp4_rw_vf(m, b);
        mp4_rw_u32(m, b->track_id, "track_ID");
        // The optional tfhd fields follow the tf_flags bits 0x1, 0x2, 0x8, 0x10 and 0x20, in this
        // order.
        if (b->flags & 1)
            mp4_rw_u64(m, b->duration, "base_data_offset"); // kept in duration
        if (b->flags & 2)
            mp4_rw_u32(m, b->entry_count, "sample_description_index");
        if (b->flags & 8)
            mp4_rw_u32(m, b->sample_count, "default_sample_duration");
        if (b->flags & 0x10)
            mp4_rw_u32(m, b->sample_size, "default_sample_size");
        if (b->flags & 0x20)
            mp4_rw_u32(m, b->first_sample_flags, "default_sample_flags");
        return false;
    case FOURCC("trun"):
        rw_trun(m, b);
        return false;
    case FOURCC("tfra"): {
        mp4_rw_vf(m, b);
        mp4_rw_u32(m, b->track_id, "track_ID");
        // The word holds three 2-bit sizes, each stored as size minus one: traf in bits 4-5, trun
        // in bits 2-3 and sample in bits 0-1. For example, 0x3F gives 4, 4, 4 and 0 gives 1, 1, 1.
        uint32_t lens = b->bitmap;
        mp4_rw_u32(m, lens, nullptr);
        b->bitmap = lens;
        mp4_dump(m, "length_size_of_traf_num: %u\nlength_size_of_trun_num: %u\nlength_size_of_sample_num: %u\n",
                 (lens >> 4 & 3) + 1, (lens >> 2 & 3) + 1, (lens & 3) + 1);
        uint32_t n = rw_count(m, b, "number_of_entry");
        // The time and moof_offset columns are 8 bytes in version 1 and 4 otherwise.
        uint8_t tw = b->version == 1 ? 8 : 4;
        uint8_t w[5] = {tw, tw, (uint8_t)((lens >> 4 & 3) + 1), (uint8_t)((lens >> 2 & 3) + 1),
                        (uint8_t)((lens & 3) + 1)};
        mp4_rw_table(m, b, n, w, 5, "time moof_offset traf_number trun_number sample_number");
        return false;
    }
    case FOURCC("mfro"):
        mp4_rw_vf(m, b);
        mp4_rw_u32(m, b->sample_count, "size");
        return false;
    case FOURCC("meta"):
        mp4_rw_vf(m, b);
        // meta is a full box whose children follow its version and flags.
        return true;
    case FOURCC("data"):
        if (mp4_reading(m))
            mp4_rw_bytes(m, nullptr, (size_t)mp4_rw_left(m));
        return false;
    case FOURCC("free"):
    case FOURCC("skip"):
    case FOURCC("wide"):
    case FOURCC("mdat"):
        // These bodies are never parsed; a read moves straight to the box end.
        if (mp4_reading(m))
            mp4_io_seek(m, m->box_end);
        return false;
    default:
        break;
    }
    // Any other box type is skipped outside stsd. Inside stsd, its layout follows the handler
    // recorded from hdlr.
    if (!is_sample_entry(m)) {
        if (mp4_reading(m))
            mp4_io_seek(m, m->box_end); // unknown box: skipped to its end
        return false;
    }
    switch (m->handler) {
    case FOURCC("vide"):
        rw_visual_entry(m, b);
        return true;
    case FOURCC("soun"):
        rw_sound_entry(m, b);
        return true;
    case FOURCC("hint"):
    case FOURCC("subp"):
        if (b->type == FOURCC("mp4s")) { // MPEG-4 systems entry: its esds follows
            mp4_rw_reserved(m, 32, 0);
            mp4_rw_reserved(m, 16, 0);
            mp4_rw_u16(m, b->data_reference_index, "data_reference_index");
            return true;
        }
        // Other hint or subp entries are kept as raw bytes and have no children.
        rw_data_entry(m, b);
        return false;
    case FOURCC("meta"):
        log_printf("checking meta %d\n", (int)b->size);
        break;
    case 0:
        log_printf("%s: handler type not set\n", "mp4_rw_box");
        mp4_dump(m, "handler type not set\n");
        break;
    default:
        break;
    }
    // Entries under a meta handler, under no handler or under any other handler are skipped to the
    // box end on a read.
    if (mp4_reading(m))
        mp4_io_seek(m, m->box_end);
    return false;
}
