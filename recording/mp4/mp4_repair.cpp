// Repair of an MP4 recording that was cut off while it was written (power
// loss, killed process): mp4_repair_fd, called by the storage manager for
// the recordings it finds on a drive it mounts.
//
// A recording written with the reserved moov (mp4_reserve.cpp) holds, after
// a cut, one or two moov boxes in its slots, each describing a prefix of the
// samples, an mdat whose size was patched at the last rewrite, and behind it
// whatever the writer still wrote.  The repair picks the moov that keeps
// the most samples lying whole in the file, trims its tables to them when
// some are missing (the file may be shorter than the moov says), retires the
// other moov, shrinks the mdat to the last sample kept and cuts the file
// there.  A file that tiles into whole boxes with one moov and one mdat is
// finished and is left alone, so the repair runs once per cut.
//
// The file comes from a drive: every box header is checked against the
// file's length before it is used, the walk is bounded, and the moov is
// parsed by the reader, which bounds every table by its box.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <memory>

#include "core/log.h"
#include "recording/mp4/mp4_internal.h"

#define FOURCC(s) MP4_FOURCC(s[0], s[1], s[2], s[3])

namespace {

// Most top-level boxes looked at; our files have six.
constexpr int kMaxBoxes = 256;
// A file without any moov is removed only when it holds less than this
// behind its mdat header (the writer's first moov follows its first
// picture, so less than one picture was lost).
constexpr uint64_t kEmptyData = 4u << 20;

struct TopBox {
    uint64_t off = 0, size = 0;
    uint32_t type = 0;
    uint8_t header = 8;
    bool whole = true; // lies inside the file
};

struct Layout {
    std::vector<TopBox> boxes;
    uint64_t whole_end = 0; // end of the last whole box
};

bool printable(uint32_t type)
{
    for (int i = 0; i < 4; i++) {
        uint8_t c = (uint8_t)(type >> (24 - 8 * i));
        if (c < 0x20 || c > 0x7E)
            return false;
    }
    return true;
}

uint32_t be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

Layout walk(int fd, uint64_t len)
{
    Layout l;
    uint64_t off = 0;
    while ((int)l.boxes.size() < kMaxBoxes && len - off >= 8) {
        uint8_t h[16];
        size_t want = (size_t)std::min<uint64_t>(16, len - off);
        if (pread(fd, h, want, (off_t)off) != (ssize_t)want)
            break;
        TopBox b;
        b.off = off;
        b.type = be32(h + 4);
        uint32_t size32 = be32(h);
        if (size32 == 1) {
            if (want < 16)
                break;
            b.header = 16;
            b.size = (uint64_t)be32(h + 8) << 32 | be32(h + 12);
        } else {
            b.size = size32 == 0 ? len - off : size32;
        }
        if (!printable(b.type) || b.size < b.header)
            break; // not a box: what the writer left behind the last one
        b.whole = b.size <= len - off;
        l.boxes.push_back(b);
        if (!b.whole)
            break;
        off += b.size;
        l.whole_end = off;
    }
    return l;
}

void set_reason(mp4_repair_report *r, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void set_reason(mp4_repair_report *r, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(r->reason, sizeof r->reason, fmt, ap);
    va_end(ap);
}

struct MuxerDeleter {
    void operator()(mp4_muxer *m) const { mp4_delete(m); }
};
struct FileCloser {
    void operator()(FILE *f) const { fclose(f); }
};
using MuxerPtr = std::unique_ptr<mp4_muxer, MuxerDeleter>;
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// One moov read from the file, with what of it lies in the file.
struct Candidate {
    size_t index = 0;         // in the layout
    Mp4Box *moov = nullptr;   // owned by the reader muxer's tree list
    uint32_t video = 0, audio = 0, samples = 0, total = 0;
    uint64_t data_end = 0;    // end of the last sample kept
    uint64_t duration_ms = 0;
    std::vector<uint32_t> kept; // per trak, in order
};

struct Inside {
    uint64_t begin, end;
    uint32_t kept = 0;
    uint64_t last = 0;
    bool stop = false;
};

int count_inside(void *client, uint64_t offset, uint32_t size, uint32_t)
{
    auto *c = (Inside *)client;
    if (c->stop || offset < c->begin || offset + size > c->end || offset + size < offset) {
        c->stop = true;
        return -1;
    }
    c->kept++;
    c->last = std::max(c->last, offset + size);
    return 0;
}

// Samples of each trak that lie whole inside [begin, end).
void measure(Candidate &c, uint64_t begin, uint64_t end)
{
    for (Mp4Box *t = c.moov->first_child; t; t = t->next_sibling) {
        if (t->type != FOURCC("trak"))
            continue;
        Inside in{begin, end};
        if (mp4_trak_complete(t))
            mp4_trak_for_each_sample(t, &in, count_inside);
        Mp4Box *stsz = mp4_box_find_path(t, "mdia/minf/stbl/stsz");
        uint32_t declared = stsz ? (stsz->sample_size ? stsz->sample_count : (uint32_t)stsz->table.size()) : 0;
        Mp4Box *hdlr = mp4_box_find_path(t, "mdia/hdlr");
        Mp4Box *mdhd = mp4_box_find_path(t, "mdia/mdhd");
        uint32_t handler = hdlr ? hdlr->handler_type : 0;
        if (handler == FOURCC("vide"))
            c.video += in.kept;
        else if (handler == FOURCC("soun"))
            c.audio += in.kept;
        c.samples += in.kept;
        c.total += declared;
        c.kept.push_back(in.kept);
        c.data_end = std::max(c.data_end, in.last);
        // Duration of the samples kept.
        if (mdhd && mdhd->timescale && in.kept) {
            Mp4Box *stts = mp4_box_find_path(t, "mdia/minf/stbl/stts");
            uint64_t ticks = 0, left = in.kept;
            for (size_t e = 0; stts && e < stts->entries() && left; e++) {
                uint64_t n = std::min<uint64_t>(left, stts->cell(e, 0));
                ticks += n * stts->cell(e, 1);
                left -= n;
            }
            c.duration_ms = std::max(c.duration_ms, ticks * 1000 / mdhd->timescale);
        }
    }
}

// The track records trimming works on, one per trak in order.
bool tracks_of(Mp4Box *moov, std::vector<Mp4Track> &out)
{
    for (Mp4Box *t = moov->first_child; t; t = t->next_sibling) {
        if (t->type != FOURCC("trak"))
            continue;
        Mp4Track tr;
        tr.trak = t;
        tr.mdhd = mp4_box_find_path(t, "mdia/mdhd");
        mp4_track_bind_tables(tr);
        if (!tr.mdhd || !tr.stts || !tr.stsc || !tr.stsz || !tr.stco)
            return false;
        tr.chunk_count = (uint32_t)tr.stco->entries();
        out.push_back(std::move(tr));
    }
    return true;
}

// A stream of its own over the file (closed with it, the file stays open).
FILE *stream_of(int fd, const char *mode)
{
    int own = dup(fd);
    FILE *f = own >= 0 ? fdopen(own, mode) : nullptr;
    if (!f && own >= 0)
        close(own);
    return f;
}

void write_at(int fd, uint64_t off, const void *p, size_t n, bool *ok)
{
    if (pwrite(fd, p, n, (off_t)off) != (ssize_t)n)
        *ok = false;
}

void put_be32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

int repair(int fd, int check_only, mp4_repair_report *rep)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        set_reason(rep, "cannot read it");
        return MP4_REPAIR_FAILED;
    }
    uint64_t len = (uint64_t)st.st_size;
    if (len == 0) {
        set_reason(rep, "it is empty");
        return MP4_REPAIR_EMPTY;
    }
    Layout l = walk(fd, len);
    if (l.boxes.empty() || l.boxes[0].type != FOURCC("ftyp")) {
        set_reason(rep, "it does not begin with an ftyp box");
        return MP4_REPAIR_FAILED;
    }
    int moovs = 0, mdat = -1;
    for (size_t i = 0; i < l.boxes.size(); i++) {
        if (l.boxes[i].type == FOURCC("moov") && l.boxes[i].whole)
            moovs++;
        if (l.boxes[i].type == FOURCC("mdat") && mdat < 0)
            mdat = (int)i;
    }
    bool tiled = l.whole_end == len && l.boxes.back().whole;
    if (tiled && moovs == 1 && mdat >= 0) {
        set_reason(rep, "whole");
        return MP4_REPAIR_FINISHED;
    }
    // Our reserved layout: ftyp, two slots of one size, free, mdat.
    bool slots = l.boxes.size() >= 3 && l.boxes[1].whole && l.boxes[2].whole &&
                 l.boxes[1].size == l.boxes[2].size && l.boxes[1].size >= 32768 &&
                 (l.boxes[1].type == FOURCC("moov") || l.boxes[1].type == FOURCC("free")) &&
                 (l.boxes[2].type == FOURCC("moov") || l.boxes[2].type == FOURCC("free"));
    uint64_t payload = mdat >= 0 ? l.boxes[mdat].off + l.boxes[mdat].header : len;
    uint64_t data_in_file = mdat >= 0 ? len - std::min(len, payload) : 0;
    if (moovs == 0) {
        bool empty = (slots || l.boxes.size() <= 2) && data_in_file < kEmptyData;
        set_reason(rep, "no moov: %s", empty ? "it holds no whole picture" : "the sample tables were never written");
        return empty ? MP4_REPAIR_EMPTY : MP4_REPAIR_FAILED;
    }
    if (mdat < 0) {
        set_reason(rep, "no mdat");
        return MP4_REPAIR_FAILED;
    }
    if (check_only) {
        set_reason(rep, "unfinished");
        return MP4_REPAIR_DONE;
    }
    // Samples count as present up to the end of the file when the mdat is
    // the last whole box (the writer went on behind its patched size), else
    // up to the mdat's end.
    bool mdat_last = (size_t)mdat + 1 == l.boxes.size() || !l.boxes[mdat].whole;
    uint64_t limit = mdat_last ? len : l.boxes[mdat].off + l.boxes[mdat].size;

