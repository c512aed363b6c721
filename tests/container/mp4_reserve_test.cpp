// Reserved moov and the repair of cut-off recordings: a file copied at any
// moment of its writing (what a killed process or a power cut leaves) is
// brought back to a playable file holding everything up to the last moov
// rewrite, whichever of the two slots was live, also when the tail of the
// samples never reached the drive; a recording that outgrew the reserve
// goes on with its moov at the end, and a cut before then keeps what its
// journals list; files without any moov are told apart (nothing recorded
// yet, or tables never written).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

#include "core/crc.h"
#include "core/params.h"
#include "container/mp4.h"
#include "container/mp4_internal.h"
#include "recording/record_internal.h"
#include "recording/record_sink.h"
#include "tests/container/fixtures/mp4/mp4_fixture.h"

using namespace mp4test;

namespace {

constexpr uint32_t kFrame = 3003;

struct Reserved {
    int error = 0;
    size_t frames = 0;
    size_t first_overflow = 0;  // video frame at which rewriting stopped
};

// Writes `cycles` rounds of the fixture's video (and audio when asked)
// with the moov reserved for `minutes` (or `reserve_bytes` when not 0) and
// rewritten every `interval_s`; after each video frame listed in
// `snapshots` the file is copied to path + "." + frame, as a cut at that
// moment would leave it.
Reserved record_reserved(const std::string &path, uint32_t minutes, uint32_t interval_s, uint32_t declared_duration,
                         int cycles, bool audio, const std::vector<size_t> &snapshots = {},
                         uint32_t reserve_bytes = 0)
{
    const Media &md = media();
    Reserved out;
    mp4_muxer *m = mp4_create();
    mp4_video_track_create(m, MP4_FOURCC('a', 'v', 'c', '1'), 90000, declared_duration, 0, 320, 240, 66, 30);
    if (audio)
        mp4_audio_track_create(m, MP4_FOURCC('m', 'p', '4', 'a'), 90000, 1920, 0, 48000, 2);
    mp4_set_interleave(m, 45000);
    if (reserve_bytes)
        mp4_set_moov_reserve(m, reserve_bytes, interval_s);
    else
        mp4_set_moov_max_duration(m, minutes, interval_s);
    FILE *f = fopen(path.c_str(), "wb");
    mp4_set_file(m, f);
    uint64_t vt = 0, at = 0;
    for (int c = 0; c < cycles; c++) {
        size_t vi = 0, ai = 0;
        while (vi < md.video.size() || (audio && ai < md.audio.size())) {
            bool video = !audio || ai >= md.audio.size() || (vi < md.video.size() && vt <= at);
            if (video) {
                mp4_write_track(m, 1, md.video[vi].data.data(), md.video[vi].data.size(), kFrame);
                vi++;
                vt += kFrame;
                out.frames++;
                if (!out.first_overflow && m->moov_overflowed)
                    out.first_overflow = out.frames;
                for (size_t s : snapshots)
                    if (s == out.frames) {
                        mp4_io_flush(m); // the copy holds every byte written so far
                        fflush(f);
                        run("cp " + path + " " + path + "." + std::to_string(s));
                    }
            } else {
                mp4_write_track(m, 2, md.audio[ai].data.data(), md.audio[ai].data.size(), 1920);
                ai++;
                at += 1920;
            }
        }
    }
    mp4_finalize(m);
    out.error = mp4_get_error(m);
    mp4_delete(m);
    fclose(f);
    return out;
}

std::string packets(const std::string &file, const char *stream = "v:0")
{
    std::string out = run(std::string("ffprobe -v error -count_packets -select_streams ") + stream +
                          " -show_entries stream=nb_read_packets -of csv=p=0 " + file);
    while (!out.empty() && (out.back() == '\n' || out.back() == ','))
        out.pop_back();
    return out;
}

int repair(const std::string &file, mp4_repair_report *rep = nullptr, bool check_only = false)
{
    int fd = open(file.c_str(), check_only ? O_RDONLY : O_RDWR);
    if (fd < 0)
        return -100;
    int r = mp4_repair_fd(fd, check_only ? 1 : 0, rep);
    close(fd);
    return r;
}

uint32_t be32(const std::vector<uint8_t> &b, size_t at)
{
    return (uint32_t)b[at] << 24 | (uint32_t)b[at + 1] << 16 | (uint32_t)b[at + 2] << 8 | b[at + 3];
}

void patch(const std::string &file, uint64_t off, const void *data, size_t n)
{
    int fd = open(file.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, data, n, (off_t)off), (ssize_t)n);
    close(fd);
}

// The file plays without a complaint and holds `frames` pictures.
void expect_plays(const std::string &file, size_t frames)
{
    EXPECT_EQ(ffprobe_errors(file), "");
    EXPECT_EQ(ffmpeg_decode_errors(file), "");
    EXPECT_EQ(packets(file), std::to_string(frames));
}

