// The access log on flash.  See access_log.h.
//
// Record (64 bytes, little-endian): event code (0xFFFFFFFF = empty), time in
// seconds since 1970, user name (20 bytes, not terminated when 20 long),
// argument (index of the event text), 32 reserved zero bytes.  Page 0 is at
// 0x820000 and page 1 at 0x840000, 2048 records each; one page is written
// at a time and a full page stays readable until the other fills too.

#include "core/access_log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/bytes.h"
#include "core/flash.h"
#include "core/log.h"
#include "platform/host.h"

namespace {

const uint32_t page_base[2] = {FLASH_ACCESS_LOG0, FLASH_ACCESS_LOG1};
const char *const event_texts[] = {"UNDEFINED",      "RESOURCE ACCESS", "ERROR", "ALARM",
                                   "STREAM CONTROL", "USER CREATED",    "LOGIN", "LOGOUT"};
const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct AccessLogState {
    bool enabled = false;
    int page_state[2] = {PAGE_EMPTY, PAGE_EMPTY};
    int active = 0;
    int next = 0;
};

std::mutex log_lock;
AccessLogState state;

// The byte offset of a record in flash, for example page 1, index 3 gives page_base[1] + 3 * 64 =
// page_base[1] + 192.
uint32_t record_offset(int page, int index)
{
    return page_base[page] + (uint32_t)index * ACCESS_LOG_RECORD_SIZE;
}

// Page numbers other than 0 and 1 are ignored. A failed erase marks the page PAGE_BAD, and
// access_log_add then disables the log when it needs that page.
void erase_page_locked(int page)
{
    if (page != 0 && page != 1)
        return;
    if (mtd_erase_block(page_base[page], FLASH_ERASE_BLOCK) < 0) {
        log_printf("%s: block erase failed for page %d\n", "erasePage", page);
        state.page_state[page] = PAGE_BAD;
    } else {
        state.page_state[page] = PAGE_EMPTY;
    }
}

// Scans one page; returns true when it had to be erased.  first_free is the
// index of the first empty record of a page in use (-1 for none).
bool scan_page(int page, int *first_free)
{
    // The whole page is read in one call. The buffer is static, so scan_page relies on log_lock
    // being held by its caller, access_log_init.
    static uint8_t records[FLASH_ERASE_BLOCK];
    state.page_state[page] = PAGE_EMPTY;
    *first_free = -1;
    if (mtd_read(records, page_base[page], sizeof records) != (ssize_t)sizeof records) {
        erase_page_locked(page);
        return true;
    }
    for (int i = 0; i < ACCESS_LOG_RECORDS; i++) {
        bool used = bytes_rl32(records + i * ACCESS_LOG_RECORD_SIZE) != 0xFFFFFFFFu;
        // Empty records count as the first free slot only once record 0 has shown the page to be
        // in use.
        if (!used) {
            if (state.page_state[page] == PAGE_IN_USE && *first_free < 0)
                *first_free = i;
            continue;
        }
        // A used record at index 0 marks the page in use. A used record after an empty record 0,
        // or after a free slot, means the page is damaged, so it is erased and the page state
        // comes from that erase.
        if (i == 0) {
            state.page_state[page] = PAGE_IN_USE;
        } else if (state.page_state[page] == PAGE_EMPTY || *first_free >= 0) {
            // Records start at 0 and have no holes: anything else is damage.
            erase_page_locked(page);
            *first_free = -1;
            return true;
        }
    }
    // Every record of an in-use page was used, so the page is full, for example all 2048 records
    // written.
    if (state.page_state[page] == PAGE_IN_USE && *first_free < 0)
        state.page_state[page] = PAGE_FULL;
    return false;
}

} // namespace

int access_log_init(void)
{
    std::lock_guard<std::mutex> g(log_lock);
    int free_at[2];
    bool erased = scan_page(0, &free_at[0]);
    erased |= scan_page(1, &free_at[1]);
    int s0 = state.page_state[0], s1 = state.page_state[1];
    // Pages are filled one at a time, so two in-use pages or two full pages cannot both be right,
    // and both are erased to start again on page 0.
    if ((s0 == PAGE_IN_USE && s1 == PAGE_IN_USE) || (s0 == PAGE_FULL && s1 == PAGE_FULL)) {
        erase_page_locked(0);
        erase_page_locked(1);
        erased = true;
        s0 = state.page_state[0];
        s1 = state.page_state[1];
    }
    // An in-use page resumes at its first free record. For example, page 0 full and page 1 holding
    // 10 records gives active 1 and next 10.
    if (s0 == PAGE_IN_USE) {
        state.active = 0;
        state.next = free_at[0];
    } else if (s1 == PAGE_IN_USE) {
        state.active = 1;
        state.next = free_at[1];
    } else if (s0 == PAGE_FULL && s1 == PAGE_EMPTY) {
        state.active = 1;
        state.next = 0;
    } else if (s1 == PAGE_FULL && s0 == PAGE_EMPTY) {
        state.active = 0;
        state.next = 0;
    } else {
        state.active = 0;
        state.next = 0;
    }
    state.enabled = true;
    return erased ? 1 : 0;
}

