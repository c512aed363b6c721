// The access log: user events recorded on two 128 KiB flash pages of 64-byte
// records, rendered as text for the log page.
//
// The start-up scan (access_log_init) is not run by the system, so the log
// stays disabled: access_log_add writes nothing and get_user_data_log gives
// NULL.  access_log_clear still erases both pages.
#pragma once

#include <cstdint>

#define ACCESS_LOG_RECORD_SIZE 64
#define ACCESS_LOG_RECORDS 2048
#define ACCESS_EVENT_USER_ADMIN 32
#define ACCESS_EVENT_LOGIN 64

enum AccessLogPageState { PAGE_EMPTY = 0, PAGE_IN_USE = 1, PAGE_FULL = 2, PAGE_BAD = 3 };

// Returns 1 when a page had to be erased, else 0.
int access_log_init(void);
// 0 written (or disabled), 1 short write, -1 the log disabled itself.
int access_log_add(uint32_t event, const char *user, uint32_t argument);
// The newest count records whose event shares a bit with mask, one line
// each; the caller frees it.  NULL when disabled, empty or on failure.
char *get_user_data_log(int count, uint32_t mask);
void access_log_clear(void);
void erasePage(int page);
// Tests: state of a page, the active page and its next record index.
int access_log_page_state(int page);
int access_log_active(int *index);
void access_log_reset(void);
