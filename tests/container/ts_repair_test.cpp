// Repair of cut-off MPEG-TS recordings: a recording cut at any byte (inside
// a packet, at a packet boundary inside a picture, behind a whole unit, with
// a block of zeros behind it) is cut back to its last whole unit and then
// decodes without an error; a whole recording and anything that is not a
// transport stream are left as they are.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "container/ts_repair.h"
#include "tests/support/ts_fixture.h"

namespace {

class TsRepair : public ::testing::Test {
protected:
    static std::string dir;
    static ByteVec ts;
    static void SetUpTestSuite()
    {
        dir = ts_test_dir("ts_repair");
        TsTestMedia m = ts_make_media(dir, 3);
        ASSERT_FALSE(m.video.empty());
        ts = ts_mux_media(m, true);
        ASSERT_EQ(ts.size() % 188, 0u);
    }

    // Writes the first n bytes of `data` (and `extra` behind them) to a file,
    // repairs it, and returns the result; the file's bytes go to *after.
    int repair_prefix(const ByteVec &data, size_t n, ByteVec *after, size_t zeros = 0, int check_only = 0)
    {
        std::string path = dir + "/cut.ts";
        ByteVec bytes(data.begin(), data.begin() + (ptrdiff_t)n);
        bytes.insert(bytes.end(), zeros, 0);
        EXPECT_TRUE(ts_write_file(path, bytes));
        int fd = open(path.c_str(), check_only ? O_RDONLY : O_RDWR);
        uint64_t cut = 0;
        int r = ts_repair_fd(fd, check_only, &cut);
        close(fd);
        *after = ts_read_file(path);
        if (!check_only && (r == TS_REPAIR_CUT || r == TS_REPAIR_FINISHED)) {
            EXPECT_EQ(after->size() + cut, bytes.size());
        }
        return r;
    }

    std::string decode_errors()
    {
        std::string out;
        ts_run("ffmpeg -nostdin -v error -i " + dir + "/cut.ts -f null - 2>&1", &out);
        return out;
    }
};
std::string TsRepair::dir;
ByteVec TsRepair::ts;

// Offset of the n-th packet (from the end when negative) that starts a PES.
size_t pes_start(const ByteVec &ts, int n, bool video = true)
{
    std::vector<size_t> starts;
    for (size_t i = 0; i + 188 <= ts.size(); i += 188) {
        uint16_t pid = (uint16_t)((ts[i + 1] & 0x1F) << 8 | ts[i + 2]);
        bool pusi = ts[i + 1] & 0x40;
        size_t at = 4 + ((ts[i + 3] & 0x20) ? 1 + ts[i + 4] : 0);
        if (pusi && at + 3 < 188 && ts[i + at] == 0 && ts[i + at + 1] == 0 && ts[i + at + 2] == 1 &&
            (pid == 0x1011) == video)
            starts.push_back(i);
    }
    if (starts.empty())
        return 0;
    return n >= 0 ? starts[(size_t)n] : starts[starts.size() - (size_t)(-n)];
}

} // namespace

