// Process, network and clock utilities: the outside programs the system
// starts (time daemon, telnet daemon, the Wi-Fi access point's daemons and
// shell tools), the network (re)start, the clock setters and USB hub port
// power.  Every program goes through the host's command runner with an
// argument vector; nothing reaches a shell, and text from the settings that
// could be read as an option or break a configuration line is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

struct ParamBlock;

// Argument vectors end with NULL and hold at most 20 entries (path and NULL
// included).  spawn_daemon detaches the program and returns its pid (> 0) or
// -1; run_program returns the pid of a program that ran to its end, whose
// status wait_child gives.
int spawn_daemon(const char *path, ...);
int run_program(const char *path, ...);
int wait_child(int pid);
// In a child between fork and exec only: closes descriptors 3 to 255.
void close_extra_fds(void);

void ntpd_restart(ParamBlock *params);
void ntpd_stop(void);
int hostapd_running(void);
const char *get_wlan0_address(void);
int wifi_ap_start(ParamBlock *params);
void wifi_set_present(int present);
void init_network(ParamBlock *params);
// What the network code tells the folders above that listen: each
// init_network begins (the web server builds its listener again), and the
// Wi-Fi access point was found running or not, or was started.  0, or -1
// when no room is left.
int net_restart_listen(void (*fn)(void));
void net_restart_unlisten(void (*fn)(void));
int wifi_status_listen(void (*fn)(int on));
void wifi_status_unlisten(void (*fn)(int on));
int install_wifi_archive(const char *directory);
int set_system_time(time_t seconds);
int set_system_tm(struct tm *tm);
void telnet_set_enabled(int enable);
int usb_hub_port_power(const char *device, int port, int on);

// A host name the network tools may take: 1..19 letters, digits, '-' and
// '.', not beginning with '-'.
bool net_hostname_ok(const char *name);
// Text for one configuration line (SSID, passphrase): no control characters
// and no leading '-'.  The empty text is fine.
bool net_config_text_ok(const char *text, size_t max);
// The lease range of the access point from its own address a.b.c.d.
void wifi_lease_range(const uint8_t own[4], char *start, char *end, size_t size);
// The generated configuration texts (tests look at them).
std::string wifi_hostapd_conf(const ParamBlock *params, bool rtl_driver);
