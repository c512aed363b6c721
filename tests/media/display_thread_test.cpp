// The display thread with the live capture: pass-through shows the moving
// picture with overlay channel 2, colour bars show the standard bars at
// NTSC and at PAL, the flash shows a white frame and plays the test tone,
// the display follows the capture standard in pass-through, a standard
// that is not NTSC or PAL at run time falls back to NTSC, and pictures of
// the file playback side are centred (smaller) or clipped (larger) with
// black around them.
#include <gtest/gtest.h>

#include <cstring>

#include "media/capture.h"
#include "media/playback.h"
#include "tests/media/display_fixture.h"
#include "tests/support/temp_root.h"

using namespace display_fixture;

namespace {

// Fraction of the rectangle's pixels that are grey and either dark or
// bright: the opaque text style draws only those.
double text_like(const RgbPicture &p, int x, int y, int w, int h)
{
    long n = 0, ok = 0;
    for (int j = y; j < y + h && j < p.height; j++)
        for (int i = x; i < x + w && i < p.width; i++, n++) {
            const uint8_t *px = p.at(i, j);
            int lo = std::min({px[0], px[1], px[2]}), hi = std::max({px[0], px[1], px[2]});
            if (hi - lo < 24 && (hi < 40 || lo > 200))
                ok++;
        }
    return n ? (double)ok / n : 0;
}

// The eight bars (Y of each) and their width at 720 pixels.
const int kBarLuma[8] = {0xea, 0xa7, 0x8a, 0x79, 0x60, 0x4f, 0x32, 0x22};

// Luma of an RGB pixel (BT.601, limited range).
int luma(const uint8_t *px)
{
    return (int)std::lround(16 + (65.481 * px[0] + 128.553 * px[1] + 24.966 * px[2]) / 255.0);
}

// The display reads the settings record while it draws: written byte by
// byte with atomic stores, as the settings layer's readers expect.
void store_osd(OverlayOsdRecord &dst, const OverlayOsdRecord &src)
{
    uint8_t *d = reinterpret_cast<uint8_t *>(&dst);
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&src);
    for (size_t i = 0; i < sizeof src; i++)
        __atomic_store_n(d + i, p[i], __ATOMIC_RELAXED);
}

class DisplayThread : public ::testing::Test {
protected:
    static TempRoot *root;
    static void SetUpTestSuite()
    {
        root = new TempRoot("display");
        quit_reset();
        host_options.standard = 0;
        board.params = *param_default_block();
        board.params.Capture.Standard = 5;
        board.params.Display.Standard = 5;
        board.params.Video[0].StreamMode = 2;
        board.params.Video[1].StreamMode = 3;
        board.params.Video[1].FrameRate = 6;
        board.params.Audio.SampleRate = 48000;
        sound_pcm_set_alsa_device("");
        start(true);
        ASSERT_TRUE(wait_until([] { return board.display.mode.load() == 1 && synth_counter(screen()) >= 0; }));
    }
    static void TearDownTestSuite()
    {
        stop();
        delete root;
    }
    void SetUp() override { log_ring_reset(); }
};
TempRoot *DisplayThread::root;

TEST_F(DisplayThread, PassThroughShowsTheMovingPictureWithOverlayChannel2)
{
    RgbPicture a = screen();
    long ca = synth_counter(a);
    ASSERT_GE(ca, 0) << "the source's frame counter is on screen";
    EXPECT_EQ(a.width, 720);
    EXPECT_EQ(a.height, 480);
    ASSERT_TRUE(wait_until([&] { return synth_counter(screen()) >= ca + 10; }, 5)) << "the picture moves on";

    // Overlay channel 2 (Display.OSD): opaque text at 300, 200.
    OverlayOsdRecord &osd = board.params.Display.OSD;
    OverlayOsdRecord want = osd;
    snprintf(want.Message, sizeof want.Message, "%s", "DISPLAY CHANNEL");
    want.X = 300;
    want.Y = 200;
    want.Transparent = 0;
    want.Enabled = 1;
    store_osd(osd, want);
    overlay_set_osd(2, &osd);
    // The box is known once the display has drawn the text.
    int x = 0, y = 0, w = 0, h = 0;
    ASSERT_TRUE(wait_until([&] {
        overlay_get_text_box(2, &x, &y, &w, &h);
        return w > 50 && h > 5;
    }, 5));
    ASSERT_TRUE(wait_until([&] { return text_like(screen(), x, y, w, h) > 0.97; }, 5))
        << "the text box is drawn into the live picture";
    RgbPicture b = screen();
    EXPECT_GE(synth_counter(b), 0) << "the rest of the picture is the live one";
    EXPECT_LT(text_like(b, 0, 300, 720, 100), 0.5);

    want.Enabled = 0;
    store_osd(osd, want);
    overlay_set_osd(2, &osd);
    EXPECT_TRUE(wait_until([&] { return text_like(screen(), x, y, w, h) < 0.9; }, 5))
        << "the box goes with the text";
}

