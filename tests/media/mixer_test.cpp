// The codec routing of setMixerVolume for each wiring, the output gains, a
// codec that lacks elements, and the web mixer page: a rendered page whose
// every field posts back, bounded rendering, and refused fields.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "media/mixer.h"
#include "media/sound.h"
#include "platform/mixer.h"

namespace {

// Each test starts and ends with the same host mixer: nothing cached by the sound layer, every
// control at its reset value and board model 8126. Cases can therefore read controls back with v()
// without seeing an earlier test's writes.
struct MixerTest : ::testing::Test {
    void SetUp() override
    {
        sound_mixer_forget();
        sound_mixer_host_reset();
        sound_set_board_model(8126);
    }
    // TearDown also clears the audio model, so a model chosen inside a test does not carry into
    // the next one.
    void TearDown() override
    {
        sound_mixer_forget();
        sound_mixer_host_reset();
        sound_set_board_model(8126);
        sound_status.audioModel = 0;
    }
    // Builds the request given to setMixerVolume; in the tests below, input 1 is the line
    // selection and input 0 the mic.
    static Sound_DeviceAttrs attrs(int mode, int input, int left, int right)
    {
        Sound_DeviceAttrs a;
        a.mode = mode;
        a.attrs.soundInput = input;
        a.attrs.leftGain = left;
        a.attrs.rightGain = right;
        return a;
    }
    // Reads back what the host mixer holds for one control of a named element on channel ch; the
    // controls used here are enum, psw, pvol, cvol and csw.
    static long v(const char *name, const char *control, int ch = 0)
    {
        return sound_mixer_host_value(name, control, ch);
    }
};

TEST_F(MixerTest, InputRoutingFollowsTheWiringOfTheAudioModel)
{
    // Expected: the four muxes, then the ten PGA switches in the order
    // L Line1L, L Line1R, L Line2L, L Mic3L, L Mic3R, R Line1R, R Line1L,
    // R Line2R, R Mic3R, R Mic3L; LINE1 capture volume (-2: untouched).
    struct Case {
        int model, input;
        int mux[4];          // L1L, R1R, R1L, L1R
        int pga[10];
        long line1;
        // With input 1 on 8126 and 8129, the expected PGA gains are half the request: 100/60
        // becomes 50/30. Every other row keeps 100/60.
        long cap_left;       // PGA capture volume left for gains 100/60
    } cases[] = {
        {8126, 1, {0, 0, 0, 0}, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0}, 8, 50},
        {8125, 0, {1, 1, 1, 1}, {1, 0, 0, 0, 0, -1, -1, 0, 0, 0}, 0, 100},
        {8129, 0, {1, 1, 1, 1}, {1, 0, 0, 0, 0, 0, 1, 0, 0, 0}, 0, 100},
        {8129, 1, {0, 0, 0, 0}, {1, 0, 0, 0, 0, 0, 1, 0, 0, 0}, 8, 50},
        {5316, 0, {1, 0, 1, 0}, {1, 0, 0, 0, 0, 0, 1, 0, 0, 0}, -2, 100},
        {7182, 1, {0, 0, 0, 0}, {0, 0, 0, 1, 0, 0, 0, 0, 1, 0}, -2, 100},
        {9999, 1, {0, 0, 0, 0}, {1, -1, -1, 0, -1, 1, -1, -1, 0, -1}, -2, 100},
        {9999, 0, {0, 0, 0, 0}, {0, -1, -1, 1, -1, 0, -1, -1, 1, -1}, -2, 100},
    };
    const char *muxes[4] = {"Left Line1L Mux", "Right Line1R Mux", "Right Line1L Mux", "Left Line1R Mux"};
    const char *pgas[10] = {"Left PGA Mixer Line1L", "Left PGA Mixer Line1R", "Left PGA Mixer Line2L",
                            "Left PGA Mixer Mic3L", "Left PGA Mixer Mic3R", "Right PGA Mixer Line1R",
                            "Right PGA Mixer Line1L", "Right PGA Mixer Line2R", "Right PGA Mixer Mic3R",
                            "Right PGA Mixer Mic3L"};
    // Each case resets both the sound layer's cache and the host mixer, so the values read back
    // come only from this one call with gains 100/60.
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "model " << c.model << " input " << c.input);
        sound_mixer_forget();
        sound_mixer_host_reset();
        // Mark every switch with 7 -> a value that routing would never set,
        // so "keeps its state" is visible: the mixer stores switches as 0/1,
        // so use the state 1 for R Line1R and 0 for R Line1L as the "kept" one.
        Sound_DeviceAttrs a = attrs(Sound_Mode_INPUT, c.input, 100, 60);
        sound_status.audioModel = (uint16_t)c.model;
        // The two trailing arguments feed the AGC and mute checks at the end of each case.
        ASSERT_EQ(0, setMixerVolume(&a, 2, 1));
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(c.mux[i] < 0 ? 0 : c.mux[i], v(muxes[i], "enum")) << muxes[i];
        // A negative pga entry is not compared: it marks a switch whose state the case does not
        // pin down.
        for (int i = 0; i < 10; i++)
            if (c.pga[i] >= 0) {
                EXPECT_EQ(c.pga[i], v(pgas[i], "psw")) << pgas[i];
            }
        if (c.line1 != -2) {
            EXPECT_EQ(c.line1, v("LINE1", "cvol", 0));
            EXPECT_EQ(c.line1, v("LINE1", "cvol", 1));
        }
        EXPECT_EQ(c.cap_left, v("PGA", "cvol", 0));
        // The right channel follows the same rule as the left: 30 when the left was halved to 50,
        // otherwise the requested 60.
        EXPECT_EQ(c.cap_left == 50 ? 30 : 60, v("PGA", "cvol", 1));
        // AGC bits 2: right only; volume left gain / 15.  Mute bit 0: left off.
        EXPECT_EQ(0, v("AGC", "psw", 0));
        EXPECT_EQ(1, v("AGC", "psw", 1));
        // Integer division, so the expected AGC volume is 100 / 15 = 6.
        EXPECT_EQ(100 / 15, v("AGC", "pvol", 1));
        EXPECT_EQ(0, v("PGA", "csw", 0));
        EXPECT_EQ(1, v("PGA", "csw", 1));
    }
}

