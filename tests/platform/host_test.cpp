// The host frame: option parsing, root paths, port offset, the command
// runner (never acting on the machine) and the clock offset.

#include <gtest/gtest.h>
#include <sys/time.h>

#include <cstdio>
#include <functional>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/host.h"
#include "tests/support/temp_root.h"

namespace {
// Builds argv with a program name in front. host_options is reset before each parse so settings
// from the previous call do not carry over. The static prog string and the by-value args stay
// alive for the whole call, which keeps the char pointers valid.
int parse(std::vector<std::string> args)
{
    std::vector<char *> argv;
    static std::string prog = "r8126";
    argv.push_back(prog.data());
    for (auto &a : args)
        argv.push_back(a.data());
    host_options = HostOptions();
    // 0 means parsed, -1 means refused, and 1 means help was printed.
    return host_parse_args((int)argv.size(), argv.data());
}
} // namespace

TEST(Host, Options)
{
    EXPECT_EQ(parse({"--root", "/tmp/x", "--port-offset", "20000", "--standard", "pal"}), 0);
    EXPECT_EQ(host_options.root, "/tmp/x");
    EXPECT_EQ(host_options.port_offset, 20000);
    // "pal" is stored as 1.
    EXPECT_EQ(host_options.standard, 1);
    // Options are accepted both as "--opt value" and as "--opt=value", and that includes --set.
    EXPECT_EQ(parse({"--root=/r", "--port-offset=5", "--set", "alsa=hw:0", "--set=alsa=hw:1"}), 0);
    EXPECT_EQ(host_options.root, "/r");
    EXPECT_STREQ(host_option("alsa"), "hw:1") << "the last one given wins";
    // Keys must match in full, so the prefix "als" finds nothing.
    EXPECT_EQ(host_option("als"), nullptr);

    // A negative, non-numeric or overflowing port offset, an unknown standard, a --set with no
    // '=', and an unknown switch each return -1.
    for (auto bad : std::vector<std::vector<std::string>>{
             {"--port-offset", "-1"}, {"--port-offset", "12x"}, {"--port-offset", "99999999999"},
             {"--standard", "secam"}, {"--set", "novalue"}, {"--bogus"}})
        EXPECT_EQ(parse(bad), -1) << bad[0];
    // --help writes to stdout, which is captured here so its text can be searched.
    testing::internal::CaptureStdout();
    EXPECT_EQ(parse({"--help"}), 1);
    std::string help = testing::internal::GetCapturedStdout();
    for (const char *opt : {"--root", "--port-offset", "--standard", "--realtime", "--set",
                            "alsa-device=", "sound-wav=", "display=", "display-png=", "keypad=", "pic="})
        EXPECT_NE(help.find(opt), std::string::npos) << opt;
    // The switches only tests use are named, apart from the options a user sets.
    size_t hooks = help.find("test hooks");
    // Each test hook is listed after the "test hooks" heading, not among the user options.
    ASSERT_NE(hooks, std::string::npos);
    for (const char *hook : {"inject.thread_fail=", "inject.rtsp_nonce_seconds=", "fw_kill_step="})
        EXPECT_GT(help.find(hook), hooks) << hook;
}

TEST(Host, PathsAndPorts)
{
    // The port offset of 20000 maps port 554 to 20554.
    parse({"--port-offset", "20000"});
    host_options.root = "/tmp/root1";
    // Absolute paths get the root in front: /dev/mtd0 becomes /tmp/root1/dev/mtd0.
    EXPECT_EQ(host_path("/dev/mtd0"), "/tmp/root1/dev/mtd0");
    EXPECT_EQ(host_path("relative/x"), "relative/x");
    EXPECT_EQ(host_path("/tmp/root1/media/int"), "/tmp/root1/media/int") << "already under the root";
    // A string prefix is not enough: /tmp/root10 starts with "/tmp/root1" but is not inside that
    // folder, so it is prefixed.
    EXPECT_EQ(host_path("/tmp/root10/x"), "/tmp/root1/tmp/root10/x") << "a sibling is not the root";
    EXPECT_EQ(host_port(554), 20554);
}