TEST_F(DisplayThread, ColourBarsAtBothStandardsThenBackToLive)
{
    setOutputColorbars("1");
    auto bars_ok = [](const RgbPicture &p, int height) {
        if (p.height != height)
            return false;
        for (int i = 0; i < 8; i++)
            for (int y : {10, height / 2, height - 10})
                if (std::abs(luma(p.at(45 + 90 * i, y)) - kBarLuma[i]) > 3)
                    return false;
        return true;
    };
    ASSERT_TRUE(wait_until([&] { return bars_ok(screen(), 480); }, 5));
    set_display_standard(6);
    ASSERT_TRUE(wait_until([&] { return bars_ok(screen(), 576); }, 5)) << "PAL bars, 576 lines";
    set_display_standard(5);
    ASSERT_TRUE(wait_until([&] { return bars_ok(screen(), 480); }, 5));

    setOutputPassthru("1");
    EXPECT_TRUE(wait_until([] { return synth_counter(screen()) >= 0; }, 5));
}

TEST_F(DisplayThread, FollowsTheCaptureStandardAndFixesOthers)
{
    __atomic_store_n(&board.params.Capture.Standard, 6, __ATOMIC_RELAXED);
    EXPECT_TRUE(wait_until([] { return screen().height == 576 && synth_counter(screen()) >= 0; }, 10));
    EXPECT_TRUE(logged("display std changed to PAL"));
    __atomic_store_n(&board.params.Capture.Standard, 5, __ATOMIC_RELAXED);
    EXPECT_TRUE(wait_until([] { return screen().height == 480 && synth_counter(screen()) >= 0; }, 10));

    // An HD standard (or 0) chosen at run time is handled as at start-up.
    for (int std : {9, 0}) {
        setOutputColorbars("1");
        log_ring_reset();
        set_display_standard(std);
        EXPECT_TRUE(wait_until([] { return logged("Fixing display std"); }, 5)) << std;
        EXPECT_EQ(board.display.standard.load(), 5);
        EXPECT_EQ(__atomic_load_n(&board.params.Display.Standard, __ATOMIC_RELAXED), 5);
        EXPECT_TRUE(wait_until([] { return screen().height == 480; }, 5));
    }
    setOutputPassthru("1");
}