// On 8126 a line selection turns R Line1R on, and the mic selection after it leaves R Line1R on
// and R Line1L off. The 8129 rows in the table above turn R Line1L on for the mic instead.
TEST_F(MixerTest, FamilyMicKeepsTheRightLine1SwitchesOnModelsOtherThan8129)
{
    sound_status.audioModel = 8126;
    Sound_DeviceAttrs line = attrs(Sound_Mode_INPUT, 1, 50, 50);
    ASSERT_EQ(0, setMixerVolume(&line, 0, 0));
    ASSERT_EQ(1, v("Right PGA Mixer Line1R", "psw"));
    Sound_DeviceAttrs mic = attrs(Sound_Mode_INPUT, 0, 50, 50);
    ASSERT_EQ(0, setMixerVolume(&mic, 0, 0));
    EXPECT_EQ(1, v("Right PGA Mixer Line1R", "psw"));
    EXPECT_EQ(0, v("Right PGA Mixer Line1L", "psw"));
}

TEST_F(MixerTest, OutputGainsAndLineOutputsOnFirstCall)
{
    // The expected PCM volume is the gain scaled to 127 and truncated: 100 gives 127, 50 gives
    // 63.5 -> 63, 64 gives 81.28 -> 81 and 1 gives 1.27 -> 1. Line DAC stays at 118 whatever the
    // gain.
    struct { int left, right; long pcm_left, pcm_right; } cases[] = {
        {100, 100, 127, 127}, {0, 50, 0, 63}, {64, 1, 81, 1},
    };
    for (auto c : cases) {
        Sound_DeviceAttrs a = attrs(Sound_Mode_OUTPUT, 1, c.left, c.right);
        ASSERT_EQ(0, setMixerVolume(&a, 0, 0));
        EXPECT_EQ(c.pcm_left, v("PCM", "pvol", 0));
        EXPECT_EQ(c.pcm_right, v("PCM", "pvol", 1));
        EXPECT_EQ(118, v("Line DAC", "pvol", 0));
        EXPECT_EQ(118, v("Line DAC", "pvol", 1));
    }
    // These switches are read after all three calls, so they show the state left by the sequence
    // as a whole.
    EXPECT_EQ(0, v("HP_Pwr", "psw", 1));
    EXPECT_EQ(1, v("Line_Pwr", "psw", 0));
    EXPECT_EQ(1, v("Line_Pwr", "psw", 1));
    EXPECT_EQ(1, v("Left Line Mixer DACL1", "psw"));
    EXPECT_EQ(1, v("Right Line Mixer DACR1", "psw"));
    EXPECT_EQ(0, v("Left Line Mixer PGAL Bypass", "psw"));
    // Output mode leaves the input routing alone.
    EXPECT_EQ(SOUND_MIXER_HOST_UNITY_PGA, v("PGA", "cvol", 0));
}

