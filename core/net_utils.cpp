// Process, network and clock utilities: see net_utils.h.

#include "core/net_utils.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/board.h"
#include "core/log.h"
#include "core/param_block.h"
#include "core/listeners.h"
#include "platform/host.h"
#include "platform/host_file.h"
#include "platform/usb_hub.h"


namespace {

// With the path counted, collect_args keeps at most 19 strings, so an argument vector with its
// closing NULL never exceeds 20 entries; any further arguments are dropped without a message.
constexpr int kMaxArgv = 20;

// Guards next_pid, the two daemon pid slots and finished; run_argv takes it only after host_run
// has returned, so no command runs while it is held.
std::mutex proc_lock;
int next_pid = 30000;          // pids of the programs the runner stands in for
int ntpd_pid = -1;
int telnetd_pid = -1;
// Set by wifi_set_present; while it is 0, wifi_ap_start returns 0 without touching anything.
std::atomic<int> wifi_present{0};

// One finished run_program call: the pid handed out for it and the status host_run returned.
struct Ran {
    int pid;
    int status;
};
std::vector<Ran> finished; // run_program results not yet waited for

// init_network calls every restart listener before starting the access point; Wi-Fi listeners hear
// hostapd_running's answer on each call and 1 after wifi_ap_start succeeds.
ListenerSet<void (*)(void)> restart_listeners;
ListenerSet<void (*)(int)> wifi_listeners;

void wifi_status_notify(int on)
{
    wifi_listeners.each([on](void (*fn)(int)) { fn(on); });
}

// wlan_lock guards the three values below: the last address text, the monotonic time it was read,
// and whether any read has happened.
std::mutex wlan_lock;
char wlan_address[16] = "0.0.0.0";
struct timespec wlan_read{};
bool wlan_cached = false;

std::vector<std::string> collect_args(const char *path, va_list ap)
{
    std::vector<std::string> argv;
    argv.emplace_back(path);
    while (const char *a = va_arg(ap, const char *)) {
        // Example: after the path, size is 1; names are added until size is 19, where 19 + 1 >= 20
        // stops the loop.
        if (argv.size() + 1 >= kMaxArgv)
            break;
        argv.emplace_back(a);
    }
    return argv;
}

void print_cmd(const std::vector<std::string> &argv)
{
    std::string line = "cmd: " + argv[0];
    for (size_t i = 1; i < argv.size(); i++)
        line += " " + argv[i];
    log_printf("%s\n", line.c_str());
}

int run_argv(const std::vector<std::string> &argv, bool daemon)
{
    print_cmd(argv);
    int status = host_run(argv);
    std::lock_guard<std::mutex> g(proc_lock);
    // The pid is a counter starting at 30000 and is taken even when the run failed; wait_child
    // finds the status by this number.
    int pid = next_pid++;
    if (!daemon) {
        // Only non-daemon runs keep a status; when a 65th is added the oldest is dropped, and
        // wait_child on that pid then returns 0.
        finished.push_back({pid, status});
        if (finished.size() > 64)
            finished.erase(finished.begin());
    }
    return pid;
}

// Stops a daemon the runner stood in for.
void stop_daemon(int *pid, bool wait)
{
    int p;
    {
        // The slot is cleared under the lock before the kill, so a second stop in another thread
        // sees -1 and does not signal the same pid again.
        std::lock_guard<std::mutex> g(proc_lock);
        p = *pid;
        *pid = -1;
    }
    if (p <= 0)
        return;
    host_run({"kill", "-TERM", std::to_string(p)});
    // A daemon has no record in finished, so wait_child returns 0 at once.
    if (wait)
        wait_child(p);
}

bool write_root_file(const char *board_path, const std::string &text)
{
    // host_file_replace reports failure as a negative errno value; flipping the sign lets perror
    // print the matching text after the board path.
    int rc = host_file_replace(host_path(board_path), {host_bytes(text)});
    if (rc != 0) {
        errno = -rc;
        perror(board_path);
        return false;
    }
    return true;
}

std::string fmt(const char *f, ...)
{
    char buf[2048];
    va_list ap;
    va_start(ap, f);
    // Output past 2047 characters is cut off; the result is always terminated.
    vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

// A bounded copy of a settings text.
std::string field(const char *text, size_t max)
{
    // A full settings field has no terminator; strnlen stops at max so the copy never reads past
    // the field.
    size_t n = strnlen(text, max);
    return std::string(text, n);
}

std::string dotted(const uint8_t a[4]) { return fmt("%u.%u.%u.%u", a[0], a[1], a[2], a[3]); }

} // namespace

int spawn_daemon(const char *path, ...)
{
    va_list ap;
    va_start(ap, path);
    std::vector<std::string> argv = collect_args(path, ap);
    va_end(ap);
    return run_argv(argv, true);
}

int run_program(const char *path, ...)
{
    va_list ap;
    va_start(ap, path);
    std::vector<std::string> argv = collect_args(path, ap);
    va_end(ap);
    return run_argv(argv, false);
}

int wait_child(int pid)
{
    // Non-positive pids, including the -1 of a stopped daemon slot, return -1 without taking the
    // lock.
    if (pid <= 0)
        return -1;
    std::lock_guard<std::mutex> g(proc_lock);
    for (size_t i = 0; i < finished.size(); i++)
        if (finished[i].pid == pid) {
            int status = finished[i].status;
            // The record is removed, so each status is reported once; a second wait on the same
            // pid returns 0.
            finished.erase(finished.begin() + (long)i);
            return status << 8; // as waitpid reports a normal exit
        }
    return 0; // a daemon that ended on SIGTERM
}

void close_extra_fds(void)
{
    // If close_range fails, each descriptor from 3 to 255 is closed one by one, errors ignored.
    if (close_range(3, 255, 0) != 0)
        for (int fd = 3; fd <= 255; fd++)
            close(fd);
}

void ntpd_restart(ParamBlock *params)
{
    // Stopping comes first, so ntpd_stop (null params), an empty server or a refused name all
    // leave no time daemon running.
    stop_daemon(&ntpd_pid, true);
    if (!params)
        return;
    char server[sizeof params->NetworkTimeServer + 1];
    // The field is read byte by byte with relaxed atomic loads; the terminator is added after,
    // since a full field has none.
    for (size_t i = 0; i < sizeof params->NetworkTimeServer; i++)
        server[i] = __atomic_load_n(&params->NetworkTimeServer[i], __ATOMIC_RELAXED);
    server[sizeof params->NetworkTimeServer] = 0;
    if (server[0] == 0)
        return;
    // A server name is one word that no program may take for an option.
    if (!net_config_text_ok(server, sizeof server) || strchr(server, ' ')) {
        log_printf("%s: refusing time server \"%s\"\n", __func__, server);
        return;
    }
    int pid = run_program("/usr/sbin/ntpd", "-n", "-p", server, (const char *)nullptr);
    // The pid is stored under proc_lock because stop_daemon reads and clears the slot under it.
    std::lock_guard<std::mutex> g(proc_lock);
    ntpd_pid = pid;
}

void ntpd_stop(void) { ntpd_restart(nullptr); }

int hostapd_running(void)
{
    std::string out;
    host_run({"pidof", "hostapd"}, &out);
    // Any digit in pidof's output counts as running; empty output counts as not running.
    int running = out.find_first_of("0123456789") != std::string::npos;
    wifi_status_notify(running);
    return running;
}

const char *get_wlan0_address(void)
{
    // A per-thread copy keeps the returned text intact after wlan_lock is released, until the same
    // thread calls again.
    thread_local char copy[16];
    std::lock_guard<std::mutex> g(wlan_lock);
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The address is re-read once tv_sec has advanced by more than 5: a read at 10.9 s is served
    // from the cache until tv_sec reaches 16.
    if (!wlan_cached || now.tv_sec - wlan_read.tv_sec > 5) {
        wlan_cached = true;
        wlan_read = now;
        snprintf(wlan_address, sizeof wlan_address, "0.0.0.0");
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s >= 0) {
            struct ifreq ifr;
            memset(&ifr, 0, sizeof ifr);
            snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "wlan0");
            ifr.ifr_addr.sa_family = AF_INET;
            if (ioctl(s, SIOCGIFADDR, &ifr) == 0) {
                struct sockaddr_in sin;
                memcpy(&sin, &ifr.ifr_addr, sizeof sin);
                inet_ntop(AF_INET, &sin.sin_addr, wlan_address, sizeof wlan_address);
            } else {
                perror("SIOCGIFADDR");
            }
            close(s);
        }
    }
    memcpy(copy, wlan_address, sizeof copy);
    return copy;
}