    FILE *rf = stream_of(fd, "rb");
    if (!rf) {
        set_reason(rep, "cannot read it");
        return MP4_REPAIR_FAILED;
    }
    FilePtr rfile(rf);
    MuxerPtr reader(mp4_create_reader());
    if (!reader) {
        set_reason(rep, "out of memory");
        return MP4_REPAIR_FAILED;
    }
    mp4_set_file(reader.get(), rf);
    std::vector<Candidate> cands;
    std::vector<std::unique_ptr<Mp4Box, void (*)(Mp4Box *)>> trees;
    for (size_t i = 0; i < l.boxes.size(); i++) {
        const TopBox &b = l.boxes[i];
        if (b.type != FOURCC("moov") || !b.whole)
            continue;
        reader->error = 0;
        reader->flags &= (uint8_t)~MP4_FLAG_NEED_DATA;
        if (mp4_io_seek(reader.get(), b.off) != 0)
            continue;
        Mp4Box *moov = mp4_rw_box(reader.get(), nullptr);
        if (!moov)
            continue;
        trees.emplace_back(moov, mp4_box_free);
        if (moov->type != FOURCC("moov") || reader->error)
            continue;
        Candidate c;
        c.index = i;
        c.moov = moov;
        measure(c, payload, limit);
        if (c.video)
            cands.push_back(std::move(c));
    }
    if (cands.empty()) {
        set_reason(rep, "no moov describes a picture in the file");
        return MP4_REPAIR_FAILED;
    }
    Candidate &best = *std::max_element(cands.begin(), cands.end(), [](const Candidate &a, const Candidate &b) {
        return a.video != b.video ? a.video < b.video : a.samples < b.samples;
    });

