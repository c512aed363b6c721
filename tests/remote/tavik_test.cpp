// The tavik frame processor: frame assembly and checks on hostile bytes,
// the link group, distance and clock frames, and the recorder keys carried
// out through the DVR client against a fake command service.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <vector>

#include "core/encoders.h"
#include "ui/keypad.h"
#include "core/params.h"
#include "fake_dvr_service.h"
#include "platform/host.h"
#include "remote/dvr_server.h"
#include "remote/serial.h"
#include "remote/tavik.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes frame(uint8_t a1, uint8_t a2, uint8_t cmd, Bytes data = {})
{
    Bytes f = {TAVIK_START, uint8_t(7 + data.size()), a1, a2, cmd};
    f.insert(f.end(), data.begin(), data.end());
    f.push_back(tavik_checksum(f));
    f.push_back(TAVIK_END);
    return f;
}

// Feeds bytes as the port would give them; the replies, in order.
std::vector<Bytes> feed(const Bytes &in)
{
    static TavikReader r;
    std::vector<Bytes> out;
    for (uint8_t b : in) {
        if (!tavik_reader_feed(&r, b))
            continue;
        uint8_t reply[TAVIK_MAX];
        size_t n = tavik_process_frame(std::span<const uint8_t>(r.buf, r.n), reply);
        tavik_reader_reset(&r);
        if (n)
            out.emplace_back(reply, reply + n);
    }
    return out;
}

std::string c_line()
{
    char c[32];
    serial_get_lines(nullptr, 0, nullptr, 0, c, sizeof c, nullptr, 0);
    return c;
}

void expect_reply(const Bytes &r, char letter, uint8_t addr)
{
    ASSERT_GE(r.size(), 7u);
    EXPECT_EQ(r[0], TAVIK_START);
    EXPECT_EQ(r[1], r.size());
    EXPECT_EQ(r[2], addr);
    EXPECT_EQ(r[4], uint8_t(letter));
    EXPECT_EQ(r[r.size() - 2], tavik_checksum(std::span<const uint8_t>(r.data(), r.size() - 2)));
    EXPECT_EQ(r.back(), TAVIK_END);
}

class TavikTest : public ::testing::Test {
protected:
    ParamBlock block;
    void SetUp() override
    {
        param_use_block(&block);
        load_default_params();
        dvr_server_init(&block);
    }
    void TearDown() override { param_use_block(nullptr); }
};

TEST_F(TavikTest, LinkGroupAnswersEveryValidFrame)
{
    // AB 07 01 01 00 B4 3E: the link state with the open flag.
    auto r = feed({0xAB, 0x07, 0x01, 0x01, 0x00, 0xB4, 0x3E});
    ASSERT_EQ(r.size(), 1u);
    expect_reply(r[0], 'e', 1);
    EXPECT_EQ(r[0].size(), 9u); // link and open flag both carried
    r = feed(frame(5, 1, 1));
    ASSERT_EQ(r.size(), 1u);
    expect_reply(r[0], 'e', 5);
    EXPECT_EQ(r[0][5], 1);
    r = feed(frame(1, 1, 0));
    EXPECT_EQ(r[0][5], 1); // link flag now set
    feed(frame(1, 1, 2));
    r = feed(frame(1, 1, 0));
    EXPECT_EQ(r[0][5], 0);
    EXPECT_TRUE(feed(frame(1, 1, 9)).empty());
}

TEST_F(TavikTest, HostileFramesAreDroppedWithTheirText)
{
    Bytes good = frame(1, 1, 0);
    struct Case {
        Bytes in;
        const char *text;
    };
    Bytes bad_end(good.begin(), good.end() - 1);
    bad_end.push_back('<');
    Bytes bad_sum = good;
    bad_sum[good.size() - 2] ^= 1;
    const Case cases[] = {
        {bad_end, "C: StartErr"},
        {bad_sum, "C: CksumErr"},
        {frame(8, 9, 0, {0, 0, 0, 0}), "C: AdrErr"},
        {{0xAB, 0x03, 0x01, 0x3E}, "C: LenErr"},
        {{0xAB, 0x00}, "C: LenErr"},
    };
    for (const Case &c : cases) {
        EXPECT_TRUE(feed(c.in).empty());
        EXPECT_EQ(c_line(), c.text);
    }
    // Noise before a frame, and 255 bytes of a frame that never ends, do not
    // keep the next good frame from being answered.
    Bytes noisy = {0x00, 0x3E, 0x12};
    noisy.insert(noisy.end(), good.begin(), good.end());
    EXPECT_EQ(feed(noisy).size(), 1u);
    Bytes endless = {0xAB, 0xFE};
    endless.resize(255, 0x55);
    EXPECT_TRUE(feed(endless).empty());
    EXPECT_EQ(feed(good).size(), 1u);
}

