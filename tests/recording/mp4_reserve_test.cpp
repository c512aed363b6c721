// Reserved moov and the repair of cut-off recordings: a file copied at any
// moment of its writing (what a killed process or a power cut leaves) is
// brought back to a playable file holding everything up to the last moov
// rewrite, whichever of the two slots was live, also when the tail of the
// samples never reached the drive; files without any moov are told apart
// (nothing recorded yet, or tables never written).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "recording/mp4/mp4.h"
#include "recording/mp4/mp4_internal.h"
#include "tests/recording/fixtures/mp4/mp4_fixture.h"

using namespace mp4test;

namespace {

constexpr uint32_t kFrame = 3003;

struct Reserved {
    int error = 0;
    size_t frames = 0;
    size_t first_space_low = 0; // video frame at which the writer asked for a new file
    size_t first_overflow = 0;  // video frame at which rewriting stopped
};

// Writes `cycles` rounds of the fixture's video (and audio when asked)
// with the moov reserved for `minutes` and rewritten every `interval_s`;
// after each video frame listed in `snapshots` the file is copied to
// path + "." + frame, as a cut at that moment would leave it.
Reserved record_reserved(const std::string &path, uint32_t minutes, uint32_t interval_s, uint32_t declared_duration,
                         int cycles, bool audio, const std::vector<size_t> &snapshots = {})
{
    const Media &md = media();
    Reserved out;
    mp4_muxer *m = mp4_create();
    mp4_video_track_create(m, MP4_FOURCC('a', 'v', 'c', '1'), 90000, declared_duration, 0, 320, 240, 66, 30);
    if (audio)
        mp4_audio_track_create(m, MP4_FOURCC('m', 'p', '4', 'a'), 90000, 1920, 0, 48000, 2);
    mp4_set_interleave(m, 45000);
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
                if (!out.first_space_low && mp4_moov_space_low(m))
                    out.first_space_low = out.frames;
                if (!out.first_overflow && m->moov_overflowed)
                    out.first_overflow = out.frames;
                for (size_t s : snapshots)
                    if (s == out.frames) {
                        fflush(f); // the process's own buffer is lost in a cut, the kernel's is not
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
        fclose(f); // cut: never finalized
        mp4_delete(m);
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

TEST(Mp4Reserve, OutgrownReserveMovesTheMoovToTheEndAndAsksForANewFileFirst)
{
    const Media &md = media();
    std::string file = md.dir + "/outgrown.mp4";
    // Declared as one frame per minute: the reserve (64 KiB) is far too
    // small for 30 frames a second over many seconds.
    const int cycles = 200; // 24000 frames: about 96 KiB of sample sizes alone
    Reserved r = record_reserved(file, 1, 1, 90000 * 60, cycles, false, {23900});
    EXPECT_EQ(r.error, 0) << "outgrowing the reserve is no error of the file";
    ASSERT_GT(r.first_overflow, 0u);
    EXPECT_GT(r.first_space_low, 0u);
    EXPECT_LT(r.first_space_low + 30 * 3, r.first_overflow) << "asked early enough to end the file at a key frame";
    std::vector<uint8_t> b = read_all(file);
    EXPECT_EQ(top_level_boxes(b), (std::vector<std::string>{"ftyp", "free", "free", "free", "mdat", "moov"}));
    EXPECT_EQ(ffprobe_errors(file), "");
    EXPECT_EQ(packets(file), std::to_string(md.video.size() * cycles));
    EXPECT_EQ(repair(file), MP4_REPAIR_FINISHED);
    // A cut after the overflow still has the last moov written in its slot.
    std::string copy = file + ".23900";
    EXPECT_EQ(repair(copy), MP4_REPAIR_DONE);
    EXPECT_EQ(ffprobe_errors(copy), "");
    // The last rewrite was the one that stopped it, or the one before.
    std::string got = packets(copy);
    EXPECT_TRUE(got == std::to_string(at_last_rewrite(r.first_overflow)) ||
                got == std::to_string(at_last_rewrite(r.first_overflow - 1)))
        << got;
}
