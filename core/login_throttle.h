// Log-in throttling shared by the web server and the RTSP server.
//
// Every checked log-in that fails is counted against the peer's address and
// against the account.  After a few free failures each further failure
// doubles a back-off window (1 s, 2 s, 4 s ... up to a lock-out cap) during
// which the caller refuses the attempt without checking the credentials.
// The address window is the hard one (one host guessing); the account window
// is shorter and never applies to an address that logged in to that account
// successfully before, so guesses spread over many hosts cannot keep the real
// user out for long.  A success clears the address's count.
//
// Each of the appliance's user records has a counter of its own, and every
// name that is no user shares one more: made-up names or addresses cannot
// push an account's count out of a table.  No real user needs a made-up
// name, so their shared count slows as soon as an address's would.  While an account's window holds,
// an address with no failures of its own may still have its attempt checked,
// but only one such attempt per LOGIN_THROTTLE_LANE_MS for all addresses
// together: the real user at a new host gets in during a spread attack, and
// the attack gains no more than that rate.
//
// Failures are logged with the service, the address and the account; the
// attempts refused inside a window are counted and logged once when the
// window ends, all failure lines share a budget of about one a second, and
// a summary of checked and refused attempts follows every
// LOGIN_THROTTLE_SUMMARY_MS with any, so a flood from one host or from many
// cannot fill the log ring.
//
// The address table is bounded (least recently used entries are reused) and
// everything is guarded by one mutex; times are monotonic milliseconds from
// the caller so tests can drive the clock.
#pragma once

#include <cstdint>

#define LOGIN_THROTTLE_FREE_FAILURES 5
#define LOGIN_THROTTLE_ADDR_MAX_MS 300000u   // 5 minutes for one guessing host
#define LOGIN_THROTTLE_ACCOUNT_MAX_MS 30000u // 30 s for an account under a spread attack
#define LOGIN_THROTTLE_FORGET_MS 900000u     // a quiet quarter of an hour clears a count
#define LOGIN_THROTTLE_LANE_MS 1000u         // one check from a clean address per this
#define LOGIN_THROTTLE_SUMMARY_MS 10000u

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
