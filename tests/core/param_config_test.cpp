// config.txt: export, import and export give the same file; the line rules
// of import; hostile files change nothing they should not; a value never
// breaks its line; a file never runs a password or an action row, and the
// import says what it skipped.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/config_text.h"
#include "core/params.h"
#include "core/quit.h"
#include "platform/host.h"
#include "platform/host_file.h"

namespace {

class ParamConfigTest : public ::testing::Test {
protected:
    ParamBlock block;
    std::string root;
    void SetUp() override
    {
        char tmpl[] = "/tmp/r8126-config-XXXXXX";
        root = mkdtemp(tmpl);
        host_options.root = root;
        param_use_block(&block);
        load_default_params();
    }
    void TearDown() override
    {
        param_use_block(nullptr);
        std::filesystem::remove_all(root);
    }
    std::string read(const char *name)
    {
        std::ifstream in(root + name, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void write(const char *name, const std::string &text)
    {
        std::ofstream(root + name, std::ios::binary) << text;
    }
    std::string get(const char *name)
    {
        char buf[256];
        return param_get(name, buf, sizeof buf) < 0 ? "<none>" : buf;
    }
    // Imports text and returns the block bytes that changed, as "offset" list.
    int changed_bytes(const std::string &text)
    {
        ParamBlock before = block;
        write("/in.txt", text);
        EXPECT_EQ(load_config_file("/in.txt"), 0);
        int n = 0;
        for (size_t i = 0; i < sizeof block; i++)
            n += reinterpret_cast<uint8_t *>(&block)[i] != reinterpret_cast<uint8_t *>(&before)[i];
        return n;
    }
};

TEST_F(ParamConfigTest, ExportImportExportIsIdentical)
{
    const char *changes[][2] = {
        {"Video[0].OSD.Message", nullptr}, // 159 characters, below
        {"Display.OSD.Message", "%D %T = pipe=7"},
        {"Video[1].BitRate", "1500000"},
        {"Net[0].Addr", "10.20.30.40"},
        {"Capture.Hue", "-12"},
        {"Capture.Standard", "PAL"},
        {"Video[1].FrameRate", "12.5"},
        {"Encoder[0].ScaleFactor[1]", "-0.25"},
        {"User[1].Name", "viewer"},
        {"User[1].Permission", "1"},
    };
    std::string long_message(159, 'q');
    long_message[0] = 'L';
    for (auto &c : changes)
        ASSERT_EQ(param_set_string(c[0], c[1] ? c[1] : long_message.c_str()), nullptr) << c[0];

    ASSERT_EQ(write_config_file("/a.txt"), 0);
    std::string first = read("/a.txt");
    EXPECT_NE(first.find("Video[0].OSD.Message = " + long_message + "\r\n"), std::string::npos);
    EXPECT_EQ(first.find("NetworkMACAddr"), std::string::npos);
    EXPECT_EQ(first.find("DeveloperMode"), std::string::npos);
    EXPECT_EQ(first.find("Reboot"), std::string::npos);

    load_default_params();
    ASSERT_EQ(load_config_file("/a.txt"), 0);
    EXPECT_EQ(block.Video[0].OSD.Message, long_message);
    ASSERT_EQ(write_config_file("/b.txt"), 0);
    EXPECT_EQ(read("/b.txt"), first);
}

// The drive full half-way through an export: the file that was there stays
// whole, and the caller (the menu's "save settings") hears of the failure.
TEST_F(ParamConfigTest, AnExportThatCannotBeWrittenFailsAndKeepsTheOldFile)
{
    write("/config.txt", "Video[0].BitRate = 1\r\n");
    host_file_set_test_hook([](HostFileStep s) { return s == HOST_FILE_STEP_WRITE ? ENOSPC : 0; });
    int rc = write_config_file("/config.txt");
    host_file_set_test_hook(nullptr);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(read("/config.txt"), "Video[0].BitRate = 1\r\n");
    EXPECT_FALSE(std::filesystem::exists(root + "/config.txt.tmp"));
    EXPECT_EQ(write_config_file("/none/config.txt"), -1) << "a folder that is not there";
    ASSERT_EQ(write_config_file("/config.txt"), 0);
    EXPECT_NE(read("/config.txt").find("Video[0].BitRate = "), std::string::npos);
}

TEST_F(ParamConfigTest, LineRules)
{
    ASSERT_EQ(param_set_string("Recording.Filename", "old"), nullptr);
    std::string text =
        "Display.URL=abc\n"                  // no blanks around '='
        "Recording.Filename =\r\n"            // empty value: cleared, not inherited
        "# Video[0].GOPSize = 5\n"            // comment
        "1Video[0].GOPSize = 6\n"             // name must start with a letter
        "Video[0].GOPSize : 7\n"              // wrong separator
        "Video[0].GOPSize\n"                  // no separator
        "\n"
        "   Video[1].GOPSize   =   9   \r\n"  // blanks everywhere
        "Audio.Mute = 2";                     // last line without a line end
    write("/in.txt", text);
    ASSERT_EQ(load_config_file("/in.txt"), 0);
    EXPECT_EQ(get("Display.URL"), "abc");
    EXPECT_EQ(get("Recording.Filename"), "");
    EXPECT_EQ(get("Video[0].GOPSize"), "30");
    EXPECT_EQ(get("Video[1].GOPSize"), "9");
    EXPECT_EQ(get("Audio.Mute"), "2");
    EXPECT_EQ(load_config_file("/missing.txt"), -1);
    EXPECT_EQ(load_config_file(nullptr), -1);
}

TEST_F(ParamConfigTest, ScanLine)
{
    const struct {
        const char *line;
        int result;
        const char *name, *value;
        int fields;
    } cases[] = {
        {"a = b", 0, "a", "b", 3},
        {"  Name=Value  ", 0, "Name", "Value", 3},
        {"x =", 0, "x", "", 2},
        {"x", -1, "x", "", 1},
        {"", -1, "", "", 0},
        {"=5", -1, "", "", 0},
        {"9x = 1", -1, "9x", "1", 3},
    };
    for (const auto &c : cases) {
        ConfigLine l;
        EXPECT_EQ(config_text_scan_line(c.line, &l), c.result) << c.line;
        EXPECT_EQ(l.name, c.name) << c.line;
        EXPECT_EQ(l.value, c.value) << c.line;
        EXPECT_EQ(l.fields, c.fields) << c.line;
    }
    // A name longer than 40 characters is not a name.
    ConfigLine l;
    EXPECT_EQ(config_text_scan_line(std::string(41, 'a') + " = 1", &l), -1);
}

// Hostile files: long lines, NULs, huge numbers, NaN, missing '='.  Only the
// well-formed lines take effect.
TEST_F(ParamConfigTest, HostileFilesChangeNothingElse)
{
    // A line far past the limit whose tail would read as a setting if the
    // line were cut into pieces.
    std::string long_line = "Display.URL = " + std::string(600, 'x') + "Display.URL = evil";
    const struct {
        std::string text;
        int changed; // bytes of the block expected to change
    } cases[] = {
        {long_line + "\n", 0},
        {std::string("Display.URL = a\0b\n", 18), 0},
        {"Recording.Duration = 999999999999999999999999999\n", 0},
        {"Recording.Duration = -999999999999999999999999999\n", 0},
        {"Encoder[0].ScaleFactor[0] = nan\n", 0},
        {"Encoder[0].ScaleFactor[0] = -inf\n", 0},
        {"Video[0].BitRate 200000\n", 0},
        {"no equals sign here\n", 0},
        {std::string("\xff\xfe\x00\x01=\x02\n", 7), 0},
        {std::string(5000, '='), 0},
        {std::string(100000, '\n'), 0},
        {"NoSuchSetting = 1\n", 0},
        {"Video[0].OSD.Message = " + std::string(300, 'm') + "\n", 0},
        {"Audio.Mute = 3\n" + long_line + "\nAudio.Input = 1\n", 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        EXPECT_EQ(changed_bytes(c.text), c.changed);
        load_default_params();
    }
    EXPECT_EQ(get("Display.URL"), "");
}

// A text that reached the block without param_set (older firmware, a
// direct writer) with line breaks in it: the export still writes one line
// per setting, and importing the export plants nothing.
TEST_F(ParamConfigTest, ExportNeverBreaksALine)
{
    ASSERT_EQ(param_set_string("User[0].Name", "admin"), nullptr);
    ASSERT_EQ(param_set_string("User[0].Password", "right"), nullptr);
    const char planted[] = "hi\r\nUser[0].Password = pwned\r\nGuestPermission = 5\n\x7f";
    std::memcpy(block.Video[0].OSD.Message, planted, sizeof planted);
    std::memcpy(block.RTMP[0].URL, "rtmp://x/\ny = 1", 16);
    block.GuestPermission = 1;

    ASSERT_EQ(write_config_file("/out.txt"), 0);
    std::string text = read("/out.txt");
    int lines = 0, rows = 0;
    for (int row = 0; row < PARAM_COUNT; row++)
        rows += !param_is_action(row) && std::strcmp(param_name(row), "NetworkMACAddr") &&
                std::strcmp(param_name(row), "DeveloperMode");
    size_t start = 0;
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
        std::string line = text.substr(start, end - start);
        SCOPED_TRACE(line);
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos);
        size_t eq = line.find(" = ");
        ASSERT_NE(eq, std::string::npos);
        EXPECT_GE(param_find(line.substr(0, eq).c_str()), 0);
        lines++;
    }
    EXPECT_EQ(start, text.size());
    EXPECT_EQ(lines, rows);
    EXPECT_NE(text.find("Video[0].OSD.Message = hi  User[0].Password = pwned  GuestPermission = 5  \r\n"),
              std::string::npos);

    ASSERT_EQ(load_config_file("/out.txt"), 0);
    EXPECT_STREQ(block.User[0].Password, "right");
    EXPECT_EQ(block.GuestPermission, 1u);
}

// A file may set stored settings, users and levels included, but never a
// password, a deletion or an action; the report names every line not taken.
TEST_F(ParamConfigTest, ImportNeverRunsPasswordsOrActions)
{
    ASSERT_EQ(param_set_string("User[0].Name", "admin"), nullptr);
    ASSERT_EQ(param_set_string("User[0].Password", "right"), nullptr);
    ASSERT_EQ(param_set_string("User[1].Name", "ops"), nullptr);
    ASSERT_EQ(param_set_string("User[1].Permission", "3"), nullptr);
    block.GuestPermission = 1;
    quit_reset();
    const std::string file =
        "# rescue\r\n"
        "\r\n"
        "User[0].Password = pwned\r\n"            // 3
        "user[1].delete = 1\r\n"                  // 4
        "Reboot = 1\r\n"                          // 5
        "Recording.State = start\r\n"             // 6
        "SerialNumber = 4242\r\n"                 // 7
        "Clock = 2030-01-01 00:00:00\r\n"         // 8
        "Video[0].GOPSize = 12\r\n"               // 9
        "Video[0].OSD.Message = ok\r\n"           // 10
        "User[1].Permission = 4\r\n"              // 11
        "Video[0].BitRate = fast\r\n"             // 12
        "NoSuchRow = 1\r\n"                       // 13
        "no separator\r\n";                       // 14
    write("/rescue.txt", file);
    ConfigImportReport report;
    ASSERT_EQ(load_config_file_report("/rescue.txt", &report), 0);
    EXPECT_STREQ(block.User[0].Password, "right");
    EXPECT_STREQ(block.User[1].Name, "ops");
    EXPECT_EQ(get_quit_code(), 0);
    EXPECT_EQ(block.Video[0].GOPSize, 12);
    EXPECT_STREQ(block.Video[0].OSD.Message, "ok");
    EXPECT_EQ(block.User[1].Permission, 4u);
    EXPECT_EQ(block.Video[0].BitRate, 3500000u);
    EXPECT_EQ(report.applied, 3);
    EXPECT_EQ(report.refused, 1);
    EXPECT_EQ(report.skipped, 8);
    EXPECT_STREQ(report.text,
                 "line 3: User[0].Password; line 4: user[1].delete; line 5: Reboot; "
                 "line 6: Recording.State; line 7: SerialNumber; line 8: Clock; "
                 "line 12: Video[0].BitRate; line 13: NoSuchRow; line 14: no");

    // Many skipped lines: the text ends in "..." and stays terminated.
    std::string many;
    for (int i = 0; i < 200; i++)
        many += "User[" + std::to_string(i % 10) + "].Password = x\n";
    write("/many.txt", many);
    ASSERT_EQ(load_config_file_report("/many.txt", &report), 0);
    EXPECT_EQ(report.skipped, 200);
    std::string t(report.text);
    EXPECT_LT(t.size(), sizeof report.text);
    EXPECT_EQ(t.substr(t.size() - 3), "...");
    EXPECT_STREQ(block.User[0].Password, "right");
}

// The users rule holds right after an import: a file that takes the last
// administrator's level away opens the appliance to guests, as at start-up.
TEST_F(ParamConfigTest, ImportKeepsTheAdministratorRule)
{
    ASSERT_EQ(param_set_string("User[0].Name", "admin"), nullptr);
    ASSERT_EQ(param_set_string("User[0].Permission", "5"), nullptr);
    block.GuestPermission = 0;
    write("/users.txt", "User[0].Permission = 2\n");
    ASSERT_EQ(load_config_file("/users.txt"), 0);
    EXPECT_EQ(block.User[0].Permission, 2u);
    EXPECT_EQ(block.GuestPermission, 5u);
}

} // namespace