// The frames a moov written every second holds after `frames` frames: the
// first picture, then every thirty.
size_t at_last_rewrite(size_t frames) { return frames == 0 ? 0 : 1 + (frames - 1) / 30 * 30; }

} // namespace

TEST(Mp4Reserve, FinishedFileKeepsOneMoovInItsSlotsAndIsLeftAlone)
{
    const Media &md = media();
    std::string file = md.dir + "/reserved.mp4";
    Reserved r = record_reserved(file, 1, 1, kFrame, 1, true);
    EXPECT_EQ(r.error, 0);
    std::vector<uint8_t> b = read_all(file);
    std::vector<std::string> top = top_level_boxes(b);
    ASSERT_EQ(top.size(), 5u);
    EXPECT_EQ(top[0], "ftyp");
    EXPECT_TRUE((top[1] == "moov" && top[2] == "free") || (top[1] == "free" && top[2] == "moov"));
    EXPECT_EQ(be32(b, 32), be32(b, 32 + be32(b, 32))) << "two slots of one size";
    EXPECT_EQ(top[3], "free");
    EXPECT_EQ(top[4], "mdat");
    expect_plays(file, md.video.size());
    EXPECT_EQ(packets(file, "a:0"), std::to_string(md.audio.size()));
    std::vector<uint8_t> before = read_all(file);
    EXPECT_EQ(repair(file), MP4_REPAIR_FINISHED);
    EXPECT_EQ(read_all(file), before);
}

TEST(Mp4Reserve, CutAtAnyMomentPlaysUpToTheLastRewrite)
{
    const Media &md = media();
    std::string file = md.dir + "/cut.mp4";
    // The first picture, a frame later, just before and at a rewrite, between
    // rewrites, and shortly before the end.
    std::vector<size_t> moments = {1, 2, 30, 31, 100, 119};
    record_reserved(file, 1, 1, kFrame, 1, true, moments);
    for (size_t n : moments) {
        SCOPED_TRACE("after frame " + std::to_string(n));
        std::string copy = file + "." + std::to_string(n);
        int check = repair(copy, nullptr, true);
        mp4_repair_report rep{};
        int r = repair(copy, &rep);
        EXPECT_EQ(check, r) << "the check alone tells a whole file from a cut one";
        EXPECT_TRUE(r == MP4_REPAIR_DONE || r == MP4_REPAIR_FINISHED) << r << " " << rep.reason;
        expect_plays(copy, at_last_rewrite(n));
        if (r == MP4_REPAIR_DONE) {
            EXPECT_EQ(rep.video_samples, at_last_rewrite(n));
        }
        std::vector<uint8_t> b = read_all(copy);
        std::vector<std::string> top = top_level_boxes(b);
        EXPECT_EQ(top.back(), "mdat");
        EXPECT_EQ(std::count(top.begin(), top.end(), "moov"), 1);
        // Once repaired, always whole.
        EXPECT_EQ(repair(copy), MP4_REPAIR_FINISHED);
        EXPECT_EQ(read_all(copy), b);
    }
}

TEST(Mp4Reserve, CutInTheMiddleOfARewriteKeepsAWholeMoov)
{
    const Media &md = media();
    std::string file = md.dir + "/slots.mp4";
    record_reserved(file, 1, 1, kFrame, 1, true, {100});
    std::string copy = file + ".100";
    std::vector<uint8_t> b = read_all(copy);
    uint64_t slot = be32(b, 32);
    int live = std::string((const char *)&b[36], 4) == "moov" ? 0 : 1;
    uint64_t spare_off = 32 + (uint64_t)(1 - live) * slot;
    struct Case {
        const char *what;
        std::function<void(const std::string &)> damage;
        size_t frames;
    } cases[] = {
        // The spare slot holds the previous moov (61 frames) and still says
        // so: the cut came between the two type changes.
        {"both slots say moov", [&](const std::string &f) { patch(f, spare_off + 4, "moov", 4); }, 91},
        // The spare slot was being filled: its header says free, its body
        // is half a moov.
        {"half-written spare",
         [&](const std::string &f) {
             std::vector<uint8_t> junk(5000, 0xA5);
             patch(f, spare_off + 8, junk.data(), junk.size());
         },
         91},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string f = copy + ".case";
        run("cp " + copy + " " + f);
        c.damage(f);
        EXPECT_EQ(repair(f), MP4_REPAIR_DONE);
        expect_plays(f, c.frames);
        std::vector<std::string> top = top_level_boxes(read_all(f));
        EXPECT_EQ(std::count(top.begin(), top.end(), "moov"), 1);
    }
}

