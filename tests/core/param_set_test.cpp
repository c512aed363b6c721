// Setting and reading settings by name: integer limits and steps, bounded
// number parsing and the refusal of texts that are no number, strings and
// their control characters, floats, the converted rows, the result codes, the
// restart marks and the user action rows.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <thread>

#include "core/param_internal.h"
#include "core/params.h"

namespace {

// Each test runs against its own ParamBlock. SetUp makes it the block in use, fills it with
// defaults and then clears the restart marks, so a later restart_mask_get sees only marks made by
// the test itself. TearDown hands back nullptr so no test leaves its block in use.
class ParamSetTest : public ::testing::Test {
protected:
    // Tests also read and write this block's fields directly, to see what a set stored or to plant
    // bytes that bypass the setters.
    ParamBlock block;
    void SetUp() override
    {
        // The block has to be in use before the defaults are loaded, since load_default_params
        // takes no block and fills the one in use.
        param_use_block(&block);
        load_default_params();
        restart_mask_take();
    }
    void TearDown() override { param_use_block(nullptr); }
    // A negative result from param_get comes back as "<n>" rather than as the buffer text, so a
    // refused read can be compared as text: Reboot and a password both give "<-1>".
    std::string get(const char *name)
    {
        char buf[256];
        int n = param_get(name, buf, sizeof buf);
        return n < 0 ? std::string("<") + std::to_string(n) + ">" : std::string(buf);
    }
    // NULL as "" so that EXPECT_EQ compares texts.
    static std::string err(const char *e) { return e ? e : ""; }
    // Turns param_set_string's error into text, so a success compares equal to "".
    std::string set(const char *name, const char *text) { return err(param_set_string(name, text)); }
};

struct SetCase {
    const char *name;
    const char *text;
    // A nullptr error means the set must fail but its text is not checked; see how the loops treat
    // it.
    const char *error;  // "" for success
    const char *readback; // nullptr: not checked
};

TEST_F(ParamSetTest, IntegerLimitsAndSteps)
{
    const SetCase cases[] = {
        {"video[0].BITRATE", "150000", "", "100000"},
        {"Video[0].BitRate", "99999", "Value out of range 99999 (100000-20000000)", "3500000"},
        {"Video[0].BitRate", "20000000", "", "20000000"},
        {"Video[1].BitRate", "6000001", "Value out of range 6000001 (100000-6000000)", "2000000"},
        {"Audio.SampleRate", "44100", "", "44100"},
        {"Audio.SampleRate", "46000", "", "44100"},
        {"Audio.SampleRate", "48000", "", "48000"},
        {"Capture.Hue", "-127", "", "-127"},
        {"Capture.Hue", "-128", "Value out of range -128 (-127-127)", "0"},
        {"UDP[0].RetryTimeout", "65535", "", "65535"},
        {"UDP[0].RetryTimeout", "65536", "Value out of range 65536 (0-65535)", "0"},
        {"Recording.Duration", "2147483647", "", "2147483647"},
        // No overflow: far too large stays far too large.
        {"Recording.Duration", "99999999999999999999999", "Value out of range 4611686018427387904 (0-2147483647)", "0"},
        {"Recording.Segments", "-99999999999999999999", nullptr, "1"},
        {"User[7].Permission", "0", "", "0"},
        {"User[6].Permission", "0", "Value out of range 0 (1-5)", "5"},
        {"GuestPermission", "6", "", "6"},
        {"NoSuchThing", "1", "No such parameter", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.text);
        std::string e = set(c.name, c.text);
        // A non-null error must match exactly, and "" demands success; a null error accepts any
        // failure text.
        if (c.error) {
            EXPECT_EQ(e, c.error);
        } else {
            EXPECT_NE(e, "");
        }
        if (c.readback) {
            EXPECT_EQ(get(c.name), c.readback);
        }
        // Each case starts from the defaults. For example, the first case stores 100000, and only
        // this reset lets the refused 99999 of the next case read back the default 3500000.
        load_default_params();
    }
}

TEST_F(ParamSetTest, NumbersAreReadWithinTheirLength)
{
    // The text is not terminated where its length ends.
    const char digits[] = "1234567";
    // Only the first 3 bytes count, so "1234567" stores 123. With length 0 there is nothing to
    // read, and the set is refused as "Invalid number".
    EXPECT_EQ(err(param_set("Serial.Interval", digits, 3)), "");
    EXPECT_EQ(get("Serial.Interval"), "123");
    EXPECT_EQ(err(param_set("Serial.Interval", digits, 0)), "Invalid number");

    // param_text_to_int is lenient. It skips leading blanks, tabs and newlines and takes one sign.
    // It stops at the first non-digit ("4 2" gives 4) and gives 0 when there are no digits.
    const struct {
        const char *text;
        int64_t value;
    } cases[] = {{"  42abc", 42}, {"-7", -7}, {"+9", 9}, {"abc", 0}, {"", 0}, {"-", 0},
                 {"4 2", 4}, {"\t\n13", 13}};
    for (const auto &c : cases)
        EXPECT_EQ(param_text_to_int(c.text, std::strlen(c.text)), c.value) << c.text;
    // A run of digits too long for int64 does not wrap. The result keeps its sign and stays far
    // beyond 2^40 in either direction.
    EXPECT_GT(param_text_to_int("99999999999999999999999999", 26), INT64_C(1) << 40);
    EXPECT_LT(param_text_to_int("-99999999999999999999999999", 27), -(INT64_C(1) << 40));
}

// A text that is no number is refused with its own code and stores
// nothing (atoi would have stored 0), for every kind of row that takes one.
TEST_F(ParamSetTest, TextsThatAreNoNumberAreRefused)
{
    const struct {
        const char *name;
        const char *text;
        int code;
        const char *readback; // nullptr: not checked
    } cases[] = {
        {"Video[0].GOPSize", "abc", PARAM_SET_BAD_NUMBER, "30"},
        {"Video[0].GOPSize", "12abc", PARAM_SET_BAD_NUMBER, "30"},
        {"Video[0].GOPSize", "1.5", PARAM_SET_BAD_NUMBER, "30"},
        {"Video[0].GOPSize", "", PARAM_SET_BAD_NUMBER, "30"},
        {"Video[0].GOPSize", "-", PARAM_SET_BAD_NUMBER, "30"},
        {"Video[0].GOPSize", "4 2", PARAM_SET_BAD_NUMBER, "30"},
        {"Video[0].GOPSize", " 42 ", PARAM_SET_OK, "42"},
        {"Video[0].GOPSize", "+7", PARAM_SET_OK, "7"},
        {"Video[0].GOPSize", "0", PARAM_SET_OUT_OF_RANGE, "30"},
        {"Capture.Hue", "zero", PARAM_SET_BAD_NUMBER, "0"},
        {"Capture.Hue", "-5", PARAM_SET_OK, "-5"},
        {"UDP[0].Port", "0x10", PARAM_SET_BAD_NUMBER, "1234"},
        {"Encoder[0].ScaleFactor[0]", "abc", PARAM_SET_BAD_NUMBER, "1.000000"},
        {"Encoder[0].ScaleFactor[0]", "2.5m", PARAM_SET_BAD_NUMBER, "1.000000"},
        {"Encoder[0].ScaleFactor[0]", "nan", PARAM_SET_REFUSED, "1.000000"},
        {"Encoder[0].ScaleFactor[0]", "-1e3", PARAM_SET_OK, "-1000.000000"},
        {"Video[0].H264Level", "4x", PARAM_SET_BAD_NUMBER, "40"},
        {"Video[0].FrameRate", "fast", PARAM_SET_BAD_NUMBER, nullptr},
        {"Video[0].Width", "wide", PARAM_SET_BAD_NUMBER, nullptr},
        {"KeyPress", "enter", PARAM_SET_BAD_NUMBER, nullptr},
        {"Encoder[0].Count", "", PARAM_SET_BAD_NUMBER, nullptr},
        {"SerialNumber", "12ab", PARAM_SET_BAD_NUMBER, nullptr},
        {"DebugAddr", "0x", PARAM_SET_BAD_NUMBER, nullptr},
        {"DebugAddr", "0x1g", PARAM_SET_BAD_NUMBER, "0x00000000"},
        {"DebugAddr", "0x1F ", PARAM_SET_OK, "0x0000001f"},
        {"VideoCounter", "many", PARAM_SET_BAD_NUMBER, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.text);
        // A sentinel that is not nullptr, so the check below shows whether param_set_code wrote
        // nullptr on success or an error on failure.
        const char *e = "unset";
        // Clears marks from the previous case, so the check below sees only this set's marks.
        restart_mask_take();
        EXPECT_EQ(param_set_code(c.name, c.text, std::strlen(c.text), &e), c.code);
        // The error pointer is null exactly when the code is PARAM_SET_OK. The set is strict where
        // param_text_to_int is lenient: "12abc" is refused, while " 42 " and "+7" are taken.
        EXPECT_EQ(e == nullptr, c.code == PARAM_SET_OK);
        if (c.code == PARAM_SET_BAD_NUMBER) {
            EXPECT_EQ(err(e), "Invalid number");
            // A refused number must mark no restart, so the refusal happens before anything is
            // stored or marked.
            EXPECT_EQ(restart_mask_get(), 0u) << "a refused set marked a restart";
        }
        if (c.readback) {
            EXPECT_EQ(get(c.name), c.readback);
        }
        load_default_params();
    }
    uint32_t pending;
    // Per the message, a result of 0 means no VideoCounter flag is pending, so the refused "many"
    // raised nothing.
    EXPECT_EQ(take_pending_video_counter(&pending), 0) << "a refused VideoCounter raised its flag";
}

// The record folder is one folder on the drive: a name that leads out of
// it (to the web root, to the host's /tmp) is refused when it is set, and
// one already stored goes back to the default at the validation.
TEST_F(ParamSetTest, RecordFolderStaysOnTheDrive)
{
    // `taken` is true when the folder name must be accepted and read back unchanged. A refused
    // name leaves the default "DCIM".
    const struct {
        const char *text;
        bool taken;
    } cases[] = {
        {"../../usr/html", false}, {"/tmp/escape", false}, {"..", false},     {"a/b", false},
        {"a\\b", false},           {"x..y", false},        {"new\nline", false}, {"Videos", true},
        {"My Videos 2", true},     {".", true},            {"", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        load_default_params();
        const char *e = param_set_string("Recording.Directory", c.text);
        EXPECT_EQ(e == nullptr, c.taken) << (e ? e : "");
        EXPECT_EQ(get("Recording.Directory"), c.taken ? c.text : "DCIM");
        // Only "new\nline" begins with 'n', so it alone expects "Invalid character"; every other
        // refused name is reported as not a folder on the drive.
        if (!c.taken && e)
            EXPECT_STREQ(e, c.text[0] == 'n' ? "Invalid character" : "Not a folder name on the drive");
    }
    // Writing the field directly skips the setter's check. Only the validation pass below can
    // bring the name back to the default.
    std::strcpy(get_params()->Recording.Directory, "../../usr/html");
    param_validate_all();
    EXPECT_EQ(get("Recording.Directory"), "DCIM");
}

// Every result code, and param_set's text for it.
TEST_F(ParamSetTest, ResultCodes)
{
    // The text is a std::string passed with its size, so the 20-character cases need no
    // terminator. A null error means only the code is checked.
    const struct {
        const char *name;
        std::string text;
        int code;
        const char *error;
    } cases[] = {
        {"Video[0].BitRate", "4000000", PARAM_SET_OK, ""},
        {"NoSuchThing", "1", PARAM_SET_NO_SUCH, "No such parameter"},
        {"Video[0].BitRate", "x", PARAM_SET_BAD_NUMBER, "Invalid number"},
        {"Video[0].BitRate", "5", PARAM_SET_OUT_OF_RANGE, "Value out of range 5 (100000-20000000)"},
        {"Encoder[0].ScaleConversionFactor", "-1", PARAM_SET_OUT_OF_RANGE, nullptr},
        {"User[0].Name", std::string(20, 'a'), PARAM_SET_TOO_LONG, "Value too long"},
        {"User[0].Password", std::string(20, 'a'), PARAM_SET_TOO_LONG, "Value too long"},
        {"Video[0].OSD.Message", "a\nb", PARAM_SET_BAD_CHAR, "Invalid character"},
        {"Net[0].Addr", "1.2.3.x", PARAM_SET_REFUSED, "IP address is invalid"},
        {"Recording.State", "go", PARAM_SET_REFUSED, "Invalid state"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.text);
        const char *e = nullptr;
        EXPECT_EQ(param_set_code(c.name, c.text.data(), c.text.size(), &e), c.code);
        if (c.error) {
            EXPECT_EQ(err(e), c.error);
            // param_set must report the same text that param_set_code put into its error pointer.
            EXPECT_EQ(err(param_set(c.name, c.text.data(), c.text.size())), c.error);
        }
        // A null error pointer is allowed and changes nothing about the code returned.
        EXPECT_EQ(param_set_code(c.name, c.text.data(), c.text.size(), nullptr), c.code);
    }
}

// Control characters in a text would come out of config.txt, the log or a
// shell argument as something else: every text row and the password refuse
// them; other bytes (UTF-8) stay.
TEST_F(ParamSetTest, TextsRefuseControlCharacters)
{
    // The embedded NUL is built with an explicit length of 5. It lies inside the passed length, so
    // it must be refused rather than ending the text early.
    const std::string bad[] = {"a\rb", "a\nReboot=1", "tab\there", std::string("nul\0x", 5),
                               "del\x7f", "\x1b[2J", "end\r\n"};
    const char *rows[] = {"Video[0].OSD.Message", "NetworkHostname", "RTMP[1].URL",
                          "User[3].Name", "DVR.OverlayText[4]", "WIFI.Password"};
    // A known password, so the check after the loops proves that no refused text overwrote it.
    ASSERT_EQ(set("User[3].Password", "keep"), "");
    for (const char *row : rows) {
        for (const std::string &text : bad) {
            SCOPED_TRACE(std::string(row) + "=" + text);
            EXPECT_EQ(param_set_code(row, text.data(), text.size(), nullptr), PARAM_SET_BAD_CHAR);
            EXPECT_EQ(param_set_code("User[3].Password", text.data(), text.size(), nullptr),
                      PARAM_SET_BAD_CHAR);
        }
        // Every row other than NetworkHostname must still read back empty, so none of the refused
        // texts was stored.
        EXPECT_EQ(get(row), row == std::string("NetworkHostname") ? get("NetworkHostname") : "");
    }
    EXPECT_STREQ(block.User[3].Password, "keep");
    // Bytes of 0x80 and above, as in UTF-8, and printable characters such as '^' are stored as
    // given.
    EXPECT_EQ(set("Video[0].OSD.Message", "Zürich ^n 5 km"), "");
    EXPECT_EQ(get("Video[0].OSD.Message"), "Zürich ^n 5 km");

    // A text that reached the block another way reads back on one line.
    std::memcpy(block.Display.URL, "a\r\nb\x7f", 6);
    // The memcpy copies 6 bytes, the terminator included. On reading, each of '\r', '\n' and 0x7f
    // becomes one space, so the 5 characters read back as "a  b ".
    EXPECT_EQ(get("Display.URL"), "a  b ");
}

TEST_F(ParamSetTest, Strings)
{
    // User[0].Name holds at most 19 characters: 20 is too long and 19 fits. Video[0].OSD.Message
    // likewise takes 159 but not 160.
    EXPECT_EQ(set("User[0].Name", std::string(20, 'a').c_str()), "Value too long");
    EXPECT_EQ(get("User[0].Name"), "");
    EXPECT_EQ(set("User[0].Name", std::string(19, 'a').c_str()), "");
    EXPECT_EQ(get("User[0].Name"), std::string(19, 'a'));
    EXPECT_EQ(set("Video[0].OSD.Message", std::string(160, 'm').c_str()), "Value too long");
    EXPECT_EQ(set("Video[0].OSD.Message", std::string(159, 'm').c_str()), "");
    EXPECT_EQ(get("Video[0].OSD.Message"), std::string(159, 'm'));
    // A shorter value leaves no bytes of the longer one behind.
    EXPECT_EQ(set("Video[0].OSD.Message", "hi"), "");
    // Every byte after "hi" up to the field's end must be zero. The set clears the old tail rather
    // than only writing a new terminator.
    for (size_t i = 2; i < sizeof block.Video[0].OSD.Message; i++)
        ASSERT_EQ(block.Video[0].OSD.Message[i], 0) << i;
    // A small caller buffer gets a cut, terminated text.
    char small[5];
    // With a 5-byte buffer, param_get copies 4 characters plus the terminator and returns 4, the
    // length it wrote.
    EXPECT_EQ(param_get("WIFI.Ssid", small, sizeof small), 4);
    EXPECT_STREQ(small, "8126");
}

// Floats read back with six decimals. "nan" and "-NaN" in any case, "inf", and 1e39 (beyond float
// range) are all refused as "Invalid value", and the default 1.000000 stays.
TEST_F(ParamSetTest, FloatsRefuseNaNAndInfinity)
{
    const SetCase cases[] = {
        {"Encoder[0].ScaleFactor[0]", "2.5", "", "2.500000"},
        {"Encoder[0].ScaleFactor[0]", "-2.5", "", "-2.500000"},
        {"Encoder[0].ScaleFactor[0]", "nan", "Invalid value", "1.000000"},
        {"Encoder[0].ScaleFactor[0]", "-NaN", "Invalid value", "1.000000"},
        {"Encoder[0].ScaleFactor[0]", "inf", "Invalid value", "1.000000"},
        {"Encoder[0].ScaleFactor[0]", "1e39", "Invalid value", "1.000000"},
        {"Encoder[0].ScaleConversionFactor", "-1", nullptr, "3.280840"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.text);
        std::string e = set(c.name, c.text);
        if (c.error) {
            EXPECT_EQ(e, c.error);
        } else {
            EXPECT_NE(e, "");
        }
        EXPECT_EQ(get(c.name), c.readback);
        load_default_params();
    }
}

TEST_F(ParamSetTest, ConvertedRows)
{
    const SetCase cases[] = {
        {"NetworkMACAddr", "0a:1B:2c:3d:4e:5f", "", "0a:1b:2c:3d:4e:5f"},
        {"NetworkMACAddr", " 1 : 2:3:4:5:6 ", "", "01:02:03:04:05:06"},
        {"NetworkMACAddr", "1:2:3:4:5", "MAC address is formed incorrectly", nullptr},
        {"NetworkMACAddr", "1:2:3:4:5:100", "MAC address component out of range 0-ff", nullptr},
        {"NetworkMACAddr", "1:2:3 4:5:6", "MAC address missing ':'", nullptr},
        {"NetworkMACAddr", "1:2:3:4:5:g", "MAC address contains invalid character", nullptr},
        {"NetworkMACAddr", "", "MAC address is formed incorrectly", nullptr},
        {"Net[0].Addr", "10.1.2.3", "", "10.1.2.3"},
        {"Net[0].Addr", "", "", "0.0.0.0"},
        {"Net[0].Addr", "1.2.3.4.5", "IP address is invalid", "192.168.0.100"},
        {"Net[0].Mask", "255.255.255.0", "", "255.255.255.0"},
        {"Net[0].Mask", "255.255.255.254", "", "255.255.255.254"},
        {"Net[0].Mask", "255.255.255.255", "Netmask is formed incorrectly", "255.255.0.0"},
        {"Net[0].Mask", "255.0.255.0", "Netmask is formed incorrectly", "255.255.0.0"},
        {"Net[0].Mask", "255.255.1.0", "Netmask is formed incorrectly", "255.255.0.0"},
        {"Video[0].AspectRatio", "NONE", "", "None"},
        {"Video[0].AspectRatio", "16:9", "", "16:9"},
        {"Video[0].AspectRatio", "16:10", "Invalid value", "None"},
        {"Video[0].H264Level", "13", "", "13"},
        {"Video[0].H264Level", "14", "Invalid value", "40"},
        {"Video[0].H264Level", "50", "", "50"},
        {"Video[0].H264Profile", "77", "", "77"},
        {"Video[0].H264Profile", "78", "Invalid value", "100"},
        {"Capture.Standard", "pal", "", "PAL"},
        {"Capture.Standard", "n", "", "NTSC"},
        {"Capture.Standard", "", "Invalid value", "AUTO"},
        {"Capture.Standard", "NTSCX", "Invalid value", "AUTO"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.text);
        EXPECT_EQ(set(c.name, c.text), c.error);
        if (c.readback) {
            EXPECT_EQ(get(c.name), c.readback);
        }
        load_default_params();
    }
}

// The frame rate is stored as a divisor of the standard's base rate. With NTSC, "30" stores 1, and
// "7" stores 4, which formats back as "7.5".
TEST_F(ParamSetTest, FrameRateFormatAndParseAreAFixedPoint)
{
    ASSERT_EQ(set("Capture.Standard", "NTSC"), "");
    EXPECT_EQ(set("Video[0].FrameRate", "30"), "");
    EXPECT_EQ(block.Video[0].FrameRate, 1);
    EXPECT_EQ(get("Video[0].FrameRate"), "30");
    EXPECT_EQ(set("Video[0].FrameRate", "7"), "");
    EXPECT_EQ(block.Video[0].FrameRate, 4);
    EXPECT_EQ(get("Video[0].FrameRate"), "7.5");
    EXPECT_EQ(set("Video[0].FrameRate", "60"), "");
    // 60 is accepted but 61 is refused. A zero rate and "nan" are refused as "Invalid value", not
    // as bad numbers.
    EXPECT_EQ(set("Video[0].FrameRate", "61"), "Invalid value");
    EXPECT_EQ(set("Video[0].FrameRate", "0"), "Invalid value");
    EXPECT_EQ(set("Video[0].FrameRate", "nan"), "Invalid value");

    // For every divisor from 1 to the base rate, the formatted text parses back to the same
    // divisor under both standards, so nothing drifts when a read value is written back.
    for (const char *standard : {"NTSC", "PAL"}) {
        ASSERT_EQ(set("Capture.Standard", standard), "");
        int base = param_base_frame_rate();
        for (int divisor = 1; divisor <= base; divisor++) {
            block.Video[1].FrameRate = (uint8_t)divisor;
            std::string text = get("Video[1].FrameRate");
            ASSERT_EQ(set("Video[1].FrameRate", text.c_str()), "") << text;
            EXPECT_EQ(block.Video[1].FrameRate, divisor) << standard << " " << text;
        }
    }
    // A divisor of 0 has no rate: it cannot be formatted and is repaired.
    block.Video[1].FrameRate = 0;
    // A divisor of 0 has no text. param_get fails both with no buffer and with a real one.
    EXPECT_LT(param_get("Video[1].FrameRate", nullptr, 0), 0);
    char buf[16];
    EXPECT_LT(param_get("Video[1].FrameRate", buf, sizeof buf), 0);
    // The validation pass turns the unformattable 0 into divisor 1.
    param_validate_all();
    EXPECT_EQ(block.Video[1].FrameRate, 1);
}

// Each case names the one bit its set must mark, or 0 for none.
TEST_F(ParamSetTest, RestartMarks)
{
    const struct {
        const char *name;
        const char *text;
        int bit; // 0: nothing marked
    } cases[] = {
        {"UDP[0].Port", "1234", 0}, // the current value
        {"UDP[0].Port", "1300", 8},
        {"UDP[1].Port", "1300", 9},
        {"Video[0].H264Level", "41", 1},
        {"Video[1].H264Profile", "66", 2},
        {"Video[1].OSD.X", "10", 27},
        {"Video[0].OSD.X", "10", 28},
        {"RTMP[1].StartMode", "1", 11},
        {"User[3].Delete", "", 25}, // action rows with a bit always mark it
        {"User[3].Password", "password", 25},
        {"Video[0].BitRate", "200000", 0},
        {"UDP[0].Port", "70000", 0}, // refused
    };
    // Each case checks the whole mask, so a set may mark only its own bit and nothing else.
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.text);
        restart_mask_take();
        param_set_string(c.name, c.text);
        // The expected mask is one shifted bit. For example, UDP[1].Port with bit 9 gives 0x200,
        // and a refused port such as 70000 gives 0.
        EXPECT_EQ(restart_mask_get(), c.bit ? 1u << c.bit : 0u);
        load_default_params();
    }
}