bool net_hostname_ok(const char *name)
{
    // Counting stops at 20, so n of 20 means at least 20 characters, refused by n > 19.
    size_t n = strnlen(name, 20);
    if (n == 0 || n > 19 || name[0] == '-')
        return false;
    for (size_t i = 0; i < n; i++) {
        char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
            return false;
    }
    return true;
}

bool net_config_text_ok(const char *text, size_t max)
{
    size_t n = strnlen(text, max);
    if (n > 0 && text[0] == '-')
        return false;
    for (size_t i = 0; i < n; i++)
        if ((unsigned char)text[i] < 0x20 || text[i] == 0x7f)
            return false;
    return true;
}

void wifi_lease_range(const uint8_t own[4], char *start, char *end, size_t size)
{
    if (own[3] <= 99) {
        snprintf(start, size, "%u.%u.%u.102", own[0], own[1], own[2]);
        snprintf(end, size, "%u.%u.%u.200", own[0], own[1], own[2]);
    } else {
        snprintf(start, size, "%u.%u.%u.1", own[0], own[1], own[2]);
        snprintf(end, size, "%u.%u.%u.99", own[0], own[1], own[2]);
    }
}

std::string wifi_hostapd_conf(const ParamBlock *p, bool rtl_driver)
{
    bool wpa = p->WIFI.Security == 1;
    // Mark "w" yields "wpa=2" and "wpa_passphrase=..."; "#" turns both into comment lines. Only
    // Security 1 enables them.
    const char *mark = wpa ? "w" : "#";
    return fmt("interface=%s\n%sssid=%s\n%spa=%d\n%spa_passphrase=%s\nchannel=%d\n#channel=1\n"
               "ap_max_inactivity=36000\nrsn_pairwise=CCMP\nauth_algs=1\nwpa_key_mgmt=WPA-PSK\nhw_mode=g\n"
               "#ctrl_interface=/var/run/hostapd\n#ieee80211n=1\n#ht_capab=[SHORT-GI-20]\n#wmm_enabled=1\n",
               "wlan0", rtl_driver ? "driver=rtl871xdrv\nieee80211n=1\n" : "",
               field(p->WIFI.Ssid, sizeof p->WIFI.Ssid).c_str(), mark, 2, mark,
               field(p->WIFI.Password, sizeof p->WIFI.Password).c_str(), (int)p->WIFI.Channel);
}

