// Building the `moov` box tree of a writer and bringing it up to date before
// it is written: track boxes, sample entries with their decoder
// configuration (avcC, esds), durations, bitrates and edit lists.  Also the
// `ftyp`, the parameter-set capture of H.264 and MPEG-4 Visual streams and
// the shared compressor name.
//
// Called by the writer (mp4_writer.cpp) at the first sample and at finalize,
// and by the streaming code for the initialisation moov.
#include <algorithm>
#include <cstring>

#include "platform/annexb.h"
#include "core/log.h"
#include "container/mp4_internal.h"

#define FOURCC(s) MP4_FOURCC(s[0], s[1], s[2], s[3])

// Shared by every track's visual sample entry, which copies all 32 bytes; it keeps this text until
// mp4_set_compressor_name replaces it.
static char compressor_name[32] = "Kestavon 6197";

// Zero-fills the field and copies at most 32 bytes, so a shorter text ends in zeros; a text of 32
// bytes or more fills the whole field with no terminating zero. A null text leaves the current
// name unchanged.
void mp4_set_compressor_name(const char *text)
{
    if (!text)
        return;
    memset(compressor_name, 0, sizeof compressor_name);
    memcpy(compressor_name, text, strnlen(text, sizeof compressor_name));
}

static const uint32_t identity_matrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};

// Gives a rate's position in the sampling-frequency table of the AudioSpecificConfig, e.g. 44100
// gives 4 and 48000 gives 3; any rate not listed gives 15.
uint8_t mp4_sampling_index(uint32_t rate)
{
    static const uint32_t rates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                       22050, 16000, 12000, 11025, 8000, 7350};
    for (uint8_t i = 0; i < 13; i++)
        if (rates[i] == rate)
            return i;
    return 15;
}

// The box size is written here rather than measured: 8 header bytes, 4 for the major brand, 4 for
// the minor version and 4 per compatible brand, so 24 with one brand and 32 with four.
void mp4_write_ftyp(mp4_muxer *m)
{
    Mp4Box f;
    f.type = FOURCC("ftyp");
    f.node_flags = BOX_SIZE_FOLLOWS;
    f.cols = 1;
    if (m->flags & MP4_FLAG_QT) {
        f.major_brand = FOURCC("qt  ");
        f.minor_version = 0x20050300;
        f.table = {FOURCC("qt  ")};
        f.size = 24;
    } else {
        bool mp4v = false;
        // Only the first two tracks are looked at; an mp4v among them makes mp41 the first
        // compatible brand.
        for (size_t i = 0; i < m->tracks.size() && i < 2; i++)
            mp4v |= m->tracks[i].fourcc == FOURCC("mp4v");
        f.major_brand = FOURCC("mp42");
        f.minor_version = 0x00000200;
        f.table = {mp4v ? FOURCC("mp41") : FOURCC("mp42"), FOURCC("iso2"), FOURCC("avc1"), FOURCC("mp41")};
        f.size = 32;
    }
    mp4_write_box(m, &f);
}

static void set_descriptor(Mp4Descriptor &d, uint16_t es_id, uint8_t es_flags, uint8_t object_type,
                           uint8_t stream_type, uint32_t bsd, uint32_t max_br, uint32_t avg_br)
{
    d.tag = 3;
    d.es_id = es_id;
    d.es_flags = es_flags;
    d.object_type = object_type;
    d.stream_type = stream_type;
    d.upstream = 0;
    d.buffer_size_db = bsd;
    d.max_bitrate = max_br;
    d.avg_bitrate = avg_br;
    d.has_decoder_config = true;
    d.has_dsi = true;
    d.has_sl = true;
    d.sl_predefined = 2;
}

// Rebuilt from the muxer's single captured SPS and PPS every time, so it can run again when those
// change.
static void fill_avcc(const mp4_muxer *m, Mp4Box *avcc)
{
    avcc->avc_version = 1;
    avcc->avc_profile = (uint8_t)m->avc_profile;
    avcc->avc_compat = 0;
    avcc->avc_level = (uint8_t)m->avc_level;
    avcc->length_size = 3;
    avcc->sps.clear();
    avcc->pps.clear();
    avcc->sps.push_back(m->sps);
    avcc->pps.push_back(m->pps);
}