TEST_F(DisplayThread, FlashShowsOneWhiteFrameAndPlaysTheTone)
{
    std::string wav = root->path() + "/flash.wav";
    sound_pcm_set_wav_path(wav.c_str());
    uint64_t before = VideoOut_framesShown();
    board.display.mode = 3;
    bool white = false;
    for (int i = 0; i < 300 && !white; i++) {
        RgbPicture p = screen();
        white = !p.empty() && luma(p.at(100, 100)) > 230 && luma(p.at(600, 400)) > 230;
    }
    EXPECT_TRUE(white) << "the white frame was on screen";
    EXPECT_TRUE(wait_until([] { return board.display.mode.load() == 1; }, 2)) << "back to the live picture";
    EXPECT_GT(VideoOut_framesShown(), before);
    EXPECT_TRUE(logged("Flash at"));

    // The tone: a square wave of 32 stereo frames a period, full scale.
    bool tone = false;
    for (int i = 0; i < 300 && !tone; i++) {
        std::vector<int16_t> s = read_s16(wav, 44);
        for (size_t k = 0; k + 64 <= s.size() && !tone; k += 2)
            tone = s[k] == 0x7fff && s[k + 1] == 0x7fff && s[k + 32] == (int16_t)0x8000 &&
                   s[k + 33] == (int16_t)0x8000 && s[k + 64 - 2] == (int16_t)0x8000;
        if (!tone)
            std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(tone) << "the test tone was played";
    sound_pcm_set_wav_path("");
}

// A picture record from the file playback side, as output_send_frame makes it.
struct FakePicture {
    Buffer_Handle buf;
    FrameRecord rec{};
    FakePicture(ColorSpace_Type cs, int w, int h, uint8_t y, uint8_t uv)
    {
        BufferGfx_Attrs a = BufferGfx_Attrs_DEFAULT;
        a.colorSpace = cs;
        int ll = ((cs == ColorSpace_UYVY ? 2 * w : w) + 31) & ~31;
        a.dim = BufferGfx_Dimensions{0, 0, w, h, ll};
        int size = cs == ColorSpace_UYVY ? ll * h : ll * h * 3 / 2;
        buf = Buffer_create(size, reinterpret_cast<Buffer_Attrs *>(&a));
        uint8_t *p = (uint8_t *)Buffer_getUserPtr(buf);
        if (cs == ColorSpace_UYVY) {
            for (int i = 0; i < size; i += 2)
                p[i] = uv, p[i + 1] = y;
        } else {
            memset(p, y, (size_t)ll * h);
            memset(p + (size_t)ll * h, uv, (size_t)size - (size_t)ll * h);
        }
        Buffer_setNumBytesUsed(buf, size);
    }
    ~FakePicture() { Buffer_delete(buf); }
};

TEST_F(DisplayThread, OutputPicturesAreCentredOrClippedOnBlack)
{
    struct Case {
        ColorSpace_Type cs;
        int w, h;
    } cases[] = {
        {ColorSpace_YUV420PSEMI, 352, 240}, // smaller: centred, black around
        {ColorSpace_YUV420PSEMI, 720, 576}, // a PAL picture on NTSC: the middle 480 lines
        {ColorSpace_UYVY, 320, 200},
        {ColorSpace_YUV420PSEMI, 176, 144}, // smaller again after a larger one
    };
    board.display.syncToAudio = 0;
    board.display.mode = 4;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        FakePicture pic(c.cs, c.w, c.h, 180, 128);
        auto centred = [&](const RgbPicture &s) {
            if (s.height != 480)
                return false;
            int vw = std::min(c.w, 720), vh = std::min(c.h, 480);
            int x0 = (720 - vw) / 2, y0 = (480 - vh) / 2;
            for (int y : {y0 + 2, y0 + vh / 2, y0 + vh - 3})
                for (int x : {x0 + 2, x0 + vw / 2, x0 + vw - 3})
                    if (std::abs(luma(s.at(x, y)) - 180) > 3)
                        return false;
            if (y0 > 2 && luma(s.at(360, y0 - 2)) > 20)
                return false;
            if (x0 > 2 && luma(s.at(x0 - 2, 240)) > 20)
                return false;
            return true;
        };
        // Each picture goes in until it is on screen (the first of a new
        // colour space only switches the display over).
        bool shown = false;
        for (int i = 0; i < 100 && !shown; i++) {
            FrameRecord *rec = nullptr;
            ASSERT_TRUE(wait_until([] { return Fifo_getNumEntries(board.display.hOutFifo) > 0; }, 5));
            ASSERT_EQ(Fifo_get(board.display.hOutFifo, &rec), 0);
            rec->buf = pic.buf;
            rec->flags = 0;
            rec->timestamp = 0;
            Buffer_setUseMask(pic.buf, 2);
            Fifo_put(board.display.hInFifo, rec);
            ASSERT_TRUE(wait_until([&] { return (Buffer_getUseMask(pic.buf) & 2) == 0; }, 5))
                << "the display gives the picture back";
            shown = wait_until([&] { return centred(screen(0)); }, 0.2);
        }
        EXPECT_TRUE(shown);
    }
    setOutputPassthru("1");
    EXPECT_TRUE(wait_until([] { return synth_counter(screen()) >= 0; }, 5));
    EXPECT_TRUE(wait_until([] { return Fifo_getNumEntries(board.display.hOutFifo) == 0; }, 5))
        << "pass-through takes the records parked for the playback side";
}

} // namespace