void wifi_set_present(int present) { wifi_present.store(present); }

int wifi_ap_start(ParamBlock *p)
{
    if (!wifi_present.load())
        return 0;
    if (hostapd_running()) {
        for (const char *prog : {"hostapd", "udhcpd", "ping", "dnsd"})
            host_run({"killall", prog});
    }
    std::string mods;
    host_run({"/sbin/lsmod"}, &mods);
    // The rtl driver is chosen when a line of lsmod output begins with "r8188eu ", either the
    // first line or one after a newline.
    bool rtl = mods.rfind("r8188eu ", 0) == 0 || mods.find("\nr8188eu ") != std::string::npos;
    // With Security 0 the passphrase is cleared in the settings block itself, not only in the
    // file.
    if (p->WIFI.Security == 0)
        memset(p->WIFI.Password, 0, sizeof p->WIFI.Password);

    std::string host = field(p->NetworkHostname, sizeof p->NetworkHostname);
    // The host name and the Wi-Fi texts are checked before any file is written, so a refusal
    // leaves the previous files in place.
    if (!net_hostname_ok(host.c_str())) {
        log_printf("%s: refusing host name \"%s\"\n", __func__, host.c_str());
        return -1;
    }
    if (!net_config_text_ok(p->WIFI.Ssid, sizeof p->WIFI.Ssid) ||
        !net_config_text_ok(p->WIFI.Password, sizeof p->WIFI.Password)) {
        log_printf("%s: refusing the Wi-Fi name or passphrase\n", __func__);
        return -1;
    }
    std::string own = dotted(p->Net[0].Addr);
    char start[20], end[20];
    wifi_lease_range(p->Net[0].Addr, start, end, sizeof start);
    bool ok = write_root_file("/etc/hostapd.conf", wifi_hostapd_conf(p, rtl));
    // Each write sits left of "&& ok", so every file is attempted even after a failure; any
    // failure returns -1 before a daemon starts.
    ok = write_root_file("/etc/udhcpd.conf",
                         fmt("start   %s\nend     %s\nmax_leases 10\ninterface  %s\nopt subnet 255.255.255.0\n"
                             "opt router %s\nopt lease  864000\nopt dns    %s",
                             start, end, "wlan0", own.c_str(), own.c_str())) && ok;
    ok = write_root_file("/etc/dnsd.conf", fmt("%s %s\n", host.c_str(), own.c_str())) && ok;
    ok = write_root_file("/etc/hosts", fmt("%s %s %s\n", own.c_str(), host.c_str(), host.c_str())) && ok;
    if (!ok)
        return -1;
    run_program("/bin/hostname", host.c_str(), (const char *)nullptr);

    spawn_daemon("/usr/bin/hostapd", "/etc/hostapd.conf", (const char *)nullptr);
    usleep(100000);
    spawn_daemon("/usr/sbin/udhcpd", (const char *)nullptr);
    usleep(100000);
    spawn_daemon("/usr/sbin/dnsd", (const char *)nullptr);
    if (p->WIFI.Ping == 1 && access(host_path("/usr/ping_").c_str(), F_OK) == 0) {
        // The pings go to the first ten addresses of the lease range: own .1 gives .102 through
        // .111.
        uint8_t first = p->Net[0].Addr[3] <= 99 ? 102 : 1;
        for (int i = 0; i < 10; i++) {
            usleep(100000);
            std::string addr = fmt("%u.%u.%u.%u", p->Net[0].Addr[0], p->Net[0].Addr[1], p->Net[0].Addr[2],
                                   (unsigned)(first + i));
            spawn_daemon("ping", "-q", addr.c_str(), (const char *)nullptr);
        }
    }
    wifi_status_notify(1);
    return 0;
}