TEST(Mp4Reserve, SamplesThatNeverReachedTheDriveAreTrimmedFromTheTables)
{
    const Media &md = media();
    std::string file = md.dir + "/lost.mp4";
    record_reserved(file, 1, 1, kFrame, 1, true, {100});
    std::string copy = file + ".100";
    std::vector<uint8_t> b = read_all(copy);
    // The mdat begins behind the two slots and an 8-byte free box.
    uint64_t payload = 32 + 2 * (uint64_t)be32(b, 32) + 16;
    ASSERT_LT(payload, b.size());
    // Half of the samples the moov describes are gone (a power cut before
    // the drive wrote them).
    uint64_t keep = payload + (b.size() - payload) / 2;
    ASSERT_EQ(truncate(copy.c_str(), (off_t)keep), 0);
    mp4_repair_report rep{};
    EXPECT_EQ(repair(copy, &rep), MP4_REPAIR_DONE) << rep.reason;
    EXPECT_GT(rep.video_samples, 10u);
    EXPECT_LT(rep.video_samples, 91u);
    EXPECT_GT(rep.audio_samples, 0u);
    expect_plays(copy, rep.video_samples);
    EXPECT_LE(read_all(copy).size(), keep);
    EXPECT_EQ(repair(copy), MP4_REPAIR_FINISHED);
}

