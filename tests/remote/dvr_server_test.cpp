// The DVR command server's dispatch: argument checks, state checks against
// the status word, the settings the commands write, text blocks on the
// overlay, upload slots, and the replies' layout (status word or not).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/params.h"
#include "dvr_fixture.h"
#include "remote/dvr_server.h"
#include "remote/serial.h"
#include "video_overlay/overlay.h"

namespace {

struct Reply {
    int status;
    std::vector<uint8_t> results; // between the status byte and the end
};

class DvrServerTest : public DvrServerFixture {
protected:
    Reply call(uint8_t cmd, std::vector<uint8_t> args = {})
    {
        DvrPacket req, rep;
        dvr_packet_request(&req, cmd);
        dvr_put_block(&req, args.data(), args.size());
        req.rpos = 1;
        dvr_packet_reply(&rep);
        dvr_dispatch_command(&req, &rep);
        return Reply{rep.data[1], std::vector<uint8_t>(rep.data + 2, rep.data + rep.wpos)};
    }
    static std::vector<uint8_t> le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
};

TEST_F(DvrServerTest, RangeAndStateChecksLeaveEverythingAlone)
{
    dvr_set_status_bits(DVR_ST_VIDEO, DVR_ST_VIDEO, "video");
    const std::vector<uint8_t> word = le32(DVR_ST_VIDEO);
    struct Case {
        uint8_t cmd;
        std::vector<uint8_t> args;
        int status;
    };
    const Case cases[] = {
        {21, {}, DVR_ERR_STATE},                          // stop, nothing recording
        {22, {}, DVR_ERR_STATE},                          // pause, nothing recording
        {33, {}, DVR_ERR_STATE},                          // stop playback, nothing playing
        {61, {0, 0x58, 0x02, 0, 0}, DVR_ERR_RANGE},       // y = 600
        {61, {17, 0, 0, 0, 0}, DVR_ERR_RANGE},            // block 17
        {61, {0, 0x58}, DVR_ERR_MISSING_ARG},             // cut short
        {100, {0, 0, 3}, DVR_ERR_RANGE},                  // rate 3
        {100, {2, 0, 0}, DVR_ERR_RANGE},                  // standard 2
        {111, {0, 10}, DVR_ERR_RANGE},                    // which 0
        {111, {1, 120}, DVR_ERR_RANGE},                   // volume 120
        {80, {1, 4}, DVR_ERR_RANGE},                      // auto brightness 4
        {50, {3}, DVR_ERR_RANGE},                         // device 3
        {20, {4, 0, 0, 0}, DVR_ERR_RANGE},                // recording device 4
        {4, {4, 0, 0, 0, 0, 0, 0}, DVR_ERR_RANGE},        // subscriber slot 4
        {60, {0, 'a', 'b'}, DVR_ERR_MISSING_ARG},         // text without its 0
        {200, {}, DVR_ERR_NOT_SUPPORTED},
        {120, {4, 1, 0, 0, 0}, DVR_ERR_RANGE},            // channel 4
        {122, {0, 0, 0, 0, 0, 0, 0, 0xf0, 0x7f}, DVR_ERR_RANGE}, // infinity
        {32, {1, '.', '.', '/', 'x', 0}, DVR_ERR_RANGE},          // file names with paths
        {32, {1, 0}, DVR_ERR_RANGE},
        {53, {2, 'a', '/', 'b', 0}, DVR_ERR_RANGE},
        {54, {2, 'a', 0, '.', '.', 0}, DVR_ERR_RANGE},
        {40, {1, 'a', '\n', 0}, DVR_ERR_RANGE},
    };
    ParamBlock before = block;
    for (const Case &c : cases) {
        Reply r = call(c.cmd, c.args);
        EXPECT_EQ(r.status, c.status) << int(c.cmd);
        EXPECT_EQ(r.results, word) << int(c.cmd); // the unchanged word, nothing else
    }
    EXPECT_EQ(memcmp(&before, &block, sizeof block), 0);
    EXPECT_EQ(dvr_get_status(), DVR_ST_VIDEO);
}

TEST_F(DvrServerTest, SettingsCommandsWriteTheirSettings)
{
    EXPECT_EQ(call(61, {0, 0x57, 0x02, 0x1f, 0x03}).status, 0); // y 599, x 799
    EXPECT_EQ(call(100, {1, 1, 4}).status, 0);
    EXPECT_EQ(get("Capture.Standard"), "PAL");
    EXPECT_EQ(block.Video[0].FrameRate, 5); // the frame divisor
    Reply std = call(101);
    EXPECT_EQ(std.results[0], 1);
    EXPECT_EQ(std.results[1], 1);
    EXPECT_EQ(std.results[2], 4);

    EXPECT_EQ(call(111, {3, 77}).status, 0);
    EXPECT_EQ(call(112, {2, 1}).status, 0);
    EXPECT_EQ(call(113, {1, 1}).status, 0);
    Reply audio = call(119);
    ASSERT_EQ(audio.results.size(), 7u + 4u);
    EXPECT_EQ(audio.results[1], 77);
    EXPECT_EQ(audio.results[2], 77);
    EXPECT_EQ(audio.results[3], 0);
    EXPECT_EQ(audio.results[4], 1);
    EXPECT_EQ(audio.results[5], 1);

    EXPECT_EQ(call(80, {2, 200}).status, 0);
    EXPECT_EQ(call(81, {2}).results[0], 200);
    EXPECT_EQ(call(81, {9}).results.size(), 1u + 4u);

    EXPECT_EQ(call(64, {13, 6}).status, 0);
    EXPECT_EQ(call(64, {14, 0}).status, DVR_ERR_RANGE);
    Reply f = call(65);
    EXPECT_EQ(f.results[0], 13);
    EXPECT_EQ(f.results[1], 6);

    EXPECT_EQ(call(60, {16, 'T', 'o', 'p', '\n', 'x', 0}).status, 0);
    EXPECT_EQ(get("Video[0].OSD.Message"), "Top x"); // control characters shown as spaces
    EXPECT_EQ(call(61, {16, 20, 0, 30, 0}).status, 0);
    Reply info = call(69, {16});
    EXPECT_EQ(info.results[2] | info.results[3] << 8, 20);
    EXPECT_EQ(info.results[4] | info.results[5] << 8, 30);
}

TEST_F(DvrServerTest, TextBlocksBecomeOverlayLayers)
{
    std::vector<uint8_t> args(201, 'A'); // block 3, 200 characters and the 0
    args[0] = 3;
    args.push_back(0);
    EXPECT_EQ(call(60, args).status, 0);
    EXPECT_EQ(call(61, {3, 40, 0, 50, 0}).status, 0);
    EXPECT_EQ(overlay_get_layer(0, 3).type, 0u); // not enabled yet
    EXPECT_EQ(call(62, {3, 1}).status, 0);
    OverlayLayer l = overlay_get_layer(0, 3);
    ASSERT_EQ(l.type, uint32_t(OVERLAY_LAYER_TEXT));
    OverlayOsdRecord rec;
    memcpy(&rec, l.data.get(), sizeof rec);
    EXPECT_EQ(rec.X, 50u);
    EXPECT_EQ(rec.Y, 40u);
    EXPECT_EQ(strnlen(rec.Message, sizeof rec.Message), sizeof rec.Message - 1); // cut to the layer
    EXPECT_EQ(overlay_get_layer(3, 3).type, uint32_t(OVERLAY_LAYER_TEXT)); // mirrored
    Reply info = call(69, {3});
    EXPECT_EQ(info.results[0], 1);
    EXPECT_EQ(call(62, {3, 0}).status, 0);
    EXPECT_EQ(overlay_get_layer(0, 3).type, 0u);
}

TEST_F(DvrServerTest, UploadSlotsAreBounded)
{
    EXPECT_EQ(call(71, {2, 0, 0, 1, 2}).status, DVR_ERR_RANGE); // no slot yet
    EXPECT_EQ(call(70, {2, 10, 0}).status, 0);
    EXPECT_EQ(call(71, {2, 8, 0, 1, 2, 3, 4}).status, 0); // cut at the slot's end
    Reply r = call(71, {2, 11, 0, 1});
    EXPECT_EQ(r.status, DVR_ERR_RANGE);
    EXPECT_EQ(r.results.size(), 4u); // the status word follows
    EXPECT_EQ(call(70, {16, 10, 0}).status, DVR_ERR_RANGE);
    EXPECT_EQ(call(70, {1, 0, 0}).status, DVR_ERR_RANGE);
    EXPECT_EQ(call(72, {2, 2}).status, DVR_ERR_RANGE);
    EXPECT_EQ(call(72, {2, 0}).status, 0); // handed to the overlay's image loader, slot freed
    overlay_wait_loaders(10000);
    EXPECT_EQ(call(71, {2, 0, 0, 1}).status, DVR_ERR_RANGE);
}

TEST_F(DvrServerTest, RepliesAndStatusWord)
{
    Reply fw = call(1);
    ASSERT_EQ(fw.results.size(), 8u);
    EXPECT_EQ(fw.results[3], 0x01);
    EXPECT_EQ(fw.results[2], 0x02);
    Reply model = call(2);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(model.results.data() + 4)), "S8128");
    Reply log = call(253);
    EXPECT_EQ(log.status, 0);
    ASSERT_FALSE(log.results.empty());
    EXPECT_EQ(log.results.back(), 0); // a text and no status word
    EXPECT_LE(log.results.size(), 250u);

    EXPECT_EQ(call(4, {0, 0xff, 0, 0, 0, 0x10, 0x27}).status, 0);
    EXPECT_EQ(dvr_get_status() & DVR_ST_SUBSCRIBER, DVR_ST_SUBSCRIBER);
    EXPECT_EQ(call(4, {0, 0, 0, 0, 0, 0, 0}).status, 0);
    EXPECT_EQ(dvr_get_status() & DVR_ST_SUBSCRIBER, 0u);

    // Recording states from the status word.
    dvr_set_status_bits(DVR_ST_RECORDING, DVR_ST_RECORDING, "rec");
    EXPECT_EQ(call(23).status, DVR_ERR_STATE); // not paused
    EXPECT_EQ(call(22).status, 0);
    EXPECT_EQ(dvr_get_status() & DVR_ST_REC_PAUSED, DVR_ST_REC_PAUSED);
    EXPECT_EQ(call(22).status, DVR_ERR_STATE);
    EXPECT_EQ(call(20, {1, 0, 0, 0}).status, DVR_ERR_STATE); // not idle
    EXPECT_EQ(call(21).status, 0);
    EXPECT_EQ(dvr_get_status() & (DVR_ST_RECORDING | DVR_ST_REC_PAUSED), 0u);
    // Nothing publishes a file name here: the start reports no file.
    EXPECT_EQ(call(20, {2, 0, 0xa0, 0x0f}).status, DVR_ERR_NO_FILE);
    EXPECT_EQ(get("Video[0].BitRate"), "4000000");
    EXPECT_EQ(get("Recording.StorageDevice"), "2");

    // Encoders.
    EXPECT_EQ(call(120, {2, 0x10, 0, 0, 0}).status, 0);
    Reply c = call(121, {2});
    EXPECT_EQ(c.results[0], 0x10);
    std::vector<uint8_t> scale = {0};
    double half = 0.5;
    uint8_t raw[8];
    memcpy(raw, &half, 8);
    scale.insert(scale.end(), raw, raw + 8);
    EXPECT_EQ(call(122, scale).status, 0);
    Reply s = call(129, {0});
    double back;
    memcpy(&back, s.results.data(), 8);
    EXPECT_DOUBLE_EQ(back, 0.5);
}