// Adds the entry under stsd and returns it, or nullptr when any child box could not be added. When
// one fails, the boxes already added stay in the tree; mp4_build_moov frees the whole moov.
static Mp4Box *build_sample_entry(mp4_muxer *m, Mp4Box *stsd, const Mp4Track &t, bool init)
{
    Mp4Box *e = mp4_box_add(m, stsd, t.fourcc);
    if (!e)
        return nullptr;
    e->data_reference_index = 1;
    bool ok = true;
    if (t.handler == FOURCC("vide")) {
        e->width = t.width;
        e->height = t.height;
        e->hres = e->vres = 0x00480000;
        e->frame_count = 1;
        memcpy(e->compressorname, compressor_name, 32);
        e->depth = 24;
        if (t.fourcc == FOURCC("avc1")) {
            Mp4Box *avcc = mp4_box_add(m, e, FOURCC("avcC"));
            Mp4Box *pasp = mp4_box_add(m, e, FOURCC("pasp"));
            // The initialisation moov has no btrt box, so the entry itself stands in, and the null
            // check in the next line still passes.
            Mp4Box *btrt = init ? e : mp4_box_add(m, e, FOURCC("btrt"));
            ok = avcc && pasp && btrt;
            if (avcc)
                fill_avcc(m, avcc);
            if (pasp)
                pasp->hspacing = pasp->vspacing = 1;
        } else if (t.fourcc == FOURCC("mp4v")) {
            Mp4Box *esds = mp4_box_add(m, e, FOURCC("esds"));
            ok = esds != nullptr;
            if (esds) {
                set_descriptor(esds->desc, 0, 0x1F, 0x20, 4, 192000, 2000000, 2000000);
                esds->desc.dsi = m->sps;
            }
        }
    } else if (t.handler == FOURCC("soun")) {
        uint32_t rate = t.sample_rate;
        // The sample rate is stored as 16.16 fixed point, so 48000 becomes 48000 << 16.
        e->samplerate = rate << 16;
        e->samplesize = 16;
        if (t.fourcc == FOURCC("sowt")) {
            e->entry_version = 1;
            e->channelcount = 2;
            e->compression_id = 0xFFFF;
            e->samples_per_packet = 1;
            e->bytes_per_packet = 2;
            e->bytes_per_frame = 4;
            e->bytes_per_sample = 2;
            Mp4Box *chan = mp4_box_add(m, e, FOURCC("chan"));
            Mp4Box *btrt = mp4_box_add(m, e, FOURCC("btrt"));
            ok = chan && btrt;
            if (chan) {
                chan->layout_tag = 0x650002;
                chan->cols = 5;
            }
        } else {
            // A channel count of zero is treated as 2.
            uint8_t channels = (uint8_t)(t.channels ? t.channels : 2);
            e->channelcount = channels;
            Mp4Box *esds = mp4_box_add(m, e, FOURCC("esds"));
            Mp4Box *btrt = init ? e : mp4_box_add(m, e, FOURCC("btrt"));
            ok = esds && btrt;
            if (esds) {
                set_descriptor(esds->desc, 1, 0, 0x40, 5, 15000, 1500000, 0);
                // The init moov always uses index 3. Worked example with 48000 Hz and 2 channels:
                // index 3 gives the first byte 0x10 | 1 = 0x11 and the second byte 0x80 | 2 << 3 =
                // 0x90.
                uint8_t idx = init ? 3 : mp4_sampling_index(rate);
                esds->desc.dsi = {(uint8_t)(0x10 | idx >> 1), (uint8_t)((idx & 1) << 7 | (channels & 15) << 3)};
            }
        }
    } else if (t.handler == FOURCC("subp")) {
        Mp4Box *esds = mp4_box_add(m, e, FOURCC("esds"));
        ok = esds != nullptr;
        if (esds) {
            set_descriptor(esds->desc, 0, 0x1F, 0xE0, 0x38, 5454, 85376, 4920);
            // The decoder-specific info is the track's 64-byte palette, copied verbatim.
            esds->desc.dsi.assign(t.palette, t.palette + 64);
        }
    }
    return ok ? e : nullptr;
}

