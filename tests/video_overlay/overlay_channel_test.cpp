// Overlay channels, messages and the compositor: text layout and its text
// box, every message kind with its malformed forms, what the compositor
// draws by layout and slot order, payload sharing between channels, and
// layers replaced while another thread draws (run under the sanitizers).
#include <gtest/gtest.h>
#include <sys/time.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "core/param_block.h"
#include "platform/host.h"
#include "video_overlay/overlay_internal.h"

namespace {

std::vector<uint8_t> rle_payload(const char *tag, uint16_t w, uint16_t h, std::vector<uint8_t> code)
{
    std::vector<uint8_t> v = {(uint8_t)tag[0], (uint8_t)tag[1], (uint8_t)tag[2], (uint8_t)tag[3],
                              (uint8_t)w, (uint8_t)(w >> 8), (uint8_t)h, (uint8_t)(h >> 8), 0, 0};
    v.insert(v.end(), code.begin(), code.end());
    return v;
}

int message(const std::vector<uint8_t> &payload, uint32_t length, uint32_t flags, int x, int y,
            uint32_t z)
{
    OverlayMessage m{};
    if (!payload.empty()) {
        m.data = std::make_unique<uint8_t[]>(payload.size());
        std::memcpy(m.data.get(), payload.data(), payload.size());
    }
    m.length = length;
    m.flags = flags;
    m.x = x;
    m.y = y;
    m.z = z;
    return overlay_message(&m);
}

int send(const std::vector<uint8_t> &payload, uint32_t flags, int x = 0, int y = 0, uint32_t z = 8)
{
    return message(payload, (uint32_t)payload.size(), flags, x, y, z);
}

// A command: a length of 0..4 and no payload.
int command(uint32_t length, uint32_t flags, int x = 0, int y = 0, uint32_t z = 8)
{
    return message({}, length, flags, x, y, z);
}

class OverlayChannels : public ::testing::Test {
protected:
    ParamBlock params{};
    std::vector<uint8_t> frame;
    void SetUp() override
    {
        overlay_init(&params);
        geometry(0, 720, 480, OVERLAY_LAYOUT_420SP);
    }
    void TearDown() override
    {
        overlay_wait_loaders(10000);
        overlay_init(nullptr);
        host_set_time_offset_us(0);
    }
    // A frame of exactly this geometry (its luma plane).
    void geometry(int ch, uint32_t width, uint32_t height, uint32_t layout, uint8_t fill = 100)
    {
        uint32_t line = width * overlay_layout_bytes(layout);
        overlay_set_frame_format(ch, 0, (int)height, (int)layout, (int)line);
        frame.assign((size_t)line * height, fill);
    }
    void text(OverlayOsdRecord &r, int font, int style, uint32_t x, uint32_t y, const char *msg)
    {
        r.Enabled = (uint8_t)font;
        r.Transparent = (uint8_t)style;
        r.X = x;
        r.Y = y;
        std::strncpy(r.Message, msg, sizeof r.Message);
    }
};

TEST_F(OverlayChannels, LayoutClampsThePlaceAndWritesItBack)
{
    text(params.Video[0].OSD, 1, 0, 900, 900, "x");
    overlay_set_osd(0, &params.Video[0].OSD);
    EXPECT_EQ(params.Video[0].OSD.X, 720u);
    EXPECT_EQ(params.Video[0].OSD.Y, 480u - 13);
    OverlayChannel &ch = overlay_channel(0);
    EXPECT_EQ(ch.chars_per_line, 0u);
    // UYVY halves the usable width; the origin counts two bytes a pixel.
    geometry(0, 720, 480, OVERLAY_LAYOUT_UYVY);
    text(params.Video[0].OSD, 2, 0, 700, 10, "x");
    overlay_set_osd(0, &params.Video[0].OSD);
    EXPECT_EQ(ch.chars_per_line, 1u);
    EXPECT_EQ(ch.text_origin, 700u * 2 + 1440u * 10);
    // A record that is not the channel's own is reported and the own one used.
    OverlayOsdRecord other{};
    overlay_set_osd(0, &other);
    EXPECT_EQ(ch.text_x, 700u);
}

TEST_F(OverlayChannels, TextBoxCountsLinesAndIsClippedToTheFrame)
{
    text(params.Video[0].OSD, 1, 0, 10, 20, "ab^ncdef^ng");
    overlay_set_osd(0, &params.Video[0].OSD);
    overlay_draw_frame(0, frame.data());
    int x, y, w, h;
    overlay_get_text_box(0, &x, &y, &w, &h);
    EXPECT_EQ(x, 10);
    EXPECT_EQ(y, 20);
    EXPECT_EQ(w, 4 * 8);
    EXPECT_EQ(h, 3 * 13);
    params.Video[0].OSD.X = 700;
    overlay_draw_frame(0, frame.data());
    overlay_get_text_box(0, &x, &y, &w, &h);
    EXPECT_EQ(w, 20) << "clipped at the right edge";
    params.Video[0].OSD.Enabled = 0;
    overlay_get_text_box(0, &x, &y, &w, &h);
    EXPECT_EQ(x + y + w + h, 0);
}

TEST_F(OverlayChannels, CommandsMoveHideAndShowALayer)
{
    ASSERT_EQ(send(rle_payload("RLE ", 2, 1, {0xf2}), 0x07, 5, 6, 3), 0);
    OverlayLayer l = overlay_get_layer(0, 7);
    EXPECT_EQ(l.type, 1u);
    EXPECT_EQ(l.length, 1u);
    EXPECT_EQ(l.width, 2u);
    const uint8_t *payload = l.data.get();

    ASSERT_EQ(command(3, 0x07, -9, 40, 6), 0); // move
    l = overlay_get_layer(0, 7);
    EXPECT_EQ(l.x, -9);
    EXPECT_EQ(l.y, 40);
    EXPECT_EQ(l.z, 6u);
    EXPECT_EQ(l.type, 1u);
    EXPECT_EQ(l.data.get(), payload);

    ASSERT_EQ(command(0, 0x07), 0); // hide
    EXPECT_EQ(overlay_get_layer(0, 7).type, 0u);
    ASSERT_EQ(command(2, 0x07), 0); // show, as RLEA this time
    l = overlay_get_layer(0, 7);
    EXPECT_EQ(l.type, 2u);
    EXPECT_EQ(l.data.get(), payload);
    EXPECT_NE(command(4, 0x07), 0) << "a run-length payload is no text record";
    EXPECT_NE(command(1, 0x08), 0) << "an empty slot has nothing to show";
    EXPECT_EQ(overlay_get_layer(0, 8).type, 0u);
}

TEST_F(OverlayChannels, MalformedMessagesChangeNothing)
{
    ASSERT_EQ(send(rle_payload("RLEA", 2, 1, {0xf2}), 0x01), 0);
    std::vector<std::pair<const char *, std::vector<uint8_t>>> bad = {
        {"RLE header cut", {'R', 'L', 'E', ' ', 2, 0, 1, 0, 0}},
        {"RLEA zero width", rle_payload("RLEA", 0, 1, {0xf2})},
        {"RLE zero height", rle_payload("RLE ", 2, 0, {0xf2})},
        {"TEXT of 5 bytes", {'T', 'E', 'X', 'T', 1}},
        {"TIME of 15 bytes", std::vector<uint8_t>{'T', 'I', 'M', 'E', 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0}},
        {"TIME of 17 bytes", std::vector<uint8_t>{'T', 'I', 'M', 'E', 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    long before = host_time();
    for (auto &b : bad)
        EXPECT_NE(send(b.second, 0x01), 0) << b.first;
    EXPECT_LE(host_time() - before, 1);
    // The length field cannot claim more than the payload holds... the
    // message's own length is what is read; channels 2 and 3 are not served.
    EXPECT_NE(send(rle_payload("RLE ", 2, 1, {0xf2}), 0x21), 0);
    EXPECT_NE(send(rle_payload("RLE ", 2, 1, {0xf2}), 0x31), 0);
    OverlayLayer l = overlay_get_layer(0, 1);
    EXPECT_EQ(l.type, 2u);
    EXPECT_EQ(l.width, 2u);
}

TEST_F(OverlayChannels, TextAndTimeMessages)
{
    std::vector<uint8_t> t = {'T', 'E', 'X', 'T', 0x05, 0x00, 'h', 'i'};
    ASSERT_EQ(send(t, 0x10, 33, 44), 0);
    const OverlayOsdRecord &r = params.Video[1].OSD;
    EXPECT_EQ(r.Enabled, 1);
    EXPECT_EQ(r.Transparent, 1);
    EXPECT_EQ(r.DateFormat, 0);
    EXPECT_EQ(r.TimeFormat, 0);
    EXPECT_EQ(r.X, 33u);
    EXPECT_EQ(r.Y, 44u);
    EXPECT_STREQ(r.Message, "hi");
    // Every field at once, font 3 (none) switches the text off, the text is
    // cut at 160 bytes.
    std::vector<uint8_t> full = {'T', 'E', 'X', 'T', 0xff, 0x1f};
    full.resize(6 + 200, 'z');
    ASSERT_EQ(send(full, 0x10), 0);
    EXPECT_EQ(r.Enabled, 0);
    EXPECT_EQ(r.Transparent, 3);
    EXPECT_EQ(r.DateFormat, 63);
    EXPECT_EQ(r.TimeFormat, 7);
    EXPECT_EQ(std::memcmp(r.Message, std::string(160, 'z').data(), 160), 0);

    // TIME: 4 bytes tag, u32 seconds, 4 bytes, u32 microseconds.
    uint32_t secs = 1800000000u;
    std::vector<uint8_t> tm = {'T', 'I', 'M', 'E', (uint8_t)secs, (uint8_t)(secs >> 8),
                               (uint8_t)(secs >> 16), (uint8_t)(secs >> 24), 0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(send(tm, 0x00), 0);
    EXPECT_NEAR((double)host_time(), (double)secs, 2.0);
    struct timeval real;
    gettimeofday(&real, nullptr);
    EXPECT_GT(std::llabs((long long)real.tv_sec - secs), 1000) << "the host clock is not set";
    tm[12] = 0x40, tm[13] = 0x42, tm[14] = 0x0f; // 1000000 microseconds
    EXPECT_NE(send(tm, 0x00), 0);
}

TEST_F(OverlayChannels, CompositorByLayoutAndSlotOrder)
{
    // Enabled 0, no layers: untouched, still counted.
    overlay_draw_frame_count(0, frame.data(), 41);
    EXPECT_EQ(frame, std::vector<uint8_t>(frame.size(), 100));
    EXPECT_EQ(overlay_channel(0).frame_counter, 42u);

    // Slots 2 and 5 overlap: 5 is on top whatever the z.
    ASSERT_EQ(send(rle_payload("RLE ", 4, 1, {0xf4}), 0x05, 0, 0, 0), 0);
    ASSERT_EQ(send(rle_payload("RLE ", 4, 1, {0x84}), 0x02, 0, 0, 9), 0);
    overlay_draw_frame(0, frame.data());
    EXPECT_EQ(frame[0], 239);

    // RGB565: no RLEA, no text layer; RGB24: the own text is painted.
    geometry(0, 64, 32, OVERLAY_LAYOUT_RGB565, 100);
    overlay_clear_channel(0);
    ASSERT_EQ(send(rle_payload("RLEA", 4, 1, {0xf4}), 0x00), 0);
    overlay_draw_frame(0, frame.data());
    EXPECT_EQ(frame, std::vector<uint8_t>(frame.size(), 100));

    geometry(0, 64, 32, OVERLAY_LAYOUT_RGB24, 100);
    overlay_clear_channel(0);
    overlay_set_text_layer(3, 0, 0, "\xdb", 1, 0);
    overlay_draw_frame(0, frame.data());
    EXPECT_EQ(frame, std::vector<uint8_t>(frame.size(), 100)) << "no text layer on RGB";
    text(params.Video[0].OSD, 1, 0, 0, 0, "\xdb");
    overlay_draw_frame(0, frame.data());
    EXPECT_EQ(frame[0], 239);
    EXPECT_EQ(frame[2], 239);

    // A text layer on a luma frame, with its own font and style.
    geometry(0, 64, 32, OVERLAY_LAYOUT_GRAY, 100);
    params.Video[0].OSD.Enabled = 0;
    overlay_set_text_layer(3, 8, 4, " ", 2, 5);
    overlay_draw_frame(0, frame.data());
    EXPECT_EQ(frame[4 * 64 + 8], 239);
    EXPECT_EQ(frame[4 * 64 + 7], 100);
}

TEST_F(OverlayChannels, FontChangedBySettingsIsLaidOutBeforeItIsPainted)
{
    // Font 1 laid out at the bottom of a frame sized exactly; the setting
    // then asks for the taller font without a new layout.
    geometry(0, 64, 40, OVERLAY_LAYOUT_GRAY);
    text(params.Video[0].OSD, 1, 0, 0, 27, "abcdefgh");
    overlay_set_osd(0, &params.Video[0].OSD);
    params.Video[0].OSD.Enabled = 2;
    overlay_draw_frame(0, frame.data());
    EXPECT_EQ(params.Video[0].OSD.Y, 40u - 16);
    EXPECT_EQ(frame[(40 - 16) * 64 + 48], 16) << "the 16-pixel font at the new place";
}

TEST_F(OverlayChannels, SharedPayloadsOutliveTheSlotThatDroppedThem)
{
    ASSERT_EQ(send(rle_payload("RLE ", 4, 1, {0xf4}), 0x04), 0);
    std::weak_ptr<const uint8_t[]> first = overlay_get_layer(0, 4).data;
    overlay_copy_channel(0, 3);
    ASSERT_EQ(send(rle_payload("RLE ", 4, 1, {0x84}), 0x04), 0);
    EXPECT_FALSE(first.expired()) << "channel 3 still shows it";
    EXPECT_EQ(overlay_get_layer(3, 4).data.get(), first.lock().get());
    overlay_clear_channel(3);
    EXPECT_TRUE(first.expired()) << "clearing frees what it clears";
    std::weak_ptr<const uint8_t[]> second = overlay_get_layer(0, 4).data;
    overlay_clear_layer(4);
    EXPECT_TRUE(second.expired());
    text(params.Video[0].OSD, 1, 0, 0, 0, "x");
    overlay_clear_layer(16);
    EXPECT_EQ(params.Video[0].OSD.Enabled, 0);
    // Copying to a channel with another record copies the record too.
    text(params.Video[0].OSD, 2, 3, 5, 6, "copied");
    overlay_copy_channel(0, 1);
    EXPECT_STREQ(params.Video[1].OSD.Message, "copied");
    EXPECT_EQ(params.Video[1].OSD.Transparent, 3);
}

// Layers replaced, copied and cleared while another thread draws both
// channels end where the same changes made alone end: the same pictures,
// and every payload let go once cleared.  Each change waits for a picture
// drawn after it, so the two threads meet at every change.
TEST_F(OverlayChannels, LayersReplacedWhileAnotherThreadDraws)
{
    std::vector<uint8_t> code;
    for (int r = 0; r < 64; r++)
        code.insert(code.end(), {0xf0, 0x30});
    std::vector<std::weak_ptr<const uint8_t[]>> payloads;
    std::atomic<uint32_t> drawn{0};
    int missed = 0;
    auto replace = [&](bool meet) {
        for (int i = 0; i < 300; i++) {
            uint32_t seen = drawn.load();
            int slot = i % 16;
            send(rle_payload(i % 2 ? "RLE " : "RLEA", 64, 64, code), (uint32_t)slot, i % 700 - 20, i % 500 - 20, 4);
            if (i % 5 == 0)
                payloads.push_back(overlay_get_layer(0, slot).data);
            if (i % 7 == 0)
                overlay_copy_channel(0, 3);
            if (i % 11 == 0)
                overlay_clear_layer(slot);
            if (i % 13 == 0)
                overlay_set_text_layer(slot, 10, 10, "layer ^c", 1, 0);
            if (i % 17 == 0)
                overlay_clear_channel(3);
            // The settings layer writes the record while frames are drawn.
            __atomic_store_n(&params.Video[0].OSD.Enabled, (uint8_t)(1 + i % 2), __ATOMIC_RELAXED);
            auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (meet && drawn.load() < seen + 2 && std::chrono::steady_clock::now() < give_up)
                std::this_thread::yield();
            missed += meet && drawn.load() < seen + 2;
        }
        overlay_wait_loaders(10000);
    };
    auto fresh = [&] {
        overlay_init(nullptr);
        overlay_init(&params);
        geometry(0, 720, 480, OVERLAY_LAYOUT_UYVY);
        overlay_set_frame_format(3, 0, 480, OVERLAY_LAYOUT_UYVY, 1440);
        text(params.Video[0].OSD, 2, 2, 0, 460, "^d ^t ^c");
    };
    // Both channels as they stand, with the same frame count; the rows of
    // the settings text (date and time) are left out.
    auto pictures = [&] {
        std::vector<uint8_t> out;
        for (int ch : {0, 3}) {
            std::vector<uint8_t> f(frame.size(), 100);
            overlay_draw_frame_count(ch, f.data(), 1234);
            out.insert(out.end(), f.begin(), f.begin() + 440 * 1440);
        }
        return out;
    };

    fresh();
    std::atomic<bool> stop{false};
    std::vector<uint8_t> frame3 = frame;
    std::thread drawer([&] {
        while (!stop.load()) {
            overlay_draw_frame_count(0, frame.data(), drawn.load());
            overlay_draw_frame(3, frame3.data());
            drawn++;
        }
    });
    replace(true);
    stop = true;
    drawer.join();
    EXPECT_EQ(missed, 0) << "changes after which the other thread drew nothing within 5 s";
    std::vector<uint8_t> together = pictures();

    fresh();
    replace(false);
    EXPECT_TRUE(pictures() == together) << "the pictures differ from those of the same changes made alone";

    overlay_clear_channel(0);
    overlay_clear_channel(3);
    size_t kept = 0;
    for (auto &w : payloads)
        kept += !w.expired();
    EXPECT_EQ(kept, 0u) << "payloads still held after both channels were cleared";
    EXPECT_FALSE(payloads.empty());
}

} // namespace