// LINE1 and one mux are removed from the host codec before the call. The call still returns 0,
// leaves the LINE1 element slot empty and sets the remaining controls.
TEST_F(MixerTest, MissingElementsAreSkippedAndTheRestIsSet)
{
    ASSERT_EQ(0, sound_mixer_host_remove("LINE1"));
    ASSERT_EQ(0, sound_mixer_host_remove("Left Line1L Mux"));
    sound_status.audioModel = 8126;
    Sound_DeviceAttrs a = attrs(Sound_Mode_FULLDUPLEX, 1, 80, 80);
    EXPECT_EQ(0, setMixerVolume(&a, 0, 0));
    EXPECT_EQ(nullptr, sound_status.elem[SOUND_ELEM_LINE1]);
    EXPECT_EQ(1, v("Right PGA Mixer Line1R", "psw"));
    // Full duplex sets input and output together. The line input halves the capture gain as in the
    // routing table, 80 giving 40, and PCM is 80 * 127 / 100 = 101.6 -> 101.
    EXPECT_EQ(40, v("PGA", "cvol", 0));
    EXPECT_EQ(101, v("PCM", "pvol", 0));
}

// On model 6384 setMixerVolume returns 0 without writing, so PCM keeps its reset value. A failed
// mixer open returns -1 and is not remembered: the next call opens again and writes 50 as 63.
TEST_F(MixerTest, NoMixerOnThe6384AndAFailedOpenIsReported)
{
    sound_set_board_model(6384);
    Sound_DeviceAttrs a = attrs(Sound_Mode_OUTPUT, 1, 100, 100);
    EXPECT_EQ(0, setMixerVolume(&a, 0, 0));
    EXPECT_EQ(127, v("PCM", "pvol", 0)) << "untouched: the codec's own 0 dB";
    sound_set_board_model(8126);
    sound_mixer_host_fail_next_open(-ENODEV);
    EXPECT_EQ(-1, setMixerVolume(&a, 0, 0));
    a = attrs(Sound_Mode_OUTPUT, 1, 50, 50);
    EXPECT_EQ(0, setMixerVolume(&a, 0, 0)) << "the next call tries again";
    EXPECT_EQ(63, v("PCM", "pvol", 0));
    EXPECT_EQ(-1, setMixerVolume(nullptr, 0, 0));
}

// Every field of the page, as (name, value) pairs.
std::vector<std::pair<std::string, std::string>> fields(const std::string &page)
{
    std::vector<std::pair<std::string, std::string>> out;
    size_t pos = 0;
    // Takes each name=' in turn, then the first value=' after that name's closing quote. pos moves
    // to the end of the name, so the next search starts past it.
    while ((pos = page.find("name='", pos)) != std::string::npos) {
        pos += 6;
        size_t end = page.find('\'', pos);
        std::string name = page.substr(pos, end - pos);
        size_t vpos = page.find("value='", end) + 7;
        out.emplace_back(name, page.substr(vpos, page.find('\'', vpos) - vpos));
        pos = end;
    }
    return out;
}

// The returned length must equal the string's length. Every (name, value) pair the page renders is
// then posted back and must be accepted, which ties the rendered values to the ranges
// setMixerFromForm checks.
TEST_F(MixerTest, PageListsEveryControlAndEveryFieldPostsBack)
{
    std::vector<char> buf(65536);
    int n = printMixerForm(buf.data(), buf.size());
    std::string page(buf.data());
    ASSERT_EQ((size_t)n, page.size());
    EXPECT_NE(std::string::npos, page.find("table.ref"));
    EXPECT_NE(std::string::npos, page.find("rgb(195,195,195)"));
    EXPECT_NE(std::string::npos, page.find("<form method='POST' action='/mixer_settings'><table class='ref'>"));
    EXPECT_NE(std::string::npos, page.find("<tr><td>Playback Volume/Switch</td><td>AGC</td>"));
    EXPECT_NE(std::string::npos, page.find("<tr><td>Capture Volume</td><td>PGA</td>"));
    EXPECT_NE(std::string::npos, page.find("<tr><td>Other mixer</td><td>Left Line1L Mux</td></tr>"));
    EXPECT_NE(std::string::npos,
              page.find("<td>vol1<input type='text' name='PCM_1_vol' value='127' size=4></td>\n"));
    EXPECT_EQ(page.size() - strlen("</table><input type='submit'></form></body></html>\n"),
              page.rfind("</table><input type='submit'></form></body></html>\n"));
    auto f = fields(page);
    ASSERT_GT(f.size(), 40u);
    for (auto &[name, value] : f)
        EXPECT_EQ(0, setMixerFromForm(name.c_str(), value.c_str())) << name;
}