// Adds the trak under moov and, only on full success, stores pointers to its sample-table boxes in
// the track for the writer to fill. A failure returns nullptr and leaves the track's pointers as
// they were.
static Mp4Box *build_trak(mp4_muxer *m, Mp4Box *moov, Mp4Track &t, uint32_t id, bool init)
{
    bool video = t.handler == FOURCC("vide");
    bool sound = t.handler == FOURCC("soun");
    bool qt = m->flags & MP4_FLAG_QT;
    Mp4Box *trak = mp4_box_add(m, moov, FOURCC("trak"));
    if (!trak)
        return nullptr;
    Mp4Box *tkhd = mp4_box_add(m, trak, FOURCC("tkhd"));
    Mp4Box *edts = mp4_box_add(m, trak, FOURCC("edts"));
    // Init moovs have no elst; edts stands in so that the combined null check still holds.
    Mp4Box *elst = init ? edts : mp4_box_add(m, edts, FOURCC("elst"));
    Mp4Box *mdia = mp4_box_add(m, trak, FOURCC("mdia"));
    Mp4Box *mdhd = mp4_box_add(m, mdia, FOURCC("mdhd"));
    Mp4Box *hdlr = mp4_box_add(m, mdia, FOURCC("hdlr"));
    Mp4Box *minf = mp4_box_add(m, mdia, FOURCC("minf"));
    if (!tkhd || !edts || !elst || !mdia || !mdhd || !hdlr || !minf)
        return nullptr;
    // The tkhd flags bits are enabled (1), in movie (2) and in preview (4). Init and subpicture
    // tracks get all three, the others the first two.
    tkhd->flags = (init || t.handler == FOURCC("subp")) ? 7 : 3;
    tkhd->track_id = id;
    tkhd->alternate_group = sound ? 1 : 0;
    tkhd->volume = sound ? 0x0100 : 0;
    memcpy(tkhd->matrix, identity_matrix, sizeof identity_matrix);
    // Track width and height are 16.16 fixed point, like the sample rate.
    tkhd->width = t.width << 16;
    tkhd->height = t.height << 16;
    if (!init)
        elst->cols = 4;
    // sowt tracks count in audio samples, so their media timescale is the sample rate rather than
    // the track's timescale.
    mdhd->timescale = t.fourcc == FOURCC("sowt") ? t.sample_rate : t.timescale;
    mdhd->language = 0x55C4;
    hdlr->handler_type = t.handler;
    hdlr->name = t.name;
    Mp4Box *mhd = mp4_box_add(m, minf, video ? FOURCC("vmhd") : sound ? FOURCC("smhd") : FOURCC("nmhd"));
    if (!mhd)
        return nullptr;
    if (video) {
        mhd->flags = 1;
    } else if (sound) {
        mhd->flags = (init || qt) ? 1 : 0;
    }
    if (qt) {
        Mp4Box *alis = mp4_box_add(m, minf, FOURCC("hdlr"));
        if (!alis)
            return nullptr;
        alis->handler_type = FOURCC("alis");
        alis->name = "Alias Data Handler";
    }
    Mp4Box *dinf = mp4_box_add(m, minf, FOURCC("dinf"));
    Mp4Box *dref = dinf ? mp4_box_add(m, dinf, FOURCC("dref")) : nullptr;
    Mp4Box *url = dref ? mp4_box_add(m, dref, qt ? FOURCC("alis") : FOURCC("url ")) : nullptr;
    Mp4Box *stbl = mp4_box_add(m, minf, FOURCC("stbl"));
    Mp4Box *stsd = stbl ? mp4_box_add(m, stbl, FOURCC("stsd")) : nullptr;
    if (!url || !stsd)
        return nullptr;
    url->flags = 1;
    if (!build_sample_entry(m, stsd, t, init))
        return nullptr;
    Mp4Box *stts = mp4_box_add(m, stbl, FOURCC("stts"));
    // Only video gets an stss; other tracks pass stbl through the null check, and t.stss stays
    // nullptr for them.
    Mp4Box *stss = video ? mp4_box_add(m, stbl, FOURCC("stss")) : stbl;
    Mp4Box *stsc = mp4_box_add(m, stbl, FOURCC("stsc"));
    Mp4Box *stsz = mp4_box_add(m, stbl, FOURCC("stsz"));
    Mp4Box *stco = mp4_box_add(m, stbl, FOURCC("stco"));
    if (!stts || !stss || !stsc || !stsz || !stco)
        return nullptr;
    stts->cols = 2;
    stss->cols = video ? 1 : stss->cols;
    stsc->cols = 3;
    stsz->cols = 1;
    stco->cols = 1;
    // A constant size of 1 for every sowt sample, so stsz carries no per-sample table.
    if (t.fourcc == FOURCC("sowt"))
        stsz->sample_size = 1;
    // A single roll group with distance -1. The first sbgp cell is the sample count, which
    // mp4_update_moov fills in; the second cell points to group description 1.
    if (sound && !init) {
        Mp4Box *sgpd = mp4_box_add(m, stbl, FOURCC("sgpd"));
        Mp4Box *sbgp = mp4_box_add(m, stbl, FOURCC("sbgp"));
        if (!sgpd || !sbgp)
            return nullptr;
        sgpd->version = 1;
        sgpd->grouping_type = FOURCC("roll");
        sgpd->default_length = 2;
        sgpd->entry_count = 1;
        sgpd->roll_distance = -1;
        sbgp->grouping_type = FOURCC("roll");
        sbgp->cols = 2;
        sbgp->table = {0, 1};
    }
    t.trak = trak;
    t.mdhd = mdhd;
    t.stts = stts;
    t.stss = video ? stss : nullptr;
    t.stsc = stsc;
    t.stsz = stsz;
    t.stco = stco;
    return trak;
}

