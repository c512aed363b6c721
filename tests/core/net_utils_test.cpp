// The network utilities through the host's command runner: what would run,
// with which arguments, what the access point's configuration says, and that
// hostile settings never reach a command or a configuration line.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/board.h"
#include "core/net_utils.h"
#include "core/params.h"
#include "core/log.h"
#include "platform/host.h"
#include "platform/storage.h"
#include "platform/usb_hub.h"
#include "tests/support/temp_root.h"

namespace {

// Returns the host command log entries from position start onward. std::min clamps start to the
// log size, so a start past the end gives an empty vector instead of an iterator out of range.
// Tests take start from host_command_log().size() just before the call under test.
std::vector<std::string> commands_since(size_t start)
{
    // auto deduces a non-reference type, so this is a copy of the log taken at this moment.
    auto log = host_command_log();
    return std::vector<std::string>(log.begin() + (long)std::min(start, log.size()), log.end());
}

// Checks for a whole entry that equals line exactly. A longer command that only contains line does
// not match.
bool has(const std::vector<std::string> &v, const std::string &line)
{
    return std::find(v.begin(), v.end(), line) != v.end();
}

std::string slurp(const std::string &path)
{
    // If the file is missing, the stream stays unopened and slurp returns an empty string. The
    // find checks below then read the text as absent, and the equality checks fail.
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Each test gets its own temporary root and a parameter block copied from the defaults. The
// fixture then sets the hostname, SSID, password, security 1, channel 6 and address 192.168.0.100.
// The expected commands and file contents below are built from exactly these values.
class NetUtils : public ::testing::Test {
protected:
    TempRoot root{"net"};
    ParamBlock p{};
    void SetUp() override
    {
        // wifi_ap_start writes hostapd.conf, udhcpd.conf, hosts and dnsd.conf, which the tests
        // read back from root/etc, so this directory must exist first.
        std::filesystem::create_directories(root.path() + "/etc");
        memcpy(&p, param_default_block(), sizeof p);
        strcpy(p.NetworkHostname, "cam1");
        strcpy(p.WIFI.Ssid, "field");
        strcpy(p.WIFI.Password, "secret99");
        p.WIFI.Security = 1;
        p.WIFI.Channel = 6;
        const uint8_t addr[4] = {192, 168, 0, 100};
        memcpy(p.Net[0].Addr, addr, 4);
        // Wi-Fi presence is switched on for each test and off again in TearDown, so it does not
        // leak into other suites.
        wifi_set_present(1);
    }
    void TearDown() override { wifi_set_present(0); }
};

// What the log says from position at on.
std::string log_since(uint32_t at)
{
    // The buffer is sized to the whole ring, then cut to the byte count that log_ring_copy
    // reports.
    std::string text(LOG_RING_SIZE, '\0');
    text.resize(log_ring_copy(at, text.data(), text.size()));
    return text;
}

} // namespace

TEST(NetUtilsText, HostNamesAndConfigurationText)
{
    for (const char *ok : {"cam1", "a", "cam-1.local", "ABCDEFGHIJKLMNOPQRS"})
        EXPECT_TRUE(net_hostname_ok(ok)) << ok;
    // The 19-letter name passes and the 20-letter one fails, which fixes the length limit at 19. A
    // leading hyphen, shell metacharacters, blanks, a newline and a slash are all refused.
    for (const char *bad : {"", "-n", "a;reboot", "a b", "a\nb", "$(x)", "ABCDEFGHIJKLMNOPQRST", "a/b"})
        EXPECT_FALSE(net_hostname_ok(bad)) << bad;
    EXPECT_TRUE(net_config_text_ok("", 10));
    EXPECT_TRUE(net_config_text_ok("my net #1", 10));
    EXPECT_FALSE(net_config_text_ok("a\nchannel=1", 20));
    EXPECT_FALSE(net_config_text_ok("-x", 10));
    EXPECT_FALSE(net_config_text_ok("tab\there", 10));
}

// The cases show the rule. If the own last octet lies in 1..99 (5, 99), the lease range becomes
// .102–.200. If it lies outside 1..99 (100, 255), the range is .1–.99.
TEST(NetUtilsText, LeaseRangeAvoidsTheOwnAddress)
{
    struct Case {
        uint8_t own[4];
        const char *start, *end;
    } cases[] = {
        {{192, 168, 0, 100}, "192.168.0.1", "192.168.0.99"},
        {{192, 168, 0, 5}, "192.168.0.102", "192.168.0.200"},
        {{10, 1, 2, 99}, "10.1.2.102", "10.1.2.200"},
        {{10, 1, 2, 255}, "10.1.2.1", "10.1.2.99"},
    };
    for (const auto &c : cases) {
        char s[20], e[20];
        wifi_lease_range(c.own, s, e, sizeof s);
        EXPECT_STREQ(s, c.start);
        EXPECT_STREQ(e, c.end);
    }
}

TEST_F(NetUtils, AccessPointWritesItsFilesAndStartsItsDaemons)
{
    size_t at = host_command_log().size();
    ASSERT_EQ(wifi_ap_start(&p), 0);
    auto cmds = commands_since(at);
    EXPECT_TRUE(has(cmds, "pidof hostapd"));
    EXPECT_TRUE(has(cmds, "/sbin/lsmod"));
    EXPECT_TRUE(has(cmds, "/bin/hostname cam1"));
    EXPECT_TRUE(has(cmds, "/usr/bin/hostapd /etc/hostapd.conf"));
    EXPECT_TRUE(has(cmds, "/usr/sbin/udhcpd"));
    EXPECT_TRUE(has(cmds, "/usr/sbin/dnsd"));
    std::string conf = slurp(root.path() + "/etc/hostapd.conf");
    // rfind(x, 0) == 0 checks that x is a prefix. Security 1 is written as wpa=2.
    EXPECT_EQ(conf.rfind("interface=wlan0\nssid=field\nwpa=2\nwpa_passphrase=secret99\nchannel=6\n", 0), 0u)
        << conf;
    // The first lease case applies here, because own .100 is outside 1..99.
    EXPECT_NE(slurp(root.path() + "/etc/udhcpd.conf").find("start   192.168.0.1\nend     192.168.0.99\n"),
              std::string::npos);
    EXPECT_EQ(slurp(root.path() + "/etc/hosts"), "192.168.0.100 cam1 cam1\n");
    EXPECT_EQ(slurp(root.path() + "/etc/dnsd.conf"), "cam1 192.168.0.100\n");
}

TEST_F(NetUtils, OpenNetworkCommentsTheWpaLinesAndForgetsThePassword)
{
    p.WIFI.Security = 0;
    ASSERT_EQ(wifi_ap_start(&p), 0);
    std::string conf = slurp(root.path() + "/etc/hostapd.conf");
    // With security 0, the two WPA lines keep their places but start with '#' in place of 'w', the
    // passphrase is emptied, and the block's Password is cleared too.
    EXPECT_NE(conf.find("#pa=2\n#pa_passphrase=\n"), std::string::npos) << conf;
    EXPECT_EQ(p.WIFI.Password[0], 0);
}

TEST_F(NetUtils, HostileSettingsNeverReachACommandOrAFile)
{
    const char *names[] = {"x;reboot", "x\nchannel=1", "-n", "a b"};
    for (const char *name : names) {
        memset(p.NetworkHostname, 0, sizeof p.NetworkHostname);
        // The memset before a copy bounded to one byte less keeps the name terminated even if a
        // case were too long.
        strncpy(p.NetworkHostname, name, sizeof p.NetworkHostname - 1);
        size_t at = host_command_log().size();
        EXPECT_EQ(wifi_ap_start(&p), -1) << name;
        for (const auto &c : commands_since(at))
            EXPECT_EQ(c.find(name), std::string::npos) << c;
        EXPECT_EQ(slurp(root.path() + "/etc/hosts").find(name), std::string::npos);
    }
    strcpy(p.NetworkHostname, "cam1");
    strcpy(p.WIFI.Ssid, "net\nwpa=0");
    EXPECT_EQ(wifi_ap_start(&p), -1);
    EXPECT_EQ(slurp(root.path() + "/etc/hostapd.conf").find("wpa=0"), std::string::npos);

    size_t at = host_command_log().size();
    // Only the absence of "passwd" in any command is checked. ntpd_restart's result is not
    // checked.
    strcpy(p.NetworkTimeServer, "-c/etc/passwd");
    ntpd_restart(&p);
    for (const auto &c : commands_since(at))
        EXPECT_EQ(c.find("passwd"), std::string::npos) << c;
}

TEST_F(NetUtils, TimeDaemonRestartsAndAnEmptyServerStopsIt)
{
    size_t at = host_command_log().size();
    strcpy(p.NetworkTimeServer, "pool.ntp.org");
    ntpd_restart(&p);
    ntpd_restart(&p);
    memset(p.NetworkTimeServer, 0, sizeof p.NetworkTimeServer);
    ntpd_restart(&p);
    auto cmds = commands_since(at);
    // Exactly four commands: a start, then a kill followed by a restart, then for the empty server
    // a kill with nothing started after it.
    ASSERT_EQ(cmds.size(), 4u);
    EXPECT_EQ(cmds[0], "/usr/sbin/ntpd -n -p pool.ntp.org");
    EXPECT_EQ(cmds[1].rfind("kill -TERM ", 0), 0u);
    EXPECT_EQ(cmds[2], "/usr/sbin/ntpd -n -p pool.ntp.org");
    EXPECT_EQ(cmds[3].rfind("kill -TERM ", 0), 0u) << "stopped, none started";
}

TEST_F(NetUtils, TelnetClockAndArchiveCommands)
{
    size_t at = host_command_log().size();
    telnet_set_enabled(1);
    telnet_set_enabled(0);
    int64_t before = host_time_offset_us();
    // set_system_time shifts the host's time offset. The offset is restored at the end of this
    // test so later tests see the normal clock, and the 5 s tolerance allows for the time between
    // the two calls.
    ASSERT_EQ(set_system_time(1700000000), 0);
    struct timeval tv;
    host_gettimeofday(&tv);
    EXPECT_NEAR((double)tv.tv_sec, 1700000000.0, 5.0);
    host_set_time_offset_us(before);
    auto cmds = commands_since(at);
    EXPECT_TRUE(has(cmds, "/usr/sbin/telnetd -l /bin/sh"));
    EXPECT_TRUE(has(cmds, "hwclock -w -f /dev/rtc1"));
    // Enabling and then disabling telnet gives one start and exactly one kill.
    EXPECT_EQ(std::count_if(cmds.begin(), cmds.end(), [](auto &c) { return c.rfind("kill -TERM", 0) == 0; }), 1);

    EXPECT_EQ(spawn_daemon("/bin/a", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14",
                           "15", "16", "17", "18", "19", "20", "21", (const char *)nullptr) > 0,
              true);
    auto last = host_command_log().back();
    // Of the 21 arguments, 18 reach the command line. The program, 18 arguments and the
    // terminating NULL make the 20 entries.
    EXPECT_EQ(last, "/bin/a 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18") << "at most 20 entries with NULL";
}

TEST_F(NetUtils, HubPowerRefusesWhatIsNotAHub)
{
    std::filesystem::create_directories(root.path() + "/dev/bus/usb/001");
    // In a USB device descriptor, byte 4 is the device class. Class 0 is not a hub, so the call
    // returns 1 and issues no command. A node that does not exist returns a negative value.
    uint8_t desc[18] = {18, 1, 0, 2, 0 /* class */};
    std::ofstream(root.path() + "/dev/bus/usb/001/002", std::ios::binary)
        .write(reinterpret_cast<const char *>(desc), sizeof desc);
    size_t at = host_command_log().size();
    EXPECT_EQ(usb_hub_port_power("/dev/bus/usb/001/002", 1, 1), 1);
    EXPECT_TRUE(commands_since(at).empty()) << "no request to a device that is not a hub";
    EXPECT_LT(usb_hub_port_power("/dev/bus/usb/001/009", 1, 1), 0);
}

TEST_F(NetUtils, HubPortPowerSwitchesTheDriveAndPrintsThePortStatus)
{
    ASSERT_EQ(storage_insert("ext"), 0); // on hub port 2
    struct Step {
        int port, on;
        bool drive;          // the external drive is there afterwards
        const char *printed; // in the log
    };
    const Step steps[] = {
        {2, 0, false, "Port  2 status: 0000  Power-Off\n"},
        {2, 1, true, "Port  2 status: 0503  High-Speed Power-On Enabled Connected\n"},
        {4, 1, true, "Port  4 status: 0100  Power-On\n"},
        {9, 1, true, "Error in ioctl (get port 9 status): Broken pipe\n"},
    };
    for (const Step &s : steps) {
        // The log head is recorded before each step, so log_since shows only what that step
        // printed.
        uint32_t at = log_ring_head();
        EXPECT_EQ(usb_hub_port_power(HOST_USB_HUB_NODE, s.port, s.on), 0);
        // The drive inserted on port 2 goes away when port 2 is powered off and comes back when it
        // is powered on. Port 4 and the failing port 9 leave it present.
        EXPECT_EQ(storage_device_exists("/dev/sdb1"), s.drive ? 1 : 0) << s.port << " " << s.on;
        EXPECT_NE(log_since(at).find(s.printed), std::string::npos) << log_since(at);
    }
    // A node whose descriptor says hub but that is no hub the host layer
    // knows: no transfer reaches it.
    std::filesystem::create_directories(root.path() + "/dev/bus/usb/001");
    // Class 9 marks a hub in the USB descriptor, yet the call returns 1 and fails while reading
    // the hub descriptor. The drive on the real hub stays present.
    uint8_t desc[18] = {18, 1, 0, 2, 9 /* class */};
    std::ofstream(root.path() + "/dev/bus/usb/001/003", std::ios::binary)
        .write(reinterpret_cast<const char *>(desc), sizeof desc);
    uint32_t at = log_ring_head();
    EXPECT_EQ(usb_hub_port_power("/dev/bus/usb/001/003", 2, 0), 1);
    EXPECT_NE(log_since(at).find("Error in ioctl (read hub descriptor)"), std::string::npos);
    EXPECT_EQ(storage_device_exists("/dev/sdb1"), 1);
}