TEST_F(TavikTest, DistanceAndClockFrames)
{
    encoder_session_begin(); // as open_tavik does
    auto r = feed(frame(9, 9, 0, {0x10, 0x00, 0x00, 0x00}));
    ASSERT_EQ(r.size(), 1u);
    expect_reply(r[0], 'm', 9);
    EXPECT_EQ(r[0][5], 0);
    EXPECT_EQ(encoder_get_count(0), 16);
    EXPECT_STREQ(block.Encoder[0].ScaleLabel[block.Encoder[0].ScaleSelect & 1], " m");
    EXPECT_FLOAT_EQ(get_encoder_scalar(0), 0.01f);

    feed(frame(9, 9, 0, {0xff, 0xff, 0xff, 0x01})); // -1 in feet
    EXPECT_EQ(encoder_get_count(0), -1);
    EXPECT_STREQ(block.Encoder[0].ScaleLabel[block.Encoder[0].ScaleSelect & 1], " ft");

    // A count set on the appliance (a menu, a reset key) wins once over the
    // device's next count, and is reported; then the device's counts go
    // on.
    encoder_set_count(0, 0x123456);
    r = feed(frame(9, 9, 0, {0x01, 0x00, 0x00, 0x00}));
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(r[0].size(), 12u); // 1, three count bytes and the flags
    EXPECT_EQ(r[0][6], 0x56);
    EXPECT_EQ(r[0][7], 0x34);
    EXPECT_EQ(r[0][8], 0x12);
    EXPECT_EQ(r[0][9] & 2, 2);
    EXPECT_EQ(encoder_get_count(0), 0x123456);
    r = feed(frame(9, 9, 0, {0x02, 0x00, 0x00, 0x00}));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].size(), 8u) << "nothing to report";
    EXPECT_EQ(encoder_get_count(0), 2);
    encoder_session_end();
    EXPECT_STREQ(block.Encoder[0].ScaleLabel[block.Encoder[0].ScaleSelect & 1], "meters");

    // 31.12.2024 23:59:58 local time.
    int64_t offset = host_time_offset_us();
    feed(frame(9, 9, 2, {0x31, 0x12, 0x24, 0x23, 0x59, 0x58}));
    time_t now = host_time();
    struct tm tm;
    localtime_r(&now, &tm);
    EXPECT_EQ(tm.tm_year, 124);
    EXPECT_EQ(tm.tm_mon, 11);
    EXPECT_EQ(tm.tm_mday, 31);
    EXPECT_EQ(tm.tm_hour, 23);
    EXPECT_EQ(tm.tm_min, 59);
    EXPECT_NEAR(tm.tm_sec, 58, 1);
    // A date that is no date leaves the clock alone.
    int64_t set = host_time_offset_us();
    feed(frame(9, 9, 2, {0x99, 0x12, 0x24, 0x23, 0x59, 0x58}));
    EXPECT_EQ(host_time_offset_us(), set);
    host_set_time_offset_us(offset);
}

// A recorder as the outside service would run it.
// The service thread and the test share it under its mutex.
struct Recorder {
    std::mutex mutex;
    uint32_t status = DVR_ST_VIDEO;
    std::vector<uint8_t> seen;
    std::string playing;
    std::string now_playing()
    {
        std::lock_guard<std::mutex> g(mutex);
        return playing;
    }
    void clear(uint32_t bits)
    {
        std::lock_guard<std::mutex> g(mutex);
        status &= ~bits;
    }
    void handle(DvrPacket *req, DvrPacket *rep)
    {
        std::lock_guard<std::mutex> g(mutex);
        uint8_t cmd = dvr_get_u8(req);
        seen.push_back(cmd);
        switch (cmd) {
        case 20:
            status |= DVR_ST_RECORDING;
            dvr_put_text(rep, "REC001.mp4");
            break;
        case 21: status &= ~DVR_ST_RECORDING; break;
        case 22: status |= DVR_ST_REC_PAUSED; break;
        case 50: dvr_put_u32(rep, 3); break;
        case 52: {
            dvr_get_u8(req);
            char name[16];
            snprintf(name, sizeof name, "F%u.mp4", dvr_get_u32(req));
            dvr_put_text(rep, name);
            break;
        }
        case 32:
            dvr_get_u8(req);
            playing = dvr_get_text_ref(req);
            status |= DVR_ST_PLAYING;
            break;
        case 33: status &= ~DVR_ST_PLAYING; break;
        default: break;
        }
        dvr_put_u32(rep, status);
    }
};