// The id is 1-based and picks tracks[id - 1]; the trak is always the full, non-init form.
Mp4Box *mp4_build_trak(mp4_muxer *m, Mp4Box *moov, uint32_t id)
{
    return build_trak(m, moov, m->tracks[id - 1], id, false);
}

// Track ids run from 1 to next_track_id - 1 and map to tracks[id - 1]. On any failure the whole
// tree is freed, error 2 is set and nullptr is returned.
Mp4Box *mp4_build_moov(mp4_muxer *m, bool init)
{
    Mp4Box *moov = mp4_box_new(m, FOURCC("moov"));
    Mp4Box *mvhd = moov ? mp4_box_add(m, moov, FOURCC("mvhd")) : nullptr;
    if (!mvhd) {
        mp4_box_free(moov);
        mp4_set_error(m, MP4_ERR_ALLOC);
        return nullptr;
    }
    // Movie durations count in 90 kHz ticks until mp4_update_moov moves a long movie to 600.
    mvhd->timescale = 90000;
    mvhd->rate = 0x00010000;
    mvhd->volume = 0x0100;
    memcpy(mvhd->matrix, identity_matrix, sizeof identity_matrix);
    mvhd->next_track_id = m->next_track_id;
    bool ok = true;
    if (init) {
        bool avc = false;
        // As in the ftyp, only the first two tracks decide whether an iods is added.
        for (size_t i = 0; i < m->tracks.size() && i < 2; i++)
            avc |= m->tracks[i].fourcc == FOURCC("avc1");
        if (avc) {
            Mp4Box *iods = mp4_box_add(m, moov, FOURCC("iods"));
            ok = iods != nullptr;
            if (iods) {
                iods->desc.tag = 0x10;
                iods->desc.od_id = 1;
                iods->desc.od_flags = 0;
                const uint8_t levels[5] = {0xFF, 0xFF, 0x29, 0x15, 0xFF};
                memcpy(iods->desc.profile_levels, levels, 5);
            }
        }
        Mp4Box *mvex = ok ? mp4_box_add(m, moov, FOURCC("mvex")) : nullptr;
        ok = mvex != nullptr;
        for (uint32_t id = 1; ok && id < m->next_track_id; id++) {
            Mp4Box *trex = mp4_box_add(m, mvex, FOURCC("trex"));
            ok = trex != nullptr;
            if (trex) {
                trex->track_id = id;
                trex->entry_count = 1;
                // Each trex takes its track's sample_duration as stored in the track.
                trex->sample_count = m->tracks[id - 1].sample_duration;
            }
        }
    }
    for (uint32_t id = 1; ok && id < m->next_track_id; id++)
        ok = build_trak(m, moov, m->tracks[id - 1], id, init) != nullptr;
    if (!ok) {
        // Every track's box pointers are cleared, because the traks already built point into the
        // tree that is freed next.
        for (Mp4Track &t : m->tracks)
            t.trak = t.mdhd = t.stts = t.stss = t.stsc = t.stsz = t.stco = nullptr;
        mp4_box_free(moov);
        mp4_set_error(m, MP4_ERR_ALLOC);
        return nullptr;
    }
    return moov;
}