TEST_F(TsRepair, CutAtAnyByteEndsOnAWholeUnitAndDecodes)
{
    size_t key_video = pes_start(ts, 30); // a key picture: many packets
    size_t mid_video = pes_start(ts, 40);
    struct Case {
        const char *what;
        size_t length;
        int result;
    } cases[] = {
        {"inside a packet of a picture", mid_video + 188 + 77, TS_REPAIR_CUT},
        {"at a packet boundary inside a picture", mid_video + 188, TS_REPAIR_CUT},
        {"one byte short of the end", ts.size() - 1, TS_REPAIR_CUT},
        {"at a packet boundary inside a key picture", key_video + 2 * 188, TS_REPAIR_CUT},
        {"inside the first packet", 100, TS_REPAIR_EMPTY},
        {"a third", ts.size() / 3, TS_REPAIR_CUT},
        {"two thirds", ts.size() * 2 / 3, TS_REPAIR_CUT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ByteVec after;
        EXPECT_EQ(repair_prefix(ts, c.length, &after, 0, 1), c.result) << "the check alone says the same";
        EXPECT_EQ(repair_prefix(ts, c.length, &after), c.result);
        if (c.result == TS_REPAIR_EMPTY)
            continue;
        EXPECT_EQ(after.size() % 188, 0u);
        EXPECT_LE(after.size(), c.length);
        EXPECT_GT(after.size() + 300000, c.length) << "no more than the unit cut in two is lost";
        EXPECT_TRUE(std::equal(after.begin(), after.end(), ts.begin()));
        EXPECT_EQ(decode_errors(), "");
        // A repaired file is whole.
        ByteVec again;
        EXPECT_EQ(repair_prefix(after, after.size(), &again), TS_REPAIR_FINISHED);
        EXPECT_EQ(again, after);
    }
}

TEST_F(TsRepair, WholeRecordingsAndOtherFilesAreLeftAlone)
{
    ByteVec after;
    EXPECT_EQ(repair_prefix(ts, ts.size(), &after), TS_REPAIR_FINISHED);
    EXPECT_EQ(after, ts);
    // Zeros behind the stream (blocks a power cut never filled) go.
    EXPECT_EQ(repair_prefix(ts, ts.size(), &after, 4096), TS_REPAIR_CUT);
    EXPECT_EQ(after, ts);
    ByteVec text(5000, 'x');
    EXPECT_EQ(repair_prefix(text, text.size(), &after), TS_REPAIR_UNKNOWN);
    EXPECT_EQ(after, text);
    EXPECT_EQ(repair_prefix(ts, 0, &after), TS_REPAIR_EMPTY);
}

// A picture above 65535 bytes has PES_packet_length 0: whole when the file
// ends on a packet boundary behind it, cut when it ends inside a packet.
TEST(TsRepairCheck, UnboundedVideoPes)
{
    ByteVec ts;
    auto packet = [&](bool start, uint8_t cc) {
        ByteVec p(188, 0xAB);
        p[0] = 0x47;
        p[1] = (uint8_t)((start ? 0x40 : 0) | 0x10);
        p[2] = 0x11;
        p[3] = (uint8_t)(0x10 | (cc & 15));
        if (start) {
            const uint8_t pes[] = {0, 0, 1, 0xE0, 0, 0, 0x81, 0x80, 5, 0x21, 0, 1, 0, 1};
            memcpy(&p[4], pes, sizeof pes);
        }
        ts.insert(ts.end(), p.begin(), p.end());
    };
    for (int unit = 0; unit < 2; unit++)
        for (int i = 0; i < 400; i++)
            packet(i == 0, (uint8_t)i);
    uint64_t keep = 0;
    EXPECT_EQ(ts_repair_check(ts, 0, ts.size(), &keep), TS_REPAIR_FINISHED);
    EXPECT_EQ(keep, ts.size());
    ByteVec cut(ts.begin(), ts.end() - 50);
    EXPECT_EQ(ts_repair_check(cut, 0, cut.size(), &keep), TS_REPAIR_CUT);
    EXPECT_EQ(keep, 400u * 188);
    // Seen through a window that begins inside the stream.
    std::span<const uint8_t> tail(cut.data() + 188 * 100, cut.size() - 188 * 100);
    EXPECT_EQ(ts_repair_check(tail, 188 * 100, cut.size(), &keep), TS_REPAIR_CUT);
    EXPECT_EQ(keep, 400u * 188);
    // A window without any unit start cannot be judged.
    std::span<const uint8_t> inside(cut.data() + 188 * 500, cut.size() - 188 * 500);
    EXPECT_EQ(ts_repair_check(inside, 188 * 500, cut.size(), &keep), TS_REPAIR_UNKNOWN);
    EXPECT_EQ(ts_repair_check(inside, 188 * 500 + 1, cut.size(), &keep), TS_REPAIR_UNKNOWN);
}