int net_restart_listen(void (*fn)(void)) { return restart_listeners.add(fn); }

void net_restart_unlisten(void (*fn)(void)) { restart_listeners.remove(fn); }

int wifi_status_listen(void (*fn)(int on)) { return wifi_listeners.add(fn); }

void wifi_status_unlisten(void (*fn)(int on)) { wifi_listeners.remove(fn); }

void init_network(ParamBlock *params)
{
    log_printf("%s: start\n", "init_network");
    // The web server rebuilds its listener; the wait does not hold its lock.
    restart_listeners.each([](void (*fn)(void)) { fn(); });
    // Its result is ignored; the UDP log and the time daemon are set up even when the access point
    // was refused.
    wifi_ap_start(params);
    log_udp_close();
    uint32_t addr;
    // The log target is four raw bytes; a zero value leaves UDP logging closed after the close
    // above.
    memcpy(&addr, params->LogUDPAddr, sizeof addr);
    if (addr != 0)
        log_udp_connect(addr, 0);
    ntpd_restart(params);
}

int install_wifi_archive(const char *directory)
{
    // The directory is checked like a configuration text: no leading '-' and no control characters
    // within 256 bytes.
    if (directory == nullptr || !net_config_text_ok(directory, 256))
        return -1;
    std::error_code ec;
    // The old /Wifi tree is removed first, errors ignored through ec.
    std::filesystem::remove_all(host_path("/Wifi"), ec);
    std::string archive = std::string(directory) + "/wifi_archive.tar";
    if (run_program("/bin/tar", "xf", archive.c_str(), "-C", "/", (const char *)nullptr) < 0)
        return -1;
    run_program("/Wifi/wifi_configure.sh", (const char *)nullptr);
    // Marking Wi-Fi present makes the wifi_ap_start inside init_network actually start the access
    // point.
    wifi_set_present(1);
    init_network(&board.params);
    return 0;
}

int set_system_time(time_t seconds)
{
    struct timeval tv = {seconds, 0};
    if (host_settimeofday(&tv) != 0)
        return -1;
    // After the system clock is set, hwclock -w copies it to /dev/rtc1; the hwclock result is not
    // checked.
    run_program("hwclock", "-w", "-f", "/dev/rtc1", (const char *)nullptr);
    return 0;
}

int set_system_tm(struct tm *tm)
{
    // mktime reads tm as local time and may normalise its fields in place; a time it cannot
    // represent is refused.
    time_t wanted = mktime(tm);
    if (wanted == (time_t)-1)
        return -1;
    return set_system_time(wanted);
}