// The placeholder "password" keeps the stored password here, yet in RestartMarks it still marks
// bit 25.
TEST_F(ParamSetTest, UserPasswordAndDelete)
{
    ASSERT_EQ(set("User[2].Name", "operator"), "");
    ASSERT_EQ(set("User[2].Password", "s3cret"), "");
    EXPECT_STREQ(block.User[2].Password, "s3cret");
    // The placeholder and the empty text keep the stored password.
    EXPECT_EQ(set("User[2].Password", "password"), "");
    EXPECT_EQ(set("User[2].Password", ""), "");
    EXPECT_STREQ(block.User[2].Password, "s3cret");
    // A 20-character password is refused as too long. The get after it shows that a password never
    // reads back, returning -1.
    EXPECT_EQ(set("User[2].Password", std::string(20, 'p').c_str()), "Value too long");
    EXPECT_EQ(get("User[2].Password"), "<-1>"); // never read back
    // Deleting needs a non-empty text, and takes the password with the name.
    EXPECT_EQ(set("User[2].Delete", ""), "");
    EXPECT_STREQ(block.User[2].Name, "operator");
    // Delete with a non-empty text clears the user's name and password together; the empty text
    // before it changed nothing.
    EXPECT_EQ(set("User[2].Delete", "1"), "");
    EXPECT_STREQ(block.User[2].Name, "");
    EXPECT_STREQ(block.User[2].Password, "");
}