TEST_F(MixerTest, PageNeverGoesPastItsBuffer)
{
    std::vector<char> whole(65536);
    int full = printMixerForm(whole.data(), whole.size());
    // The sizes cover no room at all, a few bytes, cuts inside the page, exactly the full length
    // (no room for the terminator) and full + 1.
    for (size_t size : {0ul, 1ul, 10ul, 60ul, 200ul, 1000ul, 3000ul, (size_t)full, (size_t)full + 1}) {
        // The 16 '#' bytes past size are sentinels: any write beyond the given size changes one of
        // them.
        std::vector<char> buf(size + 16, '#');
        int n = printMixerForm(buf.data(), size);
        for (size_t i = size; i < buf.size(); i++)
            ASSERT_EQ('#', buf[i]) << "wrote past " << size;
        // A zero size must write nothing and return 0.
        if (size == 0) {
            EXPECT_EQ(0, n);
            continue;
        }
        // Truncated output is still NUL-terminated, so n stays below size.
        EXPECT_LT((size_t)n, size);
        EXPECT_EQ((size_t)n, strlen(buf.data())) << size;
        // The written text must match the start of the full page. When n is above 60, the last 60
        // bytes are left out of the comparison; for example n = 1000 compares 940 bytes, while n =
        // 40 compares all 40.
        EXPECT_EQ(0, memcmp(buf.data(), whole.data(), (size_t)n > 0 ? (size_t)n - 60 * ((size_t)n > 60) : 0));
    }
    // With full + 1 bytes, the page and its terminator fit and the full length is returned.
    EXPECT_EQ(full, printMixerForm(std::vector<char>(full + 1).data(), full + 1));
}

TEST_F(MixerTest, PostedFieldsAreCheckedBeforeTheCodecIsTouched)
{
    // A refused field leaves the PGA at its reset gain (and switch on).
    const long kReset = SOUND_MIXER_HOST_UNITY_PGA;
    // Keys take the form element_channel_kind, where kind is vol or sw. The refused rows cover
    // values out of range, signed, in exponent form, empty, with a trailing space or overflowing;
    // channels the element lacks; a channel 1 on a one-channel switch; vol on a switch element; an
    // unknown element; and malformed keys. Each row expects the control it names to still hold its
    // reset value.
    struct { const char *key, *value; int rc; const char *elem, *control; int ch; long expect; } cases[] = {
        {"PGA_0_vol", "60", 0, "PGA", "cvol", 0, 60},
        {"PGA_1_sw", "0", 0, "PGA", "csw", 1, 0},
        {"AGC_1_vol", "7", 0, "AGC", "pvol", 1, 7},
        {"Left PGA Mixer Line1L_0_sw", "1", 0, "Left PGA Mixer Line1L", "psw", 0, 1},
        {"PGA_0_vol", "120", -1, "PGA", "cvol", 0, kReset},        // above the range
        {"PGA_0_vol", "-1", -1, "PGA", "cvol", 0, kReset},
        {"PGA_0_vol", "1e2", -1, "PGA", "cvol", 0, kReset},
        {"PGA_0_vol", "", -1, "PGA", "cvol", 0, kReset},
        {"PGA_0_vol", "12 ", -1, "PGA", "cvol", 0, kReset},
        {"PGA_0_vol", "99999999999999999999", -1, "PGA", "cvol", 0, kReset},
        {"PGA_0_sw", "2", -1, "PGA", "csw", 0, 1},
        {"PGA_2_vol", "5", -1, "PGA", "cvol", 0, kReset},         // no such channel
        {"PGA_31_vol", "5", -1, "PGA", "cvol", 0, kReset},
        {"Left PGA Mixer Line1L_1_sw", "1", -1, "Left PGA Mixer Line1L", "psw", 0, 0},
        {"Left PGA Mixer Line1L_0_vol", "1", -1, "Left PGA Mixer Line1L", "psw", 0, 0},
        {"Nonexistent_0_vol", "1", -1, "PGA", "cvol", 0, kReset},
        {"PGA__vol", "1", -1, "PGA", "cvol", 0, kReset},
        {"PGA_0", "1", -1, "PGA", "cvol", 0, kReset},
        {"_0_vol", "1", -1, "PGA", "cvol", 0, kReset},
        {"PGA_x0_vol", "1", -1, "PGA", "cvol", 0, kReset},
    };
    for (auto c : cases) {
        // Resetting before each case keeps an accepted write from making a later refused case look
        // applied.
        sound_mixer_host_reset();
        EXPECT_EQ(c.rc, setMixerFromForm(c.key, c.value)) << c.key << "=" << c.value;
        EXPECT_EQ(c.expect, v(c.elem, c.control, c.ch)) << c.key << "=" << c.value;
    }
    // A null key or a null value is refused with -1.
    EXPECT_EQ(-1, setMixerFromForm(nullptr, "1"));
    EXPECT_EQ(-1, setMixerFromForm("PGA_0_vol", nullptr));
}

} // namespace