void telnet_set_enabled(int enable)
{
    // Stopped without waiting; any value other than 1 leaves telnetd off.
    stop_daemon(&telnetd_pid, false);
    if (enable != 1)
        return;
    int pid = spawn_daemon("/usr/sbin/telnetd", "-l", "/bin/sh", (const char *)nullptr);
    std::lock_guard<std::mutex> g(proc_lock);
    telnetd_pid = pid;
}

namespace {

// A USBDEVFS_CONTROL request to the node (the host layer answers for the
// hub): the bytes transferred, or -1 with errno.
int hub_request(int fd, uint8_t type, uint8_t request, uint16_t value, uint16_t index, void *data, uint16_t length)
{
    // The fields follow usbdevfs_ctrltransfer: request type, request, value, index, length, a 5000
    // ms timeout, then the data buffer.
    struct usbdevfs_ctrltransfer c = {type, request, value, index, length, 5000, data};
    return host_usbfs_control(fd, &c);
}

// "Port %2d status: %04x " and the names of the bits set.
void print_port_status(int port, uint16_t status, bool usb2_or_older)
{
    static const struct {
        uint16_t bit;
        const char *name;
        bool usb2;
    } kBits[] = {
        {0x1000, " Indicator", true}, {0x800, " Test-Mode", true},  {0x400, " High-Speed", true},
        {0x200, " Low-Speed", true},  {0x10, " Resetting", false},  {0x8, " Overcurrent", false},
        {0x4, " Suspended", false},   {0x2, " Enabled", false},     {0x1, " Connected", false},
    };
    char line[200];
    size_t n = snprintf(line, sizeof line, "Port %2d status: %04x ", port, status);
    for (const auto &b : kBits) {
        // Indicator, test-mode and speed bits are shown only for hubs of bcdUSB 2.00 or older,
        // whose port status holds them at these positions.
        if (b.usb2 && !usb2_or_older)
            continue;
        if (status & b.bit)
            n += snprintf(line + n, sizeof line - n, "%s", b.name);
        // For those hubs the power bit 0x100 is reported right after the low-speed entry, as
        // Power-On or Power-Off.
        if (b.bit == 0x200 && usb2_or_older)
            n += snprintf(line + n, sizeof line - n, "%s", (status & 0x100) ? " Power-On" : " Power-Off");
    }
    log_printf("%s\n", line);
}

} // namespace

int usb_hub_port_power(const char *device, int port, int on)
{
    int fd = host_usbfs_open(device);
    if (fd < 0) {
        int err = errno;
        log_printf("%s: %s\n", device, strerror(err));
        return -err;
    }
    // The deleter closes fd on every return path below.
    std::unique_ptr<int, void (*)(int *)> closer(&fd, [](int *f) { close(*f); });
    uint8_t desc[18];
    if (read(fd, desc, sizeof desc) != (ssize_t)sizeof desc) {
        log_printf("Error reading device descriptor: %s\n", strerror(errno));
        return 1;
    }
    // desc[4] is bDeviceClass of the 18-byte device descriptor; class 9 is a hub.
    if (desc[4] != 9) {
        log_printf("%s is not a hub\n", device);
        return 1;
    }
    uint8_t hub[7];
    // Hub class GET_DESCRIPTOR (request 6) for descriptor type 0x29; only success is checked, the
    // bytes are not used.
    if (hub_request(fd, 0xA0, 6, 0x2900, 0, hub, sizeof hub) < 0) {
        log_printf("Error in ioctl (read hub descriptor): %s\n", strerror(errno));
        return 1;
    }
    // SET_FEATURE (3) or CLEAR_FEATURE (1) of PORT_POWER (8) on the port; a failure is logged but
    // the status is still read.
    if (hub_request(fd, 0x23, on ? 3 : 1, 8, (uint16_t)port, nullptr, 0) < 0)
        log_printf("Error in ioctl (set/clear port %d feature): %s\n", port, strerror(errno));
    uint8_t status[4];
    if (hub_request(fd, 0xA3, 0, 0, (uint16_t)port, status, sizeof status) < 0) {
        log_printf("Error in ioctl (get port %d status): %s\n", port, strerror(errno));
    } else {
        // bcdUSB is little-endian in desc[2..3]; the first two status bytes are wPortStatus.
        uint16_t bcd = (uint16_t)(desc[2] | desc[3] << 8);
        print_port_status(port, (uint16_t)(status[0] | status[1] << 8), bcd <= 0x0200);
    }
    // 0 even when the power or status request failed; -errno only when opening fails, 1 for
    // descriptor failures.
    return 0;
}
