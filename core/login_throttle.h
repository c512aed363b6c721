// Log-in throttling shared by the web server and the RTSP server.
//
// Every checked log-in that fails is counted against the peer's address and
// against the account name.  After a few free failures each further failure
// doubles a back-off window (1 s, 2 s, 4 s ... up to a lock-out cap) during
// which the caller refuses the attempt without checking the credentials.
// The address window is the hard one (one host guessing); the account window
// is shorter and never applies to an address that logged in to that account
// successfully before, so guesses spread over many hosts cannot keep the real
// user out for long.  A success clears the address's count.
//
// Failures are logged with the service, the address and the account; the
// attempts refused inside a window are counted and logged once when the
// window ends, and all failure lines share a budget of about one a second,
// so a flood from one host or from many cannot fill the log ring.
//
// The tables are bounded (least recently used entries are reused) and
// guarded by one mutex; times are monotonic milliseconds from the caller so
// tests can drive the clock.
#pragma once

#include <cstdint>

#define LOGIN_THROTTLE_FREE_FAILURES 5
#define LOGIN_THROTTLE_ADDR_MAX_MS 300000u   // 5 minutes for one guessing host
#define LOGIN_THROTTLE_ACCOUNT_MAX_MS 30000u // 30 s for an account under a spread attack
#define LOGIN_THROTTLE_FORGET_MS 900000u     // a quiet quarter of an hour clears a count

// Milliseconds the attempt must still wait (0: check the credentials now).
// An attempt refused here is counted for the next summary line.
uint32_t login_throttle_check(const char *address, const char *user, uint64_t now_ms);
// Record the result of a checked attempt.  service names the server in the
// log line ("HTTP", "RTSP").
void login_throttle_failed(const char *service, const char *address, const char *user, uint64_t now_ms);
void login_throttle_succeeded(const char *address, const char *user, uint64_t now_ms);
// Monotonic milliseconds for callers that have no clock of their own.
uint64_t login_throttle_now_ms(void);
void login_throttle_reset(void); // tests