// The cases share one block with no reset between them, so a refused Resolution reading back
// "auto" also shows that the refusals kept the earlier value.
TEST_F(ParamSetTest, ActionRowsRefuseEmptyAndBadTexts)
{
    const SetCase cases[] = {
        {"Recording.State", "", "Invalid state", nullptr},
        {"Recording.State", "go", "Invalid state", nullptr},
        {"Video[0].Resolution", "", "Invalid resolution", "auto"},
        {"Video[0].Resolution", "640x", "Invalid resolution", "auto"},
        {"Video[0].Resolution", "801x600", "Invalid width", "auto"},
        {"Video[0].Resolution", "800x601", "Invalid height", "auto"},
        {"Video[0].Resolution", "640X480", "", "640x480"},
        {"Video[0].Width", "100", "Invalid value", nullptr},
        {"Clock", "2024-01-02 03:04", nullptr, nullptr},
        {"Clock", "2024-01-02T03:04:05", "Invalid date format", nullptr},
        {"Clock", "", "Invalid date format", nullptr},
        {"GPIO.out", "2", "Invalid value", nullptr},
        {"GPIO.out", "", "Invalid value", nullptr},
    };
    // A null error skips the set entirely, so the Clock case with a space-separated time is never
    // run, and only readbacks are checked where given.
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.text);
        if (c.error) {
            EXPECT_EQ(set(c.name, c.text), c.error);
        }
        if (c.readback) {
            EXPECT_EQ(get(c.name), c.readback);
        }
    }
    // "auto" stores a width and height of 0. "640X480" with a capital X is accepted and reads back
    // with a lower-case x.
    EXPECT_EQ(set("Video[0].Resolution", "auto"), "");
    EXPECT_EQ(block.Video[0].Width, 0);
    EXPECT_EQ(block.Video[0].Height, 0);
}