TEST(Host, CommandRunnerRecordsAndNeverActs)
{
    // A command with no registered handler is logged, joined by spaces, and returns 0.
    EXPECT_EQ(host_run({"reboot"}), 0);
    EXPECT_EQ(host_run({"hwclock", "-w"}), 0);
    auto log = host_command_log();
    // The log may hold entries from earlier tests, so only its last two entries are checked.
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2], "reboot");
    EXPECT_EQ(log.back(), "hwclock -w");
    // The handler gets the full argv and an optional output string; it returns 0 for three
    // arguments and 32 otherwise.
    host_register_command("mount", [](const std::vector<std::string> &argv, std::string *out) {
        if (out)
            *out = "mount: " + argv.back() + "\n";
        return argv.size() == 3 ? 0 : 32;
    });
    std::string out;
    // Called as /bin/mount, it still reaches the handler registered as "mount".
    EXPECT_EQ(host_run({"/bin/mount", "/dev/sda1", "/media/int"}, &out), 0);
    EXPECT_EQ(out, "mount: /media/int\n");
    EXPECT_EQ(host_run({"mount", "-a"}), 32);
    // An empty argv is refused with -1.
    EXPECT_EQ(host_run({}), -1);
}

TEST(Host, ClockOffsetMovesOnlyOurClock)
{
    struct timeval real, ours;
    // An offset of -3600 s in microseconds puts our clock one hour behind the system clock.
    host_set_time_offset_us(-3600LL * 1000000);
    gettimeofday(&real, nullptr);
    host_gettimeofday(&ours);
    long diff = (long)(real.tv_sec - ours.tv_sec);
    // 3600 plus or minus 1 allows for a second boundary falling between the two reads.
    EXPECT_GE(diff, 3599);
    EXPECT_LE(diff, 3601);
    host_set_time_offset_us(0);
    // With no offset, host_time agrees with time() to within a second.
    EXPECT_LE(labs(host_time() - (long)time(nullptr)), 1);
    EXPECT_EQ(host_exit_status(1), 0);
    EXPECT_EQ(host_exit_status(2), 2);
    EXPECT_EQ(host_exit_status(3), 3);
}

TEST(Host, DevGenerationMovesOnlyWhenTheFolderChanges)
{
    TempRoot root("devgen");
    std::string dev = root.path() + "/dev";
    // The dev folder does not exist yet, so each call returns a new nonzero value.
    uint64_t a = host_dev_generation(), b = host_dev_generation();
    EXPECT_NE(a, 0u);
    EXPECT_NE(a, b) << "without a folder to watch every call is new";
    std::filesystem::create_directories(dev);
    // The first call after the folder appears starts the watch; the value after that is the quiet
    // baseline.
    host_dev_generation(); // the watch starts
    uint64_t quiet = host_dev_generation();
    EXPECT_EQ(host_dev_generation(), quiet) << "nothing happened";
    // Each kind of change is seen by the next call, with no wait.
    struct Step {
        const char *what;
        std::function<void()> act;
    } steps[] = {
        {"create", [&] { std::ofstream(dev + "/gpio") << "26 0\n"; }},
        {"rewrite", [&] { std::ofstream(dev + "/gpio") << "26 1\n"; }},
        {"append", [&] { std::ofstream(dev + "/event0", std::ios::app) << "x"; }},
        {"rename over", [&] {
             std::ofstream(dev + "/gpio.new") << "27 0\n";
             std::filesystem::rename(dev + "/gpio.new", dev + "/gpio");
         }},
        {"remove", [&] { std::filesystem::remove(dev + "/gpio"); }},
    };
    // For each change, the next call moves the value, and two calls after it agree again.
    for (auto &s : steps) {
        uint64_t before = host_dev_generation();
        s.act();
        EXPECT_NE(host_dev_generation(), before) << s.what;
        uint64_t after = host_dev_generation();
        EXPECT_EQ(host_dev_generation(), after) << s.what;
    }
    // The folder removed and made again, and another root, are seen too.
    std::filesystem::remove_all(dev);
    // Once the folder is removed, calls change each time, as they did before it existed.
    uint64_t gone = host_dev_generation();
    EXPECT_NE(host_dev_generation(), gone);
    std::filesystem::create_directories(dev);
    // The watch starts again on the recreated folder.
    host_dev_generation();
    uint64_t back = host_dev_generation();
    std::ofstream(dev + "/gpio") << "1 0\n";
    EXPECT_NE(host_dev_generation(), back);
    {
        // While a second TempRoot exists, a write into its dev folder moves the generation.
        TempRoot other("devgen2");
        std::filesystem::create_directories(other.path() + "/dev");
        uint64_t mine = host_dev_generation();
        std::ofstream(other.path() + "/dev/gpio") << "1 0\n";
        EXPECT_NE(host_dev_generation(), mine);
    }
    host_options.root = root.path();
}