TEST_F(TavikTest, KeysDriveTheRecorderThroughTheService)
{
    Recorder rec;
    FakeDvrService svc([&](DvrPacket *q, DvrPacket *p) { rec.handle(q, p); }, FakeDvrService::FIXED);
    ASSERT_TRUE(svc.ok());
    ASSERT_EQ(open_tavik(), 0);
    auto key = [](uint8_t k) { return feed(frame(8, 8, 1, {k})); };

    auto r = key(1); // record
    ASSERT_EQ(r.size(), 1u);
    expect_reply(r[0], 'l', 8);
    EXPECT_EQ(r[0][6], 4); // recording
    EXPECT_EQ(c_line(), "C: REC FILE");
    key(1); // pause
    EXPECT_EQ(c_line(), "C: REC PAUS");
    key(4); // stop
    EXPECT_EQ(c_line(), "C: REC STOP");
    rec.clear(DVR_ST_REC_PAUSED);
    r = key(8); // play the last file
    EXPECT_EQ(rec.now_playing(), "F2.mp4");
    EXPECT_EQ(r[0][6], 3);
    key(2); // previous
    EXPECT_EQ(rec.now_playing(), "F1.mp4");
    key(16);
    key(16);
    key(16); // stays on the last file
    EXPECT_EQ(rec.now_playing(), "F2.mp4");
    key(77);
    EXPECT_EQ(c_line(), "C: KEY ERR");
    EXPECT_TRUE(feed(frame(8, 8, 5, {1})).empty());
    r = feed(frame(8, 8, 2, {1, 2}));
    EXPECT_EQ(c_line(), "C: INVALID SET"); // the line holds 14 characters
    ASSERT_EQ(r.size(), 1u);
    close_tavik();
    // Without a client the keys fail with their text and send nothing.
    EXPECT_TRUE(key(1).empty());
    EXPECT_EQ(c_line().rfind("C: statf:", 0), 0u);
}

// Flash for the settings: what the last save wrote.
std::vector<uint8_t> g_flash;
long flash_read(void *b, uint32_t o, size_t n)
{
    memcpy(b, g_flash.data() + (o - PARAM_SLOT_BASE), n);
    return long(n);
}
long flash_write(const void *b, uint32_t o, size_t n)
{
    memcpy(g_flash.data() + (o - PARAM_SLOT_BASE), b, n);
    return long(n);
}
int flash_erase(uint32_t o, size_t n)
{
    memset(g_flash.data() + (o - PARAM_SLOT_BASE), 0xff, n);
    return 0;
}
const ParamFlashOps kFlash = {flash_read, flash_write, flash_erase, nullptr};

// The newest block on the flash.
ParamBlock saved_block()
{
    ParamBlock best{};
    for (uint32_t o = 0; o + PARAM_SLOT_SIZE <= g_flash.size(); o += PARAM_SLOT_SIZE) {
        ParamBlock b;
        memcpy(&b, g_flash.data() + o, sizeof b);
        if (b.size == PARAM_BLOCK_SIZE && b.save_count >= best.save_count)
            best = b;
    }
    return best;
}

float scale0(const ParamBlock &b)
{
    float f;
    memcpy(&f, &b.Encoder[0].ScaleFactor[b.Encoder[0].ScaleSelect & 1], sizeof f);
    return f;
}
std::string unit0(const ParamBlock &b)
{
    const char *l = b.Encoder[0].ScaleLabel[b.Encoder[0].ScaleSelect & 1];
    return std::string(l, strnlen(l, sizeof b.Encoder[0].ScaleLabel[0]));
}

TEST_F(TavikTest, TheDevicesUnitIsInForceButNeverSaved)
{
    g_flash.assign(PARAM_SLOT_END - PARAM_SLOT_BASE, 0xff);
    param_set_flash_ops(&kFlash);
    ASSERT_EQ(param_set_string("Encoder[0].ScaleFactor[0]", "0.25"), nullptr); // the user's calibration
    ASSERT_EQ(param_set_string("Encoder[0].ScaleLabel[0]", "yards"), nullptr);

    encoder_session_begin();
    feed(frame(9, 9, 0, {0x10, 0x00, 0x00, 0x00})); // metres
    EXPECT_FLOAT_EQ(scale0(block), 0.01f);
    EXPECT_EQ(unit0(block), " m");
    ASSERT_EQ(save_param_block(&block), 0); // a save while the session runs
    EXPECT_FLOAT_EQ(scale0(saved_block()), 0.25f);
    EXPECT_EQ(unit0(saved_block()), "yards");
    encoder_session_end();
    EXPECT_FLOAT_EQ(scale0(block), 0.25f);
    EXPECT_EQ(unit0(block), "yards");

    // A calibration the user makes during a session is the one that stays.
    encoder_session_begin();
    feed(frame(9, 9, 0, {0x10, 0x00, 0x00, 0x01})); // feet
    ASSERT_EQ(param_set_string("Encoder[0].ScaleFactor[0]", "0.5"), nullptr);
    ASSERT_EQ(save_param_block(&block), 0);
    EXPECT_FLOAT_EQ(scale0(saved_block()), 0.5f);
    EXPECT_EQ(unit0(saved_block()), "yards");
    feed(frame(9, 9, 0, {0x11, 0x00, 0x00, 0x01})); // the device's unit again
    EXPECT_FLOAT_EQ(scale0(block), 0.0328084f);
    encoder_session_end();
    EXPECT_FLOAT_EQ(scale0(block), 0.5f);
    EXPECT_EQ(unit0(block), "yards");
    param_set_flash_ops(nullptr);
}

} // namespace