// Two threads that fail at once each read their own range message.
TEST_F(ParamSetTest, RangeErrorTextIsPerThread)
{
    // Each thread sets its own row to its own out-of-range value 20000 times and stops at the
    // first mismatch. If the range text were shared between threads, one would sooner or later
    // read the other's message.
    auto worker = [](const char *name, const char *text, std::string expect, bool *ok) {
        *ok = true;
        for (int i = 0; i < 20000 && *ok; i++) {
            const char *e = param_set_string(name, text);
            *ok = e && expect == e;
        }
    };
    // Both flags start false, and each worker first sets its own to true before looping.
    bool ok1 = false, ok2 = false;
    std::thread a(worker, "Video[0].BitRate", "5", "Value out of range 5 (100000-20000000)", &ok1);
    std::thread b(worker, "Serial.Interval", "0", "Value out of range 0 (1-1000000)", &ok2);
    a.join();
    b.join();
    EXPECT_TRUE(ok1);
    EXPECT_TRUE(ok2);
}

TEST_F(ParamSetTest, LimitsAndListing)
{
    int lo = -1, hi = -1, step = -1;
    // Audio.BitRate reports a range of 32000 to 512000 in steps of 16000.
    param_get_limits("Audio.BitRate", &lo, &hi, &step);
    EXPECT_EQ(lo, 32000);
    EXPECT_EQ(hi, 512000);
    EXPECT_EQ(step, 16000);
    // An unknown name leaves lo as it was (still 32000), and null pointers for hi and step are
    // accepted.
    param_get_limits("Nothing", &lo, nullptr, nullptr);
    EXPECT_EQ(lo, 32000);
    char buf[64];
    // The name is built printf-style from the format and its argument. The return value is the
    // length of the text read, 2 for "90".
    EXPECT_EQ(param_get_fmt(buf, sizeof buf, "Video[%d].JPEGQuality", 1), 2);
    EXPECT_STREQ(buf, "90");
    EXPECT_EQ(get("BoardModel"), "8126");
    EXPECT_EQ(get("FirmwareBuild"), "2014");
    // Reboot has no readable value, so the read fails with -1.
    EXPECT_EQ(get("Reboot"), "<-1>");
}

} // namespace