// Only the first two tracks are searched, and only their first sample entry. It stops after
// updating the first avcC, or the first esds under an mp4v entry. Without a moov it does nothing.
void mp4_avcc_refresh(mp4_muxer *m)
{
    if (!m->moov)
        return;
    for (int i = 0; i < 2 && i < (int)m->tracks.size(); i++) {
        Mp4Box *entry = mp4_box_find_path(m->tracks[i].trak, "mdia/minf/stbl/stsd");
        entry = entry ? entry->first_child : nullptr;
        if (!entry)
            continue;
        if (Mp4Box *avcc = mp4_box_find(entry, FOURCC("avcC"))) {
            fill_avcc(m, avcc);
            mp4_box_changed(avcc);
            return;
        }
        if (Mp4Box *esds = mp4_box_find(entry, FOURCC("esds"))) {
            if (entry->type == FOURCC("mp4v")) {
                esds->desc.dsi = m->sps;
                mp4_box_changed(esds);
                return;
            }
        }
    }
}

// Where the next start code at or after from begins (a four-byte code's
// leading zero included) and its length; n and 0 when none follows.
static size_t next_start_code(const uint8_t *p, size_t from, size_t n, size_t &sc_len)
{
    std::span<const uint8_t> b(p, n);
    size_t i = annexb_find_start_code(b, from);
    if (i >= n) {
        sc_len = 0;
        return n;
    }
    // The finder reports a three-byte code at i; a zero just before it, not before from, is
    // counted in, and sc_len becomes 4. For 00 00 00 01 at the start with from 0, at is 0 and
    // sc_len is 4.
    size_t at = (i > from && p[i - 1] == 0) ? i - 1 : i;
    sc_len = i + 3 - at;
    return at;
}