int access_log_add(uint32_t event, const char *user, uint32_t argument)
{
    std::lock_guard<std::mutex> g(log_lock);
    if (!state.enabled)
        return 0;
    // The record is zeroed so that the reserved bytes and the tail of the name stay 0. strncpy
    // pads up to 20 bytes, and a name of 20 or more characters is left unterminated.
    uint8_t rec[ACCESS_LOG_RECORD_SIZE] = {};
    bytes_wl32(rec, event);
    bytes_wl32(rec + 4, (uint32_t)host_time());
    const char *name = user && *user ? user : "Guest";
    std::strncpy(reinterpret_cast<char *>(rec + 8), name, 20);
    bytes_wl32(rec + 28, argument);
    // On a short write, next does not move, so the next call writes the same slot again.
    if (mtd_write(rec, record_offset(state.active, state.next), sizeof rec) != (ssize_t)sizeof rec)
        return 1;
    state.page_state[state.active] = PAGE_IN_USE;
    // After record 2047 the page becomes full and the other page is erased, which discards the
    // older 2048 records before writing restarts at its record 0.
    if (++state.next < ACCESS_LOG_RECORDS)
        return 0;
    state.page_state[state.active] = PAGE_FULL;
    int other = state.active ^ 1;
    erase_page_locked(other);
    if (state.page_state[other] == PAGE_BAD) {
        state.enabled = false;
        return -1;
    }
    state.active = other;
    state.next = 0;
    return 0;
}

char *get_user_data_log(int count, uint32_t mask)
{
    std::lock_guard<std::mutex> g(log_lock);
    if (!state.enabled || count <= 0)
        return nullptr;
    if (state.page_state[0] == PAGE_EMPTY && state.page_state[1] == PAGE_EMPTY)
        return nullptr;
    // 80 bytes are allowed per line plus the terminator, so a count of 3 gives 241 bytes.
    size_t size = (size_t)80 * (size_t)count + 1;
    char *text = static_cast<char *>(std::malloc(size));
    if (!text) {
        log_printf("get_user_data_log: malloc failed\n");
        return nullptr;
    }
    size_t used = 0;
    text[0] = 0;
    // The walk goes backwards from the record before next. When the index drops below 0 it moves
    // to the other page, but only if that page is full. For example, active 1 and next 2 read 1:1,
    // then 1:0, then 0:2047.
    int page = state.active, index = state.next, line = 0;
    // count limits the records examined, not the lines produced, so records filtered out by the
    // mask still use up the count.
    for (int examined = 0; examined < count; examined++) {
        if (--index < 0) {
            page ^= 1;
            if (state.page_state[page] != PAGE_FULL)
                break;
            index = ACCESS_LOG_RECORDS - 1;
        }
        uint8_t rec[ACCESS_LOG_RECORD_SIZE];
        if (mtd_read(rec, record_offset(page, index), sizeof rec) != (ssize_t)sizeof rec) {
            std::free(text);
            return nullptr;
        }
        uint32_t event = bytes_rl32(rec);
        if (event == 0xFFFFFFFFu || !(event & mask))
            continue;
        time_t t = (time_t)bytes_rl32(rec + 4);
        struct tm tm;
        localtime_r(&t, &tm);
        char name[20];
        // Only 19 name bytes are taken, so the copy is always terminated and a 20th byte is not
        // shown.
        std::memcpy(name, rec + 8, 19);
        name[19] = 0;
        uint32_t arg = bytes_rl32(rec + 28);
        // The text is chosen by the argument, and any value of 8 or more prints event_texts[0].
        const char *what = arg < 8 ? event_texts[arg] : event_texts[0];
        int n = std::snprintf(text + used, size - used, "%03d %.4d-%s-%.2d %.2d:%.2d:%.2d %-19s %s\n",
                              ++line, tm.tm_year + 1900, months[tm.tm_mon % 12], tm.tm_mday,
                              tm.tm_hour, tm.tm_min, tm.tm_sec, name, what);
        // A line that would not fit ends the walk, and the lines already written are returned.
        if (n < 0 || (size_t)n >= size - used)
            break;
        used += (size_t)n;
    }
    return text;
}

void erasePage(int page)
{
    std::lock_guard<std::mutex> g(log_lock);
    erase_page_locked(page);
}

// Both pages are erased, while active, next and enabled stay as they were.
void access_log_clear(void)
{
    std::lock_guard<std::mutex> g(log_lock);
    erase_page_locked(0);
    erase_page_locked(1);
}

int access_log_page_state(int page)
{
    std::lock_guard<std::mutex> g(log_lock);
    return page == 0 || page == 1 ? state.page_state[page] : -1;
}

int access_log_active(int *index)
{
    std::lock_guard<std::mutex> g(log_lock);
    if (index)
        *index = state.next;
    // The index is written even when the log is disabled.
    return state.enabled ? state.active : -1;
}

void access_log_reset(void)
{
    std::lock_guard<std::mutex> g(log_lock);
    // Defaults are restored: disabled, both pages empty, page 0 at index 0. Flash is left
    // untouched.
    state = AccessLogState{};
}