    // Writes go through a second descriptor-backed stream opened for update.
    FILE *wf = stream_of(fd, "r+b");
    if (!wf) {
        set_reason(rep, "cannot write it");
        return MP4_REPAIR_FAILED;
    }
    FilePtr wfile(wf);
    MuxerPtr w(mp4_create());
    if (!w) {
        set_reason(rep, "out of memory");
        return MP4_REPAIR_FAILED;
    }
    bool ok = true;
    const TopBox &home = l.boxes[best.index];
    if (best.samples != best.total) {
        // Some samples are not in the file: the moov is cut to those that are.
        std::vector<Mp4Track> tracks;
        if (!tracks_of(best.moov, tracks)) {
            set_reason(rep, "incomplete sample tables");
            return MP4_REPAIR_FAILED;
        }
        for (size_t t = 0; t < tracks.size() && t < best.kept.size(); t++)
            mp4_trim_track(tracks[t], best.kept[t]);
        // Padding of the slot is written anew.
        for (Mp4Box *c = best.moov->first_child; c;) {
            Mp4Box *next = c->next_sibling;
            if (c->type == FOURCC("free") || c->type == FOURCC("skip") || c->type == FOURCC("wide")) {
                mp4_box_unlink(c);
                mp4_box_free(c);
            }
            c = next;
        }
        w->file = wf;
        w->moov = best.moov;
        Mp4Box *mvhd = mp4_box_find(best.moov, FOURCC("mvhd"));
        w->next_track_id = mvhd ? mvhd->next_track_id : 1;
        bool updated = mp4_update_moov(w.get(), true) == 0;
        if (updated && slots && (best.index == 1 || best.index == 2)) {
            // The slot protocol keeps a whole moov on the drive throughout.
            w->moov_offset = l.boxes[1].off;
            w->moov_reserve = (uint32_t)l.boxes[1].size;
            w->moov_live = (int8_t)(best.index - 1);
            w->pos = len;
            updated = mp4_reserve_write(w.get());
            best.index = (size_t)w->moov_live + 1;
        } else if (updated) {
            // A moov of its own place (written at the end): rewritten there,
            // padded to its old size.
            w->moov_offset = home.off;
            w->moov_reserve = (uint32_t)std::min<uint64_t>(home.size, UINT32_MAX);
            w->moov_live = -1; // one place: written as slot 0, nothing to retire
            w->pos = len;
            updated = home.size <= UINT32_MAX && mp4_reserve_write(w.get());
        }
        w->moov = nullptr; // the tree belongs to `trees`
        if (!updated || w->error) {
            set_reason(rep, "the trimmed moov could not be written");
            return MP4_REPAIR_FAILED;
        }
        fflush(wf);
    }
    // Every other moov becomes free space.
    for (size_t i = 0; i < l.boxes.size(); i++) {
        if (l.boxes[i].type != FOURCC("moov") || !l.boxes[i].whole || i == best.index)
            continue;
        uint8_t t[4];
        put_be32(t, FOURCC("free"));
        write_at(fd, l.boxes[i].off + 4, t, 4, &ok);
    }
    // The mdat ends behind the last sample kept and the file there too; a
    // file whose mdat is followed by boxes loses only what follows them.
    const TopBox &md = l.boxes[mdat];
    uint64_t end = mdat_last ? std::max(best.data_end, payload) : l.whole_end;
    uint64_t size = end - md.off;
    if (mdat_last && fdatasync(fd) == 0) {
        if (md.header == 8 && size <= UINT32_MAX) {
            uint8_t s[4];
            put_be32(s, (uint32_t)size);
            write_at(fd, md.off, s, 4, &ok);
        } else if (md.header == 16) {
            uint8_t s[8];
            for (int i = 0; i < 8; i++)
                s[i] = (uint8_t)(size >> (56 - 8 * i));
            write_at(fd, md.off + 8, s, 8, &ok);
        } else {
            ok = false;
        }
    }
    if (ok && fdatasync(fd) == 0 && ftruncate(fd, (off_t)end) == 0 && fsync(fd) == 0) {
        rep->video_samples = best.video;
        rep->audio_samples = best.audio;
        rep->duration_ms = best.duration_ms;
        rep->cut_bytes = len - end;
        set_reason(rep, "%u of %u samples kept", best.samples, best.total);
        return MP4_REPAIR_DONE;
    }
    set_reason(rep, "writing to it failed");
    return MP4_REPAIR_FAILED;
}

} // namespace

int mp4_repair_fd(int fd, int check_only, mp4_repair_report *report)
{
    mp4_repair_report scratch;
    mp4_repair_report *rep = report ? report : &scratch;
    *rep = mp4_repair_report{};
    try {
        return repair(fd, check_only, rep);
    } catch (...) {
        snprintf(rep->reason, sizeof rep->reason, "out of memory");
        return MP4_REPAIR_FAILED;
    }
}
