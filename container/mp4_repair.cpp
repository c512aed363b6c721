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
// there.  A recording that outgrew its reserve goes on in further mdats
// with journal boxes between them (mp4_journal.cpp): the journals that
// follow the moov's samples add theirs to its tables, and that moov is
// written behind the last journal, where the file is then cut.  A file that
// tiles into whole boxes with one moov, at least one mdat and no journal
// behind the moov is finished and is left alone, so the repair runs once
// per cut.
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
#include "container/mp4_internal.h"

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
        b.type = bytes_rb32(h + 4);
        uint32_t size32 = bytes_rb32(h);
        if (size32 == 1) {
            if (want < 16)
                break;
            b.header = 16;
            b.size = bytes_rb64(h + 8);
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

// Where samples may lie: the payloads of the mdats, in file order.
struct Range {
    uint64_t begin, end;
};

struct Inside {
    const std::vector<Range> *ranges;
    uint32_t kept = 0;
    uint64_t last = 0;
    bool stop = false;
};

// Whether [offset, offset + size) lies whole inside one of the ranges.
bool within(const std::vector<Range> &ranges, uint64_t offset, uint64_t size)
{
    if (offset + size < offset)
        return false;
    auto it = std::upper_bound(ranges.begin(), ranges.end(), offset,
                               [](uint64_t v, const Range &r) { return v < r.begin; });
    if (it == ranges.begin())
        return false;
    --it;
    return offset >= it->begin && offset + size <= it->end;
}

int count_inside(void *client, uint64_t offset, uint32_t size, uint32_t)
{
    auto *c = (Inside *)client;
    if (c->stop || !within(*c->ranges, offset, size)) {
        c->stop = true;
        return -1;
    }
    c->kept++;
    c->last = std::max(c->last, offset + size);
    return 0;
}

// Samples of each trak that lie whole inside the ranges.
void measure(Candidate &c, const std::vector<Range> &ranges)
{
    for (Mp4Box *t = c.moov->first_child; t; t = t->next_sibling) {
        if (t->type != FOURCC("trak"))
            continue;
        Inside in{&ranges};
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

// Largest journal box read (a journal lists a few seconds of samples).
constexpr uint64_t kMaxJournal = 64u << 20;

// Box b is a free box whose payload begins as a journal's.
bool payload_tagged(int fd, const TopBox &b)
{
    uint8_t tag[8];
    return b.type == FOURCC("free") && b.whole && b.size >= b.header + 8u &&
           pread(fd, tag, sizeof tag, (off_t)(b.off + b.header)) == (ssize_t)sizeof tag && mp4_journal_is_tagged(tag);
}

// The journal in box b, when b is a whole, sound journal box.
bool read_journal(int fd, const TopBox &b, std::vector<uint8_t> &payload, std::vector<Mp4JournalTrack> &tracks,
                  std::vector<Mp4JournalEntry> &entries)
{
    if (!payload_tagged(fd, b) || b.size - b.header > kMaxJournal)
        return false;
    payload.resize((size_t)(b.size - b.header));
    return pread(fd, payload.data(), payload.size(), (off_t)(b.off + b.header)) == (ssize_t)payload.size() &&
           mp4_journal_parse(payload, tracks, entries) == 0;
}

// A sound journal box of mp4_journal.cpp lies behind box `from`.
bool journal_behind(int fd, const Layout &l, size_t from)
{
    std::vector<uint8_t> payload;
    std::vector<Mp4JournalTrack> tracks;
    std::vector<Mp4JournalEntry> entries;
    for (size_t i = from + 1; i < l.boxes.size(); i++)
        if (read_journal(fd, l.boxes[i], payload, tracks, entries))
            return true;
    return false;
}

uint32_t table_count(const Mp4Track &t)
{
    return t.stsz->sample_size ? t.stsz->sample_count : (uint32_t)t.stsz->table.size();
}

// What mp4_table_add needs of a track read from the file: its id, sample
// entry, chunk state and where its last sample ends.
bool prepare_for_adding(Mp4Track &t)
{
    Mp4Box *tkhd = mp4_box_find(t.trak, FOURCC("tkhd"));
    Mp4Box *stsd = mp4_box_find_path(t.trak, "mdia/minf/stbl/stsd");
    if (!tkhd || !stsd || !stsd->first_child)
        return false;
    t.track_id = tkhd->track_id;
    t.fourcc = stsd->first_child->type;
    t.has_chunk = t.chunk_count > 0;
    struct Last {
        uint64_t end = 0;
    } last;
    int64_t n = mp4_trak_for_each_sample(t.trak, &last, [](void *cl, uint64_t off, uint32_t size, uint32_t) {
        ((Last *)cl)->end = off + size;
        return 0;
    });
    if (n < 0 || (uint64_t)n != table_count(t))
        return false;
    t.last_end = last.end;
    return true;
}

// Adds the samples of the journals that continue the tables, in file
// order: a journal applies when every track it names has as many samples
// as the journal says came before its first, and each of its samples lies
// whole inside an mdat in front of it.  Journals already in the tables are
// passed over; a damaged one or one that does not follow ends the walk.
// Returns the layout index of the last journal applied, -1 when none.
int apply_journals(int fd, const Layout &l, std::vector<Mp4Track> &tracks, mp4_muxer *w)
{
    for (Mp4Track &t : tracks)
        if (!prepare_for_adding(t))
            return -1;
    int applied = -1;
    std::vector<uint8_t> payload;
    std::vector<Mp4JournalTrack> jt;
    std::vector<Mp4JournalEntry> je;
    std::vector<Range> before;
    for (size_t i = 0; i < l.boxes.size(); i++) {
        const TopBox &b = l.boxes[i];
        if (b.type == FOURCC("mdat") && b.whole)
            before.push_back({b.off + b.header, b.off + b.size});
        if (!read_journal(fd, b, payload, jt, je)) {
            if (payload_tagged(fd, b))
                break; // a damaged journal: nothing behind it follows
            continue;
        }
        auto track = [&](uint32_t id) -> Mp4Track * {
            for (Mp4Track &t : tracks)
                if (t.track_id == id)
                    return &t;
            return nullptr;
        };
        bool behind = false, follows = true;
        for (const Mp4JournalTrack &x : jt) {
            Mp4Track *t = track(x.track_id);
            if (!t)
                return applied;
            uint32_t have = table_count(*t);
            behind |= x.first < have;
            follows &= x.first == have;
        }
        if (behind && !follows)
            continue; // listed in the tables already
        if (!follows)
            break;
        for (const Mp4JournalEntry &e : je) {
            bool named = false;
            for (const Mp4JournalTrack &x : jt)
                named |= x.track_id == e.track_id;
            if (!named || !within(before, e.offset, e.size))
                return applied;
        }
        for (const Mp4JournalEntry &e : je)
            mp4_table_add(w, *track(e.track_id), e.offset, e.size, e.duration, e.sync != 0);
        applied = (int)i;
    }
    return applied;
}

// Hands a moov read from the file to the writer w (output wf) for its
// final write: the padding of its slot goes (it is written anew) and its
// durations and bit rates follow its tables.  The caller takes the tree
// back from w before w is deleted.
bool take_moov(mp4_muxer *w, FILE *wf, Mp4Box *moov)
{
    for (Mp4Box *c = moov->first_child; c;) {
        Mp4Box *next = c->next_sibling;
        if (c->type == FOURCC("free") || c->type == FOURCC("skip") || c->type == FOURCC("wide")) {
            mp4_box_unlink(c);
            mp4_box_free(c);
        }
        c = next;
    }
    w->file = wf;
    w->moov = moov;
    Mp4Box *mvhd = mp4_box_find(moov, FOURCC("mvhd"));
    w->next_track_id = mvhd ? mvhd->next_track_id : 1;
    return mp4_update_moov(w, true) == 0;
}

// Writes the moov extended by the journals behind the last journal applied
// (the file is cut there first), then retires every other moov.
int finish_journaled(int fd, const Layout &l, size_t journal, Candidate &best, std::vector<Mp4Track> &tracks,
                     mp4_muxer *w, FILE *wf, uint64_t len, mp4_repair_report *rep)
{
    uint64_t end = l.boxes[journal].off + l.boxes[journal].size;
    bool ok = take_moov(w, wf, best.moov) && fdatasync(fd) == 0 && ftruncate(fd, (off_t)end) == 0;
    if (ok) {
        // A cut from here on finds the journals again behind the old moov.
        w->pos = end;
        ok = mp4_io_seek(w, end) == 0;
        mp4_box_measure(w, best.moov);
        if (ok)
            mp4_rw_box(w, best.moov);
        mp4_io_flush(w);
        ok = ok && fflush(wf) == 0 && !w->error && fsync(fd) == 0;
    }
    uint64_t new_len = w->pos;
    w->moov = nullptr; // the tree belongs to the caller
    if (!ok) {
        set_reason(rep, "the moov of the journaled samples could not be written");
        return MP4_REPAIR_FAILED;
    }
    for (size_t i = 0; i < l.boxes.size(); i++) {
        if (l.boxes[i].type != FOURCC("moov") || !l.boxes[i].whole)
            continue;
        uint8_t t[4];
        bytes_wb32(t, FOURCC("free"));
        write_at(fd, l.boxes[i].off + 4, t, 4, &ok);
    }
    if (!ok || fsync(fd) != 0) {
        set_reason(rep, "writing to it failed");
        return MP4_REPAIR_FAILED;
    }
    rep->video_samples = rep->audio_samples = 0;
    uint32_t samples = 0;
    for (Mp4Track &t : tracks) {
        Mp4Box *hdlr = mp4_box_find_path(t.trak, "mdia/hdlr");
        uint32_t n = table_count(t);
        samples += n;
        if (hdlr && hdlr->handler_type == FOURCC("vide"))
            rep->video_samples += n;
        else if (hdlr && hdlr->handler_type == FOURCC("soun"))
            rep->audio_samples += n;
        if (t.mdhd->timescale)
            rep->duration_ms = std::max(rep->duration_ms, t.mdhd->duration * 1000 / t.mdhd->timescale);
    }
    rep->cut_bytes = len > new_len ? len - new_len : 0;
    set_reason(rep, "%u samples kept, %u of them from journals", samples, samples - best.samples);
    return MP4_REPAIR_DONE;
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
    size_t the_moov = 0;
    for (size_t i = 0; i < l.boxes.size(); i++)
        if (l.boxes[i].type == FOURCC("moov") && l.boxes[i].whole)
            the_moov = i;
    if (tiled && moovs == 1 && mdat >= 0 && !journal_behind(fd, l, the_moov)) {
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
    // Samples count as present inside the mdats, and up to the end of the
    // file behind the last box when that is an mdat (the writer went on
    // behind its patched size).
    bool mdat_last = (size_t)mdat + 1 == l.boxes.size() || !l.boxes[mdat].whole;
    std::vector<Range> ranges;
    for (size_t i = 0; i < l.boxes.size(); i++) {
        const TopBox &b = l.boxes[i];
        if (b.type == FOURCC("mdat"))
            ranges.push_back({b.off + b.header, i + 1 == l.boxes.size() || !b.whole ? len : b.off + b.size});
    }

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
        measure(c, ranges);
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
        bool updated = take_moov(w.get(), wf, best.moov);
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
    // Journals behind the moov's samples: their samples join its tables and
    // the moov goes behind the last of them.
    std::vector<Mp4Track> tracks;
    int journal = -1;
    if (best.samples == best.total && tracks_of(best.moov, tracks))
        journal = apply_journals(fd, l, tracks, w.get());
    if (journal >= 0)
        return finish_journaled(fd, l, (size_t)journal, best, tracks, w.get(), wf, len, rep);
    // Every other moov becomes free space.
    for (size_t i = 0; i < l.boxes.size(); i++) {
        if (l.boxes[i].type != FOURCC("moov") || !l.boxes[i].whole || i == best.index)
            continue;
        uint8_t t[4];
        bytes_wb32(t, FOURCC("free"));
        write_at(fd, l.boxes[i].off + 4, t, 4, &ok);
    }
    // The mdat ends behind the last sample kept and the file there too; a
    // file whose mdat is followed by boxes loses only what follows them.
    const TopBox &md = l.boxes[mdat];
    uint64_t end = mdat_last ? std::max(best.data_end, payload) : l.whole_end;
    if (!mdat_last && best.index < (size_t)mdat)
        end = md.off + md.size; // what follows the moov's mdat is not described
    uint64_t size = end - md.off;
    if (mdat_last && fdatasync(fd) == 0) {
        if (md.header == 8 && size <= UINT32_MAX) {
            uint8_t s[4];
            bytes_wb32(s, (uint32_t)size);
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