// Only the first SPS and the first PPS are kept; later ones are skipped. Their combined size must
// stay within MP4_MAX_PARAM_BYTES.
void mp4_set_parameter_data(mp4_muxer *m, const uint8_t *data, size_t len)
{
    if (!m || !data)
        return;
    if (len >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1) {
        size_t sc;
        size_t at = next_start_code(data, 0, len, sc);
        while (at < len) {
            size_t nal = at + sc;
            size_t sc2;
            size_t end = next_start_code(data, nal, len, sc2);
            // A start code at the very end leaves no unit after it; the walk stops.
            if (nal >= len)
                break;
            // Masking off the two nal_ref_idc bits leaves the unit type. The scan ends at the
            // first slice (type 1 or 5), because the parameter sets come before it.
            uint8_t h = data[nal] & 0x9F;
            if (h == 1 || h == 5)
                break;
            bool is_sps = (data[nal] & 0x1F) == 7, is_pps = h == 8;
            if (is_sps || is_pps) {
                std::vector<uint8_t> &dst = is_sps ? m->sps : m->pps;
                const std::vector<uint8_t> &other = is_sps ? m->pps : m->sps;
                if (dst.empty()) {
                    if (end - nal + other.size() > MP4_MAX_PARAM_BYTES)
                        log_printf(is_sps ? "sequenceParameterDataLength overflow\n"
                                          : "pictureParameterDataLength overflow\n");
                    else
                        dst.assign(data + nal, data + end);
                    // Byte 0 is the NAL header, so bytes 1 and 3 are profile_idc and level_idc.
                    if (is_sps && dst.size() >= 4) {
                        m->avc_profile = dst[1];
                        m->avc_level = dst[3];
                    }
                }
            }
            at = end;
            sc = sc2;
        }
    } else if (len >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 1 && data[3] == 0xB0) {
        if (m->sps.empty()) {
            // The headers before the first picture (VOP) code.
            std::span<const uint8_t> head(data, len < MP4_MAX_PARAM_BYTES ? len : MP4_MAX_PARAM_BYTES);
            size_t n = head.size();
            for (size_t i = annexb_find_start_code(head, 0); i + 4 <= head.size();
                 i = annexb_find_start_code(head, i + 3))
                if (data[i + 3] == 0xB6) {
                    n = i;
                    break;
                }
            m->sps.assign(data, data + n);
        }
    } else {
        // Up to 8 bytes are copied into a zeroed array for the log, so a shorter input prints
        // zeros for the rest.
        uint8_t b[8] = {0};
        memcpy(b, data, len < 8 ? len : 8);
        log_printf("%s: no sync marker: %02x %02x %02x %02x %02x %02x %02x %02x\n", "mp4_set_parameter_data",
                   b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]);
        return;
    }
    // Any avcC or esds already in the moov picks up the newly captured parameter sets.
    mp4_avcc_refresh(m);
}

// Duration from one timescale to another, rounded to nearest.
static uint64_t rescale(uint64_t v, uint32_t to, uint32_t from)
{
    if (!from)
        return 0;
    // The 128-bit product cannot overflow, and adding half the divisor rounds to nearest. For
    // example, 1001 ticks from 90000 to 600 gives (600600 + 45000) / 90000 = 7.
    return (uint64_t)(((unsigned __int128)v * to + from / 2) / from);
}

// A track at the movie's old timescale, in a movie moved to 600: a single
// common frame duration is divided out exactly; otherwise the track moves to
// 600 with its deltas rebuilt sample by sample, the remainder carried on.
static int rescale_media(Mp4Box *trak, uint32_t old_timescale)
{
    Mp4Box *mdhd = mp4_box_find_path(trak, "mdia/mdhd");
    Mp4Box *stbl = mp4_box_find_path(trak, "mdia/minf/stbl");
    Mp4Box *stts = mp4_box_find(stbl, FOURCC("stts"));
    Mp4Box *stsd = mp4_box_find(stbl, FOURCC("stsd"));
    // sowt tracks keep their sample-rate timescale and are never rescaled; a warning is logged
    // when such a track's duration is 2^31 or more.
    if (!mdhd || !stts || !stsd || (stsd->first_child && stsd->first_child->type == FOURCC("sowt"))) {
        if (mdhd && mdhd->duration >= (1ull << 31) && stsd && stsd->first_child &&
            stsd->first_child->type == FOURCC("sowt"))
            log_printf("Warning: won't play in quicktime\n");
        return 0;
    }
    mp4_box_changed(stts);
    if (stts->entries() == 1) {
        static const uint32_t divisors[][2] = {{3003, 3},     {1920, 240},   {6006, 6},     {9009, 9},
                                               {15015, 15},   {3600, 3600},  {7200, 3600},  {10800, 3600},
                                               {18000, 3600}};
        for (const auto &d : divisors) {
            // A divisor is used only when it matches the single delta, divides the timescale and
            // brings the duration below 2^31. For example, delta 3003 at 90000 becomes delta 1001
            // at 30000.
            if (stts->cell(0, 1) != d[0] || mdhd->timescale % d[1] || mdhd->duration / d[1] >= (1ull << 31))
                continue;
            mdhd->timescale /= d[1];
            mdhd->duration /= d[1];
            stts->table[1] /= d[1];
            return 0;
        }
    }
    // Only tracks still on the movie's old timescale are rebuilt; a track with its own timescale
    // keeps it.
    if (mdhd->timescale != old_timescale || !mdhd->timescale)
        return 0;
    // Only the samples stsz lists are walked: counts past them (a damaged
    // file being repaired) would be billions of steps and a table as long.
    Mp4Box *stsz = mp4_box_find(stbl, FOURCC("stsz"));
    uint64_t left = !stsz ? 0 : stsz->sample_size ? stsz->sample_count : stsz->table.size();
    std::vector<uint64_t> out;
    uint64_t carry = 0, total = 0;
    try {
        for (size_t e = 0; e < stts->entries() && left; e++) {
            uint64_t n = std::min<uint64_t>(stts->cell(e, 0), left);
            left -= n;
            for (uint64_t k = 0; k < n; k++) {
                // The carry keeps the total exact. With delta 3003 at 90000, each sample gives 20
                // and leaves 1800 over, so the 50th sample reaches 21 with carry 0.
                uint64_t scaled = stts->cell(e, 1) * 600 + carry;
                uint64_t delta = scaled / mdhd->timescale;
                carry = scaled % mdhd->timescale;
                // The output is run-length pairs (count, delta); a new pair starts only when the
                // delta changes, and the count of the last pair is then increased.
                if (out.empty() || out.back() != delta)
                    out.insert(out.end(), {0, delta});
                out[out.size() - 2]++;
                total += delta;
            }
        }
    } catch (...) {
        log_printf("Failed to realloc stts entries\n");
        return -1;
    }
    stts->table.swap(out);
    mdhd->timescale = 600;
    mdhd->duration = total;
    return 0;
}