TEST_F(DvrServerTest, AnswersRequestsOnly)
{
    uint8_t out[DVR_FRAME_MAX + 1];
    // A request with a bad checksum: a checksummed reply with status 163.
    const uint8_t bad[] = {0x01, 0x03, 0x03, 0xfc, 0x00};
    size_t n = dvr_answer_frame(bad, out, sizeof out);
    DvrPacket r;
    ASSERT_EQ(dvr_packet_receive(&r, std::span<const uint8_t>(out, n)), 0);
    EXPECT_EQ(dvr_get_u8(&r), DVR_TYPE_REPLY);
    EXPECT_EQ(dvr_get_u8(&r), DVR_ERR_CHECKSUM);
    // Replies and events, good or bad, get nothing: two peers that answered
    // them would answer each other for ever.
    auto frame_of = [](DvrPacket p, bool spoil) {
        dvr_packet_checksum(&p);
        uint8_t f[DVR_FRAME_MAX + 1];
        size_t n = dvr_packet_frame(&p, f, sizeof f);
        if (spoil)
            f[n - 2] ^= 0x10; // the checksum byte, still not 0
        return std::vector<uint8_t>(f, f + n);
    };
    DvrPacket reply, event;
    dvr_packet_reply(&reply);
    dvr_packet_set_status(&reply, 1);
    dvr_put_u32(&reply, 0x11);
    dvr_packet_event(&event, DVR_EVENT_STATUS);
    dvr_put_u32(&event, 0x11);
    dvr_put_u32(&event, 0x1);
    dvr_put_text(&event, "x");
    const std::vector<uint8_t> unanswered[] = {
        frame_of(reply, false), frame_of(reply, true), frame_of(event, false), frame_of(event, true),
        {0x01, 0x01, 0x00},                   // short noise
        {0x05, 0x01, 0x03, 0x00, 0x00, 0x00}, // a 0 inside
    };
    for (const auto &f : unanswered)
        EXPECT_EQ(dvr_answer_frame(f, out, sizeof out), 0u) << f.size();
    // A good request.
    const uint8_t status[] = {0x01, 0x03, 0x03, 0xfd, 0x00};
    n = dvr_answer_frame(status, out, sizeof out);
    ASSERT_EQ(dvr_packet_receive(&r, std::span<const uint8_t>(out, n)), 0);
    EXPECT_EQ(dvr_get_u8(&r), DVR_TYPE_REPLY);
    EXPECT_EQ(dvr_get_u8(&r), DVR_OK);
}

} // namespace