TEST(Mp4Reserve, FilesWithoutAMoov)
{
    const Media &md = media();
    std::string dir = md.dir;
    // A recording cut before its first picture was complete.
    std::string early = dir + "/early.mp4";
    record_reserved(early, 1, 1, kFrame, 1, false, {1});
    std::string first = early + ".1";
    std::vector<uint8_t> b = read_all(first);
    uint64_t slot = be32(b, 32);
    patch(first, 36, "free", 4);
    patch(first, 36 + slot, "free", 4);
    uint64_t payload = 32 + 2 * slot + 16;
    ASSERT_EQ(truncate(first.c_str(), (off_t)(payload + 100)), 0);
    // Without the reserved moov the tables exist only at the end.
    std::string legacy = dir + "/legacy.mp4";
    {
        mp4_muxer *m = mp4_create();
        mp4_video_track_create(m, MP4_FOURCC('a', 'v', 'c', '1'), 90000, kFrame, 0, 320, 240, 66, 30);
        FILE *f = fopen(legacy.c_str(), "wb");
        mp4_set_file(m, f);
        for (const Frame &fr : md.video)
            mp4_write_track(m, 1, fr.data.data(), fr.data.size(), kFrame);
        mp4_delete(m); // cut: never finalized
        fclose(f);
    }
    std::string empty = dir + "/empty.mp4", junk = dir + "/junk.mp4", ftyp = dir + "/ftyp.mp4";
    run("touch " + empty + "; printf 'not an mp4 file at all, just text' > " + junk + "; head -c 32 " + legacy +
        " > " + ftyp);
    struct Case {
        std::string file;
        int result;
    } cases[] = {
        {first, MP4_REPAIR_EMPTY},
        {empty, MP4_REPAIR_EMPTY},
        {ftyp, MP4_REPAIR_EMPTY},
        {legacy, MP4_REPAIR_FAILED},
        {junk, MP4_REPAIR_FAILED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        std::vector<uint8_t> before = read_all(c.file);
        mp4_repair_report rep{};
        EXPECT_EQ(repair(c.file, &rep), c.result) << rep.reason;
        EXPECT_NE(rep.reason[0], 0);
        EXPECT_EQ(read_all(c.file), before) << "nothing is written to a file without a moov";
    }
}

TEST(Mp4Reserve, OutgrownReserveGoesOnInTheSameFileWithTheMoovAtTheEnd)
{
    const Media &md = media();
    std::string file = md.dir + "/outgrown.mp4";
    // 4 KiB of reserve hold the tables of a few hundred samples; the file
    // goes on for 1200 pictures and their sound.
    const int cycles = 10;
    const size_t frames = md.video.size() * cycles;
    Reserved r = record_reserved(file, 0, 1, kFrame, cycles, true, {}, 4096);
    EXPECT_EQ(r.error, 0) << "outgrowing the reserve is no error of the file";
    ASSERT_GT(r.first_overflow, 0u);
    ASSERT_LT(r.first_overflow, frames / 2);
    std::vector<uint8_t> b = read_all(file);
    std::vector<std::string> top = top_level_boxes(b);
    ASSERT_GE(top.size(), 8u);
    EXPECT_EQ(std::vector<std::string>(top.begin(), top.begin() + 5),
              (std::vector<std::string>{"ftyp", "free", "free", "free", "mdat"}))
        << "the slots are free space";
    EXPECT_EQ(top.back(), "moov");
    EXPECT_EQ(std::count(top.begin(), top.end(), "moov"), 1);
    EXPECT_GT(std::count(top.begin(), top.end(), "mdat"), 20) << "one mdat per interval after the overflow";
    expect_plays(file, frames);
    EXPECT_EQ(packets(file, "a:0"), std::to_string(md.audio.size() * cycles));
    EXPECT_EQ(repair(file), MP4_REPAIR_FINISHED);
    EXPECT_EQ(read_all(file), b);
}

// A cut after the overflow keeps every sample up to the last interval:
// the moov of the slot and the journals behind it.
TEST(Mp4Reserve, CutAfterTheOverflowKeepsTheJournaledSamples)
{
    const Media &md = media();
    std::string file = md.dir + "/journal.mp4";
    // Just before, at and after the overflow's first journal, right behind
    // a journal (the new mdat still empty), between journals, near the end.
    Reserved probe = record_reserved(file, 0, 1, kFrame, 10, true, {}, 4096);
    size_t over = probe.first_overflow;
    ASSERT_GT(over, 31u);
    std::vector<size_t> moments = {over - 1, over, over + 1, over + 29, over + 30, over + 31, 601, 602, 777, 1199};
    Reserved r = record_reserved(file, 0, 1, kFrame, 10, true, moments, 4096);
    ASSERT_EQ(r.first_overflow, over);
    for (size_t n : moments) {
        SCOPED_TRACE("after frame " + std::to_string(n));
        std::string copy = file + "." + std::to_string(n);
        EXPECT_EQ(repair(copy, nullptr, true), MP4_REPAIR_DONE) << "the check sees the cut";
        mp4_repair_report rep{};
        EXPECT_EQ(repair(copy, &rep), MP4_REPAIR_DONE) << rep.reason;
        size_t kept = at_last_rewrite(n);
        EXPECT_EQ(rep.video_samples, kept) << rep.reason;
        expect_plays(copy, kept);
        // The sound runs with the pictures, less what was held back for
        // interleaving (half a second).
        double vs = kept * (double)kFrame / 90000;
        double as = std::stod("0" + packets(copy, "a:0")) * 1920 / 90000;
        EXPECT_NEAR(as, vs, 0.8);
        std::vector<uint8_t> b = read_all(copy);
        std::vector<std::string> top = top_level_boxes(b);
        EXPECT_EQ(std::count(top.begin(), top.end(), "moov"), 1);
        EXPECT_EQ(repair(copy), MP4_REPAIR_FINISHED) << "once repaired, always whole";
        EXPECT_EQ(read_all(copy), b);
    }
}

namespace {

struct JournalBox {
    uint64_t off, size;
};

// The journal boxes of a file, in order.
std::vector<JournalBox> journals(const std::vector<uint8_t> &b)
{
    std::vector<JournalBox> out;
    for (uint64_t at = 0; at + 16 <= b.size();) {
        uint64_t size = be32(b, (size_t)at);
        if (size < 8 || at + size > b.size())
            break;
        if (memcmp(&b[at + 4], "free", 4) == 0 && size >= 16 && memcmp(&b[at + 8], "sampjrnl", 8) == 0)
            out.push_back({at, size});
        at += size;
    }
    return out;
}

} // namespace

// Damage a power cut or a failing drive may leave in the journals: the
// samples up to the last sound journal stay, nothing past damage is taken.
TEST(Mp4Reserve, DamagedJournalsAreNotFollowed)
{
    const Media &md = media();
    std::string file = md.dir + "/damaged.mp4";
    Reserved r = record_reserved(file, 0, 1, kFrame, 10, true, {1000}, 4096);
    std::string copy = file + ".1000";
    std::vector<uint8_t> b = read_all(copy);
    std::vector<JournalBox> js = journals(b);
    ASSERT_GE(js.size(), 3u);
    const JournalBox last = js.back(), prev = js[js.size() - 2];
    size_t all = at_last_rewrite(1000), before_last = all - 30;
    struct Case {
        const char *what;
        std::function<void(const std::string &)> damage;
        size_t frames;
    } cases[] = {
        {"the last journal's check sum is wrong",
         [&](const std::string &f) {
             uint8_t x = b[last.off + last.size - 1] ^ 0xFF;
             patch(f, last.off + last.size - 1, &x, 1);
         },
         before_last},
        {"the file ends inside the last journal",
         [&](const std::string &f) { ASSERT_EQ(truncate(f.c_str(), (off_t)(last.off + last.size / 2)), 0); },
         before_last},
        {"a journal in the middle is damaged: none behind it is followed",
         [&](const std::string &f) {
             uint8_t x = b[prev.off + 30] ^ 0x01;
             patch(f, prev.off + 30, &x, 1);
         },
         before_last - 30},
        {"the last journal names a sample outside every mdat (check sum made right)",
         [&](const std::string &f) {
             std::vector<uint8_t> j(b.begin() + (long)last.off, b.begin() + (long)(last.off + last.size));
             // The first entry's offset: behind the tag, the track list and the count.
             uint32_t tracks = be32(j, 16);
             size_t entry = 8 + 8 + 4 + 8 * tracks + 4;
             uint64_t far = b.size() + 100000;
             for (int i = 0; i < 8; i++)
                 j[entry + i] = (uint8_t)(far >> (56 - 8 * i));
             uint32_t crc = crc32_mpeg2(j.data() + 8, j.size() - 12);
             for (int i = 0; i < 4; i++)
                 j[j.size() - 4 + i] = (uint8_t)(crc >> (24 - 8 * i));
             patch(f, last.off, j.data(), j.size());
         },
         before_last},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string f = copy + ".case";
        run("cp " + copy + " " + f);
        c.damage(f);
        mp4_repair_report rep{};
        EXPECT_EQ(repair(f, &rep), MP4_REPAIR_DONE) << rep.reason;
        expect_plays(f, c.frames);
    }
    (void)r;
}

// The repair writes the moov behind the journals before it frees the
// slot's: a cut between the two leaves both, and the next repair keeps the
// whole one.
TEST(Mp4Reserve, CutWhileTheRepairFinishesKeepsTheWholeMoov)
{
    const Media &md = media();
    std::string file = md.dir + "/rerepair.mp4";
    record_reserved(file, 0, 1, kFrame, 10, true, {900}, 4096);
    std::string copy = file + ".900";
    std::vector<uint8_t> b = read_all(copy);
    int live = std::string((const char *)&b[36], 4) == "moov" ? 0 : 1;
    uint64_t slot_type = 32 + 4 + (uint64_t)live * be32(b, 32);
    ASSERT_EQ(repair(copy), MP4_REPAIR_DONE);
    patch(copy, slot_type, "moov", 4);
    EXPECT_EQ(repair(copy), MP4_REPAIR_DONE);
    expect_plays(copy, at_last_rewrite(900));
    std::vector<std::string> top = top_level_boxes(read_all(copy));
    EXPECT_EQ(std::count(top.begin(), top.end(), "moov"), 1);
    EXPECT_EQ(top.back(), "moov");
}

// ---- the record writer's reserve ----------------------------------------------

namespace {

// A recording's tables for `seconds` of stream A at 29.97 pictures a
// second with its sound, in a file kept with `reserve` bytes: every
// picture's duration different from the last (the worst for the tables),
// a key frame every 30.  Returns the video frame at which the tables
// outgrew the reserve (0: never) and leaves the file at `path`.
size_t record_synthetic(const std::string &path, uint32_t reserve, int seconds)
{
    mp4_muxer *m = mp4_create();
    mp4_video_track_create(m, MP4_FOURCC('a', 'v', 'c', '1'), 90000, 3003, 0, 720, 480, 66, 30);
    mp4_audio_track_create(m, MP4_FOURCC('m', 'p', '4', 'a'), 90000, 1920, 0, 48000, 2);
    mp4_set_interleave(m, 45000);
    mp4_set_moov_reserve(m, reserve, 5);
    FILE *f = fopen(path.c_str(), "wb");
    mp4_set_file(m, f);
    std::vector<uint8_t> key = {0, 0, 0, 1, 0x67, 0x42, 0, 0x1e, 0xab, 0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80, 0, 0, 0, 1, 0x65};
    std::vector<uint8_t> pic = {0, 0, 0, 1, 0x41};
    key.resize(2000, 0x11);
    pic.resize(1000, 0x22);
    std::vector<uint8_t> aac(300, 0x33);
    uint64_t vt = 0, at = 0;
    size_t frames = 0, low = 0;
    while (vt < (uint64_t)seconds * 90000) {
        if (vt <= at) {
            uint32_t d = frames % 2 ? 3001 : 3005;
            mp4_write_track(m, 1, frames % 30 ? pic.data() : key.data(), frames % 30 ? pic.size() : key.size(), d);
            vt += d;
            frames++;
            if (!low && m->moov_overflowed)
                low = frames;
        } else {
            mp4_write_track(m, 2, aac.data(), aac.size(), 1920);
            at += 1920;
        }
    }
    mp4_finalize(m);
    mp4_delete(m);
    fclose(f);
    return low;
}

} // namespace

// The space kept for the moov follows the file's limits: a segment's
// duration, else its size at the configured rates (an open-ended file's
// at most half an hour's worth).  It holds the tables of a whole 2-minute
// segment, and is at most 2 % of such a file at the default rates.
TEST(RecordReserve, FollowsTheSegmentsLimitsAndHoldsItsTables)
{
    ParamBlock p = *param_default_block();
    StreamRunState rs{};
    Recorder r(rs);
    r.params = &p;
    RecordSinkParams sp{};
    sp.video_ticks = 3003;
    sp.audio = 1;
    sp.sample_rate = 48000;
    const uint64_t gib4 = 0xFFFFFFFFull;
    // Pictures and AAC frames a second: 29.97 + 46.875.
    auto expect = [](double seconds) { return seconds * (90000.0 / 3003 + 48000.0 / 1024) * 10 + 16384; };
    double rate = (double)p.Video[0].BitRate + p.Audio.BitRate;
    struct Case {
        const char *what;
        uint64_t file_limit, duration_limit;
        double seconds; // what the reserve must be sized for
    } cases[] = {
        {"2-minute segments", gib4, 120 * 90000ull, 120},
        {"30-second segments", gib4, 30 * 90000ull, 30},
        {"4 GiB files without a duration: five minutes", gib4, 0, 300},
        {"100 MiB files: their time at the configured rates", 100ull << 20, 0, std::floor((100ull << 20) * 8 / rate)},
        {"a size limit shorter than the duration", 10ull << 20, 3600 * 90000ull, std::floor((10ull << 20) * 8 / rate)},
        {"files too small to carry a reserve", 3ull << 20, 0, -1},
    };
    for (const Case &c : cases) {
        r.file_limit = c.file_limit;
        r.duration_limit = c.duration_limit;
        uint32_t got = record_moov_reserve(r, sp);
        if (c.seconds < 0)
            EXPECT_EQ(got, 0u) << c.what;
        else
            EXPECT_NEAR(got, expect(c.seconds), 16 + expect(c.seconds) / 1000) << c.what;
    }

    r.file_limit = gib4;
    r.duration_limit = 120 * 90000ull;
    uint32_t reserve = record_moov_reserve(r, sp);
    double file = 120 * rate / 8;
    EXPECT_LE(2.0 * reserve, 0.02 * file) << "two slots of " << reserve << " bytes in a file of " << file;
    // So is an open-ended file's, at the default settings, against a
    // recording of two minutes.
    r.duration_limit = 0;
    uint32_t open_ended = record_moov_reserve(r, sp);
    EXPECT_LE(2.0 * open_ended, 0.02 * file) << "two slots of " << open_ended << " bytes in a file of " << file;

    const Media &md = media();
    std::string path = md.dir + "/segment.mp4";
    EXPECT_EQ(record_synthetic(path, reserve, 120), 0u) << "the tables outgrew the reserve within the segment";
    std::vector<uint8_t> b = read_all(path);
    std::vector<std::string> boxes = top_level_boxes(b);
    ASSERT_GE(boxes.size(), 4u);
    EXPECT_TRUE(boxes[1] == "moov" || boxes[2] == "moov") << "the tables stayed in their slot";
    EXPECT_EQ(boxes.back(), "mdat");
}

// A writer process killed at random moments after its tables outgrew the
// reserve: each time the repaired file decodes and holds every picture up
// to the last interval before the kill.
TEST(Mp4Reserve, KilledWriterAfterTheOverflowLosesAtMostOneInterval)
{
    const Media &md = media();
    auto *written = static_cast<std::atomic<uint64_t> *>(
        mmap(nullptr, sizeof(std::atomic<uint64_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(written, MAP_FAILED);
    srand(7);
    for (int run_no = 0; run_no < 10; run_no++) {
        SCOPED_TRACE("run " + std::to_string(run_no));
        std::string file = md.dir + "/killed" + std::to_string(run_no) + ".mp4";
        written->store(0);
        // The kill comes somewhere between the overflow (about frame 400)
        // and 60 s of pictures.
        uint64_t target = 500 + (uint64_t)(rand() % 1300);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            mp4_muxer *m = mp4_create();
            mp4_video_track_create(m, MP4_FOURCC('a', 'v', 'c', '1'), 90000, kFrame, 0, 320, 240, 66, 30);
            mp4_audio_track_create(m, MP4_FOURCC('m', 'p', '4', 'a'), 90000, 1920, 0, 48000, 2);
            mp4_set_interleave(m, 45000);
            mp4_set_moov_reserve(m, 4096, 1);
            FILE *f = fopen(file.c_str(), "wb");
            mp4_set_file(m, f);
            uint64_t vt = 0, at = 0, frames = 0;
            for (size_t vi = 0, ai = 0;; ) {
                if (vt <= at) {
                    const Frame &fr = md.video[vi++ % md.video.size()];
                    // Key frames come round with the fixture's first picture.
                    mp4_write_track(m, 1, fr.data.data(), fr.data.size(), kFrame);
                    vt += kFrame;
                    written->store(++frames);
                    usleep(500);
                } else {
                    const Frame &fr = md.audio[ai++ % md.audio.size()];
                    mp4_write_track(m, 2, fr.data.data(), fr.data.size(), 1920);
                    at += 1920;
                }
            }
        }
        int status = 0;
        bool died = false;
        while (written->load() < target && !died) {
            died = waitpid(pid, &status, WNOHANG) == pid;
            usleep(1000);
        }
        ASSERT_FALSE(died) << "the writer ended by itself: " << status;
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        uint64_t frames = written->load();
        mp4_repair_report rep{};
        ASSERT_EQ(repair(file, &rep), MP4_REPAIR_DONE) << rep.reason;
        EXPECT_EQ(ffmpeg_decode_errors(file), "");
        double seconds = std::stod("0" + run("ffprobe -v error -select_streams v:0 -show_entries stream=duration "
                                            "-of default=nw=1:nk=1 " + file));
        double recorded = frames * (double)kFrame / 90000;
        EXPECT_LE(seconds, recorded + 0.1);
        EXPECT_GE(seconds, recorded - 1.1) << "killed after " << frames << " pictures: " << rep.reason;
        unlink(file.c_str());
    }
    munmap(written, sizeof(std::atomic<uint64_t>));
}

// The rewrite of a reserved moov copies from the last rewrite what did not
// change (mp4_rewrite.cpp).  Whatever a recording does between two
// rewrites, the file must hold the same bytes at every moment as when
// every rewrite serialises the whole moov: each case records the same
// frames twice, once each way, and compares the two files after every
// rewrite and at the end.
namespace {

struct RewriteCase {
    const char *name;
    uint32_t video = MP4_FOURCC('a', 'v', 'c', '1');
    uint32_t audio = MP4_FOURCC('m', 'p', '4', 'a'); // 0: none
    uint32_t reserve = 0;              // bytes; 0: two minutes' worth
    size_t audio_from = 0;             // video frame at which the audio track is declared
    rlim_t file_limit = RLIM_INFINITY; // the drive fills up there
    bool mirror = false;
    size_t frames = 240; // video frames recorded
    // Duration of video frame i, and the bytes it is given as.
    std::function<uint32_t(size_t)> duration = [](size_t) { return 3003u; };
    std::function<std::vector<uint8_t>(size_t)> picture;
};

// An MPEG-4 Visual picture: the configuration headers before key frames
// (not before the first one: they come late), then the VOP.
std::vector<uint8_t> mp4v_picture(size_t i)
{
    static const uint8_t headers[] = {0, 0, 1, 0xB0, 1, 0, 0, 1, 0xB5, 9, 0, 0, 1, 0x00, 0, 0, 1,
                                      0x20, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8};
    std::vector<uint8_t> v;
    if (i % 30 == 0 && i >= 30)
        v.assign(headers, headers + sizeof headers);
    for (uint8_t b : {0, 0, 1, 0xB6, i % 30 ? 0x40 : 0x00})
        v.push_back(b);
    v.resize(v.size() + 100 + i % 13, (uint8_t)i);
    return v;
}

struct RewriteResult {
    std::vector<std::vector<uint8_t>> at_rewrites; // the file's head after each rewrite
    std::vector<uint8_t> end, mirror;
    int error = 0;
    size_t rewrites = 0;
};

RewriteResult record_rewrites(const RewriteCase &c, bool reuse, const std::string &path)
{
    const Media &md = media();
    RewriteResult r;
    FILE *f = fopen(path.c_str(), "wb");
    FILE *mirror = c.mirror ? fopen((path + ".mirror").c_str(), "wb") : nullptr;
    mp4_muxer *m = mp4_create();
    m->moov_reuse_off = !reuse;
    mp4_video_track_create(m, c.video, 90000, 3003, 0, 320, 240, 66, 30);
    auto add_audio = [&] { mp4_audio_track_create(m, c.audio, 90000, 1920, 0, 48000, 2); };
    if (c.audio && c.audio_from == 0)
        add_audio();
    mp4_set_interleave(m, 45000);
    if (c.reserve)
        mp4_set_moov_reserve(m, c.reserve, 1);
    else
        mp4_set_moov_max_duration(m, 2, 1);
    mp4_set_file(m, f);
    if (mirror)
        mp4_set_mirror_file(m, mirror);
    struct rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    if (c.file_limit != RLIM_INFINITY) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = {c.file_limit, old.rlim_max};
        setrlimit(RLIMIT_FSIZE, &lim);
    }
    uint64_t vt = 0, at = 0;
    size_t frame = 0;
    bool have_audio = c.audio && c.audio_from == 0;
    for (int cycle = 0; frame < c.frames; cycle++) {
        for (size_t vi = 0, ai = 0; frame < c.frames && (vi < md.video.size() || (have_audio && ai < md.audio.size()));) {
            if (!have_audio || ai >= md.audio.size() || (vi < md.video.size() && vt <= at)) {
                std::vector<uint8_t> d = c.picture ? c.picture(frame) : md.video[vi].data;
                uint32_t dur = c.duration(frame);
                uint32_t gen = m->image_gen;
                mp4_write_track(m, 1, d.data(), d.size(), dur);
                vi++, frame++, vt += dur;
                if (m->image_gen != gen) {
                    // A rewrite changes what lies before the samples: the
                    // slots and the mdat's header.
                    r.rewrites++;
                    mp4_io_flush(m);
                    fflush(f);
                    std::vector<uint8_t> head(m->mdat ? (size_t)m->mdat->payload_offset : 0);
                    FILE *in = fopen(path.c_str(), "rb");
                    if (!in || fread(head.data(), 1, head.size(), in) != head.size())
                        head.clear();
                    if (in)
                        fclose(in);
                    r.at_rewrites.push_back(std::move(head));
                }
                if (c.audio && frame == c.audio_from && !have_audio) {
                    add_audio();
                    have_audio = true;
                    at = vt;
                }
            } else {
                if (c.audio == MP4_FOURCC('s', 'o', 'w', 't')) {
                    std::vector<uint8_t> pcm(1920 * 4, (uint8_t)ai);
                    mp4_write_track(m, 2, pcm.data(), pcm.size(), 1920);
                } else {
                    mp4_write_track(m, 2, md.audio[ai].data.data(), md.audio[ai].data.size(), 1920);
                }
                ai++, at += 1920;
            }
        }
    }
    mp4_finalize(m);
    r.error = mp4_get_error(m);
    mp4_delete(m);
    fclose(f);
    if (mirror)
        fclose(mirror);
    setrlimit(RLIMIT_FSIZE, &old);
    r.end = read_all(path);
    if (c.mirror)
        r.mirror = read_all(path + ".mirror");
    return r;
}

} // namespace

TEST(Mp4Rewrite, EveryRewriteHoldsTheBytesOfAWholeSerialisation)
{
    const Media &md = media();
    // The first key frame without its parameter sets: they come a second
    // later and change avcC after rewrites that did without.
    auto late_sps = [&](size_t i) {
        const std::vector<uint8_t> &d = md.video[i % md.video.size()].data;
        if (i != 0)
            return d;
        for (size_t k = 4; k + 4 < d.size(); k++)
            if (d[k] == 0 && d[k + 1] == 0 && d[k + 2] == 1 && (d[k + 3] & 0x1F) == 5)
                return std::vector<uint8_t>(d.begin() + (long)k - (d[k - 1] == 0 ? 1 : 0), d.end());
        return d;
    };
    // Every eleventh picture only its headers: nothing stored, its time
    // passed on to the next.
    auto headers_only = [&](size_t i) {
        const std::vector<uint8_t> &d = md.video[i % md.video.size()].data;
        if (i % 11 != 3)
            return d;
        const std::vector<uint8_t> &key = md.video[0].data;
        for (size_t k = 4; k + 4 < key.size(); k++)
            if (key[k] == 0 && key[k + 1] == 0 && key[k + 2] == 1 && (key[k + 3] & 0x1F) == 5)
                return std::vector<uint8_t>(key.begin(), key.begin() + (long)k - (key[k - 1] == 0 ? 1 : 0));
        return d;
    };
    RewriteCase cases[] = {
        {.name = "the recorder's tracks"},
        {.name = "frame durations that change",
         .duration = [](size_t i) { return 3003u + (i % 7 == 0 ? 3003u : 0u) - (i % 5 == 0 ? 2u : 0u); },
         .picture = headers_only},
        {.name = "parameter sets after the first rewrites", .audio = 0, .picture = late_sps},
        {.name = "MPEG-4 Visual with late headers", .video = MP4_FOURCC('m', 'p', '4', 'v'), .picture = mp4v_picture},
        {.name = "a track declared after the first rewrites", .audio_from = 45},
        {.name = "PCM sound", .audio = MP4_FOURCC('s', 'o', 'w', 't')},
        {.name = "a mirror", .mirror = true},
        {.name = "a moov that outgrows its reserve", .reserve = 6000},
        // Durations past 2^31 and 2^32 ticks: the movie's timescale and
        // the boxes' versions change between rewrites.
        {.name = "hours per frame", .frames = 20, .duration = [](size_t) { return 90000u * 3000u; }},
        // Cut short and trimmed: the last moov goes into its slot with
        // tables shorter than the rewrite before, a duration entry for
        // every picture cut back several entries.
        {.name = "a drive that fills up", .file_limit = 400000, .duration = [](size_t i) { return 3003u + i % 2; }},
    };
    // Every rewrite syncs the file: in memory where there is such a folder.
    std::string dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : md.dir;
    std::string whole_path = dir + "/mp4_rewrite_whole." + std::to_string(getpid()) + ".mp4";
    std::string copied_path = dir + "/mp4_rewrite_copied." + std::to_string(getpid()) + ".mp4";
    for (const RewriteCase &c : cases) {
        SCOPED_TRACE(c.name);
        RewriteResult whole = record_rewrites(c, false, whole_path);
        RewriteResult copied = record_rewrites(c, true, copied_path);
        EXPECT_EQ(copied.error, whole.error);
        ASSERT_EQ(copied.rewrites, whole.rewrites);
        EXPECT_GT(copied.rewrites, 1u);
        for (size_t i = 0; i < whole.at_rewrites.size(); i++)
            ASSERT_TRUE(copied.at_rewrites[i] == whole.at_rewrites[i]) << "rewrite " << i;
        EXPECT_TRUE(copied.end == whole.end);
        EXPECT_TRUE(copied.mirror == whole.mirror);
    }
    for (const std::string &p : {whole_path, copied_path}) {
        unlink(p.c_str());
        unlink((p + ".mirror").c_str());
    }
}
