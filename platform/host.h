// The host layer's frame: where the board's absolute paths live on the PC,
// how fixed ports are shifted, and the one runner for shell programs.
//
// Every absolute path the system uses ("/dev/mtd0", "/usr/html",
// "/media/int", "/config.txt", ...) resolves under one root folder chosen at
// start (--root DIR).  Nothing outside platform/ opens a device or runs a
// program; nothing here acts on the host machine itself.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

struct HostOptions {
    std::string root;        // --root DIR (absolute after host_init)
    int port_offset = 0;     // --port-offset N
    int standard = 0;        // --standard ntsc|pal: 0 NTSC, 1 PAL
    bool realtime = false;   // --realtime: SCHED_FIFO when allowed
    std::vector<std::string> extra; // --set KEY=VALUE options of the host devices
};

extern HostOptions host_options;

// Where the platform's messages go.  The system's log registers its printer
// as the program starts (core/log.cpp); without one they are dropped.
using HostLogFn = void (*)(const char *format, va_list ap);
void host_set_log(HostLogFn fn);
void host_log(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Parses the host options out of argv.  Returns 0, 1 when --help was printed
// (the caller exits 0), -1 on a bad option (message on stderr).
int host_parse_args(int argc, char **argv);
void host_print_help(const char *prog);

// Sets the root (creating it when missing) and prepares it when it is new or
// empty: flash image with board information, web content, storage folders.
// An existing, non-empty root is used as it is.  0 or -1.
int host_init(const std::string &root);
// Registers a step that prepares a new root (later layers add theirs).  Steps
// run in registration order; each returns 0 or -1.
typedef int (*host_prepare_fn)(const std::string &root);
void host_add_prepare_step(const char *name, host_prepare_fn fn);
// The value of a --set KEY=VALUE host option, or NULL.
const char *host_option(const char *key);

// "/dev/mtd0" -> "<root>/dev/mtd0".  A relative path is returned unchanged.
std::string host_path(const char *board_path);
std::string host_path(const std::string &board_path);
// A fixed port of the board (80, 554, 1935, ...) as bound on the host.
int host_port(int board_port);
// When the running program was built (its file's modification time, in
// seconds since 1970), 0 when unknown: the time of the firmware image a new
// root's flash is given.
uint32_t host_program_time(void);

// A number that changes whenever something in "<root>/dev" may have changed
// (a file written, created, renamed or removed there, or another root): the
// device seams that poll files there look again only when it moved.  Never
// 0.  Without a way to watch the folder every call returns a new number.
uint64_t host_dev_generation(void);

// The command runner.  Every shell program the system runs goes through it;
// it records what was asked (host_command_log) and answers as the board
// would.  Programs confined to the root folder may run for real; nothing
// that would touch the machine does.  Returns the exit status the board's
// program would give.
// When output is given it receives what the program printed (stdout and
// stderr together, as "2>&1" would give).
int host_run(const std::vector<std::string> &argv, std::string *output = nullptr);
// The last commands asked for, oldest first (tests).
std::vector<std::string> host_command_log(void);
// Lets a layer answer a program by name (e.g. "mount" by the storage layer).
typedef int (*host_command_fn)(const std::vector<std::string> &argv, std::string *output);
void host_register_command(const char *program, host_command_fn fn);

// Kernel messages: what the board's kernel would log about the devices the
// host layer stands in for (drives found, mounted and pulled, USB input
// devices plugged and unplugged, the watchdog, the serial port), one line
// each with the seconds since start in brackets.  "dmesg" through host_run
// prints them; the newest HOST_KMSG_MAX bytes are kept.
#define HOST_KMSG_MAX (64u * 1024u)
void host_kmsg(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string host_kmsg_text(void);

// The process-wide clock offset: setting the board's clock moves it, the
// system's own time functions apply it.  Never sets the host clock.
void host_set_time_offset_us(int64_t offset_us);
int64_t host_time_offset_us(void);
// gettimeofday/time with the offset applied.
int host_gettimeofday(struct timeval *tv);
long host_time(void);
// The board's settimeofday: moves the offset so that the clock reads tv
// now.  0, or -EINVAL for microseconds outside 0..999999.
int host_settimeofday(const struct timeval *tv);

// The ARP table: the hardware address of an IPv4 destination (network byte
// order) as the board's "eth0" knows it.  1 resolved (mac filled), 0 not
// resolved yet, -1 when the table cannot be asked (errno set).  On a PC
// without "eth0" every interface's entries count; a loopback destination
// counts as resolved (a zero address).  Tests may answer instead.
int host_arp_lookup(int sock, uint32_t addr_be, uint8_t mac[6]);
typedef int (*host_arp_fn)(uint32_t addr_be, uint8_t mac[6]);
void host_set_arp_hook(host_arp_fn fn); // NULL: the real table

// Exit status of the process for a quit code (0/1 -> 0, 2 reboot, 3 halt).
int host_exit_status(int quit_code);

// Calls fn(line) for each line of a small host control file as a C string;
// a line of 64 bytes or more is skipped.  Adds up what fn returns.
template <typename Fn> int host_each_short_line(std::span<const char> text, Fn fn)
{
    int used = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = pos;
        while (end < text.size() && text[end] != '\n')
            end++;
        char line[64];
        size_t len = end - pos;
        if (len < sizeof line) {
            memcpy(line, text.data() + pos, len);
            line[len] = 0;
            used += fn(line);
        }
        pos = end + 1;
    }
    return used;
}
