// Process-level helpers of main: finding and stopping another instance,
// small file and text utilities, the final sync-halt-or-reboot step and the
// per-thread CPU time table.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

// Walks /proc for a process whose command line matches the pattern ("^x":
// begins with x; otherwise contains it).  Only r8126 processes on the same
// root folder as this one count, so two instances on different roots never
// see each other.  signal 0: the first match's pid (this process included).
// Otherwise the first other match is sent the signal and its pid returned.
// -1 when nothing matches.
int find_process(const char *pattern, int signal);
// Stops an instance that already runs on this root: SIGINT once, then waits
// up to 30 s for it to finish its shutdown before asking again.
void stop_other_instance(void);

int read_first_line(const char *path, char *buf, size_t size);
int has_suffix_nocase(const char *text, const char *suffix);
void msleep(unsigned ms);

// Syncs, then asks for halt (3) or reboot (2); the host only records those.
void reboot_or_halt(void);

int get_cpu_load(void);
void register_thread_cpuclock(const char *name);
void print_cpu_shares(void);
void print_thread_cputime(pthread_t tid, const char *name);
long get_thread_cputime_us(pthread_t tid);
