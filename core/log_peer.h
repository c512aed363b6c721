// Log lines that a network peer can cause, on one budget.
//
// A peer that can make the appliance log a line per request or per
// connection could replace the whole 512 KiB log ring in seconds and take
// with it what an operator needs to see (the failed log-ins before the
// flood, say).  So every such line (refused web requests and bodies,
// RTMP connections and their ends, RTSP session set-ups) goes through
// log_peer instead of log_printf: it is logged while the budget lasts and
// otherwise only counted, and the counts come back as summary lines,
//
//   "log: 79981 more like \"/controls: body of 9000000 bytes refused...\"
//    from 127.0.5.3 and 39 other addresses in 10 s"
//
// A line's kind is its format string (the same call site, whatever the
// values): each kind has a small bucket of its own, so a flood of one kind
// cannot keep the lines of other kinds out, and every kind draws from one
// bucket shared by all, so that many kinds at once stay bounded too.  A
// kind's counts are summed up when its summary period ends, a period that
// doubles (up to LOG_PEER_SUMMARY_MAX_MS) while the lines go on and starts
// again from LOG_PEER_SUMMARY_MS after a quiet one.  With a few kinds
// flooding the ring takes new peer lines at about LOG_PEER_RATE a second, so
// it holds the better part of an hour of them.
//
// The log-in throttle (login_throttle.h) keeps its own budget for failed
// log-ins, so that no other flood can crowd those out.
//
// Summaries come when a later peer line is logged and from log_peer_tick,
// which the web server's thread calls once a second.  One mutex, a leaf
// (see core/README.md); every call may be made from any thread.
#pragma once

#include <cstdarg>
#include <cstdint>

#define LOG_PEER_BURST 64              // lines the shared bucket holds
#define LOG_PEER_RATE 2                // ... and takes back a second
#define LOG_PEER_KIND_BURST 10         // lines of one kind in a burst
#define LOG_PEER_KIND_PERIOD_MS 2000u  // one more line of a kind per this
#define LOG_PEER_SUMMARY_MS 10000u
#define LOG_PEER_SUMMARY_MAX_MS (64u * LOG_PEER_SUMMARY_MS)
#define LOG_PEER_KINDS 64              // kinds followed at once; more share one
#define LOG_PEER_ADDRESSES 64          // distinct addresses counted per summary

// address: the peer's address as text, or NULL when the line has none.
// format: a string literal (it names the kind).
void log_peer(const char *address, const char *format, ...) __attribute__((format(printf, 2, 3)));
// The same with an IPv4 address in network byte order (0: none).
void log_peer_v4(uint32_t address, const char *format, ...) __attribute__((format(printf, 2, 3)));
// The same from a va_list, the line written behind prefix (NULL: none);
// the kind is still the format.
void log_peer_va(const char *address, const char *prefix, const char *format, va_list ap);
// Writes the summaries whose period has ended.
void log_peer_tick(void);

// Tests: the same at a given monotonic time in milliseconds, and a reset.
void log_peer_at(uint64_t now_ms, const char *address, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void log_peer_tick_at(uint64_t now_ms);
void log_peer_reset(void);