// Brings durations, bitrates, group counts, box versions and edit lists up to date from the sample
// tables. It returns -1 when the mvhd is missing or a table cannot grow. With final false, only
// the movie and track headers move to 600, never the media.
int mp4_update_moov(mp4_muxer *m, bool final)
{
    Mp4Box *mvhd = mp4_box_find(m->moov, FOURCC("mvhd"));
    if (!mvhd)
        return -1;
    uint64_t longest = 0;
    for (Mp4Box *trak = m->moov->first_child; trak; trak = trak->next_sibling) {
        if (trak->type != FOURCC("trak"))
            continue;
        Mp4Box *tkhd = mp4_box_find(trak, FOURCC("tkhd"));
        Mp4Box *mdhd = mp4_box_find_path(trak, "mdia/mdhd");
        Mp4Box *stbl = mp4_box_find_path(trak, "mdia/minf/stbl");
        if (!tkhd || !mdhd || !stbl)
            continue;
        // The track duration is the media duration at the movie timescale, plus the length of a
        // leading empty edit, marked by UINT64_MAX as its media time.
        tkhd->duration = rescale(mdhd->duration, mvhd->timescale, mdhd->timescale);
        Mp4Box *elst = mp4_box_find_path(trak, "edts/elst");
        uint64_t empty = 0;
        if (elst && elst->entries() && elst->cell(0, 1) == UINT64_MAX)
            empty = elst->cell(0, 0);
        tkhd->duration += empty;
        longest = std::max(longest, tkhd->duration);
        // Bitrates from the bytes of the samples.
        Mp4Box *stsz = mp4_box_find(stbl, FOURCC("stsz"));
        uint64_t bytes = 0;
        if (stsz) {
            if (stsz->sample_size)
                bytes = (uint64_t)stsz->sample_size * stsz->sample_count;
            else {
                // table_summed counts the entries already in table_sum. A table shorter than that
                // has been replaced, so the sum starts over.
                if (stsz->table_summed > stsz->table.size()) {
                    stsz->table_sum = 0;
                    stsz->table_summed = 0;
                }
                // The entries added since the last update, hundreds at a
                // moov rewrite: four sums side by side.
                const uint64_t *t = stsz->table.data();
                size_t i = stsz->table_summed, n = stsz->table.size();
                uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
                for (; i + 4 <= n; i += 4) {
                    s0 += t[i];
                    s1 += t[i + 1];
                    s2 += t[i + 2];
                    s3 += t[i + 3];
                }
                for (; i < n; i++)
                    s0 += t[i];
                stsz->table_sum += s0 + s1 + s2 + s3;
                stsz->table_summed = n;
                bytes = stsz->table_sum;
            }
        }
        Mp4Box *stsd = mp4_box_find(stbl, FOURCC("stsd"));
        Mp4Box *entry = stsd ? stsd->first_child : nullptr;
        if (entry && mdhd->duration) {
            // The bitrate is bits per second over the media duration. For example, 1,000,000 bytes
            // over 900000 ticks at 90000 gives 800000; the result is capped at UINT32_MAX.
            uint64_t br = (uint64_t)((unsigned __int128)bytes * 8 * mdhd->timescale / mdhd->duration);
            uint32_t rate = br > UINT32_MAX ? UINT32_MAX : (uint32_t)br;
            if (Mp4Box *btrt = mp4_box_find(entry, FOURCC("btrt")))
                btrt->max_bitrate = btrt->avg_bitrate = rate;
            if (entry->type == FOURCC("mp4a"))
                if (Mp4Box *esds = mp4_box_find(entry, FOURCC("esds")))
                    esds->desc.max_bitrate = esds->desc.avg_bitrate = rate;
        }
        if (Mp4Box *sbgp = mp4_box_find(stbl, FOURCC("sbgp")))
            if (sbgp->entries())
                sbgp->table[0] = stsz ? stsz->sample_count : 0;
        // Version 1 gives 64-bit duration fields; it is needed only above UINT32_MAX.
        mdhd->version = mdhd->duration > UINT32_MAX ? 1 : 0;
    }
    // Movie durations of 2^31 ticks and more are moved to timescale 600.
    if (longest >= (1ull << 31)) {
        uint32_t from = mvhd->timescale;
        mvhd->timescale = 600;
        longest = rescale(longest, 600, from);
        for (Mp4Box *trak = m->moov->first_child; trak; trak = trak->next_sibling)
            if (Mp4Box *tkhd = mp4_box_find(trak, FOURCC("tkhd")))
                tkhd->duration = rescale(tkhd->duration, 600, from);
        // The media follow only in the final moov: samples written after a
        // rewrite keep the track's own ticks.
        if (final)
            for (Mp4Box *trak = m->moov->first_child; trak; trak = trak->next_sibling)
                if (trak->type == FOURCC("trak") && rescale_media(trak, from) != 0)
                    return -1;
    }
    mvhd->duration = longest;
    mvhd->version = longest > UINT32_MAX ? 1 : 0;
    mvhd->next_track_id = m->next_track_id;
    // A second pass sets the versions, because the rescale above may have changed the durations.
    for (Mp4Box *trak = m->moov->first_child; trak; trak = trak->next_sibling) {
        Mp4Box *tkhd = mp4_box_find(trak, FOURCC("tkhd"));
        Mp4Box *elst = mp4_box_find_path(trak, "edts/elst");
        Mp4Box *mdhd = mp4_box_find_path(trak, "mdia/mdhd");
        if (mdhd)
            mdhd->version = mdhd->duration > UINT32_MAX ? 1 : 0;
        if (!tkhd)
            continue;
        tkhd->version = tkhd->duration > UINT32_MAX ? 1 : 0;
        if (!elst)
            continue;
        // Each edit list is rebuilt as rows of four cells. A leading empty edit keeps its first
        // row, followed by one segment spanning the whole media at media time 0 and rate 1.
        bool empty_first = elst->entries() && elst->cell(0, 1) == UINT64_MAX;
        uint64_t seg = mdhd ? rescale(mdhd->duration, mvhd->timescale, mdhd->timescale) : 0;
        try {
            elst->cols = 4;
            elst->table.resize(empty_first ? 4 : 0);
            elst->table.insert(elst->table.end(), {seg, 0, 1, 0});
        } catch (...) {
            log_printf("Failed to realloc elst entries\n");
            return -1;
        }
    }
    return 0;
}
